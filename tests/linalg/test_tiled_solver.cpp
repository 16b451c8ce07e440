// The LAPACK solver's tiled path: its building blocks (Cholesky, reduction to
// standard form, tridiagonal reduction, the back-transformations) and
// lapack_density, the solution an evaluation takes. Bits equal on 1, 2, 3, 7
// and 15 threads over orders that cross every block size (panels of 32,
// symmetric-product blocks of 64, tiles of 128, partial last blocks), the
// results against their defining identities and against dsygvd, the fallback
// for an overlap that is not positive definite, and the whole force call.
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
#include "support/lapack_tests.hpp"
#include "support/molecules.hpp"
#include "support/support.hpp"

extern "C" {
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

using tbtest::recorder;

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

// Q Z on many columns (blocks of 64 and 128 columns from 448 and 896): the
// same bits on any number of threads, and each column as Q applied to it
// alone in a narrower block, to rounding.
TEST(TiledSolver, ReflectorsOnWideBlocksSameBits) {
  const int n = 1001;
  dense a = random_symmetric(n, 71, 1.0), d(n), e(n), tau(n);
  tb::reduce_to_tridiagonal(n, a.data(), n, d.data(), e.data(), tau.data(), nullptr);
  const dense z0 = random_symmetric(n, 73, 1.0);
  std::vector<double> t;
  for (int m : {447, 448, 895, 896, 1001}) {
    SCOPED_TRACE(m);
    dense one = z0;
    tb::apply_reflectors(n, m, a.data(), n, tau.data(), one.data(), n, t, nullptr);
    for (int threads : thread_counts) {
      tb::thread_pool pool(threads);
      dense r = z0;
      tb::apply_reflectors(n, m, a.data(), n, tau.data(), r.data(), n, t, &pool);
      ASSERT_EQ(r, one) << threads << " threads";
    }
    // The first 40 columns in blocks of 32.
    dense narrow = z0;
    tb::apply_reflectors(n, 40, a.data(), n, tau.data(), narrow.data(), n, t, nullptr);
    for (std::size_t k = 0; k < static_cast<std::size_t>(40) * n; ++k)
      ASSERT_NEAR(narrow[k], one[k], 8.0 * n * eps) << k;
    // Columns past m untouched.
    EXPECT_TRUE(std::equal(one.begin() + static_cast<std::ptrdiff_t>(m) * n, one.end(),
                           z0.begin() + static_cast<std::ptrdiff_t>(m) * n));
  }
}

// dsygvd on copies: eigenvalues, and P and W by the same fill_density.
struct reference {
  rvec val;
  rmat vec, dens, edens;
};

reference by_dsygvd(int n, const rmat& h, const rmat& s, int doubly, int singly) {
  reference r{rvec("val", n), rmat("vec", n, n), rmat("dens", n, n), rmat("edens", n, n)};
  std::vector<double> a(h.data(), h.data() + h.count()), b(s.data(), s.data() + s.count());
  const int itype = 1;
  int lwork = -1, liwork = -1, info = 0, iq = 0;
  double q = 0;
  dsygvd_(&itype, "V", "L", &n, a.data(), &n, b.data(), &n, r.val.data(), &q, &lwork, &iq, &liwork,
          &info, 1, 1);
  lwork = static_cast<int>(q), liwork = iq;
  std::vector<double> work(static_cast<std::size_t>(lwork));
  std::vector<int> iwork(static_cast<std::size_t>(liwork));
  dsygvd_(&itype, "V", "L", &n, a.data(), &n, b.data(), &n, r.val.data(), work.data(), &lwork,
          iwork.data(), &liwork, &info, 1, 1);
  EXPECT_EQ(info, 0);
  std::copy(a.begin(), a.end(), r.vec.data());
  tb::fill_density(n, doubly, singly, r.val, r.vec, r.dens, r.edens, 0, nullptr);
  return r;
}

struct density_result {
  rvec val;
  rmat dens, edens, vec;
  std::vector<std::pair<int, double>> told;
};

// lapack_density on copies of h and s; s comes back bit for bit.
density_result by_density(int n, const rmat& h, const rmat& s, int doubly, int singly, bool vectors,
                          tb::thread_pool* pool) {
  density_result r{rvec("val", n),
                   rmat("dens", n, n + tb::density_spare_columns),
                   rmat("edens", n, n),
                   rmat(),
                   {}};
  if (vectors) r.vec.allocate("vec", n, n);
  rmat hh("h", n, n), ss("s", n, n);
  std::copy(h.data(), h.data() + h.count(), hh.data());
  std::copy(s.data(), s.data() + s.count(), ss.data());
  recorder rec;
  tb::lapack_scratch w;
  tb::lapack_density(n, doubly, singly, rec, r.val, hh, ss, r.dens, r.edens,
                     vectors ? &r.vec : nullptr, w, pool);
  EXPECT_EQ(diff(ss, s), "") << "S restored";
  r.told = rec.told;
  // P without the spare columns, which are the solver's work space.
  rmat p("dens", n, n);
  std::copy(r.dens.data(), r.dens.data() + p.count(), p.data());
  r.dens = std::move(p);
  return r;
}

rmat as_rmat(int n, const dense& a) {
  rmat m("m", n, n);
  std::copy(a.begin(), a.end(), m.data());
  return m;
}

double worst(const rmat& a, const rmat& b, int n) {
  double w = 0;
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i <= n; ++i) w = std::max(w, std::fabs(a(i, j) - b(i, j)));
  return w;
}

