// Cholesky factorization of a sparse symmetric positive definite matrix of
// 3 x 3 atom blocks, in envelope (skyline) storage after a reverse
// Cuthill-McKee ordering of the atoms: molecules couple each atom to a few
// neighbours, so the envelope stays narrow and the factor cheap.
#pragma once

#include <cstddef>
#include <vector>

#include "optimize/model_hessian.hpp"

namespace tb::opt {

class skyline_cholesky {
 public:
  // Factors a + shift * I. Returns false when the envelope would hold more
  // than max_entries numbers, or a pivot is not positive. The ordering and
  // envelope are kept for the next matrix of the same pattern.
  bool factor(const block_matrix& a, double shift, std::size_t max_entries);

  // x = (a + shift)^-1 b over the 3N coordinates, in the original order.
  void solve(const double* b, double* x) const;

  std::size_t entries() const { return start_.empty() ? 0 : values_.size(); }

 private:
  std::vector<int> order_;        // order_[k]: the coordinate in position k
  std::vector<int> first_;        // first column of row k's envelope
  std::vector<std::size_t> row_;  // where row k starts in values_ (its diagonal last)
  std::vector<double> values_;
  std::vector<double> inverse_diagonal_;
  std::vector<int> position_;       // of each atom in the ordering
  std::vector<std::size_t> start_;  // the pattern the ordering is for
  std::vector<int> atoms_;
  mutable std::vector<double> work_;
};

}  // namespace tb::opt
