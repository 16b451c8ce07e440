// tred2 + tql2: eigenvalues in closed form, the invariants of any symmetric
// matrix, bit-for-bit agreement with a plain transcription of the published
// steps (the oracle for faster loops), and staying in bounds on NaN and inf.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "core/array.hpp"
#include "linalg/eigen.hpp"
#include "support/support.hpp"

namespace {

using tb::rmat;
using tb::rvec;

constexpr double eps = std::numeric_limits<double>::epsilon();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double pi = std::numbers::pi;

using tbtest::rng;

// Full symmetric matrix from its lower triangle a(i, j), i >= j.
rmat symmetric(int n, const std::function<double(int, int)>& a) {
  rmat m("a", n, n);
  for (int j = 1; j <= n; ++j)
    for (int i = j; i <= n; ++i) m(i, j) = m(j, i) = a(i, j);
  return m;
}

rmat random_symmetric(int n, std::uint64_t seed) {
  rng r(seed);
  return symmetric(n, [&](int, int) { return r.next(); });
}

rmat tridiag121(int n) {
  return symmetric(n, [](int i, int j) { return i == j ? 2.0 : (i == j + 1 ? 1.0 : 0.0); });
}

// Q diag(lambda) Q^T with Q = I - 2 v v^T / v^T v, formed in long double.
rmat with_eigenvalues(const std::vector<double>& lambda, std::uint64_t seed) {
  const int n = static_cast<int>(lambda.size());
  const tbtest::random_reflection q(n, seed);
  return symmetric(n, [&](int i, int j) {
    long double t = 0;
    for (int k = 1; k <= n; ++k) t += q(i, k) * lambda[k - 1] * q(j, k);
    return static_cast<double>(t);
  });
}

rmat clone(const rmat& a) {
  rmat c("clone", a.rows(), a.cols());
  for (std::size_t k = 0; k < a.count(); ++k) c.data()[k] = a.data()[k];
  return c;
}

double fro(const rmat& a) {
  long double t = 0;
  for (std::size_t k = 0; k < a.count(); ++k)
    t += static_cast<long double>(a.data()[k]) * a.data()[k];
  return static_cast<double>(std::sqrt(t));
}

struct eig {
  rvec d, e;
  rmat z;
  int ierr = -1;
};

eig reduce(const rmat& a) {
  const int n = a.rows();
  eig r{rvec("d", n), rvec("e", n), clone(a)};
  tb::tred2(n, n, r.d, r.e, r.z);
  return r;
}

eig solve(const rmat& a) {
  eig r = reduce(a);
  const int n = a.rows();
  tb::tql2(n, n, r.d, r.e, r.z, r.ierr);
  return r;
}

// ||A Z - Z diag(d)||_F, accumulated in long double so the check adds no error.
double residual(const rmat& a, const eig& s) {
  const int n = a.rows();
  long double t = 0;
  for (int k = 1; k <= n; ++k)
    for (int i = 1; i <= n; ++i) {
      long double r = -static_cast<long double>(s.z(i, k)) * s.d(k);
      for (int j = 1; j <= n; ++j) r += static_cast<long double>(a(i, j)) * s.z(j, k);
      t += r * r;
    }
  return static_cast<double>(std::sqrt(t));
}

// ||Z^T Z - I||_F.
double orthonormality(const rmat& z) {
  const int n = z.rows();
  long double t = 0;
  for (int k = 1; k <= n; ++k)
    for (int l = 1; l <= n; ++l) {
      long double r = k == l ? -1.0L : 0.0L;
      for (int i = 1; i <= n; ++i) r += static_cast<long double>(z(i, k)) * z(i, l);
      t += r * r;
    }
  return static_cast<double>(std::sqrt(t));
}

bool same_bits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// First position where two runs of doubles differ in their bits, or -1.
long first_difference(const double* a, const double* b, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k)
    if (!same_bits(a[k], b[k])) return static_cast<long>(k);
  return -1;
}

