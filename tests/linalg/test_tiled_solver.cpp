// The LAPACK solver's tiled building blocks (Cholesky, reduction to
// standard form, tridiagonal reduction, the back-transformations). Bits equal on 1, 2, 3, 7
// and 15 threads over orders that cross every block size (panels of 32,
// symmetric-product blocks of 64, tiles of 128, partial last blocks), the
// results against their defining identities.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/state.hpp"
#include "electronic/blocks.hpp"
#include "electronic/occupation.hpp"
#include "forces/force.hpp"
#include "linalg/density.hpp"
#include "linalg/enonort.hpp"
#include "linalg/lapack.hpp"
#include "linalg/tiled.hpp"
#include "linalg/tridiagonal.hpp"
#include "support/molecules.hpp"
#include "support/support.hpp"

extern "C" {
void openblas_set_num_threads(int);
void dsygvd_(const int* itype, const char* jobz, const char* uplo, const int* n, double* a,
             const int* lda, double* b, const int* ldb, double* w, double* work, const int* lwork,
             int* iwork, const int* liwork, int* info, std::size_t, std::size_t);
}

namespace {

using tb::rmat;
using tb::rvec;
using tbtest::diff;

constexpr double eps = std::numeric_limits<double>::epsilon();
const int thread_counts[] = {2, 3, 7, 15};

class one_thread : public ::testing::Environment {
 public:
  void SetUp() override { openblas_set_num_threads(1); }
};
[[maybe_unused]] auto* const one_thread_env = ::testing::AddGlobalTestEnvironment(new one_thread);

class recorder final : public tb::diagnostics {
 public:
  std::vector<std::pair<int, double>> told;
  void overlap_not_positive(int k, double s_k) override { told.emplace_back(k, s_k); }
  void atom_out_of_range(int atom) override { ADD_FAILURE() << "atom_out_of_range " << atom; }
  void not_converged(std::string_view what, int k, int) override {
    ADD_FAILURE() << "not_converged " << what << " " << k;
  }
  void note(std::string_view text) override { ADD_FAILURE() << "note: " << text; }
};

using dense = std::vector<double>;  // column-major n x n

dense random_symmetric(int n, std::uint64_t seed, double scale) {
  tbtest::rng r(seed);
  dense a(static_cast<std::size_t>(n) * n);
  for (int j = 0; j < n; ++j)
    for (int i = j; i < n; ++i) a[i + j * n] = a[j + i * n] = scale * r.next();
  return a;
}

// I + a symmetric perturbation of norm below 1/2: eigenvalues in (0.5, 1.5).
dense random_overlap(int n, std::uint64_t seed) {
  dense s = random_symmetric(n, seed, 0.5 / n);
  for (int i = 0; i < n; ++i) s[i + i * n] += 1.0;
  return s;
}

double max_abs(const dense& a) {
  double m = 0;
  for (double x : a) m = std::max(m, std::fabs(x));
  return m;
}

// Orders that cross the panel (32), block (64) and tile (128) sizes, with
// partial last ones.
const int orders[] = {1, 2, 3, 31, 32, 33, 63, 64, 65, 127, 128, 129, 200, 257, 301};

// Cholesky, the standard form and the back-solve: the same bits on any
// number of threads, L L^T = S and L C L^T = H to rounding, L^-T undone by L^T.
TEST(TiledSolver, CholeskyAndStandardFormSameBitsAndExact) {
  for (int n : orders) {
    SCOPED_TRACE(n);
    const dense s = random_overlap(n, 7 + n), h = random_symmetric(n, 11 + n, 1.0);
    const std::size_t nn = static_cast<std::size_t>(n) * n;
    auto run = [&](tb::thread_pool* pool, dense& l, dense& c, dense& z) {
      l = s, c.assign(nn, 0.0), z = h;
      ASSERT_EQ(tb::tiled_cholesky(n, l.data(), n, pool), 0);
      tb::tiled_standard_form(n, l.data(), n, h.data(), n, c.data(), n, pool);
      tb::tiled_back_solve(n, n, l.data(), n, z.data(), n, pool);
    };
    dense l1, c1, z1;
    run(nullptr, l1, c1, z1);
    for (int t : thread_counts) {
      SCOPED_TRACE(t);
      tb::thread_pool pool(t);
      dense l, c, z;
      run(&pool, l, c, z);
      // Lower triangles: the rest is work space.
      for (int j = 0; j < n; ++j)
        for (int i = j; i < n; ++i) {
          ASSERT_EQ(l[i + j * n], l1[i + j * n]) << i << "," << j;
          ASSERT_EQ(c[i + j * n], c1[i + j * n]) << i << "," << j;
        }
      ASSERT_EQ(z, z1);
    }
    // Residuals in long double.
    auto L = [&](int i, int j) -> long double { return i >= j ? l1[i + j * n] : 0.0L; };
    auto C = [&](int i, int j) -> long double { return i >= j ? c1[i + j * n] : c1[j + i * n]; };
    double rs = 0, rh = 0, rz = 0;
    for (int j = 0; j < n; ++j)
      for (int i = j; i < n; ++i) {
        long double ts = 0, th = 0;
        for (int k = 0; k <= j; ++k) ts += L(i, k) * L(j, k);
        for (int k = 0; k <= i; ++k)
          for (int m = 0; m <= j; ++m) th += L(i, k) * C(k, m) * L(j, m);
        rs = std::max(rs, static_cast<double>(std::fabs(ts - s[i + j * n])));
        rh = std::max(rh, static_cast<double>(std::fabs(th - h[i + j * n])));
      }
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i) {
        long double t = 0;
        for (int k = i; k < n; ++k) t += L(k, i) * z1[k + j * n];
        rz = std::max(rz, static_cast<double>(std::fabs(t - h[i + j * n])));
      }
    EXPECT_LE(rs, 4.0 * n * eps * max_abs(s));
    EXPECT_LE(rh, 8.0 * n * eps * max_abs(h));
    EXPECT_LE(rz, 8.0 * n * eps * max_abs(h));
  }
}

