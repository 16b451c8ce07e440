// The electronic structure of an evaluation (charges, bond orders, dipole,
// orbitals) and what the vibrations make of the dipole: invariants of the
// definitions, chemical values, the two methods against each other, and
// the dipole's derivatives and the infrared intensities against finite
// differences of the dipole itself.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "support/molecules.hpp"
#include "support/support.hpp"
#include "tbrelax/calculator.hpp"

namespace {

using tbtest::same;

// Builds molecules from stored xyz files, inline text or a generated chain, evaluates them, and
// compares the result with something computed independently: electron counts, a rotated copy, the
// other method, another thread count or central differences. Plain electronic structures come
// through structure(), which starts a fresh calculator for each call. Tests that also need the
// energy, forces, hessian or dipole derivatives hold a calculator themselves and set extra flags
// on the request from properties(). The infrared path runs from a request with both properties and
// hessian set, through the dipole derivatives, into analyse_vibrations together with the masses.
// Exact comparisons mark results that must agree bit for bit, and tolerances those that may differ
// by rounding or by the finite step.
tb::molecule read(const std::string& name) {
  return tb::parse_xyz(tbtest::regression_molecule(name)).mol;
}

tb::molecule from_text(const std::string& xyz) { return tb::parse_xyz(xyz).mol; }

// Returned by value, so a test can switch on hessian or orbitals, or set a bond order range, on
// its own copy.
tb::request properties() {
  tb::request r;
  r.properties = true;
  return r;
}

// The request must have properties set: electronic is dereferenced without a check, and a request
// without it leaves that field empty. The result is returned by value, so it outlives the
// calculator made here.
tb::electronic_structure structure(const tb::molecule& m, const tb::options& o = {},
                                   tb::request what = properties()) {
  tb::calculator calc(o);
  return *calc.evaluate(m, what).electronic;
}

// Takes the enumerator as the atomic number and drops the two 1s electrons, so it holds for
// hydrogen and the row from Li to Ne, in a neutral molecule. Water gives 6 + 1 + 1 = 8.
int electrons(const tb::molecule& m) {
  int total = 0;
  for (tb::element e : m.elements())
    total += e == tb::element::H ? 1 : static_cast<int>(e) - 2;  // valence: H 1, C 4, N 5, O 6
  return total;
}

// A rotation by the unit quaternion of (a, b, c, d), normalised.
std::array<double, 9> rotation(double a, double b, double c, double d) {
  // Without this division every matrix entry would be scaled by s squared, so the molecule would
  // be stretched or shrunk as well as turned. For (0.7, -0.3, 0.5, 0.2) that factor is 0.87. The
  // quaternion (1, 0, 0, 0) gives the identity.
  const double s = std::sqrt(a * a + b * b + c * c + d * d);
  a /= s, b /= s, c /= s, d /= s;
  return {
      a * a + b * b - c * c - d * d, 2 * (b * c - a * d),           2 * (b * d + a * c),
      2 * (b * c + a * d),           a * a - b * b + c * c - d * d, 2 * (c * d - a * b),
      2 * (b * d - a * c),           2 * (c * d + a * b),           a * a - b * b - c * c + d * d};
}

// Product of the row-major matrix r with the three consecutive numbers at v.
std::array<double, 3> turned(const std::array<double, 9>& r, const double* v) {
  return {r[0] * v[0] + r[1] * v[1] + r[2] * v[2], r[3] * v[0] + r[4] * v[1] + r[5] * v[2],
          r[6] * v[0] + r[7] * v[1] + r[8] * v[2]};
}

// Turns about the origin first and shifts afterwards. The order of the atoms is kept, so charges
// and bond orders of the two molecules can be compared index by index.
tb::molecule moved(const tb::molecule& m, const std::array<double, 9>& r,
                   const std::array<double, 3>& shift) {
  std::vector<double> p(m.positions().begin(), m.positions().end());
  for (std::size_t i = 0; i < p.size(); i += 3) {
    // All three turned components are computed before p is overwritten; writing them one at a time
    // would feed new values into the later rows.
    const auto q = turned(r, &p[i]);
    for (std::size_t a = 0; a < 3; ++a) p[i + a] = q[a] + shift[a];
  }
  return tb::molecule(m.elements(), p);
}

// The bond orders form a full atoms by atoms matrix, stored row after row.
double bond_order(const tb::electronic_structure& e, std::size_t atoms, std::size_t i,
                  std::size_t j) {
  return e.bond_orders[i * atoms + j];
}

// An addition with a partly filled degenerate level must also be excluded by name in the
// comparison of the two methods, as n_atom and o2 are.
const char* const kMolecules[] = {
    "h_atom", "n_atom",  "h2",      "water",   "ammonia",      "hcn",           "n2o",
    "o2",     "benzene", "glycine", "methane", "formaldehyde", "hydroxylamine", "tridecane"};

}  // namespace