#define EXPECT_SAME_BITS(a, b, n)                                                     \
  do {                                                                                \
    const long at_ = first_difference((a), (b), (n));                                 \
    EXPECT_EQ(at_, -1) << #a " and " #b " differ at flat index " << at_ << ": "       \
                       << (a)[at_ < 0 ? 0 : at_] << " vs " << (b)[at_ < 0 ? 0 : at_]; \
  } while (0)

// Checks every eigenpair of a solved symmetric matrix: ascending values, the
// residual within 4 n eps ||A|| and orthonormality within 8 n eps (the most
// seen over the random cases is about 1.3 and 3 of those units).
void expect_eigen_solution(const rmat& a, const eig& s, const std::string& what) {
  const int n = a.rows();
  const double na = fro(a);
  EXPECT_EQ(s.ierr, 0) << what;
  for (int k = 1; k < n; ++k) EXPECT_LE(s.d(k), s.d(k + 1)) << what << " k=" << k;
  EXPECT_LE(residual(a, s), 4.0 * n * eps * na) << what;
  EXPECT_LE(orthonormality(s.z), 8.0 * n * eps) << what;
}

// ---------------------------------------------------------------------------
// The published steps written out one statement each over a flat array with
// leading dimension n; a faster loop must reproduce these bits.

struct flat {
  int n;
  std::vector<double> d, e, z;
  int ierr = -1;
  double& D(int i) { return d[i - 1]; }
  double& E(int i) { return e[i - 1]; }
  double& Z(int i, int j) { return z[(i - 1) + (j - 1) * static_cast<std::size_t>(n)]; }
};

flat to_flat(const rmat& a) {
  flat f{a.rows(), std::vector<double>(a.rows()), std::vector<double>(a.rows()),
         std::vector<double>(a.data(), a.data() + a.count())};
  return f;
}

void plain_tred2(flat& w) {
  const int n = w.n;
  for (int i = n; i >= 2; --i) {
    const int l = i - 1;
    double h = 0.0;
    double scale = 0.0;
    if (l >= 2)
      for (int k = 1; k <= l; ++k) scale = scale + std::fabs(w.Z(i, k));
    if (l < 2 || scale == 0.0) {
      w.E(i) = w.Z(i, l);
      w.D(i) = h;
      continue;
    }
    for (int k = 1; k <= l; ++k) {
      w.Z(i, k) = w.Z(i, k) / scale;
      h = h + w.Z(i, k) * w.Z(i, k);
    }
    double f = w.Z(i, l);
    double g = std::signbit(f) ? std::sqrt(h) : -std::sqrt(h);
    w.E(i) = scale * g;
    h = h - f * g;
    w.Z(i, l) = f - g;
    f = 0.0;
    for (int j = 1; j <= l; ++j) {
      w.Z(j, i) = w.Z(i, j) / (scale * h);
      g = 0.0;
      for (int k = 1; k <= j; ++k) g = g + w.Z(j, k) * w.Z(i, k);
      for (int k = j + 1; k <= l; ++k) g = g + w.Z(k, j) * w.Z(i, k);
      w.E(j) = g / h;
      f = f + w.E(j) * w.Z(i, j);
    }
    const double hh = f / (h + h);
    for (int j = 1; j <= l; ++j) {
      f = w.Z(i, j);
      g = w.E(j) - hh * f;
      w.E(j) = g;
      for (int k = 1; k <= j; ++k) w.Z(j, k) = w.Z(j, k) - f * w.E(k) - g * w.Z(i, k);
    }
    for (int k = 1; k <= l; ++k) w.Z(i, k) = scale * w.Z(i, k);
    w.D(i) = h;
  }
  if (n < 1) return;
  w.D(1) = 0.0;
  w.E(1) = 0.0;
  for (int i = 1; i <= n; ++i) {
    const int l = i - 1;
    if (w.D(i) != 0.0)
      for (int j = 1; j <= l; ++j) {
        double g = 0.0;
        for (int k = 1; k <= l; ++k) g = g + w.Z(i, k) * w.Z(k, j);
        for (int k = 1; k <= l; ++k) w.Z(k, j) = w.Z(k, j) - g * w.Z(k, i);
      }
    w.D(i) = w.Z(i, i);
    w.Z(i, i) = 1.0;
    for (int j = 1; j <= l; ++j) w.Z(i, j) = w.Z(j, i) = 0.0;
  }
}

