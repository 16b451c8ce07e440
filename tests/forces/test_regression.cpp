// Bit-for-bit regression data: the energy, every orbital energy and every force
// component of a set of molecules, as exact doubles (hexadecimal floating
// point). Faster code must reproduce them exactly. Set TB_REGENERATE=1 to
// rewrite the file after a deliberate change of the model.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "electronic/blocks.hpp"
#include "electronic/energy.hpp"
#include "forces/force.hpp"
#include "support/support.hpp"

namespace {

// Runs each listed molecule through the energy and force code and turns the results into text
// lines, which one test compares with a stored fixture or writes out as the new one. Both paths
// get their lines from the same function, so the fixture and the comparison share one format. The
// molecule name keys its section in the file, so a name added here fails until the fixture is
// regenerated.
const char* const kMolecules[] = {"h_atom",  "c_atom",   "n_atom",  "o_atom",        "h2",
                                  "water",   "methane",  "ammonia", "formaldehyde",  "hcn",
                                  "n2",      "o2",       "n2o",     "hydroxylamine", "benzene",
                                  "glycine", "tridecane"};

// Hexadecimal output loses no digits of a finite double, so comparing text compares values
// exactly; it even tells -0.0 from 0.0, which == would not.
std::string hex(double v) {
  char b[64];
  std::snprintf(b, sizeof b, "%a", v);
  return b;
}

// Everything the fixture records for one molecule, one value per line.
std::vector<std::string> record(const std::string& name) {
  tb::state s;
  tbtest::load_molecule(s, tbtest::read_file(tbtest::data_path("molecules/" + name + ".xyz")));
  std::vector<std::string> out;
  tbtest::fake_console c;
  {
    const int n = s.wfunc_count;
    tb::evaluation_arrays w(n);
    // S comes first because build_h takes it as input.
    tb::build_s(s, w.smat);
    tb::build_h(s, w.hmat, w.smat);
    double E = 0;
    tb::evaluate_energy(s, c.con, w, E);
    out.push_back("E " + hex(E));
    for (int k = 1; k <= n; ++k) {
      std::ostringstream l;
      l << "eig " << k << " " << hex(w.eig_val(k));
      out.push_back(l.str());
    }
  }
  // The force call gets its own energy, recorded under a separate key, so both routes to the
  // energy are pinned.
  double E = 0;
  tb::force(s, c.con, E);
  out.push_back("force_E " + hex(E));
  for (int a = 1; a <= s.at_count; ++a) {
    std::ostringstream l;
    l << "atom " << a;
    // The order must match the fixture's header line. The coordinates are included so that any
    // shift the force call leaves in them shows.
    for (double v : {s.felx(a), s.fely(a), s.felz(a), s.frepx(a), s.frepy(a), s.frepz(a), s.fx(a),
                     s.fy(a), s.fz(a), s.x(a), s.y(a), s.z(a)})
      l << " " << hex(v);
    out.push_back(l.str());
  }
  EXPECT_EQ(c.out.str(), "") << name << " wrote to the console";
  return out;
}

std::map<std::string, std::vector<std::string>> load_fixture(const std::string& path) {
  std::map<std::string, std::vector<std::string>> m;
  std::ifstream f(path);
  std::string line, cur;
  while (std::getline(f, line)) {
    // "molecule " is 9 characters long, hence substr(9). The # lines before the first section land
    // under the empty key, which no lookup uses.
    if (line.rfind("molecule ", 0) == 0)
      cur = line.substr(9);
    else if (!line.empty())
      m[cur].push_back(line);
  }
  // An unreadable file gives an empty map, so the test then fails at its first lookup.
  return m;
}

}  // namespace

TEST(Regression, EnergiesEigenvaluesAndForcesKeepEveryBit) {
  const std::string path = tbtest::data_path("regression.txt");
  if (const char* r = std::getenv("TB_REGENERATE"); r && std::string(r) == "1") {
    std::ofstream f(path);
    f << "# E, orbital energies, and per atom felx fely felz frepx frepy frepz fx fy fz x y z\n"
         "# after one force call, as exact doubles. Written by tests/forces/test_regression.cpp.\n";
    for (const char* name : kMolecules) {
      f << "molecule " << name << "\n";
      for (const auto& l : record(name)) f << l << "\n";
    }
    // The skip leaves the test here, so a regenerating run never reports a pass.
    GTEST_SKIP() << "regenerated " << path;
  }
  const auto fixture = load_fixture(path);
  for (const char* name : kMolecules) {
    SCOPED_TRACE(name);
    const auto it = fixture.find(name);
    ASSERT_NE(it, fixture.end()) << "no data for " << name << " in " << path;
    const auto got = record(name);
    // Checked before the loop, which indexes both lists by the same i.
    ASSERT_EQ(got.size(), it->second.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], it->second[i]);
  }
}