TEST(Properties, ChargesAddUpToZeroAndPopulationsToTheElectronCount) {
  for (const char* name : kMolecules) {
    const tb::molecule m = read(name);
    for (const tb::options& o : {tb::options{}, tb::programs_method()}) {
      const tb::electronic_structure e = structure(m, o);
      ASSERT_EQ(e.charges.size(), m.size()) << name;
      // q_A = Z_A - populations: the charges add up to zero exactly when
      // the populations add up to the electrons (C^T S C = 1).
      const double sum = std::accumulate(e.charges.begin(), e.charges.end(), 0.0);
      EXPECT_NEAR(sum, 0.0, 1e-12) << name;
      const double filled = std::accumulate(e.occupations.begin(), e.occupations.end(), 0.0);
      // Exact equality works because the occupations are whole numbers, whose sum carries no
      // rounding in a double.
      EXPECT_EQ(filled, electrons(m)) << name;
      for (std::size_t k = 1; k < e.orbital_energies.size(); ++k)
        EXPECT_LE(e.orbital_energies[k - 1], e.orbital_energies[k]) << name;
    }
  }
}

TEST(Properties, OccupationsHomoLumoAndGap) {
  struct expected {
    const char* xyz;
    std::vector<double> occupations;
    // Zero-based orbital indices: water's 8 electrons fill orbitals 0 to 3, so homo is 3 and lumo
    // 4. A lumo of -1 means that no orbital is empty.
    int homo, lumo;
  };
  const expected cases[] = {
      // Water: 8 electrons in 6 orbitals.
      {"3\nw\nO 0 0 0\nH 0 0 0.96\nH 0.93 0 -0.24\n", {2, 2, 2, 2, 0, 0}, 3, 4},
      // Hydroxyl, 7 electrons: the singly occupied orbital is the homo.
      {"2\nOH\nO 0 0 0\nH 0 0 0.97\n", {2, 2, 2, 1, 0}, 3, 4},
      // A hydrogen atom: its one orbital holds its one electron, none is empty.
      {"1\nH\nH 0 0 0\n", {1}, 0, -1},
  };
  for (const expected& c : cases) {
    const tb::electronic_structure e = structure(from_text(c.xyz));
    EXPECT_EQ(e.occupations, c.occupations) << c.xyz;
    EXPECT_EQ(e.homo, c.homo) << c.xyz;
    EXPECT_EQ(e.lumo, c.lumo) << c.xyz;
    // With no empty orbital there is no gap, and -1 must not be used as an index. NaN is unequal
    // even to itself, hence the isnan test.
    if (c.lumo < 0)
      EXPECT_TRUE(std::isnan(e.homo_lumo_gap));
    else
      EXPECT_TRUE(same(e.homo_lumo_gap, e.orbital_energies[static_cast<std::size_t>(c.lumo)] -
                                            e.orbital_energies[static_cast<std::size_t>(c.homo)]));
  }
}

// The two atoms are equivalent by symmetry, so in a neutral molecule neither can carry charge; the
// tolerance only allows for rounding.
TEST(Properties, HomonuclearDiatomicsHaveNoChargesAndNoDipole) {
  for (const char* name : {"h2", "n2", "o2"}) {
    const tb::electronic_structure e = structure(read(name));
    for (double q : e.charges) EXPECT_NEAR(q, 0.0, 1e-13) << name;
    for (double d : e.dipole) EXPECT_NEAR(d, 0.0, 1e-13) << name;
  }
}

