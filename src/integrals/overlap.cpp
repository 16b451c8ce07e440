#include "integrals/overlap.hpp"

#include <cmath>

namespace tb {

namespace {

using ld = long double;

// The factors are the double constants the model states, widened: the
// extended-precision sqrt(3) would be closer, but it changes every bit of the
// s-p integrals and of everything built on them.
constexpr ld sqrt3 = static_cast<ld>(1.7320508075688772);
constexpr ld two_sqrt3 = static_cast<ld>(3.4641016151377544);

// e^(-zeta R), the one exponential of each exponent. Every expression takes it
// from here, so a pair's integrals can share it and keep their bits.
ld decay(double zeta, double R) { return std::exp(-(static_cast<ld>(zeta) * R)); }

// The shared notation of the general (two-exponent) expressions, with
// Ea = e^(-za R) and Eb = e^(-zb R).
struct pair_terms {
  ld t, u, p, pa, pb, Ea, Eb;
  pair_terms(ld za, ld zb, ld R, ld ea, ld eb) {
    const ld zm = (za + zb) / 2;
    t = (za - zb) / (2 * zm);
    u = (1 / t + t) / 2;
    p = zm * R;
    pa = za * R;
    pb = zb * R;
    Ea = ea;
    Eb = eb;
  }
};

// Derivatives. Each routine below gives the value and, instantiated with D,
// also dI/dR into *dv from the same sub-expressions: the value's expression
// is the same code either way, and the value-only instantiation carries no
// derivative code (a run-time test of dv made the value calls measurably
// slower: docs/performance.md, Grains).
//
// A general form is (Eb cb A(pb) - Ea ca B(pa)) K / p^k with K and the c's
// constant in R, so dI/dR = (Eb cb slope(pb) - Ea ca slope(pa)) K / (p^k R):
// the same difference of two exponential terms as the value, which cancels no
// worse than the value does. A' and B' are written as mirrored as A and B, so
// the symmetric integrals keep their derivatives' bits when the codes swap.
// An equal-exponent form is e^(-p) P(p), p = zeta R, so dI/dR is
// zeta e^(-p) (P' - P)(p), with P' - P expanded by hand so that the constant
// terms of P and P' cancel exactly.

// R d/dR of one exponential term e^(-x) A(x) of a general form, over e^(-x),
// less k A(x) for the 1/p^k: x A'(x) - (x + k) A(x).
ld slope(ld x, ld a, ld da, int k) { return x * da - (x + k) * a; }

// Which form in2s2p takes: close exponents take the mean-exponent expression.
bool mean_sp(double za, double zb) { return std::fabs(za - zb) < 0.2; }

template <bool D = false>
double v1s1s(const param& prm, double R, ld e, double* dv = nullptr) {
  const ld p = static_cast<ld>(prm.ksi(1, 1)) * R;
  if constexpr (D) *dv = static_cast<double>(-static_cast<ld>(prm.ksi(1, 1)) * e * p * (1 + p) / 3);
  return static_cast<double>(e * (1 + p + p * p / 3));
}

template <bool D = false>
double v1s2s(const param& prm, double R, int tb, ld ea, ld eb, double* dv = nullptr) {
  const pair_terms q(prm.ksi(1, 1), prm.ksi(tb, 1), R, ea, eb);
  const ld t = q.t, u = q.u, pa = q.pa, pb = q.pb;
  const ld v = (q.Eb * (1 + u) * (2 * (1 - u) * (2 - 3 * u) + 4 * (1 - u) * pb + pb * pb) -
                q.Ea * (1 - u) * (2 * (1 + u) * (2 - 3 * u) + (1 - 2 * u) * pa)) *
               std::sqrt(1 - t * t) / (sqrt3 * t * q.p);
  if constexpr (D) {
    const ld a = 2 * (1 - u) * (2 - 3 * u) + 4 * (1 - u) * pb + pb * pb;
    const ld da = 4 * (1 - u) + 2 * pb;
    const ld b = 2 * (1 + u) * (2 - 3 * u) + (1 - 2 * u) * pa;
    const ld db = 1 - 2 * u;
    const ld d = (q.Eb * (1 + u) * slope(pb, a, da, 1) - q.Ea * (1 - u) * slope(pa, b, db, 1)) *
                 std::sqrt(1 - t * t) / (sqrt3 * t * q.p * R);
    *dv = static_cast<double>(d);
  }
  return static_cast<double>(v);
}

template <bool D = false>
double v1s2p(const param& prm, double R, int tb, ld ea, ld eb, double* dv = nullptr) {
  const pair_terms q(prm.ksi(1, 1), prm.ksi(tb, 2), R, ea, eb);
  const ld t = q.t, u = q.u, pa = q.pa, pb = q.pb;
  const ld v =
      -(q.Eb * (1 + u) * (6 * (1 - u) * (1 - u) * (1 + pb) + 4 * (1 - u) * pb * pb + pb * pb * pb) -
        q.Ea * (1 - u) * (1 - u) * (6 * (1 + u) * (1 + pa) + 2 * pa * pa)) *
      std::sqrt((1 + t) / (1 - t)) / (t * q.p * q.p);
  if constexpr (D) {
    const ld a = 6 * (1 - u) * (1 - u) * (1 + pb) + 4 * (1 - u) * pb * pb + pb * pb * pb;
    const ld da = 6 * (1 - u) * (1 - u) + 8 * (1 - u) * pb + 3 * pb * pb;
    const ld b = 6 * (1 + u) * (1 + pa) + 2 * pa * pa;
    const ld db = 6 * (1 + u) + 4 * pa;
    const ld d =
        -(q.Eb * (1 + u) * slope(pb, a, da, 2) - q.Ea * (1 - u) * (1 - u) * slope(pa, b, db, 2)) *
        std::sqrt((1 + t) / (1 - t)) / (t * q.p * q.p * R);
    *dv = static_cast<double>(d);
  }
  return static_cast<double>(v);
}

template <bool D = false>
double v2s2s(const param& prm, double R, int ta, int tb, ld ea, ld eb, double* dv = nullptr) {
  if (ta == tb) {
    const ld p = static_cast<ld>(prm.ksi(ta, 1)) * R;
    const ld p2 = p * p;
    if constexpr (D)
      *dv =
          static_cast<double>(-static_cast<ld>(prm.ksi(ta, 1)) * ea * p * (1 + p) * (5 + p2) / 45);
    return static_cast<double>(ea * (1 + p + 4 * p2 / 9 + p2 * p / 9 + p2 * p2 / 45));
  }
  const pair_terms q(prm.ksi(ta, 1), prm.ksi(tb, 1), R, ea, eb);
  const ld t = q.t, u = q.u, pa = q.pa, pb = q.pb;
  const ld v = (q.Eb * (1 + u) *
                    (2 * (1 - u) * (7 - 12 * u * u) + 4 * (1 - u) * (2 + 3 * u) * pb +
                     (1 + 2 * u) * pb * pb) -
                q.Ea * (1 - u) *
                    (2 * (1 + u) * (7 - 12 * u * u) + 4 * (1 + u) * (2 - 3 * u) * pa +
                     (1 - 2 * u) * pa * pa)) *
               std::sqrt(1 - t * t) / (3 * t * q.p);
  if constexpr (D) {
    const ld a =
        2 * (1 - u) * (7 - 12 * u * u) + 4 * (1 - u) * (2 + 3 * u) * pb + (1 + 2 * u) * pb * pb;
    const ld da = 4 * (1 - u) * (2 + 3 * u) + 2 * (1 + 2 * u) * pb;
    const ld b =
        2 * (1 + u) * (7 - 12 * u * u) + 4 * (1 + u) * (2 - 3 * u) * pa + (1 - 2 * u) * pa * pa;
    const ld db = 4 * (1 + u) * (2 - 3 * u) + 2 * (1 - 2 * u) * pa;
    const ld d = (q.Eb * (1 + u) * slope(pb, a, da, 1) - q.Ea * (1 - u) * slope(pa, b, db, 1)) *
                 std::sqrt(1 - t * t) / (3 * t * q.p * R);
    *dv = static_cast<double>(d);
  }
  return static_cast<double>(v);
}

template <bool D = false>
double v2s2p(const param& prm, double R, int ta, int tb, ld ea, ld eb, double* dv = nullptr) {
  const double za = prm.ksi(ta, 1), zb = prm.ksi(tb, 2);
  if (mean_sp(za, zb)) {
    // Close exponents: the equal-exponent expression at the mean exponent.
    const ld p = (static_cast<ld>(za) + zb) / 2 * R;
    const ld p2 = p * p;
    const ld e = std::exp(-p);
    if constexpr (D)
      *dv = static_cast<double>(-((static_cast<ld>(za) + zb) / 2) * e *
                                (15 + 15 * p + 6 * p2 + p2 * p - 2 * p2 * p2) / (15 * two_sqrt3));
    return static_cast<double>(-e * (p / two_sqrt3) * (1 + p + 7 * p2 / 15 + 2 * p2 * p / 15));
  }
  const pair_terms q(za, zb, R, ea, eb);
  const ld t = q.t, u = q.u, pa = q.pa, pb = q.pb;
  const ld v =
      -(q.Eb * (1 + u) *
            (6 * (1 - u) * (1 - u) * (3 + 4 * u) * (1 + pb) + 4 * (1 - u) * (2 + 3 * u) * pb * pb +
             (1 + 2 * u) * pb * pb * pb) -
        q.Ea * (1 - u) * (1 - u) *
            (6 * (1 + u) * (3 + 4 * u) * (1 + pa) + 2 * (5 + 6 * u) * pa * pa + 2 * pa * pa * pa)) *
      std::sqrt((1 + t) / (1 - t)) / (sqrt3 * t * q.p * q.p);
  if constexpr (D) {
    const ld a = 6 * (1 - u) * (1 - u) * (3 + 4 * u) * (1 + pb) +
                 4 * (1 - u) * (2 + 3 * u) * pb * pb + (1 + 2 * u) * pb * pb * pb;
    const ld da = 6 * (1 - u) * (1 - u) * (3 + 4 * u) + 8 * (1 - u) * (2 + 3 * u) * pb +
                  3 * (1 + 2 * u) * pb * pb;
    const ld b =
        6 * (1 + u) * (3 + 4 * u) * (1 + pa) + 2 * (5 + 6 * u) * pa * pa + 2 * pa * pa * pa;
    const ld db = 6 * (1 + u) * (3 + 4 * u) + 4 * (5 + 6 * u) * pa + 6 * pa * pa;
    const ld d =
        -(q.Eb * (1 + u) * slope(pb, a, da, 2) - q.Ea * (1 - u) * (1 - u) * slope(pa, b, db, 2)) *
        std::sqrt((1 + t) / (1 - t)) / (sqrt3 * t * q.p * q.p * R);
    *dv = static_cast<double>(d);
  }
  return static_cast<double>(v);
}

template <bool D = false>
double v2p2pq(const param& prm, double R, int ta, int tb, ld ea, ld eb, double* dv = nullptr) {
  if (ta == tb) {
    const ld p = static_cast<ld>(prm.ksi(ta, 2)) * R;
    const ld p2 = p * p;
    if constexpr (D)
      *dv = static_cast<double>(static_cast<ld>(prm.ksi(ta, 2)) * ea * p *
                                (p2 * p - 2 * p2 - 9 * p - 9) / 15);
    return static_cast<double>(ea * (1 + p + p2 / 5 - 2 * p2 * p / 15 - p2 * p2 / 15));
  }
  const pair_terms q(prm.ksi(ta, 2), prm.ksi(tb, 2), R, ea, eb);
  const ld t = q.t, u = q.u, pa = q.pa, pb = q.pb;
  const ld pb2 = pb * pb, pa2 = pa * pa;
  const ld v = -(q.Eb * (1 + u) * (1 + u) *
                     (48 * (1 - u) * (1 - u) * (1 + pb + pb2 / 2) + 2 * (5 - 6 * u) * pb2 * pb +
                      2 * pb2 * pb2) -
                 q.Ea * (1 - u) * (1 - u) *
                     (48 * (1 + u) * (1 + u) * (1 + pa + pa2 / 2) + 2 * (5 + 6 * u) * pa2 * pa +
                      2 * pa2 * pa2)) /
               (t * std::sqrt(1 - t * t) * q.p * q.p * q.p);
  if constexpr (D) {
    const ld a =
        48 * (1 - u) * (1 - u) * (1 + pb + pb2 / 2) + 2 * (5 - 6 * u) * pb2 * pb + 2 * pb2 * pb2;
    const ld da = 48 * (1 - u) * (1 - u) * (1 + pb) + 6 * (5 - 6 * u) * pb2 + 8 * pb2 * pb;
    const ld b =
        48 * (1 + u) * (1 + u) * (1 + pa + pa2 / 2) + 2 * (5 + 6 * u) * pa2 * pa + 2 * pa2 * pa2;
    const ld db = 48 * (1 + u) * (1 + u) * (1 + pa) + 6 * (5 + 6 * u) * pa2 + 8 * pa2 * pa;
    const ld d = -(q.Eb * (1 + u) * (1 + u) * slope(pb, a, da, 3) -
                   q.Ea * (1 - u) * (1 - u) * slope(pa, b, db, 3)) /
                 (t * std::sqrt(1 - t * t) * q.p * q.p * q.p * R);
    *dv = static_cast<double>(d);
  }
  return static_cast<double>(v);
}

template <bool D = false>
double v2p2ppi(const param& prm, double R, int ta, int tb, ld ea, ld eb, double* dv = nullptr) {
  if (ta == tb) {
    const ld p = static_cast<ld>(prm.ksi(ta, 2)) * R;
    const ld p2 = p * p;
    if constexpr (D)
      *dv = static_cast<double>(-static_cast<ld>(prm.ksi(ta, 2)) * ea * p * (3 + 3 * p + p2) / 15);
    return static_cast<double>(ea * (1 + p + 2 * p2 / 5 + p2 * p / 15));
  }
  const pair_terms q(prm.ksi(ta, 2), prm.ksi(tb, 2), R, ea, eb);
  const ld t = q.t, u = q.u, pa = q.pa, pb = q.pb;
  const ld v =
      (q.Eb * (1 + u) * (1 + u) *
           (24 * (1 - u) * (1 - u) * (1 + pb) + 12 * (1 - u) * pb * pb + 2 * pb * pb * pb) -
       q.Ea * (1 - u) * (1 - u) *
           (24 * (1 + u) * (1 + u) * (1 + pa) + 12 * (1 + u) * pa * pa + 2 * pa * pa * pa)) /
      (t * std::sqrt(1 - t * t) * q.p * q.p * q.p);
  if constexpr (D) {
    const ld a = 24 * (1 - u) * (1 - u) * (1 + pb) + 12 * (1 - u) * pb * pb + 2 * pb * pb * pb;
    const ld da = 24 * (1 - u) * (1 - u) + 24 * (1 - u) * pb + 6 * pb * pb;
    const ld b = 24 * (1 + u) * (1 + u) * (1 + pa) + 12 * (1 + u) * pa * pa + 2 * pa * pa * pa;
    const ld db = 24 * (1 + u) * (1 + u) + 24 * (1 + u) * pa + 6 * pa * pa;
    const ld d = (q.Eb * (1 + u) * (1 + u) * slope(pb, a, da, 3) -
                  q.Ea * (1 - u) * (1 - u) * slope(pa, b, db, 3)) /
                 (t * std::sqrt(1 - t * t) * q.p * q.p * q.p * R);
    *dv = static_cast<double>(d);
  }
  return static_cast<double>(v);
}

}  // namespace

double in1s1s(const param& p, double R) { return v1s1s(p, R, decay(p.ksi(1, 1), R)); }

double in1s2s(const param& p, double R, int tb) {
  return v1s2s(p, R, tb, decay(p.ksi(1, 1), R), decay(p.ksi(tb, 1), R));
}

double in1s2p(const param& p, double R, int tb) {
  return v1s2p(p, R, tb, decay(p.ksi(1, 1), R), decay(p.ksi(tb, 2), R));
}

double in2s2s(const param& p, double R, int ta, int tb) {
  return v2s2s(p, R, ta, tb, decay(p.ksi(ta, 1), R), decay(p.ksi(tb, 1), R));
}

double in2s2p(const param& p, double R, int ta, int tb) {
  return v2s2p(p, R, ta, tb, decay(p.ksi(ta, 1), R), decay(p.ksi(tb, 2), R));
}

double in2p2pq(const param& p, double R, int ta, int tb) {
  return v2p2pq(p, R, ta, tb, decay(p.ksi(ta, 2), R), decay(p.ksi(tb, 2), R));
}

double in2p2ppi(const param& p, double R, int ta, int tb) {
  return v2p2ppi(p, R, ta, tb, decay(p.ksi(ta, 2), R), decay(p.ksi(tb, 2), R));
}

h_heavy_overlaps h_heavy_pair(const param& p, double R, int heavy) {
  const ld eh = decay(p.ksi(1, 1), R);
  return {v1s2s(p, R, heavy, eh, decay(p.ksi(heavy, 1), R)),
          v1s2p(p, R, heavy, eh, decay(p.ksi(heavy, 2), R))};
}

heavy_pair_overlaps heavy_pair(const param& p, double R, int ta, int tb) {
  const ld sa = decay(p.ksi(ta, 1), R), pa = decay(p.ksi(ta, 2), R);
  const ld sb = ta == tb ? sa : decay(p.ksi(tb, 1), R);
  const ld pb = ta == tb ? pa : decay(p.ksi(tb, 2), R);
  // For two atoms of one element in2s2p(tb, ta) is the same call as
  // in2s2p(ta, tb), mean-exponent exponential included.
  const double sp = v2s2p(p, R, ta, tb, sa, pb);
  const double ps = ta == tb ? sp : v2s2p(p, R, tb, ta, sb, pa);
  return {v2s2s(p, R, ta, tb, sa, sb), sp, ps, v2p2pq(p, R, ta, tb, pa, pb),
          v2p2ppi(p, R, ta, tb, pa, pb)};
}

// A single derivative runs the value's code too and drops the value: one
// code path for values and derivatives, alone or by pairs.

double in1s1s_dr(const param& p, double R) {
  double d;
  v1s1s<true>(p, R, decay(p.ksi(1, 1), R), &d);
  return d;
}

double in1s2s_dr(const param& p, double R, int tb) {
  double d;
  v1s2s<true>(p, R, tb, decay(p.ksi(1, 1), R), decay(p.ksi(tb, 1), R), &d);
  return d;
}

double in1s2p_dr(const param& p, double R, int tb) {
  double d;
  v1s2p<true>(p, R, tb, decay(p.ksi(1, 1), R), decay(p.ksi(tb, 2), R), &d);
  return d;
}

double in2s2s_dr(const param& p, double R, int ta, int tb) {
  double d;
  v2s2s<true>(p, R, ta, tb, decay(p.ksi(ta, 1), R), decay(p.ksi(tb, 1), R), &d);
  return d;
}

double in2s2p_dr(const param& p, double R, int ta, int tb) {
  double d;
  v2s2p<true>(p, R, ta, tb, decay(p.ksi(ta, 1), R), decay(p.ksi(tb, 2), R), &d);
  return d;
}

double in2p2pq_dr(const param& p, double R, int ta, int tb) {
  double d;
  v2p2pq<true>(p, R, ta, tb, decay(p.ksi(ta, 2), R), decay(p.ksi(tb, 2), R), &d);
  return d;
}

double in2p2ppi_dr(const param& p, double R, int ta, int tb) {
  double d;
  v2p2ppi<true>(p, R, ta, tb, decay(p.ksi(ta, 2), R), decay(p.ksi(tb, 2), R), &d);
  return d;
}

h_h_overlap_d in1s1s_d(const param& p, double R) {
  h_h_overlap_d o;
  o.s = v1s1s<true>(p, R, decay(p.ksi(1, 1), R), &o.ds);
  return o;
}

h_heavy_overlaps_d h_heavy_pair_d(const param& p, double R, int heavy) {
  const ld eh = decay(p.ksi(1, 1), R);
  h_heavy_overlaps_d o;
  o.s = v1s2s<true>(p, R, heavy, eh, decay(p.ksi(heavy, 1), R), &o.ds);
  o.p = v1s2p<true>(p, R, heavy, eh, decay(p.ksi(heavy, 2), R), &o.dp);
  return o;
}

heavy_pair_overlaps_d heavy_pair_d(const param& p, double R, int ta, int tb) {
  const ld sa = decay(p.ksi(ta, 1), R), pa = decay(p.ksi(ta, 2), R);
  const ld sb = ta == tb ? sa : decay(p.ksi(tb, 1), R);
  const ld pb = ta == tb ? pa : decay(p.ksi(tb, 2), R);
  heavy_pair_overlaps_d o;
  o.ss = v2s2s<true>(p, R, ta, tb, sa, sb, &o.dss);
  o.sp = v2s2p<true>(p, R, ta, tb, sa, pb, &o.dsp);
  if (ta == tb) {
    o.ps = o.sp;
    o.dps = o.dsp;
  } else {
    o.ps = v2s2p<true>(p, R, tb, ta, sb, pa, &o.dps);
  }
  o.sigma = v2p2pq<true>(p, R, ta, tb, pa, pb, &o.dsigma);
  o.pi = v2p2ppi<true>(p, R, ta, tb, pa, pb, &o.dpi);
  return o;
}

}  // namespace tb
