// enonort_lapack: H C = S C diag(eps) by LAPACK (dsygvd, or from 320
// orbitals its steps tiled on the pool: linalg/lapack.hpp), with canonical
// orthogonalization by dsyevd where S is not positive definite. Checked
// against the own solver (enonort) on the regression molecules: eigenvalues,
// band energy, density matrices where they do not depend on the choice of
// eigenvectors; by the invariants C^T S C = 1 and C^T H C = diag(eps); by the
// closed form of order one; by the findings of an indefinite or singular
// overlap; by what it reads; and bit for bit against itself with a kept
// scratch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/state.hpp"
#include "electronic/blocks.hpp"
#include "linalg/density.hpp"
#include "linalg/enonort.hpp"
#include "linalg/lapack.hpp"
#include "support/lapack_tests.hpp"
#include "support/molecules.hpp"
#include "support/support.hpp"

namespace {

using tb::rmat;
using tb::rvec;
using tbtest::diff;

constexpr double eps = std::numeric_limits<double>::epsilon();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

using tbtest::recorder;

rmat clone(const rmat& a) {
  rmat c("clone", a.rows(), a.cols());
  std::copy(a.data(), a.data() + a.count(), c.data());
  return c;
}

// S and H of a problem, with the electrons that fill it.
struct problem {
  int n = 0, electrons = 0;
  rmat s, h;
};

problem from_xyz(const std::string& xyz) {
  tb::state st;
  tbtest::load_molecule(st, xyz);
  problem p;
  p.n = st.wfunc_count, p.electrons = st.el_count;
  p.s.allocate("smat", p.n, p.n), p.h.allocate("hmat", p.n, p.n);
  tb::build_s(st, p.s);
  tb::build_h(st, p.h, p.s);
  return p;
}

problem from_file(const std::string& name) {
  return from_xyz(tbtest::read_file(tbtest::data_path(name)));
}

rmat random_symmetric(int n, std::uint64_t seed) {
  tbtest::rng r(seed);
  rmat m("h", n, n);
  for (int j = 1; j <= n; ++j)
    for (int i = j; i <= n; ++i) m(i, j) = m(j, i) = 10.0 * r.next();
  return m;
}

// Q diag(lambda) Q^T in long double, exactly symmetric, and a random H.
problem synthetic(const std::vector<double>& lambda, std::uint64_t seed) {
  const int n = static_cast<int>(lambda.size());
  const tbtest::random_reflection q(n, seed);
  problem p;
  p.n = n, p.electrons = n;
  p.s.allocate("smat", n, n);
  for (int j = 1; j <= n; ++j)
    for (int i = j; i <= n; ++i) {
      long double t = 0;
      for (int k = 1; k <= n; ++k) t += q(i, k) * lambda[k - 1] * q(j, k);
      p.s(i, j) = p.s(j, i) = static_cast<double>(t);
    }
  p.h = random_symmetric(n, seed + 100);
  return p;
}

// S given by its lower triangle, column by column.
problem from_lower(int n, const std::vector<double>& lower, std::uint64_t seed) {
  problem p;
  p.n = n, p.electrons = n;
  p.s.allocate("smat", n, n);
  for (int j = 1, q = 0; j <= n; ++j)
    for (int i = j; i <= n; ++i, ++q) p.s(i, j) = p.s(j, i) = lower[q];
  p.h = random_symmetric(n, seed);
  return p;
}

struct solution {
  rvec val;
  rmat vec;
  std::vector<std::pair<int, double>> told;
};

enum class solver { own, lapack };

// Solves p, checking that hmat and smat come back bit for bit.
solution solve(solver which, problem& p, tb::lapack_scratch* lent = nullptr,
               tb::thread_pool* pool = nullptr) {
  const int n = p.n;
  const rmat s0 = clone(p.s), h0 = clone(p.h);
  solution r{rvec("eig_val", n), rmat("eig_vec", n, n), {}};
  recorder rec;
  if (which == solver::own)
    tb::enonort(n, rec, r.val, p.h, p.s, r.vec);
  else
    tb::enonort_lapack(n, rec, r.val, p.h, p.s, r.vec, lent, pool);
  EXPECT_EQ(diff(p.h, h0, true), "") << "hmat changed";
  EXPECT_EQ(diff(p.s, s0, true), "") << "smat changed";
  r.told = rec.told;
  return r;
}

// Electrons in orbital k: two each from the lowest, one for an odd last.
double occupation(int electrons, int k) {
  const int left = electrons - 2 * (k - 1);
  return left >= 2 ? 2.0 : left == 1 ? 1.0 : 0.0;
}

double band_energy(const rvec& val, int electrons) {
  double e = 0.0;
  for (int k = 1; occupation(electrons, k) > 0.0; ++k) e = e + occupation(electrons, k) * val(k);
  return e;
}

// |got - want| on the scale of want (at least 1).
double scaled(double got, double want) {
  return std::fabs(got - want) / std::max(1.0, std::fabs(want));
}

double worst_scaled(const rvec& got, const rvec& want) {
  double w = 0.0;
  for (int k = 1; k <= want.size(); ++k) w = std::max(w, scaled(got(k), want(k)));
  return w;
}

double worst_scaled(const rmat& got, const rmat& want) {
  double w = 0.0;
  for (std::size_t k = 0; k < want.count(); ++k)
    w = std::max(w, scaled(got.data()[k], want.data()[k]));
  return w;
}

// P and W are the same for any choice of eigenvectors only when no occupation
// changes inside a degenerate level.
bool density_defined(const rvec& val, int electrons) {
  for (int k = 1; k < val.size(); ++k)
    if (occupation(electrons, k) != occupation(electrons, k + 1) && val(k + 1) - val(k) <= 1e-6)
      return false;
  return true;
}

bool all_finite(const rvec& v) {
  for (int k = 1; k <= v.size(); ++k)
    if (!std::isfinite(v(k))) return false;
  return true;
}

// The same indices, in order; the values within 1e-10 relative or `floor`.
void expect_same_findings(const solution& got, const solution& want, double floor = 0.0) {
  ASSERT_EQ(got.told.size(), want.told.size());
  for (std::size_t q = 0; q < want.told.size(); ++q) {
    EXPECT_EQ(got.told[q].first, want.told[q].first) << "finding " << q;
    const double w = want.told[q].second;
    EXPECT_LE(std::fabs(got.told[q].second - w), std::max(1e-10 * std::fabs(w), floor))
        << "finding " << q << ": " << got.told[q].second << " against " << w;
    EXPECT_EQ(std::signbit(got.told[q].second), std::signbit(w)) << "finding " << q;
  }
}

// For the XML report: the worst differences seen.
std::string sci(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2e", v);
  return buf;
}

std::vector<std::string> regression_molecules() {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(tbtest::data_path("molecules")))
    if (e.path().extension() == ".xyz") names.push_back(e.path().stem().string());
  std::sort(names.begin(), names.end());
  return names;
}