double norm_of(const rmat& a, int n) {
  double w = 0;
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i <= n; ++i) w = std::max(w, std::fabs(a(i, j)));
  return w;
}

// P and W by tiles of OpenBLAS products: the same bits on any number of
// threads, exactly symmetric, and fill_density's values to rounding; closed
// and open shells, no electron, every orbital occupied, orders across the
// tile of 128.
TEST(TiledSolver, TiledDensitySameBitsAndAsFillDensity) {
  struct tcase {
    int n, doubly, singly;
  };
  for (const tcase c :
       {tcase{1, 0, 1}, tcase{5, 2, 1}, tcase{127, 60, 0}, tcase{128, 0, 3}, tcase{129, 129, 0},
        tcase{300, 150, 1}, tcase{300, 0, 0}, tcase{385, 200, 2}}) {
    SCOPED_TRACE(testing::Message() << c.n << " " << c.doubly << " " << c.singly);
    const int n = c.n;
    const rmat vec = as_rmat(n, random_symmetric(n, 31 + n, 1.0 / std::sqrt(n)));
    rvec val("val", n);
    for (int k = 1; k <= n; ++k) val(k) = -1.0 + 2.0 * k / n;
    rmat p_ref("p", n, n), w_ref("w", n, n);
    tb::fill_density(n, c.doubly, c.singly, val, vec, p_ref, w_ref, 0, nullptr);
    auto run = [&](tb::thread_pool* pool) {
      std::pair<rmat, rmat> pw{rmat("p", n, n), rmat("w", n, n)};
      tb::tiled_density(n, c.doubly, c.singly, val, vec, pw.first, pw.second, pool);
      return pw;
    };
    const auto one = run(nullptr);
    for (int j = 1; j <= n; ++j)
      for (int i = 1; i < j; ++i) {
        ASSERT_EQ(one.first(i, j), one.first(j, i));
        ASSERT_EQ(one.second(i, j), one.second(j, i));
      }
    const double tol = 16.0 * eps * std::max(1, c.doubly + c.singly);
    EXPECT_LE(worst(one.first, p_ref, n), tol);
    EXPECT_LE(worst(one.second, w_ref, n), tol);
    for (int threads : thread_counts) {
      tb::thread_pool pool(threads);
      const auto r = run(&pool);
      EXPECT_EQ(diff(r.first, one.first), "") << threads << " threads";
      EXPECT_EQ(diff(r.second, one.second), "") << threads << " threads";
    }
  }
}

