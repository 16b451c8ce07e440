// The finite-difference Hessian: its electronic and repulsion parts, their
// symmetrized sum, and the nearest-image vector between two atoms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "electronic/repulsion.hpp"
#include "forces/force.hpp"
#include "forces/hessian.hpp"
#include "forces/rep_force.hpp"
#include "support/support.hpp"

namespace {

using tbtest::fake_console;
using tbtest::load_molecule;

// Five atoms of all four elements, off every symmetry, bonds near their length.
const char* kMixed =
    "5\nmixed\n"
    "C  0.00  0.00  0.00\n"
    "N  1.32  0.11 -0.05\n"
    "O -0.71  1.08  0.13\n"
    "H -0.52 -0.93  0.21\n"
    "H  1.95 -0.71  0.34\n";

// Water away from its minimum, so that the forces are not zero.
const char* kWater =
    "3\nwater\n"
    "O  0.00  0.00  0.00\n"
    "H  0.05 -0.03  0.98\n"
    "H  0.91  0.07 -0.27\n";

// The 3 x 3 block (i, j) of a 3N x 3N matrix, as element (a, b), a, b = 1..3.
double blk(const tb::rmat& m, int i, int j, int a, int b) {
  return m(3 * (i - 1) + a, 3 * (j - 1) + b);
}

tb::rvec& coord(tb::state& s, int a) { return a == 1 ? s.x : a == 2 ? s.y : s.z; }

TEST(HessCre, SingleAtomHasNoRepulsionAndHessIsSymmetrizedHesel) {
  for (const char* el : {"H", "C", "N", "O"}) {
    SCOPED_TRACE(el);
    tb::state s;
    load_molecule(s, std::string("1\natom\n") + el + " 0.3 -1.2 2.5\n");
    fake_console c;
    tb::hess_cre(s, c.con);
    for (int q = 1; q <= 3; ++q)
      for (int p = 1; p <= 3; ++p) {
        EXPECT_EQ(s.hesrep(p, q), 0.0);
        EXPECT_EQ(s.hess(p, q), (s.hesel(p, q) + s.hesel(q, p)) * 0.5);
      }
    EXPECT_EQ(s.x0(1), 0.3);
    EXPECT_EQ(s.y0(1), -1.2);
    EXPECT_EQ(s.z0(1), 2.5);
    EXPECT_NEAR(s.x(1), 0.3, 1e-15);
    EXPECT_NEAR(s.z(1), 2.5, 1e-15);
    EXPECT_EQ(c.out.str(), "");
  }
}

// Along the z axis the repulsion block of a pair is diag(phi'/r, phi'/r, phi'').
TEST(HessCre, TwoAtomRepulsionBlocksMatchClosedFormAndCancel) {
  tb::state s;
  load_molecule(s, "2\nH2\nH 0 0 0\nH 0 0 0.75\n");
  fake_console c;
  tb::hess_cre(s, c.con);
  const double phi = 0.78, beta = 6.84, r = 0.75;  // r = r0(H, H)
  const double want[3] = {-beta * phi / r, -beta * phi / r, beta * beta * phi};
  for (int a = 1; a <= 3; ++a)
    for (int b = 1; b <= 3; ++b) {
      const double w = a == b ? want[a - 1] : 0.0;
      EXPECT_NEAR(blk(s.hesrep, 1, 1, a, b), w, 1e-13 * std::fabs(want[2]));
      EXPECT_NEAR(blk(s.hesrep, 2, 2, a, b), w, 1e-13 * std::fabs(want[2]));
      EXPECT_EQ(blk(s.hesrep, 1, 2, a, b), -blk(s.hesrep, 1, 1, a, b));
      EXPECT_EQ(blk(s.hesrep, 2, 1, a, b), -blk(s.hesrep, 2, 2, a, b));
    }
}

TEST(HessCre, OffAxisPairBlocksAreMinusTheDiagonalBlocks) {
  tb::state s;
  load_molecule(s, "2\nCO\nC 0.1 -0.2 0.3\nO 0.9 0.5 -0.4\n");
  tb::hess_rep(s);
  for (int a = 1; a <= 3; ++a)
    for (int b = 1; b <= 3; ++b) {
      EXPECT_EQ(blk(s.hesrep, 1, 2, a, b), -blk(s.hesrep, 1, 1, a, b));
      EXPECT_EQ(blk(s.hesrep, 2, 1, a, b), -blk(s.hesrep, 2, 2, a, b));
      EXPECT_EQ(blk(s.hesrep, 1, 1, a, b), blk(s.hesrep, 1, 1, b, a));
    }
}

// Translating the molecule leaves the repulsion unchanged, so each block row
// sums to zero; with a small periodic cell the nearest images decide the pairs.
TEST(HessCre, RepulsionBlockRowsSumToZero) {
  struct periodic_case {
    const char* name;
    int indper;
    double cell;  // edge of a cubic cell, Angstrom
  };
  const periodic_case cases[] = {{"free", 0, 0.0}, {"periodic", 1, 2.2}};
  tb::state free_state;
  load_molecule(free_state, kMixed);
  fake_console c;
  tb::hess_cre(free_state, c.con);
  for (const auto& pc : cases) {
    SCOPED_TRACE(pc.name);
    tb::state s;
    load_molecule(s, kMixed);
    s.indper[0] = pc.indper;
    if (pc.indper != 0) {
      s.perx(1) = pc.cell, s.pery(1) = 0, s.perz(1) = 0;
      s.perx(2) = 0, s.pery(2) = pc.cell, s.perz(2) = 0;
      s.perx(3) = 0, s.pery(3) = 0, s.perz(3) = pc.cell;
    }
    tb::hess_cre(s, c.con);
    const int n = s.at_count;
    for (int i = 1; i <= n; ++i)
      for (int a = 1; a <= 3; ++a)
        for (int b = 1; b <= 3; ++b) {
          double sum = 0, scale = 0;
          for (int j = 1; j <= n; ++j) {
            sum += blk(s.hesrep, i, j, a, b);
            scale += std::fabs(blk(s.hesrep, i, j, a, b));
          }
          EXPECT_LE(std::fabs(sum), 1e-14 * scale) << i << " " << a << " " << b;
        }
    for (int q = 1; q <= 3 * n; ++q)
      for (int p = 1; p <= 3 * n; ++p) EXPECT_EQ(s.hesrep(p, q), s.hesrep(q, p));
    // The periodic case must really use images.
    double diff = 0;
    for (int q = 1; q <= 3 * n; ++q)
      for (int p = 1; p <= 3 * n; ++p)
        diff = std::max(diff, std::fabs(s.hesrep(p, q) - free_state.hesrep(p, q)));
    if (pc.indper != 0) {
      EXPECT_GT(diff, 1.0);
    } else {
      EXPECT_EQ(diff, 0.0);
    }
  }
}

// Two atoms at one place have no repulsion Hessian (the pair energy has a cusp
// there): their pair is left out, the rest stays finite and correct.
TEST(HessRep, CoincidentAtomsAreLeftOut) {
  tb::state s;
  load_molecule(s, "3\nthree\nH 0 0 0\nH 0.7 0.1 0\nO 0.3 -0.8 0.2\n");
  s.x(2) = s.x(1), s.y(2) = s.y(1), s.z(2) = s.z(1);
  tb::hess_rep(s);
  for (int q = 1; q <= 9; ++q)
    for (int p = 1; p <= 9; ++p) EXPECT_TRUE(std::isfinite(s.hesrep(p, q)));
  for (int a = 1; a <= 3; ++a)
    for (int b = 1; b <= 3; ++b) {
      EXPECT_EQ(blk(s.hesrep, 1, 2, a, b), 0.0);
      EXPECT_EQ(blk(s.hesrep, 1, 1, a, b), -blk(s.hesrep, 1, 3, a, b));
      EXPECT_EQ(blk(s.hesrep, 2, 2, a, b), blk(s.hesrep, 1, 1, a, b));
    }
}

TEST(HessCre, HessIsTheExactlySymmetrizedSum) {
  tb::state s;
  load_molecule(s, kWater);
  fake_console c;
  tb::hess_cre(s, c.con);
  double asym = 0;
  for (int q = 1; q <= 9; ++q)
    for (int p = 1; p <= 9; ++p) {
      EXPECT_EQ(s.hess(p, q), s.hess(q, p));
      const double pq = s.hesel(p, q) + s.hesrep(p, q), qp = s.hesel(q, p) + s.hesrep(q, p);
      EXPECT_EQ(s.hess(p, q), (pq + qp) * 0.5);
      asym = std::max(asym, std::fabs(s.hesel(p, q) - s.hesel(q, p)));
    }
  // The electronic part is a difference of forces, not symmetric by itself.
  EXPECT_GT(asym, 0.0);
}

// The coordinates come back up to rounding; the forces left are those of the
// last displaced geometry, z of the last atom moved by +delta.
TEST(HessCre, LeavesCoordinatesAndForcesOfTheLastMove) {
  tb::state s;
  load_molecule(s, kWater);
  tb::state t;
  load_molecule(t, kWater);
  fake_console c;
  tb::hess_cre(s, c.con);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(s.x0(i), t.x(i));
    EXPECT_EQ(s.z0(i), t.z(i));
    EXPECT_NEAR(s.x(i), t.x(i), 4e-16);
    EXPECT_NEAR(s.y(i), t.y(i), 4e-16);
    EXPECT_NEAR(s.z(i), t.z(i), 4e-16);
  }
  t.z(3) = t.z(3) + tb::hess_delta;
  double E = 0;
  tb::force(t, c.con, E);
  for (int i = 1; i <= 3; ++i) EXPECT_NEAR(s.fx(i), t.fx(i), 1e-8);
}

