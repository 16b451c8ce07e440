// The forces against the energy, their invariants, and the pulling pairs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "forces/force.hpp"
#include "support/support.hpp"

namespace {

std::string molecule(const std::string& name) {
  return tbtest::read_file(tbtest::data_path("molecules/" + name + ".xyz"));
}

double energy(tb::state& s) {
  tbtest::fake_console c;
  double E = 0;
  // force restores the coordinates only up to rounding: evaluate on a copy.
  tb::rvec* q[3] = {&s.x, &s.y, &s.z};
  std::vector<double> keep;
  for (auto* v : q)
    for (int a = 1; a <= s.at_count; ++a) keep.push_back((*v)(a));
  tb::force(s, c.con, E);
  std::size_t k = 0;
  for (auto* v : q)
    for (int a = 1; a <= s.at_count; ++a) (*v)(a) = keep[k++];
  return E;
}

struct fd_case {
  const char* name;
  double tol;  // eV/Angstrom
};

// The central difference with step 1e-5 has a truncation error of
// (h^2/6) E''' ~ 1e-9 and a rounding error of 1e-14 eV / 1e-5 = 1e-9.
// What remains is the force's own error: the one-sided 1e-7 step leaves
// (h/2) E'' ~ 1e-6 per component, and the rounding of each matrix element
// divided by 1e-7 leaves ~1e-8 for H and C, but up to 1e-4 for the p-p
// integrals of N-O, C-N and C-O pairs, whose close exponents make the general
// expressions cancel even in extended precision.
const fd_case kCases[] = {
    {"h2", 1e-5},           {"water", 1e-5}, {"methane", 1e-5}, {"ammonia", 1e-5},
    {"n2", 1e-5},           {"o2", 1e-5},    {"benzene", 1e-5}, {"octane", 1e-5},
    {"formaldehyde", 2e-4}, {"hcn", 2e-4},   {"n2o", 2e-4},     {"hydroxylamine", 2e-4},
    {"glycine", 2e-4},
};

void PrintTo(const fd_case& c, std::ostream* os) { *os << c.name; }

class ForceVsEnergy : public ::testing::TestWithParam<fd_case> {};

}  // namespace

TEST_P(ForceVsEnergy, CentralDifferenceOfTheEnergy) {
  const fd_case c = GetParam();
  tb::state s;
  tbtest::load_molecule(s, molecule(c.name));
  tbtest::fake_console con;
  double E = 0;
  tb::force(s, con.con, E);
  const int n = s.at_count;
  std::vector<double> f;
  for (int a = 1; a <= n; ++a) f.insert(f.end(), {s.fx(a), s.fy(a), s.fz(a)});
  const double h = 1e-5;
  double worst = 0;
  for (int a = 1; a <= n; ++a) {
    tb::rvec* q[3] = {&s.x, &s.y, &s.z};
    for (int k = 0; k < 3; ++k) {
      const double q0 = (*q[k])(a);
      (*q[k])(a) = q0 + h;
      const double ep = energy(s);
      (*q[k])(a) = q0 - h;
      const double em = energy(s);
      (*q[k])(a) = q0;
      const double fd = -(ep - em) / (2 * h);
      const double got = f[static_cast<std::size_t>(3 * (a - 1) + k)];
      EXPECT_NEAR(got, fd, c.tol) << "atom " << a << " axis " << k;
      worst = std::max(worst, std::fabs(got - fd));
    }
  }
  std::printf("largest deviation from the central difference, %s: %.3g eV/Angstrom\n", c.name,
              worst);
}

INSTANTIATE_TEST_SUITE_P(Molecules, ForceVsEnergy, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Force, SumsToZeroAndFollowsRenumbering) {
  for (const char* name : {"benzene", "glycine"}) {
    SCOPED_TRACE(name);
    const std::string text = molecule(name);
    tb::state s;
    tbtest::load_molecule(s, text);
    tbtest::fake_console c;
    double E = 0;
    tb::force(s, c.con, E);
    const int n = s.at_count;
    // Each one-sided component carries ~1e-6 of finite-difference error.
    double sum[3] = {0, 0, 0};
    for (int a = 1; a <= n; ++a) sum[0] += s.fx(a), sum[1] += s.fy(a), sum[2] += s.fz(a);
    for (double v : sum) EXPECT_NEAR(v, 0.0, 1e-5 * n);
    // The same molecule with its atom lines reversed.
    tb::state r;
    tbtest::load_molecule(r, tbtest::reversed_atoms(text));
    double Er = 0;
    tb::force(r, c.con, Er);
    EXPECT_NEAR(Er, E, 1e-12 * std::fabs(E));
    for (int a = 1; a <= n; ++a) {
      const int b = n + 1 - a;
      EXPECT_NEAR(r.fx(b), s.fx(a), 2e-4) << a;
      EXPECT_NEAR(r.fy(b), s.fy(a), 2e-4) << a;
      EXPECT_NEAR(r.fz(b), s.fz(a), 2e-4) << a;
      EXPECT_NEAR(r.frepx(b), s.frepx(a), 1e-12) << a;
    }
  }
}