void plain_tql2(flat& w) {
  const int n = w.n;
  const double machep = 0x1p-52;
  w.ierr = 0;
  if (n <= 1) return;
  for (int i = 2; i <= n; ++i) w.E(i - 1) = w.E(i);
  double f = 0.0, b = 0.0;
  w.E(n) = 0.0;
  for (int l = 1; l <= n; ++l) {
    int j = 0;
    double h = machep * (std::fabs(w.D(l)) + std::fabs(w.E(l)));
    if (b < h) b = h;
    int m = l;
    while (m < n && !(std::fabs(w.E(m)) <= b)) ++m;
    if (m != l) {
      for (;;) {
        if (j == 50) {
          w.ierr = l;
          return;
        }
        j = j + 1;
        const int l1 = l + 1;
        double g = w.D(l);
        double p = (w.D(l1) - g) / (2.0 * w.E(l));
        double r = std::sqrt(p * p + 1.0);
        h = g - w.E(l) / (p + std::copysign(r, p));
        for (int i = l; i <= n; ++i) w.D(i) = w.D(i) - h;
        f = f + h;
        p = w.D(m);
        double c = 1.0, s = 0.0;
        for (int i = m - 1; i >= l; --i) {
          g = c * w.E(i);
          h = c * p;
          if (std::fabs(p) < std::fabs(w.E(i))) {
            c = p / w.E(i);
            r = std::sqrt(c * c + 1.0);
            w.E(i + 1) = s * w.E(i) * r;
            s = 1.0 / r;
            c = c * s;
          } else {
            c = w.E(i) / p;
            r = std::sqrt(c * c + 1.0);
            w.E(i + 1) = s * p * r;
            s = c / r;
            c = 1.0 / r;
          }
          p = c * w.D(i) - s * g;
          w.D(i + 1) = h + s * (c * g + s * w.D(i));
          for (int k = 1; k <= n; ++k) {
            h = w.Z(k, i + 1);
            w.Z(k, i + 1) = s * w.Z(k, i) + c * h;
            w.Z(k, i) = c * w.Z(k, i) - s * h;
          }
        }
        w.E(l) = s * p;
        w.D(l) = c * p;
        if (std::fabs(w.E(l)) <= b) break;
      }
    }
    w.D(l) = w.D(l) + f;
  }
  for (int i = 1; i <= n - 1; ++i) {
    int k = i;
    double p = w.D(i);
    for (int jj = i + 1; jj <= n; ++jj)
      if (w.D(jj) < p) {
        k = jj;
        p = w.D(jj);
      }
    if (k != i) {
      w.D(k) = w.D(i);
      w.D(i) = p;
      for (int jj = 1; jj <= n; ++jj) std::swap(w.Z(jj, i), w.Z(jj, k));
    }
  }
}

// ---------------------------------------------------------------------------

TEST(EigenOrderOne, Tred2SetsDiagonalAndTql2LeavesAllAlone) {
  rmat z("z", 1, 1);
  z(1, 1) = -3.5;
  rvec d("d", 1), e("e", 1);
  d(1) = e(1) = 99.0;
  tb::tred2(1, 1, d, e, z);
  EXPECT_EQ(d(1), -3.5);
  EXPECT_EQ(e(1), 0.0);
  EXPECT_EQ(z(1, 1), 1.0);
  e(1) = 7.0;  // tql2 with n = 1 returns before touching anything
  int ierr = -5;
  tb::tql2(1, 1, d, e, z, ierr);
  EXPECT_EQ(ierr, 0);
  EXPECT_EQ(d(1), -3.5);
  EXPECT_EQ(e(1), 7.0);
  EXPECT_EQ(z(1, 1), 1.0);
}

