// enonort: H C = S C diag(eps) by canonical orthogonalization. Checked by the
// invariants C^T S C = 1 and C^T H C = diag(eps) on real molecules, by closed
// forms (S = I, n = 1), by what it may and may not read, by the messages of an
// overlap that is not positive definite, and bit for bit against the steps
// composed here from tred2 and tql2 (the oracle for faster products).
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "core/state.hpp"
#include "driver/exit_status.hpp"
#include "electronic/blocks.hpp"
#include "forces/force.hpp"
#include "linalg/eigen.hpp"
#include "linalg/enonort.hpp"
#include "support/support.hpp"

namespace {

using tb::rmat;
using tb::rvec;

constexpr double eps = std::numeric_limits<double>::epsilon();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

using tbtest::rng;

rmat clone(const rmat& a) {
  rmat c("clone", a.rows(), a.cols());
  for (std::size_t k = 0; k < a.count(); ++k) c.data()[k] = a.data()[k];
  return c;
}

rmat random_symmetric(int n, std::uint64_t seed) {
  rng r(seed);
  rmat m("h", n, n);
  for (int j = 1; j <= n; ++j)
    for (int i = j; i <= n; ++i) m(i, j) = m(j, i) = r.next();
  return m;
}

rmat diagonal(const std::vector<double>& v) {
  const int n = static_cast<int>(v.size());
  rmat m("s", n, n);
  m.fill(0.0);
  for (int i = 1; i <= n; ++i) m(i, i) = v[i - 1];
  return m;
}

// Q diag(lambda) Q^T with Q = I - 2 v v^T / v^T v, in long double, and the
// same with |lambda|: the overlap and its matrix absolute value.
struct rotated {
  rmat s, abs_s;
};
rotated with_eigenvalues(const std::vector<double>& lambda, std::uint64_t seed) {
  const int n = static_cast<int>(lambda.size());
  const tbtest::random_reflection q(n, seed);
  rotated out{rmat("s", n, n), rmat("abs_s", n, n)};
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i <= n; ++i) {
      long double t = 0, a = 0;
      for (int k = 1; k <= n; ++k) {
        t += q(i, k) * lambda[k - 1] * q(j, k);
        a += q(i, k) * std::fabs(lambda[k - 1]) * q(j, k);
      }
      out.s(i, j) = static_cast<double>(t);
      out.abs_s(i, j) = static_cast<double>(a);
    }
  // Exactly symmetric, as the overlap builder gives it.
  for (int j = 1; j <= n; ++j)
    for (int i = j + 1; i <= n; ++i) out.s(j, i) = out.s(i, j), out.abs_s(j, i) = out.abs_s(i, j);
  return out;
}

struct solution {
  rvec val;
  rmat vec;
  std::string out;   // console output
  std::string rest;  // standard input left unread
};

solution run(int n, rmat& h, rmat& s, const std::string& input = "first\nsecond\nthird\n") {
  tb::common_var cv;
  cv.wfunc_count = n;
  tbtest::fake_console c(input);
  solution r{rvec("eig_val", n), rmat("eig_vec", n, n), "", ""};
  tb::enonort(cv.wfunc_count, c.con, r.val, h, s, r.vec);
  r.out = c.out.str();
  std::getline(c.in, r.rest, '\0');
  return r;
}

// The steps composed directly: S = U diag(s) U^T, X = U |s|^(-1/2),
// H' = X^T (H X) from its upper triangle, Y from H', C = X Y; every sum over k
// ascending. enonort must give these bits.
solution composed(const rmat& h, const rmat& s) {
  const int n = h.rows();
  solution r{rvec("eig_val", n), rmat("eig_vec", n, n), "", ""};
  rmat x = clone(s), hx("hx", n, n), hp("hp", n, n);
  rvec off("off", n);
  int ierr = 0;
  tb::tred2(n, n, r.val, off, x);
  tb::tql2(n, n, r.val, off, x, ierr);
  for (int k = 1; k <= n; ++k)
    for (int i = 1; i <= n; ++i) x(i, k) = x(i, k) / std::sqrt(std::fabs(r.val(k)));
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) {
      double t = 0.0;
      for (int k = 1; k <= n; ++k) t = t + h(j, k) * x(k, i);
      hx(j, i) = t;
    }
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i <= j; ++i) {
      double t = 0.0;
      for (int k = 1; k <= n; ++k) t = t + x(k, i) * hx(k, j);
      hp(i, j) = hp(j, i) = t;
    }
  tb::tred2(n, n, r.val, off, hp);
  tb::tql2(n, n, r.val, off, hp, ierr);
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i <= n; ++i) {
      double t = 0.0;
      for (int k = 1; k <= n; ++k) t = t + x(i, k) * hp(k, j);
      r.vec(i, j) = t;
    }
  return r;
}

