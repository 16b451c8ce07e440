#include "linalg/lapack.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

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
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info,
             std::size_t uplo_len);
void dsygst_(const int* itype, const char* uplo, const int* n, double* a, const int* lda,
             const double* b, const int* ldb, int* info, std::size_t uplo_len);
void dsytrd_(const char* uplo, const int* n, double* a, const int* lda, double* d, double* e,
             double* tau, double* work, const int* lwork, int* info, std::size_t uplo_len);
void dstedc_(const char* compz, const int* n, double* d, double* e, double* z, const int* ldz,
             double* work, const int* lwork, int* iwork, const int* liwork, int* info,
             std::size_t compz_len);
void dormtr_(const char* side, const char* uplo, const char* trans, const int* m, const int* n,
             const double* a, const int* lda, const double* tau, double* c, const int* ldc,
             double* work, const int* lwork, int* info, std::size_t side_len, std::size_t uplo_len,
             std::size_t trans_len);
void dtrsm_(const char* side, const char* uplo, const char* transa, const char* diag, const int* m,
            const int* n, const double* alpha, const double* a, const int* lda, double* b,
            const int* ldb, std::size_t side_len, std::size_t uplo_len, std::size_t transa_len,
            std::size_t diag_len);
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

// Columns of the eigenvectors per task of the split solution: a multiple of
// every unroll width of OpenBLAS's kernels, so that a block's columns go
// through the same kernels, and the same sums, as in one call over all.
constexpr int column_block = 32;

// dsygvd as its steps (dpotrf, dsygst, then dsyevd's dsytrd, dstedc, dormtr,
// then dtrsm), with the two back-transformations of the eigenvectors, which
// act on each column alone, run on column blocks over the threads: the same
// calls on the same data, the same bits as dsygvd (the tests compare).
// False when S is not positive definite (nothing written to eig_vec), or when
// the matrix would need dsyevd's scaling (then dsygvd is called instead).
bool split_solution(int n, rvec& eig_val, rmat& eig_vec, lapack_scratch& w, thread_pool& pool,
                    bool& not_positive) {
  int info = 0;
  not_positive = false;
  dpotrf_("L", &n, w.s_copy.data(), &n, &info, 1);
  if (info > 0) return not_positive = true, false;
  check_info(info, n, "dpotrf", "the overlap matrix");
  const int itype = 1;
  dsygst_(&itype, "L", &n, w.h_copy.data(), &n, w.s_copy.data(), &n, &info, 1);
  check_info(info, n, "dsygst", "the generalized problem");
  // dsyevd scales a matrix of extreme norm first; leave those to it.
  double norm = 0.0;
  for (int j = 1; j <= n; ++j)
    for (const double *p = w.h_copy.col(j) + (j - 1), *end = w.h_copy.col(j) + n; p != end; ++p)
      norm = std::max(norm, std::fabs(*p));
  if (norm != 0.0 && (norm < 1e-140 || norm > 1e140)) return false;
  double* e = w.work.data();
  double* tau = e + n;
  double* rest = tau + n;
  const int lrest = w.lwork - 2 * n;
  dsytrd_("L", &n, w.h_copy.data(), &n, eig_val.data(), e, tau, rest, &lrest, &info, 1);
  check_info(info, n, "dsytrd", "the generalized problem");
  dstedc_("I", &n, eig_val.data(), e, eig_vec.data(), &n, rest, &lrest, w.iwork.data(), &w.liwork,
          &info, 1);
  check_info(info, n, "dstedc", "the tridiagonal problem");
  const int blocks = (n + column_block - 1) / column_block;
  const int tasks = std::min(blocks, pool.size());
  if (static_cast<int>(w.block_work.size()) < tasks) w.block_work.resize(tasks);
  std::vector<int> failed(static_cast<std::size_t>(tasks), 0);
  pool.run(tasks, [&](int t) {
    const int c0 = std::min(n, column_block * part_begin(blocks, tasks, t));
    const int c1 = std::min(n, column_block * part_begin(blocks, tasks, t + 1));
    int nc = c1 - c0, err = 0;
    if (nc <= 0) return;
    // dormtr's blocks of reflectors: its optimal workspace for nc columns.
    std::vector<double>& bw = w.block_work[t];
    const std::size_t need = static_cast<std::size_t>(64) * (n + nc) + 4160;
    if (bw.size() < need) bw.resize(need);
    const int lbw = static_cast<int>(bw.size());
    double* z = eig_vec.col(c0 + 1);
    dormtr_("L", "L", "N", &n, &nc, w.h_copy.data(), &n, tau, z, &n, bw.data(), &lbw, &err, 1, 1,
            1);
    if (err != 0) {
      failed[t] = err;
      return;
    }
    const double one = 1.0;
    dtrsm_("L", "L", "T", "N", &n, &nc, &one, w.s_copy.data(), &n, z, &n, 1, 1, 1, 1);
  });
  for (int err : failed) check_info(err, n, "dormtr", "the eigenvectors");
  return true;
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
                    lapack_scratch* lent, thread_pool* pool) {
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

  // Below about 320 orbitals the separate calls cost more than the threads
  // save (C60, n = 240: 6.7 ms in one dsygvd call, 7.5 split on 8 threads).
  if (pool && pool->size() > 1 && n >= 10 * column_block) {
    bool not_positive = false;
    if (split_solution(n, eig_val, eig_vec, w, *pool, not_positive)) return;
    if (not_positive) return canonical(n, diag, eig_val, hmat, smat, eig_vec, w);
    copy_lower(n, hmat, w.h_copy), copy_lower(n, smat, w.s_copy);
  }
  const int itype = 1;
  int info = 0;
  dsygvd_(&itype, "V", "L", &n, w.h_copy.data(), &n, w.s_copy.data(), &n, eig_val.data(),
          w.work.data(), &w.lwork, w.iwork.data(), &w.liwork, &info, 1, 1);
  if (info > n && info <= 2 * n) return canonical(n, diag, eig_val, hmat, smat, eig_vec, w);
  check_info(info, n, "dsygvd", "the generalized problem");
  std::copy(w.h_copy.data(), w.h_copy.data() + w.h_copy.count(), eig_vec.data());
}

}  // namespace tb