// Against dsygvd: random symmetric-definite pairs (open and closed shells,
// with and without every eigenvector) and molecules. Eigenvalues to a small
// multiple of eps ||H||, P and W to one of eps ||P|| and eps ||W|| (the
// pairs' gaps at the occupied edge are of order one; the molecules' too).
TEST(TiledSolver, AgreesWithDsygvd) {
  struct tcase {
    std::string name;
    rmat h, s;
    int doubly, singly;
  };
  std::vector<tcase> cases;
  for (const auto& [n, doubly, singly] :
       std::vector<std::tuple<int, int, int>>{{320, 160, 0}, {353, 100, 3}, {449, 224, 1}}) {
    // A clear gap at the occupied edge: H's spectrum spread over [-n, n].
    dense h = random_symmetric(n, 5 + n, 1.0);
    for (int i = 0; i < n; ++i) h[i + i * n] += 2.0 * i - n;
    cases.push_back({"random " + std::to_string(n), as_rmat(n, h),
                     as_rmat(n, random_overlap(n, 3 + n)), doubly, singly});
  }
  for (int m : {53, 64}) {
    tb::state st;
    tbtest::load_molecule(st, tbtest::to_xyz(tbtest::hetero_chain(m), "chain"));
    const int n = st.wfunc_count;
    tcase t{"chain " + std::to_string(m), rmat("h", n, n), rmat("s", n, n), st.el_count / 2, 0};
    tb::build_s(st, t.s);
    tb::build_h(st, t.h, t.s);
    cases.push_back(std::move(t));
  }
  for (const tcase& t : cases) {
    SCOPED_TRACE(t.name);
    const int n = t.h.rows();
    const reference ref = by_dsygvd(n, t.h, t.s, t.doubly, t.singly);
    const double hn = norm_of(t.h, n);
    for (bool vectors : {false, true}) {
      SCOPED_TRACE(vectors ? "every eigenvector" : "occupied only");
      const density_result r = by_density(n, t.h, t.s, t.doubly, t.singly, vectors, nullptr);
      EXPECT_TRUE(r.told.empty());
      double dv = 0;
      for (int k = 1; k <= n; ++k) dv = std::max(dv, std::fabs(r.val(k) - ref.val(k)));
      EXPECT_LE(dv, 16.0 * eps * hn);
      EXPECT_LE(worst(r.dens, ref.dens, n), 64.0 * eps * norm_of(ref.dens, n) * std::sqrt(n));
      EXPECT_LE(worst(r.edens, ref.edens, n), 64.0 * eps * norm_of(ref.edens, n) * std::sqrt(n));
      if (vectors) {
        // Eigenvectors up to sign, S-orthonormal: C^T S C = 1.
        double ortho = 0;
        for (int j = 1; j <= n; j += 37)
          for (int i = 1; i <= n; i += 41) {
            long double x = 0;
            for (int a = 1; a <= n; ++a)
              for (int b = 1; b <= n; ++b) x += r.vec(a, i) * t.s(a, b) * r.vec(b, j);
            ortho = std::max(ortho, static_cast<double>(std::fabs(x - (i == j ? 1.0L : 0.0L))));
          }
        EXPECT_LE(ortho, 16.0 * n * eps);
      }
    }
  }
}

// From pooled_reduction_order the tridiagonal reduction runs on the pool:
// the solution there, and just below it (one dsytrd), the same bits on any
// number of threads and dsygvd's results to rounding.
TEST(TiledSolver, PooledReductionOrderSameBitsAndDsygvds) {
  for (int n : {tb::pooled_reduction_order - 1, tb::pooled_reduction_order + 1}) {
    SCOPED_TRACE(n);
    dense h = random_symmetric(n, 5 + n, 1.0);
    for (int i = 0; i < n; ++i) h[i + i * n] += 2.0 * i - n;
    const rmat hm = as_rmat(n, h), sm = as_rmat(n, random_overlap(n, 3 + n));
    const int doubly = n / 2 - 1, singly = 1;
    const density_result one = by_density(n, hm, sm, doubly, singly, false, nullptr);
    const reference ref = by_dsygvd(n, hm, sm, doubly, singly);
    double dv = 0;
    for (int k = 1; k <= n; ++k) dv = std::max(dv, std::fabs(one.val(k) - ref.val(k)));
    EXPECT_LE(dv, 16.0 * eps * norm_of(hm, n));
    EXPECT_LE(worst(one.dens, ref.dens, n), 64.0 * eps * norm_of(ref.dens, n) * std::sqrt(n));
    for (int t : {3, 7}) {
      SCOPED_TRACE(t);
      tb::thread_pool pool(t);
      const density_result r = by_density(n, hm, sm, doubly, singly, false, &pool);
      EXPECT_EQ(diff(r.val, one.val), "");
      EXPECT_EQ(diff(r.dens, one.dens), "");
      EXPECT_EQ(diff(r.edens, one.edens), "");
    }
  }
}

