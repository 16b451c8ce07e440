// The closed-form force of the pair repulsion on one atom.
#pragma once

#include "core/state.hpp"
#include "electronic/blocks.hpp"

namespace tb {

// Adds the repulsive force on atom a (eV/Angstrom) to frepx(a), frepy(a), frepz(a),
// from the positions at (or the state's).
void add_rep_force(state& s, const coords& at, int a);
inline void add_rep_force(state& s, int a) { add_rep_force(s, coords::of(s), a); }

}  // namespace tb
