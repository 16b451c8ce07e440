#include "linalg/lapack.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "core/parts.hpp"
#include "linalg/copy.hpp"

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
void dtrsm_(const char* side, const char* uplo, const char* transa, const char* diag, const int* m,
            const int* n, const double* alpha, const double* a, const int* lda, double* b,
            const int* ldb, std::size_t side_len, std::size_t uplo_len, std::size_t transa_len,
            std::size_t diag_len);
void dlarft_(const char* direct, const char* storev, const int* n, const int* k, const double* v,
             const int* ldv, const double* tau, double* t, const int* ldt, std::size_t direct_len,
             std::size_t storev_len);
void dlarfb_(const char* side, const char* trans, const char* direct, const char* storev,
             const int* m, const int* n, const int* k, const double* v, const int* ldv,
             const double* t, const int* ldt, double* c, const int* ldc, double* work,
             const int* ldwork, std::size_t side_len, std::size_t trans_len, std::size_t direct_len,
             std::size_t storev_len);
void openblas_set_num_threads(int threads);
int openblas_get_num_threads();
}

namespace tb {

namespace {

// A turn at OpenBLAS with a thread count: while one is held, OpenBLAS runs
// on that count. Turns of one count are shared; a turn of another count
// waits until none is held, and turns of the held count that come after it
// wait too, so that it is not put off for ever.
class blas_turn {
 public:
  explicit blas_turn(int threads) : threads_(threads < 1 ? 1 : threads) {
    std::unique_lock<std::mutex> lock(mutex_);
    const bool other = active_ > 0 && current_ != threads_;
    if (other) ++waiting_other_;
    turn_cv_.wait(lock, [&] {
      return active_ == 0 || (current_ == threads_ && waiting_other_ == (other ? 1 : 0));
    });
    if (other) --waiting_other_;
    if (active_++ == 0) {
      saved_ = openblas_get_num_threads();
      current_ = threads_;
      if (saved_ != current_) openblas_set_num_threads(current_);
    }
  }
  ~blas_turn() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (--active_ == 0 && saved_ != current_) openblas_set_num_threads(saved_);
    turn_cv_.notify_all();
  }
  blas_turn(const blas_turn&) = delete;
  blas_turn& operator=(const blas_turn&) = delete;