// A row of hesel belongs to the moved coordinate, its columns to the forces:
// row 1 is the difference for x of atom 1, down by delta, then up by 2 delta.
TEST(HessCre, RowOfHeselIsTheDifferenceForItsCoordinate) {
  tb::state s, t;
  load_molecule(s, kWater);
  load_molecule(t, kWater);
  fake_console c;
  tb::hess_cre(s, c.con);
  double E = 0, f0[10];
  t.x(1) = t.x(1) - tb::hess_delta;
  tb::force(t, c.con, E);
  for (int j = 1; j <= 3; ++j)
    f0[3 * j - 2] = t.felx(j), f0[3 * j - 1] = t.fely(j), f0[3 * j] = t.felz(j);
  t.x(1) = t.x(1) + 2 * tb::hess_delta;
  tb::force(t, c.con, E);
  for (int j = 1; j <= 3; ++j) {
    const double f[3] = {t.felx(j), t.fely(j), t.felz(j)};
    for (int b = 1; b <= 3; ++b)
      EXPECT_EQ(s.hesel(1, 3 * (j - 1) + b),
                -((f[b - 1] - f0[3 * (j - 1) + b]) * 0.5) / tb::hess_delta);
  }
}

TEST(Dxdydz, DirectOrNearestImage) {
  struct image_case {
    const char* name;
    int indper;
    double a1[3], a2[3], a3[3];  // cell vectors
    double ri[3], rj[3];
    double want[3];
  };
  const image_case cases[] = {
      // Search off: the direct vector whatever the cell holds.
      {"off, tiny cell", 0, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0}, {20, -7, 3}, {20, -7, 3}},
      {"off, default cell",
       0,
       {25.05758, 0, 0},
       {0, 39.0609, 0},
       {0, 0, 1e6},
       {1, 2, 3},
       {21, 2, 3},
       {20, 0, 0}},
      // On: more than half a cell apart along x, the nearer image is one cell back.
      {"on, along x",
       1,
       {25.05758, 0, 0},
       {0, 39.0609, 0},
       {0, 0, 1e6},
       {1, 2, 3},
       {21, 2, 3},
       {20 - 25.05758, 0, 0}},
      {"on, along -y",
       1,
       {25.05758, 0, 0},
       {0, 39.0609, 0},
       {0, 0, 1e6},
       {0, 30, 0},
       {0, 1, 0},
       {0, 39.0609 - 29, 0}},
      {"on, within half a cell",
       1,
       {10, 0, 0},
       {0, 10, 0},
       {0, 0, 10},
       {0, 0, 0},
       {4, -3, 2},
       {4, -3, 2}},
      // Ties keep the direct vector, then the earlier image (m1 outer, m3 inner).
      {"on, tie with direct",
       1,
       {10, 0, 0},
       {0, 10, 0},
       {0, 0, 1e6},
       {0, 0, 0},
       {5, 0, 0},
       {5, 0, 0}},
      {"on, tie of two images",
       1,
       {10, 0, 0},
       {0, 10, 0},
       {0, 0, 1e6},
       {0, 0, 0},
       {6, 5, 0},
       {-4, -5, 0}},
      // A combination of two cell vectors.
      {"on, diagonal image",
       1,
       {10, 0, 0},
       {0, 10, 0},
       {0, 0, 10},
       {0, 0, 0},
       {8, 9, -7},
       {-2, -1, 3}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    tb::state s;
    load_molecule(s, "2\npair\nH 0 0 0\nH 1 1 1\n");
    s.indper[0] = k.indper;
    s.perx(1) = k.a1[0], s.pery(1) = k.a1[1], s.perz(1) = k.a1[2];
    s.perx(2) = k.a2[0], s.pery(2) = k.a2[1], s.perz(2) = k.a2[2];
    s.perx(3) = k.a3[0], s.pery(3) = k.a3[1], s.perz(3) = k.a3[2];
    s.x(1) = k.ri[0], s.y(1) = k.ri[1], s.z(1) = k.ri[2];
    s.x(2) = k.rj[0], s.y(2) = k.rj[1], s.z(2) = k.rj[2];
    double dx = 0, dy = 0, dz = 0, r = 0;
    tb::dxdydz(s, dx, dy, dz, r, 1, 2);
    EXPECT_NEAR(dx, k.want[0], 1e-12);
    EXPECT_NEAR(dy, k.want[1], 1e-12);
    EXPECT_NEAR(dz, k.want[2], 1e-12);
    EXPECT_NEAR(r, std::sqrt(k.want[0] * k.want[0] + k.want[1] * k.want[1] + k.want[2] * k.want[2]),
                1e-12);
    // The other way round gives the opposite vector; an atom with itself gives 0.
    double ex = 0, ey = 0, ez = 0, er = 0;
    tb::dxdydz(s, ex, ey, ez, er, 2, 1);
    if (std::string(k.name).find("tie") == std::string::npos) {
      EXPECT_NEAR(ex, -k.want[0], 1e-12);
      EXPECT_NEAR(ey, -k.want[1], 1e-12);
      EXPECT_NEAR(ez, -k.want[2], 1e-12);
    }
    EXPECT_NEAR(er, r, 1e-12);
    tb::dxdydz(s, ex, ey, ez, er, 2, 2);
    EXPECT_EQ(ex, 0.0);
    EXPECT_EQ(ey, 0.0);
    EXPECT_EQ(ez, 0.0);
    EXPECT_EQ(er, 0.0);
  }
}

