// The integrals of a pair taken at once share their exponentials; they must
// be the very same doubles as the single routines.
#include <gtest/gtest.h>

#include <cstring>

#include "core/params.hpp"
#include "core/state.hpp"
#include "integrals/overlap.hpp"

namespace {

// Comparing the bytes is stricter than ==: 0.0 and -0.0 differ here, while two NaNs with the same
// bits are equal, so a changed sign of zero cannot pass unnoticed.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

// Walks the distance and the atom types and, at each point, holds every member of the pair result
// against the routine that computes that one integral alone. No tolerance is allowed.
TEST(PairOverlaps, SameBitsAsTheSingleRoutines) {
  tb::state s;
  tb::read_param(s);
  // The step is a factor, not a sum, which gives about 400 distances packed most densely near
  // zero: the first step is about 0.0007, the last ones about 0.16.
  for (double R = 0.05; R < 12.0; R *= 1.0137) {
    // The loop variable hides the namespace of the same name, but "tb::" still finds the
    // namespace, because a name before "::" is never looked up as a variable.
    for (int tb = 2; tb <= 4; ++tb) {
      const auto o = tb::h_heavy_pair(s, R, tb);
      EXPECT_TRUE(same_bits(o.s, tb::in1s2s(s, R, tb))) << R << " " << tb;
      EXPECT_TRUE(same_bits(o.p, tb::in1s2p(s, R, tb))) << R << " " << tb;
    }
    for (int ta = 2; ta <= 4; ++ta)
      for (int tb = 2; tb <= 4; ++tb) {
        const auto o = tb::heavy_pair(s, R, ta, tb);
        // The message prints both types without a gap: "0.05 23" is R = 0.05, ta = 2, tb = 3.
        EXPECT_TRUE(same_bits(o.ss, tb::in2s2s(s, R, ta, tb))) << R << " " << ta << tb;
        EXPECT_TRUE(same_bits(o.sp, tb::in2s2p(s, R, ta, tb))) << R << " " << ta << tb;
        // Here the s and p functions change atoms, so the single routine takes the types in
        // reverse: for ta = 2, tb = 4 it is called with 4, 2.
        EXPECT_TRUE(same_bits(o.ps, tb::in2s2p(s, R, tb, ta))) << R << " " << ta << tb;
        EXPECT_TRUE(same_bits(o.sigma, tb::in2p2pq(s, R, ta, tb))) << R << " " << ta << tb;
        EXPECT_TRUE(same_bits(o.pi, tb::in2p2ppi(s, R, ta, tb))) << R << " " << ta << tb;
      }
  }
}

// With derivatives: the values are still the value routines' bits (they take
// the same code), the derivatives the single derivative routines' bits.
TEST(PairOverlaps, WithDerivativesSameBitsAsTheSingleRoutines) {
  tb::state s;
  tb::read_param(s);
  for (double R = 0.05; R < 12.0; R *= 1.0137) {
    // This pair takes no heavy type, so it is checked once per distance, outside the type loops.
    const auto hh = tb::in1s1s_d(s, R);
    EXPECT_TRUE(same_bits(hh.s, tb::in1s1s(s, R))) << R;
    EXPECT_TRUE(same_bits(hh.ds, tb::in1s1s_dr(s, R))) << R;
    for (int tb = 2; tb <= 4; ++tb) {
      const auto o = tb::h_heavy_pair_d(s, R, tb);
      EXPECT_TRUE(same_bits(o.s, tb::in1s2s(s, R, tb))) << R << " " << tb;
      EXPECT_TRUE(same_bits(o.p, tb::in1s2p(s, R, tb))) << R << " " << tb;
      EXPECT_TRUE(same_bits(o.ds, tb::in1s2s_dr(s, R, tb))) << R << " " << tb;
      EXPECT_TRUE(same_bits(o.dp, tb::in1s2p_dr(s, R, tb))) << R << " " << tb;
    }
    for (int ta = 2; ta <= 4; ++ta)
      for (int tb = 2; tb <= 4; ++tb) {
        const auto o = tb::heavy_pair_d(s, R, ta, tb);
        EXPECT_TRUE(same_bits(o.ss, tb::in2s2s(s, R, ta, tb))) << R << " " << ta << tb;
        EXPECT_TRUE(same_bits(o.sp, tb::in2s2p(s, R, ta, tb))) << R << " " << ta << tb;
        EXPECT_TRUE(same_bits(o.ps, tb::in2s2p(s, R, tb, ta))) << R << " " << ta << tb;
        EXPECT_TRUE(same_bits(o.sigma, tb::in2p2pq(s, R, ta, tb))) << R << " " << ta << tb;
        EXPECT_TRUE(same_bits(o.pi, tb::in2p2ppi(s, R, ta, tb))) << R << " " << ta << tb;
        EXPECT_TRUE(same_bits(o.dss, tb::in2s2s_dr(s, R, ta, tb))) << R << " " << ta << tb;
        EXPECT_TRUE(same_bits(o.dsp, tb::in2s2p_dr(s, R, ta, tb))) << R << " " << ta << tb;
        // As with ps, the types are exchanged, and the derivative must match without any change of
        // sign.
        EXPECT_TRUE(same_bits(o.dps, tb::in2s2p_dr(s, R, tb, ta))) << R << " " << ta << tb;
        EXPECT_TRUE(same_bits(o.dsigma, tb::in2p2pq_dr(s, R, ta, tb))) << R << " " << ta << tb;
        EXPECT_TRUE(same_bits(o.dpi, tb::in2p2ppi_dr(s, R, ta, tb))) << R << " " << ta << tb;
      }
  }
}