bool same_bits(const double* a, const double* b, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k)
    if (std::bit_cast<std::uint64_t>(a[k]) != std::bit_cast<std::uint64_t>(b[k])) return false;
  return true;
}
bool same_bits(const rmat& a, const rmat& b) { return same_bits(a.data(), b.data(), a.count()); }
bool same_result(const solution& a, const solution& b) {
  return same_bits(a.val.data(), b.val.data(), a.val.size()) && same_bits(a.vec, b.vec);
}

double max_abs(const rmat& a) {
  double m = 0.0;
  for (std::size_t k = 0; k < a.count(); ++k) m = std::max(m, std::fabs(a.data()[k]));
  return m;
}

// Smallest eigenvalue of S: the condition the working precision depends on.
double smallest_eigenvalue(const rmat& s) {
  const int n = s.rows();
  rmat z = clone(s);
  rvec d("d", n), e("e", n);
  int ierr = 0;
  tb::tred2(n, n, d, e, z);
  tb::tql2(n, n, d, e, z, ierr);
  return d(1);
}

void expect_ascending(const rvec& v) {
  for (int k = 1; k < v.size(); ++k) EXPECT_LE(v(k), v(k + 1)) << "k=" << k;
}

// ---------------------------------------------------------------------------

// S = I: X is the identity exactly, so the result is the symmetric solution
// of H itself, bit for bit.
TEST(Enonort, IdentityOverlapGivesTheSymmetricSolution) {
  for (int n : {1, 2, 4, 9}) {
    rmat h = random_symmetric(n, 40 + n);
    rmat s = diagonal(std::vector<double>(n, 1.0));
    const solution r = run(n, h, s);
    rmat z = clone(h);
    rvec d("d", n), e("e", n);
    int ierr = 0;
    tb::tred2(n, n, d, e, z);
    tb::tql2(n, n, d, e, z, ierr);
    for (int k = 1; k <= n; ++k) {
      EXPECT_EQ(r.val(k), d(k)) << "n=" << n << " k=" << k;
      for (int i = 1; i <= n; ++i) EXPECT_EQ(r.vec(i, k), z(i, k)) << "n=" << n;
    }
    EXPECT_EQ(r.out, "");
  }
}

// n = 1: eps = H/S (to rounding: it is formed as (1/sqrt S) H (1/sqrt S)) and
// C = 1/sqrt(S) exactly.
TEST(Enonort, OrderOneClosedForm) {
  struct tcase {
    double h, s;
  };
  const tcase cases[] = {{-13.6, 1.0}, {2.5, 4.0}, {-0.7, 0.37}, {0.0, 2.0}, {1e3, 1e-6}};
  for (const auto& t : cases) {
    rmat h("h", 1, 1), s("s", 1, 1);
    h(1, 1) = t.h, s(1, 1) = t.s;
    const solution r = run(1, h, s);
    EXPECT_NEAR(r.val(1), t.h / t.s, 2 * eps * std::fabs(t.h / t.s)) << t.h << "/" << t.s;
    EXPECT_EQ(r.vec(1, 1), 1.0 / std::sqrt(t.s)) << t.s;
    EXPECT_EQ(r.out, "");
  }
}

TEST(Enonort, NothingForAnEmptyBasis) {
  rmat h("h", 1, 1), s("s", 1, 1);
  h(1, 1) = 5.0, s(1, 1) = 6.0;
  tb::common_var cv;
  cv.wfunc_count = 0;
  tbtest::fake_console c("");
  rvec val("eig_val", 1);
  rmat vec("eig_vec", 1, 1);
  val(1) = 7.0, vec(1, 1) = 8.0;
  EXPECT_NO_THROW(tb::enonort(cv.wfunc_count, c.con, val, h, s, vec));
  EXPECT_EQ(val(1), 7.0);
  EXPECT_EQ(vec(1, 1), 8.0);
  EXPECT_EQ(c.out.str(), "");
}