TEST(Force, OneAtomHasNoElectronicForce) {
  for (const char* el : {"H", "O"}) {
    tb::state s;
    tbtest::load_molecule(s, std::string("1\nt\n") + el + " 0.5 0.25 -1\n");
    tbtest::fake_console c;
    double E = 1;
    tb::force(s, c.con, E);
    EXPECT_EQ(s.felx(1), 0.0);
    EXPECT_EQ(s.fely(1), 0.0);
    EXPECT_EQ(s.felz(1), 0.0);
    EXPECT_EQ(s.fx(1), 0.0);  // the pulling pairs name the missing atom 2 and are skipped
    EXPECT_EQ(c.out.str(), "");
  }
}

TEST(Force, TwoHydrogenAtomsAndTheOneSidedDifference) {
  tb::state s;
  tbtest::load_molecule(s, "2\nH2\nH 0 0 0\nH 1.5 0 0\n");
  tbtest::fake_console c;
  double E = 0;
  tb::force(s, c.con, E);
  EXPECT_GT(s.felx(1), 0.0);
  EXPECT_LT(s.felx(2), 0.0);
  EXPECT_NEAR(s.felx(1), -s.felx(2), 1e-6);
  // Moving an atom sideways by h lengthens the bond by h^2/(2r): a force of
  // order h of the same sign on both atoms, where a central difference gives 0.
  for (double v : {s.fely(1), s.fely(2), s.felz(1), s.felz(2)}) {
    EXPECT_LT(v, -1e-8);
    EXPECT_GT(v, -1e-6);
  }
}

TEST(Force, CoordinatesComeBackUpToRounding) {
  tb::state s;
  tbtest::load_molecule(s, molecule("glycine"));
  std::vector<double> before;
  for (int a = 1; a <= s.at_count; ++a) before.insert(before.end(), {s.x(a), s.y(a), s.z(a)});
  tbtest::fake_console c;
  double E = 0;
  tb::force(s, c.con, E);
  for (int a = 1; a <= s.at_count; ++a) {
    const double now[3] = {s.x(a), s.y(a), s.z(a)};
    for (int k = 0; k < 3; ++k) {
      const double q = before[static_cast<std::size_t>(3 * (a - 1) + k)];
      // (q + h) - h differs from q by at most one rounding of q + h.
      const double ulp = std::nextafter(std::fabs(q) + 1e-7, 1e300) - (std::fabs(q) + 1e-7);
      EXPECT_LE(std::fabs(now[k] - q), ulp) << a << " " << k;
    }
  }
}

TEST(Force, PullingPairs) {
  for (double f : {1.0, -1.0}) {
    SCOPED_TRACE(f);
    tb::state s;
    tbtest::load_molecule(s, "2\nH2\nH 0 0 0\nH 1.5 0 0\n");
    tbtest::fake_console c;
    double E0 = 0;
    tb::force(s, c.con, E0);
    const double fx1 = s.fx(1), fx2 = s.fx(2), fy1 = s.fy(1), fz2 = s.fz(2);
    tbtest::load_molecule(s = tb::state(), "2\nH2\nH 0 0 0\nH 1.5 0 0\n");
    s.ff12 = f;  // pair (na1, na2) = (2, 1)
    double E1 = 0;
    tb::force(s, c.con, E1);
    EXPECT_EQ(E1, E0);
    EXPECT_EQ(s.fx(1), fx1 - f);
    EXPECT_EQ(s.fx(2), fx2 + f);
    EXPECT_EQ(s.fy(1), fy1);
    EXPECT_EQ(s.fz(2), fz2);
    EXPECT_NEAR(s.fx(1) - s.felx(1) - s.frepx(1), -f, 1e-12);
    // Pairs 2 and 4 name atom 2 twice and are skipped whatever their magnitude.
    s.ff12 = 0, s.ff34 = 5, s.ff78 = 7;
    tb::force(s, c.con, E1);
    EXPECT_EQ(s.fx(1), fx1);
    EXPECT_EQ(s.fx(2), fx2);
  }
}

