// Analytic forces and the Hessian built from them, against independent
// checks: central differences of the energy, the invariances of the model
// (translation, rotation), the finite-difference forces within their own
// error, and the rigid modes of a relaxed molecule.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "electronic/occupation.hpp"
#include "forces/force.hpp"
#include "forces/hessian.hpp"
#include "linalg/eigen.hpp"
#include "support/molecules.hpp"
#include "support/support.hpp"
#include "tbrelax/calculator.hpp"

namespace {

using tbtest::atom;

// A molecule with its charge and unpaired electrons (neutral, the fewest by default).
using geometry = tbtest::electronic_case;

// The regression molecules of more than one atom, and some of them moved off
// their symmetric positions (fixed seeds), with N and O among them.
std::vector<geometry> geometries() {
  std::vector<geometry> g;
  for (const std::string& m : tbtest::regression_molecules())
    if (m.find("_atom") == std::string::npos) g.push_back({m, tbtest::regression_molecule(m)});
  std::uint64_t seed = 31;
  for (const char* m : {"water", "formaldehyde", "hcn", "n2o", "hydroxylamine", "glycine"}) {
    auto atoms = tbtest::parse_xyz(tbtest::regression_molecule(m));
    tbtest::perturb(atoms, seed++, 0.06);
    g.push_back({std::string(m) + "_moved", tbtest::to_xyz(atoms, m)});
  }
  auto chain = tbtest::hetero_chain(5);
  tbtest::perturb(chain, 77, 0.05);
  g.push_back({"chain5_moved", tbtest::to_xyz(chain, "chain5")});
  return g;
}

struct evaluation {
  double energy = 0;
  std::vector<double> forces;
  bool degenerate = false;  // a partly filled degenerate level: no unique derivative
};

// One analytic force call on a copy of the loaded state.
evaluation analytic(tb::state& s, tb::force_workspace& ws) {
  tb::warning_list found;
  evaluation e;
  tb::force(s, found, e.energy, ws, {tb::force_method::analytic});
  for (int i = 1; i <= s.at_count; ++i)
    e.forces.insert(e.forces.end(), {s.fx(i), s.fy(i), s.fz(i)});
  const int n = s.wfunc_count;
  const tb::occupation occ = tb::fill_occupations(n, s.el_count, s.unpaired);
  for (int k = 1; k < n; ++k)
    if (occ.of(k) != occ.of(k + 1) &&
        std::fabs(ws.arrays.eig_val(k + 1) - ws.arrays.eig_val(k)) < 1e-6)
      e.degenerate = true;
  return e;
}

tb::rvec& coordinate(tb::state& s, int axis) { return axis == 0 ? s.x : axis == 1 ? s.y : s.z; }

class Analytic : public ::testing::TestWithParam<geometry> {};

}  // namespace

// The sixth-order central difference of the energy, step 1e-3 Angstrom: its
// truncation, h^6/140 |E^(7)|, is about 3e-13 eV/A for |E^(7)| near fi0
// betta^7 (4e7 eV/A^7 for N-O, the stiffest pair) and stays below 1e-9 for
// the strained chain (2e-8 at h = 2e-3 there, growing as h^6); the energy's
// own rounding, about 1e-12 eV here, costs 110/(60 h) times that, 2e-9.
// Seen: at most 2e-9. The bound is 1e-8 eV/A per component.
namespace {

void expect_gradient(const geometry& g) {
  tb::state s;
  tbtest::load_case(s, g);
  tb::force_workspace ws;
  const evaluation at = analytic(s, ws);
  if (at.degenerate) GTEST_SKIP() << "partly filled degenerate level: no unique derivative";
  constexpr double h = 1e-3;
  const double w[3] = {45.0, -9.0, 1.0};
  for (int i = 1; i <= s.at_count; ++i)
    for (int a = 0; a < 3; ++a) {
      tb::rvec& q = coordinate(s, a);
      const double start = q(i);
      double d = 0;
      for (int k = 1; k <= 3; ++k) {
        q(i) = start + k * h;
        const double ep = analytic(s, ws).energy;
        q(i) = start - k * h;
        const double em = analytic(s, ws).energy;
        d += w[k - 1] * (ep - em);
      }
      q(i) = start;
      const double numeric = -d / (60.0 * h);
      EXPECT_NEAR(at.forces[3 * (i - 1) + a], numeric, 1e-8) << "atom " << i << " axis " << a;
    }
}

}  // namespace

TEST_P(Analytic, ForcesAreMinusTheGradientOfTheEnergy) { expect_gradient(GetParam()); }

