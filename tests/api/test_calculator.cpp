// The public calculator: molecules are checked when they are made, results
// equal the programs' force call and Hessian bit for bit, the work arrays kept
// between calls change nothing, calculators in threads do not meet, and
// failures arrive as typed exceptions that name what failed.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/sizes.hpp"
#include "forces/force.hpp"
#include "forces/hessian.hpp"
#include "support/molecules.hpp"
#include "support/support.hpp"
#include "tbrelax/calculator.hpp"

namespace {

using tbtest::same;

const char* const kMolecules[] = {"h_atom", "n_atom",  "h2",           "water",        "ammonia",
                                  "hcn",    "n2o",     "benzene",      "glycine",      "tridecane",
                                  "o2",     "methane", "formaldehyde", "hydroxylamine"};

std::string molecule_text(const std::string& name) {
  return tbtest::read_file(tbtest::data_path("molecules/" + name + ".xyz"));
}

// What the programs' force call gives for the molecule of the text.
struct program_result {
  double energy = 0;
  std::vector<double> forces, hessian;
};

program_result program_force(const std::string& xyz, bool hessian) {
  tb::state s;
  tbtest::load_molecule(s, xyz);
  tbtest::fake_console c;
  program_result r;
  tb::force(s, c.con, r.energy);
  for (int i = 1; i <= s.at_count; ++i)
    r.forces.insert(r.forces.end(), {s.fx(i), s.fy(i), s.fz(i)});
  if (hessian) {
    tb::hess_cre(s, c.con);
    for (int q = 1; q <= s.hess.cols(); ++q)
      for (int p = 1; p <= s.hess.rows(); ++p) r.hessian.push_back(s.hess(p, q));
  }
  return r;
}

// Index of the first differing entry, or -1.
long first_difference(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return static_cast<long>(std::min(a.size(), b.size()));
  for (std::size_t k = 0; k < a.size(); ++k)
    if (!same(a[k], b[k])) return static_cast<long>(k);
  return -1;
}

class Programs : public ::testing::TestWithParam<const char*> {};

}  // namespace

TEST_P(Programs, EnergyAndForcesEqualTheProgramsForceCall) {
  const std::string xyz = molecule_text(GetParam());
  const program_result want = program_force(xyz, false);
  tb::calculator calc(tb::programs_method());
  const tb::result got = calc.evaluate(tb::parse_xyz(xyz).mol);
  EXPECT_TRUE(same(got.energy, want.energy)) << std::hexfloat << got.energy << " " << want.energy;
  EXPECT_EQ(first_difference(got.forces, want.forces), -1);
  EXPECT_TRUE(got.hessian.empty());
  // O2 fills a degenerate level partly: the library says so (a lone atom too,
  // but its forces are zero wherever it is).
  const bool degenerate = std::string(GetParam()) == "o2";
  ASSERT_EQ(got.warnings.size(), degenerate ? 1u : 0u);
  if (degenerate) {
    EXPECT_EQ(got.warnings[0].rfind("the highest occupied level is degenerate", 0), 0u)
        << got.warnings[0];
  }
}

INSTANTIATE_TEST_SUITE_P(Molecules, Programs, ::testing::ValuesIn(kMolecules));

TEST(Calculator, HessianEqualsTheProgramsHessian) {
  for (const char* name : {"h_atom", "water", "hcn", "glycine"}) {
    SCOPED_TRACE(name);
    const std::string xyz = molecule_text(name);
    const program_result want = program_force(xyz, true);
    tb::calculator calc(tb::programs_method());
    const tb::result got = calc.evaluate_with_hessian(tb::parse_xyz(xyz).mol);
    EXPECT_TRUE(same(got.energy, want.energy));
    EXPECT_EQ(first_difference(got.forces, want.forces), -1);
    EXPECT_EQ(first_difference(got.hessian, want.hessian), -1);
    // Its arrays are gone again: the next call gives no Hessian.
    EXPECT_TRUE(calc.evaluate(tb::parse_xyz(xyz).mol).hessian.empty());
  }
}