// ---------------------------------------------------------------------------

class LapackMolecule : public ::testing::TestWithParam<std::string> {};

TEST_P(LapackMolecule, AgreesWithTheOwnSolver) {
  problem p = from_file("molecules/" + GetParam() + ".xyz");
  const int n = p.n, el = p.electrons;
  const solution own = solve(solver::own, p);
  const solution lap = solve(solver::lapack, p);
  EXPECT_TRUE(lap.told.empty());
  for (int k = 1; k < n; ++k) EXPECT_LE(lap.val(k), lap.val(k + 1)) << "k=" << k;

  const double d_val = worst_scaled(lap.val, own.val);
  const double d_band = scaled(band_energy(lap.val, el), band_energy(own.val, el));
  EXPECT_LE(d_val, 1e-10);
  EXPECT_LE(d_band, 1e-10);
  EXPECT_LE(tbtest::congruence_error(lap.vec, p.s, nullptr, true), 1e-12);
  EXPECT_LE(tbtest::congruence_error(lap.vec, p.h, &lap.val, true), 1e-12);
  RecordProperty("eigenvalues", sci(d_val));
  RecordProperty("band_energy", sci(d_band));

  // The open shells: a degenerate level partly filled.
  static const std::set<std::string> open = {"c_atom", "n_atom", "o_atom", "o2"};
  if (!density_defined(own.val, el)) {
    EXPECT_TRUE(open.count(GetParam())) << "an unexpected degenerate partly filled level";
    return;
  }
  EXPECT_FALSE(open.count(GetParam())) << "the open shell was expected to be degenerate";
  rmat p_own("p", n, n), w_own("w", n, n), p_lap("p", n, n), w_lap("w", n, n);
  tb::fill_density(n, el / 2, el % 2, own.val, own.vec, p_own, w_own);
  tb::fill_density(n, el / 2, el % 2, lap.val, lap.vec, p_lap, w_lap);
  const double d_p = worst_scaled(p_lap, p_own), d_w = worst_scaled(w_lap, w_own);
  EXPECT_LE(d_p, 1e-10);
  EXPECT_LE(d_w, 1e-10);
  RecordProperty("density", sci(d_p));
  RecordProperty("energy_weighted_density", sci(d_w));
}

