#include "support/quadrature.hpp"

#include <cmath>

namespace tbtest {

namespace {

using ld = long double;
const ld kPi = 3.141592653589793238462643383279502884L;

// Gauss-Legendre nodes and weights on [-1, 1]: Newton on P_n from the usual
// cosine guesses (one root per guess, in descending order).
quad_rule gauss_legendre(int n) {
  quad_rule r;
  for (int i = 1; i <= n; ++i) {
    ld x = std::cos(kPi * (i - 0.25L) / (n + 0.5L));
    ld dp = 0;
    for (int it = 0; it < 100; ++it) {
      ld p0 = 1, p1 = x;
      for (int k = 1; k < n; ++k) {
        const ld p2 = ((2 * k + 1) * x * p1 - k * p0) / (k + 1);
        p0 = p1;
        p1 = p2;
      }
      dp = n * (x * p1 - p0) / (x * x - 1);
      const ld dx = p1 / dp;
      x -= dx;
      if (std::fabs(dx) <= 1e-19L) break;
    }
    r.x.push_back(x);
    r.w.push_back(2 / ((1 - x * x) * dp * dp));
  }
  return r;
}

ld laguerre(int n, ld x) {
  ld l0 = 1, l1 = 1 - x;
  if (n == 0) return l0;
  for (int k = 1; k < n; ++k) {
    const ld l2 = ((2 * k + 1 - x) * l1 - k * l0) / (k + 1);
    l0 = l1;
    l1 = l2;
  }
  return l1;
}

// Gauss-Laguerre nodes and weights for the weight e^-s on [0, inf). The n roots
// of L_n lie in (0, 4n + 2) and are at least 5/(4n + 2) apart at the low end:
// a sign scan on a grid finer than that brackets each one, bisection pins it.
quad_rule gauss_laguerre(int n) {
  quad_rule r;
  const ld top = 4.0L * n + 2, step = 1.0L / (64 * n);
  ld a = step / 4, fa = laguerre(n, a);
  for (ld b = a + step; b < top; b += step) {
    const ld fb = laguerre(n, b);
    if ((fa < 0) != (fb < 0)) {
      ld lo = b - step, hi = b, flo = fa;
      for (int it = 0; it < 200 && hi - lo > 0; ++it) {
        const ld mid = (lo + hi) / 2;
        if (mid <= lo || mid >= hi) break;
        const ld fm = laguerre(n, mid);
        if ((fm < 0) == (flo < 0)) {
          lo = mid;
          flo = fm;
        } else {
          hi = mid;
        }
      }
      const ld x = (lo + hi) / 2, l = laguerre(n + 1, x);
      r.x.push_back(x);
      r.w.push_back(x / ((n + 1) * (n + 1) * l * l));
    }
    a = b;
    fa = fb;
  }
  return r;
}

ld norm(const orbital& o) {
  const ld z = o.zeta;
  switch (o.k) {
    case s1:
      return std::sqrt(z * z * z / kPi);
    case s2:
      return std::sqrt(z * z * z * z * z / (3 * kPi));
    default:
      return std::sqrt(z * z * z * z * z / kPi);
  }
}

}  // namespace

const quad_rule& legendre_rule() {
  static const quad_rule r = gauss_legendre(48);
  return r;
}
const quad_rule& laguerre_rule() {
  static const quad_rule r = gauss_laguerre(24);
  return r;
}

// A p-pi pair contributes x^2 = rho^2 cos^2(phi), whose phi integral is
// pi rho^2; every other pair is phi-independent (2 pi).
ld quad_overlap(ld R, const orbital& o1, const orbital& o2) {
  const bool pi_pair = o1.k == ppi;
  if (pi_pair != (o2.k == ppi)) return 0;
  const ld h = R / 2;
  // exp(-z1 r1 - z2 r2) = exp(-P xi - c eta)
  ld P = 0, c = 0;
  for (const orbital* o : {&o1, &o2}) {
    P += h * o->zeta;
    c += o->on_b ? -h * o->zeta : h * o->zeta;
  }
  const quad_rule& ge = legendre_rule();
  const quad_rule& gl = laguerre_rule();
  ld sum = 0;
  for (std::size_t j = 0; j < ge.x.size(); ++j) {
    const ld eta = ge.x[j];
    ld inner = 0;
    for (std::size_t i = 0; i < gl.x.size(); ++i) {
      const ld xi = 1 + gl.x[i] / P;
      const ld ra = h * (xi + eta), rb = h * (xi - eta);
      const ld za = h * (1 + xi * eta), zb = h * (xi * eta - 1);
      ld f = xi * xi - eta * eta;
      for (const orbital* o : {&o1, &o2}) {
        switch (o->k) {
          case s1:
            break;
          case s2:
            f *= o->on_b ? rb : ra;
            break;
          case psig:
            f *= o->on_b ? zb : za;
            break;
          case ppi:
            break;
        }
      }
      if (pi_pair) f *= h * h * (xi * xi - 1) * (1 - eta * eta) / 2;  // rho^2 <cos^2>
      inner += gl.w[i] * f;
    }
    sum += ge.w[j] * std::exp(-c * eta) * inner;
  }
  return norm(o1) * norm(o2) * 2 * kPi * h * h * h * std::exp(-P) / P * sum;
}

}  // namespace tbtest