 private:
  int threads_;
  static inline std::mutex mutex_;
  static inline std::condition_variable turn_cv_;
  static inline int active_ = 0, current_ = 0, saved_ = 0, waiting_other_ = 0;
};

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

// Copies the lower triangle of a (n x n) into b, by ranges of columns of
// about equal area; whether every copied value is finite.
bool copy_lower(int n, const rmat& a, rmat& b, thread_pool* pool = nullptr) {
  const int parts = parts_worth(pool, 0.5 * n * n, copy_grain, n);
  std::vector<char> finite(static_cast<std::size_t>(parts), 1);
  run_parts(pool, parts, [&](int k) {
    bool ok = true;
    for (int j = 1 + triangle_part_begin(n, triangle::lower, 1, parts, k);
         j <= triangle_part_begin(n, triangle::lower, 1, parts, k + 1); ++j) {
      const double* from = a.col(j) + (j - 1);
      double* to = b.col(j) + (j - 1);
      for (int i = 0; i <= n - j; ++i) {
        to[i] = from[i];
        ok = ok && std::isfinite(from[i]);
      }
    }
    finite[k] = ok;
  });
  return std::all_of(finite.begin(), finite.end(), [](char ok) { return ok != 0; });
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

// Reflectors per block of Q in the back-transformation: dormqr's block for
// these orders (ILAENV's 32 for DORMQR).
constexpr int reflector_block = 32;

// Q C for the Q of dsytrd("L"), as dormtr("L", "L", "N") forms it: Q = H(1)
// H(2) ... H(n - 1) of the reflectors below the subdiagonal, applied to rows
// 2..n of C by blocks of reflector_block from the last block to the first,
// each block as (I - V T V^T), T from dlarft. The T of every block depend on
// the reflectors alone: they are formed once, on the pool, and every task
// applies them to its own columns with dlarfb, the operations dormtr does
// on those columns (it formed the same T in each task before, and that was
// about a third of a task; docs/performance.md, Grains).
struct block_reflectors {
  int n, k, blocks;
  const double* a;  // dsytrd's lower triangle, leading dimension n
  const double* tau;
  double* t;  // T of block b at t + b * nb * nb, leading dimension nb
  static constexpr int nb = reflector_block;

  int first(int b) const { return 1 + b * nb; }  // the block's first reflector
  int size(int b) const { return std::min(nb, k - first(b) + 1); }
  const double* v(int b) const {  // A(2 + first - 1, first), one-based rows from 2
    const int i = first(b);
    return a + i + static_cast<std::ptrdiff_t>(i - 1) * n;
  }

  // Reflector i acts on rows i + 1 .. n: n - i = k - i + 1 of them.
  void form(int b) const {
    const int i = first(b), ib = size(b), rows = k - i + 1, ldt = nb;
    dlarft_("F", "C", &rows, &ib, v(b), &n, tau + (i - 1),
            t + static_cast<std::ptrdiff_t>(b) * nb * nb, &ldt, 1, 1);
  }
  // Applies Q to the columns c (n x nc, leading dimension n); work: nc nb.
  void apply(double* c, int nc, double* work) const {
    const int ldt = nb;
    for (int b = blocks - 1; b >= 0; --b) {
      const int i = first(b), ib = size(b), rows = k - i + 1;
      dlarfb_("L", "N", "F", "C", &rows, &nc, &ib, v(b), &n,
              t + static_cast<std::ptrdiff_t>(b) * nb * nb, &ldt, c + i, &n, work, &nc, 1, 1, 1, 1);
    }
  }
};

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
  const int k = n - 1;
  block_reflectors q{n,   k,      (k + reflector_block - 1) / reflector_block, w.h_copy.data(),
                     tau, nullptr};
  const std::size_t t_size = static_cast<std::size_t>(q.blocks) * reflector_block * reflector_block;
  if (w.reflector_t.size() < t_size) w.reflector_t.resize(t_size);
  q.t = w.reflector_t.data();
  // One task a block, of T and then of columns: the pool's threads take them
  // as they come free, so that a thread that is late to wake (the workers
  // sleep through the one-thread steps above; on a shared machine some wake
  // late) does not hold the others up. The costliest T come
  // first.
  run_parts(&pool, q.blocks, [&](int b) { q.form(b); });
  const int blocks = (n + column_block - 1) / column_block;
  if (static_cast<int>(w.block_work.size()) < blocks) w.block_work.resize(blocks);
  run_parts(&pool, blocks, [&](int t) {
    const int c0 = column_block * t, nc = std::min(n, c0 + column_block) - c0;
    std::vector<double>& bw = w.block_work[t];
    const std::size_t need = static_cast<std::size_t>(nc) * reflector_block;
    if (bw.size() < need) bw.resize(need);
    double* z = eig_vec.col(c0 + 1);
    q.apply(z, nc, bw.data());
    const double one = 1.0;
    dtrsm_("L", "L", "T", "N", &n, &nc, &one, w.s_copy.data(), &n, z, &n, 1, 1, 1, 1);
  });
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
  const blas_turn turn(w.threads);
  w.shape(n);
  const bool h_finite = copy_lower(n, hmat, w.h_copy, pool);
  const bool s_finite = copy_lower(n, smat, w.s_copy, pool);
  if (!h_finite || !s_finite) return not_a_number(n, eig_val, eig_vec);

  // Below about split_order orbitals the separate calls cost more than the
  // threads save (the library's force call, tbbench_api; docs/performance.md,
  // Grains).
  constexpr int split_order = 320;
  if (pool && pool->size() > 1 && n >= split_order) {
    bool not_positive = false;
    if (split_solution(n, eig_val, eig_vec, w, *pool, not_positive)) return;
    if (not_positive) return canonical(n, diag, eig_val, hmat, smat, eig_vec, w);
    copy_lower(n, hmat, w.h_copy, pool), copy_lower(n, smat, w.s_copy, pool);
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
