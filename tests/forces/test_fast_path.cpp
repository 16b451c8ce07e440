// The fast evaluation against the straightforward one (tests/support/oracle):
// every result must agree to the last bit, on the regression molecules, on
// randomly perturbed geometries with N and O atoms and on a chain of more than
// 200 orbitals, and the eigen-solution on every thread count. The kernels
// alone are tested in tests/linalg/test_kernels.cpp.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "electronic/blocks.hpp"
#include "electronic/energy.hpp"
#include "forces/force.hpp"
#include "linalg/enonort.hpp"
#include "support/molecules.hpp"
#include "support/oracle.hpp"
#include "support/support.hpp"

namespace {

using tbtest::diff;
using tbtest::same;
using tbtest::uniform;

using tbtest::atom;
using tbtest::hetero_chain;
using tbtest::parse_xyz;
using tbtest::perturb;
using tbtest::to_xyz;

const char* const kMolecules[] = {"h_atom",  "c_atom",   "n_atom",  "o_atom",        "h2",
                                  "water",   "methane",  "ammonia", "formaldehyde",  "hcn",
                                  "n2",      "o2",       "n2o",     "hydroxylamine", "benzene",
                                  "glycine", "tridecane"};

// A molecule with its charge and unpaired electrons (neutral, the fewest by default).
using geometry = tbtest::electronic_case;

std::vector<geometry> geometries() {
  std::vector<geometry> g;
  for (const char* m : kMolecules)
    g.push_back({m, tbtest::read_file(tbtest::data_path(std::string("molecules/") + m + ".xyz"))});
  // Moved off their symmetric positions, so no product or sum meets the exact
  // zeros of a symmetric geometry by luck.
  const char* const moved[] = {"water", "ammonia", "formaldehyde",  "hcn",    "n2",
                               "o2",    "n2o",     "hydroxylamine", "glycine"};
  std::uint64_t seed = 11;
  for (const char* m : moved) {
    auto atoms =
        parse_xyz(tbtest::read_file(tbtest::data_path(std::string("molecules/") + m + ".xyz")));
    perturb(atoms, seed++, 0.05);
    g.push_back({std::string(m) + "_moved", to_xyz(atoms, m)});
  }
  auto small = hetero_chain(9);
  perturb(small, 101, 0.04);
  g.push_back({"chain9_moved", to_xyz(small, "chain9")});
  auto big = hetero_chain(42);  // 128 atoms, 254 orbitals
  perturb(big, 202, 0.03);
  g.push_back({"chain42_moved", to_xyz(big, "chain42")});
  for (const auto& c : tbtest::ions_and_open_shells()) g.push_back(c);
  return g;
}

class FastPath : public ::testing::TestWithParam<geometry> {};

std::string case_name(const ::testing::TestParamInfo<geometry>& i) { return i.param.name; }

}  // namespace

TEST(FastPathCases, IncludeAMoleculeOfAtLeast200Orbitals) {
  tb::state s;
  for (const geometry& g : geometries())
    if (g.name == "chain42_moved") tbtest::load_molecule(s, g.xyz);
  EXPECT_GE(s.wfunc_count, 200);
  EXPECT_GT(s.n_count, 0);
  EXPECT_GT(s.o_count, 0);
}

TEST_P(FastPath, ForceCallMatchesTheOracleBitForBit) {
  tb::state fast, ref;
  tbtest::load_case(fast, GetParam());
  tbtest::load_case(ref, GetParam());
  tbtest::fake_console cf, cr;
  double Ef = 0, Er = 0;
  tb::force(fast, cf.con, Ef);
  tbtest::oracle::force(ref, cr.con, Er);
  EXPECT_TRUE(same(Ef, Er)) << std::hexfloat << Ef << " vs " << Er;
  EXPECT_EQ(cf.out.str(), cr.out.str());
  const tb::rvec tb::common_var::*fields[] = {
      &tb::common_var::felx,  &tb::common_var::fely,  &tb::common_var::felz, &tb::common_var::frepx,
      &tb::common_var::frepy, &tb::common_var::frepz, &tb::common_var::fx,   &tb::common_var::fy,
      &tb::common_var::fz,    &tb::common_var::x,     &tb::common_var::y,    &tb::common_var::z};
  const char* names[] = {"felx", "fely", "felz", "frepx", "frepy", "frepz",
                         "fx",   "fy",   "fz",   "x",     "y",     "z"};
  for (int f = 0; f < 12; ++f) EXPECT_EQ(diff(fast.*fields[f], ref.*fields[f]), "") << names[f];
}