TEST(Properties, ARigidMotionTurnsTheDipoleAndChangesNothingElse) {
  const auto r = rotation(0.7, -0.3, 0.5, 0.2);
  for (const char* name : {"water", "glycine", "hydroxylamine"}) {
    const tb::molecule m = read(name);
    const tb::electronic_structure a = structure(m), b = structure(moved(m, r, {3.5, -12.0, 40.0}));
    for (std::size_t k = 0; k < a.orbital_energies.size(); ++k)
      EXPECT_NEAR(a.orbital_energies[k], b.orbital_energies[k], 1e-10) << name;
    for (std::size_t k = 0; k < a.charges.size(); ++k)
      EXPECT_NEAR(a.charges[k], b.charges[k], 1e-11) << name;
    for (std::size_t k = 0; k < a.bond_orders.size(); ++k)
      EXPECT_NEAR(a.bond_orders[k], b.bond_orders[k], 1e-11) << name;
    // Only the rotation is applied to the expected dipole: for a neutral molecule the shift
    // cancels out, since it is multiplied by the sum of the charges.
    const auto want = turned(r, a.dipole.data());
    for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(b.dipole[k], want[k], 1e-11) << name;
    // Far from the origin (and from the centre of mass) the same again.
    const tb::electronic_structure c = structure(moved(m, rotation(1, 0, 0, 0), {1e4, 0, -1e4}));
    // The tolerance is looser than above because neighbouring doubles near 1e4 lie about 2e-12
    // apart, so the shifted coordinates have already lost digits before the evaluation starts.
    for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(c.dipole[k], a.dipole[k], 1e-9) << name;
  }
}

TEST(Properties, BondOrdersAreNearTheirChemicalValues) {
  struct bond {
    const char* name;
    // Null when the geometry is a stored molecule, named by the first word of name: "water O-H"
    // reads "water".
    const char* xyz;
    // Zero-based positions in the order of the xyz atoms. For the stored molecules this relies on
    // atoms 0 and 1 being the bonded pair.
    std::size_t i, j;
    double order;
  };
  // Measured gas-phase geometries.
  const bond bonds[] = {
      {"ethane C-C",
       "8\nethane\nC 0 0 0.7675\nC 0 0 -0.7675\nH 1.0200 0 1.1631\nH -0.5100 0.8833 1.1631\n"
       "H -0.5100 -0.8833 1.1631\nH -1.0200 0 -1.1631\nH 0.5100 0.8833 -1.1631\n"
       "H 0.5100 -0.8833 -1.1631\n",
       0, 1, 1.0},
      {"ethene C=C",
       "6\nethene\nC 0.6695 0 0\nC -0.6695 0 0\nH 1.2343 0.9287 0\nH 1.2343 -0.9287 0\n"
       "H -1.2343 0.9287 0\nH -1.2343 -0.9287 0\n",
       0, 1, 2.0},
      {"ethyne C#C", "4\nethyne\nC 0 0 0.6015\nC 0 0 -0.6015\nH 0 0 1.6645\nH 0 0 -1.6645\n", 0, 1,
       3.0},
      {"N2", "2\nN2\nN 0 0 0\nN 0 0 1.098\n", 0, 1, 3.0},
      {"benzene C-C", nullptr, 0, 1, 1.4},
      {"water O-H", nullptr, 0, 1, 1.0},
  };
  for (const bond& b : bonds) {
    const tb::molecule m = b.xyz
                               ? from_text(b.xyz)
                               : read(std::string(b.name).substr(0, std::string(b.name).find(' ')));
    const tb::electronic_structure e = structure(m);
    // The margin is narrow enough to tell bond types apart: benzene must fall between 1.25 and
    // 1.55, which excludes both a single and a double bond.
    EXPECT_NEAR(bond_order(e, m.size(), b.i, b.j), b.order, 0.15) << b.name;
    EXPECT_TRUE(same(bond_order(e, m.size(), b.i, b.j), bond_order(e, m.size(), b.j, b.i)));
  }
}

