// Orbitals and the density on grids, and the cube files of them: the
// integrals of a grid sum against their exact values (1 for an orbital,
// the electron count for the density), the same bits on any number of
// threads, a cube file's layout and units, and the sizes refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "support/support.hpp"
#include "tbrelax/grid.hpp"

namespace {

// Every test here starts from a fresh evaluation of water, builds a grid around its atoms, and
// hands that grid with one coefficient column or the whole coefficient matrix to the grid
// functions. Positions, origin and spacing are in Angstrom throughout. This constant, the
// Angstroms in one bohr, is needed only where cube text is compared, since that text is in atomic
// units.
constexpr double bohr = 0.529177210544;

struct evaluated {
  tb::molecule mol;
  tb::electronic_structure e;
};

// The molecule is returned beside its orbitals so that grids are laid around the same geometry
// that produced the coefficients.
evaluated water() {
  tb::molecule m = tb::parse_xyz(tbtest::read_file(tbtest::data_path("molecules/water.xyz"))).mol;
  tb::request what;
  what.orbitals = true;
  tb::calculator calc;
  return {m, *calc.evaluate(m, what).electronic};
}

// Coefficients are stored row by row, one row per basis function and one column per orbital. Water
// has 6 orbitals, so column 2 is read from entries 2, 8, 14, 20, 26 and 32.
std::vector<double> column(const tb::electronic_structure& e, int k) {
  const std::size_t n = e.orbital_energies.size();
  std::vector<double> c(n);
  for (std::size_t mu = 0; mu < n; ++mu)
    c[mu] = e.coefficients[mu * n + static_cast<std::size_t>(k)];
  return c;
}

// A plain sum over points times the cell volume. Orbitals need squaring to become a probability;
// the density is quadratic in them already and is summed as it is.
double integral(const std::vector<double>& v, double spacing, bool square) {
  double sum = 0;
  for (double x : v) sum += square ? x * x : x;
  return sum * spacing * spacing * spacing;
}

}  // namespace

TEST(Grid, OrbitalsIntegrateToOneAndTheDensityToTheElectrons) {
  const evaluated w = water();
  // The Slater functions' cusps at the nuclei make the grid sum's error
  // about 3e-3 at 0.2 Angstrom and 5e-5 at 0.1 (water, margin 5 Angstrom).
  const tb::grid g = tb::enclosing_grid(w.mol, 0.1, 5.0);
  // The lumo is empty yet still normalised, so the norm must not depend on occupation.
  for (int k : {w.e.homo, w.e.lumo, 0}) {
    const double norm = integral(tb::orbital_on_grid(w.mol, g, column(w.e, k)), g.spacing, true);
    EXPECT_NEAR(norm, 1.0, 2e-4) << "orbital " << k;
  }
  const std::vector<double> rho = tb::density_on_grid(w.mol, g, w.e.coefficients, w.e.occupations);
  // Four doubly occupied orbitals give 8 electrons, and the tolerance of one orbital's norm grows
  // with that count.
  EXPECT_NEAR(integral(rho, g.spacing, false), 8.0, 8 * 2e-4);
  // Point by point the density is the occupied orbitals' squares.
  std::vector<double> sum(rho.size(), 0.0);
  for (int k = 0; k <= w.e.homo; ++k) {
    const std::vector<double> psi = tb::orbital_on_grid(w.mol, g, column(w.e, k));
    for (std::size_t p = 0; p < sum.size(); ++p)
      sum[p] += w.e.occupations[static_cast<std::size_t>(k)] * psi[p] * psi[p];
  }
  // A sample is enough here. The stride is prime and longer than a row of this grid, so the
  // sampled points drift across rows instead of staying in one plane.
  for (std::size_t p = 0; p < sum.size(); p += 997)
    EXPECT_NEAR(rho[p], sum[p], 1e-12 * (1 + sum[p]));
}

TEST(Grid, TheGridEnclosesTheAtomsWithTheMargin) {
  const evaluated w = water();
  const tb::grid g = tb::enclosing_grid(w.mol, 0.3, 2.5);
  const auto p = w.mol.positions();
  for (std::size_t a = 0; a < 3; ++a) {
    // n points span n - 1 steps, hence the last point lies one step short of points times spacing.
    const double last = g.origin[a] + (g.points[a] - 1) * g.spacing;
    for (std::size_t i = a; i < p.size(); i += 3) {
      EXPECT_LE(g.origin[a], p[i] - 2.5 + 1e-12);
      EXPECT_GE(last, p[i] + 2.5 - 1e-12);
    }
    // No more than a step beyond the margin.
    double lo = p[a], hi = p[a];
    for (std::size_t i = a; i < p.size(); i += 3) lo = std::min(lo, p[i]), hi = std::max(hi, p[i]);
    // The 5.0 is the 2.5 margin on both sides.
    EXPECT_LT(last - g.origin[a], hi - lo + 5.0 + g.spacing);
  }
}

TEST(Grid, TheSameBitsOnAnyNumberOfThreads) {
  const evaluated w = water();
  const tb::grid g = tb::enclosing_grid(w.mol, 0.25, 3.0);
  // The single-threaded result is the reference, and the vectors are compared below with exact
  // equality, without a tolerance.
  const std::vector<double> psi = tb::orbital_on_grid(w.mol, g, column(w.e, w.e.homo), 1);
  const std::vector<double> rho =
      tb::density_on_grid(w.mol, g, w.e.coefficients, w.e.occupations, 1);
  for (int threads : {2, 3, 8, 0}) {
    EXPECT_EQ(tb::orbital_on_grid(w.mol, g, column(w.e, w.e.homo), threads), psi) << threads;
    EXPECT_EQ(tb::density_on_grid(w.mol, g, w.e.coefficients, w.e.occupations, threads), rho)
        << threads;
  }
}

