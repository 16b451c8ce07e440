// The binding energy: free atoms, the closed forms of H2, occupation, density
// matrices, and the pair repulsion.
#include <gtest/gtest.h>

#include <cmath>

#include "core/parallel.hpp"
#include "core/params.hpp"
#include "core/state.hpp"
#include "electronic/blocks.hpp"
#include "electronic/energy.hpp"
#include "electronic/repulsion.hpp"
#include "forces/rep_force.hpp"
#include "integrals/overlap.hpp"
#include "support/support.hpp"

namespace {

struct evaluated {
  double E = 0;
  std::string console;
};

// Builds S and H and evaluates the energy, leaving the work arrays in w.
evaluated evaluate(tb::state& s, tb::evaluation_arrays& w) {
  tbtest::fake_console c;
  tb::build_s(s, w.smat);
  tb::build_h(s, w.hmat, w.smat);
  evaluated r;
  tb::evaluate_energy(s, c.con, w, r.E);
  r.console = c.out.str();
  return r;
}

double energy_of(const std::string& xyz) {
  tb::state s;
  tbtest::load_molecule(s, xyz);
  tb::evaluation_arrays w(s.wfunc_count);
  return evaluate(s, w).E;
}

std::string molecule(const std::string& name) {
  return tbtest::read_file(tbtest::data_path("molecules/" + name + ".xyz"));
}

}  // namespace

TEST(Energy, EveryFreeAtomIsZero) {
  // S = 1 and a diagonal H: the occupied levels are the on-site energies that
  // the reference subtracts (N fills its degenerate p level with three).
  for (const char* el : {"H", "C", "N", "O"}) {
    SCOPED_TRACE(el);
    EXPECT_NEAR(energy_of(std::string("1\nt\n") + el + " 0.3 -1 2\n"), 0.0, 1e-13);
  }
}

TEST(Energy, HydrogenMoleculeClosedForms) {
  tb::state s;
  tbtest::load_molecule(s, "2\nH2\nH 0 0 0\nH 0 0 0.74\n");
  tb::evaluation_arrays w(2);
  const double E = evaluate(s, w).E;
  const double q = 0.74 * 2.456644;
  const double S12 = std::exp(-q) * (1 + q + q * q / 3);
  const double H12 = -10.7 * S12 * 1.68 * std::exp(-0.13 * (0.74 - 0.75));
  const double e1 = (-10.7 + H12) / (1 + S12), e2 = (-10.7 - H12) / (1 - S12);
  const double erep = 0.78 * std::exp(-6.84 * (0.74 - 0.75));
  const double tol = 1e-13;
  EXPECT_NEAR(w.eig_val(1), e1, tol * std::fabs(e1));
  EXPECT_NEAR(w.eig_val(2), e2, tol * std::fabs(e2));
  EXPECT_LT(w.eig_val(1), w.eig_val(2));
  for (int i = 1; i <= 2; ++i)
    for (int j = 1; j <= 2; ++j) {
      EXPECT_NEAR(w.dens(i, j), 1 / (1 + S12), tol);
      EXPECT_NEAR(w.edens(i, j), e1 / (1 + S12), tol * 10);
    }
  EXPECT_NEAR(E, erep + 2 * e1 + 2 * 10.7, 1e-12);
  EXPECT_LT(E, 0.0);
}

TEST(Energy, CopiesAndInputsSurviveTheEigenSolution) {
  tb::state s;
  tbtest::load_molecule(s, molecule("glycine"));
  const int n = s.wfunc_count;
  tb::evaluation_arrays w(n);
  evaluate(s, w);
  tb::rmat S("S", n, n), H("H", n, n);
  tb::build_s(s, S);
  tb::build_h(s, H, S);
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i <= n; ++i) {
      ASSERT_EQ(w.smat0(i, j), S(i, j));
      ASSERT_EQ(w.hmat0(i, j), H(i, j));
      ASSERT_EQ(w.smat(i, j), S(i, j));
      ASSERT_EQ(w.hmat(i, j), H(i, j));
    }
}