TEST(EigenOrderTwo, NoReflectionThenClosedFormEigenvalues) {
  struct tcase {
    double a, b, c;  // [[a, b], [b, c]]
  };
  const tcase cases[] = {{1.0, 0.0, -2.0}, {2.0, 1.0, 2.0},   {0.3, -0.7, 1.9},
                         {1.0, 1e-9, 1.0}, {-5.0, 3.0, 4.0},  {1e6, 1e-6, -1e-6},
                         {0.0, 1.0, 0.0},  {7.0, -1e-20, 7.0}};
  for (const auto& t : cases) {
    const std::string what =
        "a=" + std::to_string(t.a) + " b=" + std::to_string(t.b) + " c=" + std::to_string(t.c);
    rmat a("a", 2, 2);
    a(1, 1) = t.a, a(2, 1) = t.b, a(2, 2) = t.c;
    a(1, 2) = nan;  // upper triangle is not read
    eig r = reduce(a);
    EXPECT_EQ(r.d(1), t.a) << what;
    EXPECT_EQ(r.d(2), t.c) << what;
    EXPECT_EQ(r.e(1), 0.0) << what;
    EXPECT_EQ(r.e(2), t.b) << what;
    EXPECT_EQ(r.z(1, 1), 1.0) << what;
    EXPECT_EQ(r.z(2, 1), 0.0) << what;
    EXPECT_EQ(r.z(1, 2), 0.0) << what;
    EXPECT_EQ(r.z(2, 2), 1.0) << what;
    tb::tql2(2, 2, r.d, r.e, r.z, r.ierr);
    const long double mid = (static_cast<long double>(t.a) + t.c) / 2;
    const long double rad = std::hypot((static_cast<long double>(t.a) - t.c) / 2, t.b);
    a(1, 2) = t.b;
    const double tol = 4 * eps * fro(a);
    EXPECT_NEAR(r.d(1), static_cast<double>(mid - rad), tol) << what;
    EXPECT_NEAR(r.d(2), static_cast<double>(mid + rad), tol) << what;
    expect_eigen_solution(a, r, what);
  }
}

// Diagonal matrices: every scale is zero, so Q = I; tql2 makes no iteration
// (the values come back bit for bit) and z is the permutation of the selection
// sort. perm[k] is the unit vector in column k; ties show the lowest-index rule.
TEST(EigenDiagonal, IdentityTransformAndSortPermutation) {
  struct tcase {
    std::vector<double> diag;
    std::vector<int> perm;
  };
  const tcase cases[] = {
      {{1.0, 2.0, 3.0}, {1, 2, 3}},
      {{3.0, 1.0, 2.0}, {2, 3, 1}},
      {{4.0, 3.0, 2.0, 1.0}, {4, 3, 2, 1}},
      {{2.0, 1.0, 1.0}, {2, 3, 1}},
      {{5.0, -1.0, 5.0, -1.0}, {2, 4, 3, 1}},
      {{0.0, -2.0, 7.0, -2.0, 0.0, 1.0}, {2, 4, 1, 5, 6, 3}},
      {{1.5, 1.5, 1.5, 1.5}, {1, 2, 3, 4}},
  };
  for (const auto& t : cases) {
    const int n = static_cast<int>(t.diag.size());
    const std::string what = "n=" + std::to_string(n) + " first=" + std::to_string(t.diag[0]);
    rmat a = symmetric(n, [&](int i, int j) { return i == j ? t.diag[i - 1] : 0.0; });
    eig r = reduce(a);
    for (int i = 1; i <= n; ++i) {
      EXPECT_EQ(r.d(i), t.diag[i - 1]) << what;
      EXPECT_EQ(r.e(i), 0.0) << what;
      for (int j = 1; j <= n; ++j) EXPECT_EQ(r.z(i, j), i == j ? 1.0 : 0.0) << what;
    }
    tb::tql2(n, n, r.d, r.e, r.z, r.ierr);
    EXPECT_EQ(r.ierr, 0) << what;
    for (int k = 1; k <= n; ++k) {
      EXPECT_EQ(r.d(k), t.diag[t.perm[k - 1] - 1]) << what << " k=" << k;
      for (int i = 1; i <= n; ++i)
        EXPECT_EQ(r.z(i, k), i == t.perm[k - 1] ? 1.0 : 0.0)
            << what << " z(" << i << "," << k << ")";
    }
  }
}

