// The blocked dot products give the bits of the plain loop at both vector
// widths, for every block shape and every length's remainder, and the plain
// loop sums in the order it states.
#include <gtest/gtest.h>

#include <vector>

#include "linalg/dots.hpp"
#include "support/support.hpp"

TEST(Dots, BlocksGiveThePlainLoopsBitsAtEveryWidth) {
  tbtest::rng r(41);
  for (int n : {0, 1, 2, 3, 4, 5, 7, 8, 13, 64, 401}) {
    std::vector<double> a(4 * static_cast<std::size_t>(n) + 1), b(a.size());
    for (double& x : a) x = r.next();
    for (double& x : b) x = r.next() * 1e3;
    const double* pa[4];
    const double* pb[4];
    for (int i = 0; i < 4; ++i) pa[i] = a.data() + i * n, pb[i] = b.data() + (3 - i) * n;
    for (int ma = 1; ma <= 4; ++ma)
      for (int mb = 1; mb <= 4; ++mb)
        for (int width : {2, 4}) {
          double out[16];
          tb::fixed_dots(n, ma, pa, mb, pb, out, width);
          for (int i = 0; i < ma; ++i)
            for (int j = 0; j < mb; ++j)
              EXPECT_TRUE(tbtest::same(out[i * mb + j], tb::fixed_dot(pa[i], pb[j], n)))
                  << "n " << n << " block " << ma << " x " << mb << " width " << width;
        }
  }
}

TEST(Dots, TheOrderIsFourRunningSumsJoinedInPairs) {
  // In one running sum the four ones after the cancellation count (3); in
  // lanes k % 4 the one at k = 4 is lost against 1e16 (2).
  const double a[6] = {1e16, -1e16, 1.0, 1.0, 1.0, 0.0};
  const double ones[6] = {1, 1, 1, 1, 1, 1};
  EXPECT_EQ(tb::fixed_dot(a, ones, 6), 2.0);
}
