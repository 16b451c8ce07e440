// Analytic electronic forces: the derivative of the band energy through the
// pair blocks of S and H, contracted with the density P and the
// energy-weighted density W of the same evaluation,
//   F_a = -sum_{mu nu} (P_{mu nu} dH_{mu nu}/dR_a - W_{mu nu} dS_{mu nu}/dR_a),
// one pass over the atom pairs, each pair's block derivative formed once.
#pragma once

#include "core/parallel.hpp"
#include "core/state.hpp"
#include "electronic/energy.hpp"

namespace tb {

// Writes felx, fely, felz from dens and edens (both exactly symmetric: one
// triangle and its mirror) at the current geometry; nothing else changes but
// the buffer w.pair_gradients.
// pool: threads for the pairs (none: one thread); the same bits.
void analytic_electronic_forces(state& s, evaluation_arrays& w, thread_pool* pool = nullptr);

}  // namespace tb