// Eigenvalues known in closed form, including multiple eigenvalues.
TEST(EigenKnownValues, ValuesAscendingVectorsOrthonormal) {
  struct tcase {
    std::string name;
    std::function<rmat()> make;
    std::vector<double> lambda;  // ascending
  };
  std::vector<tcase> cases;
  for (int n : {3, 10, 40}) {
    std::vector<double> l;
    for (int k = 1; k <= n; ++k) l.push_back(2.0 - 2.0 * std::cos(k * pi / (n + 1)));
    cases.push_back({"1-2-1 n=" + std::to_string(n), [n] { return tridiag121(n); }, l});
  }
  cases.push_back({"I + ones n=8",
                   [] { return symmetric(8, [](int i, int j) { return i == j ? 2.0 : 1.0; }); },
                   {1, 1, 1, 1, 1, 1, 1, 9}});
  cases.push_back(
      {"ones n=5", [] { return symmetric(5, [](int, int) { return 1.0; }); }, {0, 0, 0, 0, 5}});
  cases.push_back({"Q diag Q^T, pairs and a triple",
                   [] {
                     return with_eigenvalues({3, 1, -2, 1, 3, 1}, 11);
                   },
                   {-2, 1, 1, 1, 3, 3}});
  cases.push_back({"Q diag Q^T, close and graded",
                   [] {
                     return with_eigenvalues({1e-8, -1e4, 1, 1 + 1e-12, 1e4, 0, 0.5}, 12);
                   },
                   {-1e4, 0, 1e-8, 0.5, 1, 1 + 1e-12, 1e4}});
  for (const auto& t : cases) {
    rmat a = t.make();
    const int n = a.rows();
    eig r = solve(a);
    expect_eigen_solution(a, r, t.name);
    for (int k = 1; k <= n; ++k)
      EXPECT_NEAR(r.d(k), t.lambda[k - 1], 2.0 * n * eps * fro(a)) << t.name << " k=" << k;
  }
}

// The 1-2-1 matrix also has known vectors: column k is +-sqrt(2/(n+1))
// sin(i (n+1-k) pi/(n+1)) for the k-th smallest value.
TEST(EigenKnownValues, TridiagonalVectorsMatchSines) {
  for (int n : {2, 5, 17}) {
    eig r = solve(tridiag121(n));
    for (int k = 1; k <= n; ++k) {
      const int q = n + 1 - k;
      double dot = 0.0;
      for (int i = 1; i <= n; ++i)
        dot += r.z(i, k) * std::sqrt(2.0 / (n + 1)) * std::sin(i * q * pi / (n + 1));
      EXPECT_NEAR(std::fabs(dot), 1.0, 8.0 * n * eps) << "n=" << n << " k=" << k;
    }
  }
}

TEST(EigenRandom, ResidualAndOrthonormality) {
  for (int n : {3, 4, 5, 10, 31, 64, 100}) {
    for (std::uint64_t seed : {1u, 2u}) {
      rmat a = random_symmetric(n, 100 * n + seed);
      expect_eigen_solution(a, solve(a),
                            "n=" + std::to_string(n) + " seed=" + std::to_string(seed));
    }
  }
}

// Q^T A Q of tred2 is the tridiagonal matrix of (d, e(2..n)), Q orthogonal;
// also with rows whose lower part is zero (no reflection in the middle).
TEST(Tred2, TridiagonalisesWithOrthogonalQ) {
  std::vector<std::pair<std::string, rmat>> cases;
  for (int n : {3, 8, 40})
    cases.emplace_back("random n=" + std::to_string(n), random_symmetric(n, 7 * n));
  {
    rng g(5);
    cases.emplace_back("zero rows 4 and 6", symmetric(7, [&](int i, int j) {
                         return (i == 4 || i == 6) && j < i ? 0.0 : g.next();
                       }));
  }
  for (const auto& [name, a] : cases) {
    const int n = a.rows();
    eig r = reduce(a);
    EXPECT_EQ(r.e(1), 0.0) << name;
    EXPECT_LE(orthonormality(r.z), 8.0 * n * eps) << name;
    long double err = 0;
    for (int j = 1; j <= n; ++j)
      for (int i = 1; i <= n; ++i) {
        long double t = 0;
        for (int k = 1; k <= n; ++k)
          for (int l = 1; l <= n; ++l)
            t += static_cast<long double>(r.z(k, i)) * a(k, l) * r.z(l, j);
        const double want = i == j ? r.d(i) : i == j + 1 ? r.e(i) : j == i + 1 ? r.e(j) : 0.0;
        err += (t - want) * (t - want);
      }
    EXPECT_LE(static_cast<double>(std::sqrt(err)), 4.0 * n * eps * fro(a)) << name;
  }
}

