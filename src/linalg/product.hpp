// Matrix products in which every element is its own sum, started at +0 and
// added term by term with k ascending, exactly as the textbook triple loop
// adds it; only the order in which elements are visited differs (packed,
// register-blocked tiles). Column-major, leading dimensions as given.
#pragma once

#include "core/parallel.hpp"

namespace tb {

// C(i, j) = sum_k A(i, k) B(k, j), for i < m, j < n, k < kk (0-based).
// width: 2 (SSE2), 4 (AVX where present) or 0 for the widest (linalg/simd.hpp);
// the results are the same at every width.
void product_nn(int m, int n, int kk, const double* a, int lda, const double* b, int ldb, double* c,
                int ldc, int width = 0, thread_pool* pool = nullptr);

// C(i, j) = sum_k A(k, i) B(k, j) for j >= i, i, j < n, k < kk. Some entries
// below the diagonal, near it, are written too (with their own sums); the
// caller mirrors the upper triangle over them.
void product_tn_upper(int n, int kk, const double* a, int lda, const double* b, int ldb, double* c,
                      int ldc, int width = 0, thread_pool* pool = nullptr);

}  // namespace tb
