// tql2: the eigenvalues and eigenvectors of a tridiagonal matrix by the
// shifted QL method, with the operations and the order of the published loop:
// the iteration runs on one thread; the rotations of z are applied in batches
// or by a pipeline of applying threads (linalg/rotation_pipeline), each row
// taking every rotation in order, so z has the same bits for any number of
// threads; then the values are sorted, ascending, their vectors with them.
#include <algorithm>
#include <cmath>

#include "core/parts.hpp"
#include "linalg/eigen.hpp"
#include "linalg/rotation_pipeline.hpp"
#include "linalg/rotations.hpp"

namespace tb {

namespace {

// The shifted QL iteration on d and e; the rotations of z go to rot, which
// applies or hands them on later. ierr: 0, or the index of the eigenvalue
// that did not converge in 50 iterations.
template <class Rotations>
int ql_iterate(int n, rvec& d, rvec& e, rmat& z, Rotations& rot) {
  constexpr double machep = 2.220446049250313e-16;  // 2^-52
  for (int i = 2; i <= n; ++i) e(i - 1) = e(i);
  double f = 0.0, b = 0.0;
  e(n) = 0.0;
  for (int l = 1; l <= n; ++l) {
    int j = 0;
    const double h0 = machep * (std::fabs(d(l)) + std::fabs(e(l)));
    if (b < h0) b = h0;
    // End of the unreduced block. e(n) = 0 ends every search, except when the
    // values are NaN: then the search stops at n rather than run past it.
    int m = l;
    while (m < n && !(std::fabs(e(m)) <= b)) ++m;
    if (m != l) {
      do {
        if (j == 50) {
          rot.flush(z);
          return l;
        }
        ++j;
        // Shift: the eigenvalue of the leading 2 x 2 block nearer to d(l).
        const int l1 = l + 1;
        const double g = d(l);
        double p = (d(l1) - g) / (2.0 * e(l));
        double r = std::sqrt(p * p + 1.0);
        const double h = g - e(l) / (p + std::copysign(r, p));
        for (int i = l; i <= n; ++i) d(i) = d(i) - h;
        f = f + h;
        // QL sweep; its rotations of z are applied later, in order.
        p = d(m);
        double c = 1.0, s = 0.0;
        rot.begin_sweep(z, m, l);
        for (int i = m - 1; i >= l; --i) {
          const double gg = c * e(i);
          const double hh = c * p;
          if (std::fabs(p) < std::fabs(e(i))) {
            c = p / e(i);
            r = std::sqrt(c * c + 1.0);
            e(i + 1) = s * e(i) * r;
            s = 1.0 / r;
            c = c * s;
          } else {
            c = e(i) / p;
            r = std::sqrt(c * c + 1.0);
            e(i + 1) = s * p * r;
            s = c / r;
            c = 1.0 / r;
          }
          p = c * d(i) - s * gg;
          d(i + 1) = hh + s * (c * gg + s * d(i));
          rot.add(c, s);
        }
        e(l) = s * p;
        d(l) = c * p;
      } while (!(std::fabs(e(l)) <= b));
    }
    d(l) = d(l) + f;
  }
  rot.flush(z);
  return 0;
}

// Making a rotation costs the iteration about as much as applying it to
// iteration_rows rows of z: n times the iteration's time over the rotations'
// on one thread (docs/performance.md, Grains).
constexpr double iteration_rows = 93;

// Selection sort, ascending; of equal values the lowest index wins. The
// columns of z follow their values.
void sort_ascending(int n, rvec& d, rmat& z) {
  for (int i = 1; i <= n - 1; ++i) {
    int k = i;
    double p = d(i);
    for (int jj = i + 1; jj <= n; ++jj)
      if (d(jj) < p) {
        k = jj;
        p = d(jj);
      }
    if (k != i) {
      d(k) = d(i);
      d(i) = p;
      double* zi = z.col(i);
      double* zk = z.col(k);
      for (int jj = 0; jj < n; ++jj) {
        const double t = zi[jj];
        zi[jj] = zk[jj];
        zk[jj] = t;
      }
    }
  }
}

}  // namespace

void tql2(int /*nm*/, int n, rvec& d, rvec& e, rmat& z, int& ierr, thread_pool* pool) {
  ierr = 0;
  if (n <= 1) return;
  // In units of applying all rotations on one thread, the iteration takes
  // q = iteration_rows / n. One thread may run the iteration while the other
  // P - 1 apply its rotations, max(q, 1 / (P - 1)), or the F threads that a
  // full batch (64 n rotations) is worth apply each batch when it is full,
  // q + 1 / F. More than n / iteration_rows applying threads would only wait,
  // so P <= 1 + n / iteration_rows: no pipeline below twice iteration_rows.
  // F is what a batch is worth, not the whole pool: taken as the pool, the
  // estimate chose the batches where the pipeline is faster (the tql2
  // benchmark at n = 200 and 240; docs/performance.md, Grains).
  // A pool that splits small work takes the pipeline from three threads on.
  const double q = iteration_rows / n;
  const int threads = pool ? pool->size() : 1;
  const bool small = pool && pool->split_small_work();
  const int pipe = small ? threads : std::min(threads, 1 + static_cast<int>(n / iteration_rows));
  const int flushing = sweep_parts(pool, 64.0 * n, n);
  if (pipe >= 3 && (small || std::max(q, 1.0 / (pipe - 1)) < q + 1.0 / flushing)) {
    rotation_pipeline rot(n);
    run_parts(pool, pipe, [&](int k) {
      try {
        if (k == 0)
          ierr = ql_iterate(n, d, e, z, rot);
        else
          rot.apply(z);
      } catch (...) {
        rot.fail();
        throw;
      }
    });
  } else {
    rotation_batches rot(n, pool);
    ierr = ql_iterate(n, d, e, z, rot);
  }
  if (ierr != 0) return;
  sort_ascending(n, d, z);
}

}  // namespace tb
