#include "electronic/repulsion.hpp"

#include <limits>

namespace tb {

void dist(const common_var& s, diagnostics& diag, const int& i, const int& j, double& r) {
  bool outside = false;
  // The system's own calls never pass such numbers; a bad one must not read
  // outside the coordinate arrays, the lower bound included.
  for (int k : {i, j})
    if (k > s.at_count || k < 1) {
      diag.atom_out_of_range(k);
      outside = true;
    }
  if (outside) {
    r = std::numeric_limits<double>::quiet_NaN();
    return;
  }
  const double dx = s.x(i) - s.x(j), dy = s.y(i) - s.y(j), dz = s.z(i) - s.z(j);
  r = std::sqrt((dx * dx + dy * dy) + dz * dz);
}

void ener_rep(const state& s, diagnostics& diag, double& E) {
  E = 0.0;
  const int n = s.at_count;
  for (int i = 1; i <= n; ++i)
    for (int j = i + 1; j <= n; ++j) {
      double r = 0;
      dist(s, diag, i, j, r);
      const pair_repulsion rep = repulsion_of(s, s.at_type(i), s.at_type(j), r);
      E = E + rep.fi0 * rep.decay;
    }
}

}  // namespace tb