// Overlap and Hamiltonian of real molecules. C^T S C = 1 and C^T H C =
// diag(eps) within 4 n eps max|.| / s_min (X carries 1/sqrt(s_min) into each
// side; the most seen is below one such unit); hmat and smat come back bit for
// bit; nothing is written or read; and the bits are those of the composed steps.
class EnonortMolecule : public ::testing::TestWithParam<const char*> {};

TEST_P(EnonortMolecule, SatisfiesTheGeneralizedProblem) {
  tb::state st;
  tbtest::load_molecule(st, tbtest::read_file(tbtest::data_path(GetParam())));
  const int n = st.wfunc_count;
  ASSERT_GT(n, 1);
  rmat s("smat", n, n), h("hmat", n, n);
  tb::build_s(st, s);
  tb::build_h(st, h, s);
  const rmat s0 = clone(s), h0 = clone(h);

  tb::common_var& cv = st;
  tbtest::fake_console c("keep\n");
  solution r{rvec("eig_val", n), rmat("eig_vec", n, n), "", ""};
  tb::enonort(cv.wfunc_count, c.con, r.val, h, s, r.vec);
  EXPECT_EQ(c.out.str(), "");
  std::string rest;
  std::getline(c.in, rest, '\0');
  EXPECT_EQ(rest, "keep\n");

  EXPECT_TRUE(same_bits(h, h0)) << "hmat changed";
  EXPECT_TRUE(same_bits(s, s0)) << "smat changed";
  expect_ascending(r.val);
  const double smin = smallest_eigenvalue(s0);
  ASSERT_GT(smin, 0.0);
  EXPECT_LE(tbtest::congruence_error(r.vec, s0, nullptr), 4.0 * n * eps * max_abs(s0) / smin);
  EXPECT_LE(tbtest::congruence_error(r.vec, h0, &r.val), 4.0 * n * eps * max_abs(h0) / smin);

  const solution ref = composed(h0, s0);
  EXPECT_TRUE(same_result(r, ref)) << "differs from the composed steps";
}

INSTANTIATE_TEST_SUITE_P(Molecules, EnonortMolecule,
                         ::testing::Values("molecules/water.xyz", "molecules/n2o.xyz",
                                           "molecules/hcn.xyz", "molecules/glycine.xyz",
                                           "molecules/benzene.xyz", "molecules/tridecane.xyz"));

// Only the lower triangle and diagonal of smat enter: NaN in its strict upper
// triangle changes no bit (and comes back in place). Every element of hmat,
// and every lower or diagonal element of smat, does enter.
TEST(Enonort, ReadsLowerSAndAllOfH) {
  tb::state st;
  tbtest::load_molecule(st, tbtest::read_file(tbtest::data_path("molecules/water.xyz")));
  const int n = st.wfunc_count;
  rmat s("smat", n, n), h("hmat", n, n);
  tb::build_s(st, s);
  tb::build_h(st, h, s);
  const solution base = run(n, h, s);

  rmat su = clone(s);
  for (int j = 2; j <= n; ++j)
    for (int i = 1; i < j; ++i) su(i, j) = nan;
  const rmat su0 = clone(su);
  EXPECT_TRUE(same_result(run(n, h, su), base));
  EXPECT_TRUE(same_bits(su, su0));

  for (int j = 1; j <= n; ++j)
    for (int i = 1; i <= n; ++i) {
      rmat hp = clone(h);
      hp(i, j) = hp(i, j) + 1e-3;
      EXPECT_FALSE(same_result(run(n, hp, s), base)) << "H(" << i << "," << j << ") unread";
      rmat sp = clone(s);
      sp(i, j) = sp(i, j) + 1e-3;
      if (i >= j)
        EXPECT_FALSE(same_result(run(n, h, sp), base)) << "S(" << i << "," << j << ") unread";
      else
        EXPECT_TRUE(same_result(run(n, h, sp), base)) << "S(" << i << "," << j << ") read";
    }
}