TEST(Properties, TheProgramsMethodAgreesWithTheDefaultToRounding) {
  for (const char* name : kMolecules) {
    const tb::molecule m = read(name);
    const tb::electronic_structure a = structure(m), b = structure(m, tb::programs_method());
    EXPECT_EQ(a.homo, b.homo);
    EXPECT_EQ(a.lumo, b.lumo);
    for (std::size_t k = 0; k < a.orbital_energies.size(); ++k)
      EXPECT_NEAR(a.orbital_energies[k], b.orbital_energies[k], 1e-11) << name;
    // Charges can be compared even for the N atom and O2: a lone neutral atom has none, and in O2
    // symmetry makes them zero whichever of the degenerate orbitals is filled.
    for (std::size_t k = 0; k < a.charges.size(); ++k)
      EXPECT_NEAR(a.charges[k], b.charges[k], 1e-11) << name;
    // A partly filled degenerate level (the N atom, O2) has no unique
    // density: the two solvers may fill different orbitals of it.
    if (std::string(name) == "n_atom" || std::string(name) == "o2") continue;
    for (std::size_t k = 0; k < a.bond_orders.size(); ++k)
      EXPECT_NEAR(a.bond_orders[k], b.bond_orders[k], 1e-11) << name;
    for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(a.dipole[k], b.dipole[k], 1e-11) << name;
  }
}

TEST(Properties, BondOrdersWithinTheRangeAreThoseOfEveryPair) {
  const tb::molecule m = read("tridecane");
  tb::request all = properties(), near = properties();
  // An infinite range leaves no pair out, which makes this the reference for the cut result.
  all.bond_order_range = std::numeric_limits<double>::infinity();
  near.bond_order_range = 2.0;
  const tb::electronic_structure a = structure(m, {}, all), b = structure(m, {}, near);
  const auto p = m.positions();
  const std::size_t n = m.size();
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      const double d =
          std::hypot(p[3 * i] - p[3 * j], p[3 * i + 1] - p[3 * j + 1], p[3 * i + 2] - p[3 * j + 2]);
      // The diagonal has distance 0 and would pass the range test, so i != j is needed to expect
      // zero there.
      const double want = i != j && d <= 2.0 ? bond_order(a, n, i, j) : 0.0;
      // The range may only drop pairs; those it keeps must have exactly the bits of the full
      // calculation.
      EXPECT_TRUE(same(bond_order(b, n, i, j), want)) << i << " " << j;
      kept += i < j && d <= 2.0;
    }
  // A chain without rings has n - 1 bonds, 40 for the 41 atoms of tridecane. The count is larger
  // because two hydrogens on the same carbon are also closer than 2 Angstrom.
  EXPECT_GT(kept, n - 1);  // every bond at least
  tb::request bad = properties();
  bad.bond_order_range = -1.0;
  EXPECT_THROW(structure(m, {}, bad), tb::input_error);
}

TEST(Properties, AskingForThemChangesNoBitOfEnergyForcesOrHessian) {
  for (const tb::options& o : {tb::options{}, tb::programs_method()}) {
    const tb::molecule m = read("glycine");
    tb::calculator calc(o);
    // Both evaluations use the same calculator, so the second must also be unaffected by the
    // first.
    const tb::result plain = calc.evaluate_with_hessian(m);
    tb::request what = properties();
    what.hessian = what.orbitals = true;
    const tb::result full = calc.evaluate(m, what);
    EXPECT_TRUE(same(plain.energy, full.energy));
    EXPECT_EQ(plain.forces, full.forces);
    EXPECT_EQ(plain.hessian, full.hessian);
    EXPECT_FALSE(plain.electronic);
    ASSERT_TRUE(full.electronic);
    // Three dipole components for each of the three coordinates of an atom: 90 numbers for the 10
    // atoms of glycine.
    EXPECT_EQ(full.electronic->dipole_derivatives.size(), 9 * m.size());
    // There are as many orbitals as basis functions, so the coefficients form a square matrix.
    // Glycine has 4 functions on each of 5 heavy atoms and 1 on each of 5 hydrogens: 25 orbitals
    // and 625 coefficients.
    const std::size_t n = full.electronic->orbital_energies.size();
    EXPECT_EQ(full.electronic->coefficients.size(), n * n);
    EXPECT_EQ(tb::basis_of(m.elements()).size(), n);
  }
}

