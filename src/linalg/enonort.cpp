#include "linalg/enonort.hpp"

#include <algorithm>
#include <cmath>

#include "core/parts.hpp"
#include "linalg/copy.hpp"
#include "linalg/eigen.hpp"
#include "linalg/product.hpp"
#include "linalg/simd.hpp"

namespace tb {

void enonort_scratch::shape(int n) {
  if (s_saved.allocated() && s_saved.rows() == n) return;
  s_saved.release_if_allocated(), h_saved.release_if_allocated();
  h_ortho.release_if_allocated(), hx_work.release_if_allocated();
  offdiag.release_if_allocated();
  s_saved.allocate("s_saved", n, n), h_saved.allocate("h_saved", n, n);
  h_ortho.allocate("h_ortho", n, n), hx_work.allocate("hx_work", n, n);
  offdiag.allocate("offdiag", n);
}

namespace {

// Calls fn(j0, j1) on ranges of the columns [1, n + 1), shared between
// threads when the n^2 elements are enough for them.
template <class F>
void by_columns(thread_pool* pool, int n, F&& fn) {
  const int parts = parts_worth(pool, static_cast<double>(n) * n, copy_grain, n);
  run_parts(pool, parts, [&](int k) {
    fn(1 + equal_part_begin(n, parts, k), 1 + equal_part_begin(n, parts, k + 1));
  });
}

// Whether every entry of the n x n matrix is finite. Asked only when tql2
// has failed: on values that are not finite it always does, and the energy
// then is not finite either, which tells the caller enough.
bool all_finite(const rmat& m, int n) {
  const double* p = m.data();
  for (std::ptrdiff_t k = 0, end = static_cast<std::ptrdiff_t>(n) * m.ld(); k < end; ++k)
    if (!std::isfinite(p[k])) return false;
  return true;
}

}  // namespace

void enonort(int n, diagnostics& diag, rvec& eig_val, rmat& hmat, rmat& smat, rmat& eig_vec,
             enonort_scratch* lent, thread_pool* pool) {
  if (n < 1) return;
  enonort_scratch own;
  enonort_scratch& w = lent ? *lent : own;
  w.shape(n);
  rmat &s_saved = w.s_saved, &h_saved = w.h_saved, &h_ortho = w.h_ortho, &hx_work = w.hx_work;
  rvec& offdiag = w.offdiag;
  copy_columns(pool, smat, s_saved);
  copy_columns(pool, hmat, h_saved);

  int ierr = 0;
  // hx_work is free before the products and after them: tred2 works in it.
  tred2_width(0, n, eig_val, offdiag, smat, &hx_work, pool);
  tql2(n, n, eig_val, offdiag, smat, ierr, pool);
  if (ierr != 0 && all_finite(s_saved, n)) diag.not_converged("the overlap matrix", ierr, n);
  for (int k = 1; k <= n; ++k) {
    if (eig_val(k) < 0.0) {
      diag.overlap_not_positive(k, eig_val(k));
      eig_val(k) = -eig_val(k);
    } else if (eig_val(k) == 0.0) {
      diag.overlap_not_positive(k, eig_val(k));
    }
  }
  // X = U diag(s)^(-1/2), in place.
  by_columns(pool, n, [&](int j0, int j1) {
    for (int k = j0; k < j1; ++k) {
      const double q = std::sqrt(std::fabs(eig_val(k)));
      double* xk = smat.col(k);
      for (int i = 0; i < n; ++i) xk[i] = xk[i] / q;
    }
  });
  const double* X = smat.data();
  // hx_work = H X; H' = X^T (H X), upper triangle, then mirrored; each element
  // its own sum over k ascending.
  product_nn(n, n, n, hmat.data(), n, X, n, hx_work.data(), n, 0, pool);
  product_tn_upper(n, n, X, n, hx_work.data(), n, h_ortho.data(), n, 0, pool);
  // The lower triangle from the upper, by ranges of columns of equal area
  // and in them by square tiles, so that the rows read stay in cache.
  double* Ho = h_ortho.data();
  const std::ptrdiff_t ldo = h_ortho.ld();
  const int parts = parts_worth(pool, 0.5 * n * n, copy_grain, n);
  run_parts(pool, parts, [&](int k) {
    const int i0 = 1 + triangle_part_begin(n, triangle::lower, 1, parts, k);
    const int i1 = 1 + triangle_part_begin(n, triangle::lower, 1, parts, k + 1);
    constexpr int T = 32;
    for (int jt = i0; jt <= n; jt += T)
      for (int it = i0; it < i1; it += T)
        for (int j = std::max(jt, it + 1); j < std::min(jt + T, n + 1); ++j)
          for (int i = it; i < std::min({it + T, i1, j}); ++i)
            Ho[(j - 1) + (i - 1) * ldo] = Ho[(i - 1) + (j - 1) * ldo];
  });

  tred2_width(0, n, eig_val, offdiag, h_ortho, &hx_work, pool);
  ierr = 0;
  tql2(n, n, eig_val, offdiag, h_ortho, ierr, pool);
  if (ierr != 0 && all_finite(smat, n) && all_finite(h_saved, n))
    diag.not_converged("the orthogonalized Hamiltonian", ierr, n);
  // C = X Y.
  product_nn(n, n, n, X, n, h_ortho.data(), n, eig_vec.data(), n, 0, pool);
  copy_columns(pool, h_saved, hmat);
  copy_columns(pool, s_saved, smat);
}

}  // namespace tb
