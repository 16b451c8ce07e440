// The per-atom loop of one force call: the electronic force of every atom by
// one-sided differences of its S and H blocks, contracted with dens and edens,
// and its repulsive force.
#pragma once

#include "core/parallel.hpp"
#include "core/state.hpp"
#include "electronic/energy.hpp"

namespace tb {

// The one-sided step of the finite-difference forces (Angstrom). A force call
// leaves every coordinate q at (q + fd_step) - fd_step.
constexpr double fd_step = 1e-7;

// Needs smat0, hmat0, dens and edens of the current geometry in w, dens and
// edens exactly symmetric; uses dsmat and dhmat as work space. Sets frepx.. to zero, then for every
// atom writes felx(a), fely(a), felz(a) and adds its repulsive force.
// pool: threads for the atoms (none: one thread); the same bits.
void fd_forces(state& s, evaluation_arrays& w, thread_pool* pool = nullptr);

}  // namespace tb