// S not positive definite: the column of the first pivot that is not
// positive, within the first tile, past it and in a partial last one.
TEST(TiledSolver, CholeskyFindsThePivotThatIsNotPositive) {
  for (const auto& [n, k] : std::vector<std::pair<int, int>>{{5, 1}, {200, 77}, {301, 300}}) {
    SCOPED_TRACE(testing::Message() << n << " " << k);
    dense s(static_cast<std::size_t>(n) * n, 0.0);
    for (int i = 0; i < n; ++i) s[i + i * n] = i + 1 == k ? -1.0 : 2.0;
    EXPECT_EQ(tb::tiled_cholesky(n, s.data(), n, nullptr), k);
    tb::thread_pool pool(3);
    for (int i = 0; i < n; ++i) s[i + i * n] = i + 1 == k ? -1.0 : 2.0;
    EXPECT_EQ(tb::tiled_cholesky(n, s.data(), n, &pool), k);
  }
}

// The tridiagonal reduction and Q Z: the same bits on any number of threads
// (d, e, tau; Q on the columns of a matrix and on its first m alone), and Q T Q^T = A, Q^T Q = 1 to
// rounding.
TEST(TiledSolver, TridiagonalReductionSameBitsAndExact) {
  for (int n : orders) {
    SCOPED_TRACE(n);
    const dense a0 = random_symmetric(n, 23 + n, 1.0);
    const std::size_t nn = static_cast<std::size_t>(n) * n;
    struct result {
      dense a, d, e, tau, q, part;
    };
    const int m = std::max(1, n / 3 + 1);
    auto run = [&](tb::thread_pool* pool) {
      result r{a0, dense(n), dense(n), dense(n), dense(nn, 0.0), {}};
      tb::reduce_to_tridiagonal(n, r.a.data(), n, r.d.data(), r.e.data(), r.tau.data(), pool);
      for (int i = 0; i < n; ++i) r.q[i + i * n] = 1.0;
      std::vector<double> t;
      tb::apply_reflectors(n, n, r.a.data(), n, r.tau.data(), r.q.data(), n, t, pool);
      // The first m columns alone (a partial last block of columns): the
      // same columns to rounding.
      r.part.assign(nn, 0.0);
      for (int i = 0; i < m; ++i) r.part[i + i * n] = 1.0;
      tb::apply_reflectors(n, m, r.a.data(), n, r.tau.data(), r.part.data(), n, t, pool);
      for (std::size_t k = 0; k < static_cast<std::size_t>(m) * n; ++k)
        EXPECT_NEAR(r.part[k], r.q[k], 4.0 * n * eps) << k;
      return r;
    };
    const result one = run(nullptr);
    for (int t : thread_counts) {
      SCOPED_TRACE(t);
      tb::thread_pool pool(t);
      const result r = run(&pool);
      ASSERT_EQ(r.d, one.d);
      ASSERT_EQ(dense(r.e.begin(), r.e.begin() + (n - 1)),
                dense(one.e.begin(), one.e.begin() + (n - 1)));
      ASSERT_EQ(dense(r.tau.begin(), r.tau.begin() + (n - 1)),
                dense(one.tau.begin(), one.tau.begin() + (n - 1)));
      ASSERT_EQ(r.q, one.q);
      ASSERT_EQ(r.part, one.part);
    }
    double rq = 0, ra = 0;
    for (int j = 0; j < n; ++j)
      for (int i = j; i < n; ++i) {
        long double o = 0, t = 0;
        for (int k = 0; k < n; ++k) {
          o += static_cast<long double>(one.q[k + i * n]) * one.q[k + j * n];
          // (Q T)(i, k) Q(j, k), T tridiagonal.
          long double qt = static_cast<long double>(one.q[i + k * n]) * one.d[k];
          if (k > 0) qt += static_cast<long double>(one.q[i + (k - 1) * n]) * one.e[k - 1];
          if (k + 1 < n) qt += static_cast<long double>(one.q[i + (k + 1) * n]) * one.e[k];
          t += qt * one.q[j + k * n];
        }
        rq = std::max(rq, static_cast<double>(std::fabs(o - (i == j ? 1.0L : 0.0L))));
        ra = std::max(ra, static_cast<double>(std::fabs(t - a0[i + j * n])));
      }
    EXPECT_LE(rq, 4.0 * n * eps);
    EXPECT_LE(ra, 8.0 * n * eps * max_abs(a0));
  }
}

}  // namespace