INSTANTIATE_TEST_SUITE_P(Regression, LapackMolecule, ::testing::ValuesIn(regression_molecules()),
                         [](const auto& info) { return info.param; });

// Order one: eps = H/S and C = 1/sqrt(S), to rounding; a negative S goes the
// canonical way with |S|, and is told.
TEST(Lapack, OrderOneClosedForm) {
  struct tcase {
    double h, s;
  };
  const tcase cases[] = {{-13.6, 1.0}, {2.5, 4.0},  {-0.7, 0.37},
                         {0.0, 2.0},   {1e3, 1e-6}, {-3.0, -4.0}};
  for (const auto& t : cases) {
    SCOPED_TRACE(testing::Message() << "h=" << t.h << " s=" << t.s);
    problem p;
    p.n = 1, p.electrons = 1;
    p.h.allocate("h", 1, 1), p.s.allocate("s", 1, 1);
    p.h(1, 1) = t.h, p.s(1, 1) = t.s;
    const solution r = solve(solver::lapack, p);
    const double s = std::fabs(t.s);
    EXPECT_NEAR(r.val(1), t.h / s, 2 * eps * std::fabs(t.h / s));
    EXPECT_NEAR(r.vec(1, 1), 1.0 / std::sqrt(s), eps / std::sqrt(s));
    ASSERT_EQ(r.told.size(), t.s < 0 ? 1u : 0u);
    if (t.s < 0) {
      EXPECT_EQ(r.told[0], std::make_pair(1, t.s));
    }
  }
}

TEST(Lapack, NothingForAnEmptyBasis) {
  rmat h("h", 1, 1), s("s", 1, 1), vec("eig_vec", 1, 1);
  rvec val("eig_val", 1);
  h(1, 1) = 5.0, s(1, 1) = 6.0, val(1) = 7.0, vec(1, 1) = 8.0;
  recorder rec;
  tb::lapack_scratch kept;
  for (int n : {0, -1}) {
    EXPECT_NO_THROW(tb::enonort_lapack(n, rec, val, h, s, vec, &kept));
    EXPECT_NO_THROW(tb::enonort_lapack(n, rec, val, h, s, vec));
  }
  EXPECT_EQ(val(1), 7.0);
  EXPECT_EQ(vec(1, 1), 8.0);
  EXPECT_EQ(h(1, 1), 5.0);
  EXPECT_EQ(s(1, 1), 6.0);
  EXPECT_TRUE(rec.told.empty());
}

TEST(Lapack, ArraysOfAnotherOrderAreAnInternalError) {
  const int n = 3;
  problem p = synthetic({1.0, 2.0, 3.0}, 1);
  recorder rec;
  rvec val("eig_val", n), short_val("eig_val", n - 1);
  rmat vec("eig_vec", n, n), short_vec("eig_vec", n - 1, n);
  EXPECT_THROW(tb::enonort_lapack(n, rec, short_val, p.h, p.s, vec), tb::internal_error);
  EXPECT_THROW(tb::enonort_lapack(n, rec, val, p.h, p.s, short_vec), tb::internal_error);
  EXPECT_THROW(tb::enonort_lapack(n + 1, rec, val, p.h, p.s, vec), tb::internal_error);
}

