#include <cmath>

#include "api/model_state.hpp"
#include "tbrelax/calculator.hpp"
#include "vibrations/modes.hpp"

namespace tb {

namespace {

// h c in eV cm (CODATA 2022: h and c exact, e exact).
constexpr double hc_ev_cm = 6.62607015e-34 * 299792458.0 * 100.0 / 1.602176634e-19;

}  // namespace

vibrations analyse_vibrations(const molecule& m, std::span<const double> hessian) {
  const auto n_at = static_cast<std::int32_t>(m.size());
  const std::size_t n3 = 3 * m.size();
  if (hessian.size() != n3 * n3)
    throw input_error("the Hessian holds " + std::to_string(hessian.size()) + " values; " +
                      std::to_string(m.size()) + " atoms need " + std::to_string(n3 * n3) +
                      " (3N x 3N)");
  common_var s;
  set_up_molecule(s, m, true);
  // The analysis reads the geometry the Hessian was taken at from x0.
  for (std::int32_t i = 1; i <= n_at; ++i) s.x0(i) = s.x(i), s.y0(i) = s.y(i), s.z0(i) = s.z(i);
  // The Hessian is symmetric: row-major and column-major storage agree.
  std::copy(hessian.begin(), hessian.end(), s.hess.data());
  harmonic_modes h;
  analyse_modes(s, h);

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
  v.molden = molden_text(s, h);
  return v;
}

}  // namespace tb