// The same call spread over threads: still the oracle's bits, everything the
// call leaves included (the coordinates moved back, every force part).
TEST_P(FastPath, EveryThreadCountGivesTheOraclesBits) {
  tb::state ref;
  tbtest::load_case(ref, GetParam());
  tbtest::fake_console cr;
  double Er = 0;
  tbtest::oracle::force(ref, cr.con, Er);
  for (int threads : {1, 2, 3, 8}) {
    SCOPED_TRACE(threads);
    tb::thread_pool pool(threads);
    tb::state fast;
    tbtest::load_case(fast, GetParam());
    tbtest::fake_console cf;
    double Ef = 0;
    tb::force(fast, cf.con, Ef, &pool);
    EXPECT_TRUE(same(Ef, Er)) << std::hexfloat << Ef << " vs " << Er;
    EXPECT_EQ(cf.out.str(), cr.out.str());
    for (const auto f : {&tb::common_var::felx, &tb::common_var::fely, &tb::common_var::felz,
                         &tb::common_var::frepx, &tb::common_var::frepy, &tb::common_var::frepz,
                         &tb::common_var::fx, &tb::common_var::fy, &tb::common_var::fz,
                         &tb::common_var::x, &tb::common_var::y, &tb::common_var::z})
      EXPECT_EQ(diff(fast.*f, ref.*f), "");
  }
}

// The analytic forces: the bits of one thread on every number of threads.
TEST_P(FastPath, AnalyticForcesAreTheSameBitsOnEveryThreadCount) {
  tb::state one;
  tbtest::load_case(one, GetParam());
  tb::force_workspace ws;
  tb::warning_list found;
  double E1 = 0;
  tb::force(one, found, E1, ws, {tb::force_method::analytic});
  for (int threads : {2, 3, 8}) {
    SCOPED_TRACE(threads);
    tb::thread_pool pool(threads);
    tb::state s;
    tbtest::load_case(s, GetParam());
    double E = 0;
    tb::force(s, found, E, ws, {tb::force_method::analytic}, &pool);
    EXPECT_TRUE(same(E, E1));
    for (const auto f : {&tb::common_var::felx, &tb::common_var::fely, &tb::common_var::felz,
                         &tb::common_var::frepx, &tb::common_var::frepy, &tb::common_var::frepz,
                         &tb::common_var::fx, &tb::common_var::fy, &tb::common_var::fz})
      EXPECT_EQ(diff(s.*f, one.*f), "");
  }
}

TEST_P(FastPath, EnergyStageMatchesTheOracleBitForBit) {
  tb::state fast, ref;
  tbtest::load_case(fast, GetParam());
  tbtest::load_case(ref, GetParam());
  const int n = fast.wfunc_count;
  tbtest::fake_console cf, cr;
  tb::evaluation_arrays wf(n);
  tbtest::oracle::arrays wr(n);
  tb::build_s(fast, wf.smat);
  tb::build_h(fast, wf.hmat, wf.smat);
  tb::build_s(ref, wr.smat);
  tb::build_h(ref, wr.hmat, wr.smat);
  double Ef = 0, Er = 0;
  tb::evaluate_energy(fast, cf.con, wf, Ef);
  tbtest::oracle::evaluate_energy(ref, cr.con, wr, Er);
  EXPECT_TRUE(same(Ef, Er)) << std::hexfloat << Ef << " vs " << Er;
  EXPECT_EQ(diff(wf.eig_val, wr.eig_val), "") << "eig_val";
  EXPECT_EQ(diff(wf.eig_vec, wr.eig_vec), "") << "eig_vec";
  EXPECT_EQ(diff(wf.dens, wr.dens), "") << "dens";
  EXPECT_EQ(diff(wf.edens, wr.edens), "") << "edens";
  // The eigen-solution hands S and H back untouched.
  EXPECT_EQ(diff(wf.smat, wr.smat0), "") << "smat";
  EXPECT_EQ(diff(wf.hmat, wr.hmat0), "") << "hmat";
  EXPECT_EQ(diff(wf.smat0, wr.smat0), "") << "smat0";
  EXPECT_EQ(diff(wf.hmat0, wr.hmat0), "") << "hmat0";
}

// The eigen-solution of the molecule's S and H on every thread count, with
// its own work arrays and with lent ones kept from one call to the next:
// the oracle's eigenvalues, eigenvectors and messages, S and H given back.
TEST_P(FastPath, EnonortOnEveryThreadCountMatchesTheOracle) {
  tb::state s;
  tbtest::load_case(s, GetParam());
  const int n = s.wfunc_count;
  tb::rmat s0("s0", n, n), h0("h0", n, n);
  tb::build_s(s, s0);
  tb::build_h(s, h0, s0);
  tbtest::oracle::arrays r(n);
  std::copy(s0.data(), s0.data() + s0.count(), r.smat.data());
  std::copy(h0.data(), h0.data() + h0.count(), r.hmat.data());
  tbtest::fake_console cr;
  tbtest::oracle::enonort(s, cr.con, r.eig_val, r.hmat, r.smat, r.eig_vec);
  tb::enonort_scratch lent;
  for (const auto& p : tbtest::thread_pools())
    for (tb::enonort_scratch* scratch : {static_cast<tb::enonort_scratch*>(nullptr), &lent}) {
      SCOPED_TRACE(testing::Message() << p.name << (scratch ? ", lent arrays" : ""));
      tb::rmat sm("sm", n, n), hm("hm", n, n), vec("vec", n, n);
      std::copy(s0.data(), s0.data() + s0.count(), sm.data());
      std::copy(h0.data(), h0.data() + h0.count(), hm.data());
      tb::rvec val("val", n);
      tbtest::fake_console cf;
      tb::enonort(n, cf.con, val, hm, sm, vec, scratch, p.pool);
      EXPECT_EQ(cf.out.str(), cr.out.str());
      EXPECT_EQ(diff(val, r.eig_val), "") << "eig_val";
      EXPECT_EQ(diff(vec, r.eig_vec), "") << "eig_vec";
      EXPECT_EQ(diff(sm, s0), "") << "smat";
      EXPECT_EQ(diff(hm, h0), "") << "hmat";
    }
}

