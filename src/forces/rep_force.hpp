// The closed-form force of the pair repulsion on one atom.
#pragma once

#include "core/state.hpp"

namespace tb {

// Adds the repulsive force on atom a (eV/Angstrom) to frepx(a), frepy(a), frepz(a).
void add_rep_force(state& s, int a);

}  // namespace tb