// One calculator through molecules of changing size and back, and a molecule
// moved between calls: every result as a fresh calculator gives it.
TEST(Calculator, KeptWorkArraysChangeNoBit) {
  tb::calculator kept(tb::programs_method());
  std::vector<tb::molecule> seq;
  for (const char* name : {"glycine", "water", "glycine", "benzene", "hcn", "glycine"})
    seq.push_back(tb::parse_xyz(molecule_text(name)).mol);
  tb::molecule moved = seq[0];
  std::vector<double> p(moved.positions().begin(), moved.positions().end());
  p[4] += 0.01;
  moved.set_positions(p);
  seq.push_back(moved);
  for (const tb::molecule& m : seq) {
    tb::calculator fresh(tb::programs_method());
    const tb::result a = kept.evaluate(m), b = fresh.evaluate(m);
    EXPECT_TRUE(same(a.energy, b.energy));
    EXPECT_EQ(first_difference(a.forces, b.forces), -1);
  }
}

TEST(Calculator, SeparateCalculatorsInThreadsGiveTheSerialResults) {
  std::vector<tb::molecule> mols;
  for (const char* name : {"glycine", "benzene", "n2o", "water"})
    mols.push_back(tb::parse_xyz(molecule_text(name)).mol);
  std::vector<tb::result> serial;
  for (const tb::molecule& m : mols) serial.push_back(tb::calculator().evaluate(m));
  constexpr int kThreads = 4, kRounds = 5;
  std::vector<std::vector<tb::result>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      tb::calculator calc;
      for (int r = 0; r < kRounds; ++r)
        for (std::size_t k = 0; k < mols.size(); ++k)
          got[t].push_back(calc.evaluate(mols[(k + t) % mols.size()]));
    });
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t)
    for (std::size_t q = 0; q < got[t].size(); ++q) {
      const tb::result& want = serial[(q % mols.size() + t) % mols.size()];
      EXPECT_TRUE(same(got[t][q].energy, want.energy)) << t << " " << q;
      EXPECT_EQ(first_difference(got[t][q].forces, want.forces), -1) << t << " " << q;
    }
}

// OpenBLAS keeps one thread count for the whole process, and its sums depend
// on it. Two calculators of different lapack_threads, evaluating at the same
// time, must each give the bits they give alone.
TEST(Calculator, LapackThreadsOfTwoCalculatorsAtOnceKeepTheirOwnBits) {
  const tb::molecule m = tb::parse_xyz(molecule_text("octane")).mol;
  const int counts[2] = {1, 4};
  tb::result alone[2];
  for (int c = 0; c < 2; ++c) {
    tb::options o;
    o.threads = 1, o.lapack_threads = counts[c];
    alone[c] = tb::calculator(o).evaluate(m);
  }
  // Otherwise the test could not tell one setting from the other.
  ASSERT_NE(first_difference(alone[0].forces, alone[1].forces), -1);
  constexpr int kRounds = 12;
  std::vector<tb::result> got[2];
  std::vector<std::thread> threads;
  for (int c = 0; c < 2; ++c)
    threads.emplace_back([&, c] {
      tb::options o;
      o.threads = 1, o.lapack_threads = counts[c];
      tb::calculator calc(o);
      for (int r = 0; r < kRounds; ++r) got[c].push_back(calc.evaluate(m));
    });
  for (std::thread& th : threads) th.join();
  for (int c = 0; c < 2; ++c)
    for (int r = 0; r < kRounds; ++r) {
      EXPECT_TRUE(same(got[c][r].energy, alone[c].energy)) << counts[c] << " threads, round " << r;
      EXPECT_EQ(first_difference(got[c][r].forces, alone[c].forces), -1)
          << counts[c] << " threads, round " << r;
    }
}

