#include "linalg/enonort.hpp"

#include <algorithm>
#include <cmath>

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

void enonort(int n, diagnostics& diag, rvec& eig_val, rmat& hmat, rmat& smat, rmat& eig_vec,
             enonort_scratch* lent, thread_pool* pool) {
  if (n < 1) return;
  enonort_scratch own;
  enonort_scratch& w = lent ? *lent : own;
  w.shape(n);
  rmat &s_saved = w.s_saved, &h_saved = w.h_saved, &h_ortho = w.h_ortho, &hx_work = w.hx_work;
  rvec& offdiag = w.offdiag;
  std::copy(smat.data(), smat.data() + smat.count(), s_saved.data());
  std::copy(hmat.data(), hmat.data() + hmat.count(), h_saved.data());

  int ierr = 0;
  // hx_work is free before the products and after them: tred2 works in it.
  tred2_width(0, n, eig_val, offdiag, smat, &hx_work, pool);
  tql2(n, n, eig_val, offdiag, smat, ierr, pool);
  for (int k = 1; k <= n; ++k) {
    if (eig_val(k) < 0.0) {
      diag.overlap_not_positive(k, eig_val(k));
      eig_val(k) = -eig_val(k);
    } else if (eig_val(k) == 0.0) {
      diag.overlap_not_positive(k, eig_val(k));
    }
  }
  // X = U diag(s)^(-1/2), in place.
  for (int k = 1; k <= n; ++k) {
    const double q = std::sqrt(std::fabs(eig_val(k)));
    double* xk = smat.col(k);
    for (int i = 0; i < n; ++i) xk[i] = xk[i] / q;
  }
  const double* X = smat.data();
  // hx_work = H X; H' = X^T (H X), upper triangle, then mirrored; each element
  // its own sum over k ascending.
  product_nn(n, n, n, hmat.data(), n, X, n, hx_work.data(), n, 0, pool);
  product_tn_upper(n, n, X, n, hx_work.data(), n, h_ortho.data(), n, 0, pool);
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i < j; ++i) h_ortho(j, i) = h_ortho(i, j);

  tred2_width(0, n, eig_val, offdiag, h_ortho, &hx_work, pool);
  tql2(n, n, eig_val, offdiag, h_ortho, ierr, pool);
  // C = X Y.
  product_nn(n, n, n, X, n, h_ortho.data(), n, eig_vec.data(), n, 0, pool);
  std::copy(h_saved.data(), h_saved.data() + h_saved.count(), hmat.data());
  std::copy(s_saved.data(), s_saved.data() + s_saved.count(), smat.data());
}

}  // namespace tb
