// The straightforward evaluation of one energy and force call, kept as the
// test-only reference the fast path must match bit for bit: full n x n
// difference matrices, whole-matrix copies and mirrors, the textbook loop
// order of every product and of the eigensolver.
#pragma once

#include "core/diagnostics.hpp"
#include "core/state.hpp"

namespace tbtest::oracle {

// The ten work arrays of one call, every one n x n (eig_val n).
struct arrays {
  tb::rmat dhmat, dsmat, eig_vec;
  tb::rvec eig_val;
  tb::rmat dens, edens, hmat, hmat0, smat, smat0;
  explicit arrays(int n);
};

void tred2(int nm, int n, tb::rvec& d, tb::rvec& e, tb::rmat& z);
void tql2(int nm, int n, tb::rvec& d, tb::rvec& e, tb::rmat& z, int& ierr);
void enonort(const tb::common_var& s, tb::diagnostics& con, tb::rvec& eig_val, tb::rmat& hmat,
             tb::rmat& smat, tb::rmat& eig_vec);

// With w.smat and w.hmat built: copies, eigen-solution, dens, edens and E.
void evaluate_energy(tb::state& s, tb::diagnostics& con, arrays& w, double& E);

// The whole call; w is left as the call leaves its work arrays (dsmat and
// dhmat of the z displacement of the last atom).
void force(tb::state& s, tb::diagnostics& con, double& E, arrays& w);
void force(tb::state& s, tb::diagnostics& con, double& E);

}  // namespace tbtest::oracle