// Translations leave the energy alone: the forces sum to zero. A rotation of
// the molecule rotates its forces.
TEST_P(Analytic, ForcesSumToZeroAndTurnWithTheMolecule) {
  tb::state s;
  tbtest::load_case(s, GetParam());
  tb::force_workspace ws;
  const evaluation at = analytic(s, ws);
  double sum[3] = {0, 0, 0}, scale = 1.0;
  for (std::size_t k = 0; k < at.forces.size(); ++k) {
    sum[k % 3] += at.forces[k];
    scale = std::max(scale, std::fabs(at.forces[k]));
  }
  for (double v : sum) EXPECT_NEAR(v, 0.0, 1e-12 * scale * s.at_count);

  // About the axis (1, 2, 3) / |.| by 0.7 rad, through a point off the molecule.
  const double ax[3] = {1 / std::sqrt(14.0), 2 / std::sqrt(14.0), 3 / std::sqrt(14.0)};
  const double t = 0.7, co = std::cos(t), si = std::sin(t);
  double R[3][3];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      const double cross = i == j ? 0.0 : ((j - i + 3) % 3 == 1 ? -1.0 : 1.0) * ax[3 - i - j];
      R[i][j] = (i == j ? co : 0.0) + (1 - co) * ax[i] * ax[j] + si * cross;
    }
  for (int i = 1; i <= s.at_count; ++i) {
    const double p[3] = {s.x(i) - 0.3, s.y(i) + 1.1, s.z(i) - 2.0};
    s.x(i) = R[0][0] * p[0] + R[0][1] * p[1] + R[0][2] * p[2];
    s.y(i) = R[1][0] * p[0] + R[1][1] * p[1] + R[1][2] * p[2];
    s.z(i) = R[2][0] * p[0] + R[2][1] * p[1] + R[2][2] * p[2];
  }
  const evaluation turned = analytic(s, ws);
  EXPECT_NEAR(turned.energy, at.energy, 1e-12 * std::fabs(at.energy));
  if (at.degenerate) return;  // the orbitals chosen, and so the forces, may differ
  for (int i = 0; i < s.at_count; ++i)
    for (int a = 0; a < 3; ++a) {
      double want = 0;
      for (int b = 0; b < 3; ++b) want += R[a][b] * at.forces[3 * i + b];
      EXPECT_NEAR(turned.forces[3 * i + a], want, 1e-10 * scale) << "atom " << i + 1;
    }
}

// The finite differences (step 1e-7) err by about h/2 times the Hessian's
// diagonal (up to ~100 eV/A^2: 5e-6 eV/A) plus the rounding of each matrix
// element over h: about 1e-6 eV/A where only H and C meet, up to 1e-4 where
// the p orbitals of N and O meet (their integrals cancel heavily). Bounds:
// 1e-5 eV/A for molecules of H and C, 2e-4 with N or O. The energies are the
// same bits: the same S, H and eigensolver.
namespace {

void expect_finite_differences_close(const geometry& g) {
  tb::state s, t;
  tbtest::load_case(s, g);
  tbtest::load_case(t, g);
  tb::force_workspace ws;
  const evaluation at = analytic(s, ws);
  tb::warning_list found;
  double e_fd = 0;
  tb::force(t, found, e_fd, ws, {tb::force_method::finite_difference});
  EXPECT_TRUE(tbtest::same(e_fd, at.energy));
  if (at.degenerate) return;
  const double bound = s.n_count + s.o_count > 0 ? 2e-4 : 1e-5;
  for (int i = 1; i <= s.at_count; ++i) {
    EXPECT_NEAR(t.fx(i), at.forces[3 * i - 3], bound) << "atom " << i;
    EXPECT_NEAR(t.fy(i), at.forces[3 * i - 2], bound) << "atom " << i;
    EXPECT_NEAR(t.fz(i), at.forces[3 * i - 1], bound) << "atom " << i;
  }
}

}  // namespace

TEST_P(Analytic, FiniteDifferencesAgreeWithinTheirOwnError) {
  expect_finite_differences_close(GetParam());
}

// Before it is symmetrized the difference Hessian is symmetric to its step's
// error, and every row sums to zero over the atoms (a translation changes no
// force), to the rounding of the forces over 2h (bound 1e-8). The truncation,
// h^2/6 times the third derivative of the force, grows like betta^2 |H| where
// a pair is compressed (betta up to 11.6 / Angstrom, N-O): with h = 1e-5 about
// 2e-9 |H|; the bound is 5e-8 max(1, max |H|) (seen: 7e-9 max |H|, N2O moved).
TEST_P(Analytic, HessianIsSymmetricAndTranslationFree) {
  tb::state s;
  tbtest::load_case(s, GetParam());
  tb::force_workspace ws;
  if (analytic(s, ws).degenerate) GTEST_SKIP() << "no unique derivative";
  tb::warning_list found;
  tb::hess_analytic(s, found, ws, tb::eigen_solver::householder_ql, false);
  const int m = 3 * s.at_count;
  double scale = 1.0;
  for (int q = 1; q <= m; ++q)
    for (int p = 1; p <= m; ++p) scale = std::max(scale, std::fabs(s.hess(p, q)));
  for (int p = 1; p <= m; ++p) {
    double row[3] = {0, 0, 0};
    for (int q = 1; q <= m; ++q) {
      row[(q - 1) % 3] += s.hess(p, q);
      EXPECT_NEAR(s.hess(p, q), s.hess(q, p), 5e-8 * scale) << p << "," << q;
    }
    for (double v : row) EXPECT_NEAR(v, 0.0, 1e-8) << "row " << p;
  }
}

