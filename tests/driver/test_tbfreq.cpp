// Harmonic frequencies from the Hessian, and the tbfreq program end to end.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/params.hpp"
#include "driver/exit_status.hpp"
#include "driver/freq.hpp"
#include "forces/force.hpp"
#include "forces/hessian.hpp"
#include "io/input.hpp"
#include "support/support.hpp"

namespace {

using tbtest::fake_console;
using tbtest::load_molecule;
using tbtest::read_file;
using tbtest::scratch;
using tbtest::write_file;

const char* kWaterStart =
    "3\nwater\n"
    "O  0.00000000  0.00000000  0.00000000\n"
    "H  0.00000000  0.00000000  0.95720000\n"
    "H  0.92662721  0.00000000 -0.23998721\n";

std::string xyz_text(const tb::common_var& s, const char* title = "molecule") {
  std::string t = std::to_string(s.at_count) + "\n" + title + "\n";
  char line[160];
  for (int i = 1; i <= s.at_count; ++i) {
    std::snprintf(line, sizeof line, "%c %.17g %.17g %.17g\n", "HCNO"[s.at_type(i) - 1], s.x(i),
                  s.y(i), s.z(i));
    t += line;
  }
  return t;
}

// Steepest descent with the program's own step until the forces are at the
// level of their finite-difference bias (about 2e-6 eV/Angstrom for water).
void relax(tb::state& s, int steps) {
  fake_console c;
  double E = 0;
  for (int k = 0; k < steps; ++k) {
    tb::force(s, c.con, E);
    for (int i = 1; i <= s.at_count; ++i) {
      s.x(i) = s.x(i) + s.step * s.fx(i);
      s.y(i) = s.y(i) + s.step * s.fy(i);
      s.z(i) = s.z(i) + s.step * s.fz(i);
    }
  }
}

double max_force(tb::state& s) {
  fake_console c;
  double E = 0, f = 0;
  tb::force(s, c.con, E);
  for (int i = 1; i <= s.at_count; ++i)
    f = std::max(f, std::sqrt(s.fx(i) * s.fx(i) + s.fy(i) * s.fy(i) + s.fz(i) * s.fz(i)));
  return f;
}

// Relaxed water as XYZ text, computed once.
const std::string& relaxed_water() {
  static const std::string text = [] {
    tb::state s;
    load_molecule(s, kWaterStart);
    relax(s, 400);
    EXPECT_LT(max_force(s), 1e-5);
    return xyz_text(s, "water");
  }();
  return text;
}

struct analysis {
  tb::harmonic_modes m;
  std::vector<double> vib, ext;  // wavenumbers, ascending
};

analysis analyse(const std::string& xyz) {
  analysis a;
  tb::state s;
  load_molecule(s, xyz);
  fake_console c;
  tb::hess_cre(s, c.con);
  tb::analyse_modes(s, a.m);
  for (int k = 1; k <= a.m.n; ++k) (a.m.external(k) ? a.ext : a.vib).push_back(a.m.wavenumbers(k));
  return a;
}

// 1 eV/(Angstrom^2 u) is 521.47 cm^-1 (from CODATA values).
TEST(Wavenumber, ConversionFactorAndSign) {
  EXPECT_NEAR(tb::wavenumber_per_root_ev_a2_u, 521.4709, 5e-4);
  EXPECT_NEAR(tb::wavenumber(4.0), 2 * tb::wavenumber_per_root_ev_a2_u, 1e-12);
  EXPECT_NEAR(tb::wavenumber(-4.0), -2 * tb::wavenumber_per_root_ev_a2_u, 1e-12);
  EXPECT_EQ(tb::wavenumber(0.0), 0.0);
}

// A diatomic stretch against sqrt(k / mu), with k the second difference of the
// energy along the bond at its minimum and mu = m1 m2 / (m1 + m2): this checks
// the masses of all four elements and the mass weighting. With h = 1e-3
// Angstrom the energy difference is good to about 1e-6 relative; the Hessian
// carries the noise of the differenced forces (1e-4 to 1e-3 eV/Angstrom^2 on
// k of 30 to 100). Measured: 1e-7 (CO) to 3.5e-6 (OH) relative.
TEST(Frequencies, DiatomicStretchMatchesEnergyCurvature) {
  struct diatomic {
    char a, b;
    double ma, mb;  // u
    double lo, hi;  // Angstrom, bracket of the minimum
  };
  const diatomic cases[] = {
      {'H', 'H', 1, 1, 0.5, 1.2},
      {'O', 'H', 16, 1, 0.7, 1.3},
      {'C', 'O', 12, 16, 0.9, 1.6},
      {'N', 'N', 14, 14, 0.8, 1.6},
  };
  for (const auto& d : cases) {
    SCOPED_TRACE(std::string(1, d.a) + d.b);
    tb::state s;
    load_molecule(s, std::string("2\npair\n") + d.a + " 0 0 0\n" + d.b + " 0 0 1\n");
    fake_console c;
    double E = 0, lo = d.lo, hi = d.hi;
    const auto place = [&](double r) {
      s.x(1) = 0, s.y(1) = 0, s.z(1) = 0, s.x(2) = 0, s.y(2) = 0, s.z(2) = r;
    };
    place(lo);
    tb::force(s, c.con, E);
    ASSERT_GT(s.fz(2), 0.0);
    place(hi);
    tb::force(s, c.con, E);
    ASSERT_LT(s.fz(2), 0.0);
    for (int k = 0; k < 60; ++k) {  // the bond force changes sign at the minimum
      const double mid = 0.5 * (lo + hi);
      place(mid);
      tb::force(s, c.con, E);
      (s.fz(2) > 0 ? lo : hi) = mid;
    }
    const double re = 0.5 * (lo + hi), h = 1e-3;
    double e[3];
    for (int k = 0; k < 3; ++k) {
      place(re + (k - 1) * h);
      tb::force(s, c.con, e[k]);
    }
    const double kbond = (e[0] - 2 * e[1] + e[2]) / (h * h);
    const double mu = d.ma * d.mb / (d.ma + d.mb);
    const double want = tb::wavenumber(kbond / mu);

    place(re);
    tb::hess_cre(s, c.con);
    tb::harmonic_modes m;
    tb::analyse_modes(s, m);
    ASSERT_EQ(m.n_external, 5);
    int vib = 0;
    for (int k = 1; k <= 6; ++k)
      if (m.external(k) == 0) vib = k;
    ASSERT_NE(vib, 0);
    EXPECT_NEAR(m.wavenumbers(vib), want, 2e-5 * want);
    // The atoms move against each other along the bond, the centre of mass
    // stays; the noise of the Hessian mixes in a few 1e-6 of a translation.
    const double qa = std::sqrt(d.mb / (d.ma + d.mb)), qb = std::sqrt(d.ma / (d.ma + d.mb));
    const double sign = m.modes(3, vib) > 0 ? 1.0 : -1.0;
    EXPECT_NEAR(sign * m.modes(3, vib), qa, 2e-5);
    EXPECT_NEAR(sign * m.modes(6, vib), -qb, 2e-5);
    for (int p : {1, 2, 4, 5}) EXPECT_NEAR(m.modes(p, vib), 0.0, 2e-5);
  }
}

// Relaxed water: three real vibrations, six near-zero rigid modes. The rigid
// ones are zero but for the noise of the Hessian (about 2e-4 eV/Angstrom^2
// over the H mass: 521.47 sqrt(2e-4) = 7 cm^-1); seen up to 5.8 cm^-1.
TEST(Frequencies, RelaxedWaterHasThreeVibrationsAndSixRigidModes) {
  const analysis a = analyse(relaxed_water());
  ASSERT_EQ(a.m.n_external, 6);
  ASSERT_EQ(a.vib.size(), 3u);
  for (double v : a.ext) EXPECT_LT(std::fabs(v), 20.0);
  for (double v : a.vib) EXPECT_GT(v, 1000.0);
  // The bend lies far below the two stretches.
  EXPECT_LT(a.vib[0], 0.5 * a.vib[1]);
  for (int k = 1; k <= a.m.n; ++k) {
    if (a.m.external(k) != 0) {
      EXPECT_GT(a.m.overlap(k), 0.999);
    } else {
      EXPECT_LT(a.m.overlap(k), 1e-3);
    }
  }
}

TEST(Frequencies, RigidModesOfAtomLinearAndBentMolecules) {
  struct rigid_case {
    const char* xyz;
    int n_external;
  };
  const rigid_case cases[] = {
      {"1\nH\nH 0.3 0.2 0.1\n", 3},
      {"1\nO\nO 0 0 0\n", 3},
      {"2\nCO\nC 0.1 0.2 0.3\nO 0.8 1.1 -0.2\n", 5},
      {"3\nHCN\nH 0 0 -1.07\nC 0 0 0\nN 0 0 1.16\n", 5},
      {kWaterStart, 6},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.xyz);
    const analysis a = analyse(k.xyz);
    EXPECT_EQ(a.m.n_external, k.n_external);
    EXPECT_EQ(static_cast<int>(a.ext.size()), k.n_external);
    EXPECT_EQ(static_cast<int>(a.vib.size()), a.m.n - k.n_external);
  }
}

