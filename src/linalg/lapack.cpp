#include "linalg/lapack.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "core/memory.hpp"
#include "core/parts.hpp"
#include "linalg/blas.hpp"
#include "linalg/copy.hpp"
#include "linalg/density.hpp"
#include "linalg/divide_conquer.hpp"
#include "linalg/tiled.hpp"
#include "linalg/tridiagonal.hpp"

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

// Whether every element of the lower triangle of a is finite, by ranges of
// columns of about equal area.
bool lower_all_finite(int n, const rmat& a, thread_pool* pool) {
  const int parts = parts_worth(pool, 0.5 * n * n, copy_grain, n);
  std::vector<char> finite(static_cast<std::size_t>(parts), 1);
  run_parts(pool, parts, [&](int k) {
    bool ok = true;
    for (int j = 1 + triangle_part_begin(n, triangle::lower, 1, parts, k);
         j <= triangle_part_begin(n, triangle::lower, 1, parts, k + 1); ++j)
      for (const double *p = a.col(j) + (j - 1), *end = a.col(j) + n; p != end; ++p)
        ok = ok && std::isfinite(*p);
    finite[k] = ok;
  });
  return std::all_of(finite.begin(), finite.end(), [](char ok) { return ok != 0; });
}

// The lower triangle of s from its strict upper one, and the diagonal from d.
void restore_lower(int n, rmat& s, const double* d, thread_pool* pool) {
  const int parts = parts_worth(pool, 0.5 * n * n, copy_grain, n);
  run_parts(pool, parts, [&](int k) {
    const int j0 = triangle_part_begin(n, triangle::lower, 1, parts, k);
    const int j1 = triangle_part_begin(n, triangle::lower, 1, parts, k + 1);
    for (int j = j0 + 1; j <= j1; ++j) {
      double* col = s.col(j);
      col[j - 1] = d[j - 1];
      for (int i = j + 1; i <= n; ++i) col[i - 1] = s(j, i);
    }
  });
}

// What the tiled solution found.
enum class tiled_outcome { solved, not_positive, extreme_norm };

// The tiled solution: S = L L^T in place in the lower triangle of l, C =
// L^-1 H L^-T in c (n x n), T = Q^T C Q, T's eigenvalues into eig_val and
// its eigenvectors into z (n x n) by divide and conquer on the pool
// (linalg/divide_conquer.hpp; the work space dwork of 1 + 4n + n^2 doubles
// and iwork of tridiagonal_ints(n)), then the first m columns of z become
// C = L^-T Q Z. saved: 3n doubles for d, e and tau.
tiled_outcome tiled_solution(int n, int m, double* l, const double* h, double* c, double* z,
                             double* dwork, std::size_t ldwork, int* iwork, int liwork,
                             double* eig_val, double* saved, std::vector<double>& reflector_t,
                             thread_pool* pool) {
  if (tiled_cholesky(n, l, n, pool) != 0) return tiled_outcome::not_positive;
  tiled_standard_form(n, l, n, h, n, c, n, pool);
  // LAPACK's drivers scale a matrix of extreme norm first; leave those to dsygvd.
  double norm = 0.0;
  for (int j = 0; j < n; ++j)
    for (const double *p = c + static_cast<std::ptrdiff_t>(j) * n + j,
                      *end = c + static_cast<std::ptrdiff_t>(j + 1) * n;
         p != end; ++p)
      norm = std::max(norm, std::fabs(*p));
  if (norm != 0.0 && (norm < 1e-140 || norm > 1e140)) return tiled_outcome::extreme_norm;
  double *d = saved, *e = saved + n, *tau = saved + 2 * n;
  int info = 0;
  // dsytrd counts its work space in an int; the divide and conquer does not
  // (n^2 passes 2^31 from n = 46,341).
  const int lw = static_cast<int>(std::min<std::size_t>(ldwork, 2147483647u));
  // The pooled reduction meets its threads some 6n times: below
  // pooled_reduction_order one dsytrd on this thread is faster, on a busy
  // machine above all (docs/performance.md, The solver on every core). The
  // choice hangs on n alone, so the bits do not depend on the threads.
  if (n < pooled_reduction_order) {
    dsytrd_("L", &n, c, &n, d, e, tau, dwork, &lw, &info, 1);
    check_info(info, n, "dsytrd", "the generalized problem");
  } else {
    reduce_to_tridiagonal(n, c, n, d, e, tau, pool);
  }
  std::copy(d, d + n, eig_val);
  tridiagonal_eigen(n, eig_val, e, z, n, dwork, ldwork, iwork, static_cast<std::size_t>(liwork),
                    pool);
  apply_reflectors(n, m, c, n, tau, z, n, reflector_t, pool);
  tiled_back_solve(n, m, l, n, z, n, pool);
  return tiled_outcome::solved;
}