INSTANTIATE_TEST_SUITE_P(Molecules, Analytic, ::testing::ValuesIn(geometries()),
                         [](const auto& info) { return info.param.name; });

namespace {

// Ions and open shells: the same occupations in the energy, in the density
// and energy-weighted density of the analytic forces, and in the finite
// differences. (Their Hessians are the same code on the same forces.)
class Occupations : public ::testing::TestWithParam<geometry> {};

}  // namespace

TEST_P(Occupations, ForcesAreMinusTheGradientOfTheEnergy) { expect_gradient(GetParam()); }

TEST_P(Occupations, FiniteDifferencesAgreeWithinTheirOwnError) {
  expect_finite_differences_close(GetParam());
}

INSTANTIATE_TEST_SUITE_P(IonsAndOpenShells, Occupations,
                         ::testing::ValuesIn(tbtest::ions_and_open_shells()),
                         [](const auto& info) { return info.param.name; });

namespace {

// Newton's method on the analytic Hessian, the rigid modes left out, halving
// a step that raises the energy: from a nearly relaxed start it reaches a
// largest force of 1e-5 eV/A in a few steps. Along a negative curvature it
// steps downhill by 0.1 Angstrom, so a symmetric saddle point (tbrelax keeps
// glycine planar, where its NH2 group would rather bend) is left for the
// minimum.
tb::molecule relax_to(tb::molecule m, double fmax, tb::calculator& calc) {
  for (int it = 0; it < 50; ++it) {
    const tb::result r = calc.evaluate_with_hessian(m);
    double worst = 0;
    for (std::size_t k = 0; k < r.forces.size(); k += 3)
      worst = std::max(worst, std::hypot(r.forces[k], r.forces[k + 1], r.forces[k + 2]));
    bool saddle = false;
    const int n3 = static_cast<int>(r.forces.size());
    tb::rmat H("H", n3, n3);
    for (int q = 0; q < n3; ++q)
      for (int p = 0; p < n3; ++p) H(p + 1, q + 1) = r.hessian[q * n3 + p];
    tb::rvec lambda("lambda", n3), e("e", n3);
    int ierr = 0;
    tb::tred2(n3, n3, lambda, e, H);
    tb::tql2(n3, n3, lambda, e, H, ierr);
    for (int k = 1; k <= n3; ++k) saddle = saddle || lambda(k) < -1e-3;
    if (worst < fmax && !saddle) return m;
    std::vector<double> step(n3, 0.0);
    for (int k = 1; k <= n3; ++k) {
      if (std::fabs(lambda(k)) < 1e-3) continue;  // translations, rotations
      double g = 0;
      for (int p = 1; p <= n3; ++p) g += H(p, k) * r.forces[p - 1];
      const double along = lambda(k) > 0 ? g / lambda(k) : (g < 0 ? -0.1 : 0.1);
      for (int p = 1; p <= n3; ++p) step[p - 1] += along * H(p, k);
    }
    std::vector<double> pos(m.positions().begin(), m.positions().end());
    for (double scale = 1.0; scale > 1e-3; scale /= 2) {
      std::vector<double> trial = pos;
      for (int p = 0; p < n3; ++p) trial[p] += scale * step[p];
      tb::molecule t = m;
      t.set_positions(trial);
      if (calc.evaluate(t).energy <= r.energy) {
        m = t;
        break;
      }
    }
  }
  ADD_FAILURE() << "not relaxed to " << fmax;
  return m;
}

}  // namespace

// On water and glycine relaxed to a largest force of 1e-5 eV/A, the six rigid
// modes lie within 1 cm^-1 of zero and no vibration is imaginary (the
// finite-difference Hessian of the programs gives rigid modes of +-20 cm^-1).
TEST(AnalyticHessian, RigidModesOfRelaxedMoleculesAreZero) {
  tb::calculator calc({tb::force_method::analytic, tb::eigen_solver::householder_ql, 1});
  for (const char* name : {"water", "glycine"}) {
    SCOPED_TRACE(name);
    const std::string path = std::string(TB_DATA_DIR) + "/runs/" + name + "/output.xyz";
    const std::string text = tbtest::read_file(path);
    // The first N + 2 lines of tbrelax's output.xyz are the relaxed molecule.
    const int n = std::stoi(text);
    std::size_t end = 0;
    for (int l = 0; l < n + 2; ++l) end = text.find('\n', end) + 1;
    const tb::molecule start = tb::parse_xyz(text.substr(0, end)).mol;
    const tb::molecule m = relax_to(start, 1e-5, calc);
    const tb::result r = calc.evaluate_with_hessian(m);
    const tb::vibrations v = tb::analyse_vibrations(m, r.hessian);
    for (std::size_t k = 0; k < v.wavenumbers.size(); ++k) {
      if (v.rigid[k])
        EXPECT_NEAR(v.wavenumbers[k], 0.0, 1.0) << "rigid mode " << k;
      else
        EXPECT_GT(v.wavenumbers[k], 0.0) << "vibration " << k;
    }
  }
}
