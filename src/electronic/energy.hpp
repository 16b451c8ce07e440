// The binding energy of the current geometry: the generalized eigenproblem,
// the pair repulsion, the occupation and density matrices, and the free-atom
// reference energies.
#pragma once

#include "driver/state.hpp"
#include "io/console.hpp"

namespace tb {

// The work arrays of one energy-and-force evaluation: n x n matrices of the
// orbital basis, one vector of orbital energies, and dsmat, dhmat as n x 12
// strips (the derivatives of S and H are non-zero only in the rows and
// columns of the displaced atom's orbitals, at most four of each).
struct force_arrays {
  rmat dhmat, dsmat, eig_vec;
  rvec eig_val;
  rmat dens, edens, hmat, hmat0, smat, smat0;

  explicit force_arrays(int n);
  // Frees in the fixed order: smat0, smat, hmat0, hmat, edens, dens, eig_val,
  // eig_vec, dsmat, dhmat.
  void release();
};

// The energy of the atoms' free states: what E measures from (eV).
double reference_energy(const state& s);

// With smat and hmat built: copies them to smat0 and hmat0, solves the
// eigenproblem, fills dens and edens, and writes the binding energy (eV) to E.
void evaluate_energy(state& s, console& con, force_arrays& w, double& E);

}  // namespace tb