// The strict upper triangle is work space: whatever it holds, the results are
// bit for bit those of the symmetric matrix.
TEST(Tred2, ReadsOnlyTheLowerTriangle) {
  const int n = 9;
  rng g(3);
  const rmat a = symmetric(n, [&](int i, int j) { return i == 5 && j < 5 ? 0.0 : g.next(); });
  const eig clean = solve(a);
  const double garbage[] = {nan, inf, -1e300, 0.0};
  for (double v : garbage) {
    rmat b = clone(a);
    rng h(17);
    for (int j = 2; j <= n; ++j)
      for (int i = 1; i < j; ++i) b(i, j) = v == 0.0 ? h.next() : v;
    eig r = reduce(b);
    const eig red = reduce(a);
    EXPECT_SAME_BITS(r.d.data(), red.d.data(), n);
    EXPECT_SAME_BITS(r.e.data(), red.e.data(), n);
    EXPECT_SAME_BITS(r.z.data(), red.z.data(), r.z.count());
    tb::tql2(n, n, r.d, r.e, r.z, r.ierr);
    EXPECT_EQ(r.ierr, clean.ierr);
    EXPECT_SAME_BITS(r.d.data(), clean.d.data(), n);
    EXPECT_SAME_BITS(r.z.data(), clean.z.data(), r.z.count());
  }
}

// e(1) on entry to tql2 is ignored; with z = I it solves T itself.
TEST(Tql2, IgnoresFirstSubdiagonalEntry) {
  const int n = 6;
  auto run = [&](double e1) {
    eig r{rvec("d", n), rvec("e", n), rmat("z", n, n)};
    r.z.fill(0.0);
    for (int i = 1; i <= n; ++i) r.d(i) = 2.0, r.e(i) = 1.0, r.z(i, i) = 1.0;
    r.e(1) = e1;
    tb::tql2(n, n, r.d, r.e, r.z, r.ierr);
    return r;
  };
  const eig a = run(0.0), b = run(nan);
  EXPECT_EQ(a.ierr, 0);
  EXPECT_EQ(b.ierr, 0);
  EXPECT_SAME_BITS(a.d.data(), b.d.data(), n);
  EXPECT_SAME_BITS(a.z.data(), b.z.data(), a.z.count());
  expect_eigen_solution(tridiag121(n), a, "tridiagonal via tql2 alone");
}

// g = -sign(sqrt(h), f) takes a negative zero f as negative: the sign of the
// subdiagonal element follows the sign bit of the zero.
TEST(Tred2, NegativeZeroCountsAsNegative) {
  for (double zero : {0.0, -0.0}) {
    rmat a = symmetric(3, [&](int i, int j) {
      if (i == j) return static_cast<double>(i);
      if (i == 3 && j == 1) return 1.0;
      return i == 3 && j == 2 ? zero : 0.5;
    });
    eig r = reduce(a);
    EXPECT_EQ(r.e(3), std::signbit(zero) ? 1.0 : -1.0) << "zero=" << zero;
    tb::tql2(3, 3, r.d, r.e, r.z, r.ierr);
    expect_eigen_solution(a, r, std::signbit(zero) ? "-0" : "+0");
  }
}