TEST(Grid, ACubeFileInBohrAndAtomicUnits) {
  const evaluated w = water();
  tb::grid g = tb::enclosing_grid(w.mol, 0.4, 2.0);
  const std::vector<double> psi = tb::orbital_on_grid(w.mol, g, column(w.e, w.e.homo));
  const std::string text =
      tb::cube_text(w.mol, g, psi, tb::grid_quantity::orbital, "water homo", "two\nlines");
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "water homo");
  std::getline(in, line);
  EXPECT_EQ(line, "two lines");  // one comment line, whatever it held
  int atoms = 0;
  double o[3];
  in >> atoms >> o[0] >> o[1] >> o[2];
  EXPECT_EQ(atoms, 3);
  for (int a = 0; a < 3; ++a) EXPECT_NEAR(o[a], g.origin[static_cast<std::size_t>(a)] / bohr, 1e-6);
  for (int a = 0; a < 3; ++a) {
    int count = 0;
    double v[3];
    in >> count >> v[0] >> v[1] >> v[2];
    EXPECT_EQ(count, g.points[static_cast<std::size_t>(a)]);
    // The three step vectors must be diagonal, each 0.4 / 0.529177 = 0.7559 bohr along its own
    // axis.
    for (int b = 0; b < 3; ++b) EXPECT_NEAR(v[b], a == b ? 0.4 / bohr : 0.0, 1e-6);
  }
  const auto p = w.mol.positions();
  for (int i = 0; i < 3; ++i) {
    int z = 0;
    double charge = 0, x[3];
    in >> z >> charge >> x[0] >> x[1] >> x[2];
    EXPECT_EQ(z, i == 0 ? 8 : 1);
    EXPECT_EQ(charge, z);
    for (int a = 0; a < 3; ++a)
      EXPECT_NEAR(x[a], p[3 * static_cast<std::size_t>(i) + static_cast<std::size_t>(a)] / bohr,
                  1e-6);
  }
  // Extraction with >> leaves the end of the last atom line unread. Without this call the loop
  // below would first see an empty line and fail its row check.
  std::getline(in, line);
  // Rows of at most six values of 13 characters, each row of k ending a line.
  const int nz = g.points[2];
  std::size_t values = 0;
  int in_row = 0;
  while (std::getline(in, line)) {
    ASSERT_EQ(line.size() % 13, 0u) << line;
    const int here = static_cast<int>(line.size() / 13);
    EXPECT_LE(here, 6);
    // With nz = 14, say, the lines hold 6, 6 and 2 values and in_row goes 6, 12, 0. A line shorter
    // than six is allowed only where it completes the row, and the next row starts on a new line.
    EXPECT_TRUE(here == 6 || in_row + here == nz) << "a short row inside a row of k";
    in_row = (in_row + here) % nz;
    for (int k = 0; k < here; ++k) {
      const double v = std::stod(line.substr(13 * static_cast<std::size_t>(k), 13));
      // An orbital has the unit length to the power -3/2, so going from Angstrom to bohr
      // multiplies it by bohr to the 3/2, about 0.385. Reading psi in sequence also fixes the
      // point order: the third axis runs fastest.
      const double want = psi[values] * bohr * std::sqrt(bohr);
      // The tolerance is relative because the printed values carry few digits; the tiny addend
      // keeps it above zero where the orbital vanishes.
      EXPECT_NEAR(v, want, 1e-5 * std::fabs(want) + 1e-300) << values;
      ++values;
    }
  }
  EXPECT_EQ(values, g.size());
}

TEST(Grid, SizesThatDoNotFitAreRefused) {
  const evaluated w = water();
  for (double spacing : {0.0, -0.1, std::numeric_limits<double>::quiet_NaN(),
                         std::numeric_limits<double>::infinity()})
    EXPECT_THROW(tb::enclosing_grid(w.mol, spacing), tb::input_error) << spacing;
  EXPECT_THROW(tb::enclosing_grid(w.mol, 0.2, -1.0), tb::input_error);
  EXPECT_THROW(tb::enclosing_grid(w.mol, 1e-4), tb::memory_error);  // 1e14 points
  const tb::grid g = tb::enclosing_grid(w.mol, 0.5, 1.0);
  // Water has 6 orbitals, so 5 coefficients, and 3 occupations in the next check, cannot match.
  EXPECT_THROW(tb::orbital_on_grid(w.mol, g, std::vector<double>(5, 0.0)), tb::input_error);
  EXPECT_THROW(tb::density_on_grid(w.mol, g, w.e.coefficients, std::vector<double>(3, 2.0)),
               tb::input_error);
  EXPECT_THROW(tb::cube_text(w.mol, g, std::vector<double>(g.size() - 1, 0.0),
                             tb::grid_quantity::density, "", ""),
               tb::input_error);
  // Setting the points by hand goes around enclosing_grid's own limit, so the evaluation has to
  // refuse the size itself: 1e15 doubles are 8e15 bytes. The change is made on a copy because g is
  // used again below.
  tb::grid huge = g;
  huge.points = {100000, 100000, 100000};
  EXPECT_THROW(tb::orbital_on_grid(w.mol, huge, column(w.e, 0)), tb::memory_error);
  EXPECT_THROW(tb::orbital_on_grid(w.mol, g, column(w.e, 0), -1), tb::input_error);
}