// Renumbering the atoms or turning the molecule changes nothing but the
// finite-difference noise: measured 2e-8 cm^-1 for the renumberings (the same
// differences in another order) and 0.01 cm^-1 for the rotation (the forces
// are differenced along other directions).
TEST(Frequencies, UnchangedByRenumberingAndRotation) {
  tb::state w;
  load_molecule(w, relaxed_water());
  const analysis base = analyse(relaxed_water());

  std::vector<std::string> variants;
  const int orders[2][3] = {{2, 1, 3}, {3, 2, 1}};
  char line[160];
  for (const auto& o : orders) {
    std::string t = "3\nrenumbered\n";
    for (int i : o) {
      std::snprintf(line, sizeof line, "%c %.17g %.17g %.17g\n", "HCNO"[w.at_type(i) - 1], w.x(i),
                    w.y(i), w.z(i));
      t += line;
    }
    variants.push_back(t);
  }
  {
    // A rotation by 1 radian about (1, 2, 3) / sqrt(14), plus a shift.
    const double u[3] = {1 / std::sqrt(14.0), 2 / std::sqrt(14.0), 3 / std::sqrt(14.0)};
    const double c = std::cos(1.0), s = std::sin(1.0);
    double R[3][3];
    for (int a = 0; a < 3; ++a)
      for (int b = 0; b < 3; ++b) R[a][b] = (a == b ? c : 0.0) + (1 - c) * u[a] * u[b];
    R[0][1] -= s * u[2], R[0][2] += s * u[1], R[1][0] += s * u[2];
    R[1][2] -= s * u[0], R[2][0] -= s * u[1], R[2][1] += s * u[0];
    std::string t = "3\nrotated\n";
    for (int i = 1; i <= 3; ++i) {
      const double r[3] = {w.x(i), w.y(i), w.z(i)};
      double q[3];
      for (int a = 0; a < 3; ++a) q[a] = R[a][0] * r[0] + R[a][1] * r[1] + R[a][2] * r[2] + 0.7;
      std::snprintf(line, sizeof line, "%c %.17g %.17g %.17g\n", "HCNO"[w.at_type(i) - 1], q[0],
                    q[1], q[2]);
      t += line;
    }
    variants.push_back(t);
  }
  for (const auto& v : variants) {
    SCOPED_TRACE(v);
    const analysis a = analyse(v);
    ASSERT_EQ(a.vib.size(), 3u);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(a.vib[k], base.vib[k], 0.05);
  }
}

