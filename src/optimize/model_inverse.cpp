#include "optimize/model_inverse.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "optimize/dot.hpp"

namespace tb::opt {

namespace {

// The solve stops at this residual relative to its right-hand side: the
// model is a guess, and quasi-Newton pairs correct it.
constexpr double tolerance = 1e-4;

// Rotations whose part left after the translations and the other rotations
// is shorter than this (per unit of the molecule's size) are not rotations:
// about the axis of a straight molecule, or any axis of one atom.
constexpr double rotation_floor = 1e-6;

// The Cholesky factor may hold this many numbers for 3N coordinates: an
// average envelope of 96 coordinates, beyond which conjugate gradients cost
// less than factoring.
std::size_t largest_factor(std::size_t n3) { return 96 * n3 + 1000; }

double dot(const std::vector<double>& a, const std::vector<double>& b) {
  return opt::dot(a.data(), b.data(), a.size());
}

// The inverse of a symmetric 3 x 3 block; a singular one (an atom nothing
// holds) is treated as the shift alone.
std::array<double, 9> inverse3(const std::array<double, 9>& a) {
  const double c00 = a[4] * a[8] - a[5] * a[7], c01 = a[5] * a[6] - a[3] * a[8],
               c02 = a[3] * a[7] - a[4] * a[6];
  const double det = a[0] * c00 + a[1] * c01 + a[2] * c02;
  std::array<double, 9> r{};
  if (!(det > 0.0)) {
    r[0] = r[4] = r[8] = 1.0 / curvature_shift;
    return r;
  }
  r[0] = c00 / det, r[3] = c01 / det, r[6] = c02 / det;
  r[1] = (a[2] * a[7] - a[1] * a[8]) / det, r[4] = (a[0] * a[8] - a[2] * a[6]) / det;
  r[7] = (a[1] * a[6] - a[0] * a[7]) / det;
  r[2] = (a[1] * a[5] - a[2] * a[4]) / det, r[5] = (a[2] * a[3] - a[0] * a[5]) / det;
  r[8] = (a[0] * a[4] - a[1] * a[3]) / det;
  return r;
}

}  // namespace

std::size_t rigid_motions(std::span<const double> positions, std::vector<std::vector<double>>& t) {
  const std::size_t n3 = positions.size(), n = n3 / 3;
  // The storage of the last call is kept: a model evaluated again reuses it.
  if (t.size() < 6) t.resize(6);
  std::size_t count = 0;
  double c[3] = {0, 0, 0};
  for (std::size_t i = 0; i < n; ++i)
    for (int k = 0; k < 3; ++k) c[k] += positions[3 * i + k];
  for (double& x : c) x /= static_cast<double>(n);
  double size = 0.0;
  for (std::size_t i = 0; i < n; ++i)
    for (int k = 0; k < 3; ++k)
      size += (positions[3 * i + k] - c[k]) * (positions[3 * i + k] - c[k]);
  size = std::sqrt(size);
  for (int k = 0; k < 3; ++k) {
    std::vector<double>& v = t[count++];
    v.assign(n3, 0.0);
    for (std::size_t i = 0; i < n; ++i) v[3 * i + k] = 1.0 / std::sqrt(static_cast<double>(n));
  }
  for (int k = 0; k < 3; ++k) {
    // omega_k x (r - c)
    std::vector<double>& v = t[count];
    v.assign(n3, 0.0);
    const int a = (k + 1) % 3, b = (k + 2) % 3;
    for (std::size_t i = 0; i < n; ++i) {
      v[3 * i + b] = positions[3 * i + a] - c[a];
      v[3 * i + a] = -(positions[3 * i + b] - c[b]);
    }
    for (int pass = 0; pass < 2; ++pass)
      for (std::size_t m = 0; m < count; ++m) {
        const std::vector<double>& u = t[m];
        const double d = dot(u, v);
        for (std::size_t i = 0; i < n3; ++i) v[i] -= d * u[i];
      }
    const double len = std::sqrt(dot(v, v));
    if (!(len > rotation_floor * size)) continue;
    for (double& x : v) x /= len;
    ++count;
  }
  return count;
}

std::vector<std::vector<double>> rigid_motions(std::span<const double> positions) {
  std::vector<std::vector<double>> t;
  t.resize(rigid_motions(positions, t));
  return t;
}

model_inverse::model_inverse(std::span<const std::int32_t> codes, std::span<const double> positions,
                             std::span<const int> moving, model_solver how)
    : terms_(codes, positions), moving_(moving.begin(), moving.end()), how_(how) {
  n3_ = positions.size();
  update(positions);
}

void model_inverse::rebuild(std::span<const double> positions) {
  terms_.find_again(positions);
  update(positions);
}

void model_inverse::update(std::span<const double> positions) {
  terms_.evaluate(positions, h_);
  rigid_count_ = moving_.size() == n3_ ? rigid_motions(positions, rigid_) : 0;
  // Fixed atoms: their rows and columns leave the matrix.
  if (moving_.size() != n3_) {
    std::vector<char> still(n3_ / 3, 1);
    for (const int i : moving_) still[static_cast<std::size_t>(i) / 3] = 0;
    for (std::size_t i = 0; i < h_.size(); ++i)
      for (std::size_t k = h_.start[i]; k < h_.start[i + 1]; ++k)
        if (still[i] || still[static_cast<std::size_t>(h_.atoms[k])]) h_.blocks[k] = {};
  }
  use_exact_ = how_ != model_solver::conjugate_gradients &&
               exact_.factor(h_, curvature_shift,
                             how_ == model_solver::cholesky ? SIZE_MAX : largest_factor(n3_));
  if (use_exact_) return;
  jacobi_.resize(h_.size());
  for (std::size_t i = 0; i < h_.size(); ++i) {
    std::array<double, 9> d{};
    for (std::size_t k = h_.start[i]; k < h_.start[i + 1]; ++k)
      if (static_cast<std::size_t>(h_.atoms[k]) == i) d = h_.blocks[k];
    d[0] += curvature_shift, d[4] += curvature_shift, d[8] += curvature_shift;
    jacobi_[i] = inverse3(d);
  }
}

void model_inverse::project(double* v) const {
  for (std::size_t m = 0; m < rigid_count_; ++m) {
    const std::vector<double>& t = rigid_[m];
    const double d = opt::dot(t.data(), v, n3_);
    for (std::size_t j = 0; j < n3_; ++j) v[j] -= d * t[j];
  }
}

void model_inverse::precondition(const double* r, double* z) const {
  for (std::size_t i = 0; i < jacobi_.size(); ++i) {
    const double* m = jacobi_[i].data();
    const double* v = r + 3 * i;
    z[3 * i] = m[0] * v[0] + m[1] * v[1] + m[2] * v[2];
    z[3 * i + 1] = m[3] * v[0] + m[4] * v[1] + m[5] * v[2];
    z[3 * i + 2] = m[6] * v[0] + m[7] * v[1] + m[8] * v[2];
  }
}

void model_inverse::apply(const double* q, double* out) const {
  // Preconditioned conjugate gradients over the 3N coordinates, the fixed
  // ones held at zero.
  const std::size_t n = moving_.size();
  if (use_exact_) {
    r_.assign(n3_, 0.0), x_.assign(n3_, 0.0);
    for (std::size_t k = 0; k < n; ++k) r_[static_cast<std::size_t>(moving_[k])] = q[k];
    project(r_.data());
    exact_.solve(r_.data(), x_.data());
    project(x_.data());
    for (std::size_t k = 0; k < n; ++k) out[k] = x_[static_cast<std::size_t>(moving_[k])];
    return;
  }
  x_.assign(n3_, 0.0), r_.assign(n3_, 0.0), z_.assign(n3_, 0.0), p_.assign(n3_, 0.0);
  ap_.assign(n3_, 0.0);
  for (std::size_t k = 0; k < n; ++k) r_[static_cast<std::size_t>(moving_[k])] = q[k];
  project(r_.data());
  const double bb = dot(r_, r_);
  iterations_ = 0;
  if (bb > 0.0) {
    precondition(r_.data(), z_.data());
    p_ = z_;
    double rz = dot(r_, z_);
    const int most = static_cast<int>(2 * n3_ + 10);
    while (iterations_ < most) {
      ++iterations_;
      h_.multiply(p_.data(), ap_.data());
      for (std::size_t i = 0; i < n3_; ++i) ap_[i] += curvature_shift * p_[i];
      const double pap = dot(p_, ap_);
      if (!(pap > 0.0)) break;
      const double alpha = rz / pap;
      for (std::size_t i = 0; i < n3_; ++i) x_[i] += alpha * p_[i], r_[i] -= alpha * ap_[i];
      if (dot(r_, r_) <= tolerance * tolerance * bb) break;
      precondition(r_.data(), z_.data());
      const double rz_next = dot(r_, z_);
      const double beta = rz_next / rz;
      rz = rz_next;
      for (std::size_t i = 0; i < n3_; ++i) p_[i] = z_[i] + beta * p_[i];
    }
  }
  project(x_.data());
  for (std::size_t k = 0; k < n; ++k) out[k] = x_[static_cast<std::size_t>(moving_[k])];
}

}  // namespace tb::opt