// dsygvd on the copies, the canonical way where S is not positive definite:
// eigenvalues into eig_val, eigenvectors into vec (n x n).
void dsygvd_solution(int n, diagnostics& diag, rvec& eig_val, const rmat& hmat, const rmat& smat,
                     rmat& vec, lapack_scratch& w, thread_pool* pool) {
  copy_lower(n, hmat, w.h_copy, pool), copy_lower(n, smat, w.s_copy, pool);
  const int itype = 1;
  int info = 0;
  dsygvd_(&itype, "V", "L", &n, w.h_copy.data(), &n, w.s_copy.data(), &n, eig_val.data(),
          w.work.data(), &w.lwork, w.iwork.data(), &w.liwork, &info, 1, 1);
  if (info > n && info <= 2 * n) return canonical(n, diag, eig_val, hmat, smat, vec, w);
  check_info(info, n, "dsygvd", "the generalized problem");
  std::copy(w.h_copy.data(), w.h_copy.data() + w.h_copy.count(), vec.data());
}

}  // namespace

void lapack_scratch::shape(int n, bool copies) {
  if (n != order) {
    order = 0;
    work_matrix.release_if_allocated();
    h_copy.release_if_allocated(), s_copy.release_if_allocated();
    work.release_if_allocated(), iwork.release_if_allocated();
    lwork = liwork = 0;
    std::vector<double>().swap(reflector_t);
    if (n < 1) return;
    saved.assign(4 * static_cast<std::size_t>(n), 0.0);
    // The tridiagonal divide and conquer's integers (dstedc's 3 + 5n and a
    // few for its pieces) serve the tiled solution.
    liwork = tridiagonal_ints(n);
    iwork.allocate("lapack iwork", liwork);
    if (n >= tiled_order) work_matrix.allocate("lapack work_matrix", n, n);
    order = n;
  }
  if (!copies || h_copy.allocated()) return;
  h_copy.allocate("lapack h_copy", n, n), s_copy.allocate("lapack s_copy", n, n);
  // dsygvd, dsyevd (the canonical way) and the tiled solution's divide and conquer share
  // the work arrays.
  const int itype = 1, query = -1;
  double q_gv = 0, q_ev = 0, w_unused = 0;
  int iq_gv = 0, iq_ev = 0, info = 0;
  dsygvd_(&itype, "V", "L", &n, h_copy.data(), &n, s_copy.data(), &n, &w_unused, &q_gv, &query,
          &iq_gv, &query, &info, 1, 1);
  check_info(info, n, "dsygvd", "its workspace query");
  dsyevd_("V", "L", &n, h_copy.data(), &n, &w_unused, &q_ev, &query, &iq_ev, &query, &info, 1, 1);
  check_info(info, n, "dsyevd", "its workspace query");
  lwork = std::max(
      {size_asked(q_gv, "dsygvd"), size_asked(q_ev, "dsyevd"),
       size_asked(static_cast<double>(tridiagonal_work(n)), "the tridiagonal divide and conquer")});
  if (std::max(iq_gv, iq_ev) > liwork) {
    liwork = std::max(iq_gv, iq_ev);
    iwork.release_if_allocated();
    iwork.allocate("lapack iwork", liwork);
  }
  work.allocate("lapack work", lwork);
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
  w.shape(n, true);
  if (!lower_all_finite(n, hmat, pool) || !lower_all_finite(n, smat, pool))
    return not_a_number(n, eig_val, eig_vec);
  if (n >= tiled_order && w.threads == 1) {
    copy_lower(n, smat, w.s_copy, pool);
    switch (tiled_solution(n, n, w.s_copy.data(), hmat.data(), w.work_matrix.data(), eig_vec.data(),
                           w.work.data(), w.lwork, w.iwork.data(), w.liwork, eig_val.data(),
                           w.saved.data(), w.reflector_t, pool)) {
      case tiled_outcome::solved:
        return;
      case tiled_outcome::not_positive:
        return canonical(n, diag, eig_val, hmat, smat, eig_vec, w);
      case tiled_outcome::extreme_norm:
        break;
    }
  }
  dsygvd_solution(n, diag, eig_val, hmat, smat, eig_vec, w, pool);
}

