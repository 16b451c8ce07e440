// The overlap matrix S and the Hamiltonian H of the minimal valence basis,
// built block by block from atom pairs. The same two block operations serve the
// full builds and the displaced rebuilds of the electronic forces, so a block
// comes out bit for bit the same for the same geometry.
//
// Orbitals are laid out atom by atom: one (1s) per H, four (s, px, py, pz) per
// C, N, O. A block (a, b) with a <= b covers rows first(a)... and columns
// first(b)...; the caller passes those first indices.
#pragma once

#include "driver/state.hpp"

namespace tb {

inline int norb(std::int32_t type) { return type == el_h ? 1 : 4; }

// Writes S(i, j) for every orbital i of atom a (first index oa) and every
// orbital j of atom b (first index ob), a <= b; nothing else.
void s_block(const state& s, rmat& smat, int a, int b, int oa, int ob);

// Writes H(i, j) of the same block from the S entries of that block.
void h_block(const state& s, rmat& hmat, const rmat& smat, int a, int b, int oa, int ob);

// Copies the upper triangle onto the lower.
void mirror_upper(rmat& m);

// Full builds: zero S, every block a <= b, mirror; then H from S, mirror.
void build_s(const state& s, rmat& smat);
void build_h(const state& s, rmat& hmat, const rmat& smat);

}  // namespace tb
