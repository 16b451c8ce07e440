// The exponential pair repulsion fi0 exp(-betta (r - r0)) between every pair
// of atoms, and the distance routine of its energy.
#pragma once

#include <cmath>

#include "core/diagnostics.hpp"
#include "core/parallel.hpp"
#include "core/state.hpp"

namespace tb {

// The repulsion of a pair of elements at distance r (Angstrom), in the parts
// that its energy, force and second derivatives are built from: the energy is
// fi0 * decay (eV), its derivative -betta * fi0 * decay. Each user keeps its
// own order of these products, which its results depend on to the last bit.
struct pair_repulsion {
  double fi0, betta, decay;
};

inline pair_repulsion repulsion_of(const param& p, int ti, int tj, double r) {
  const double b = p.betta(ti, tj);
  return {p.fi0(ti, tj), b, std::exp(-b * (r - p.r0(ti, tj)))};
}

// Distance of atoms i and j (Angstrom). An atom number outside 1..at_count is
// told to diag; r is then NaN and no coordinate outside the arrays is read.
void dist(const common_var& s, diagnostics& diag, const int& i, const int& j, double& r);

// Total repulsion energy (eV) over all pairs i < j, added in that order. The
// terms of many atoms are worked out on the pool's threads first.
void ener_rep(const state& s, diagnostics& diag, double& E, thread_pool* pool = nullptr);

}  // namespace tb
