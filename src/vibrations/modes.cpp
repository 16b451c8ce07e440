#include "vibrations/modes.hpp"

#include <cmath>
#include <numbers>
#include <vector>

#include "core/text.hpp"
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

namespace {

// The [FR-NORM-COORD] block of vibration number v, mode k.
void append_vibration(std::string& t, const common_var& s, const harmonic_modes& m, int v, int k) {
  t += "vibration " + std::to_string(v) + "\n";
  // Cartesian displacements: the mass-weighted vector over sqrt(m), unit length.
  double norm = 0.0;
  for (int p = 1; p <= m.n; ++p) {
    const double c = m.modes(p, k) / std::sqrt(s.amass(p));
    norm = norm + c * c;
  }
  norm = std::sqrt(norm);
  for (int i = 1; i <= s.at_count; ++i) {
    for (int a = 1; a <= 3; ++a) {
      const int p = 3 * (i - 1) + a;
      t += ' ';
      append_fixed(t, m.modes(p, k) / std::sqrt(s.amass(p)) / norm, 12, 8);
    }
    t += "\n";
  }
}

}  // namespace

std::string molden_text(const common_var& s, const harmonic_modes& m, thread_pool* pool) {
  const int n_at = s.at_count;
  std::string t = "[Molden Format]\n[FREQ]\n";
  std::vector<int> vibrations;
  for (int k = 1; k <= m.n; ++k)
    if (m.external(k) == 0) {
      append_fixed(t, m.wavenumbers(k), 12, 4);
      t += '\n';
      vibrations.push_back(k);
    }
  t += "[FR-COORD]\n";
  for (int i = 1; i <= n_at; ++i) {
    t += element_of(s.at_type(i)).symbol;
    for (double c : {s.x0(i), s.y0(i), s.z0(i)}) {
      t += ' ';
      append_fixed(t, c / bohr_in_angstrom, 18, 10);
    }
    t += "\n";
  }
  t += "[FR-NORM-COORD]\n";
  // Vibrations by parts of 8 or more: a number is cheap, a batch is not
  // (docs/performance.md, Grains).
  t += text_by_parts(pool, static_cast<int>(vibrations.size()), 8,
                     [&](std::string& text, int v0, int v1) {
                       for (int v = v0; v < v1; ++v)
                         append_vibration(text, s, m, v + 1, vibrations[v]);
                     });
  return t;
}

}  // namespace tb