// The density and energy-weighted density, computed in full, are exactly
// symmetric: each term (2 C(i,k)) C(j,k) equals (2 C(j,k)) C(i,k), since the
// doubling is exact, and both entries add their terms in the same order. The
// fast path builds one triangle and mirrors it on the strength of this.
TEST_P(FastPath, FullDensityOfTheOracleIsExactlySymmetric) {
  tb::state s;
  tbtest::load_case(s, GetParam());
  const int n = s.wfunc_count;
  tbtest::fake_console c;
  tbtest::oracle::arrays w(n);
  tb::build_s(s, w.smat);
  tb::build_h(s, w.hmat, w.smat);
  double E = 0;
  tbtest::oracle::evaluate_energy(s, c.con, w, E);
  for (int j = 1; j <= n; ++j)
    for (int i = j + 1; i <= n; ++i) {
      ASSERT_TRUE(same(w.dens(i, j), w.dens(j, i))) << "dens " << i << "," << j;
      ASSERT_TRUE(same(w.edens(i, j), w.edens(j, i))) << "edens " << i << "," << j;
    }
}

// A relaxation step moves every atom; the second call starts from coordinates
// that the first call's displacements rounded, and from the forces it wrote.
TEST_P(FastPath, TwoStepsOfRelaxationMatchTheOracle) {
  tb::state fast, ref;
  tbtest::load_case(fast, GetParam());
  tbtest::load_case(ref, GetParam());
  tbtest::fake_console cf, cr;
  double Ef = 0, Er = 0;
  for (int step = 0; step < 2; ++step) {
    tb::force(fast, cf.con, Ef);
    tbtest::oracle::force(ref, cr.con, Er);
    for (int a = 1; a <= fast.at_count; ++a) {
      fast.x(a) = fast.x(a) + fast.step * fast.fx(a);
      fast.y(a) = fast.y(a) + fast.step * fast.fy(a);
      fast.z(a) = fast.z(a) + fast.step * fast.fz(a);
      ref.x(a) = ref.x(a) + ref.step * ref.fx(a);
      ref.y(a) = ref.y(a) + ref.step * ref.fy(a);
      ref.z(a) = ref.z(a) + ref.step * ref.fz(a);
    }
  }
  EXPECT_TRUE(same(Ef, Er)) << std::hexfloat << Ef << " vs " << Er;
  EXPECT_EQ(diff(fast.x, ref.x), "");
  EXPECT_EQ(diff(fast.y, ref.y), "");
  EXPECT_EQ(diff(fast.z, ref.z), "");
}

// Two atoms at one place (the reader refuses them; a relaxation step could
// bring them there) make S, and so everything after it, NaN; the terms
// that the fast loop leaves out are then no longer zeros. The NaNs must come
// out where the straightforward loop puts them, and the finite values equal.
TEST(FastPathNonFinite, CoincidentAtomsGiveTheOraclesResults) {
  const std::string xyz = "4\ncoincident\nO 0 0 0\nH 0.96 0 0\nH 0 0.96 0\nN 0 1.1 0.9\n";
  tb::state fast, ref;
  tbtest::load_molecule(fast, xyz);
  tbtest::load_molecule(ref, xyz);
  for (tb::state* s : {&fast, &ref}) s->x(4) = s->x(1), s->y(4) = s->y(1), s->z(4) = s->z(1);
  tbtest::fake_console cf, cr;
  double Ef = 0, Er = 0;
  tb::force(fast, cf.con, Ef);
  tbtest::oracle::force(ref, cr.con, Er);
  EXPECT_TRUE(same(Ef, Er, true)) << Ef << " vs " << Er;
  EXPECT_TRUE(std::isnan(Er));
  EXPECT_EQ(cf.out.str(), cr.out.str());
  EXPECT_EQ(diff(fast.felx, ref.felx, true), "");
  EXPECT_EQ(diff(fast.fely, ref.fely, true), "");
  EXPECT_EQ(diff(fast.felz, ref.felz, true), "");
  EXPECT_EQ(diff(fast.frepx, ref.frepx, true), "");
  EXPECT_EQ(diff(fast.x, ref.x), "");
}

INSTANTIATE_TEST_SUITE_P(Molecules, FastPath, ::testing::ValuesIn(geometries()), case_name);