#ifdef TB_TBFREQ

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> v;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

std::vector<double> numbers(const std::string& line) {
  std::vector<double> v;
  std::istringstream in(line);
  for (double x; in >> x;) v.push_back(x);
  return v;
}

// The lines of a section of a Molden file, up to the next [header].
std::vector<std::string> section(const std::string& text, const std::string& name) {
  std::vector<std::string> out;
  bool in = false;
  for (const auto& l : lines_of(text)) {
    if (!l.empty() && l[0] == '[') {
      in = l.rfind(name, 0) == 0;
      continue;
    }
    if (in) out.push_back(l);
  }
  return out;
}

// The vibration wavenumbers of the console report.
std::vector<double> console_vibrations(const std::string& out) {
  std::vector<double> v;
  bool in = false;
  for (const auto& l : lines_of(out)) {
    if (l.find("vibrations (cm-1") != std::string::npos) {
      in = true;
      continue;
    }
    const auto n = numbers(l);
    if (in && n.size() == 2) {
      v.push_back(n[1]);
    } else {
      in = false;
    }
  }
  return v;
}

TEST(Tbfreq, RunsEndToEndWithoutWaitingAndWritesBothFiles) {
  scratch dir;
  write_file(dir / "input.xyz", relaxed_water());
  const auto r = tbtest::run_program(TB_TBFREQ, dir.path(), "");
  ASSERT_EQ(r.status, 0) << r.out;
  for (const auto& l : lines_of(r.out)) EXPECT_EQ(l.substr(0, 1), " ") << l;
  EXPECT_NE(r.out.find(" Coordinates have read successfully\n"), std::string::npos);
  EXPECT_NE(r.out.find(" harmonic frequencies...\n"), std::string::npos);
  EXPECT_EQ(r.out.find("not at a minimum"), std::string::npos);

  // hessian.dat holds the very Hessian of the same steps in-process, bit for bit.
  tb::state s;
  fake_console c;
  tb::read_param(s);
  ASSERT_TRUE(tb::read_coord(s, c.con, (dir / "input.xyz").string()));
  double E = 0;
  tb::force(s, c.con, E);
  tb::hess_cre(s, c.con);
  const auto rows = lines_of(read_file(dir / "hessian.dat"));
  ASSERT_EQ(rows.size(), 9u);
  for (int p = 1; p <= 9; ++p) {
    const auto v = numbers(rows[p - 1]);
    ASSERT_EQ(v.size(), 9u);
    for (int q = 1; q <= 9; ++q) EXPECT_EQ(v[q - 1], s.hess(p, q)) << p << " " << q;
  }

  const std::string molden = read_file(dir / "frequencies.molden");
  EXPECT_EQ(molden.rfind("[Molden Format]\n[FREQ]\n", 0), 0u);
  const auto freq = section(molden, "[FREQ]");
  const auto shown = console_vibrations(r.out);
  ASSERT_EQ(freq.size(), 3u);
  ASSERT_EQ(shown.size(), 3u);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(std::stod(freq[k]), shown[k], 0.0051);

  const auto coords = section(molden, "[FR-COORD]");
  ASSERT_EQ(coords.size(), 3u);
  for (int i = 1; i <= 3; ++i) {
    std::istringstream in(coords[i - 1]);
    std::string sym;
    double x, y, z;
    in >> sym >> x >> y >> z;
    EXPECT_EQ(sym, std::string(1, "HCNO"[s.at_type(i) - 1]));
    EXPECT_NEAR(x * tb::bohr_in_angstrom, s.x0(i), 1e-9);
    EXPECT_NEAR(y * tb::bohr_in_angstrom, s.y0(i), 1e-9);
    EXPECT_NEAR(z * tb::bohr_in_angstrom, s.z0(i), 1e-9);
  }
  const auto norm = section(molden, "[FR-NORM-COORD]");
  ASSERT_EQ(norm.size(), 3u * 4u);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(norm[4 * k], "vibration " + std::to_string(k + 1));
    double len = 0;
    for (int i = 1; i <= 3; ++i) {
      const auto d = numbers(norm[4 * k + i]);
      ASSERT_EQ(d.size(), 3u);
      for (double x : d) len += x * x;
    }
    EXPECT_NEAR(len, 1.0, 1e-6);
  }
}