// 2^k A has exactly 2^k times the eigenvalues and the same vectors, far
// beyond the range where the squares of the entries would overflow or
// underflow: the row scaling keeps the reflections in range.
TEST(EigenRandom, PowerOfTwoScalingIsExact) {
  const int n = 12;
  const rmat a = random_symmetric(n, 99);
  const eig base = solve(a);
  for (int k : {-900, -300, 300, 900}) {
    const double s = std::ldexp(1.0, k);
    rmat b = clone(a);
    for (std::size_t q = 0; q < b.count(); ++q) b.data()[q] *= s;
    const eig r = solve(b);
    EXPECT_EQ(r.ierr, 0) << "2^" << k;
    for (int i = 1; i <= n; ++i)
      EXPECT_TRUE(same_bits(r.d(i), base.d(i) * s)) << "2^" << k << " i=" << i;
    EXPECT_SAME_BITS(r.z.data(), base.z.data(), r.z.count());
  }
}

TEST(EigenOrder, NonPositiveDoesNothing) {
  for (int n : {0, -1, -7}) {
    rvec d("d", 2), e("e", 2);
    rmat z("z", 2, 2);
    d.fill(3.0), e.fill(4.0), z.fill(5.0);
    tb::tred2(n, n, d, e, z);
    int ierr = 0;
    tb::tql2(n, n, d, e, z, ierr);
    for (int i = 1; i <= 2; ++i) {
      EXPECT_EQ(d(i), 3.0) << n;
      EXPECT_EQ(e(i), 4.0) << n;
      for (int j = 1; j <= 2; ++j) EXPECT_EQ(z(i, j), 5.0) << n;
    }
  }
}

// Bit-for-bit agreement with the plain transcription, after each routine.
TEST(EigenBits, MatchPlainTranscription) {
  std::vector<std::pair<std::string, rmat>> cases;
  for (int n : {1, 2, 3, 4, 5, 6, 7, 8, 17, 40})
    cases.emplace_back("random n=" + std::to_string(n), random_symmetric(n, 31 * n + 1));
  cases.emplace_back("1-2-1 n=9", tridiag121(9));
  cases.emplace_back("repeated", with_eigenvalues({3, 1, -2, 1, 3, 1, 1}, 4));
  cases.emplace_back("graded", with_eigenvalues({1e-9, -1e5, 3, 1e5, 1e-3, 2e4}, 8));
  cases.emplace_back("ones", symmetric(6, [](int, int) { return 1.0; }));
  {
    rng g(21);
    cases.emplace_back("zero rows and signed zeros", symmetric(8, [&](int i, int j) {
                         if (i == 5 && j < i) return 0.0;
                         if (i == 7 && j == 6) return -0.0;
                         return g.next();
                       }));
  }
  {
    rng g(22);  // entries over 16 decades: both branches of the rotation
    cases.emplace_back("wide entries", symmetric(10, [&](int i, int j) {
                         return g.next() * std::pow(10.0, (3 * i + 5 * j) % 17 - 8);
                       }));
  }
  for (const auto& [name, a] : cases) {
    SCOPED_TRACE(name);
    const int n = a.rows();
    flat w = to_flat(a);
    eig r = reduce(a);
    plain_tred2(w);
    EXPECT_SAME_BITS(r.d.data(), w.d.data(), n);
    EXPECT_SAME_BITS(r.e.data(), w.e.data(), n);
    EXPECT_SAME_BITS(r.z.data(), w.z.data(), r.z.count());
    tb::tql2(n, n, r.d, r.e, r.z, r.ierr);
    plain_tql2(w);
    EXPECT_EQ(r.ierr, w.ierr);
    EXPECT_SAME_BITS(r.d.data(), w.d.data(), n);
    EXPECT_SAME_BITS(r.z.data(), w.z.data(), r.z.count());
  }
}

