#include "linalg/lapack.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>

// LAPACK and BLAS from OpenBLAS, Fortran calling convention: every argument by
// reference, the lengths of the character arguments hidden at the end.
extern "C" {
void dsygvd_(const int* itype, const char* jobz, const char* uplo, const int* n, double* a,
             const int* lda, double* b, const int* ldb, double* w, double* work, const int* lwork,
             int* iwork, const int* liwork, int* info, std::size_t jobz_len, std::size_t uplo_len);
void dsyevd_(const char* jobz, const char* uplo, const int* n, double* a, const int* lda, double* w,
             double* work, const int* lwork, int* iwork, const int* liwork, int* info,
             std::size_t jobz_len, std::size_t uplo_len);
void dsymm_(const char* side, const char* uplo, const int* m, const int* n, const double* alpha,
            const double* a, const int* lda, const double* b, const int* ldb, const double* beta,
            double* c, const int* ldc, std::size_t side_len, std::size_t uplo_len);
void dgemm_(const char* transa, const char* transb, const int* m, const int* n, const int* k,
            const double* alpha, const double* a, const int* lda, const double* b, const int* ldb,
            const double* beta, double* c, const int* ldc, std::size_t transa_len,
            std::size_t transb_len);
void openblas_set_num_threads(int threads);
int openblas_get_num_threads();
}

namespace tb {

void set_lapack_threads(int threads) {
  const int want = threads < 1 ? 1 : threads;
  if (openblas_get_num_threads() != want) openblas_set_num_threads(want);
}

namespace {

// The workspace sizes LAPACK asks for, as an int it can be given.
int size_asked(double q, const char* what) {
  if (!(q >= 0.0) || q > static_cast<double>(std::numeric_limits<int>::max()))
    throw memory_error(std::string("the LAPACK workspace of ") + what + " (" + std::to_string(q) +
                       " elements) does not fit");
  return static_cast<int>(std::ceil(q));
}

void check_info(int info, int n, const char* routine, const char* of) {
  if (info < 0)
    throw internal_error(std::string(routine) + " refused its argument " + std::to_string(-info) +
                         " (order " + std::to_string(n) + ")");
  if (info > 0)
    throw convergence_error(std::string(routine) + " did not converge on " + of + " (order " +
                            std::to_string(n) + ", info " + std::to_string(info) + ")");
}

// Copies the lower triangle of a (n x n) into b; whether every copied value is finite.
bool copy_lower(int n, const rmat& a, rmat& b) {
  bool finite = true;
  for (int j = 1; j <= n; ++j) {
    const double* from = a.col(j) + (j - 1);
    double* to = b.col(j) + (j - 1);
    for (int i = 0; i <= n - j; ++i) {
      to[i] = from[i];
      finite = finite && std::isfinite(from[i]);
    }
  }
  return finite;
}

bool lower_finite(int n, const rmat& a) {
  for (int j = 1; j <= n; ++j)
    for (const double *p = a.col(j) + (j - 1), *end = a.col(j) + n; p != end; ++p)
      if (!std::isfinite(*p)) return false;
  return true;
}

void not_a_number(int n, rvec& eig_val, rmat& eig_vec) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::fill(eig_val.data(), eig_val.data() + n, nan);
  std::fill(eig_vec.data(), eig_vec.data() + static_cast<std::size_t>(n) * n, nan);
}

// a = U diag(w) U^T, U into a; w ascending.
void syevd(int n, double* a, double* w, lapack_scratch& s, const char* of) {
  int info = 0;
  dsyevd_("V", "L", &n, a, &n, w, s.work.data(), &s.lwork, s.iwork.data(), &s.liwork, &info, 1, 1);
  check_info(info, n, "dsyevd", of);
}

// Canonical orthogonalization, as enonort: S = U diag(s) U^T, X = U |s|^(-1/2),
// H' = X^T H X, H' = Y diag(eps) Y^T, C = X Y.
void canonical(int n, diagnostics& diag, rvec& eig_val, const rmat& hmat, const rmat& smat,
               rmat& eig_vec, lapack_scratch& w) {
  // The failed factorization has overwritten part of the copy of S.
  copy_lower(n, smat, w.s_copy);
  syevd(n, w.s_copy.data(), eig_val.data(), w, "the overlap matrix");
  for (int k = 1; k <= n; ++k)
    if (eig_val(k) <= 0.0) diag.overlap_not_positive(k, eig_val(k));
  for (int k = 1; k <= n; ++k) {
    const double q = std::sqrt(std::fabs(eig_val(k)));
    double* xk = w.s_copy.col(k);
    for (int i = 0; i < n; ++i) xk[i] = xk[i] / q;
  }
  const double one = 1.0, zero = 0.0;
  const double* x = w.s_copy.data();
  double* hx = eig_vec.data();  // free until C is formed
  dsymm_("L", "L", &n, &n, &one, hmat.data(), &n, x, &n, &zero, hx, &n, 1, 1);
  dgemm_("T", "N", &n, &n, &n, &one, x, &n, hx, &n, &zero, w.h_copy.data(), &n, 1, 1);
  // A zero eigenvalue of S has made X infinite.
  if (!lower_finite(n, w.h_copy)) return not_a_number(n, eig_val, eig_vec);
  syevd(n, w.h_copy.data(), eig_val.data(), w, "the orthogonalized Hamiltonian");
  dgemm_("N", "N", &n, &n, &n, &one, x, &n, w.h_copy.data(), &n, &zero, eig_vec.data(), &n, 1, 1);
}

}  // namespace