// Atoms 1e-4 Angstrom apart make the overlap matrix indefinite: the library
// collects the finding (the programs would wait for Enter) and goes on.
TEST(Calculator, AnIndefiniteOverlapIsAWarningAndNoWait) {
  const double d = 1e-4;
  const std::vector<std::string> sym = {"C", "O", "C", "N"};
  const std::vector<double> xyz = {0, 0, 0, d, 0, 0, 0, d, 1e-4, 0.3, 0.2, d};
  std::istringstream no_input;
  auto* old = std::cin.rdbuf(no_input.rdbuf());
  tb::calculator calc;
  const tb::result r = calc.evaluate(tb::molecule(sym, xyz));
  std::cin.rdbuf(old);
  ASSERT_FALSE(r.warnings.empty());
  EXPECT_NE(r.warnings[0].find("overlap matrix eigenvalue 1 is -"), std::string::npos)
      << r.warnings[0];
  EXPECT_NE(r.warnings[0].find("not positive"), std::string::npos);
  EXPECT_TRUE(std::isfinite(r.energy));
}

// No result that is not a number: atoms so far apart that the integrals give
// 0 * infinity, or so close that the overlap is singular (the displaced
// geometries of a Hessian are not), on both methods. The calculator goes on.
TEST(Calculator, AResultThatIsNotFiniteIsNotFiniteError) {
  const struct {
    const char* name;
    double z;
    bool hessian;
    const char* message;  // how it begins
  } cases[] = {
      {"1e300 apart", 1e300, false, "the energy is nan, not a finite number"},
      {"1e160 apart", 1e160, true, "the energy is nan, not a finite number"},
      {"1e-12 apart", 1e-12, true,
       "the energy is nan, not a finite number (overlap matrix eigenvalue 1 is 0"},
  };
  const tb::molecule water = tb::parse_xyz(molecule_text("water")).mol;
  for (const tb::options& o : {tb::options{}, tb::programs_method()})
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      tb::calculator calc(o);
      const std::vector<std::string> sym = {"H", "H"};
      const std::vector<double> xyz = {0, 0, 0, 0, 0, c.z};
      try {
        c.hessian ? calc.evaluate_with_hessian(tb::molecule(sym, xyz))
                  : calc.evaluate(tb::molecule(sym, xyz));
        ADD_FAILURE() << "a result was returned";
      } catch (const tb::not_finite_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
      }
      EXPECT_TRUE(std::isfinite(calc.evaluate(water).energy));
    }
}

TEST(Molecule, ThreeWaysToNameTheElements) {
  const std::vector<double> xyz = {0, 0, 0, 0, 0, 0.9572, 0.9266, 0, -0.24};
  const std::vector<std::string> symbols = {"O", "H", "H"};
  const std::vector<int> numbers = {8, 1, 1};
  const std::vector<tb::element> elements = {tb::element::O, tb::element::H, tb::element::H};
  const tb::molecule a(symbols, xyz), b(numbers, xyz), c(elements, xyz);
  const double plain[9] = {0, 0, 0, 0, 0, 0.9572, 0.9266, 0, -0.24};
  const tb::molecule d(elements, plain);
  for (const tb::molecule* m : {&a, &b, &c, &d}) {
    EXPECT_EQ(m->size(), 3u);
    EXPECT_TRUE(std::equal(m->elements().begin(), m->elements().end(), elements.begin()));
    EXPECT_TRUE(std::equal(m->positions().begin(), m->positions().end(), xyz.begin()));
  }
}

// Symbols and elements round-trip, and agree with the molecule's own reading
// of symbols and atomic numbers.
TEST(Elements, SymbolsRoundTripAndOthersAreRefused) {
  for (const int z : {1, 6, 7, 8}) {
    const auto e = static_cast<tb::element>(z);
    const std::string sym(tb::symbol(e));
    EXPECT_EQ(tb::element_from_symbol(sym), e) << sym;
    const std::vector<std::string> by_symbol = {sym};
    const std::vector<int> by_number = {z};
    const double at[3] = {0, 0, 0};
    EXPECT_EQ(tb::molecule(by_symbol, at).elements()[0], tb::molecule(by_number, at).elements()[0]);
  }
  for (const char* bad : {"", "h", "Cl", "He", "X", "C "}) {
    SCOPED_TRACE(bad);
    try {
      tb::element_from_symbol(bad);
      ADD_FAILURE() << "accepted";
    } catch (const tb::input_error& e) {
      EXPECT_NE(std::string(e.what()).find("\"" + std::string(bad) + "\""), std::string::npos)
          << e.what();
    }
  }
  EXPECT_THROW(tb::symbol(static_cast<tb::element>(2)), tb::input_error);
}

