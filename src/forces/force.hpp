// One energy-and-force evaluation of the current geometry.
#pragma once

#include "driver/state.hpp"
#include "io/console.hpp"

namespace tb {

// Writes the binding energy (eV) to E and the forces (eV/Angstrom) to
// felx.., frepx.. and their sums plus the pulling pairs to fx, fy, fz.
// The coordinates come back as they were, up to the rounding of adding and
// subtracting the finite-difference step.
void force(state& s, console& con, double& E);

}  // namespace tb
