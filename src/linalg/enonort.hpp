// The generalized symmetric eigenproblem H C = S C diag(eps) of a
// non-orthogonal basis, by canonical orthogonalization.
#pragma once

#include "core/array.hpp"
#include "core/diagnostics.hpp"
#include "core/parallel.hpp"

namespace tb {

// The n x n scratch matrices of one solution and the subdiagonal vector.
// enonort obtains them at its entry and releases them before it returns,
// unless the caller lends it a set to keep from one call to the next.
struct enonort_scratch {
  rmat s_saved, h_saved, h_ortho, hx_work;
  rvec offdiag;
  // Allocates (once) for order n; a set of another order is reallocated.
  void shape(int n);
  // The bytes shape(n) obtains.
  static double bytes(int n) { return 8.0 * (4.0 * n * n + n); }
};

// Order n. Fills eig_val (ascending) and eig_vec (C^T S C = 1); hmat and smat
// come back bit for bit as they went in. For an eigenvalue of S below zero it
// tells diag (which may wait for a line) and goes on with its magnitude. An
// eigenvalue exactly zero (a singular overlap) is told the same way and left
// to divide by zero: the energy then is not finite.
// pool: threads for the kernels (none: one thread); the same bits.
void enonort(int n, diagnostics& diag, rvec& eig_val, rmat& hmat, rmat& smat, rmat& eig_vec,
             enonort_scratch* lent = nullptr, thread_pool* pool = nullptr);

}  // namespace tb
