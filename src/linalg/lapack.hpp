// The generalized symmetric eigenproblem H C = S C diag(eps) by LAPACK
// (OpenBLAS): dsygvd, a Cholesky factorization of S and divide and conquer,
// beside the own Householder/QL solver of linalg/enonort.hpp.
#pragma once

#include <algorithm>
#include <vector>

#include "core/array.hpp"
#include "core/diagnostics.hpp"
#include "core/parallel.hpp"

namespace tb {

// Scratch of the LAPACK solver (copies of H and S, LAPACK's work arrays,
// queried once per order), kept by a caller between calls of one order.
struct lapack_scratch {
  rmat h_copy, s_copy;
  rvec work;
  ivec iwork;
  int lwork = 0, liwork = 0;
  int order = 0;    // what the arrays are shaped for; 0 before the first shape
  int threads = 1;  // the OpenBLAS threads of this caller's solutions
  std::vector<std::vector<double>> block_work;  // per column block, for the split solution
  std::vector<double> reflector_t;              // the split solution's block reflectors
  // Allocates and queries the workspace (once) for order n >= 1; a set of
  // another order is reallocated.
  void shape(int n);
  // The bytes shape(n) obtains, with LAPACK's workspace as dsygvd and dsyevd
  // ask for it (1 + 6n + 2n^2 doubles and 3 + 5n integers, or a block of
  // dsytrd for small n), and the split solution's blocks.
  static double bytes(int n) {
    const double nn = n, lwork = std::max(1.0 + 6.0 * nn + 2.0 * nn * nn, 66.0 * nn);
    return 8.0 * (2.0 * nn * nn + lwork + 64.0 * nn + 1024.0) + 4.0 * (3.0 + 5.0 * nn);
  }
};

// The same contract as enonort (linalg/enonort.hpp): order n; fills eig_val
// (ascending) and eig_vec (C^T S C = 1); hmat and smat come back bit for bit.
// Only the lower triangles of hmat and smat are read.
//
// Where S is not positive definite (the Cholesky factorization fails: atoms
// far too close) it goes on as enonort does, by canonical orthogonalization
// with dsyevd: each eigenvalue s_k <= 0 of S is told to diag and used as
// |s_k|; s_k == 0 divides by zero. An input that is not finite, or such a
// division, gives NaN in eig_val and eig_vec (LAPACK is never handed a value
// that is not finite). LAPACK's failure to converge throws convergence_error;
// arrays that do not fit order n throw internal_error.
//
//
// pool: with two threads or more and n >= 320 the solution runs as dsygvd's
// steps, with the back-transformations of the eigenvectors on column blocks
// over the threads (OpenBLAS on one thread in each): the same bits as
// dsygvd, for any number of threads.
void enonort_lapack(int n, diagnostics& diag, rvec& eig_val, rmat& hmat, rmat& smat, rmat& eig_vec,
                    lapack_scratch* lent = nullptr, thread_pool* pool = nullptr);

// OpenBLAS runs on the threads of the scratch (lent->threads; one without a
// scratch). It keeps one thread count for the whole process, and its sums
// depend on it: solutions that ask for different counts take turns (the
// others wait), solutions of one count run together, and the count OpenBLAS
// had is restored when none is running.

}  // namespace tb