TEST(Force, PairsNamingMissingAtomsAreSkipped) {
  tb::state s;
  tbtest::load_molecule(s, "1\nt\nC 0 0 0\n");
  s.ff12 = s.ff34 = s.ff56 = s.ff78 = 3;
  s.na5 = -4, s.na6 = 100;
  tbtest::fake_console c;
  double E = 0;
  tb::force(s, c.con, E);
  EXPECT_EQ(s.fx(1), 0.0);
}

// The memory a force call is checked against covers the work arrays it keeps,
// for every method and eigensolver, and not by much more: an array added to
// the evaluation and not to its estimate would let the OOM killer in again.
TEST(Force, EvaluationBytesCoverTheWorkArrays) {
  const auto bytes_of = [](const tb::force_workspace& ws) {
    double b = 0;
    for (const tb::rmat* m :
         {&ws.arrays.dhmat, &ws.arrays.dsmat, &ws.arrays.eig_vec, &ws.arrays.dens, &ws.arrays.edens,
          &ws.arrays.hmat, &ws.arrays.hmat0, &ws.arrays.smat, &ws.arrays.smat0, &ws.eigen.s_saved,
          &ws.eigen.h_saved, &ws.eigen.h_ortho, &ws.eigen.hx_work, &ws.lapack.h_copy,
          &ws.lapack.s_copy, &ws.lapack.work_matrix})
      b += 8.0 * static_cast<double>(m->count());
    for (const tb::rvec* v : {&ws.arrays.eig_val, &ws.eigen.offdiag, &ws.lapack.work})
      b += 8.0 * v->size();
    b += 4.0 * ws.lapack.iwork.size();
    b += 8.0 * static_cast<double>(ws.arrays.pair_gradients.capacity());
    b += 8.0 * static_cast<double>(ws.lapack.reflector_t.capacity() + ws.lapack.saved.capacity());
    return b;
  };
  const tb::methods all[] = {
      {tb::force_method::finite_difference, tb::eigen_solver::householder_ql},
      {tb::force_method::analytic, tb::eigen_solver::householder_ql},
      {tb::force_method::finite_difference, tb::eigen_solver::lapack},
      {tb::force_method::analytic, tb::eigen_solver::lapack},
  };
  // 400 hydrogen atoms 1.6 Angstrom apart on a grid: n = 400, where the
  // n x n arrays (some 14 MB) outweigh a thread's packs.
  std::string grid = "400\ngrid\n";
  for (int i = 0; i < 400; ++i)
    grid += "H " + std::to_string(1.6 * (i % 8)) + " " + std::to_string(1.6 * (i / 8 % 8)) + " " +
            std::to_string(1.6 * (i / 64)) + "\n";
  for (const std::string& text : {molecule("water"), molecule("glycine"), grid})
    for (const tb::methods how : all) {
      SCOPED_TRACE(text.substr(0, text.find('\n', text.find('\n') + 1)) +
                   (how.solver == tb::eigen_solver::lapack ? " lapack" : "") +
                   (how.forces == tb::force_method::analytic ? " analytic" : ""));
      tb::state s;
      tbtest::load_molecule(s, text);
      tbtest::fake_console c;
      tb::force_workspace ws;
      ws.lapack_solve = tb::lapack_density;
      double E = 0;
      tb::force(s, c.con, E, ws, how);
      const double kept = bytes_of(ws);
      const double estimate = tb::evaluation_bytes(s.wfunc_count, s.at_count, how);
      EXPECT_GE(estimate, kept);
      // Beyond the arrays kept, a thread's packs and strips (about a MiB)
      // and, for the tiled LAPACK solution, the tridiagonal reduction's
      // panels and product terms while it runs (n^2 / 64 + 200 n doubles),
      // and what OpenBLAS keeps for the thread that calls it.
      const double n = s.wfunc_count;
      const double passing =
          how.solver == tb::eigen_solver::lapack && s.wfunc_count >= tb::tiled_order
              ? 8.0 * n * (n / 64.0 + 200.0) + tb::blas_thread_bytes(s.wfunc_count)
              : 0.0;
      EXPECT_LE(estimate, 1.05 * kept + (1.1 * (1 << 20)) + passing);
    }
}
