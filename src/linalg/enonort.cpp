#include "linalg/enonort.hpp"

#include <algorithm>
#include <cmath>

#include "io/format.hpp"
#include "linalg/eigen.hpp"

namespace tb {

void enonort(const common_var& s, console& con, rvec& eig_val, rmat& hmat, rmat& smat,
             rmat& eig_vec) {
  const int n = s.wfunc_count;
  if (n < 1) return;
  rmat s_saved("s_saved", n, n), h_saved("h_saved", n, n);
  rmat h_ortho("h_ortho", n, n), hx_work("hx_work", n, n);
  rvec offdiag("offdiag", n);
  std::copy(smat.data(), smat.data() + smat.count(), s_saved.data());
  std::copy(hmat.data(), hmat.data() + hmat.count(), h_saved.data());

  int ierr = 0;
  tred2(n, n, eig_val, offdiag, smat);
  tql2(n, n, eig_val, offdiag, smat, ierr);
  for (int k = 1; k <= n; ++k) {
    if (eig_val(k) < 0.0) {
      con.raw_line(" Error S<0." + i11(k) + free_real(eig_val(k)));
      con.wait();
      eig_val(k) = -eig_val(k);
    } else if (eig_val(k) == 0.0) {
      con.raw_line(" Error S=0." + i11(k) + free_real(eig_val(k)));
      con.wait();
    }
  }
  // X = U diag(s)^(-1/2), in place.
  for (int k = 1; k <= n; ++k) {
    const double q = std::sqrt(std::fabs(eig_val(k)));
    for (int i = 1; i <= n; ++i) smat(i, k) = smat(i, k) / q;
  }
  const rmat& X = smat;
  // hx_work = H X.
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) {
      double t = 0.0;
      for (int k = 1; k <= n; ++k) t = t + hmat(j, k) * X(k, i);
      hx_work(j, i) = t;
    }
  // H' = X^T (H X), upper triangle, then mirrored.
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i <= j; ++i) {
      double t = 0.0;
      for (int k = 1; k <= n; ++k) t = t + X(k, i) * hx_work(k, j);
      h_ortho(i, j) = t;
    }
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i < j; ++i) h_ortho(j, i) = h_ortho(i, j);

  tred2(n, n, eig_val, offdiag, h_ortho);
  tql2(n, n, eig_val, offdiag, h_ortho, ierr);
  // C = X Y.
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i <= n; ++i) {
      double t = 0.0;
      for (int k = 1; k <= n; ++k) t = t + X(i, k) * h_ortho(k, j);
      eig_vec(i, j) = t;
    }
  std::copy(h_saved.data(), h_saved.data() + h_saved.count(), hmat.data());
  std::copy(s_saved.data(), s_saved.data() + s_saved.count(), smat.data());
}

}  // namespace tb