TEST(Tbfreq, FailuresEndWithTheirStatusAndNoFiles) {
  struct fail_case {
    const char* name;
    const char* input;  // nullptr: no input.xyz
    const char* stdin_text;
    int status;
    const char* message;
  };
  const fail_case cases[] = {
      {"no input file", nullptr, "", tb::exit_input_file, " ERROR: "},
      {"wrong count", "3\nw\nO 0 0 0\nH 0 0 1\n", "\n", tb::exit_input_rejected,
       " ERROR: Wrong number of atoms in file input.xyz\n"},
      {"no atoms", "0\nempty\n", "", tb::exit_no_atoms, " ERROR: input.xyz holds no atoms"},
      // The reader's warning still waits for a line; without one the run stops.
      {"warning without a line", "2\nh2\nX 0 0 0\nH 0 0 0\nH 0 0 0.74\n", "", tb::exit_stdin_ended,
       " WARNING: Inadmissible chemical element: X in input.xyz\n"},
      // An energy that is not a number at the geometry is no result (the
      // displaced geometries of its Hessian may still give numbers).
      {"atoms 1e-12 apart", "2\nh2\nH 0 0 0\nH 0 0 1e-12\n", "\n", tb::exit_not_finite,
       " energy (eV):                 NaN\n"
       " largest force (eV/Angstrom):           NaN\n"
       " ERROR: the energy is not a finite number; no frequencies are computed and hessian.dat "
       "and frequencies.molden are not written\n"},
      {"a coordinate of 1e308", "2\nh2\nH 0 0 0\nH 0 0 1e308\n", "", tb::exit_not_finite,
       " ERROR: the energy is not a finite number; no frequencies are computed"},
      {"atoms 1e160 apart", "2\nh2\nH 0 0 0\nH 1e160 0 0\n", "", tb::exit_not_finite,
       " ERROR: the energy is not a finite number; no frequencies are computed"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    scratch dir;
    if (k.input) write_file(dir / "input.xyz", k.input);
    const auto r = tbtest::run_program(TB_TBFREQ, dir.path(), k.stdin_text);
    EXPECT_EQ(r.status, k.status) << r.out;
    EXPECT_NE(r.out.find(k.message), std::string::npos) << r.out;
    EXPECT_FALSE(tbtest::fs::exists(dir / "hessian.dat"));
    EXPECT_FALSE(tbtest::fs::exists(dir / "frequencies.molden"));
  }
}

TEST(Tbfreq, ReaderWarningsWaitThenTheRunGoesOn) {
  scratch dir;
  write_file(dir / "input.xyz", "2\nh2\nX 0 0 0\nH 0 0 0\nH 0 0 0.74\n");
  const auto r = tbtest::run_program(TB_TBFREQ, dir.path(), "\n\n");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("in input.xyz. You Can use only follow elements: H, C, N, O"),
            std::string::npos);
  EXPECT_EQ(console_vibrations(r.out).size(), 1u);
}