// The closed form against a central difference of the closed-form forces, with
// h = 1e-5: the truncation, h^2/6 times the third derivative of the force, is
// about 3e-8 eV/Angstrom^2 here (pair terms fall off as exp(-11.6 r) at most)
// and the rounding of forces near 10 eV/Angstrom over 2h about 1e-10; measured
// worst 2.7e-8.
TEST(HessRep, MatchesCentralDifferenceOfRepulsiveForces) {
  tb::state s;
  load_molecule(s, kMixed);
  tb::hess_rep(s);
  const int n = s.at_count;
  const double h = 1e-5;
  for (int i = 1; i <= n; ++i)
    for (int a = 1; a <= 3; ++a) {
      tb::rvec& q = coord(s, a);
      const double q0 = q(i);
      q(i) = q0 + h;
      tb::rep_forces(s);
      double fp[3][6];
      for (int j = 1; j <= n; ++j)
        fp[0][j] = s.frepx(j), fp[1][j] = s.frepy(j), fp[2][j] = s.frepz(j);
      q(i) = q0 - h;
      tb::rep_forces(s);
      q(i) = q0;
      for (int j = 1; j <= n; ++j) {
        const double fm[3] = {s.frepx(j), s.frepy(j), s.frepz(j)};
        for (int b = 1; b <= 3; ++b)
          EXPECT_NEAR(s.hesrep(3 * (i - 1) + a, 3 * (j - 1) + b),
                      -(fp[b - 1][j] - fm[b - 1]) / (2 * h), 2e-7)
              << "atom " << i << " axis " << a << ", atom " << j << " axis " << b;
      }
    }
}