void lapack_density(int n, int doubly, int singly, diagnostics& diag, rvec& eig_val, rmat& hmat,
                    rmat& smat, rmat& dens, rmat& edens, rmat* eig_vec, lapack_scratch& w,
                    thread_pool* pool) {
  if (n < 1) return;
  const bool tiled = n >= tiled_order && w.threads == 1;
  const auto fits = [n](const rmat& m, int spare) {
    return m.rows() == n && m.cols() >= n + spare;
  };
  if (eig_val.size() < n || !fits(hmat, 0) || !fits(smat, 0) ||
      !fits(dens, tiled ? density_spare_columns : 0) || !fits(edens, 0) ||
      (eig_vec && !fits(*eig_vec, 0)))
    throw internal_error("lapack_density: the arrays do not fit order " + std::to_string(n));
  const blas_turn turn(w.threads);
  w.shape(n, !tiled);
  const auto nan_all = [&] {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::fill(eig_val.data(), eig_val.data() + n, nan);
    for (rmat* m : {&dens, &edens, eig_vec})
      if (m) std::fill(m->data(), m->data() + m->count(), nan);
  };
  if (!lower_all_finite(n, hmat, pool) || !lower_all_finite(n, smat, pool)) return nan_all();
  // The eigenvectors of a fallback, and of dsygvd's orders.
  const auto by_copies = [&] {
    w.shape(n, true);
    rmat& vec = eig_vec ? *eig_vec : w.h_copy;
    if (eig_vec) {
      dsygvd_solution(n, diag, eig_val, hmat, smat, vec, w, pool);
    } else {
      // dsygvd leaves the eigenvectors in its copy of H; the canonical way
      // needs both copies and an array for them.
      if (!w.work_matrix.allocated()) w.work_matrix.allocate("lapack work_matrix", n, n);
      dsygvd_solution(n, diag, eig_val, hmat, smat, w.work_matrix, w, pool);
      fill_density(n, doubly, singly, eig_val, w.work_matrix, dens, edens, 0, pool);
      if (n < tiled_order) w.work_matrix.release_if_allocated();
      return;
    }
    fill_density(n, doubly, singly, eig_val, vec, dens, edens, 0, pool);
  };
  if (!tiled) return by_copies();
  const int m = eig_vec ? n : std::min(n, doubly + singly);
  double* diagonal = w.saved.data() + 3 * n;
  for (int j = 1; j <= n; ++j) diagonal[j - 1] = smat(j, j);
  const tiled_outcome got = tiled_solution(
      n, m, smat.data(), hmat.data(), w.work_matrix.data(), edens.data(), dens.data(),
      static_cast<std::size_t>(n) * static_cast<std::size_t>(dens.cols()), w.iwork.data(), w.liwork,
      eig_val.data(), w.saved.data(), w.reflector_t, pool);
  restore_lower(n, smat, diagonal, pool);
  if (got != tiled_outcome::solved) {
    check_memory("the fallback of the LAPACK solver (order " + std::to_string(n) + ")",
                 lapack_scratch::bytes(n, true) - lapack_scratch::bytes(n, false),
                 lapack_scratch::bytes(n, true) - lapack_scratch::bytes(n, false));
    return by_copies();
  }
  tiled_density(n, doubly, singly, eig_val, edens, dens, w.work_matrix, pool);
  std::swap(edens, w.work_matrix);
  if (eig_vec) std::swap(*eig_vec, w.work_matrix);
}

}  // namespace tb
