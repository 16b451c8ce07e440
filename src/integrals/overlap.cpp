#include "integrals/overlap.hpp"

#include <cmath>

namespace tb {

namespace {

using ld = long double;

constexpr ld sqrt3 = static_cast<ld>(1.7320508075688772);
constexpr ld two_sqrt3 = static_cast<ld>(3.4641016151377544);

// The shared notation of the general (two-exponent) expressions.
struct pair_terms {
  ld t, u, p, pa, pb, Ea, Eb;
  pair_terms(ld za, ld zb, ld R) {
    const ld zm = (za + zb) / 2;
    t = (za - zb) / (2 * zm);
    u = (1 / t + t) / 2;
    p = zm * R;
    pa = za * R;
    pb = zb * R;
    Ea = std::exp(-pa);
    Eb = std::exp(-pb);
  }
};

}  // namespace

double in1s1s(const param& prm, double R) {
  const ld p = static_cast<ld>(prm.ksi(1, 1)) * R;
  return static_cast<double>(std::exp(-p) * (1 + p + p * p / 3));
}

double in1s2s(const param& prm, double R, int tb) {
  const pair_terms q(prm.ksi(1, 1), prm.ksi(tb, 1), R);
  const ld t = q.t, u = q.u, pa = q.pa, pb = q.pb;
  const ld v = (q.Eb * (1 + u) * (2 * (1 - u) * (2 - 3 * u) + 4 * (1 - u) * pb + pb * pb) -
                q.Ea * (1 - u) * (2 * (1 + u) * (2 - 3 * u) + (1 - 2 * u) * pa)) *
               std::sqrt(1 - t * t) / (sqrt3 * t * q.p);
  return static_cast<double>(v);
}

double in1s2p(const param& prm, double R, int tb) {
  const pair_terms q(prm.ksi(1, 1), prm.ksi(tb, 2), R);
  const ld t = q.t, u = q.u, pa = q.pa, pb = q.pb;
  const ld v =
      -(q.Eb * (1 + u) * (6 * (1 - u) * (1 - u) * (1 + pb) + 4 * (1 - u) * pb * pb + pb * pb * pb) -
        q.Ea * (1 - u) * (1 - u) * (6 * (1 + u) * (1 + pa) + 2 * pa * pa)) *
      std::sqrt((1 + t) / (1 - t)) / (t * q.p * q.p);
  return static_cast<double>(v);
}

double in2s2s(const param& prm, double R, int ta, int tb) {
  if (ta == tb) {
    const ld p = static_cast<ld>(prm.ksi(ta, 1)) * R;
    const ld p2 = p * p;
    return static_cast<double>(std::exp(-p) * (1 + p + 4 * p2 / 9 + p2 * p / 9 + p2 * p2 / 45));
  }
  const pair_terms q(prm.ksi(ta, 1), prm.ksi(tb, 1), R);
  const ld t = q.t, u = q.u, pa = q.pa, pb = q.pb;
  const ld v = (q.Eb * (1 + u) *
                    (2 * (1 - u) * (7 - 12 * u * u) + 4 * (1 - u) * (2 + 3 * u) * pb +
                     (1 + 2 * u) * pb * pb) -
                q.Ea * (1 - u) *
                    (2 * (1 + u) * (7 - 12 * u * u) + 4 * (1 + u) * (2 - 3 * u) * pa +
                     (1 - 2 * u) * pa * pa)) *
               std::sqrt(1 - t * t) / (3 * t * q.p);
  return static_cast<double>(v);
}

double in2s2p(const param& prm, double R, int ta, int tb) {
  const double za = prm.ksi(ta, 1), zb = prm.ksi(tb, 2);
  if (std::fabs(za - zb) < 0.2) {
    // Close exponents: the equal-exponent expression at the mean exponent.
    const ld p = (static_cast<ld>(za) + zb) / 2 * R;
    const ld p2 = p * p;
    return static_cast<double>(-std::exp(-p) * (p / two_sqrt3) *
                               (1 + p + 7 * p2 / 15 + 2 * p2 * p / 15));
  }
  const pair_terms q(za, zb, R);
  const ld t = q.t, u = q.u, pa = q.pa, pb = q.pb;
  const ld v =
      -(q.Eb * (1 + u) *
            (6 * (1 - u) * (1 - u) * (3 + 4 * u) * (1 + pb) + 4 * (1 - u) * (2 + 3 * u) * pb * pb +
             (1 + 2 * u) * pb * pb * pb) -
        q.Ea * (1 - u) * (1 - u) *
            (6 * (1 + u) * (3 + 4 * u) * (1 + pa) + 2 * (5 + 6 * u) * pa * pa + 2 * pa * pa * pa)) *
      std::sqrt((1 + t) / (1 - t)) / (sqrt3 * t * q.p * q.p);
  return static_cast<double>(v);
}

double in2p2pq(const param& prm, double R, int ta, int tb) {
  if (ta == tb) {
    const ld p = static_cast<ld>(prm.ksi(ta, 2)) * R;
    const ld p2 = p * p;
    return static_cast<double>(std::exp(-p) * (1 + p + p2 / 5 - 2 * p2 * p / 15 - p2 * p2 / 15));
  }
  const pair_terms q(prm.ksi(ta, 2), prm.ksi(tb, 2), R);
  const ld t = q.t, u = q.u, pa = q.pa, pb = q.pb;
  const ld pb2 = pb * pb, pa2 = pa * pa;
  const ld v = -(q.Eb * (1 + u) * (1 + u) *
                     (48 * (1 - u) * (1 - u) * (1 + pb + pb2 / 2) + 2 * (5 - 6 * u) * pb2 * pb +
                      2 * pb2 * pb2) -
                 q.Ea * (1 - u) * (1 - u) *
                     (48 * (1 + u) * (1 + u) * (1 + pa + pa2 / 2) + 2 * (5 + 6 * u) * pa2 * pa +
                      2 * pa2 * pa2)) /
               (t * std::sqrt(1 - t * t) * q.p * q.p * q.p);
  return static_cast<double>(v);
}

double in2p2ppi(const param& prm, double R, int ta, int tb) {
  if (ta == tb) {
    const ld p = static_cast<ld>(prm.ksi(ta, 2)) * R;
    const ld p2 = p * p;
    return static_cast<double>(std::exp(-p) * (1 + p + 2 * p2 / 5 + p2 * p / 15));
  }
  const pair_terms q(prm.ksi(ta, 2), prm.ksi(tb, 2), R);
  const ld t = q.t, u = q.u, pa = q.pa, pb = q.pb;
  const ld v =
      (q.Eb * (1 + u) * (1 + u) *
           (24 * (1 - u) * (1 - u) * (1 + pb) + 12 * (1 - u) * pb * pb + 2 * pb * pb * pb) -
       q.Ea * (1 - u) * (1 - u) *
           (24 * (1 + u) * (1 + u) * (1 + pa) + 12 * (1 + u) * pa * pa + 2 * pa * pa * pa)) /
      (t * std::sqrt(1 - t * t) * q.p * q.p * q.p);
  return static_cast<double>(v);
}

}  // namespace tb
