// The generalized symmetric eigenproblem H C = S C diag(eps) by LAPACK's
// building blocks (OpenBLAS), beside the own Householder/QL solver of
// linalg/enonort.hpp. From tiled_order orbitals every step runs on the
// threads of a pool, each tile or block of output by one thread with
// OpenBLAS on one thread (linalg/tiled.hpp, linalg/tridiagonal.hpp): the same
// bits for any number of threads. Below it one dsygvd call on one thread.
#pragma once

#include <algorithm>
#include <vector>

#include "core/array.hpp"
#include "core/diagnostics.hpp"
#include "core/parallel.hpp"
#include "linalg/divide_conquer.hpp"
#include "linalg/tiled.hpp"

namespace tb {

// From this order the tiled solution; below it dsygvd, which is as fast there
// (docs/performance.md, Grains).
constexpr int tiled_order = 320;

// From this order the tiled solution's tridiagonal reduction runs on the pool
// (linalg/tridiagonal.hpp); below it one dsytrd on the calling thread.
constexpr int pooled_reduction_order = 1600;

// The density's spare columns in the lean solution: LAPACK's tridiagonal
// divide and conquer takes 1 + 4n + n^2 doubles of work space, which the
// density array lends it before the density is formed.
constexpr int density_spare_columns = 5;

// What OpenBLAS touches of its buffer for each thread that calls it in the
// tiled solution of order n: the packed panels of dtrsm and dgemm, a panel of
// 256 x n for the tiles of n rows and a block of A. The peak of a call grew
// by 3.5 MiB a thread from 1 to 15 threads at n = 2000, 9 MiB at n = 4000.
constexpr double blas_thread_bytes(int n) { return 8.0 * (256.0 * n + 131072.0); }

// Scratch of the LAPACK solver, kept by a caller between calls of one order.
struct lapack_scratch {
  rmat work_matrix;     // the tiled solution's n x n work (C, its reflectors, then W)
  rmat h_copy, s_copy;  // dsygvd's copies, and the copies of enonort_lapack
  rvec work;
  ivec iwork;
  int lwork = 0, liwork = 0;
  int order = 0;    // what work, iwork and work_matrix are shaped for; 0 before the first shape
  int threads = 1;  // the OpenBLAS threads of this caller's solutions
  std::vector<double> reflector_t;  // the blocks of Q's reflectors
  std::vector<double> saved;        // the diagonal of S, d, e and tau of the tiled solution
  // Allocates for order n >= 1 what the solution of that order uses (the
  // copies only where it takes them); a set of another order is released.
  void shape(int n, bool copies);
  // The bytes shape(n, copies) obtains and what a solution allocates for its
  // steps (the blocks of the reflectors, the tridiagonal reduction's panels
  // and the terms of its products), on `threads` threads.
  // Inline: the programs count it and do not link OpenBLAS.
  static double bytes(int n, bool copies, int threads = 1) {
    const double nn = n;
    double b = 8.0 * 4.0 * nn + 4.0 * tridiagonal_ints(n);
    if (n >= tiled_order) {
      b += 8.0 * nn * nn;  // work_matrix
      // The reflectors' blocks, and the reduction's panels and product terms.
      b += 8.0 * (32.0 * nn + nn * (5.0 * 32.0 + nn / 64.0 + 3.0) + 64.0);
      // Each thread's reflector work (up to 128 columns by 32 reflectors)
      // and its copy of a column tile of C for the density.
      b += std::max(1, threads) *
           (8.0 * 128.0 * 32.0 + 8.0 * solver_tile * nn + blas_thread_bytes(n));
    }
    if (copies) {
      // dsygvd's and dsyevd's work (1 + 6n + 2n^2 doubles, or a block of
      // dsytrd for small n), dstedc's (1 + 4n + n^2), and the integers.
      const double lw = std::max(1.0 + 6.0 * nn + 2.0 * nn * nn, 66.0 * nn);
      b += 8.0 * (2.0 * nn * nn + lw + 1024.0) + 4.0 * (3.0 + 5.0 * nn);
    }
    return b;
  }
};

// The same contract as enonort (linalg/enonort.hpp): order n; fills eig_val
// (ascending) and eig_vec (C^T S C = 1); hmat and smat come back bit for bit.
// Only the lower triangles of hmat and smat are read (it works on copies).
//
// Where S is not positive definite (the Cholesky factorization fails: atoms
// far too close) it goes on as enonort does, by canonical orthogonalization
// with dsyevd: each eigenvalue s_k <= 0 of S is told to diag and used as
// |s_k|; s_k == 0 divides by zero. An input that is not finite, or such a
// division, gives NaN in eig_val and eig_vec (LAPACK is never handed a value
// that is not finite). LAPACK's failure to converge throws convergence_error;
// arrays that do not fit order n throw internal_error.
//
// pool: threads for the tiles (none: one thread); the same bits for any
// number. OpenBLAS runs on the threads of the scratch (lent->threads; one
// without a scratch); with more than one, dsygvd runs on them whatever the
// order, and its bits depend on the count.
void enonort_lapack(int n, diagnostics& diag, rvec& eig_val, rmat& hmat, rmat& smat, rmat& eig_vec,
                    lapack_scratch* lent = nullptr, thread_pool* pool = nullptr);

// What an evaluation needs, in the least memory: every eigenvalue in
// eig_val, and the density P and energy-weighted density W of the `doubly`
// doubly and `singly` singly occupied lowest orbitals (linalg/density.hpp)
// in dens and edens; the eigenvectors in eig_vec only when it is given
// (n x n). dens has density_spare_columns columns more than n (n x n for
// the dsygvd orders).
//
// hmat is read from its lower triangle. smat must be symmetric: its lower
// triangle and diagonal hold the Cholesky factor during the call and are
// restored from its strict upper triangle and the saved diagonal, bit for
// bit. The solution's n x n work matrix ends in the scratch with another of
// the three arrays' storage (edens and eig_vec are swapped with it), so the
// arrays' addresses change from call to call; their shapes do not.
// Findings, fallbacks and errors as enonort_lapack; the fallbacks (S not
// positive definite, a matrix of extreme norm) take copies, checked against
// the memory the process may have first (memory_error).
void lapack_density(int n, int doubly, int singly, diagnostics& diag, rvec& eig_val, rmat& hmat,
                    rmat& smat, rmat& dens, rmat& edens, rmat* eig_vec, lapack_scratch& w,
                    thread_pool* pool = nullptr);

// OpenBLAS keeps one thread count for the whole process, and its sums depend
// on it: solutions that ask for different counts take turns (the others
// wait), solutions of one count run together, and the count OpenBLAS had is
// restored when none is running.

}  // namespace tb
