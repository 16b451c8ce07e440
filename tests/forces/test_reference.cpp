// Agreement with an independent implementation of the same model: energies
// and forces at the input geometry, and whole relaxation runs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "electronic/repulsion.hpp"
#include "forces/force.hpp"
#include "support/support.hpp"
#include "tbrelax/calculator.hpp"

namespace {

namespace fs = std::filesystem;

struct reference {
  double E = 0, E_rep = 0, E_band = 0;
  std::vector<std::array<double, 9>> atoms;  // fx fy fz felx fely felz frepx frepy frepz
};

reference load_reference(const fs::path& file) {
  reference r;
  std::ifstream f(file);
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream ls(line);
    std::string key;
    ls >> key;
    if (key == "E") {
      ls >> r.E;
    } else if (key == "E_rep") {
      ls >> r.E_rep;
    } else if (key == "E_band") {
      ls >> r.E_band;
    } else if (!key.empty() && key[0] != '#') {
      std::array<double, 9> v{};
      for (double& x : v) ls >> x;
      r.atoms.push_back(v);
    }
  }
  return r;
}

fs::path ref_dir(const std::string& name) { return fs::path(TB_REFERENCE_DIR) / name; }

struct ref_case {
  const char* name;
  double force_tol;  // eV/Angstrom
  double coord_tol;  // Angstrom, final geometry
};

// Force tolerances: a matrix element of order 10 eV carries a last-bit
// rounding of about 2e-15 that depends on the operation order; the 1e-7
// difference quotient turns it into 2e-8 eV/Angstrom, and a component sums a
// few of them (measured: 2.8e-8 for H2, 2.6e-8 for benzene, both in the
// sideways components that the one-sided difference alone makes non-zero).
// The N-O, C-N and C-O p-p integrals keep an order-dependent rounding of about
// 3e-13 even in extended precision, which becomes up to 2e-4 eV/Angstrom.
const ref_case kCases[] = {
    {"h2", 5e-8, 1e-7},  {"benzene", 5e-8, 1e-7}, {"hcn", 2e-4, 1e-4},
    {"n2o", 2e-4, 1e-4}, {"glycine", 2e-4, 1e-4},
};

void PrintTo(const ref_case& c, std::ostream* os) { *os << c.name; }

// The results live beside the repository, not in it. Without them these
// tests skip, unless the build or the environment requires them (CI does).
bool reference_required() {
  const char* v = std::getenv("TB_REQUIRE_REFERENCE");
  const std::string env = v ? v : "";
  return TB_REQUIRE_REFERENCE_BUILD || (!env.empty() && env != "0" && env != "OFF" && env != "off");
}

class with_reference {
 protected:
  static void need_reference() {
    if (fs::is_directory(TB_REFERENCE_DIR)) return;
    if (reference_required())
      FAIL() << "no " << TB_REFERENCE_DIR << ", and TB_REQUIRE_REFERENCE asks for it";
    GTEST_SKIP() << "no " << TB_REFERENCE_DIR;
  }
};

class Reference : public ::testing::TestWithParam<ref_case>, with_reference {
 protected:
  void SetUp() override { need_reference(); }
};

class ReferenceRuns : public ::testing::Test, with_reference {
 protected:
  void SetUp() override { need_reference(); }
};

}  // namespace

TEST_P(Reference, EnergyAndForcesAtTheInputGeometry) {
  const ref_case c = GetParam();
  const reference ref = load_reference(ref_dir(c.name) / "energy_forces.txt");
  tb::state s;
  tbtest::load_molecule(s, tbtest::read_file(ref_dir(c.name) / "input.xyz"));
  tbtest::fake_console con;
  double E = 0;
  tb::force(s, con.con, E);
  EXPECT_NEAR(E, ref.E, 1e-12 * std::fabs(ref.E));
  ASSERT_EQ(static_cast<int>(ref.atoms.size()), s.at_count);
  double worst = 0;
  for (int a = 1; a <= s.at_count; ++a) {
    const auto& r = ref.atoms[static_cast<std::size_t>(a - 1)];
    const double got[9] = {s.fx(a),   s.fy(a),    s.fz(a),    s.felx(a), s.fely(a),
                           s.felz(a), s.frepx(a), s.frepy(a), s.frepz(a)};
    for (int k = 0; k < 9; ++k) {
      EXPECT_NEAR(got[k], r[static_cast<std::size_t>(k)], c.force_tol)
          << "atom " << a << " item " << k;
      worst = std::max(worst, std::fabs(got[k] - r[static_cast<std::size_t>(k)]));
    }
  }
  std::printf("largest force difference from the reference, %s: %.3g eV/Angstrom\n", c.name, worst);
}

