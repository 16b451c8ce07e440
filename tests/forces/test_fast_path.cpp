// The fast evaluation against the straightforward one (tests/support/oracle):
// every result must agree to the last bit, on the regression molecules, on
// randomly perturbed geometries with N and O atoms, on a chain of more than
// 200 orbitals, and for the eigensolver on matrices made to reach its corners.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "electronic/blocks.hpp"
#include "electronic/energy.hpp"
#include "forces/force.hpp"
#include "linalg/density.hpp"
#include "linalg/eigen.hpp"
#include "linalg/enonort.hpp"
#include "linalg/product.hpp"
#include "linalg/rotations.hpp"
#include "linalg/simd.hpp"
#include "support/oracle.hpp"
#include "support/support.hpp"

namespace {

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// Both NaN counts as equal here only where the caller allows it.
bool same(double a, double b, bool nan_ok = false) {
  return bits(a) == bits(b) || (nan_ok && std::isnan(a) && std::isnan(b));
}

// Empty when equal; otherwise the first differing element, as a message.
std::string diff(const tb::rmat& a, const tb::rmat& b, bool nan_ok = false) {
  if (a.rows() != b.rows() || a.cols() != b.cols()) return "shapes differ";
  for (int j = 1; j <= a.cols(); ++j)
    for (int i = 1; i <= a.rows(); ++i)
      if (!same(a(i, j), b(i, j), nan_ok)) {
        std::ostringstream m;
        m << "(" << i << "," << j << "): " << std::hexfloat << a(i, j) << " vs " << b(i, j);
        return m.str();
      }
  return "";
}

std::string diff(const tb::rvec& a, const tb::rvec& b, bool nan_ok = false) {
  if (a.size() != b.size()) return "sizes differ";
  for (int i = 1; i <= a.size(); ++i)
    if (!same(a(i), b(i), nan_ok)) {
      std::ostringstream m;
      m << "(" << i << "): " << std::hexfloat << a(i) << " vs " << b(i);
      return m.str();
    }
  return "";
}

// Uniform in [-1, 1) from the raw generator, the same on every library.
double uniform(std::mt19937_64& g) { return static_cast<double>(g() >> 11) * 0x1p-52 - 1.0; }

struct atom {
  char el;
  double x, y, z;
};

std::string to_xyz(const std::vector<atom>& atoms, const std::string& title) {
  std::ostringstream o;
  o.precision(17);
  o << atoms.size() << "\n" << title << "\n";
  for (const atom& a : atoms) o << a.el << " " << a.x << " " << a.y << " " << a.z << "\n";
  return o.str();
}

std::vector<atom> parse_xyz(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);
  const int count = std::stoi(line);
  std::getline(in, line);
  std::vector<atom> atoms;
  for (int k = 0; k < count && std::getline(in, line); ++k) {
    std::istringstream ls(line);
    std::string el;
    atom a{};
    ls >> el >> a.x >> a.y >> a.z;
    a.el = el[0];
    atoms.push_back(a);
  }
  return atoms;
}

void perturb(std::vector<atom>& atoms, std::uint64_t seed, double amount) {
  std::mt19937_64 g(seed);
  for (atom& a : atoms) {
    a.x += amount * uniform(g);
    a.y += amount * uniform(g);
    a.z += amount * uniform(g);
  }
}

// A zigzag alkane C_m H_2m+2; every 7th carbon becomes N and every 5th O, so
// that all four elements and every pair kind appear.
std::vector<atom> hetero_chain(int m) {
  std::vector<atom> atoms;
  const double dx = 1.257, dy = 0.889, hy = 0.629, hz = 0.890;
  for (int i = 0; i < m; ++i) {
    const double x = i * dx, y = (i % 2) ? dy : 0.0, side = (i % 2) ? 1.0 : -1.0;
    const char el = i % 7 == 3 ? 'N' : i % 5 == 2 ? 'O' : 'C';
    atoms.push_back({el, x, y, 0.0});
    atoms.push_back({'H', x, y + side * hy, hz});
    atoms.push_back({'H', x, y + side * hy, -hz});
  }
  const double ye = ((m - 1) % 2) ? dy : 0.0;
  atoms.push_back({'H', -1.03, 0.36, 0.0});
  atoms.push_back({'H', (m - 1) * dx + 1.03, ye + (((m - 1) % 2) ? -0.36 : 0.36), 0.0});
  return atoms;
}

