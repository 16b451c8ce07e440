// The envelope Cholesky factor on patterns wider and narrower than a
// molecule's: rows whose envelopes are shorter and longer than its vector
// groups, odd and even lengths, atoms in a shuffled order. The solve must
// give back the right-hand side through the matrix.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numeric>
#include <random>
#include <vector>

#include "optimize/skyline.hpp"

namespace {

using namespace tb::opt;

// Atoms coupled to those within `width` places of them in a chain whose
// places are shuffled among the atom numbers; random blocks, the diagonal
// ones made dominant so that the matrix is positive definite.
block_matrix banded(int atoms, int width, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<int> place(static_cast<std::size_t>(atoms));
  std::iota(place.begin(), place.end(), 0);
  std::shuffle(place.begin(), place.end(), rng);
  std::vector<std::vector<double>> dense(3 * atoms, std::vector<double>(3 * atoms, 0.0));
  for (int p = 0; p < atoms; ++p)
    for (int q = p; q <= std::min(atoms - 1, p + width); ++q) {
      const int i = place[p], j = place[q];
      for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) {
          if (i == j && b < a) continue;
          const double v = u(rng);
          dense[3 * i + a][3 * j + b] = dense[3 * j + b][3 * i + a] = v;
        }
    }
  for (int r = 0; r < 3 * atoms; ++r) {
    double s = 0.0;
    for (int c = 0; c < 3 * atoms; ++c) s += std::abs(dense[r][c]);
    dense[r][r] = s + 0.1;
  }
  block_matrix h;
  h.start.push_back(0);
  for (int i = 0; i < atoms; ++i) {
    for (int j = 0; j < atoms; ++j) {
      if (std::abs(std::find(place.begin(), place.end(), i) -
                   std::find(place.begin(), place.end(), j)) > width)
        continue;
      std::array<double, 9> block{};
      for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) block[3 * a + b] = dense[3 * i + a][3 * j + b];
      h.atoms.push_back(j), h.blocks.push_back(block);
    }
    h.start.push_back(h.atoms.size());
  }
  return h;
}

TEST(SkylineCholesky, SolvesNarrowAndWideEnvelopes) {
  const double shift = 0.25;
  for (const int atoms : {1, 2, 7, 16})
    for (const int width : {0, 1, 2, 3, 5, 8, 15}) {
      if (width >= atoms && width > 0) continue;
      const block_matrix h = banded(atoms, width, static_cast<unsigned>(31 * atoms + width));
      skyline_cholesky f;
      ASSERT_TRUE(f.factor(h, shift, SIZE_MAX)) << atoms << " atoms, width " << width;
      const std::size_t n = 3 * static_cast<std::size_t>(atoms);
      std::mt19937 rng(5);
      std::uniform_real_distribution<double> u(-1.0, 1.0);
      std::vector<double> b(n), x(n), back(n);
      for (double& v : b) v = u(rng);
      f.solve(b.data(), x.data());
      h.multiply(x.data(), back.data());
      for (std::size_t k = 0; k < n; ++k)
        EXPECT_NEAR(back[k] + shift * x[k], b[k], 1e-12)
            << atoms << " atoms, width " << width << ", coordinate " << k;
      // The same pattern again reuses the ordering: the same bits.
      std::vector<double> again(n);
      ASSERT_TRUE(f.factor(h, shift, SIZE_MAX));
      f.solve(b.data(), again.data());
      EXPECT_EQ(x, again);
    }
}

}  // namespace