TEST(Properties, TheSameBitsOnAnyNumberOfThreads) {
  auto chain = tbtest::hetero_chain(24);
  tbtest::perturb(chain, 11, 0.03);
  const tb::molecule m = from_text(tbtest::to_xyz(chain, "chain24"));
  tb::request what = properties();
  what.orbitals = true;
  tb::options one;
  one.threads = 1;
  const tb::electronic_structure a = structure(m, one, what);
  for (int threads : {2, 3, 8}) {
    tb::options o;
    o.threads = threads;
    const tb::electronic_structure b = structure(m, o, what);
    // Floating-point addition is not associative, so these exact comparisons hold only if sums are
    // formed in an order that does not depend on the thread count. For the coefficients even the
    // sign of each orbital must agree.
    EXPECT_EQ(a.charges, b.charges) << threads;
    EXPECT_EQ(a.bond_orders, b.bond_orders) << threads;
    EXPECT_EQ(a.dipole, b.dipole) << threads;
    EXPECT_EQ(a.coefficients, b.coefficients) << threads;
  }
}

TEST(Properties, TheDipoleDerivativesAreThoseOfDisplacedDipoles) {
  for (const tb::options& o : {tb::options{}, tb::programs_method()}) {
    const tb::molecule m = read("hydroxylamine");
    tb::request what = properties();
    what.hessian = true;
    tb::calculator calc(o);
    // Copied into a vector because the result is a temporary; a reference into it would dangle
    // after this statement.
    const std::vector<double> slopes = calc.evaluate(m, what).electronic->dipole_derivatives;
    const std::size_t n3 = 3 * m.size();
    double sum[3][3] = {};
    for (std::size_t q = 0; q < n3; ++q) {
      // Central differences of the dipole of whole evaluations, step 1e-4.
      std::vector<double> p(m.positions().begin(), m.positions().end());
      // The step balances two errors: the truncation error shrinks with h squared, about 1e-8,
      // while noise in the dipoles is multiplied by 1 / (2h) = 5000.
      const double h = 1e-4, start = p[q];
      p[q] = start + h;
      const auto plus = structure(tb::molecule(m.elements(), p), o).dipole;
      p[q] = start - h;
      const auto minus = structure(tb::molecule(m.elements(), p), o).dipole;
      for (std::size_t b = 0; b < 3; ++b) {
        EXPECT_NEAR(slopes[3 * q + b], (plus[b] - minus[b]) / (2 * h), 2e-6) << q << " " << b;
        // Coordinate q belongs to atom q / 3 and direction q % 3, so q = 7 is the y coordinate of
        // atom 2. Each row of sum collects one direction over all atoms.
        sum[q % 3][b] += slopes[3 * q + b];
      }
    }
    // Moving the whole neutral molecule moves no charge: the rows of each
    // direction add up to zero.
    for (auto& row : sum)
      for (double v : row) EXPECT_NEAR(v, 0.0, 1e-6);
  }
}