const char* const kMolecules[] = {"h_atom",  "c_atom",   "n_atom",  "o_atom",        "h2",
                                  "water",   "methane",  "ammonia", "formaldehyde",  "hcn",
                                  "n2",      "o2",       "n2o",     "hydroxylamine", "benzene",
                                  "glycine", "tridecane"};

struct geometry {
  std::string name, xyz;
};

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
  return g;
}

// Short names in the test listing instead of the bytes of the value.
void PrintTo(const geometry& g, std::ostream* os) { *os << g.name; }

class FastPath : public ::testing::TestWithParam<geometry> {};

std::string case_name(const ::testing::TestParamInfo<geometry>& i) { return i.param.name; }

}  // namespace

TEST(FastPathCases, IncludeAMoleculeOfAtLeast200Orbitals) {
  tb::state s;
  tbtest::load_molecule(s, geometries().back().xyz);
  EXPECT_GE(s.wfunc_count, 200);
  EXPECT_GT(s.n_count, 0);
  EXPECT_GT(s.o_count, 0);
}

TEST_P(FastPath, ForceCallMatchesTheOracleBitForBit) {
  tb::state fast, ref;
  tbtest::load_molecule(fast, GetParam().xyz);
  tbtest::load_molecule(ref, GetParam().xyz);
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

TEST_P(FastPath, EnergyStageMatchesTheOracleBitForBit) {
  tb::state fast, ref;
  tbtest::load_molecule(fast, GetParam().xyz);
  tbtest::load_molecule(ref, GetParam().xyz);
  const int n = fast.wfunc_count;
  tbtest::fake_console cf, cr;
  tb::force_arrays wf(n);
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

// The density and energy-weighted density, computed in full, are exactly
// symmetric: each term (2 C(i,k)) C(j,k) equals (2 C(j,k)) C(i,k), since the
// doubling is exact, and both entries add their terms in the same order. The
// fast path builds one triangle and mirrors it on the strength of this.
TEST_P(FastPath, FullDensityOfTheOracleIsExactlySymmetric) {
  tb::state s;
  tbtest::load_molecule(s, GetParam().xyz);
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
  tbtest::load_molecule(fast, GetParam().xyz);
  tbtest::load_molecule(ref, GetParam().xyz);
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

// ---------------------------------------------------------------------------
// The eigensolver on its own, on matrices chosen to reach every branch: no
// reflection (zero rows), repeated eigenvalues, exact zeros, an upper triangle
// that must not matter, NaN (no convergence, early return), and sizes around
// the blocking of the fast loops.

namespace {

enum class kind { random, diagonal, zero_rows, repeated, sparse, garbage_upper, nan };

struct matrix_case {
  const char* name;
  kind k;
  int n;
};

// Symmetric in its lower triangle; the upper triangle is a mirror except for
// garbage_upper.
void fill(tb::rmat& a, kind k, int n, std::uint64_t seed) {
  std::mt19937_64 g(seed);
  for (int j = 1; j <= n; ++j)
    for (int i = j; i <= n; ++i) {
      double v = uniform(g);
      switch (k) {
        case kind::diagonal:
          v = i == j ? std::floor(4 * v) : 0.0;
          break;
        case kind::zero_rows:
          v = (i % 3 == 0 || j % 3 == 0) && i != j ? 0.0 : v;
          break;
        case kind::repeated:
          v = i == j ? 1.0 : (i - j == 1 && i % 2 == 0 ? 0.5 : 0.0);
          break;
        case kind::sparse:
          v = (i + 2 * j) % 5 == 0 || i == j ? v : 0.0;
          break;
        case kind::nan:
          v = i == n / 2 && j == 1 ? NAN : v;
          break;
        default:
          break;
      }
      a(i, j) = v;
      a(j, i) = v;
    }
  if (k == kind::garbage_upper)
    for (int j = 2; j <= n; ++j)
      for (int i = 1; i < j; ++i) a(i, j) = 1e3 * uniform(g);
}

void PrintTo(const matrix_case& c, std::ostream* os) { *os << c.name << " n=" << c.n; }

class Eigen : public ::testing::TestWithParam<matrix_case> {};

std::string matrix_name(const ::testing::TestParamInfo<matrix_case>& i) { return i.param.name; }

}  // namespace

TEST_P(Eigen, Tred2AndTql2MatchTheOracleBitForBit) {
  const matrix_case c = GetParam();
  const bool nan_ok = c.k == kind::nan;
  const int n = c.n;
  tb::rmat zf("zf", n, n), zr("zr", n, n);
  fill(zf, c.k, n, 7 + static_cast<std::uint64_t>(n));
  fill(zr, c.k, n, 7 + static_cast<std::uint64_t>(n));
  tb::rvec df("df", n), ef("ef", n), dr("dr", n), er("er", n);
  tb::tred2(n, n, df, ef, zf);
  tbtest::oracle::tred2(n, n, dr, er, zr);
  ASSERT_EQ(diff(df, dr, nan_ok), "") << "tred2 d";
  ASSERT_EQ(diff(ef, er, nan_ok), "") << "tred2 e";
  ASSERT_EQ(diff(zf, zr, nan_ok), "") << "tred2 z";
  int ierr_f = -1, ierr_r = -1;
  tb::tql2(n, n, df, ef, zf, ierr_f);
  tbtest::oracle::tql2(n, n, dr, er, zr, ierr_r);
  EXPECT_EQ(ierr_f, ierr_r);
  if (c.k == kind::nan) {
    EXPECT_NE(ierr_r, 0) << "the NaN case should not converge";
  }
  EXPECT_EQ(diff(df, dr, nan_ok), "") << "tql2 d";
  EXPECT_EQ(diff(ef, er, nan_ok), "") << "tql2 e";
  EXPECT_EQ(diff(zf, zr, nan_ok), "") << "tql2 z";
}

// The reduction at both vector widths, whatever the processor would pick.
TEST_P(Eigen, Tred2AtEveryWidthMatchesTheOracle) {
  const matrix_case c = GetParam();
  const bool nan_ok = c.k == kind::nan;
  const int n = c.n;
  tb::rmat zr("zr", n, n);
  fill(zr, c.k, n, 7 + static_cast<std::uint64_t>(n));
  tb::rvec dr("dr", n), er("er", n);
  tbtest::oracle::tred2(n, n, dr, er, zr);
  for (int width : {2, 4}) {
    if (tb::simd_width(width) != width) continue;
    SCOPED_TRACE(width);
    tb::rmat zf("zf", n, n);
    fill(zf, c.k, n, 7 + static_cast<std::uint64_t>(n));
    tb::rvec df("df", n), ef("ef", n);
    tb::tred2_width(width, n, df, ef, zf);
    EXPECT_EQ(diff(df, dr, nan_ok), "") << "d";
    EXPECT_EQ(diff(ef, er, nan_ok), "") << "e";
    EXPECT_EQ(diff(zf, zr, nan_ok), "") << "z";
  }
}

// The generalized problem, S of the given kind shifted to be positive definite
// except for the indefinite case: the same messages and the same numbers.
class Enonort : public ::testing::TestWithParam<matrix_case> {};

TEST_P(Enonort, MatchesTheOracleBitForBit) {
  const matrix_case c = GetParam();
  const int n = c.n;
  tb::common_var cv;
  cv.wfunc_count = n;
  tb::rmat sf("sf", n, n), hf("hf", n, n), sr("sr", n, n), hr("hr", n, n);
  fill(hf, kind::random, n, 99);
  fill(hr, kind::random, n, 99);
  fill(sf, c.k, n, 5);
  fill(sr, c.k, n, 5);
  const double shift = std::string(c.name) == "indefinite" ? 0.0 : n + 1.0;
  for (int i = 1; i <= n; ++i) sf(i, i) = sf(i, i) + shift, sr(i, i) = sr(i, i) + shift;
  tb::rvec vf("vf", n), vr("vr", n);
  tb::rmat cf("cf", n, n), cr("cr", n, n);
  tbtest::fake_console of, orr;
  tb::enonort(cv, of.con, vf, hf, sf, cf);
  tbtest::oracle::enonort(cv, orr.con, vr, hr, sr, cr);
  EXPECT_EQ(of.out.str(), orr.out.str());
  if (shift == 0.0) {
    EXPECT_NE(orr.out.str().find(" Error S<0."), std::string::npos);
  }
  EXPECT_EQ(diff(vf, vr), "") << "eig_val";
  EXPECT_EQ(diff(cf, cr), "") << "eig_vec";
  EXPECT_EQ(diff(sf, sr), "") << "smat back";
  EXPECT_EQ(diff(hf, hr), "") << "hmat back";
}

INSTANTIATE_TEST_SUITE_P(
    Matrices, Eigen,
    ::testing::Values(
        matrix_case{"n1", kind::random, 1}, matrix_case{"n2", kind::random, 2},
        matrix_case{"n3", kind::random, 3}, matrix_case{"n5", kind::random, 5},
        matrix_case{"n17", kind::random, 17}, matrix_case{"n64", kind::random, 64},
        matrix_case{"n131", kind::random, 131}, matrix_case{"n260", kind::random, 260},
        matrix_case{"diagonal", kind::diagonal, 23}, matrix_case{"zero_rows", kind::zero_rows, 30},
        matrix_case{"repeated", kind::repeated, 26}, matrix_case{"sparse", kind::sparse, 41},
        matrix_case{"garbage_upper", kind::garbage_upper, 37}, matrix_case{"nan", kind::nan, 12}),
    matrix_name);

INSTANTIATE_TEST_SUITE_P(Matrices, Enonort,
                         ::testing::Values(matrix_case{"n1", kind::random, 1},
                                           matrix_case{"n2", kind::random, 2},
                                           matrix_case{"n7", kind::random, 7},
                                           matrix_case{"n64", kind::random, 64},
                                           matrix_case{"n203", kind::random, 203},
                                           matrix_case{"indefinite", kind::random, 9},
                                           matrix_case{"diagonal", kind::diagonal, 23},
                                           matrix_case{"zero_rows", kind::zero_rows, 30},
                                           matrix_case{"repeated", kind::repeated, 26},
                                           matrix_case{"sparse", kind::sparse, 41}),
                         matrix_name);

// The rotation kernels of every width against the one that takes a row at a
// time, on row counts around the block sizes and sweeps of every length.
TEST(Rotations, EveryWidthGivesTheSameBits) {
  for (int n : {1, 7, 8, 15, 16, 17, 40, 61}) {
    SCOPED_TRACE(n);
    std::mt19937_64 g(static_cast<std::uint64_t>(n));
    std::vector<tb::rotation_sweep> sweeps;
    std::vector<double> c, s;
    for (int q = 0; q < 9; ++q) {
      const int l = 1 + static_cast<int>(g() % static_cast<std::uint64_t>(n));
      const int m = l + static_cast<int>(g() % static_cast<std::uint64_t>(n - l + 1));
      sweeps.push_back({m, l, static_cast<int>(c.size())});
      for (int i = m - 1; i >= l; --i) {
        const double a = 3.0 * uniform(g);
        c.push_back(std::cos(a));
        s.push_back(std::sin(a));
      }
    }
    tb::rmat z0("z0", n, n);
    fill(z0, kind::random, n, 3);
    std::vector<int> widths = {2};
    if (tb::wide_rotations_available()) widths.push_back(4);
    tb::rmat ref("ref", n, n);
    std::copy(z0.data(), z0.data() + z0.count(), ref.data());
    tb::apply_sweeps(ref.data(), n, n, sweeps.data(), static_cast<int>(sweeps.size()), c.data(),
                     s.data(), 1);
    for (int w : widths) {
      tb::rmat z("z", n, n);
      std::copy(z0.data(), z0.data() + z0.count(), z.data());
      tb::apply_sweeps(z.data(), n, n, sweeps.data(), static_cast<int>(sweeps.size()), c.data(),
                       s.data(), w);
      EXPECT_EQ(diff(z, ref), "") << "width " << w;
    }
  }
}

// The blocked products at both widths against the triple loop, on shapes
// around the tile and panel sizes (4 or 8 rows, 4 columns, panels of 256).
TEST(Products, EveryWidthMatchesTheTripleLoop) {
  const int shapes[][3] = {{1, 1, 1},      {3, 5, 2},       {9, 7, 13}, {64, 64, 64},
                           {130, 67, 300}, {257, 259, 513}, {301, 4, 9}};
  for (const auto& sh : shapes) {
    const int m = sh[0], n = sh[1], k = sh[2];
    SCOPED_TRACE(testing::Message() << m << "x" << n << "x" << k);
    std::mt19937_64 g(static_cast<std::uint64_t>(m * 1000 + n));
    std::vector<double> a(static_cast<std::size_t>(m) * k), at(a.size()),
        b(static_cast<std::size_t>(k) * n);
    for (double& v : a) v = uniform(g);
    for (double& v : b) v = uniform(g);
    for (int i = 0; i < m; ++i)
      for (int p = 0; p < k; ++p)
        at[p + static_cast<std::size_t>(i) * k] = a[i + static_cast<std::size_t>(p) * m];
    std::vector<double> ref(static_cast<std::size_t>(m) * n);
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < m; ++i) {
        double t = 0.0;
        for (int p = 0; p < k; ++p)
          t = t + a[i + static_cast<std::size_t>(p) * m] * b[p + static_cast<std::size_t>(j) * k];
        ref[i + static_cast<std::size_t>(j) * m] = t;
      }
    for (int width : {2, 4}) {
      if (tb::simd_width(width) != width) continue;
      std::vector<double> c(ref.size(), NAN);
      tb::product_nn(m, n, k, a.data(), m, b.data(), k, c.data(), m, width);
      int bad = 0;
      for (std::size_t q = 0; q < c.size(); ++q) bad += !same(c[q], ref[q]);
      EXPECT_EQ(bad, 0) << "product_nn width " << width;
      if (m != n) continue;
      std::vector<double> u(ref.size(), NAN);
      tb::product_tn_upper(n, k, at.data(), k, b.data(), k, u.data(), n, width);
      bad = 0;
      for (int j = 0; j < n; ++j)
        for (int i = 0; i <= j; ++i)
          bad += !same(u[i + static_cast<std::size_t>(j) * n],
                       ref[i + static_cast<std::size_t>(j) * n]);
      EXPECT_EQ(bad, 0) << "product_tn_upper width " << width;
    }
  }
}

// The density at both widths against the accumulation over full matrices,
// for odd and even electron counts and more orbitals than one panel.
TEST(Density, EveryWidthMatchesTheFullAccumulation) {
  const int cases[][2] = {{1, 1}, {1, 2}, {5, 7}, {9, 10}, {37, 41}, {300, 513}, {300, 600}};
  for (const auto& cs : cases) {
    const int n = cs[0] <= 9 ? cs[0] + 3 : cs[0], el = cs[1] <= 2 * n ? cs[1] : 2 * n;
    SCOPED_TRACE(testing::Message() << "n " << n << " electrons " << el);
    std::mt19937_64 g(static_cast<std::uint64_t>(n + el));
    tb::rmat C("C", n, n);
    tb::rvec ev("ev", n);
    for (int j = 1; j <= n; ++j) {
      ev(j) = -20.0 + 0.1 * j + uniform(g) * 1e-3;
      for (int i = 1; i <= n; ++i) C(i, j) = uniform(g);
    }
    tb::rmat P("P", n, n), W("W", n, n);
    P.fill(0.0);
    W.fill(0.0);
    int m = el, k = 1;
    while (m >= 1) {
      const double ek = ev(k);
      for (int j = 1; j <= n; ++j)
        for (int i = 1; i <= n; ++i) {
          const double p = m >= 2 ? 2.0 * C(i, k) * C(j, k) : C(i, k) * C(j, k);
          P(i, j) = P(i, j) + p;
          W(i, j) = W(i, j) + p * ek;
        }
      m -= m >= 2 ? 2 : 1;
      ++k;
    }
    for (int width : {2, 4}) {
      if (tb::simd_width(width) != width) continue;
      tb::rmat Pf("Pf", n, n), Wf("Wf", n, n);
      tb::fill_density(n, el, ev, C, Pf, Wf, width);
      EXPECT_EQ(diff(Pf, P), "") << "dens width " << width;
      EXPECT_EQ(diff(Wf, W), "") << "edens width " << width;
    }
  }
}
