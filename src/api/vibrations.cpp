#include <cmath>
#include <string>

#include "api/model_state.hpp"
#include "core/elements.hpp"
#include "tbrelax/calculator.hpp"
#include "vibrations/modes.hpp"

namespace tb {

namespace {

// h c in eV cm (CODATA 2022: h and c exact, e exact).
constexpr double hc_ev_cm = 6.62607015e-34 * 299792458.0 * 100.0 / 1.602176634e-19;

// km/mol of an infrared intensity of 1 e^2/u, N_A e^2 / (12 epsilon_0 c^2 u)
// / 1000 (CODATA 2022: N_A, e and c exact, epsilon_0 = 8.8541878188e-12 F/m,
// u = 1.66053906892e-27 kg): 974.88 km/mol, that is 42.2561 km/mol for
// 1 (D/Angstrom)^2/u.
const double km_per_mol_per_e2_u =
    6.02214076e23 * 1.602176634e-19 * 1.602176634e-19 /
    (12.0 * 8.8541878188e-12 * 299792458.0 * 299792458.0 * 1.66053906892e-27) / 1000.0;

void check_finite(std::span<const double> v, const char* what) {
  for (double x : v)
    if (!std::isfinite(x))
      throw not_finite_error(std::string(what) + " hold a value that is not a finite number");
}

}  // namespace

std::vector<double> standard_masses(std::span<const element> elements) {
  std::vector<double> masses;
  masses.reserve(elements.size());
  for (element e : elements)
    masses.push_back(element_of(code_of_atomic_number(static_cast<int>(e))).standard_mass);
  return masses;
}

vibrations analyse_vibrations(const molecule& m, std::span<const double> hessian,
                              std::span<const double> masses,
                              std::span<const double> dipole_derivatives) {
  const auto n_at = static_cast<std::int32_t>(m.size());
  const std::size_t n3 = 3 * m.size();
  if (hessian.size() != n3 * n3)
    throw input_error("the Hessian holds " + std::to_string(hessian.size()) + " values; " +
                      std::to_string(m.size()) + " atoms need " + std::to_string(n3 * n3) +
                      " (3N x 3N)");
  if (!masses.empty() && masses.size() != m.size())
    throw input_error(std::to_string(masses.size()) + " masses for " + std::to_string(m.size()) +
                      " atoms");
  for (std::size_t i = 0; i < masses.size(); ++i)
    if (!(masses[i] > 0.0 && std::isfinite(masses[i])))
      throw input_error("the mass of atom at index " + std::to_string(i) + " is " +
                        std::to_string(masses[i]) + ", not a positive number of u");
  if (!dipole_derivatives.empty() && dipole_derivatives.size() != 3 * n3)
    throw input_error("the dipole derivatives hold " + std::to_string(dipole_derivatives.size()) +
                      " values; " + std::to_string(m.size()) + " atoms need " +
                      std::to_string(3 * n3) + " (3N x 3)");
  common_var s;
  set_up_molecule(s, m, true);
  for (std::size_t i = 0; i < masses.size(); ++i)
    for (int a = 0; a < 3; ++a) s.amass(3 * static_cast<int>(i) + a + 1) = masses[i];
  // The analysis reads the geometry the Hessian was taken at from x0.
  for (std::int32_t i = 1; i <= n_at; ++i) s.x0(i) = s.x(i), s.y0(i) = s.y(i), s.z0(i) = s.z(i);
  // The Hessian is symmetric: row-major and column-major storage agree.
  std::copy(hessian.begin(), hessian.end(), s.hess.data());
  harmonic_modes h;
  analyse_modes(s, h);
  check_finite(dipole_derivatives, "the dipole derivatives");

  vibrations v;
  v.wavenumbers.assign(h.wavenumbers.data(), h.wavenumbers.data() + n3);
  v.modes.resize(n3 * n3);
  for (std::size_t k = 0; k < n3; ++k) {
    const int kk = static_cast<int>(k) + 1;
    v.rigid.push_back(h.external(kk) != 0);
    if (!v.rigid.back() && v.wavenumbers[k] > 0)
      v.zero_point_energy += 0.5 * hc_ev_cm * v.wavenumbers[k];
    double norm = 0;
    for (std::size_t q = 0; q < n3; ++q) {
      const double c =
          h.modes(static_cast<int>(q) + 1, kk) / std::sqrt(s.amass(static_cast<int>(q) + 1));
      v.modes[k * n3 + q] = c;
      norm += c * c;
    }
    norm = std::sqrt(norm);
    for (std::size_t q = 0; q < n3; ++q) v.modes[k * n3 + q] /= norm;
  }
  if (!dipole_derivatives.empty()) {
    // d mu / d Q_k = sum_q (d mu / d x_q) L(q, k) / sqrt(m_q), L the
    // orthonormal modes of the mass-weighted Hessian.
    for (std::size_t k = 0; k < n3; ++k) {
      const int kk = static_cast<int>(k) + 1;
      double slope[3] = {0.0, 0.0, 0.0};
      for (std::size_t q = 0; q < n3; ++q) {
        const double l =
            h.modes(static_cast<int>(q) + 1, kk) / std::sqrt(s.amass(static_cast<int>(q) + 1));
        for (std::size_t b = 0; b < 3; ++b) slope[b] += dipole_derivatives[3 * q + b] * l;
      }
      v.ir_intensities.push_back(
          km_per_mol_per_e2_u *
          ((slope[0] * slope[0] + slope[1] * slope[1]) + slope[2] * slope[2]));
    }
  }
  v.molden = molden_text(s, h);
  return v;
}

}  // namespace tb
