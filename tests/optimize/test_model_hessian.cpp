// The model Hessian the optimizer starts from: its internal-coordinate
// gradients against central differences of the coordinates themselves, the
// invariants a model of a molecule's curvature must have, and its inverse,
// by either solver, against the equations it solves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/elements.hpp"
#include "linalg/eigen.hpp"
#include "optimize/model_inverse.hpp"
#include "support/support.hpp"

namespace {

using namespace tb::opt;

double angle(const double* a, const double* b, const double* c) {
  double u[3], v[3], uu = 0, vv = 0, uv = 0;
  for (int k = 0; k < 3; ++k) u[k] = a[k] - b[k], v[k] = c[k] - b[k];
  for (int k = 0; k < 3; ++k) uu += u[k] * u[k], vv += v[k] * v[k], uv += u[k] * v[k];
  return std::acos(uv / std::sqrt(uu * vv));
}
double distance(const double* a, const double* b) {
  return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) +
                   (a[2] - b[2]) * (a[2] - b[2]));
}

// Eigenvalues, ascending, of a dense symmetric matrix of order n (by columns).
std::vector<double> eigenvalues(const std::vector<double>& a, int n) {
  tb::rvec d("d", n), e("e", n);
  tb::rmat z("z", n, n);
  for (int q = 1; q <= n; ++q)
    for (int p = 1; p <= n; ++p) z(p, q) = a[(p - 1) + (q - 1) * n];
  int ierr = 0;
  tb::tred2(n, n, d, e, z);
  tb::tql2(n, n, d, e, z, ierr);
  EXPECT_EQ(ierr, 0);
  return std::vector<double>(d.data(), d.data() + n);
}

std::vector<int> all_coordinates(std::size_t n3) {
  std::vector<int> v(n3);
  for (std::size_t i = 0; i < n3; ++i) v[i] = static_cast<int>(i);
  return v;
}

// Ethanol, slightly twisted.
const std::vector<std::int32_t> ethanol_codes = {tb::el_c, tb::el_c, tb::el_o, tb::el_h, tb::el_h,
                                                 tb::el_h, tb::el_h, tb::el_h, tb::el_h};
const std::vector<double> ethanol = {0.0,   0.0,   0.0,  1.52,  0.0,   0.0,   2.02,  1.33,  0.1,
                                     -0.39, 1.02,  0.0,  -0.39, -0.51, 0.88,  -0.39, -0.51, -0.88,
                                     1.89,  -0.53, 0.88, 1.89,  -0.53, -0.88, 2.98,  1.30,  0.0};

// Each B vector is the gradient of its coordinate: central differences of
// the coordinate, atom by atom, on skewed geometries of 2, 3 and 4 atoms.
TEST(ModelHessian, WilsonVectorsAreGradientsOfTheirCoordinates) {
  tbtest::rng r(11);
  for (int trial = 0; trial < 20; ++trial) {
    double p[12] = {0, 0, 0, 1.4, 0, 0, 1.9, 1.3, 0, 3.2, 1.5, 1.0};
    for (double& x : p) x += 0.3 * r.next();
    for (const int m : {2, 3, 4}) {
      double b[12];
      const bool ok = m == 2   ? stretch_vector(p, p + 3, b)
                      : m == 3 ? bend_vector(p, p + 3, p + 6, b)
                               : torsion_vector(p, p + 3, p + 6, p + 9, b);
      ASSERT_TRUE(ok);
      const auto value = [&](const double* q) {
        return m == 2   ? distance(q, q + 3)
               : m == 3 ? angle(q, q + 3, q + 6)
                        : torsion_angle(q, q + 3, q + 6, q + 9);
      };
      const double h = 1e-6;
      for (int i = 0; i < 3 * m; ++i) {
        double q[12];
        std::copy(p, p + 12, q);
        q[i] += h;
        const double up = value(q);
        q[i] -= 2 * h;
        const double down = value(q);
        EXPECT_NEAR(b[i], (up - down) / (2 * h), 1e-7) << m << " atoms, coordinate " << i;
      }
    }
  }
}

