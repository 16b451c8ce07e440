// The fast linear-algebra kernels against the straightforward loops of the
// test-only oracle (tests/support/oracle), to the last bit: the eigensolver on
// matrices chosen to reach its corners, the generalized problem, and every
// vector width of the rotations, products and density, each on every thread
// count (tbtest::thread_pools: the threaded paths run even on small matrices).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "linalg/density.hpp"
#include "linalg/eigen.hpp"
#include "linalg/enonort.hpp"
#include "linalg/product.hpp"
#include "linalg/rotations.hpp"
#include "linalg/simd.hpp"
#include "support/oracle.hpp"
#include "support/support.hpp"

namespace {

using tbtest::diff;
using tbtest::same;
using tbtest::thread_pools;
using tbtest::uniform;

}  // namespace

// The eigensolver on its own, on matrices chosen to reach every branch: no
// reflection (zero rows), repeated eigenvalues, exact zeros, an upper triangle
// that must not matter, NaN (no convergence, early return), and sizes around
// the blocking of the fast loops.

namespace {

enum class kind { random, diagonal, zero_rows, repeated, sparse, garbage_upper, nan };

struct matrix_case {
  const char* name;
  kind k;
  int n;
};

// Symmetric in its lower triangle; the upper triangle is a mirror except for
// garbage_upper.
void fill(tb::rmat& a, kind k, int n, std::uint64_t seed) {
  std::mt19937_64 g(seed);
  for (int j = 1; j <= n; ++j)
    for (int i = j; i <= n; ++i) {
      double v = uniform(g);
      switch (k) {
        case kind::diagonal:
          v = i == j ? std::floor(4 * v) : 0.0;
          break;
        case kind::zero_rows:
          v = (i % 3 == 0 || j % 3 == 0) && i != j ? 0.0 : v;
          break;
        case kind::repeated:
          v = i == j ? 1.0 : (i - j == 1 && i % 2 == 0 ? 0.5 : 0.0);
          break;
        case kind::sparse:
          v = (i + 2 * j) % 5 == 0 || i == j ? v : 0.0;
          break;
        case kind::nan:
          v = i == n / 2 && j == 1 ? NAN : v;
          break;
        default:
          break;
      }
      a(i, j) = v;
      a(j, i) = v;
    }
  if (k == kind::garbage_upper)
    for (int j = 2; j <= n; ++j)
      for (int i = 1; i < j; ++i) a(i, j) = 1e3 * uniform(g);
}

void PrintTo(const matrix_case& c, std::ostream* os) { *os << c.name << " n=" << c.n; }

class Eigen : public ::testing::TestWithParam<matrix_case> {};

std::string matrix_name(const ::testing::TestParamInfo<matrix_case>& i) { return i.param.name; }

}  // namespace

TEST_P(Eigen, Tred2AndTql2MatchTheOracleBitForBit) {
  const matrix_case c = GetParam();
  const bool nan_ok = c.k == kind::nan;
  const int n = c.n;
  tb::rmat zr("zr", n, n);
  fill(zr, c.k, n, 7 + static_cast<std::uint64_t>(n));
  tb::rvec dr("dr", n), er("er", n), d2("d2", n), e2("e2", n);
  tbtest::oracle::tred2(n, n, dr, er, zr);
  tb::rmat z2("z2", n, n);
  std::copy(zr.data(), zr.data() + zr.count(), z2.data());
  std::copy(dr.data(), dr.data() + n, d2.data());
  std::copy(er.data(), er.data() + n, e2.data());
  int ierr_r = -1;
  tbtest::oracle::tql2(n, n, d2, e2, z2, ierr_r);
  if (c.k == kind::nan) {
    EXPECT_NE(ierr_r, 0) << "the NaN case should not converge";
  }
  for (const auto& p : thread_pools()) {
    SCOPED_TRACE(p.name);
    tb::rmat zf("zf", n, n);
    fill(zf, c.k, n, 7 + static_cast<std::uint64_t>(n));
    tb::rvec df("df", n), ef("ef", n);
    tb::tred2_width(0, n, df, ef, zf, nullptr, p.pool);
    ASSERT_EQ(diff(df, dr, nan_ok), "") << "tred2 d";
    ASSERT_EQ(diff(ef, er, nan_ok), "") << "tred2 e";
    ASSERT_EQ(diff(zf, zr, nan_ok), "") << "tred2 z";
    int ierr_f = -1;
    tb::tql2(n, n, df, ef, zf, ierr_f, p.pool);
    EXPECT_EQ(ierr_f, ierr_r);
    EXPECT_EQ(diff(df, d2, nan_ok), "") << "tql2 d";
    EXPECT_EQ(diff(ef, e2, nan_ok), "") << "tql2 e";
    EXPECT_EQ(diff(zf, z2, nan_ok), "") << "tql2 z";
  }
}