// hessian.dat is written while the modes are worked out, but takes its place
// only after the mode lines, and the molden file only after it: a file that
// cannot be written stops the run with the files before it in place, none
// after it, and no temporary file left (a directory in the file's place makes
// the rename fail; on one thread and on several).
TEST(Tbfreq, AFileThatCannotBeWrittenStopsTheRun) {
  std::string whole_hessian;
  {
    scratch dir;
    write_file(dir / "input.xyz", kWaterStart);
    ASSERT_EQ(tbtest::run_program(TB_TBFREQ, dir.path(), "").status, 0);
    whole_hessian = read_file(dir / "hessian.dat");
  }
  struct fail_case {
    const char* blocked;
    const char* threads;
  };
  for (const fail_case k : {fail_case{"hessian.dat", "OMP_NUM_THREADS=1"},
                            fail_case{"hessian.dat", "OMP_NUM_THREADS=4"},
                            fail_case{"frequencies.molden", "OMP_NUM_THREADS=1"},
                            fail_case{"frequencies.molden", "OMP_NUM_THREADS=4"}}) {
    SCOPED_TRACE(std::string(k.blocked) + " " + k.threads);
    scratch dir;
    write_file(dir / "input.xyz", kWaterStart);
    tbtest::fs::create_directory(dir / k.blocked);
    const auto r = tbtest::run_program(TB_TBFREQ, dir.path(), "", {.env = {k.threads}});
    EXPECT_EQ(r.status, tb::exit_output_file) << r.out;
    const auto error = r.out.find(std::string(" ERROR: cannot write ") + k.blocked);
    ASSERT_NE(error, std::string::npos) << r.out;
    EXPECT_LT(r.out.find("vibrations (cm-1"), error) << r.out;
    EXPECT_EQ(r.out.find("The Hessian is in"), std::string::npos) << r.out;
    if (std::string(k.blocked) == "hessian.dat")
      EXPECT_FALSE(tbtest::fs::exists(dir / "frequencies.molden"));
    else
      EXPECT_EQ(read_file(dir / "hessian.dat"), whole_hessian);
    for (const auto& entry : tbtest::fs::directory_iterator(dir.path()))
      EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
  }
}

