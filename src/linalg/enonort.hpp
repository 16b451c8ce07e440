// The generalized symmetric eigenproblem H C = S C diag(eps) of a
// non-orthogonal basis, by canonical orthogonalization.
#pragma once

#include "driver/state.hpp"
#include "io/console.hpp"

namespace tb {

// n = s.wfunc_count. Fills eig_val (ascending) and eig_vec (C^T S C = 1);
// hmat and smat come back bit for bit as they went in. For an eigenvalue of S
// below zero it writes " Error S<0." with the index and value, waits for a
// line and goes on with its magnitude. An eigenvalue exactly zero (a singular
// overlap) is reported the same way as " Error S=0." and left to divide by
// zero: the energy then is not finite, which the relaxation detects and stops.
void enonort(const common_var& s, console& con, rvec& eig_val, rmat& hmat, rmat& smat,
             rmat& eig_vec);

}  // namespace tb