// The reduction at both vector widths, whatever the processor would pick.
TEST_P(Eigen, Tred2AtEveryWidthMatchesTheOracle) {
  const matrix_case c = GetParam();
  const bool nan_ok = c.k == kind::nan;
  const int n = c.n;
  tb::rmat zr("zr", n, n);
  fill(zr, c.k, n, 7 + static_cast<std::uint64_t>(n));
  tb::rvec dr("dr", n), er("er", n);
  tbtest::oracle::tred2(n, n, dr, er, zr);
  for (int width : {2, 4}) {
    if (tb::simd_width(width) != width) continue;
    for (const auto& p : thread_pools()) {
      SCOPED_TRACE(testing::Message() << "width " << width << ", " << p.name);
      tb::rmat zf("zf", n, n);
      fill(zf, c.k, n, 7 + static_cast<std::uint64_t>(n));
      tb::rvec df("df", n), ef("ef", n);
      tb::tred2_width(width, n, df, ef, zf, nullptr, p.pool);
      EXPECT_EQ(diff(df, dr, nan_ok), "") << "d";
      EXPECT_EQ(diff(ef, er, nan_ok), "") << "e";
      EXPECT_EQ(diff(zf, zr, nan_ok), "") << "z";
    }
  }
}

// The generalized problem, S of the given kind shifted to be positive definite
// except for the indefinite case: the same messages and the same numbers.
class Enonort : public ::testing::TestWithParam<matrix_case> {};