// The parameter tables through what the independent implementation made of
// them: the repulsion (fi0, betta, r0 of every pair in the molecule), the band
// energy (the exponents, on-site energies, k0, delta and r0) and the free
// atoms (the on-site energies), each within 1e-14 of itself (they agree to a
// few 1e-16): a table entry wrong in its 14th digit shows. Together the five
// molecules hold every element and every pair.
TEST_P(Reference, RepulsionBandAndFreeAtomEnergiesAtTheInputGeometry) {
  const ref_case c = GetParam();
  const reference ref = load_reference(ref_dir(c.name) / "energy_forces.txt");
  tb::state s;
  tbtest::load_molecule(s, tbtest::read_file(ref_dir(c.name) / "input.xyz"));
  tbtest::fake_console con;
  double E = 0, E_rep = 0;
  tb::force_workspace ws;
  tb::force(s, con.con, E, ws);
  tb::ener_rep(s, con.con, E_rep);
  double E_band = 0;
  for (int m = s.el_count, k = 1; m >= 1; m -= m >= 2 ? 2 : 1, ++k)
    E_band += (m >= 2 ? 2.0 : 1.0) * ws.arrays.eig_val(k);
  const double free_atoms = E_rep + E_band - E, ref_free_atoms = ref.E_rep + ref.E_band - ref.E;
  EXPECT_NEAR(E_rep, ref.E_rep, 1e-14 * std::fabs(ref.E_rep));
  EXPECT_NEAR(E_band, ref.E_band, 1e-14 * std::fabs(ref.E_band));
  EXPECT_NEAR(free_atoms, ref_free_atoms, 1e-14 * std::fabs(ref_free_atoms));
  std::printf("%s: repulsion %.2g, band %.2g, free atoms %.2g relative to the reference\n", c.name,
              std::fabs(E_rep / ref.E_rep - 1), std::fabs(E_band / ref.E_band - 1),
              std::fabs(free_atoms / ref_free_atoms - 1));
  tb::free_state(s);
}

namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> v;
  std::istringstream s(text);
  std::string l;
  while (std::getline(s, l)) v.push_back(l);
  return v;
}

int progress_lines(const std::vector<std::string>& console) {
  int k = 0;
  for (const auto& l : console) k += l == " .";
  return k;
}

}  // namespace

TEST_P(Reference, WholeRun) {
  const ref_case c = GetParam();
  tbtest::scratch dir;
  fs::copy_file(ref_dir(c.name) / "input.xyz", dir / "input.xyz");
  const auto r = tbtest::run_program(TB_TBRELAX, dir.path(), std::string(1000, '\n'));
  ASSERT_EQ(r.status, 0) << r.out;
  const auto want = lines_of(tbtest::read_file(ref_dir(c.name) / "console.txt"));
  const auto got = lines_of(r.out);
  // The block count may differ by one where the last block's change lies
  // close to the threshold; every other line is the same.
  EXPECT_LE(std::abs(progress_lines(got) - progress_lines(want)), 1);
  const bool same_blocks = progress_lines(got) == progress_lines(want);
  if (same_blocks) {
    EXPECT_EQ(got, want);
  }

  const auto out_want = lines_of(tbtest::read_file(ref_dir(c.name) / "output.xyz"));
  const auto out_got = lines_of(tbtest::read_file(dir / "output.xyz"));
  ASSERT_EQ(out_got.size(), out_want.size());
  for (std::size_t i = 0; i < out_got.size(); ++i) {
    if (i < 2 || i + 3 >= out_got.size()) {
      if (same_blocks) {
        EXPECT_EQ(out_got[i], out_want[i]);
      }
      continue;
    }
    std::istringstream g(out_got[i]), w(out_want[i]);
    std::string eg, ew;
    g >> eg;
    w >> ew;
    EXPECT_EQ(eg, ew);
    for (int k = 0; k < 3; ++k) {
      double vg = 0, vw = 0;
      g >> vg;
      w >> vw;
      // The files hold 8 decimals: allow one unit of rounding on top.
      if (same_blocks) {
        EXPECT_NEAR(vg, vw, c.coord_tol + 1e-8) << "line " << i + 1;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Molecules, Reference, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The binding energy per atom of the library is the number the independent
// run wrote to output.xyz, for the energy of the geometry written there (its
// 8 decimals move the energy by far less than the 3 decimals shown).
TEST_F(ReferenceRuns, BindingEnergyPerAtomIsWhatTheirOutputShows) {
  int folders = 0;
  for (const auto& entry : fs::directory_iterator(TB_REFERENCE_DIR)) {
    const fs::path out = entry.path() / "output.xyz";
    if (!fs::exists(out)) continue;
    SCOPED_TRACE(out.string());
    ++folders;
    const auto lines = lines_of(tbtest::read_file(out));
    ASSERT_GE(lines.size(), 3u);
    const std::size_t n = std::stoul(lines[0]);
    ASSERT_EQ(lines.size(), n + 5);
    std::vector<std::string> symbols;
    std::vector<double> xyz;
    for (std::size_t i = 0; i < n; ++i) {
      std::istringstream a(lines[2 + i]);
      std::string sym;
      double x = 0, y = 0, z = 0;
      a >> sym >> x >> y >> z;
      symbols.push_back(sym), xyz.insert(xyz.end(), {x, y, z});
    }
    const tb::molecule m(symbols, xyz);
    const double b =
        tb::binding_energy_per_atom(tb::calculator(tb::programs_method()).evaluate(m).energy, n);
    char shown[64];
    std::snprintf(shown, sizeof shown, "Calculated binding energy is%6.3f eV per atom", b);
    EXPECT_EQ(lines.back(), shown) << "binding energy " << b;
  }
  EXPECT_GE(folders, 6);
}

TEST_F(ReferenceRuns, InputHandling) {
  // Runs that exercise the reader: a warning before the first atom, and
  // records split over lines.
  for (const char* name : {"bad_inadmissible_before", "fmt_split_records"}) {
    SCOPED_TRACE(name);
    tbtest::scratch dir;
    fs::copy_file(ref_dir(name) / "input.xyz", dir / "input.xyz");
    const auto r = tbtest::run_program(TB_TBRELAX, dir.path(), std::string(1000, '\n'));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, tbtest::read_file(ref_dir(name) / "console.txt"));
  }
}
