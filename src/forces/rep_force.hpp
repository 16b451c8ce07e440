// The closed-form force of the pair repulsion on one atom, and on all.
#pragma once

#include "core/parallel.hpp"
#include "core/state.hpp"
#include "electronic/blocks.hpp"

namespace tb {

// Adds the repulsive force on atom a (eV/Angstrom) to frepx(a), frepy(a), frepz(a),
// from the positions at (or the state's).
void add_rep_force(state& s, const coords& at, int a);
inline void add_rep_force(state& s, int a) { add_rep_force(s, coords::of(s), a); }

// frepx, frepy, frepz of every atom from zero, each atom's sum on one thread
// of the pool (by ranges of atoms; none: all on this one).
void rep_forces(state& s, thread_pool* pool = nullptr);

}  // namespace tb
