// Every number of threads gives the bits of one: the Hessians (the programs'
// and the analytic one) with everything they leave in the state, and the
// calculator's results for both methods.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "forces/force.hpp"
#include "forces/hessian.hpp"
#include "support/molecules.hpp"
#include "support/support.hpp"
#include "tbrelax/calculator.hpp"

namespace {

using tbtest::diff;

// With an ion and an open shell: the copies of the state each thread works
// on carry the electrons too.
std::vector<tbtest::electronic_case> molecules() {
  auto chain = tbtest::hetero_chain(6);
  tbtest::perturb(chain, 5, 0.03);
  return {{"glycine", tbtest::regression_molecule("glycine")},
          {"hydroxylamine", tbtest::regression_molecule("hydroxylamine")},
          {"benzene", tbtest::regression_molecule("benzene")},
          {"chain6", tbtest::to_xyz(chain, "chain6")},
          {"glycine_cation", tbtest::regression_molecule("glycine"), 1, -1},
          {"benzene_triplet", tbtest::regression_molecule("benzene"), 0, 2}};
}

const tb::rvec tb::common_var::*const kLeft[] = {
    &tb::common_var::x,    &tb::common_var::y,     &tb::common_var::z,     &tb::common_var::fx,
    &tb::common_var::fy,   &tb::common_var::fz,    &tb::common_var::felx,  &tb::common_var::fely,
    &tb::common_var::felz, &tb::common_var::frepx, &tb::common_var::frepy, &tb::common_var::frepz};

}  // namespace

TEST(Threads, TheProgramsHessianAndWhatItLeaves) {
  for (const auto& mol : molecules()) {
    SCOPED_TRACE(mol.name);
    tb::state one;
    tbtest::load_case(one, mol);
    tbtest::fake_console c1;
    double E = 0;
    tb::force(one, c1.con, E);
    tb::hess_cre(one, c1.con);
    for (int threads : {2, 3, 8}) {
      SCOPED_TRACE(threads);
      tb::thread_pool pool(threads);
      tb::state s;
      tbtest::load_case(s, mol);
      tbtest::fake_console c;
      tb::force(s, c.con, E, &pool);
      tb::hess_cre(s, c.con, nullptr, &pool);
      EXPECT_EQ(diff(s.hess, one.hess), "") << "hess";
      EXPECT_EQ(diff(s.hesel, one.hesel), "") << "hesel";
      EXPECT_EQ(diff(s.hesrep, one.hesrep), "") << "hesrep";
      for (const auto f : kLeft) EXPECT_EQ(diff(s.*f, one.*f), "");
      EXPECT_EQ(diff(s.fx0, one.fx0), "") << "fx0";
      EXPECT_EQ(diff(s.fz0, one.fz0), "") << "fz0";
      EXPECT_EQ(diff(s.x0, one.x0), "") << "x0";
      EXPECT_EQ(c.out.str(), c1.out.str());
    }
  }
}

TEST(Threads, TheAnalyticHessian) {
  for (const auto& mol : molecules()) {
    SCOPED_TRACE(mol.name);
    tb::state one;
    tbtest::load_case(one, mol);
    tb::force_workspace ws;
    tb::warning_list found;
    tb::hess_analytic(one, found, ws);
    for (int threads : {2, 3, 8}) {
      SCOPED_TRACE(threads);
      tb::thread_pool pool(threads);
      tb::state s;
      tbtest::load_case(s, mol);
      tb::hess_analytic(s, found, ws, tb::eigen_solver::householder_ql, true, &pool);
      EXPECT_EQ(diff(s.hess, one.hess), "");
      for (const auto f : kLeft) EXPECT_EQ(diff(s.*f, one.*f), "");
    }
  }
}

// Threads 1, 2, 3 and 8 for both methods, Hessian included; the default
// choice (0), and a count far above the processors (capped at them).
TEST(Threads, TheCalculatorsResults) {
  const tb::options methods[] = {tb::programs_method(), tb::options{}};
  for (const auto& mol : molecules()) {
    SCOPED_TRACE(mol.name);
    tb::molecule m = tb::parse_xyz(mol.xyz).mol;
    m.set_charge(mol.charge, mol.unpaired >= 0 ? std::optional<int>(mol.unpaired) : std::nullopt);
    for (tb::options o : methods) {
      o.threads = 1;
      const tb::result one = tb::calculator(o).evaluate_with_hessian(m);
      for (int threads : {0, 2, 3, 8, 100000}) {
        SCOPED_TRACE(threads);
        o.threads = threads;
        const tb::result r = tb::calculator(o).evaluate_with_hessian(m);
        EXPECT_TRUE(tbtest::same(r.energy, one.energy));
        EXPECT_EQ(r.forces, one.forces);
        EXPECT_EQ(r.hessian, one.hessian);
      }
    }
  }
}
