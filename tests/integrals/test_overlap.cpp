// The closed-form overlap integrals against a direct numerical quadrature of the
// overlap of the normalised Slater orbitals, plus signs, symmetries and limits.
//
// The quadrature (tests/support/quadrature.hpp) is good to about 1e-17
// relative: far below the double rounding of the routines under test.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/params.hpp"
#include "core/state.hpp"
#include "integrals/overlap.hpp"
#include "support/quadrature.hpp"

namespace {

using ld = long double;
using tbtest::laguerre_rule;
using tbtest::legendre_rule;
using tbtest::orbital;
using tbtest::ppi;
using tbtest::psig;
using tbtest::quad_overlap;
using tbtest::s1;
using tbtest::s2;

struct Overlap : ::testing::Test {
  tb::state s;
  void SetUp() override { tb::read_param(s); }
  ld ks(int e) const { return s.ksi(e, 1); }
  ld kp(int e) const { return s.ksi(e, 2); }
};

const char* const kName[] = {"", "H", "C", "N", "O"};
const int kHeavy[] = {tb::el_c, tb::el_n, tb::el_o};

// The routines, the pairs their callers form, and the matching quadrature.
struct integral_case {
  std::string name;
  double value;
  ld exact;
};

std::vector<integral_case> all_cases(const Overlap& f, double R, bool with_mean) {
  const tb::param& p = f.s;
  const int H = tb::el_h;
  std::vector<integral_case> v;
  auto add = [&](std::string name, double value, orbital a, orbital b) {
    v.push_back({name + " R=" + std::to_string(R), value, quad_overlap(R, a, b)});
  };
  add("in1s1s", tb::in1s1s(p, R), {s1, f.ks(H), false}, {s1, f.ks(H), true});
  for (int b : kHeavy) {
    add(std::string("in1s2s H-") + kName[b], tb::in1s2s(p, R, b), {s1, f.ks(H), false},
        {s2, f.ks(b), true});
    add(std::string("in1s2p H-") + kName[b], tb::in1s2p(p, R, b), {s1, f.ks(H), false},
        {psig, f.kp(b), true});
  }
  for (int a : kHeavy)
    for (int b : kHeavy) {
      const std::string ab = std::string(kName[a]) + "-" + kName[b];
      add("in2s2s " + ab, tb::in2s2s(p, R, a, b), {s2, f.ks(a), false}, {s2, f.ks(b), true});
      if (with_mean || std::fabs(p.ksi(a, 1) - p.ksi(b, 2)) >= 0.2)
        add("in2s2p " + ab, tb::in2s2p(p, R, a, b), {s2, f.ks(a), false}, {psig, f.kp(b), true});
      add("in2p2pq " + ab, tb::in2p2pq(p, R, a, b), {psig, f.kp(a), false}, {psig, f.kp(b), true});
      add("in2p2ppi " + ab, tb::in2p2ppi(p, R, a, b), {ppi, f.kp(a), false}, {ppi, f.kp(b), true});
    }
  return v;
}

// The reference itself, on products of orbitals of one centre, whatever R the
// coordinates are built on: every orbital normalised, 1s(z) with 2s(0.8 z) at
// its one-centre value 24 sqrt(0.8^5/3)/1.8^4, s and p orthogonal. This checks
// the nodes, the volume element, the phi factor of the pi pair and the norms.
TEST_F(Overlap, QuadratureMatchesOneCentreValues) {
  ASSERT_EQ(laguerre_rule().x.size(), 24u);  // the scan bracketed every root
  ASSERT_EQ(legendre_rule().x.size(), 48u);
  // Measured up to 7e-18: the long double rounding of ~1e3 terms, some of them
  // scaled by exp(+15) in eta. Far below the 1e-12 the reference must resolve.
  const ld tol = 5e-17L;
  const ld z = 4.461321601735512L;
  const ld s12 = 24 * std::sqrt(std::pow(0.8L, 5.0L) / 3) / std::pow(1.8L, 4.0L);
  for (ld R : {0.5L, 1.1L, 3.5L})
    for (bool b : {false, true}) {
      SCOPED_TRACE("R=" + std::to_string(static_cast<double>(R)) + (b ? " on B" : " on A"));
      for (tbtest::orbital_kind k : {s1, s2, psig, ppi})
        EXPECT_LT(std::fabs(quad_overlap(R, {k, z, b}, {k, z, b}) - 1), tol) << "kind " << k;
      EXPECT_LT(std::fabs(quad_overlap(R, {s1, z, b}, {s2, 0.8L * z, b}) - s12), tol);
      EXPECT_LT(std::fabs(quad_overlap(R, {s2, z, b}, {psig, z, b})), tol);
    }
}

// Every routine but the mean-exponent branch of in2s2p is the exact integral:
// only rounding may separate it from the quadrature. A wrong coefficient, sign
// or exponent shows at 1e-4 or above.
//
// The routines round to double once at the end (1.1e-16); before that, the two
// exponential terms of a general form cancel, and the long double rounding of
// t, u and the terms is amplified by the ratio of the terms to the result,
// which grows like 1/|t|^k at short distance. For C-N and C-O (|t| >= 0.06) and
// all s-s and s-p pairs that stays below 3e-13 (measured 2.5e-13 worst, C-N p-p
// at 0.5 Angstrom), so 1e-12 holds. N-O p-p (|t| = 0.017) is the exception:
// the same form rounded to a 64-bit mantissa per operation (emulated in
// multiple precision, which also confirms the quadrature there to 1e-17) is
// off by 4.7e-11 at 0.5 Angstrom, and the routine by 2.9e-11 (8.8e-12 at 0.8);
// it gets 1e-10. That still fails a double evaluation of the same form, which
// is off by 2e-7 there (and the forces need the extra digits).
double tolerance(const integral_case& c) {
  const bool close_pp = c.name.find("in2p2p") == 0 && (c.name.find(" N-O") != std::string::npos ||
                                                       c.name.find(" O-N") != std::string::npos);
  return close_pp ? 1e-10 : 1e-12;
}

TEST_F(Overlap, ClosedFormsMatchQuadrature) {
  for (double R : {0.5, 0.8, 1.1, 1.5, 2.0, 3.5})
    for (const integral_case& c : all_cases(*this, R, false)) {
      const double exact = static_cast<double>(c.exact);
      EXPECT_NEAR(c.value, exact, tolerance(c) * std::fabs(exact)) << c.name;
    }
}

// N 2s with N 2p and N 2s with O 2p take the equal-exponent form at the mean
// exponent: the exponents differ by 0.05 and 0.10 in about 4.4. The result is
// right to two decimals and off in the third (measured: N-N 4.0e-3 at 0.5
// Angstrom, 2.2e-3 at 1.1; N-O 8.7e-3 at 0.5), so 1e-2 bounds it.
TEST_F(Overlap, MeanExponentSPIsCloseButNotExact) {
  const int N = tb::el_n, O = tb::el_o;
  for (double R : {0.5, 0.8, 1.1, 1.5, 2.0, 3.5})
    for (int b : {N, O}) {
      SCOPED_TRACE(std::string("in2s2p N-") + kName[b] + " R=" + std::to_string(R));
      const double v = tb::in2s2p(s, R, N, b);
      const double exact =
          static_cast<double>(quad_overlap(R, {s2, ks(N), false}, {psig, kp(b), true}));
      EXPECT_NEAR(v, exact, 1e-2);
      EXPECT_LT(v, 0.0);
    }
  // Not the exact integral: N-N and N-O at 1.1 Angstrom are off in the third
  // decimal (2.2e-3 and 4.6e-3), so both really take the mean-exponent form.
  for (int b : {N, O}) {
    const double v = tb::in2s2p(s, 1.1, N, b);
    const double exact =
        static_cast<double>(quad_overlap(1.1, {s2, ks(N), false}, {psig, kp(b), true}));
    EXPECT_GT(std::fabs(v - exact), 1e-3) << kName[b];
    EXPECT_LT(std::fabs(v - exact), 1e-2) << kName[b];
  }
}

TEST_F(Overlap, SignsAtBondingDistance) {
  for (const integral_case& c : all_cases(*this, 1.1, true)) {
    const bool negative = c.name.rfind("in1s2p", 0) == 0 || c.name.rfind("in2s2p", 0) == 0 ||
                          c.name.rfind("in2p2pq", 0) == 0;
    if (negative)
      EXPECT_LT(c.value, 0.0) << c.name;
    else
      EXPECT_GT(c.value, 0.0) << c.name;
  }
}

// Exchanging the codes exchanges t -> -t, u -> -u and the two exponential terms,
// and every sub-expression is written so that this is exact: the symmetric
// routines give the same bits both ways, which the swap invariance of S needs.
TEST_F(Overlap, SymmetricInTheTwoCodes) {
  for (double R : {0.3, 0.5, 1.1, 2.0, 3.5})
    for (int a : kHeavy)
      for (int b : kHeavy) {
        SCOPED_TRACE(std::string(kName[a]) + "-" + kName[b] + " R=" + std::to_string(R));
        EXPECT_EQ(tb::in2s2s(s, R, a, b), tb::in2s2s(s, R, b, a));
        EXPECT_EQ(tb::in2p2pq(s, R, a, b), tb::in2p2pq(s, R, b, a));
        EXPECT_EQ(tb::in2p2ppi(s, R, a, b), tb::in2p2ppi(s, R, b, a));
      }
  // s-p is not: the s and the p orbital carry different exponents.
  const int C = tb::el_c, N = tb::el_n;
  for (double R : {0.5, 1.1, 2.0}) {
    const double cn = tb::in2s2p(s, R, C, N), nc = tb::in2s2p(s, R, N, C);
    EXPECT_GT(std::fabs(cn - nc), 1e-2 * std::fabs(cn)) << "R=" << R;
  }
}

// The equal-exponent forms approach 1 as R -> 0 (1 - O(p^2)), the mean-exponent
// s-p form approaches 0 (like -p/(2 sqrt 3)); at R = 0 both are exact.
TEST_F(Overlap, EqualExponentFormsAtShortDistance) {
  for (double R : {1e-2, 1e-4, 1e-6, 0.0}) {
    SCOPED_TRACE("R=" + std::to_string(R));
    const double pH = s.ksi(1, 1) * R;
    EXPECT_LE(std::fabs(tb::in1s1s(s, R) - 1), pH * pH);
    for (int a : kHeavy) {
      const double ps = s.ksi(a, 1) * R, pp = s.ksi(a, 2) * R;
      EXPECT_LE(std::fabs(tb::in2s2s(s, R, a, a) - 1), ps * ps) << kName[a];
      EXPECT_LE(std::fabs(tb::in2p2pq(s, R, a, a) - 1), pp * pp) << kName[a];
      EXPECT_LE(std::fabs(tb::in2p2ppi(s, R, a, a) - 1), pp * pp) << kName[a];
    }
    for (int b : {tb::el_n, tb::el_o}) {
      const double pm = (s.ksi(tb::el_n, 1) + s.ksi(b, 2)) / 2 * R;
      const double v = tb::in2s2p(s, R, tb::el_n, b);
      EXPECT_LE(std::fabs(v), pm) << kName[b];
      EXPECT_NEAR(v, -pm / 3.4641016151377544, pm * pm) << kName[b];
    }
  }
  // Close to the limit the equal-exponent forms still are the exact integral.
  for (double R : {0.05, 0.2}) {
    EXPECT_NEAR(tb::in1s1s(s, R),
                static_cast<double>(quad_overlap(R, {s1, ks(1), false}, {s1, ks(1), true})), 1e-15);
    for (int a : kHeavy) {
      EXPECT_NEAR(tb::in2s2s(s, R, a, a),
                  static_cast<double>(quad_overlap(R, {s2, ks(a), false}, {s2, ks(a), true})),
                  1e-15);
      EXPECT_NEAR(tb::in2p2pq(s, R, a, a),
                  static_cast<double>(quad_overlap(R, {psig, kp(a), false}, {psig, kp(a), true})),
                  1e-15);
      EXPECT_NEAR(tb::in2p2ppi(s, R, a, a),
                  static_cast<double>(quad_overlap(R, {ppi, kp(a), false}, {ppi, kp(a), true})),
                  1e-15);
    }
  }
}

}  // namespace