// The whole Hessian against a central difference of the total forces with
// h = 5e-4. Both sides difference forces that carry a rounding noise: its rms,
// measured by moving an atom in steps of 1e-9, is 3e-8 eV/Angstrom for water
// and 1e-7 for the molecule with C-N, C-O and N-O p-p integrals. Over 2 delta
// = 2e-4 that gives an rms of 2e-4 and 7e-4 eV/Angstrom^2 in hess; the test's
// own difference adds a quarter of it and a truncation near 1e-4. The
// tolerances are about four times the worst seen over the 9 x 9 and 15 x 15
// entries (7.5e-4 and 3.3e-3, for h from 1e-4 to 1e-3), on entries up to 80.
TEST(HessCre, MatchesCentralDifferenceOfTotalForces) {
  struct fd_case {
    const char* xyz;
    double tol;  // eV/Angstrom^2
  };
  for (const fd_case& k : {fd_case{kWater, 3e-3}, fd_case{kMixed, 1e-2}}) {
    tb::state s;
    load_molecule(s, k.xyz);
    SCOPED_TRACE(s.sssss);
    fake_console c;
    tb::hess_cre(s, c.con);
    const int n = s.at_count;
    const double h = 5e-4;
    for (int i = 1; i <= n; ++i)
      for (int a = 1; a <= 3; ++a) {
        tb::rvec& q = coord(s, a);
        const double q0 = a == 1 ? s.x0(i) : a == 2 ? s.y0(i) : s.z0(i);
        double fp[3][6], E = 0;
        q(i) = q0 + h;
        tb::force(s, c.con, E);
        for (int j = 1; j <= n; ++j) fp[0][j] = s.fx(j), fp[1][j] = s.fy(j), fp[2][j] = s.fz(j);
        q(i) = q0 - h;
        tb::force(s, c.con, E);
        q(i) = q0;
        for (int j = 1; j <= n; ++j) {
          const double fm[3] = {s.fx(j), s.fy(j), s.fz(j)};
          for (int b = 1; b <= 3; ++b)
            EXPECT_NEAR(s.hess(3 * (i - 1) + a, 3 * (j - 1) + b),
                        -(fp[b - 1][j] - fm[b - 1]) / (2 * h), k.tol)
                << "atom " << i << " axis " << a << ", atom " << j << " axis " << b;
        }
      }
  }
}

}  // namespace
