#include "optimize/skyline.hpp"

#include <algorithm>
#include <cmath>

#include "optimize/dot.hpp"

namespace tb::opt {

namespace {

// Reverse Cuthill-McKee over the atoms: breadth first from an atom of least
// degree, neighbours by ascending degree (then index), reversed. Each piece
// of the graph gets its own start.
std::vector<int> rcm_order(const block_matrix& a) {
  const int n = static_cast<int>(a.size());
  std::vector<int> degree(static_cast<std::size_t>(n)), order;
  for (int i = 0; i < n; ++i) degree[i] = static_cast<int>(a.start[i + 1] - a.start[i]);
  std::vector<char> seen(static_cast<std::size_t>(n), 0);
  order.reserve(static_cast<std::size_t>(n));
  std::vector<int> next;
  while (static_cast<int>(order.size()) < n) {
    int start = -1;
    for (int i = 0; i < n; ++i)
      if (!seen[i] && (start < 0 || degree[i] < degree[start])) start = i;
    seen[start] = 1;
    std::size_t head = order.size();
    order.push_back(start);
    while (head < order.size()) {
      const int i = order[head++];
      next.clear();
      for (std::size_t e = a.start[i]; e < a.start[i + 1]; ++e)
        if (!seen[a.atoms[e]]) seen[a.atoms[e]] = 1, next.push_back(a.atoms[e]);
      std::sort(next.begin(), next.end(), [&](int x, int y) {
        return degree[x] != degree[y] ? degree[x] < degree[y] : x < y;
      });
      order.insert(order.end(), next.begin(), next.end());
    }
  }
  std::reverse(order.begin(), order.end());
  return order;
}

}  // namespace

bool skyline_cholesky::factor(const block_matrix& a, double shift, std::size_t max_entries) {
  const std::size_t atoms = a.size(), n = 3 * atoms;
  if (a.start != start_ || a.atoms != atoms_) {
    // A new pattern: its ordering and envelope. Row k (a coordinate of the
    // atom in place k / 3) starts at the first coordinate of the earliest
    // atom it couples.
    start_.clear(), atoms_.clear(), values_.clear();
    const std::vector<int> atom_order = rcm_order(a);
    position_.resize(atoms);
    for (std::size_t k = 0; k < atoms; ++k)
      position_[static_cast<std::size_t>(atom_order[k])] = static_cast<int>(k);
    order_.resize(n), first_.resize(n), row_.resize(n + 1);
    std::size_t total = 0;
    for (std::size_t k = 0; k < atoms; ++k) {
      const std::size_t i = static_cast<std::size_t>(atom_order[k]);
      int lowest = static_cast<int>(k);
      for (std::size_t e = a.start[i]; e < a.start[i + 1]; ++e)
        lowest = std::min(lowest, position_[static_cast<std::size_t>(a.atoms[e])]);
      for (int c = 0; c < 3; ++c) {
        const std::size_t r = 3 * k + c;
        order_[r] = static_cast<int>(3 * i + c);
        first_[r] = 3 * lowest;
        row_[r] = total;
        total += r - static_cast<std::size_t>(first_[r]) + 1;
        if (total > max_entries) return false;
      }
    }
    row_[n] = total;
    start_ = a.start, atoms_ = a.atoms;
    values_.resize(total);
    inverse_diagonal_.resize(n);
  }
  std::fill(values_.begin(), values_.end(), 0.0);
  const auto at = [&](std::size_t r, std::size_t c) -> double& {
    return values_[row_[r] + (c - static_cast<std::size_t>(first_[r]))];
  };
  for (std::size_t i = 0; i < atoms; ++i) {
    const std::size_t k = static_cast<std::size_t>(position_[i]);
    for (std::size_t e = a.start[i]; e < a.start[i + 1]; ++e) {
      const std::size_t l =
          static_cast<std::size_t>(position_[static_cast<std::size_t>(a.atoms[e])]);
      if (l > k) continue;
      for (int p = 0; p < 3; ++p)
        for (int q = 0; q < 3; ++q) {
          const std::size_t r = 3 * k + p, c = 3 * l + q;
          if (c <= r) at(r, c) = a.blocks[e][3 * p + q];
        }
    }
    for (int p = 0; p < 3; ++p) at(3 * k + p, 3 * k + p) += shift;
  }
  // Row by row: L(r, c) = (A(r, c) - sum_m L(r, m) L(c, m)) / L(c, c). The
  // three rows of an atom start in the same column, so the columns before
  // the atom's own are done for the three at once.
  for (std::size_t r0 = 0; r0 < n; r0 += 3) {
    const std::size_t fr = static_cast<std::size_t>(first_[r0]);
    double* l[3];  // l[i][c] = L(r0 + i, c)
    for (int i = 0; i < 3; ++i) l[i] = values_.data() + row_[r0 + i] - fr;
    for (std::size_t c = fr; c < r0; ++c) {
      const std::size_t fc = static_cast<std::size_t>(first_[c]);
      const double* lc = values_.data() + row_[c] - fc;
      const std::size_t m = std::max(fr, fc);
      double s[3];
      dot3(l[0] + m, l[1] + m, l[2] + m, lc + m, c - m, s);
      for (int i = 0; i < 3; ++i) l[i][c] = (l[i][c] - s[i]) * inverse_diagonal_[c];
    }
    for (std::size_t i = 0; i < 3; ++i) {
      const std::size_t r = r0 + i;
      double* lr = l[i];
      for (std::size_t c = r0; c < r; ++c)
        lr[c] = (lr[c] - dot(lr + fr, values_.data() + row_[c] - fr + fr, c - fr)) *
                inverse_diagonal_[c];
      const double d = lr[r] - dot(lr + fr, lr + fr, r - fr);
      if (!(d > 0.0)) {
        start_.clear(), atoms_.clear();
        return false;
      }
      lr[r] = std::sqrt(d);
      inverse_diagonal_[r] = 1.0 / lr[r];
    }
  }
  work_.resize(n);
  return true;
}

void skyline_cholesky::solve(const double* b, double* x) const {
  const std::size_t n = order_.size();
  for (std::size_t r = 0; r < n; ++r) {
    const std::size_t fr = static_cast<std::size_t>(first_[r]);
    const double* lr = values_.data() + row_[r] - fr;
    work_[r] = (b[order_[r]] - dot(lr + fr, work_.data() + fr, r - fr)) * inverse_diagonal_[r];
  }
  for (std::size_t r = n; r-- > 0;) {
    const std::size_t fr = static_cast<std::size_t>(first_[r]);
    const double* lr = values_.data() + row_[r] - fr;
    work_[r] *= inverse_diagonal_[r];
    const double v = work_[r];
    for (std::size_t m = fr; m < r; ++m) work_[m] -= lr[m] * v;
  }
  for (std::size_t r = 0; r < n; ++r) x[order_[r]] = work_[r];
}

}  // namespace tb::opt
