// The tridiagonal divide and conquer on a pool: the same bits for any number
// of threads over orders that cross the piece size (128 rows) with partial
// pieces, and its results against dstedc on the same matrix: random ones,
// ones that deflate heavily, and ones reduced from the model's molecules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/state.hpp"
#include "electronic/blocks.hpp"
#include "linalg/blas.hpp"
#include "linalg/divide_conquer.hpp"
#include "linalg/tiled.hpp"
#include "support/molecules.hpp"
#include "support/support.hpp"

namespace {

constexpr double eps = std::numeric_limits<double>::epsilon();

struct tridiagonal {
  std::string name;
  std::vector<double> d, e;  // e has n - 1 elements
  int n() const { return static_cast<int>(d.size()); }
};

struct solution {
  std::vector<double> w, z;
};

// Ours, on `threads` threads (0: no pool), in work space of exactly the size
// the header names.
solution ours(const tridiagonal& t, int threads) {
  const int n = t.n();
  solution s{t.d, std::vector<double>(static_cast<std::size_t>(n) * n)};
  std::vector<double> e = t.e;
  e.resize(std::max(n, 1));
  std::vector<double> work(tb::tridiagonal_work(n));
  std::vector<int> iwork(static_cast<std::size_t>(tb::tridiagonal_ints(n)));
  std::unique_ptr<tb::thread_pool> pool;
  if (threads > 0) {
    pool = std::make_unique<tb::thread_pool>(threads);
    pool->set_split_small_work(true);  // the small merges on the pool too
  }
  tb::tridiagonal_eigen(n, s.w.data(), e.data(), s.z.data(), n, work.data(), work.size(),
                        iwork.data(), iwork.size(), pool.get());
  return s;
}

solution by_dstedc(const tridiagonal& t) {
  const int n = t.n();
  solution s{t.d, std::vector<double>(static_cast<std::size_t>(n) * n)};
  std::vector<double> e = t.e;
  e.resize(std::max(n, 1));
  std::vector<double> work(tb::tridiagonal_work(n));
  std::vector<int> iwork(3 + 5 * static_cast<std::size_t>(n));
  const int lw = static_cast<int>(work.size()), liw = static_cast<int>(iwork.size());
  int info = 0;
  dstedc_("I", &n, s.w.data(), e.data(), s.z.data(), &n, work.data(), &lw, iwork.data(), &liw,
          &info, 1);
  EXPECT_EQ(info, 0);
  return s;
}

tridiagonal random_tridiagonal(int n, std::uint64_t seed) {
  tbtest::rng r(seed);
  tridiagonal t{"random " + std::to_string(n), std::vector<double>(n), std::vector<double>(n - 1)};
  for (double& x : t.d) x = r.next();
  for (double& x : t.e) x = r.next();
  return t;
}

// A molecule's standard-form Hamiltonian L^-1 H L^-T reduced by dsytrd.
tridiagonal from_molecule(int m) {
  tb::state st;
  tbtest::load_molecule(st, tbtest::to_xyz(tbtest::hetero_chain(m), "chain"));
  const int n = st.wfunc_count;
  tb::rmat h("h", n, n), s("s", n, n), c("c", n, n);
  tb::build_s(st, s);
  tb::build_h(st, h, s);
  EXPECT_EQ(tb::tiled_cholesky(n, s.data(), n, nullptr), 0);
  tb::tiled_standard_form(n, s.data(), n, h.data(), n, c.data(), n, nullptr);
  tridiagonal t{"chain " + std::to_string(m), std::vector<double>(n), std::vector<double>(n)};
  std::vector<double> tau(n), work(static_cast<std::size_t>(64) * n);
  const int lwork = static_cast<int>(work.size());
  int info = 0;
  dsytrd_("L", &n, c.data(), &n, t.d.data(), t.e.data(), tau.data(), work.data(), &lwork, &info, 1);
  EXPECT_EQ(info, 0);
  t.e.resize(n - 1);
  return t;
}

// Matrices that deflate much of every merge: exact zeros and tiny values
// off the diagonal, values repeated on it, glued Wilkinson matrices and
// identical 2 x 2 blocks.
std::vector<tridiagonal> deflating(int n) {
  std::vector<tridiagonal> out;
  tbtest::rng r(77 + n);
  tridiagonal sparse{"tiny off-diagonals", std::vector<double>(n), std::vector<double>(n - 1)};
  for (int i = 0; i < n; ++i) sparse.d[i] = r.next();
  for (int i = 0; i + 1 < n; ++i)
    sparse.e[i] = i % 3 == 0 ? 0.0 : i % 3 == 1 ? 1e-17 * r.next() : r.next();
  out.push_back(sparse);
  tridiagonal repeated{"repeated diagonal", std::vector<double>(n), std::vector<double>(n - 1)};
  for (int i = 0; i < n; ++i) repeated.d[i] = static_cast<double>(i % 4);
  for (int i = 0; i + 1 < n; ++i) repeated.e[i] = i % 5 == 4 ? 0.0 : 1e-3 * r.next();
  out.push_back(repeated);
  tridiagonal ones{"constant", std::vector<double>(n, 2.0), std::vector<double>(n - 1, 1.0)};
  out.push_back(ones);
  // W21+ glued by 1e-10: eigenvalues in close pairs and repeated across blocks.
  tridiagonal glued{"glued Wilkinson", std::vector<double>(n), std::vector<double>(n - 1, 1.0)};
  for (int i = 0; i < n; ++i) glued.d[i] = std::fabs(static_cast<double>(i % 21 - 10));
  for (int i = 20; i + 1 < n; i += 21) glued.e[i] = 1e-10;
  out.push_back(glued);
  tridiagonal blocks{"identical 2 x 2 blocks", std::vector<double>(n), std::vector<double>(n - 1)};
  for (int i = 0; i < n; ++i) blocks.d[i] = i % 2 == 0 ? 1.0 : 3.0;
  for (int i = 0; i + 1 < n; ++i) blocks.e[i] = i % 2 == 0 ? 0.5 : 0.0;
  out.push_back(blocks);
  for (tridiagonal& t : out) t.name.append(" ").append(std::to_string(n));
  return out;
}

double max_abs_tridiagonal(const tridiagonal& t) {
  double m = 0;
  for (double x : t.d) m = std::max(m, std::fabs(x));
  for (double x : t.e) m = std::max(m, std::fabs(x));
  return m;
}

// The eigenvalues against dstedc's within 32 eps ||T||; the largest column of
// T Z - Z diag(w) within 4 n eps ||T||, the largest element of Z^T Z - I
// within 4 n eps; the eigenvalues ascending.
void expect_accurate(const tridiagonal& t, const solution& s) {
  SCOPED_TRACE(t.name);
  const int n = t.n();
  const solution ref = by_dstedc(t);
  const double tn = std::max(max_abs_tridiagonal(t), std::numeric_limits<double>::min());
  double dw = 0;
  for (int i = 0; i < n; ++i) dw = std::max(dw, std::fabs(s.w[i] - ref.w[i]));
  EXPECT_LE(dw, 32.0 * eps * tn);
  for (int i = 1; i < n; ++i) EXPECT_LE(s.w[i - 1], s.w[i]) << i;
  double res = 0;
  for (int j = 0; j < n; ++j) {
    const double* zj = s.z.data() + static_cast<std::size_t>(j) * n;
    double sum = 0;
    for (int i = 0; i < n; ++i) {
      // Over ||T||, so that no square overflows.
      double tz = (t.d[i] / tn) * zj[i] - (s.w[j] / tn) * zj[i];
      if (i > 0) tz += (t.e[i - 1] / tn) * zj[i - 1];
      if (i + 1 < n) tz += (t.e[i] / tn) * zj[i + 1];
      sum += tz * tz;
    }
    res = std::max(res, std::sqrt(sum));
  }
  EXPECT_LE(res, 4.0 * n * eps);
  std::vector<double> g(static_cast<std::size_t>(n) * n);
  const double one = 1.0, zero = 0.0;
  dgemm_("T", "N", &n, &n, &n, &one, s.z.data(), &n, s.z.data(), &n, &zero, g.data(), &n, 1, 1);
  double orth = 0;
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i)
      orth = std::max(orth, std::fabs(g[i + static_cast<std::size_t>(j) * n] - (i == j ? 1 : 0)));
  EXPECT_LE(orth, 4.0 * n * eps);
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// Orders below one piece, at and across the piece size and its powers of
// two, partial and odd pieces, up to a tree of four levels; 515 and 1035
// have neighbours of unequal size at every level.
TEST(DivideConquer, SameBitsOnAnyNumberOfThreads) {
  for (int n : {1, 2, 100, 128, 129, 255, 257, 511, 515, 640, 1025, 1035, 1999}) {
    SCOPED_TRACE(n);
    std::vector<tridiagonal> cases{random_tridiagonal(n, 11 + n)};
    if (n > 2) cases.push_back(deflating(n)[3]);
    for (const tridiagonal& t : cases) {
      SCOPED_TRACE(t.name);
      const solution base = ours(t, 0);
      for (int threads : {1, 2, 3, 7, 15}) {
        SCOPED_TRACE(threads);
        const solution s = ours(t, threads);
        EXPECT_TRUE(same_bits(s.w, base.w));
        EXPECT_TRUE(same_bits(s.z, base.z));
      }
    }
  }
}

TEST(DivideConquer, AgreesWithDstedc) {
  std::vector<tridiagonal> cases;
  for (int n : {3, 300, 513, 517, 1200}) cases.push_back(random_tridiagonal(n, 5 + n));
  for (int n : {260, 777})
    for (tridiagonal& t : deflating(n)) cases.push_back(std::move(t));
  for (int m : {70, 160}) cases.push_back(from_molecule(m));
  for (const tridiagonal& t : cases) expect_accurate(t, ours(t, 7));
}

// Scaled far from 1, all zero, and with an element that is not finite.
TEST(DivideConquer, ExtremeZeroAndNotFiniteMatrices) {
  for (double scale : {1e-200, 1e200}) {
    tridiagonal t = random_tridiagonal(300, 3);
    for (double& x : t.d) x *= scale;
    for (double& x : t.e) x *= scale;
    t.name = "scaled " + std::to_string(std::log10(scale));
    expect_accurate(t, ours(t, 3));
  }
  tridiagonal zero{"zero", std::vector<double>(300, 0.0), std::vector<double>(299, 0.0)};
  const solution z = ours(zero, 3);
  for (double w : z.w) EXPECT_EQ(w, 0.0);
  for (int j = 0; j < 300; ++j)
    for (int i = 0; i < 300; ++i) EXPECT_EQ(z.z[i + 300 * j], i == j ? 1.0 : 0.0);
  tridiagonal bad = random_tridiagonal(300, 4);
  bad.e[150] = std::numeric_limits<double>::infinity();
  const solution b = ours(bad, 3);
  EXPECT_TRUE(std::all_of(b.w.begin(), b.w.end(), [](double x) { return std::isnan(x); }));
}

TEST(DivideConquer, WorkSpaceTooSmallIsAnInternalError) {
  const tridiagonal t = random_tridiagonal(300, 9);
  std::vector<double> d = t.d, e = t.e, z(300 * 300), work(tb::tridiagonal_work(300) - 1);
  std::vector<int> iwork(static_cast<std::size_t>(tb::tridiagonal_ints(300)));
  EXPECT_THROW(tb::tridiagonal_eigen(300, d.data(), e.data(), z.data(), 300, work.data(),
                                     work.size(), iwork.data(), iwork.size(), nullptr),
               tb::internal_error);
}

}  // namespace
