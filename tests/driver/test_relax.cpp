// The relaxation driver: its rhythm of blocks and force calls, its test of
// convergence, and the runs it must end.
#include <gtest/gtest.h>

#include <cmath>

#include "core/params.hpp"
#include "driver/exit_status.hpp"
#include "driver/relax.hpp"
#include "forces/force.hpp"
#include "io/output.hpp"
#include "support/support.hpp"

namespace {

struct run {
  int status = -1;
  tb::relax_stats stats;
  std::string console;
  std::string output;  // contents of output.xyz, empty if none
};

run relax_text(const std::string& xyz, double step = 0.005) {
  tbtest::scratch dir;
  tb::state s;
  tbtest::load_molecule(s, xyz);
  s.step = step;
  tbtest::fake_console c;
  run r;
  r.status = tb::relax(s, c.con, (dir / "output.xyz").string(), r.stats);
  r.console = c.out.str();
  if (tbtest::fs::exists(dir / "output.xyz")) r.output = tbtest::read_file(dir / "output.xyz");
  return r;
}

int count_of(const std::string& text, const std::string& line) {
  int k = 0;
  std::istringstream s(text);
  std::string l;
  while (std::getline(s, l)) k += l == line;
  return k;
}

// The first N + 2 lines of output.xyz: an XYZ molecule.
std::string geometry_of(const std::string& output) {
  std::istringstream s(output);
  std::string count, l, out;
  std::getline(s, count);
  const int n = std::stoi(count);
  out = count + "\n";
  for (int i = 0; i <= n && std::getline(s, l); ++i) out += l + "\n";
  return out;
}

}  // namespace

TEST(Relax, ForceCallsAndProgressLinesFollowTheBlocks) {
  const auto r = relax_text(tbtest::read_file(tbtest::data_path("molecules/water.xyz")));
  ASSERT_EQ(r.status, 0);
  EXPECT_GT(r.stats.blocks, 1);
  EXPECT_EQ(r.stats.force_calls, 1 + 20 * r.stats.blocks);
  EXPECT_EQ(count_of(r.console, " ."), r.stats.blocks);
  EXPECT_EQ(r.console.substr(0, 26), " geometry optimization...\n");
  const std::string tail =
      " Optimization complete. Results are listed in output.xyz file\n"
      " The relaxation is finished. Press any key to continue\n";
  EXPECT_EQ(r.console.substr(r.console.size() - tail.size()), tail);
}

TEST(Relax, AMoleculeAtItsMinimumTakesOneBlock) {
  const auto first = relax_text(tbtest::read_file(tbtest::data_path("molecules/h2.xyz")));
  ASSERT_EQ(first.status, 0);
  const std::string relaxed = geometry_of(first.output);
  const auto again = relax_text(relaxed);
  ASSERT_EQ(again.status, 0);
  EXPECT_EQ(again.stats.blocks, 1);
  EXPECT_EQ(again.stats.force_calls, 21);
  // The file holds the input geometry with the energy of that geometry.
  EXPECT_EQ(geometry_of(again.output), relaxed);
  tb::state s;
  tbtest::load_molecule(s, relaxed);
  tbtest::fake_console c;
  double E = 0;
  tb::force(s, c.con, E);
  tb::state t;
  tbtest::load_molecule(t, relaxed);
  EXPECT_EQ(again.output, tb::output_text(t, E));
}

TEST(Relax, ARunWhoseEnergyRisesEndsAfterThatBlock) {
  // A step forty times too large makes the H2 bond oscillate: the energy at
  // the end of the first block is above its start.
  const std::string h2 = "2\nH2\nH 0 0 0\nH 0 0 0.6\n";
  tb::state s;
  tbtest::load_molecule(s, h2);
  s.step = 0.2;
  tbtest::fake_console c;
  double E0 = 0, E = 0;
  tb::force(s, c.con, E0);
  for (int k = 0; k < 20; ++k) {
    tb::force(s, c.con, E);
    for (int i = 1; i <= 2; ++i)
      s.x(i) += s.step * s.fx(i), s.y(i) += s.step * s.fy(i), s.z(i) += s.step * s.fz(i);
  }
  ASSERT_GT(E, E0) << "the fixture must raise the energy";
  const auto r = relax_text(h2, 0.2);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.stats.blocks, 1);
}

TEST(Relax, ZeroAtomsIsRefusedWithoutLooping) {
  const auto r = relax_text("0\nempty\n");
  EXPECT_EQ(r.status, tb::exit_no_atoms);
  EXPECT_EQ(r.stats.force_calls, 0);
  EXPECT_EQ(r.console, " ERROR: input.xyz holds no atoms: there is nothing to relax\n");
  EXPECT_EQ(r.output, "");
}

TEST(Relax, AnEnergyThatIsNotFiniteStopsTheRun) {
  // Far beyond any overlap the integrals give 0 * infinity.
  const auto r = relax_text("2\nt\nH 0 0 0\nH 1e300 0 0\n");
  EXPECT_EQ(r.status, tb::exit_not_finite);
  EXPECT_EQ(r.stats.force_calls, 1);
  EXPECT_EQ(r.output, "") << "no geometry with an undefined energy is written";
  // A step so large that the first block throws the atoms to infinity: the
  // run ends after that block and output.xyz keeps the geometry before it.
  const std::string h2 = "2\nH2\nH 0 0 0\nH 0 0 0.74\n";
  const auto big = relax_text(h2, 1e308);
  EXPECT_EQ(big.status, tb::exit_not_finite);
  EXPECT_EQ(big.stats.blocks, 1);
  EXPECT_EQ(count_of(big.console, " ."), 1);
  EXPECT_EQ(geometry_of(big.output), "           2\n H2" + std::string(48, ' ') +
                                         "\n H          0.00000000          0.00000000          "
                                         "0.00000000\n H          0.00000000          0.00000000 "
                                         "         0.74000000\n");
}

TEST(Relax, EndOfInputAtTheFinalWait) {
  tbtest::scratch dir;
  tb::state s;
  tbtest::load_molecule(s, "2\nH2\nH 0 0 0\nH 0 0 0.74\n");
  tbtest::fake_console c("");
  tb::relax_stats st;
  try {
    tb::relax(s, c.con, (dir / "output.xyz").string(), st);
    FAIL() << "expected the run to stop at the final wait";
  } catch (const tb::input_ended&) {
  }
  EXPECT_TRUE(tbtest::fs::exists(dir / "output.xyz"));
  EXPECT_NE(c.out.str().find("Press any key to continue\n"), std::string::npos);
}
