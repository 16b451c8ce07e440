// The eigenvalues and eigenvectors of a symmetric tridiagonal matrix by
// divide and conquer (Cuppen's tears, Gu and Eisenstat's eigenvectors) on
// the threads of a pool. The tears sit at places fixed by the order alone;
// the pieces, the secular roots, the vectors of each merge and the tiles of
// its products are each one thread's work, in the order of the one-thread
// code, so the results are the same bits for any number of threads.
// OpenBLAS must be on one thread meanwhile.
#pragma once

#include <cstddef>

#include "core/parallel.hpp"

namespace tb {

// The doubles of work space an order n takes: as LAPACK's dstedc.
constexpr std::size_t tridiagonal_work(int n) {
  return 1 + 4 * static_cast<std::size_t>(n) + static_cast<std::size_t>(n) * n;
}

// The largest piece solved by one dstedc: small enough that the pieces of
// n = 1000 and more give every thread of a pool work.
constexpr int tridiagonal_piece_rows = 128;

// The number of pieces the order n is torn into: the least power of two
// that leaves no piece longer than tridiagonal_piece_rows.
constexpr int tridiagonal_pieces(int n) {
  int p = 1;
  while (p < (1 << 30) && (static_cast<long long>(n) + p - 1) / p > tridiagonal_piece_rows) p *= 2;
  return p;
}

// The ints of work space: dstedc's 3 + 5n, and 3 more for each piece after
// the first (each piece is solved by its own dstedc).
constexpr int tridiagonal_ints(int n) { return 5 * n + 3 * tridiagonal_pieces(n); }

// d (n): the diagonal, on return the eigenvalues in ascending order; e
// (n - 1): the subdiagonal, destroyed; z (n x n, leading dimension ldz >= n):
// the orthonormal eigenvectors, column j for d[j]. work and iwork: at least
// tridiagonal_work(n) doubles and tridiagonal_ints(n) ints. A matrix with an
// element that is not finite gives NaN throughout. The secular equation's
// failure to converge throws convergence_error; work space too small,
// internal_error.
void tridiagonal_eigen(int n, double* d, double* e, double* z, int ldz, double* work,
                       std::size_t lwork, int* iwork, std::size_t liwork, thread_pool* pool);

}  // namespace tb