// The canonical orthogonalization in long double with cyclic Jacobi
// rotations: S = U diag(s) U^T, X = U |s|^(-1/2), the eigenvalues of X^T H X,
// ascending. Slow, for small n; eleven more bits than the solvers' own.
std::vector<long double> jacobi_eigenvalues(int n, std::vector<long double> a,
                                            std::vector<long double>* vectors = nullptr) {
  std::vector<long double> v(static_cast<std::size_t>(n) * n, 0.0L);
  auto at = [n](std::vector<long double>& m, int i, int j) -> long double& {
    return m[static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * n];
  };
  for (int i = 0; i < n; ++i) at(v, i, i) = 1.0L;
  for (int sweep = 0; sweep < 60; ++sweep) {
    long double off = 0.0L;
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < j; ++i) off += at(a, i, j) * at(a, i, j);
    if (off == 0.0L) break;
    for (int p = 0; p < n; ++p)
      for (int q = p + 1; q < n; ++q) {
        if (at(a, p, q) == 0.0L) continue;
        const long double theta = (at(a, q, q) - at(a, p, p)) / (2 * at(a, p, q));
        const long double t =
            (theta >= 0 ? 1.0L : -1.0L) / (std::fabs(theta) + std::sqrt(theta * theta + 1));
        const long double c = 1 / std::sqrt(t * t + 1), sn = t * c;
        for (int k = 0; k < n; ++k) {
          const long double kp = at(a, k, p), kq = at(a, k, q);
          at(a, k, p) = c * kp - sn * kq, at(a, k, q) = sn * kp + c * kq;
        }
        for (int k = 0; k < n; ++k) {
          const long double pk = at(a, p, k), qk = at(a, q, k);
          at(a, p, k) = c * pk - sn * qk, at(a, q, k) = sn * pk + c * qk;
        }
        for (int k = 0; k < n; ++k) {
          const long double kp = at(v, k, p), kq = at(v, k, q);
          at(v, k, p) = c * kp - sn * kq, at(v, k, q) = sn * kp + c * kq;
        }
      }
  }
  std::vector<int> order(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) order[static_cast<std::size_t>(i)] = i;
  std::sort(order.begin(), order.end(), [&](int x, int y) { return at(a, x, x) < at(a, y, y); });
  std::vector<long double> w, sorted(v.size());
  for (int k = 0; k < n; ++k) {
    const int o = order[static_cast<std::size_t>(k)];
    w.push_back(at(a, o, o));
    for (int i = 0; i < n; ++i) at(sorted, i, k) = at(v, i, o);
  }
  if (vectors) *vectors = sorted;
  return w;
}

std::vector<long double> reference_eigenvalues(const problem& p) {
  const int n = p.n;
  const auto idx = [n](int i, int j) {
    return static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * n;
  };
  std::vector<long double> s(p.s.data(), p.s.data() + p.s.count()), u;
  const std::vector<long double> lambda = jacobi_eigenvalues(n, s, &u);
  std::vector<long double> x(u.size()), hx(u.size()), hp(u.size());
  for (int k = 0; k < n; ++k)
    for (int i = 0; i < n; ++i) x[idx(i, k)] = u[idx(i, k)] / std::sqrt(std::fabs(lambda[k]));
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) {
      long double t = 0.0L;
      for (int k = 0; k < n; ++k) t += static_cast<long double>(p.h(i + 1, k + 1)) * x[idx(k, j)];
      hx[idx(i, j)] = t;
    }
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) {
      long double t = 0.0L;
      for (int k = 0; k < n; ++k) t += x[idx(k, i)] * hx[idx(k, j)];
      hp[idx(i, j)] = t;
    }
  return jacobi_eigenvalues(n, hp);
}