TEST(Tbfreq, SaysWhenTheGeometryIsNotAtAMinimum) {
  scratch dir;
  write_file(dir / "input.xyz", kWaterStart);
  const auto r = tbtest::run_program(TB_TBFREQ, dir.path(), "");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find(" The geometry is not at a minimum: relax it first (tbrelax)\n"),
            std::string::npos)
      << r.out;
}

bool have_obabel() { return std::system("command -v obabel >/dev/null 2>&1") == 0; }

// Open Babel reads the Molden file back: the atoms, in Angstrom, and the
// wavenumbers of the vibrations.
TEST(Tbfreq, OpenBabelReadsTheMoldenFile) {
  if (!have_obabel()) GTEST_SKIP() << "obabel is not on PATH";
  scratch dir;
  write_file(dir / "input.xyz", relaxed_water());
  const auto r = tbtest::run_program(TB_TBFREQ, dir.path(), "");
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string cmd = "cd '" + dir.path().string() +
                          "' && obabel -imolden frequencies.molden -omolden -O back.molden "
                          "</dev/null >obabel.log 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << read_file(dir / "obabel.log");
  const std::string back = read_file(dir / "back.molden");
  const auto atoms = section(back, "[Atoms]");
  tb::state s;
  load_molecule(s, relaxed_water());
  ASSERT_EQ(atoms.size(), 3u) << back;
  for (int i = 1; i <= 3; ++i) {
    std::istringstream in(atoms[i - 1]);
    std::string sym;
    int index = 0, z = 0;
    double x, y, zz;
    in >> sym >> index >> z >> x >> y >> zz;
    EXPECT_EQ(sym, std::string(1, "HCNO"[s.at_type(i) - 1]));
    EXPECT_NEAR(x, s.x(i), 1e-5);
    EXPECT_NEAR(y, s.y(i), 1e-5);
    EXPECT_NEAR(zz, s.z(i), 1e-5);
  }
  const auto freq = section(back, "[FREQ]");
  const auto shown = console_vibrations(r.out);
  ASSERT_EQ(freq.size(), 3u) << back;
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(std::stod(freq[k]), shown[k], 0.0051);
  EXPECT_EQ(section(back, "[FR-NORM-COORD]").size(), 12u) << back;
}

#endif  // TB_TBFREQ

}  // namespace

// The displacements shared out over threads change no byte of what tbfreq
// writes (octane: 78 displacements, each range from its replayed geometry).
TEST(Tbfreq, ThreadsChangeNoByteOfItsFiles) {
  std::string console, hessian, molden;
  for (const char* threads : {"OMP_NUM_THREADS=1", "OMP_NUM_THREADS=3", "OMP_NUM_THREADS=8"}) {
    SCOPED_TRACE(threads);
    scratch dir;
    write_file(dir / "input.xyz", read_file(std::string(TB_EXAMPLES_DIR) + "/octane.xyz"));
    const auto r = tbtest::run_program(TB_TBFREQ, dir.path(), "", {.env = {threads}});
    ASSERT_EQ(r.status, 0) << r.out;
    if (console.empty()) {
      console = r.out, hessian = read_file(dir / "hessian.dat");
      molden = read_file(dir / "frequencies.molden");
      continue;
    }
    EXPECT_EQ(r.out, console);
    EXPECT_EQ(read_file(dir / "hessian.dat"), hessian);
    EXPECT_EQ(read_file(dir / "frequencies.molden"), molden);
  }
}