// Symmetric, positive semidefinite, zero along the rigid motions, and with
// exactly 3N - 6 curvatures clearly above zero.
TEST(ModelHessian, IsSymmetricSemidefiniteAndBlindToRigidMotions) {
  const int n = 27;
  const std::vector<double> h = model_hessian(ethanol_codes, ethanol).dense();
  for (int q = 0; q < n; ++q)
    for (int p = 0; p < n; ++p) ASSERT_EQ(h[p + q * n], h[q + p * n]);
  for (const auto& t : rigid_motions(ethanol)) {
    double worst = 0;
    for (int p = 0; p < n; ++p) {
      double s = 0;
      for (int q = 0; q < n; ++q) s += h[p + q * n] * t[q];
      worst = std::fmax(worst, std::fabs(s));
    }
    EXPECT_LT(worst, 1e-10);
  }
  const std::vector<double> w = eigenvalues(h, n);
  EXPECT_GT(w[0], -1e-10);
  EXPECT_LT(std::fabs(w[5]), 1e-10);
  EXPECT_GT(w[6], 0.05);
}

// Straight molecules keep both bends; two molecules far apart are held
// together by one stretch; the rigid motions of one atom are all three.
TEST(ModelHessian, StraightAndSplitMolecules) {
  struct example {
    const char* what;
    std::vector<std::int32_t> codes;
    std::vector<double> x;
    int curvatures;  // clearly above zero
    std::size_t rigid;
  };
  const std::vector<example> table = {
      {"CO2", {tb::el_o, tb::el_c, tb::el_o}, {-1.16, 0, 0, 0, 0, 0, 1.16, 0, 0}, 4, 5},
      {"HCN", {tb::el_h, tb::el_c, tb::el_n}, {0, 0, -1.07, 0, 0, 0, 0, 0, 1.16}, 4, 5},
      {"an atom", {tb::el_c}, {0.3, 0.2, 0.1}, 0, 3},
      {"two H2 8 A apart",
       {tb::el_h, tb::el_h, tb::el_h, tb::el_h},
       {0, 0, 0, 0.74, 0, 0, 0, 8, 0, 0, 8, 0.74},
       3,
       6},
  };
  for (const example& e : table) {
    const int n = static_cast<int>(e.x.size());
    const std::vector<double> w = eigenvalues(model_hessian(e.codes, e.x).dense(), n);
    EXPECT_EQ(std::count_if(w.begin(), w.end(), [](double v) { return v > 0.05; }), e.curvatures)
        << e.what;
    EXPECT_EQ(rigid_motions(e.x).size(), e.rigid) << e.what;
  }
}

