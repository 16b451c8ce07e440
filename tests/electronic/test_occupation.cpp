// How electrons fill the orbitals: pairs from the lowest, unpaired electrons
// one to an orbital above them, the refusals, and the energies of ions and
// open shells against the orbital energies the occupations move.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "electronic/occupation.hpp"
#include "forces/force.hpp"
#include "support/molecules.hpp"
#include "support/support.hpp"

namespace {

struct fill_case {
  int orbitals, electrons, unpaired;
  int doubly, singly;
};

struct refusal {
  int orbitals, electrons, unpaired;
  const char* says;
};

}  // namespace

TEST(Occupation, PairsFromTheLowestThenTheUnpaired) {
  const fill_case cases[] = {
      {8, 12, -1, 6, 0},  // O2 as the programs fill it
      {8, 12, 2, 5, 2},   // triplet O2
      {7, 7, -1, 3, 1},   // an odd count: its last electron alone
      {7, 7, 3, 2, 3},    // a quartet
      {5, 5, 5, 0, 5},    // every electron unpaired
      {4, 8, 0, 4, 0},    // every orbital full
      {1, 1, -1, 0, 1},   // H
      {0, 0, -1, 0, 0},   // no atoms: nothing to fill
  };
  for (const fill_case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.orbitals << " orbitals, " << c.electrons << " electrons, "
                                    << c.unpaired << " unpaired");
    const tb::occupation occ = tb::fill_occupations(c.orbitals, c.electrons, c.unpaired);
    EXPECT_EQ(occ.doubly, c.doubly);
    EXPECT_EQ(occ.singly, c.singly);
    double sum = 0;
    for (int k = 1; k <= c.orbitals; ++k) sum += occ.of(k);
    EXPECT_EQ(sum, c.electrons);
    for (int k = 1; k < c.orbitals; ++k) EXPECT_GE(occ.of(k), occ.of(k + 1)) << "orbital " << k;
  }
}

TEST(Occupation, RefusesWhatCannotBeInOneLine) {
  const refusal cases[] = {
      {1, 0, -1, "no electrons are left"},                   // H+
      {4, -1, -1, "no electrons are left"},                  // a charge beyond the valence
      {1, 3, -1, "3 electrons do not fit in 1 orbital"},     // H2-
      {8, 12, 13, "13 unpaired electrons but only 12"},      // more unpaired than electrons
      {8, 12, 1, "an even count of electrons has an even"},  // parity
      {7, 7, 2, "an odd count of electrons has an odd"},
      {4, 7, 5, "1 pair and 5 unpaired electrons need 6 orbitals"},
      {8, 12, -2, "must be 0 or more"},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.says);
    try {
      tb::fill_occupations(c.orbitals, c.electrons, c.unpaired);
      ADD_FAILURE() << "accepted";
    } catch (const tb::input_error& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(c.says), std::string::npos) << what;
      EXPECT_EQ(what.find('\n'), std::string::npos) << what;
    }
  }
}

// S and H do not depend on the electrons: at one geometry an ion or an open
// shell has the neutral molecule's orbital energies, and its energy differs
// from the neutral molecule's by the orbital energies of the electrons
// added, removed or unpaired, sum (f_k - f0_k) e_k (none for triplet O2,
// whose two pi* orbitals are degenerate; one for CH3, whose odd electron the
// default leaves unpaired already).
TEST(Occupation, EnergiesDifferByTheOrbitalEnergiesTheElectronsMove) {
  for (const tbtest::electronic_case& c : tbtest::ions_and_open_shells()) {
    SCOPED_TRACE(c.name);
    tb::state neutral, ion;
    tbtest::load_molecule(neutral, c.xyz);
    tbtest::load_case(ion, c);
    tb::force_workspace wn, wi;
    tb::warning_list found;
    double en = 0, ei = 0;
    tb::force(neutral, found, en, wn, {tb::force_method::analytic});
    tb::force(ion, found, ei, wi, {tb::force_method::analytic});
    const int n = neutral.wfunc_count;
    const tb::occupation f0 = tb::fill_occupations(n, neutral.el_count);
    const tb::occupation f = tb::fill_occupations(n, ion.el_count, ion.unpaired);
    EXPECT_EQ(f.electrons(), neutral.el_count - c.charge);
    double moved = 0, scale = 0;
    for (int k = 1; k <= n; ++k) {
      EXPECT_TRUE(tbtest::same(wi.arrays.eig_val(k), wn.arrays.eig_val(k))) << "orbital " << k;
      moved += (f.of(k) - f0.of(k)) * wn.arrays.eig_val(k);
      scale += std::fabs(wn.arrays.eig_val(k));
    }
    EXPECT_NEAR(ei - en, moved, 1e-13 * scale);
  }
}
