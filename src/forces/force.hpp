// One energy-and-force evaluation of the current geometry.
#pragma once

#include "core/diagnostics.hpp"
#include "core/parallel.hpp"
#include "core/state.hpp"
#include "electronic/energy.hpp"
#include "forces/fd_forces.hpp"
#include "linalg/enonort.hpp"
#include "tbrelax/methods.hpp"

namespace tb {

// The work arrays of force calls, kept from one call to the next by a caller
// that evaluates many geometries of one molecule (the library's calculator).
struct force_workspace {
  evaluation_arrays arrays;
  enonort_scratch eigen;
  lapack_scratch lapack;
  // The LAPACK solver for methods that ask for it: lapack_density.
  lapack_solver lapack_solve = nullptr;
  // Whether the next calls need every eigenvector (the LAPACK solver forms
  // only the occupied ones otherwise).
  bool vectors = false;
  // Allocates for order n and the methods; a set of another order or
  // methods is released first.
  void shape(int n, force_method f, eigen_solver e);
};

// Writes the binding energy (eV) to E and the forces (eV/Angstrom) to
// felx.., frepx.. and their sums plus the pulling pairs to fx, fy, fz.
// The coordinates come back as they were, up to the rounding of adding and
// subtracting the finite-difference step. The work arrays are obtained at
// entry and released before the return.
// pool: threads for the kernels (none: one thread); the results are the same bits.
void force(state& s, diagnostics& diag, double& E, thread_pool* pool = nullptr);

// The methods of an evaluation: the defaults are the programs'.
struct methods {
  force_method forces = force_method::finite_difference;
  eigen_solver solver = eigen_solver::householder_ql;
};

// The memory, in bytes, of the work arrays of one force call of a molecule of
// `orbitals` orbitals and `atoms` atoms on `threads` threads: the n x n
// arrays of the evaluation and of its eigensolver, the analytic forces' pair
// gradients, and what each thread packs or keeps for its part; `vectors`:
// with every eigenvector (which the LAPACK solver otherwise does not keep).
// A caller checks it against the memory the process may have
// (core/memory.hpp) before the arrays are obtained.
double evaluation_bytes(int orbitals, int atoms, methods how, int threads = 1,
                        bool vectors = false);

// The threads an evaluation of `orbitals` orbitals by `how` is worth: one
// below the size from which threads shorten it, then a few more by steps
// (docs/performance.md, The default threads). The own eigensolver shares
// nearly all of its work out; LAPACK's steps stay on one thread, so its
// evaluations gain later and less.
int threads_worth(int orbitals, methods how);

// The same on work arrays the caller keeps: the very same results. With the
// analytic method, the electronic forces are the analytic derivative of the
// band energy (forces/analytic.hpp) and the coordinates do not move.
void force(state& s, diagnostics& diag, double& E, force_workspace& ws, methods how = {},
           thread_pool* pool = nullptr);

}  // namespace tb