// Both solvers solve (H + shift) r = P q with r free of rigid motions, and
// with atoms fixed, r is zero on them and solves the equations of the rest.
TEST(ModelInverse, SolversSolveTheModelsEquations) {
  const int n3 = 27;
  const std::vector<double> h = model_hessian(ethanol_codes, ethanol).dense();
  tbtest::rng r(5);
  std::vector<double> q(n3);
  for (double& v : q) v = r.next();
  const auto rigid = rigid_motions(ethanol);
  std::vector<double> pq = q;
  for (const auto& t : rigid) {
    double s = 0;
    for (int i = 0; i < n3; ++i) s += t[i] * pq[i];
    for (int i = 0; i < n3; ++i) pq[i] -= s * t[i];
  }
  const std::vector<int> every = all_coordinates(n3);
  for (const model_solver how : {model_solver::cholesky, model_solver::conjugate_gradients}) {
    const model_inverse inv(ethanol_codes, ethanol, every, how);
    std::vector<double> x(n3);
    inv.apply(q.data(), x.data());
    const double tol = how == model_solver::cholesky ? 1e-10 : 1e-3;
    for (int p = 0; p < n3; ++p) {
      double s = curvature_shift * x[p];
      for (int c = 0; c < n3; ++c) s += h[p + c * n3] * x[c];
      EXPECT_NEAR(s, pq[p], tol) << "row " << p;
    }
    for (const auto& t : rigid) {
      double s = 0;
      for (int i = 0; i < n3; ++i) s += t[i] * x[i];
      EXPECT_NEAR(s, 0.0, 1e-10);
    }
  }
  // Atoms 0 and 2 (C and O) fixed: the system of the other seven atoms.
  std::vector<int> moving;
  for (int i = 0; i < n3; ++i)
    if (i / 3 != 0 && i / 3 != 2) moving.push_back(i);
  std::vector<double> qm(moving.size());
  for (std::size_t k = 0; k < moving.size(); ++k) qm[k] = q[moving[k]];
  for (const model_solver how : {model_solver::cholesky, model_solver::conjugate_gradients}) {
    const model_inverse inv(ethanol_codes, ethanol, moving, how);
    std::vector<double> xm(moving.size());
    inv.apply(qm.data(), xm.data());
    const double tol = how == model_solver::cholesky ? 1e-10 : 1e-3;
    for (std::size_t a = 0; a < moving.size(); ++a) {
      double s = curvature_shift * xm[a];
      for (std::size_t c = 0; c < moving.size(); ++c) s += h[moving[a] + moving[c] * n3] * xm[c];
      EXPECT_NEAR(s, qm[a], tol) << "row " << moving[a];
    }
  }
}

// Terms looked for again give the bits of terms found afresh there, whether
// they are the same (a small twist keeps the blocks' places) or not (the
// hydroxyl hydrogen pulled 3 Angstrom away: a bond and its bends and torsions
// gone, a fragment link instead); a rebuilt inverse solves with the bits of a
// new one, every coordinate moving or two atoms fixed, by either solver.
TEST(ModelInverse, TermsFoundAgainGiveTheBitsOfNewOnes) {
  const std::size_t n3 = ethanol.size();
  std::vector<double> twisted = ethanol, pulled = ethanol;
  tbtest::rng r(11);
  for (double& v : twisted) v += 0.05 * r.next();
  pulled[26] += 3.0;
  std::vector<int> two_fixed;
  for (std::size_t i = 0; i < n3; ++i)
    if (i / 3 != 0 && i / 3 != 2) two_fixed.push_back(static_cast<int>(i));
  const struct {
    const char* what;
    const std::vector<double>& x;
    bool same_terms;
  } cases[] = {{"twisted", twisted, true}, {"hydrogen pulled off", pulled, false}};
  for (const auto& c : cases) {
    model_terms again(ethanol_codes, ethanol);
    EXPECT_EQ(again.find_again(c.x), c.same_terms) << c.what;
    block_matrix a, b;
    again.evaluate(c.x, a);
    model_terms(ethanol_codes, c.x).evaluate(c.x, b);
    EXPECT_EQ(a.start, b.start) << c.what;
    EXPECT_EQ(a.atoms, b.atoms) << c.what;
    EXPECT_EQ(a.blocks, b.blocks) << c.what;

    for (const auto& moving : {all_coordinates(n3), two_fixed})
      for (const model_solver how : {model_solver::cholesky, model_solver::conjugate_gradients}) {
        model_inverse rebuilt(ethanol_codes, ethanol, moving, how);
        rebuilt.update(twisted);
        rebuilt.rebuild(c.x);
        const model_inverse fresh(ethanol_codes, c.x, moving, how);
        std::vector<double> q(moving.size()), x(moving.size()), y(moving.size());
        for (double& v : q) v = r.next();
        rebuilt.apply(q.data(), x.data());
        fresh.apply(q.data(), y.data());
        EXPECT_EQ(x, y) << c.what << ", " << moving.size() << " moving";
      }
  }
}

}  // namespace
