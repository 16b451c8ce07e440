// The dense steps of the LAPACK solver on the threads of a pool: Cholesky,
// the reduction to standard form and the triangular back-solve, each cut into
// tiles of a fixed size from the matrix order alone. Each tile is computed by
// one thread with single-threaded OpenBLAS calls in a fixed order (a tile's
// updates in the order of the steps), so the results are the same bits for
// any number of threads. OpenBLAS must be on one thread meanwhile.
#pragma once

#include "core/array.hpp"
#include "core/parallel.hpp"

namespace tb {

// The order of a tile: large enough for OpenBLAS's kernels to run near their
// peak on one thread, small enough for n = 1000 to give the threads work.
constexpr int solver_tile = 128;

// Calls fn(k) for k in [0, count) on the pool's threads (or this one).
template <class F>
void each_tile(thread_pool* pool, int count, F&& fn) {
  if (count <= 0) return;
  if (!pool || pool->size() < 2 || count == 1) {
    for (int k = 0; k < count; ++k) fn(k);
    return;
  }
  pool->run(count, [&fn](int k) { fn(k); });
}

// S = L L^T, L into the lower triangle of a (order n, leading dimension lda;
// the strict upper triangle is not touched). 0, or the column (from 1) whose
// pivot is not positive: S is not positive definite, a is then partly
// overwritten.
int tiled_cholesky(int n, double* a, int lda, thread_pool* pool);

// C = L^-1 H L^-T for the L of tiled_cholesky: H is read from the lower
// triangle of h (leading dimension ldh); c (n x n, leading dimension ldc) is
// the work array, C in its lower triangle (whole diagonal tiles) at the end.
void tiled_standard_form(int n, const double* l, int ldl, const double* h, int ldh, double* c,
                         int ldc, thread_pool* pool);

// Z = L^-T Z for the first m columns of z (n rows, leading dimension ldz).
void tiled_back_solve(int n, int m, const double* l, int ldl, double* z, int ldz,
                      thread_pool* pool);

// P and W as fill_density (linalg/density.hpp) gives them, by tiles of
// solver_tile, each a few one-thread OpenBLAS products: at the speed of the
// matrix products, not fill_density's bits. Only the first doubly + singly
// columns of eig_vec are read.
void tiled_density(int n, int doubly, int singly, const rvec& eig_val, const rmat& eig_vec,
                   rmat& dens, rmat& edens, thread_pool* pool);

}  // namespace tb
