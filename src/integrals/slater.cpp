/*
 * Closed-form functions of the exponents alone, each independent of the others and without shared
 * state.
 */
#include "integrals/slater.hpp"

#include <cmath>
#include <numbers>

namespace tb {

double norm_1s(double zeta) { return std::sqrt(zeta * zeta * zeta / std::numbers::pi); }

double norm_2s(double zeta) {
  const double z2 = zeta * zeta;
  return std::sqrt(z2 * z2 * zeta / (3.0 * std::numbers::pi));
}

double norm_2p(double zeta) {
  const double z2 = zeta * zeta;
  return std::sqrt(z2 * z2 * zeta / std::numbers::pi);
}

double sp_dipole_integral(double zeta_s, double zeta_p) {
  // With equal exponents z the result reduces to 5 / (2 sqrt(3) z), about 1.443 / z.
  const double a = zeta_s + zeta_p, a3 = a * a * a;
  return 160.0 * std::pow(zeta_s * zeta_p, 2.5) / (std::numbers::sqrt3 * a3 * a3);
}

}  // namespace tb
