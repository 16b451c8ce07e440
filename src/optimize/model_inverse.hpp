// The model Hessian's inverse, the optimizer's first guess of the inverse
// Hessian at each geometry: (H_model + shift) solved by conjugate gradients
// over the coordinates that move, with the rigid translations and rotations
// projected out when nothing is fixed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "optimize/model_hessian.hpp"
#include "optimize/skyline.hpp"

namespace tb::opt {

// Added to every curvature of the model (eV/Angstrom^2): soft torsions,
// fragments far apart and what the model misses would otherwise take steps
// without bound.
inline constexpr double curvature_shift = 0.03;

// How the model's equations are solved: by a Cholesky factor where its
// envelope is narrow enough (the usual case), otherwise by conjugate
// gradients; the tests choose.
enum class model_solver { automatic, cholesky, conjugate_gradients };

class model_inverse {
 public:
  // The model of the atoms at `positions`; `moving` lists the Cartesian
  // coordinates (0..3N-1, ascending) that may move. With all of them moving
  // the rigid motions are left out.
  model_inverse(std::span<const std::int32_t> codes, std::span<const double> positions,
                std::span<const int> moving, model_solver how = model_solver::automatic);

  // r = (P (H + shift) P)^-1 P q for q and r over the moving coordinates,
  // to a small relative residual.
  void apply(const double* q, double* r) const;

  // The same terms evaluated at new positions of the same atoms: the model
  // there, without looking for new bonds.
  void update(std::span<const double> positions);
  // The terms looked for again at `positions` and evaluated there: the same
  // as a new model of the same atoms, with the blocks' places and the
  // factor's ordering kept when the terms are the same.
  void rebuild(std::span<const double> positions);

  int last_iterations() const { return iterations_; }
  // Numbers in the Cholesky factor; 0 when the solve is iterative.
  std::size_t factor_entries() const { return use_exact_ ? exact_.entries() : 0; }

 private:
  model_terms terms_;
  block_matrix h_;
  std::vector<int> moving_;  // the coordinates that move
  model_solver how_;
  std::vector<std::vector<double>> rigid_;     // over the 3N coordinates
  std::size_t rigid_count_ = 0;                // of them in use
  std::vector<std::array<double, 9>> jacobi_;  // inverse diagonal blocks
  std::size_t n3_ = 0;
  skyline_cholesky exact_;  // used when its envelope is small enough
  bool use_exact_ = false;
  mutable std::vector<double> x_, r_, z_, p_, ap_;
  mutable int iterations_ = 0;

  void project(double* v) const;
  void precondition(const double* r, double* z) const;
};

// Orthonormal rigid translations and rotations of the atoms, by columns of
// 3N entries; fewer rotations for a straight molecule or a single atom.
std::vector<std::vector<double>> rigid_motions(std::span<const double> positions);
// The same into the first of t's vectors (kept, grown as needed); returns
// how many.
std::size_t rigid_motions(std::span<const double> positions, std::vector<std::vector<double>>& t);

}  // namespace tb::opt
