#include "driver/freq.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <numbers>

#include "core/params.hpp"
#include "driver/exit_status.hpp"
#include "forces/force.hpp"
#include "forces/hessian.hpp"
#include "io/format.hpp"
#include "io/input.hpp"
#include "linalg/eigen.hpp"
#include "tbrelax/errors.hpp"

namespace tb {

// An eigenvalue lambda of the mass-weighted Hessian in eV/(Angstrom^2 u) is
// omega^2 = lambda * e / (1e-20 m_u) in s^-2 (1 eV = e J, 1 Angstrom = 1e-10 m,
// 1 u = m_u kg); the wavenumber is omega / (2 pi c) in m^-1, a hundredth of that
// in cm^-1. CODATA 2022: e = 1.602176634e-19 (exact), m_u = 1.66053906892e-27,
// c = 299792458 m/s (exact). The factor is 521.47 cm^-1.
const double wavenumber_per_root_ev_a2_u =
    std::sqrt(1.602176634e-19 / (1e-20 * 1.66053906892e-27)) /
    (2.0 * std::numbers::pi * 299792458.0 * 100.0);

double wavenumber(double lambda) {
  return lambda < 0.0 ? -wavenumber_per_root_ev_a2_u * std::sqrt(-lambda)
                      : wavenumber_per_root_ev_a2_u * std::sqrt(lambda);
}

namespace {

// Principal moments below this fraction of the largest count as zero: the
// molecule is linear (or a single atom) and has fewer rotations.
constexpr double linear_fraction = 1e-8;

// Orthonormal rigid translations and rotations of the molecule in
// mass-weighted coordinates, one per column of u; returns their number.
int rigid_modes(const common_var& s, rmat& u) {
  const int n = s.at_count;
  const auto mass = [&](int i) { return s.amass(3 * i - 2); };
  double total = 0.0, cx = 0.0, cy = 0.0, cz = 0.0;
  for (int i = 1; i <= n; ++i) {
    total = total + mass(i);
    cx = cx + mass(i) * s.x0(i), cy = cy + mass(i) * s.y0(i), cz = cz + mass(i) * s.z0(i);
  }
  cx = cx / total, cy = cy / total, cz = cz / total;

  rmat inertia("inertia", 3, 3);
  inertia.fill(0.0);
  for (int i = 1; i <= n; ++i) {
    const double r[3] = {s.x0(i) - cx, s.y0(i) - cy, s.z0(i) - cz};
    const double rr = (r[0] * r[0] + r[1] * r[1]) + r[2] * r[2];
    for (int b = 1; b <= 3; ++b)
      for (int a = 1; a <= 3; ++a)
        inertia(a, b) = inertia(a, b) + mass(i) * ((a == b ? rr : 0.0) - r[a - 1] * r[b - 1]);
  }
  rvec moment("moment", 3), work("work", 3);
  int ierr = 0;
  tred2(3, 3, moment, work, inertia);
  tql2(3, 3, moment, work, inertia, ierr);
  if (ierr != 0) throw convergence_error("the principal axes of inertia did not converge");

  u.fill(0.0);
  int k = 0;
  for (int a = 1; a <= 3; ++a) {
    ++k;
    for (int i = 1; i <= n; ++i) u(3 * (i - 1) + a, k) = std::sqrt(mass(i) / total);
  }
  for (int axis = 1; axis <= 3; ++axis) {
    if (!(moment(axis) > linear_fraction * moment(3))) continue;
    ++k;
    const double e[3] = {inertia(1, axis), inertia(2, axis), inertia(3, axis)};
    const double norm = std::sqrt(moment(axis));
    for (int i = 1; i <= n; ++i) {
      const double r[3] = {s.x0(i) - cx, s.y0(i) - cy, s.z0(i) - cz};
      const double w = std::sqrt(mass(i)) / norm;
      u(3 * (i - 1) + 1, k) = w * (e[1] * r[2] - e[2] * r[1]);
      u(3 * (i - 1) + 2, k) = w * (e[2] * r[0] - e[0] * r[2]);
      u(3 * (i - 1) + 3, k) = w * (e[0] * r[1] - e[1] * r[0]);
    }
  }
  return k;
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (f) f << text;
  if (f) f.flush();
  if (!f) {
    const int err = errno;
    throw output_error("cannot write " + path +
                       (err != 0 ? std::string(": ") + std::strerror(err) : ""));
  }
}

std::string printf_str(const char* fmt, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

}  // namespace

void analyse_modes(const common_var& s, harmonic_modes& m) {
  const int n = s.hess.rows();
  for (int q = 1; q <= n; ++q)
    for (int p = 1; p <= n; ++p)
      if (!std::isfinite(s.hess(p, q)))
        throw not_finite_error("the Hessian holds a value that is not a finite number");

  m.n = n;
  m.n_external = 0;
  m.lambda.release_if_allocated(), m.wavenumbers.release_if_allocated();
  m.modes.release_if_allocated(), m.external.release_if_allocated();
  m.overlap.release_if_allocated();
  m.lambda.allocate("lambda", n), m.wavenumbers.allocate("wavenumbers", n);
  m.modes.allocate("modes", n, n), m.external.allocate("external", n);
  m.overlap.allocate("overlap", n);

  for (int q = 1; q <= n; ++q)
    for (int p = 1; p <= n; ++p)
      m.modes(p, q) = s.hess(p, q) / (std::sqrt(s.amass(p)) * std::sqrt(s.amass(q)));
  rvec e("e", n);
  int ierr = 0;
  tred2(n, n, m.lambda, e, m.modes);
  tql2(n, n, m.lambda, e, m.modes, ierr);
  if (ierr != 0)
    throw convergence_error(
        "the eigenvalues of the mass-weighted Hessian did not "
        "converge (eigenvalue " +
        std::to_string(ierr) + ")");
  for (int k = 1; k <= n; ++k) m.wavenumbers(k) = wavenumber(m.lambda(k));

  if (n == 0) return;
  rmat u("rigid", n, 6);
  m.n_external = rigid_modes(s, u);
  for (int k = 1; k <= n; ++k) {
    double w = 0.0;
    for (int t = 1; t <= m.n_external; ++t) {
      double dot = 0.0;
      for (int p = 1; p <= n; ++p) dot = dot + u(p, t) * m.modes(p, k);
      w = w + dot * dot;
    }
    m.overlap(k) = w;
    m.external(k) = 0;
  }
  // The modes that lie most in the rigid span are the translations and rotations;
  // a tie goes to the lower mode.
  for (int t = 1; t <= m.n_external; ++t) {
    int best = 0;
    for (int k = 1; k <= n; ++k)
      if (m.external(k) == 0 && (best == 0 || m.overlap(k) > m.overlap(best))) best = k;
    m.external(best) = 1;
  }
}

void write_hessian(const common_var& s, const std::string& path) {
  std::string text;
  char buf[40];
  for (int p = 1; p <= s.hess.rows(); ++p) {
    for (int q = 1; q <= s.hess.cols(); ++q) {
      std::snprintf(buf, sizeof buf, q == 1 ? "%.17g" : " %.17g", s.hess(p, q));
      text += buf;
    }
    text += '\n';
  }
  write_text(path, text);
}

void write_molden(const common_var& s, const harmonic_modes& m, const std::string& path) {
  const int n_at = s.at_count;
  std::string t = "[Molden Format]\n[FREQ]\n";
  for (int k = 1; k <= m.n; ++k)
    if (m.external(k) == 0) t += printf_str("%12.4f", m.wavenumbers(k)) + "\n";
  t += "[FR-COORD]\n";
  for (int i = 1; i <= n_at; ++i)
    t += std::string(1, element_of(s.at_type(i)).symbol) +
         printf_str(" %18.10f", s.x0(i) / bohr_in_angstrom) +
         printf_str(" %18.10f", s.y0(i) / bohr_in_angstrom) +
         printf_str(" %18.10f", s.z0(i) / bohr_in_angstrom) + "\n";
  t += "[FR-NORM-COORD]\n";
  int v = 0;
  for (int k = 1; k <= m.n; ++k) {
    if (m.external(k) != 0) continue;
    t += "vibration " + std::to_string(++v) + "\n";
    // Cartesian displacements: the mass-weighted vector over sqrt(m), unit length.
    double norm = 0.0;
    for (int p = 1; p <= m.n; ++p) {
      const double c = m.modes(p, k) / std::sqrt(s.amass(p));
      norm = norm + c * c;
    }
    norm = std::sqrt(norm);
    for (int i = 1; i <= n_at; ++i) {
      for (int a = 1; a <= 3; ++a) {
        const int p = 3 * (i - 1) + a;
        t += printf_str(" %12.8f", m.modes(p, k) / std::sqrt(s.amass(p)) / norm);
      }
      t += "\n";
    }
  }
  write_text(path, t);
}

int run_freq(state& s, console& con, const freq_paths& paths) {
  read_param(s);
  if (!read_coord(s, con, paths.input)) return exit_input_rejected;
  if (s.at_count == 0) {
    con.line("ERROR: input.xyz holds no atoms: there is nothing to vibrate");
    free_state(s);
    return exit_no_atoms;
  }
  con.line("harmonic frequencies...");
  double E = 0.0;
  force(s, con, E);
  double fmax = 0.0;
  for (int i = 1; i <= s.at_count; ++i) {
    const double f = std::sqrt((s.fx(i) * s.fx(i) + s.fy(i) * s.fy(i)) + s.fz(i) * s.fz(i));
    if (!(f <= fmax)) fmax = f;  // a NaN force is reported as such
  }
  con.line("energy (eV):" + fortran_f(E, 20, 8));
  con.line("largest force (eV/Angstrom):" + fortran_f(fmax, 14, 8));
  // Residual forces give the rotations wavenumbers (an H atom 1 Angstrom from
  // the centre under F eV/Angstrom: about 521 sqrt(F) cm^-1) and shift low
  // modes. tbrelax stops with forces of a few 1e-3, which costs the rotations
  // some 25 cm^-1 and the vibrations under 1 cm^-1; above 1e-2 say so.
  if (!(fmax <= 1e-2)) con.line("The geometry is not at a minimum: relax it first (tbrelax)");

  hess_cre(s, con);
  harmonic_modes m;
  analyse_modes(s, m);

  con.line("translations and rotations (cm-1):");
  int k_ext = 0, k_vib = 0;
  for (int k = 1; k <= m.n; ++k)
    if (m.external(k) != 0) con.line(i11(++k_ext) + fortran_f(m.wavenumbers(k), 16, 2));
  con.line("vibrations (cm-1, an imaginary one as a negative number):");
  for (int k = 1; k <= m.n; ++k)
    if (m.external(k) == 0) con.line(i11(++k_vib) + fortran_f(m.wavenumbers(k), 16, 2));
  if (k_vib == 0) con.line("none");

  write_hessian(s, paths.hessian);
  write_molden(s, m, paths.molden);
  con.line("The Hessian is in " + paths.hessian + ", the normal modes in " + paths.molden);
  con.out().flush();
  free_state(s);
  return exit_ok;
}

}  // namespace tb