TEST_P(Enonort, MatchesTheOracleBitForBit) {
  const matrix_case c = GetParam();
  const int n = c.n;
  tb::common_var cv;
  cv.wfunc_count = n;
  tb::rmat sf("sf", n, n), hf("hf", n, n), sr("sr", n, n), hr("hr", n, n);
  fill(hf, kind::random, n, 99);
  fill(hr, kind::random, n, 99);
  fill(sf, c.k, n, 5);
  fill(sr, c.k, n, 5);
  const double shift = std::string(c.name) == "indefinite" ? 0.0 : n + 1.0;
  for (int i = 1; i <= n; ++i) sf(i, i) = sf(i, i) + shift, sr(i, i) = sr(i, i) + shift;
  tb::rvec vr("vr", n);
  tb::rmat cr("cr", n, n);
  tbtest::fake_console orr;
  tbtest::oracle::enonort(cv, orr.con, vr, hr, sr, cr);
  if (shift == 0.0) {
    EXPECT_NE(orr.out.str().find(" Error S<0."), std::string::npos);
  }
  for (const auto& p : thread_pools()) {
    SCOPED_TRACE(p.name);
    tb::rmat sp("sp", n, n), hp("hp", n, n), cf("cf", n, n);
    std::copy(sf.data(), sf.data() + sf.count(), sp.data());
    std::copy(hf.data(), hf.data() + hf.count(), hp.data());
    tb::rvec vf("vf", n);
    tbtest::fake_console of;
    tb::enonort(cv.wfunc_count, of.con, vf, hp, sp, cf, nullptr, p.pool);
    EXPECT_EQ(of.out.str(), orr.out.str());
    EXPECT_EQ(diff(vf, vr), "") << "eig_val";
    EXPECT_EQ(diff(cf, cr), "") << "eig_vec";
    EXPECT_EQ(diff(sp, sr), "") << "smat back";
    EXPECT_EQ(diff(hp, hr), "") << "hmat back";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Matrices, Eigen,
    ::testing::Values(
        matrix_case{"n1", kind::random, 1}, matrix_case{"n2", kind::random, 2},
        matrix_case{"n3", kind::random, 3}, matrix_case{"n5", kind::random, 5},
        matrix_case{"n17", kind::random, 17}, matrix_case{"n64", kind::random, 64},
        matrix_case{"n131", kind::random, 131}, matrix_case{"n260", kind::random, 260},
        matrix_case{"diagonal", kind::diagonal, 23}, matrix_case{"zero_rows", kind::zero_rows, 30},
        matrix_case{"repeated", kind::repeated, 26}, matrix_case{"sparse", kind::sparse, 41},
        matrix_case{"garbage_upper", kind::garbage_upper, 37}, matrix_case{"nan", kind::nan, 12}),
    matrix_name);

INSTANTIATE_TEST_SUITE_P(Matrices, Enonort,
                         ::testing::Values(matrix_case{"n1", kind::random, 1},
                                           matrix_case{"n2", kind::random, 2},
                                           matrix_case{"n7", kind::random, 7},
                                           matrix_case{"n64", kind::random, 64},
                                           matrix_case{"n203", kind::random, 203},
                                           matrix_case{"indefinite", kind::random, 9},
                                           matrix_case{"diagonal", kind::diagonal, 23},
                                           matrix_case{"zero_rows", kind::zero_rows, 30},
                                           matrix_case{"repeated", kind::repeated, 26},
                                           matrix_case{"sparse", kind::sparse, 41}),
                         matrix_name);

// The rotation kernels of every width and thread count against the one that
// takes a row at a time, on row counts around the block sizes (8 rows, 24 of
// AVX and its ends of 16 and 8, ranges of 8-row units) and sweeps of every
// length.
TEST(Rotations, EveryWidthAndThreadCountGivesTheSameBits) {
  for (int n : {1, 7, 8, 15, 16, 17, 40, 61, 200}) {
    SCOPED_TRACE(n);
    std::mt19937_64 g(static_cast<std::uint64_t>(n));
    std::vector<tb::rotation_sweep> sweeps;
    std::vector<double> c, s;
    for (int q = 0; q < 9; ++q) {
      const int l = 1 + static_cast<int>(g() % static_cast<std::uint64_t>(n));
      const int m = l + static_cast<int>(g() % static_cast<std::uint64_t>(n - l + 1));
      sweeps.push_back({m, l, static_cast<int>(c.size())});
      for (int i = m - 1; i >= l; --i) {
        const double a = 3.0 * uniform(g);
        c.push_back(std::cos(a));
        s.push_back(std::sin(a));
      }
    }
    tb::rmat z0("z0", n, n);
    fill(z0, kind::random, n, 3);
    std::vector<int> widths = {2};
    if (tb::wide_rotations_available()) widths.push_back(4);
    tb::rmat ref("ref", n, n);
    std::copy(z0.data(), z0.data() + z0.count(), ref.data());
    tb::apply_sweeps(ref.data(), n, n, sweeps.data(), static_cast<int>(sweeps.size()), c.data(),
                     s.data(), 1);
    for (int w : widths)
      for (const auto& p : thread_pools()) {
        tb::rmat z("z", n, n);
        std::copy(z0.data(), z0.data() + z0.count(), z.data());
        tb::apply_sweeps(z.data(), n, n, sweeps.data(), static_cast<int>(sweeps.size()), c.data(),
                         s.data(), w, p.pool);
        EXPECT_EQ(diff(z, ref), "") << "width " << w << ", " << p.name;
      }
  }
}

// The blocked products at both widths and every thread count against the
// triple loop, on shapes around the tile and panel sizes (4 or 8 rows, 4
// columns, panels of 256) and the cuts between threads. Of the entries below
// the diagonal that product_tn_upper writes, each must hold its own sum.
TEST(Products, EveryWidthAndThreadCountMatchesTheTripleLoop) {
  const int shapes[][3] = {{1, 1, 1},      {3, 5, 2},       {9, 7, 13},  {64, 64, 64},
                           {130, 67, 300}, {257, 259, 513}, {301, 4, 9}, {203, 203, 40}};
  for (const auto& sh : shapes) {
    const int m = sh[0], n = sh[1], k = sh[2];
    SCOPED_TRACE(testing::Message() << m << "x" << n << "x" << k);
    std::mt19937_64 g(static_cast<std::uint64_t>(m * 1000 + n));
    std::vector<double> a(static_cast<std::size_t>(m) * k), at(a.size()),
        b(static_cast<std::size_t>(k) * n);
    for (double& v : a) v = uniform(g);
    for (double& v : b) v = uniform(g);
    for (int i = 0; i < m; ++i)
      for (int p = 0; p < k; ++p)
        at[p + static_cast<std::size_t>(i) * k] = a[i + static_cast<std::size_t>(p) * m];
    std::vector<double> ref(static_cast<std::size_t>(m) * n);
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < m; ++i) {
        double t = 0.0;
        for (int p = 0; p < k; ++p)
          t = t + a[i + static_cast<std::size_t>(p) * m] * b[p + static_cast<std::size_t>(j) * k];
        ref[i + static_cast<std::size_t>(j) * m] = t;
      }
    for (int width : {2, 4}) {
      if (tb::simd_width(width) != width) continue;
      for (const auto& pc : thread_pools()) {
        SCOPED_TRACE(testing::Message() << "width " << width << ", " << pc.name);
        std::vector<double> c(ref.size(), NAN);
        tb::product_nn(m, n, k, a.data(), m, b.data(), k, c.data(), m, width, pc.pool);
        int bad = 0;
        for (std::size_t q = 0; q < c.size(); ++q) bad += !same(c[q], ref[q]);
        EXPECT_EQ(bad, 0) << "product_nn";
        if (m != n) continue;
        std::vector<double> u(ref.size(), NAN);
        tb::product_tn_upper(n, k, at.data(), k, b.data(), k, u.data(), n, width, pc.pool);
        int upper = 0, lower = 0;
        for (int j = 0; j < n; ++j)
          for (int i = 0; i < n; ++i) {
            const std::size_t q = i + static_cast<std::size_t>(j) * n;
            if (i <= j)
              upper += !same(u[q], ref[q]);
            else
              lower += !std::isnan(u[q]) && !same(u[q], ref[q]);
          }
        EXPECT_EQ(upper, 0) << "product_tn_upper";
        EXPECT_EQ(lower, 0) << "product_tn_upper below the diagonal";
      }
    }
  }
}