namespace {

struct refusal {
  const char* name;
  std::vector<std::string> symbols;
  std::vector<double> xyz;
  const char* message;
};

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

const refusal kRefusals[] = {
    {"unknown element",
     {"O", "Cl"},
     {0, 0, 0, 1, 0, 0},
     "atom at index 1: element \"Cl\" is not one of the model's elements H, C, N, O"},
    {"lower case",
     {"h"},
     {0, 0, 0},
     "atom at index 0: element \"h\" is not one of the model's elements H, C, N, O"},
    {"nan",
     {"O", "H"},
     {0, 0, 0, 1, kNaN, 0},
     "atom at index 1 (H): its y coordinate is nan, not a finite number"},
    {"infinite",
     {"C"},
     {0, 0, -kInf},
     "atom at index 0 (C): its z coordinate is -inf, not a finite number"},
    {"coincident",
     {"O", "H", "H", "N"},
     {0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0},
     "atom at index 0 (O) and atom at index 2 (H) are at the same position; the model divides "
     "by their distance"},
    {"coincident, signed zero",
     {"H", "H"},
     {0, -0.0, 0, 0, 0, 0},
     "atom at index 0 (H) and atom at index 1 (H) are at the same position; the model divides "
     "by their distance"},
    {"no atoms", {}, {}, "the molecule has no atoms"},
    {"too few positions",
     {"O", "H"},
     {0, 0, 0, 1, 0},
     "the positions hold 5 values; 2 atoms need 6 (x, y, z of each)"},
};

class Refusals : public ::testing::TestWithParam<refusal> {};

}  // namespace

TEST_P(Refusals, ThrowInputErrorNamingTheAtom) {
  const refusal& c = GetParam();
  try {
    tb::molecule m(c.symbols, c.xyz);
    FAIL() << "accepted";
  } catch (const tb::input_error& e) {
    EXPECT_EQ(std::string(e.what()), c.message);
  }
}

INSTANTIATE_TEST_SUITE_P(Molecules, Refusals, ::testing::ValuesIn(kRefusals), [](const auto& info) {
  std::string n = info.param.name;
  for (char& ch : n)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
});

TEST(Molecule, AtomicNumbersOutsideTheModelAreRefused) {
  const std::vector<int> numbers = {1, 2};
  const std::vector<double> xyz = {0, 0, 0, 1, 0, 0};
  try {
    tb::molecule m(numbers, xyz);
    FAIL();
  } catch (const tb::input_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "atom at index 1: atomic number 2 is not one of the model's elements H (1), C (6), "
              "N (7), O (8)");
  }
}

TEST(Molecule, SetPositionsChecksAgainAndKeepsTheOldOnesWhenRefused) {
  const std::vector<std::string> symbols = {"H", "H"};
  const std::vector<double> xyz = {0, 0, 0, 0, 0, 0.74};
  tb::molecule m(symbols, xyz);
  const std::vector<double> bad = {0, 0, 0, 0, 0, 0};
  EXPECT_THROW(m.set_positions(bad), tb::input_error);
  EXPECT_TRUE(std::equal(m.positions().begin(), m.positions().end(), xyz.begin()));
}

