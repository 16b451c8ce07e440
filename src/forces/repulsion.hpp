// The exponential pair repulsion fi0 exp(-betta (r - r0)) between every pair
// of atoms: its energy, and the closed-form repulsive force on one atom.
#pragma once

#include "driver/state.hpp"
#include "io/console.hpp"

namespace tb {

// Distance of atoms i and j (Angstrom). An atom number outside 1..at_count is
// reported ("ERROR in subroutine dist") with a wait; r is then NaN and no
// coordinate outside the arrays is read.
void dist(const common_var& s, console& con, const int& i, const int& j, double& r);

// Total repulsion energy (eV) over all pairs i < j.
void ener_rep(const state& s, console& con, double& E);

// Adds the repulsive force on atom a (eV/Angstrom) to frepx(a), frepy(a), frepz(a).
void add_rep_force(state& s, int a);

}  // namespace tb