// An overlap that is not positive definite at a tiled order (three atoms
// 1e-4 Angstrom apart, in a chain of 370 orbitals): the canonical way, told
// as the own solver tells it, its occupied levels as the own solver's, S
// restored, and the same bits on any number of threads.
TEST(TiledSolver, NearlySingularOverlapFallsBack) {
  auto atoms = tbtest::hetero_chain(60);
  const tbtest::atom c0 = atoms[0];  // a carbon
  atoms.push_back({'O', c0.x + 1e-4, c0.y, c0.z});
  atoms.push_back({'C', c0.x, c0.y + 1e-4, c0.z + 1e-4});
  tb::state st;
  tbtest::load_molecule(st, tbtest::to_xyz(atoms, "close"));
  const int n = st.wfunc_count;
  ASSERT_GE(n, tb::tiled_order);
  rmat h("h", n, n), s("s", n, n);
  tb::build_s(st, s);
  tb::build_h(st, h, s);
  const tb::occupation occ = tb::fill_occupations(n, st.el_count);
  const density_result one = by_density(n, h, s, occ.doubly, occ.singly, false, nullptr);
  ASSERT_FALSE(one.told.empty());
  // The own solver on copies.
  rmat h2("h2", n, n), s2("s2", n, n), vec("vec", n, n);
  std::copy(h.data(), h.data() + h.count(), h2.data());
  std::copy(s.data(), s.data() + s.count(), s2.data());
  rvec val("val", n);
  recorder rec;
  tb::enonort(n, rec, val, h2, s2, vec);
  ASSERT_EQ(rec.told.size(), one.told.size());
  for (std::size_t k = 0; k < rec.told.size(); ++k) EXPECT_EQ(rec.told[k].first, one.told[k].first);
  for (int k = 1; k <= occ.doubly + occ.singly; ++k)
    EXPECT_NEAR(one.val(k), val(k), 1e-6 * std::max(1.0, std::fabs(val(k)))) << k;
  for (int t : {3, 7}) {
    tb::thread_pool pool(t);
    const density_result r = by_density(n, h, s, occ.doubly, occ.singly, false, &pool);
    EXPECT_EQ(diff(r.val, one.val), "");
    EXPECT_EQ(diff(r.dens, one.dens), "");
    EXPECT_EQ(diff(r.edens, one.edens), "");
  }
}

// The whole force call (analytic and finite-difference forces, with and
// without every eigenvector): energy, forces, P and W the same bits on 1, 2,
// 3, 7 and 15 threads, at the first tiled order, past a tile boundary with a
// partial last tile, and with an odd electron.
TEST(TiledSolver, WholeCallSameBitsOnAnyThreadCount) {
  struct tcase {
    int chain;
    bool ion, vectors;
    tb::force_method forces;
  };
  const tcase cases[] = {{53, false, false, tb::force_method::analytic},  // n = 320
                         {64, true, false, tb::force_method::analytic},   // 386, odd electrons
                         {64, false, true, tb::force_method::analytic},
                         {54, false, false, tb::force_method::finite_difference}};
  for (const tcase& c : cases) {
    auto atoms = tbtest::hetero_chain(c.chain);
    tbtest::perturb(atoms, 5, 0.03);
    if (c.ion) atoms.pop_back();  // a hydrogen fewer: a radical
    SCOPED_TRACE(testing::Message() << "chain " << c.chain << (c.ion ? " radical" : "")
                                    << (c.vectors ? " vectors" : ""));
    struct outcome {
      double E;
      rvec fx, fy, fz;
      rmat dens, edens, vec;
    };
    auto run = [&](tb::thread_pool* pool) {
      tb::state s;
      tbtest::load_molecule(s, tbtest::to_xyz(atoms, "chain"));
      recorder rec;
      tb::force_workspace ws;
      ws.lapack_solve = tb::lapack_density;
      ws.vectors = c.vectors;
      outcome o{};
      tb::force(s, rec, o.E, ws, {c.forces, tb::eigen_solver::lapack}, pool);
      EXPECT_TRUE(rec.told.empty());
      const int n = s.wfunc_count;
      o.fx = rvec("fx", s.at_count), o.fy = rvec("fy", s.at_count), o.fz = rvec("fz", s.at_count);
      for (int a = 1; a <= s.at_count; ++a) o.fx(a) = s.fx(a), o.fy(a) = s.fy(a), o.fz(a) = s.fz(a);
      o.dens.allocate("dens", n, n), o.edens.allocate("edens", n, n);
      for (int j = 1; j <= n; ++j)
        for (int i = 1; i <= n; ++i)
          o.dens(i, j) = ws.arrays.dens(i, j), o.edens(i, j) = ws.arrays.edens(i, j);
      if (c.vectors) {
        o.vec.allocate("vec", n, n);
        std::copy(ws.arrays.eig_vec.data(), ws.arrays.eig_vec.data() + o.vec.count(), o.vec.data());
      }
      EXPECT_GE(n, tb::tiled_order);
      return o;
    };
    const outcome one = run(nullptr);
    EXPECT_TRUE(std::isfinite(one.E));
    for (int t : thread_counts) {
      SCOPED_TRACE(t);
      tb::thread_pool pool(t);
      const outcome r = run(&pool);
      EXPECT_EQ(r.E, one.E);
      EXPECT_EQ(diff(r.fx, one.fx), "");
      EXPECT_EQ(diff(r.fy, one.fy), "");
      EXPECT_EQ(diff(r.fz, one.fz), "");
      EXPECT_EQ(diff(r.dens, one.dens), "");
      EXPECT_EQ(diff(r.edens, one.edens), "");
      if (c.vectors) {
        EXPECT_EQ(diff(r.vec, one.vec), "");
      }
    }
  }
}

}  // namespace