// An overlap that is not positive definite: the Cholesky factorization fails
// and the canonical orthogonalization tells the same findings as the own
// solver (same indices; the values to 1e-10 or, below that, to the rounding
// of S) and gives its eigenvalues. The occupied levels and the band energy are
// also checked against the long-double reference. The molecule has atoms 1e-4
// Angstrom apart: S has eigenvalues -3.7e-5, -8.0e-6, -9.1e-7 and +4.9e-9, so
// its highest levels carry a relative error near 1e-7 in any double solver,
// and the own solver's fourth level is 3e-8 off (its band energy 4e-10): for
// it the own solver is the yardstick only to 1e-6. The synthetic overlaps
// have chosen negative eigenvalues, from tiny to all of them.
TEST(Lapack, IndefiniteOverlapTakesTheCanonicalWay) {
  struct tcase {
    const char* name;
    problem p;
    double own_tol;
  };
  tcase cases[] = {
      {"C O C N 1e-4 apart",
       from_xyz("4\nclose\nC 0 0 0\nO 1e-4 0 0\nC 0 1e-4 1e-4\nN 0.3 0.2 1e-4\n"), 1e-6},
      {"one negative", synthetic({1.3, 0.7, -1.234567e-3, 0.9, 1.1}, 5), 1e-10},
      {"two negatives", synthetic({-0.5, 2.0, 1.0, -0.25, 0.75, 1.5}, 6), 1e-10},
      {"tiny negative", synthetic({1.0, 0.8, -2e-5, 1.2, 0.9, 1.1, 0.7}, 7), 1e-10},
      {"all negative", synthetic({-1.0, -2.0, -0.5}, 8), 1e-10},
  };
  for (tcase& t : cases) {
    SCOPED_TRACE(t.name);
    const int n = t.p.n, el = t.p.electrons;
    const solution own = solve(solver::own, t.p);
    const solution lap = solve(solver::lapack, t.p);
    ASSERT_FALSE(own.told.empty());
    double s_max = 0.0;
    for (std::size_t k = 0; k < t.p.s.count(); ++k)
      s_max = std::max(s_max, std::fabs(t.p.s.data()[k]));
    expect_same_findings(lap, own, 2.0 * n * eps * s_max);
    EXPECT_LE(worst_scaled(lap.val, own.val), t.own_tol);
    EXPECT_LE(scaled(band_energy(lap.val, el), band_energy(own.val, el)), t.own_tol);
    for (int k = 1; k < n; ++k) EXPECT_LE(lap.val(k), lap.val(k + 1)) << "k=" << k;

    const std::vector<long double> ref = reference_eigenvalues(t.p);
    long double ref_band = 0.0L;
    for (int k = 1; occupation(el, k) > 0.0; ++k) {
      const long double want = ref[static_cast<std::size_t>(k - 1)];
      ref_band += occupation(el, k) * want;
      EXPECT_LE(scaled(lap.val(k), static_cast<double>(want)), 1e-10) << "level " << k;
    }
    EXPECT_LE(scaled(band_energy(lap.val, el), static_cast<double>(ref_band)), 1e-10);
  }
}

// An eigenvalue of S exactly zero: told as the own solver tells it, and the
// results are not finite.
TEST(Lapack, ZeroOverlapEigenvalueIsToldAndNotFinite) {
  struct tcase {
    int n;
    std::vector<double> lower;
  };
  const tcase cases[] = {
      {2, {1.0, 1.0, 1.0}},                 // two identical basis functions
      {1, {-0.0}},                          // not below zero
      {3, {1.0, 0.0, 0.0, 0.0, 0.0, 2.0}},  // diag(1, 0, 2)
      {3, {-1.0, 0.0, 0.0, 0.0, 0.0, 1.0}}  // diag(-1, 0, 1): one negative, one zero
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(testing::Message() << "n=" << t.n << " S(1,1)=" << t.lower[0]);
    problem p = from_lower(t.n, t.lower, 11);
    const solution own = solve(solver::own, p);
    const solution lap = solve(solver::lapack, p);
    ASSERT_FALSE(own.told.empty());
    EXPECT_EQ(own.told.back().second, 0.0);
    expect_same_findings(lap, own);
    EXPECT_FALSE(all_finite(lap.val));
    EXPECT_FALSE(std::isfinite(band_energy(lap.val, p.electrons)));
  }
}

