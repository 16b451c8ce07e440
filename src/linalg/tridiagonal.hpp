// The reduction of a symmetric matrix to tridiagonal form, A = Q T Q^T, on
// the threads of a pool, and the product Q Z. The same bits for any number
// of threads: the symmetric matrix-vector products cut the columns into
// blocks of a fixed width, each block's terms kept apart and every element's
// sum formed by one thread in the order of the blocks; the updates between
// panels are tiles, each one thread's OpenBLAS call.
#pragma once

#include <vector>

#include "core/parallel.hpp"

namespace tb {

// The lower triangle of a (order n, leading dimension lda) reduced as
// LAPACK's dsytrd("L") stores it: d (n) the diagonal of T, e (n - 1) its
// subdiagonal, the reflectors H(i) = I - tau(i) v v^T below the subdiagonal
// with v(i + 1) = 1 not stored, Q = H(1) ... H(n - 1). The strict upper
// triangle of a is work space (overwritten).
void reduce_to_tridiagonal(int n, double* a, int lda, double* d, double* e, double* tau,
                           thread_pool* pool);

// Z = Q Z for the first m columns of z (n rows, leading dimension ldz), Q
// from reduce_to_tridiagonal; t: work space, kept by the caller.
void apply_reflectors(int n, int m, const double* a, int lda, const double* tau, double* z, int ldz,
                      std::vector<double>& t, thread_pool* pool);

}  // namespace tb
