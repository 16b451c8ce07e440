// The analytic derivatives dI/dR of the overlap integrals against an 8th-order
// central difference of the long-double quadrature of the orbitals' overlap
// (tests/support/quadrature.hpp).
//
// The quadrature shares no expression with the closed forms, so a wrong
// coefficient or sign in a derivative cannot hide behind the same mistake in a
// copy of it. With h = 0.01 Angstrom the difference is good to about 1e-13 of
// the scale below: its truncation error h^8 I^(9)/630 was measured at 1e-11 for
// h = 0.02 (O-O p-sigma worst), so 256 times less at 0.01, and the quadrature's
// ~1e-17 relative rounding divided by h adds about 1e-14.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/params.hpp"
#include "core/state.hpp"
#include "integrals/overlap.hpp"
#include "support/quadrature.hpp"

namespace {

using ld = long double;
using tbtest::orbital;
using tbtest::ppi;
using tbtest::psig;
using tbtest::quad_overlap;
using tbtest::s1;
using tbtest::s2;

const char* const kName[] = {"", "H", "C", "N", "O"};
const int kHeavy[] = {tb::el_c, tb::el_n, tb::el_o};

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// dI/dR by the central difference of order 8 with step h.
ld differenced(ld R, const orbital& a, const orbital& b) {
  const ld h = 0.01L;
  const ld c[] = {4.0L / 5, -1.0L / 5, 4.0L / 105, -1.0L / 280};
  ld sum = 0;
  for (int k = 1; k <= 4; ++k)
    sum += c[k - 1] * (quad_overlap(R + k * h, a, b) - quad_overlap(R - k * h, a, b));
  return sum / h;
}

bool mean_exponent_sp(const tb::param& p, int a, int b) {
  return std::fabs(p.ksi(a, 1) - p.ksi(b, 2)) < 0.2;
}

// A derivative routine for one pair its callers form, and the two orbitals
// whose overlap it is the derivative of.
struct derivative_case {
  std::string name;
  std::function<double(double)> d;
  orbital a, b;
};

// N 2s with N 2p and N 2s with O 2p take the equal-exponent expression at the
// mean exponent: the exact s-p integral of two orbitals that both carry the
// mean exponent, so the quadrature of that pair is the reference for the
// derivative of the approximate expression (MeanExponentReference checks that
// it reproduces the value).
std::vector<derivative_case> all_cases(const tb::state& s) {
  const int H = tb::el_h;
  auto ks = [&](int e) { return static_cast<ld>(s.ksi(e, 1)); };
  auto kp = [&](int e) { return static_cast<ld>(s.ksi(e, 2)); };
  std::vector<derivative_case> v;
  v.push_back({"in1s1s_dr H-H",
               [&s](double R) { return tb::in1s1s_dr(s, R); },
               {s1, ks(H), false},
               {s1, ks(H), true}});
  for (int b : kHeavy) {
    const std::string hb = std::string(" H-") + kName[b];
    v.push_back({"in1s2s_dr" + hb,
                 [&s, b](double R) { return tb::in1s2s_dr(s, R, b); },
                 {s1, ks(H), false},
                 {s2, ks(b), true}});
    v.push_back({"in1s2p_dr" + hb,
                 [&s, b](double R) { return tb::in1s2p_dr(s, R, b); },
                 {s1, ks(H), false},
                 {psig, kp(b), true}});
  }
  for (int a : kHeavy)
    for (int b : kHeavy) {
      const std::string ab = std::string(" ") + kName[a] + "-" + kName[b];
      v.push_back({"in2s2s_dr" + ab,
                   [&s, a, b](double R) { return tb::in2s2s_dr(s, R, a, b); },
                   {s2, ks(a), false},
                   {s2, ks(b), true}});
      const bool mean = mean_exponent_sp(s, a, b);
      const ld zm = (ks(a) + kp(b)) / 2;
      v.push_back({"in2s2p_dr" + ab,
                   [&s, a, b](double R) { return tb::in2s2p_dr(s, R, a, b); },
                   {s2, mean ? zm : ks(a), false},
                   {psig, mean ? zm : kp(b), true}});
      v.push_back({"in2p2pq_dr" + ab,
                   [&s, a, b](double R) { return tb::in2p2pq_dr(s, R, a, b); },
                   {psig, kp(a), false},
                   {psig, kp(b), true}});
      v.push_back({"in2p2ppi_dr" + ab,
                   [&s, a, b](double R) { return tb::in2p2ppi_dr(s, R, a, b); },
                   {ppi, kp(a), false},
                   {ppi, kp(b), true}});
    }
  return v;
}

// The general forms cancel between their two exponential terms as the values
// do (test_overlap.cpp): measured worst at 0.5 Angstrom, N-O p-sigma 5.4e-11
// and p-pi 1.6e-11, C-N and C-O p-sigma 2.8e-13 and 1.4e-13, every other case
// below 1e-13. So 1e-10 for the N-O p-p pairs and 1e-12 for the rest, which
// the same forms evaluated in double fail for C-N, C-O and N-O p-p alike.
double tolerance(const derivative_case& c) {
  const bool close_pp = c.name.find("in2p2p") == 0 && (c.name.find(" N-O") != std::string::npos ||
                                                       c.name.find(" O-N") != std::string::npos);
  return close_pp ? 1e-10 : 1e-12;
}

struct OverlapDerivatives : ::testing::Test {
  tb::state s;
  void SetUp() override { tb::read_param(s); }
};

// Every integral, every element pair, 41 distances from 0.5 to 4 Angstrom.
//
// The error is measured against max(|dI/dR|, zeta_m |I|), zeta_m the mean of
// the two exponents. dI/dR is made of terms of the size of zeta_m I (the
// exponentials' derivatives), and its rounding error is relative to them, not
// to their sum: near the extremum of I, where dI/dR crosses zero, a purely
// relative test would demand digits no evaluation has. Where dI/dR is larger
// than that scale the test is purely relative.
TEST_F(OverlapDerivatives, MatchDifferencedQuadrature) {
  for (const derivative_case& c : all_cases(s))
    for (int i = 0; i <= 40; ++i) {
      const double R = 0.5 + 0.0875 * i;
      const ld ref = differenced(R, c.a, c.b);
      const ld scale = std::fmax(std::fabs(ref),
                                 (c.a.zeta + c.b.zeta) / 2 * std::fabs(quad_overlap(R, c.a, c.b)));
      const double err = static_cast<double>(std::fabs(c.d(R) - ref) / scale);
      EXPECT_LT(err, tolerance(c)) << c.name << " R=" << R;
    }
}

// The reference of the mean-exponent derivatives is the quadrature of two
// orbitals of the mean exponent: it reproduces the routine's value to rounding,
// so it is the same expression as the one differentiated.
TEST_F(OverlapDerivatives, MeanExponentReference) {
  int mean_pairs = 0;
  for (int a : kHeavy)
    for (int b : kHeavy) {
      if (!mean_exponent_sp(s, a, b)) continue;
      ++mean_pairs;
      const ld zm = (static_cast<ld>(s.ksi(a, 1)) + s.ksi(b, 2)) / 2;
      for (double R : {0.5, 1.1, 2.0, 4.0}) {
        const double ref = static_cast<double>(quad_overlap(R, {s2, zm, false}, {psig, zm, true}));
        EXPECT_NEAR(tb::in2s2p(s, R, a, b), ref, 1e-15 * std::fabs(ref))
            << kName[a] << "-" << kName[b] << " R=" << R;
      }
    }
  EXPECT_EQ(mean_pairs, 2);  // N-N and N-O: the branch above is really covered
}

// At R = 0 the equal-exponent forms are at their maximum, 1: slope 0. The
// mean-exponent s-p form starts like -p/(2 sqrt 3): slope -zeta_m/(2 sqrt 3).
// The general forms are 0/0 there and are not called.
TEST_F(OverlapDerivatives, EqualExponentFormsAtZeroDistance) {
  EXPECT_EQ(tb::in1s1s_dr(s, 0.0), 0.0);
  for (int a : kHeavy) {
    EXPECT_EQ(tb::in2s2s_dr(s, 0.0, a, a), 0.0) << kName[a];
    EXPECT_EQ(tb::in2p2pq_dr(s, 0.0, a, a), 0.0) << kName[a];
    EXPECT_EQ(tb::in2p2ppi_dr(s, 0.0, a, a), 0.0) << kName[a];
  }
  for (int b : {tb::el_n, tb::el_o}) {
    const double zm = (s.ksi(tb::el_n, 1) + s.ksi(b, 2)) / 2;
    EXPECT_NEAR(tb::in2s2p_dr(s, 0.0, tb::el_n, b), -zm / 3.4641016151377544, 1e-15 * zm)
        << kName[b];
  }
}

// Exchanging the codes exchanges t -> -t, u -> -u and the two exponential
// terms; the derivatives are written as mirrored as the values, so the
// symmetric integrals' derivatives keep their bits both ways too.
TEST_F(OverlapDerivatives, SymmetricInTheTwoCodes) {
  for (double R : {0.3, 0.5, 1.1, 2.0, 3.5})
    for (int a : kHeavy)
      for (int b : kHeavy) {
        SCOPED_TRACE(std::string(kName[a]) + "-" + kName[b] + " R=" + std::to_string(R));
        EXPECT_TRUE(same_bits(tb::in2s2s_dr(s, R, a, b), tb::in2s2s_dr(s, R, b, a)));
        EXPECT_TRUE(same_bits(tb::in2p2pq_dr(s, R, a, b), tb::in2p2pq_dr(s, R, b, a)));
        EXPECT_TRUE(same_bits(tb::in2p2ppi_dr(s, R, a, b), tb::in2p2ppi_dr(s, R, b, a)));
      }
}

}  // namespace
