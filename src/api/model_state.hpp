// The model state of a public molecule, for the calculator and the vibrations.
#pragma once

#include "core/state.hpp"
#include "tbrelax/calculator.hpp"

namespace tb {

// Allocates the state's arrays for the molecule (the 3N x 3N Hessian arrays
// only when asked for) and sets its atoms and coordinates (core/state.hpp).
void set_up_molecule(common_var& s, const molecule& m, bool hessian_arrays);

}  // namespace tb