TEST(Vibrations, TheInfraredIntensitiesAreThoseOfTheDipoleAlongEachMode) {
  const tb::molecule m = read("water");
  tb::request what = properties();
  what.hessian = true;
  tb::calculator calc;
  const tb::result r = calc.evaluate(m, what);
  const std::vector<double> masses = tb::standard_masses(m.elements());
  const std::vector<double>& slopes = r.electronic->dipole_derivatives;
  const tb::vibrations v = tb::analyse_vibrations(m, r.hessian, masses, slopes);
  const std::size_t n3 = 3 * m.size();
  ASSERT_EQ(v.ir_intensities.size(), n3);
  // 1 (D/Angstrom)^2/u is 42.2561 km/mol, 1 e Angstrom 4.80320 D.
  const double km_per_mol = 42.2561 * 4.80320 * 4.80320;
  // The modes are orthonormal in mass-weighted coordinates: the intensities
  // of all 3N add up to sum_q |d mu / d x_q|^2 / m_q, whatever the modes.
  double total = 0, trace = 0;
  for (std::size_t q = 0; q < n3; ++q)
    for (std::size_t b = 0; b < 3; ++b)
      trace += slopes[3 * q + b] * slopes[3 * q + b] / masses[q / 3];
  // The rigid modes must be included: turning a molecule with a permanent dipole changes the
  // dipole, so rotations contribute to the sum as well.
  for (double i : v.ir_intensities) total += i;
  EXPECT_NEAR(total, km_per_mol * trace, 1e-4 * total);
  // Each vibration: the dipole of geometries displaced along its mode,
  // Q = s (the mass-weighted normal coordinate, Angstrom u^1/2).
  for (std::size_t k = 0; k < n3; ++k) {
    // Water has 9 modes, of which 6 are rigid, so three vibrations remain to be compared.
    if (v.rigid[k]) continue;
    const double* d = &v.modes[k * n3];  // unit Cartesian displacements
    double weight = 0;
    // For a unit Cartesian displacement this sum is the reduced mass of the mode. Dividing by its
    // square root below makes the sum of mass times squared displacement equal s squared, a step
    // of s along the normal coordinate.
    for (std::size_t q = 0; q < n3; ++q) weight += masses[q / 3] * d[q] * d[q];
    const double s = 1e-3;
    std::array<std::array<double, 3>, 2> mu{};
    for (int side = 0; side < 2; ++side) {
      std::vector<double> p(m.positions().begin(), m.positions().end());
      // Side 0 is the step forward and side 1 the step back, which fixes the sign of the
      // difference taken below.
      for (std::size_t q = 0; q < n3; ++q) p[q] += (side ? -s : s) * d[q] / std::sqrt(weight);
      mu[static_cast<std::size_t>(side)] = structure(tb::molecule(m.elements(), p)).dipole;
    }
    double slope2 = 0;
    for (std::size_t b = 0; b < 3; ++b) {
      const double g = (mu[0][b] - mu[1][b]) / (2 * s);
      slope2 += g * g;
    }
    // The absolute term keeps the tolerance above zero for a mode that hardly absorbs.
    EXPECT_NEAR(v.ir_intensities[k], km_per_mol * slope2, 2e-3 * v.ir_intensities[k] + 1e-3)
        << "mode " << k << " at " << v.wavenumbers[k] << " cm-1";
  }
}

TEST(Vibrations, MassesGivenOrTheProgramsWholeNumbers) {
  const tb::molecule m = read("formaldehyde");
  tb::calculator calc;
  const tb::result r = calc.evaluate_with_hessian(m);
  // Without masses the analysis uses whole numbers; passing the same numbers explicitly must give
  // identical output.
  const tb::vibrations whole = tb::analyse_vibrations(m, r.hessian);
  const std::vector<double> integers = {12.0, 16.0, 1.0, 1.0};  // C, O, H, H of the file
  ASSERT_EQ(m.elements()[0], tb::element::C);
  const tb::vibrations same_masses = tb::analyse_vibrations(m, r.hessian, integers);
  EXPECT_EQ(whole.wavenumbers, same_masses.wavenumbers);
  EXPECT_EQ(whole.molden, same_masses.molden);
  // No dipole derivatives were passed, so there are no intensities.
  EXPECT_TRUE(whole.ir_intensities.empty());
  // Heavier atoms, lower wavenumbers: the standard masses are all a little
  // heavier except oxygen's.
  const tb::vibrations standard =
      tb::analyse_vibrations(m, r.hessian, tb::standard_masses(m.elements()));
  for (std::size_t k = 0; k < whole.wavenumbers.size(); ++k)
    if (!whole.rigid[k]) {
      // Modes are matched by their index in the two lists. Rigid ones are skipped because their
      // wavenumbers are zero apart from noise, and their order means nothing.
      EXPECT_LT(standard.wavenumbers[k], whole.wavenumbers[k]) << k;
    }
  // One mass too few, a zero mass and a NaN. The NaN needs its own case because it compares false
  // with everything, so a test for masses <= 0 alone would let it pass.
  const std::vector<double> bad[] = {
      {12.0, 16.0, 1.0}, {12.0, 16.0, 0.0, 1.0}, {12.0, std::nan(""), 1.0, 1.0}};
  for (const auto& masses : bad)
    EXPECT_THROW(tb::analyse_vibrations(m, r.hessian, masses), tb::input_error);
  // Four atoms need 9 * 4 = 36 derivatives, not 3. The empty masses are valid, so the error must
  // come from the derivatives.
  const std::vector<double> short_slopes(3, 0.0);
  EXPECT_THROW(tb::analyse_vibrations(m, r.hessian, {}, short_slopes), tb::input_error);
}