// Without convergence tql2 returns the index l at once, unsorted, with
// d(1..l-1) and columns 1..l-1 already final. A NaN in the third block of a
// block-diagonal tridiagonal matrix never converges.
TEST(Tql2, NonConvergenceReportsTheIndex) {
  const int n = 5;
  eig r{rvec("d", n), rvec("e", n), rmat("z", n, n)};
  r.z.fill(0.0);
  const double d0[] = {1.0, 3.0, 2.0, 4.0, 0.5};
  const double e0[] = {0.0, 0.7, 0.0, nan, 1.0};  // e(i) couples rows i-1 and i
  for (int i = 1; i <= n; ++i) r.d(i) = d0[i - 1], r.e(i) = e0[i - 1], r.z(i, i) = 1.0;
  tb::tql2(n, n, r.d, r.e, r.z, r.ierr);
  ASSERT_EQ(r.ierr, 3);
  rmat block("block", 2, 2);
  block(1, 1) = 1.0, block(2, 1) = block(1, 2) = 0.7, block(2, 2) = 3.0;
  const double rad = std::hypot(1.0, 0.7);
  const double lo = 2.0 - rad, hi = 2.0 + rad;
  EXPECT_NEAR(std::min(r.d(1), r.d(2)), lo, 8 * eps);
  EXPECT_NEAR(std::max(r.d(1), r.d(2)), hi, 8 * eps);
  for (int k = 1; k <= 2; ++k) {
    for (int i = 3; i <= n; ++i) EXPECT_EQ(r.z(i, k), 0.0);
    double res = 0.0;
    for (int i = 1; i <= 2; ++i) {
      const double t = block(i, 1) * r.z(1, k) + block(i, 2) * r.z(2, k) - r.d(k) * r.z(i, k);
      res += t * t;
    }
    EXPECT_LE(std::sqrt(res), 8 * eps);
    EXPECT_NEAR(r.z(1, k) * r.z(1, k) + r.z(2, k) * r.z(2, k), 1.0, 4 * eps);
  }
}

// NaN or infinity anywhere: both routines stay inside their arrays (the block
// search of tql2 ends at n; an infinite d(n) turns e(n) into NaN, after which
// an unbounded search would read d(n + 1)) and return. In builds with bounds
// checks an index outside the arrays throws; the sanitizer build catches the
// raw column walks.
TEST(EigenNonFinite, StaysInBoundsAndReturns) {
  struct tcase {
    int n, i, j;  // entry (i, j), i >= j, or every entry when i == 0
    double v;
  };
  std::vector<tcase> cases;
  for (double v : {nan, inf, -inf})
    for (int n : {1, 2, 3, 6, 11})
      for (auto [i, j] : std::vector<std::pair<int, int>>{
               {1, 1}, {n, n}, {n, 1}, {n, n - 1}, {(n + 1) / 2, 1}, {0, 0}})
        if (j >= 1 || i == 0) cases.push_back({n, i, j, v});
  for (const auto& t : cases) {
    const std::string what = "n=" + std::to_string(t.n) + " (" + std::to_string(t.i) + "," +
                             std::to_string(t.j) + ") = " + std::to_string(t.v);
    rng g(t.n);
    const rmat a = symmetric(
        t.n, [&](int i, int j) { return t.i == 0 || (i == t.i && j == t.j) ? t.v : g.next(); });
    eig r{rvec("d", t.n), rvec("e", t.n), clone(a)};
    EXPECT_NO_THROW({
      tb::tred2(t.n, t.n, r.d, r.e, r.z);
      tb::tql2(t.n, t.n, r.d, r.e, r.z, r.ierr);
    }) << what;
    EXPECT_GE(r.ierr, 0) << what;
    EXPECT_LE(r.ierr, t.n) << what;
  }
  // The same directly on tridiagonal input, non-finite values in d or e.
  for (double v : {nan, inf, -inf})
    for (int n : {2, 3, 7})
      for (int pos = 1; pos <= 2 * n; ++pos) {
        eig r{rvec("d", n), rvec("e", n), rmat("z", n, n)};
        r.z.fill(0.0);
        for (int i = 1; i <= n; ++i) r.d(i) = i, r.e(i) = 0.5, r.z(i, i) = 1.0;
        (pos <= n ? r.d(pos) : r.e(pos - n)) = v;
        EXPECT_NO_THROW(tb::tql2(n, n, r.d, r.e, r.z, r.ierr)) << "n=" << n << " pos=" << pos;
        EXPECT_GE(r.ierr, 0);
        EXPECT_LE(r.ierr, n);
      }
}

}  // namespace
