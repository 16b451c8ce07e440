// The binding energy of the current geometry: the generalized eigenproblem,
// the pair repulsion, the occupation and density matrices, and the free-atom
// reference energies.
#pragma once

#include <vector>

#include "core/diagnostics.hpp"
#include "core/state.hpp"
#include "linalg/enonort.hpp"
#include "linalg/lapack.hpp"
#include "tbrelax/methods.hpp"

namespace tb {

// The work arrays of one energy-and-force evaluation: n x n matrices of the
// orbital basis, one vector of orbital energies, and dsmat, dhmat as n x 12
// strips (the derivatives of S and H are non-zero only in the rows and
// columns of the displaced atom's orbitals, at most four of each).
//
// The programs' set (the own eigensolver) has them all. The LAPACK solver's
// set has only what its evaluation reads: hmat0 and smat0 (the
// finite-difference forces' references; the solvers give S and H back bit
// for bit) only for finite-difference forces, eig_vec only when the
// eigenvectors are asked for, and dens with the solver's spare columns
// (linalg/lapack.hpp).
struct evaluation_arrays {
  rmat dhmat, dsmat, eig_vec;
  rvec eig_val;
  rmat dens, edens, hmat, hmat0, smat, smat0;
  // The analytic forces' pair gradients, kept with the arrays so that a
  // caller that keeps them does not fault its pages in again at every call.
  std::vector<double> pair_gradients;
  // What the arrays were allocated for.
  force_method forces = force_method::finite_difference;
  eigen_solver solver = eigen_solver::householder_ql;
  bool vectors = true;

  evaluation_arrays() = default;
  explicit evaluation_arrays(int n) { allocate(n); }
  // Allocates in the fixed order: dhmat, dsmat, eig_vec, eig_val, dens, edens,
  // hmat, hmat0, smat, smat0 (those of the set: see above).
  void allocate(int n, force_method f = force_method::finite_difference,
                eigen_solver e = eigen_solver::householder_ql, bool eigenvectors = true);
  // Frees in the fixed order: smat0, smat, hmat0, hmat, edens, dens, eig_val,
  // eig_vec, dsmat, dhmat; then pair_gradients.
  void release();
  // The bytes allocate(n, f, e, eigenvectors) obtains (the pair gradients apart).
  static double bytes(int n, force_method f = force_method::finite_difference,
                      eigen_solver e = eigen_solver::householder_ql, bool eigenvectors = true);
  int order() const { return eig_val.size(); }
  bool fits(int n, force_method f, eigen_solver e, bool eigenvectors) const {
    return eig_val.allocated() && order() == n && forces == f && solver == e &&
           (vectors || !eigenvectors);
  }
};

// The energy of the free atom of an element (eV): its valence electrons in its
// own s and p levels. The binding energy is measured from the sum of these.
double free_atom_energy(const param& p, int code);

// The LAPACK solver (lapack_density, linalg/lapack.hpp), handed in by those
// who use it: a program that never does then does not load OpenBLAS at all.
using lapack_solver = void (*)(int n, int doubly, int singly, diagnostics& diag, rvec& eig_val,
                               rmat& hmat, rmat& smat, rmat& dens, rmat& edens, rmat* eig_vec,
                               lapack_scratch& w, thread_pool* pool);

// The eigensolver of an evaluation and what it may use.
struct solver_setup {
  eigen_solver solver = eigen_solver::householder_ql;
  enonort_scratch* own = nullptr;        // the own solver's scratch, kept by the caller (or none)
  lapack_scratch* lapack = nullptr;      // LAPACK's (or none)
  thread_pool* pool = nullptr;           // threads for the kernels (none: one thread; same bits)
  lapack_solver lapack_solve = nullptr;  // lapack_density, where solver is lapack
  bool vectors = true;  // the LAPACK solver forms every eigenvector (in eig_vec, where allocated)
};

// With smat and hmat built: copies them to smat0 and hmat0 (where the set
// has them), solves the eigenproblem, fills dens and edens (and eig_vec where
// the set has it), and writes the binding energy (eV) to E.
void evaluate_energy(state& s, diagnostics& diag, evaluation_arrays& w, double& E,
                     const solver_setup& how = {});

}  // namespace tb