// A molecule whose arrays cannot even be indexed is refused when it is made;
// one that can but does not fit the memory there is fails when evaluated, with
// the array and its bytes named. The second runs in a child with 512 MiB of
// address space to spare (an evaluation of 3000 atoms needs 12 x 1.15 GB).
// (The sizes alone are checked here: a molecule that large would need
// gigabytes for its element list already.)
// The charge and unpaired electrons a molecule carries reach the model: the
// calculator gives the internal evaluation's bits for each ion and open
// shell, also when one calculator (its work arrays kept) takes the same atoms
// with another charge next.
TEST(Molecule, ChargeAndUnpairedElectronsReachTheModel) {
  tb::calculator calc({tb::force_method::analytic, tb::eigen_solver::householder_ql, 1});
  for (const tbtest::electronic_case& c : tbtest::ions_and_open_shells()) {
    SCOPED_TRACE(c.name);
    tb::state s;
    tbtest::load_case(s, c);
    tb::force_workspace ws;
    tb::warning_list found;
    double want = 0;
    tb::force(s, found, want, ws, {tb::force_method::analytic});

    tb::molecule m = tb::parse_xyz(c.xyz).mol;
    const double neutral = calc.evaluate(m).energy;
    m.set_charge(c.charge, c.unpaired >= 0 ? std::optional<int>(c.unpaired) : std::nullopt);
    EXPECT_EQ(m.charge(), c.charge);
    EXPECT_EQ(m.electrons(), s.el_count);
    EXPECT_EQ(m.unpaired(), c.unpaired >= 0 ? c.unpaired : s.el_count % 2);
    const tb::result r = calc.evaluate(m);
    EXPECT_TRUE(same(r.energy, want)) << std::hexfloat << r.energy << " " << want;
    for (int i = 1; i <= s.at_count; ++i)
      EXPECT_TRUE(same(r.forces[3 * i - 3], s.fx(i)) && same(r.forces[3 * i - 1], s.fz(i)));
    m.set_charge(0);
    EXPECT_TRUE(same(calc.evaluate(m).energy, neutral));
  }
}

// Singlet O2 leaves its degenerate pi* pair half filled, with no unique
// derivative, and says so; the triplet fills both orbitals alike and has none.
TEST(Molecule, TripletOxygenHasNoDegenerateLevelWarning) {
  tb::molecule o2 = tb::parse_xyz(molecule_text("o2")).mol;
  tb::calculator calc;
  EXPECT_EQ(calc.evaluate(o2).warnings.size(), 1u);
  o2.set_charge(0, 2);
  EXPECT_EQ(calc.evaluate(o2).warnings.size(), 0u);
}

// An impossible charge or spin is one line that says which and why, and the
// molecule keeps what it had.
TEST(Molecule, ImpossibleChargesAndSpinsAreRefusedInOneLine) {
  const struct {
    const char* xyz;
    int charge;
    std::optional<int> unpaired;
    const char* says;
  } cases[] = {
      {"1\nH\nH 0 0 0\n", 1, {}, "charge +1 (1 valence electron, so 0 electrons): no electrons"},
      {"1\nH\nH 0 0 0\n", -2, {}, "3 electrons do not fit in 1 orbital"},
      {"1\nH\nH 0 0 0\n", std::numeric_limits<int>::min(), {}, "do not fit"},
      {"1\nH\nH 0 0 0\n", std::numeric_limits<int>::max(), {}, "no electrons are left"},
      {"3\nw\nO 0 0 0\nH 0 0 0.96\nH 0.93 0 -0.24\n", 0, 1, "an even count of electrons"},
      {"3\nw\nO 0 0 0\nH 0 0 0.96\nH 0.93 0 -0.24\n", -2, 4, "need 7 orbitals; the molecule has 6"},
      {"3\nw\nO 0 0 0\nH 0 0 0.96\nH 0.93 0 -0.24\n", 0, 9, "9 unpaired electrons but only 8"},
      {"3\nw\nO 0 0 0\nH 0 0 0.96\nH 0.93 0 -0.24\n", 1, -1, "must be 0 or more"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    tb::molecule m = tb::parse_xyz(c.xyz).mol;
    m.set_charge(0);
    const int electrons = m.electrons();
    try {
      m.set_charge(c.charge, c.unpaired);
      ADD_FAILURE() << "accepted";
    } catch (const tb::input_error& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(c.says), std::string::npos) << what;
      EXPECT_EQ(what.find('\n'), std::string::npos) << what;
    }
    EXPECT_EQ(m.charge(), 0);
    EXPECT_EQ(m.electrons(), electrons);
  }
}