// An overlap that is not positive definite: one line per negative eigenvalue,
// in index order, each followed by one wait; then the solution goes on with
// |s_k|, so C^T |S| C = 1 while C^T H C = diag(eps) still holds.
TEST(Enonort, NegativeOverlapEigenvaluesAreReportedAndFlipped) {
  struct tcase {
    std::vector<double> s;
    std::string out;
  };
  const tcase cases[] = {
      {{-4.0}, " Error S<0.           1  -4.0000000000000000E+000\n"},
      {{2.0, -0.0625, 1.0}, " Error S<0.           1  -6.2500000000000000E-002\n"},
      {{-1.5, 3.0, -0.25, 0.5},
       " Error S<0.           1  -1.5000000000000000E+000\n"
       " Error S<0.           2  -2.5000000000000000E-001\n"},
  };
  for (const auto& t : cases) {
    const int n = static_cast<int>(t.s.size());
    rmat s = diagonal(t.s), h = random_symmetric(n, 70 + n);
    const rmat s0 = clone(s), h0 = clone(h);
    std::vector<double> abs_s;
    for (double v : t.s) abs_s.push_back(std::fabs(v));
    const solution r = run(n, h, s, "1\n2\n3\n");
    EXPECT_EQ(r.out, t.out);
    const std::string rests[] = {"1\n2\n3\n", "2\n3\n", "3\n"};
    EXPECT_EQ(r.rest, rests[std::count(t.out.begin(), t.out.end(), '\n')]) << t.out;
    EXPECT_TRUE(same_bits(s, s0));
    EXPECT_TRUE(same_bits(h, h0));
    expect_ascending(r.val);
    const double kappa = *std::max_element(abs_s.begin(), abs_s.end()) /
                         *std::min_element(abs_s.begin(), abs_s.end());
    const double tol = 8.0 * n * eps * kappa * std::max(1.0, max_abs(h0));
    EXPECT_LE(tbtest::congruence_error(r.vec, diagonal(abs_s), nullptr), tol);
    EXPECT_LE(tbtest::congruence_error(r.vec, h0, &r.val), tol);
    if (n == 1) {
      EXPECT_EQ(r.val(1), h0(1, 1) / 4.0);
      EXPECT_EQ(r.vec(1, 1), 0.5);
    }
  }
}

// The same with a full S whose negative eigenvalue comes out of the iteration.
TEST(Enonort, RotatedOverlapWithOneNegativeEigenvalue) {
  const rotated m = with_eigenvalues({1.3, 0.7, -1.234567e-3, 0.9, 1.1}, 5);
  const int n = 5;
  rmat s = clone(m.s), h = random_symmetric(n, 9);
  const rmat h0 = clone(h);
  const solution r = run(n, h, s, "x\ny\n");
  EXPECT_TRUE(
      std::regex_match(r.out, std::regex(" Error S<0\\.           1  -1\\.23456[0-9]{11}E-003\n")))
      << r.out;
  EXPECT_EQ(r.rest, "y\n");
  expect_ascending(r.val);
  const double tol = 8.0 * n * eps * 1.3 / 1.234567e-3;
  EXPECT_LE(tbtest::congruence_error(r.vec, m.abs_s, nullptr), tol);
  EXPECT_LE(tbtest::congruence_error(r.vec, h0, &r.val), tol);
  EXPECT_TRUE(same_result(r, composed(h0, m.s)));
}

// The wait needs a line: at the end of input the run stops, after the message.
TEST(Enonort, WaitAtEndOfInputStopsTheRun) {
  rmat s = diagonal({1.0, -0.5}), h = random_symmetric(2, 3);
  tb::common_var cv;
  cv.wfunc_count = 2;
  tbtest::fake_console c("");
  rvec val("eig_val", 2);
  rmat vec("eig_vec", 2, 2);
  try {
    tb::enonort(cv.wfunc_count, c.con, val, h, s, vec);
    ADD_FAILURE() << "no stop at end of input";
  } catch (const tb::input_ended&) {
  }
  EXPECT_EQ(c.out.str(), " Error S<0.           1  -5.0000000000000000E-001\n");
}

