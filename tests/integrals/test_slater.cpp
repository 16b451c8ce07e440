// The model's orbitals as the grids evaluate them, and the one-centre s-p
// dipole integral, against a quadrature over space: each function has unit
// norm, <s|p> of one atom is zero, and <2s|x|2p_x> is the closed form.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/params.hpp"
#include "electronic/orbital_grid.hpp"
#include "integrals/slater.hpp"
#include "support/quadrature.hpp"
#include "support/support.hpp"

namespace {

// sum over a product rule in spherical coordinates about the origin of
// f(x, y, z): Gauss-Laguerre in r for the weight e^(-a r) (times r^2 in f),
// Gauss-Legendre in cos(theta), 16 equal steps in phi (exact for the
// trigonometric polynomials of s and p products).
template <class F>
long double sphere_integral(long double a, F&& f) {
  const tbtest::quad_rule &lr = tbtest::laguerre_rule(), &gl = tbtest::legendre_rule();
  const long double pi = 3.141592653589793238462643383279502884L;
  long double sum = 0;
  for (std::size_t i = 0; i < lr.x.size(); ++i) {
    const long double r = lr.x[i] / a, wr = lr.w[i] / a * std::exp(lr.x[i]);
    for (std::size_t j = 0; j < gl.x.size(); ++j) {
      const long double c = gl.x[j], s = std::sqrt(1 - c * c);
      for (int k = 0; k < 16; ++k) {
        const long double phi = 2 * pi * k / 16;
        sum += wr * gl.w[j] * (2 * pi / 16) * r * r *
               f(r * s * std::cos(phi), r * s * std::sin(phi), r * c);
      }
    }
  }
  return sum;
}

struct one_atom {
  tb::state s;
  explicit one_atom(const char* symbol) {
    tbtest::load_molecule(s, std::string("1\natom\n") + symbol + " 0 0 0\n");
  }
  std::vector<double> at(long double x, long double y, long double z) const {
    std::vector<double> phi(static_cast<std::size_t>(s.wfunc_count));
    tb::basis_at(s, static_cast<double>(x), static_cast<double>(y), static_cast<double>(z),
                 phi.data());
    return phi;
  }
};

}  // namespace

TEST(Slater, EveryFunctionHasUnitNormAndTheSAndPOfAnAtomAreOrthogonal) {
  for (const char* symbol : {"H", "C", "N", "O"}) {
    const one_atom a(symbol);
    const int n = a.s.wfunc_count;
    const double zeta = a.s.ksi(a.s.at_type(1), 1);
    for (int mu = 0; mu < n; ++mu)
      for (int nu = mu; nu < n; ++nu) {
        // e^(-2 zeta r) and e^(-(zeta_s + zeta_p) r) alike are integrated
        // exactly enough with the weight of the smaller exponent.
        const long double v = sphere_integral(2 * (n == 1 ? zeta : a.s.ksi(a.s.at_type(1), 2)),
                                              [&](long double x, long double y, long double z) {
                                                const auto phi = a.at(x, y, z);
                                                return static_cast<long double>(phi[mu]) * phi[nu];
                                              });
        EXPECT_NEAR(static_cast<double>(v), mu == nu ? 1.0 : 0.0, 1e-12)
            << symbol << " functions " << mu << " and " << nu;
      }
  }
}

TEST(Slater, TheSpDipoleIntegralIsThatOfAQuadrature) {
  for (const char* symbol : {"C", "N", "O"}) {
    const one_atom a(symbol);
    const int t = a.s.at_type(1);
    const double zs = a.s.ksi(t, 1), zp = a.s.ksi(t, 2);
    // <2s|x_k|2p_l> for every k and l: D on the diagonal, 0 off it.
    for (int k = 0; k < 3; ++k)
      for (int l = 0; l < 3; ++l) {
        const long double v =
            sphere_integral(zs + zp, [&](long double x, long double y, long double z) {
              const auto phi = a.at(x, y, z);
              const long double r[3] = {x, y, z};
              return static_cast<long double>(phi[0]) * r[k] * phi[1 + l];
            });
        const double want = k == l ? tb::sp_dipole_integral(zs, zp) : 0.0;
        EXPECT_NEAR(static_cast<double>(v), want, 1e-13) << symbol << " x" << k << " p" << l;
      }
    // Equal exponents: 5 / (2 sqrt(3) zeta), the hydrogen-like value.
    EXPECT_NEAR(tb::sp_dipole_integral(zs, zs), 5.0 / (2.0 * std::sqrt(3.0) * zs), 1e-15);
  }
}