TEST(Molecule, SizesThatDoNotFitAreMemoryErrors) {
  const struct {
    std::int64_t atoms, orbitals;
    const char* message;  // nullptr: fits
  } cases[] = {
      {600'000'000, 2'400'000'000,
       "a molecule of 600000000 atoms needs array smat of 2400000000 x 2400000000 doubles "
       "(4.61e+19 bytes), which does not fit"},
      {800'000'000, 800'000'000,
       "a molecule of 800000000 atoms needs array hess of 2400000000 x 2400000000 doubles "
       "(4.61e+19 bytes), which does not fit"},
      {1'000'000, 4'000'000, nullptr},
  };
  for (const auto& c : cases) {
    if (!c.message) {
      EXPECT_NO_THROW(tb::check_work_arrays(c.atoms, c.orbitals));
      continue;
    }
    try {
      tb::check_work_arrays(c.atoms, c.orbitals);
      ADD_FAILURE() << c.atoms;
    } catch (const tb::memory_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(Calculator, MemoryThatCannotBeObtainedIsAMemoryError) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit";
#endif
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipefd[0]);
    // 512 MiB beyond what the process has mapped already (OpenBLAS maps its
    // buffers when it loads).
    long pages = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
      std::fclose(f);
    }
    const rlim_t bytes = static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + (rlim_t{512} << 20);
    const rlimit lim{bytes, bytes};
    std::string msg = "no exception";
    if (::setrlimit(RLIMIT_AS, &lim) == 0) {
      std::vector<double> xyz;
      for (int i = 0; i < 3000; ++i) xyz.insert(xyz.end(), {1.5 * i, 0.0, 0.0});
      try {
        // The programs' method: OpenBLAS, which the LAPACK solver would start,
        // ends the process when its threads cannot get their memory.
        tb::calculator calc(tb::programs_method());
        calc.evaluate(tb::molecule(std::vector<tb::element>(3000, tb::element::C), xyz));
      } catch (const tb::memory_error& e) {
        msg = std::string("memory_error: ") + e.what();
      } catch (const std::exception& e) {
        msg = std::string("other: ") + e.what();
      }
    }
    (void)!::write(pipefd[1], msg.data(), msg.size());
    _exit(0);
  }
  ::close(pipefd[1]);
  std::string got;
  char buf[512];
  for (ssize_t k; (k = ::read(pipefd[0], buf, sizeof buf)) > 0;) got.append(buf, k);
  ::close(pipefd[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  // Refused before any array is obtained, with what it needs and what is left.
  EXPECT_EQ(got.rfind("memory_error: out of memory: an evaluation of 3000 atoms (12000 orbitals: "
                      "arrays of 12000 x 12000 doubles) needs ",
                      0),
            0u)
      << got;
  EXPECT_NE(got.find(" of address space, and the process may have "), std::string::npos) << got;
  EXPECT_NE(got.find(" more (RLIMIT_AS)"), std::string::npos) << got;
}

TEST(Xyz, ReadsByTheProgramsRulesAndCollectsWhatTheyWarnAbout) {
  const tb::xyz_molecule_file f =
      tb::parse_xyz("3\n'a water'\nXe 1 2 3\nO 0 0 0\nH1 0 0 0.9572\nH 0.9266 0 -0.24\n", "w.xyz");
  EXPECT_EQ(f.title, "a water");
  ASSERT_EQ(f.mol.size(), 3u);
  EXPECT_EQ(f.mol.elements()[1], tb::element::H);
  EXPECT_EQ(f.warnings, (std::vector<std::string>{
                            "w.xyz line 3: element \"Xe\" is not H, C, N or O; the line is skipped",
                            "w.xyz line 5: symbol \"H1\" is read as H (only its first letter "
                            "counts)"}));
}

TEST(Xyz, RefusalsNameTheFileAndLine) {
  const struct {
    const char* text;
    const char* message;
    bool file;  // a file_error rather than another input_error
  } cases[] = {
      {"2\nt\nH 0 0 0\n", "w.xyz: the first line declares 2 atoms, but 1 atom lines follow", false},
      {"2\nt\nH 0 0 0\nXe 1 0 0\n",
       "w.xyz line 4: element \"Xe\" after the first atom (line 3); only H, C, N and O can be used",
       false},
      {"1\nt\nH 0 zero 0\n", "w.xyz line 3: \"zero\" is not a number (y coordinate)", true},
      {"2\nt\nO 0 0 0\nCl 1 0 0\n",
       "w.xyz line 4: \"Cl\" is chlorine, not an element of the model (H, C, N, O)", false},
      {"1\nt\nNa+ 0 0 0\n",
       "w.xyz line 3: \"Na+\" is sodium (Na), not an element of the model (H, C, N, O)", false},
      {"0\nempty\n", "w.xyz: the molecule has no atoms", false},
      {"2\nt\nH 0 0 0\nH 0 0 0\n",
       "w.xyz: atom at index 0 (H) and atom at index 1 (H) are at the same position; the model "
       "divides by their distance",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      tb::parse_xyz(c.text, "w.xyz");
      ADD_FAILURE() << "accepted";
    } catch (const tb::file_error& e) {
      EXPECT_TRUE(c.file);
      EXPECT_EQ(std::string(e.what()), c.message);
    } catch (const tb::input_error& e) {
      EXPECT_FALSE(c.file);
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  EXPECT_THROW(tb::read_xyz("/nonexistent/molecule.xyz"), tb::file_error);
}

TEST(Xyz, ReadsAFileAsTheTextItHolds) {
  const std::string path = tbtest::data_path("molecules/glycine.xyz");
  const tb::xyz_molecule_file a = tb::read_xyz(path), b = tb::parse_xyz(tbtest::read_file(path));
  EXPECT_EQ(a.title, "glycine");
  EXPECT_TRUE(std::equal(a.mol.positions().begin(), a.mol.positions().end(),
                         b.mol.positions().begin(), b.mol.positions().end()));
}

// The analysis of the library is tbfreq's: the same Molden file from the same
// Hessian, and the zero-point energy from its wavenumbers.
TEST(Vibrations, AreTbfreqsAnalysis) {
  for (const char* name : {"water", "hcn", "glycine"}) {
    SCOPED_TRACE(name);
    tbtest::scratch dir;
    const std::string xyz = molecule_text(name);
    tbtest::write_file(dir / "input.xyz", xyz);
    const auto run = tbtest::run_program(TB_TBFREQ, dir.path(), std::string(10, '\n'));
    ASSERT_EQ(run.status, 0) << run.out;
    const tb::molecule m = tb::parse_xyz(xyz).mol;
    tb::calculator calc(tb::programs_method());
    const tb::result r = calc.evaluate_with_hessian(m);
    const tb::vibrations v = tb::analyse_vibrations(m, r.hessian);
    EXPECT_EQ(v.molden, tbtest::read_file(dir / "frequencies.molden"));
    const std::size_t n3 = 3 * m.size();
    ASSERT_EQ(v.wavenumbers.size(), n3);
    ASSERT_EQ(v.modes.size(), n3 * n3);
    double sum = 0;
    int rigid = 0;
    for (std::size_t k = 0; k < n3; ++k) {
      rigid += v.rigid[k];
      if (!v.rigid[k] && v.wavenumbers[k] > 0) sum += v.wavenumbers[k];
      double norm = 0;
      for (std::size_t q = 0; q < n3; ++q) norm += v.modes[k * n3 + q] * v.modes[k * n3 + q];
      EXPECT_NEAR(norm, 1.0, 1e-12);
    }
    EXPECT_EQ(rigid, std::string(name) == "hcn" ? 5 : 6);
    // h c = 1.239841984e-4 eV cm.
    EXPECT_NEAR(v.zero_point_energy, 0.5 * 1.239841984e-4 * sum, 1e-12 * sum);
  }
}

TEST(Vibrations, AHessianOfTheWrongSizeIsRefused) {
  const tb::molecule m = tb::parse_xyz(molecule_text("water")).mol;
  EXPECT_THROW(tb::analyse_vibrations(m, std::vector<double>(80, 0.0)), tb::input_error);
}