void lapack_scratch::shape(int n) {
  if (n == order) return;
  order = 0;
  h_copy.release_if_allocated(), s_copy.release_if_allocated();
  work.release_if_allocated(), iwork.release_if_allocated();
  if (n < 1) return;
  h_copy.allocate("lapack h_copy", n, n), s_copy.allocate("lapack s_copy", n, n);
  // Both routines the solution may take share the work arrays.
  const int itype = 1, query = -1;
  double q_gv = 0, q_ev = 0, w_unused = 0;
  int iq_gv = 0, iq_ev = 0, info = 0;
  dsygvd_(&itype, "V", "L", &n, h_copy.data(), &n, s_copy.data(), &n, &w_unused, &q_gv, &query,
          &iq_gv, &query, &info, 1, 1);
  check_info(info, n, "dsygvd", "its workspace query");
  dsyevd_("V", "L", &n, h_copy.data(), &n, &w_unused, &q_ev, &query, &iq_ev, &query, &info, 1, 1);
  check_info(info, n, "dsyevd", "its workspace query");
  lwork = std::max(size_asked(q_gv, "dsygvd"), size_asked(q_ev, "dsyevd"));
  liwork = std::max(iq_gv, iq_ev);
  work.allocate("lapack work", lwork), iwork.allocate("lapack iwork", liwork);
  order = n;
}

void enonort_lapack(int n, diagnostics& diag, rvec& eig_val, rmat& hmat, rmat& smat, rmat& eig_vec,
                    lapack_scratch* lent) {
  if (n < 1) return;
  const auto fits = [n](const rmat& m) { return m.rows() == n && m.cols() >= n; };
  if (eig_val.size() < n || !fits(hmat) || !fits(smat) || !fits(eig_vec))
    throw internal_error("enonort_lapack: the arrays do not fit order " + std::to_string(n));
  lapack_scratch own;
  lapack_scratch& w = lent ? *lent : own;
  w.shape(n);
  const bool h_finite = copy_lower(n, hmat, w.h_copy);
  const bool s_finite = copy_lower(n, smat, w.s_copy);
  if (!h_finite || !s_finite) return not_a_number(n, eig_val, eig_vec);

  const int itype = 1;
  int info = 0;
  dsygvd_(&itype, "V", "L", &n, w.h_copy.data(), &n, w.s_copy.data(), &n, eig_val.data(),
          w.work.data(), &w.lwork, w.iwork.data(), &w.liwork, &info, 1, 1);
  if (info > n && info <= 2 * n) return canonical(n, diag, eig_val, hmat, smat, eig_vec, w);
  check_info(info, n, "dsygvd", "the generalized problem");
  std::copy(w.h_copy.data(), w.h_copy.data() + w.h_copy.count(), eig_vec.data());
}

}  // namespace tb