TEST(Energy, DensityCountsTheElectrons) {
  // tr(P S) is the number of electrons; an odd count fills one orbital singly.
  for (const char* xyz :
       {"2\nCH\nH 0 0 0\nC 1.09 0 0\n", "3\nwater\nO 0 0 0\nH 0 0 0.9572\nH 0.9266 0 -0.24\n",
        "2\nNO\nN 0 0 0\nO 0 0 1.15\n"}) {
    SCOPED_TRACE(xyz);
    tb::state s;
    tbtest::load_molecule(s, xyz);
    const int n = s.wfunc_count;
    tb::evaluation_arrays w(n);
    const double E = evaluate(s, w).E;
    double electrons = 0, band = 0;
    for (int j = 1; j <= n; ++j)
      for (int i = 1; i <= n; ++i) {
        electrons += w.dens(i, j) * w.smat0(j, i);
        band += w.edens(i, j) * w.smat0(j, i);
      }
    EXPECT_NEAR(electrons, s.el_count, 1e-12 * n);
    // tr(W S) is the band energy sum f_k e_k.
    double fe = 0;
    for (int m = s.el_count, k = 1; m > 0; m -= 2, ++k) fe += (m >= 2 ? 2 : 1) * w.eig_val(k);
    EXPECT_NEAR(band, fe, 1e-11 * std::fabs(fe));
    double e_rep = 0;
    tbtest::fake_console c;
    tb::ener_rep(s, c.con, e_rep);
    // The free atoms: H one electron in 1s; C, N, O two in 2s and the rest in 2p.
    const double free_atoms = s.h_count * s.h(1, 1) + s.c_count * (2 * s.h(2, 1) + 2 * s.h(2, 2)) +
                              s.n_count * (2 * s.h(3, 1) + 3 * s.h(3, 2)) +
                              s.o_count * (2 * s.h(4, 1) + 4 * s.h(4, 2));
    EXPECT_NEAR(E, e_rep + fe - free_atoms, 1e-11 * std::fabs(fe));
  }
}

TEST(Energy, CHRadicalOccupiesThreeOrbitals) {
  tb::state s;
  tbtest::load_molecule(s, "2\nCH\nH 0 0 0\nC 1.09 0 0\n");
  tb::evaluation_arrays w(5);
  evaluate(s, w);
  // P = 2 c1 c1 + 2 c2 c2 + c3 c3, evaluated independently.
  for (int j = 1; j <= 5; ++j)
    for (int i = 1; i <= 5; ++i) {
      const auto& C = w.eig_vec;
      const double p = 2 * C(i, 1) * C(j, 1) + 2 * C(i, 2) * C(j, 2) + C(i, 3) * C(j, 3);
      EXPECT_NEAR(w.dens(i, j), p, 1e-14);
    }
}

TEST(Energy, BoundMoleculesAreNegativeAndOrderDoesNotMatter) {
  for (const char* name : {"water", "benzene", "glycine", "hcn"}) {
    SCOPED_TRACE(name);
    const std::string text = molecule(name);
    const double E = energy_of(text);
    EXPECT_LT(E, 0.0);
    // The same molecule numbered backwards.
    EXPECT_NEAR(energy_of(tbtest::reversed_atoms(text)), E, 1e-12 * std::fabs(E));
  }
}

TEST(Repulsion, ClosedForms) {
  tbtest::fake_console c;
  for (double r : {0.75, 1.0}) {
    tb::state s;
    tbtest::load_molecule(s, "2\nH2\nH 0 0 0\nH " + std::to_string(r) + " 0 0\n");
    double E = 0;
    tb::ener_rep(s, c.con, E);
    const double want = 0.78 * std::exp(-6.84 * (r - 0.75));
    EXPECT_NEAR(E, want, 1e-15);
    for (int a = 1; a <= 2; ++a) s.frepx(a) = s.frepy(a) = s.frepz(a) = 0;
    tb::add_rep_force(s, 1);
    tb::add_rep_force(s, 2);
    EXPECT_NEAR(s.frepx(1), -6.84 * want, 1e-14);
    EXPECT_NEAR(s.frepx(2), 6.84 * want, 1e-14);
    EXPECT_EQ(s.frepy(1), 0.0);
    EXPECT_EQ(s.frepz(2), 0.0);
  }
  EXPECT_EQ(c.out.str(), "");
}

