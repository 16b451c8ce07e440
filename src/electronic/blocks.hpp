// The overlap matrix S and the Hamiltonian H of the minimal valence basis,
// built block by block from atom pairs. The same two block operations serve the
// full builds and the displaced rebuilds of the electronic forces, so a block
// comes out bit for bit the same for the same geometry.
//
// Orbitals are laid out atom by atom: one (1s) per H, four (s, px, py, pz) per
// C, N, O. A block (a, b) with a <= b covers rows first(a)... and columns
// first(b)...; the caller passes those first indices.
#pragma once

#include <cmath>

#include "core/parallel.hpp"
#include "core/state.hpp"

namespace tb {

// Writes S(i, j) for every orbital i of atom a (first index oa) and every
// orbital j of atom b (first index ob), a <= b; nothing else.
void s_block(const state& s, rmat& smat, int a, int b, int oa, int ob);

// Writes H(i, j) of the same block from the S entries of that block.
void h_block(const state& s, rmat& hmat, const rmat& smat, int a, int b, int oa, int ob);

// Where the entries (i, j) of a block go. The full builds write the matrix;
// the displaced rebuild of one atom writes the columns of its orbitals, whole,
// into strips of n rows: a block (b, a) as it stands, a block (a, b) with b > a
// transposed (the entries a mirror would copy below the atom's own block).
// Column j of the matrix is strip column j - shift.
struct to_matrix {
  rmat& m;
  double& operator()(int i, int j) const { return m(i, j); }
};
struct from_matrix {
  const rmat& m;
  double operator()(int i, int j) const { return m(i, j); }
};
struct to_strips {
  rmat& m;
  int shift;
  double& operator()(int i, int j) const { return m(i, j - shift); }
};
struct to_strips_transposed {
  rmat& m;
  int shift;
  double& operator()(int i, int j) const { return m(j, i - shift); }
};

// The positions the blocks are built from: the state's, or a copy of them
// that one thread of the force loop moves on its own.
struct coords {
  const rvec& x;
  const rvec& y;
  const rvec& z;
  static coords of(const common_var& s) { return {s.x, s.y, s.z}; }
};

// The Hamiltonian's distance factor k0 exp(-delta (r - r0)) of a pair of
// elements at distance r (Angstrom); the analytic forces differentiate it.
inline double distance_factor(const param& p, int ta, int tb, double r) {
  return p.k0(ta, tb) * std::exp(-p.delta(ta, tb) * (r - p.r0(ta, tb)));
}

// The two block operations for any of these destinations. s_block_to returns
// the distance r of the pair (0 for a == b), which h_block_to takes back:
// the same r that h_block computes for the pair itself.
template <class Out>
double s_block_to(const state& s, const coords& at, Out smat, int a, int b, int oa, int ob);
template <class Out, class In>
void h_block_to(const state& s, Out hmat, In smat, int a, int b, int oa, int ob, double r);

// Copies the upper triangle onto the lower.
void mirror_upper(rmat& m, thread_pool* pool = nullptr);

// Full builds: zero S, every block a <= b, mirror; then H from S, mirror.
// pool: threads for the blocks (by rows of blocks) and the mirror; the same bits.
void build_s(const state& s, rmat& smat, thread_pool* pool = nullptr);
void build_h(const state& s, rmat& hmat, const rmat& smat, thread_pool* pool = nullptr);

}  // namespace tb