// The density at both widths and every thread count against the accumulation
// over full matrices, for odd and even electron counts, unpaired electrons
// above the pairs (a triplet, a quartet, all of them unpaired) and more
// orbitals than one panel.
TEST(Density, EveryWidthAndThreadCountMatchesTheFullAccumulation) {
  // orbitals (below 10: plus 3), electrons (at most 2 per orbital), unpaired (-1: by parity)
  const int cases[][3] = {{1, 1, -1},     {1, 2, -1},     {5, 7, -1},    {9, 10, -1},
                          {9, 10, 2},     {5, 7, 3},      {9, 5, 5},     {37, 41, -1},
                          {300, 513, -1}, {300, 600, -1}, {300, 512, 40}};
  for (const auto& cs : cases) {
    const int n = cs[0] <= 9 ? cs[0] + 3 : cs[0], el = cs[1] <= 2 * n ? cs[1] : 2 * n;
    const int unpaired = cs[2] >= 0 ? cs[2] : el % 2, doubly = (el - unpaired) / 2;
    SCOPED_TRACE(testing::Message()
                 << "n " << n << " electrons " << el << " unpaired " << unpaired);
    std::mt19937_64 g(static_cast<std::uint64_t>(n + el));
    tb::rmat C("C", n, n);
    tb::rvec ev("ev", n);
    for (int j = 1; j <= n; ++j) {
      ev(j) = -20.0 + 0.1 * j + uniform(g) * 1e-3;
      for (int i = 1; i <= n; ++i) C(i, j) = uniform(g);
    }
    tb::rmat P("P", n, n), W("W", n, n);
    P.fill(0.0);
    W.fill(0.0);
    for (int k = 1; k <= doubly + unpaired; ++k) {
      const double ek = ev(k);
      for (int j = 1; j <= n; ++j)
        for (int i = 1; i <= n; ++i) {
          const double p = k <= doubly ? 2.0 * C(i, k) * C(j, k) : C(i, k) * C(j, k);
          P(i, j) = P(i, j) + p;
          W(i, j) = W(i, j) + p * ek;
        }
    }
    for (int width : {2, 4}) {
      if (tb::simd_width(width) != width) continue;
      for (const auto& pc : thread_pools()) {
        tb::rmat Pf("Pf", n, n), Wf("Wf", n, n);
        Pf.fill(NAN);
        Wf.fill(NAN);
        tb::fill_density(n, doubly, unpaired, ev, C, Pf, Wf, width, pc.pool);
        EXPECT_EQ(diff(Pf, P), "") << "dens width " << width << ", " << pc.name;
        EXPECT_EQ(diff(Wf, W), "") << "edens width " << width << ", " << pc.name;
      }
    }
  }
}