// Only the lower triangles of H and S are read: NaN in the strict upper ones
// changes no bit, on the Cholesky path and the canonical one. NaN in a lower
// triangle gives NaN, is never handed to LAPACK, and tells nothing.
TEST(Lapack, ReadsTheLowerTriangles) {
  struct tcase {
    const char* name;
    problem p;
  };
  tcase cases[] = {{"glycine", from_file("molecules/glycine.xyz")},
                   {"indefinite", synthetic({1.3, 0.7, -1.234567e-3, 0.9, 1.1}, 5)}};
  for (tcase& t : cases) {
    SCOPED_TRACE(t.name);
    const int n = t.p.n;
    const solution base = solve(solver::lapack, t.p);
    problem up{n, t.p.electrons, clone(t.p.s), clone(t.p.h)};
    for (int j = 2; j <= n; ++j)
      for (int i = 1; i < j; ++i) up.s(i, j) = nan, up.h(i, j) = nan;
    const solution r = solve(solver::lapack, up);
    EXPECT_EQ(diff(r.val, base.val), "");
    EXPECT_EQ(diff(r.vec, base.vec), "");
    EXPECT_EQ(r.told.size(), base.told.size());

    for (bool in_s : {false, true}) {
      problem low{n, t.p.electrons, clone(t.p.s), clone(t.p.h)};
      (in_s ? low.s : low.h)(n, 1) = nan;
      const solution q = solve(solver::lapack, low);
      EXPECT_TRUE(std::isnan(q.val(1)) && std::isnan(q.val(n))) << (in_s ? "S" : "H");
      EXPECT_TRUE(std::isnan(q.vec(1, 1)) && std::isnan(q.vec(n, n))) << (in_s ? "S" : "H");
      EXPECT_TRUE(q.told.empty()) << (in_s ? "S" : "H");
    }
  }
}

// One scratch through orders that grow, shrink, repeat and take either path
// gives the bits of a fresh solution each time.
TEST(Lapack, KeptScratchGivesTheBitsOfAFreshOne) {
  std::vector<problem> seq;
  for (const char* name : {"water", "benzene", "h_atom", "glycine"})
    seq.push_back(from_file("molecules/" + std::string(name) + ".xyz"));
  seq.push_back(synthetic({1.3, 0.7, -1.234567e-3, 0.9, 1.1}, 5));
  seq.push_back(from_file("molecules/water.xyz"));
  seq.push_back(synthetic({-0.5, 2.0, 1.0, -0.25, 0.75, 1.5}, 6));
  seq.push_back(from_file("molecules/tridecane.xyz"));
  tb::lapack_scratch kept;
  for (problem& p : seq) {
    SCOPED_TRACE(testing::Message() << "n=" << p.n);
    const solution k = solve(solver::lapack, p, &kept);
    EXPECT_EQ(kept.order, p.n);
    const solution fresh = solve(solver::lapack, p);
    EXPECT_EQ(diff(k.val, fresh.val), "");
    EXPECT_EQ(diff(k.vec, fresh.vec), "");
    EXPECT_EQ(k.told, fresh.told);
  }
}

}  // namespace

// Below 320 orbitals one dsygvd call; from there the tiled solution, every
// step on the pool: the bits of one thread, whatever the number of threads,
// and the canonical way where S is not positive definite.
TEST(Lapack, ThreadsGiveTheBitsOfOneCall) {
  auto chain = tbtest::hetero_chain(42);  // 254 orbitals
  tbtest::perturb(chain, 9, 0.03);
  std::vector<problem> problems;
  problems.push_back(from_xyz(tbtest::to_xyz(chain, "chain42")));  // dsygvd: below the tiles
  problems.push_back(from_xyz(tbtest::to_xyz(tbtest::hetero_chain(70), "chain70")));  // 422
  // Positive definite, 333: the last block of 32 reflectors holds 12.
  std::vector<double> definite(333);
  for (int i = 0; i < 333; ++i) definite[i] = 0.5 + 0.37 * i / 333 + 0.01 * (i % 13);
  problems.push_back(synthetic(definite, 29));
  std::vector<double> indefinite(340, 1.0);  // tiled from 320 orbitals
  indefinite[3] = -0.25, indefinite[100] = 1e-3;
  problems.push_back(synthetic(indefinite, 17));
  for (problem& p : problems) {
    SCOPED_TRACE(p.n);
    const solution one = solve(solver::lapack, p);
    for (int threads : {2, 3, 8}) {
      SCOPED_TRACE(threads);
      tb::thread_pool pool(threads);
      tb::lapack_scratch kept;
      for (int round = 0; round < 2; ++round) {
        const solution r = solve(solver::lapack, p, &kept, &pool);
        EXPECT_EQ(diff(r.val, one.val), "") << "eig_val";
        EXPECT_EQ(diff(r.vec, one.vec), "") << "eig_vec";
        EXPECT_EQ(r.told, one.told);
      }
    }
  }
}