// An eigenvalue of S exactly zero: reported as " Error S=0." with one wait,
// The QL iterations fail on finite matrices whose entries come near the
// largest double (their shifts overflow). enonort tells which problem failed
// and where; the console (the programs) says nothing and waits for nothing,
// and the library's list keeps it apart from its warnings. Values that are
// not finite always fail and are not told: the energy is not finite then.
TEST(Enonort, AFailureToConvergeOnFiniteValuesIsTold) {
  const int n = 3;
  const auto scaled = [&](double f) {
    rmat m = random_symmetric(n, 5);
    for (std::size_t k = 0; k < m.count(); ++k) m.data()[k] *= f;
    return m;
  };
  const rmat identity = diagonal({1.0, 1.0, 1.0});
  struct tcase {
    const char* name;
    rmat h, s;
    std::string told;  // what the list keeps, or nothing
  };
  tcase cases[] = {
      {"huge overlap", random_symmetric(n, 3), scaled(1.7e308),
       "eigenvalue 1 of the overlap matrix (order 3)"},
      {"huge Hamiltonian", scaled(1.7e308), clone(identity),
       "eigenvalue 1 of the orthogonalized Hamiltonian (order 3)"},
      {"NaN in the Hamiltonian", scaled(nan), clone(identity), ""},
      {"an ordinary problem", random_symmetric(n, 3), clone(identity), ""},
  };
  for (tcase& c : cases) {
    SCOPED_TRACE(c.name);
    const solution quiet = run(n, c.h, c.s, "");
    EXPECT_EQ(quiet.out, "");
    tb::warning_list found;
    rvec val("eig_val", n);
    rmat vec("eig_vec", n, n);
    tb::enonort(n, found, val, c.h, c.s, vec);
    if (c.told.empty()) {
      EXPECT_TRUE(found.failures.empty()) << found.failures.front();
    } else {
      ASSERT_EQ(found.failures.size(), 1u);
      EXPECT_NE(found.failures[0].find(c.told), std::string::npos) << found.failures[0];
      EXPECT_NE(found.failures[0].find("did not converge"), std::string::npos);
    }
  }
}

// Through a force call, with on-site energies near the largest double: the
// failure reaches the caller's list, and the recorded findings of the
// Hessian's threads carry it in order.
TEST(Enonort, AFailureToConvergeReachesTheForceCallersList) {
  tb::state s;
  tbtest::load_molecule(s, tbtest::read_file(tbtest::data_path("molecules/methane.xyz")));
  s.h(1, 1) = s.h(2, 1) = s.h(2, 2) = 8e307;
  tb::recorded_findings rec;
  tb::warning_list found;
  double E = 0;
  tb::force_workspace ws;
  tb::force(s, rec, E, ws, {tb::force_method::finite_difference, tb::eigen_solver::householder_ql});
  rec.overlap_not_positive(2, -1.0);  // the order of findings is kept
  rec.replay(found);
  ASSERT_EQ(found.failures.size(), 1u);
  EXPECT_NE(found.failures[0].find("orthogonalized Hamiltonian (order 8)"), std::string::npos)
      << found.failures[0];
  ASSERT_EQ(found.messages.size(), 1u);
  EXPECT_NE(found.messages[0].find("eigenvalue 2 is -1"), std::string::npos);
  tb::free_state(s);
}

// then left to divide by zero (the result is not finite; hmat and smat still
// come back as they were). Two identical basis functions give S = [[1,1],
// [1,1]], for which the QL rotation cancels exactly.
TEST(Enonort, ZeroOverlapEigenvalueIsReported) {
  struct tcase {
    std::vector<double> lower;  // S column by column, lower triangle
    std::string out;
  };
  const tcase cases[] = {
      {{1.0, 1.0, 1.0}, " Error S=0.           1   0.0000000000000000E+000\n"},
      {{-0.0}, " Error S=0.           1  -0.0000000000000000E+000\n"},  // not below zero
      {{1.0, 0.0, 0.0, 0.0, 0.0, 2.0}, " Error S=0.           1   0.0000000000000000E+000\n"},
      {{-1.0, 0.0, 0.0, 0.0, 0.0, 1.0},
       " Error S<0.           1  -1.0000000000000000E+000\n"
       " Error S=0.           2   0.0000000000000000E+000\n"},
  };
  for (const auto& t : cases) {
    const int n = t.lower.size() == 1 ? 1 : t.lower.size() == 3 ? 2 : 3;
    rmat s("s", n, n);
    for (int j = 1, q = 0; j <= n; ++j)
      for (int i = j; i <= n; ++i, ++q) s(i, j) = s(j, i) = t.lower[q];
    rmat h = random_symmetric(n, 11);
    const rmat s0 = clone(s), h0 = clone(h);
    const solution r = run(n, h, s, "1\n2\n3\n");
    EXPECT_EQ(r.out, t.out);
    EXPECT_EQ(r.rest, std::count(t.out.begin(), t.out.end(), '\n') == 1 ? "2\n3\n" : "3\n");
    EXPECT_TRUE(same_bits(s, s0));
    EXPECT_TRUE(same_bits(h, h0));
    bool finite = true;
    for (int k = 1; k <= n; ++k) finite = finite && std::isfinite(r.val(k));
    EXPECT_FALSE(finite) << t.out;
  }
}

}  // namespace