TEST(Repulsion, ForcesAreTheGradientAndSumToZero) {
  tb::state s;
  tbtest::load_molecule(s, molecule("glycine"));
  tbtest::fake_console c;
  const int n = s.at_count;
  for (int a = 1; a <= n; ++a) s.frepx(a) = s.frepy(a) = s.frepz(a) = 0;
  for (int a = 1; a <= n; ++a) tb::add_rep_force(s, a);
  double sum[3] = {0, 0, 0};
  for (int a = 1; a <= n; ++a) sum[0] += s.frepx(a), sum[1] += s.frepy(a), sum[2] += s.frepz(a);
  for (double v : sum) EXPECT_NEAR(v, 0.0, 1e-12);
  // Central difference of the energy; the error is (h^2/6) E''' ~ 1e-9 here.
  const double h = 1e-5;
  for (int a = 1; a <= n; ++a) {
    tb::rvec* q[3] = {&s.x, &s.y, &s.z};
    const double f[3] = {s.frepx(a), s.frepy(a), s.frepz(a)};
    for (int k = 0; k < 3; ++k) {
      const double q0 = (*q[k])(a);
      double ep = 0, em = 0;
      (*q[k])(a) = q0 + h;
      tb::ener_rep(s, c.con, ep);
      (*q[k])(a) = q0 - h;
      tb::ener_rep(s, c.con, em);
      (*q[k])(a) = q0;
      EXPECT_NEAR(f[k], -(ep - em) / (2 * h), 1e-7) << "atom " << a << " axis " << k;
    }
  }
}

TEST(Repulsion, SingleAtomAndOutOfRangeDistance) {
  tb::state s;
  tbtest::load_molecule(s, "1\nt\nO 0 0 0\n");
  tbtest::fake_console c("\n\n");
  double E = 1;
  tb::ener_rep(s, c.con, E);
  EXPECT_EQ(E, 0.0);
  s.frepx(1) = s.frepy(1) = s.frepz(1) = 0;
  tb::add_rep_force(s, 1);
  EXPECT_EQ(s.frepx(1), 0.0);
  double r = 0;
  tb::dist(s, c.con, 1, 2, r);
  EXPECT_EQ(c.out.str(), " ERROR in subroutine dist\n");
  EXPECT_TRUE(std::isnan(r));
  std::string rest;
  int left = 0;
  while (std::getline(c.in, rest)) ++left;
  EXPECT_EQ(left, 1) << "one wait";
}

// The repulsion of many atoms is worked out on threads in blocks of rows of
// pairs, and still added in the one-thread order: the same bits on 1, 3 and
// 8 threads, for a lattice of 1728 atoms (1.49 million pairs, two blocks).
TEST(Repulsion, ThreadsAddTheTermsInTheOneThreadOrder) {
  tb::state s;
  tb::read_param(s);
  constexpr int side = 12, count = side * side * side;
  tb::allocate_state(s, count);
  s.at_count = count;
  for (int i = 1; i <= count; ++i) {
    const int k = i - 1;
    s.at_type(i) = 1 + k % 4;
    s.x(i) = 1.5 * (k % side) + 1e-3 * (k % 7);
    s.y(i) = 1.5 * (k / side % side) - 1e-3 * (k % 5);
    s.z(i) = 1.5 * (k / (side * side)) + 1e-3 * (k % 3);
  }
  tbtest::fake_console c;
  double one = 0;
  tb::ener_rep(s, c.con, one);
  for (int threads : {3, 8}) {
    tb::thread_pool pool(threads);
    double E = 0;
    tb::ener_rep(s, c.con, E, &pool);
    EXPECT_EQ(E, one) << threads << " threads";
  }
  EXPECT_TRUE(std::isfinite(one));
  EXPECT_EQ(c.out.str(), "");
}
