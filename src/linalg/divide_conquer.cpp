#include "linalg/divide_conquer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/parts.hpp"
#include "linalg/blas.hpp"
#include "linalg/tiled.hpp"
#include "tbrelax/errors.hpp"

namespace tb {

namespace {

// Secular roots, rows of the updated z and eigenvector columns per task.
constexpr int roots_per_task = 32;
constexpr int rows_per_task = 64;
// The order of the output tiles of the products with the pieces'
// eigenvectors: about an eighth of n, so that the top merge's product gives
// the threads of a pool tens of tiles, up to the size at which one-thread
// OpenBLAS runs near its peak.
int gemm_tile(int n) { return std::clamp((n / 8 + 31) / 32 * 32, 64, 256); }

using index = std::ptrdiff_t;

int levels_of(int n) {
  int l = 0;
  while ((1 << l) < tridiagonal_pieces(n)) ++l;
  return l;
}

// Where piece p of the order n begins (of 2^levels pieces, p = pieces the
// end): each block of the tree halved with its upper half floor(s / 2) rows,
// which a merge (dlaed2) requires, so no piece has more than ceil(n / pieces).
int piece_begin(int n, int pieces, int p) {
  int begin = 0, size = n;
  for (int span = pieces; span > 1; span /= 2) {
    const int half = span / 2, upper = size / 2;
    if (p >= half) {
      begin += upper, size -= upper, p -= half;
    } else {
      size = upper;
    }
  }
  return begin + (p > 0 ? size : 0);
}

int chunks(int count, int per) { return count <= 0 ? 0 : (count + per - 1) / per; }

// One merge of two neighbouring blocks: rows and columns [off, off + s) of
// the eigenvector matrix, the first n1 from the upper block.
struct merge {
  int off = 0, n1 = 0, s = 0;
  double rho = 0.0;
  std::size_t region = 0;  // where its matrices start past the three vectors
  int k = 0;               // the roots not deflated
  int ctot[4] = {0, 0, 0, 0};
  bool both = false;  // the rows of both products fit in the region at once
  int n2() const { return s - n1; }
  int n12() const { return ctot[0] + ctot[1]; }
  int n23() const { return ctot[1] + ctot[2]; }
};

// dlaed2's deflated copy of Q (up to s^2, its layout of n1 n12 + n2 n23 +
// s ctot[3]) and, past the two blocks that stay, the rows of the rank-one
// problem's eigenvectors that a product takes (max(n12, n23) k): s^2 + s
// covers both when the halves differ by at most one row.
std::size_t region_size(int s) { return static_cast<std::size_t>(s) * s + s; }

// A task of a batch over the merges of one level: merge m, item i.
struct task {
  int m, i;
};

template <class Count>
std::vector<task> tasks_of(const std::vector<merge>& merges, Count count) {
  std::vector<task> t;
  for (int m = 0; m < static_cast<int>(merges.size()); ++m)
    for (int i = 0, c = count(merges[m]); i < c; ++i) t.push_back({m, i});
  return t;
}

// The least work (about one floating-point operation a unit) worth a batch
// on the pool: less is done sooner on the calling thread than the workers
// wake. Which thread does a task changes no bit.
constexpr double batch_grain = 131072.0;

// Runs the tasks t on the pool, or on this thread when all of them are
// worth less than batch_grain; work(g): merge g's.
template <class Work, class F>
void run_tasks(thread_pool* pool, const std::vector<merge>& merges, const std::vector<task>& t,
               Work work, F&& fn) {
  double sum = 0.0;
  for (const merge& g : merges) sum += work(g);
  if (sum < least_part_work(pool, batch_grain)) pool = nullptr;
  each_tile(pool, static_cast<int>(t.size()), [&](int q) { fn(t[q].m, t[q].i); });
}

double squared(int k) { return static_cast<double>(k) * k; }

// The Euclidean norm of x (k); where the plain sum of squares overflows or
// may have lost digits to underflow, again scaled by the largest element.
double norm2(int k, const double* x) {
  // Four sums side by side (each element's place fixed by k alone), not
  // one chain of dependent adds.
  double part[4] = {0.0, 0.0, 0.0, 0.0};
  int i = 0;
  for (; i + 4 <= k; i += 4)
    for (int r = 0; r < 4; ++r) part[r] += x[i + r] * x[i + r];
  for (; i < k; ++i) part[0] += x[i] * x[i];
  const double plain = (part[0] + part[1]) + (part[2] + part[3]);
  if (plain > 0x1p-900 && plain < std::numeric_limits<double>::infinity()) return std::sqrt(plain);
  double big = 0.0;
  for (i = 0; i < k; ++i) big = std::max(big, std::fabs(x[i]));
  if (big == 0.0 || !std::isfinite(big)) return big;
  const double inv = 1.0 / big;
  double sum = 0.0;
  for (i = 0; i < k; ++i) {
    const double y = x[i] * inv;
    sum += y * y;
  }
  return big * std::sqrt(sum);
}

void scale(int n, double from, double to, double* x) {
  const int zero = 0, one = 1;
  int info = 0;
  dlascl_("G", &zero, &zero, &from, &to, &n, &one, x, &n, &info, 1);
  if (info != 0) throw internal_error("dlascl refused its argument " + std::to_string(-info));
}

// The merges of one level, in the work space of the order n.
class level {
 public:
  level(int n, double* z, int ldz, double* d, double* work, int* iwork, std::vector<merge>& merges,
        thread_pool* pool)
      : n_(n),
        ldz_(ldz),
        tile_(gemm_tile(n)),
        z_(z),
        d_(d),
        work_(work),
        iwork_(iwork),
        m_(merges),
        pool_(pool) {}

  void run() {
    // Deflation, each merge on one thread.
    each_tile(pool_, static_cast<int>(m_.size()), [&](int m) { deflate(m_[m]); });
    run_tasks(
        pool_, m_, tasks_of(m_, [](const merge& g) { return chunks(g.k, roots_per_task); }),
        [](const merge& g) { return 16.0 * squared(g.k); }, [&](int m, int c) { roots(m_[m], c); });
    run_tasks(
        pool_, m_,
        tasks_of(m_, [](const merge& g) { return g.k >= 3 ? chunks(g.k, rows_per_task) : 0; }),
        [](const merge& g) { return 3.0 * squared(g.k); },
        [&](int m, int c) { updated_z(m_[m], c); });
    run_tasks(
        pool_, m_, tasks_of(m_, [](const merge& g) { return chunks(g.k, roots_per_task); }),
        [](const merge& g) { return 3.0 * squared(g.k); },
        [&](int m, int c) { vectors(m_[m], c); });
    // The rows of the lower block's product, then its tiles; the upper's
    // with them where both sets of rows fit in the merge's region, else
    // after them (the lower's product overwrites rows that the upper's copy
    // does not read).
    const auto tiles = [this](const merge& g, bool lower) {
      return g.k > 0 ? chunks(lower ? g.n2() : g.n1, tile_) * chunks(g.k, tile_) : 0;
    };
    const auto flops = [](const merge& g, bool lower) {
      return lower ? 2.0 * g.n2() * g.n23() * g.k : 2.0 * g.n1 * g.n12() * g.k;
    };
    for (const bool first : {true, false}) {
      // first: the lower's rows, and the upper's where both fit; else the
      // upper's that did not fit.
      const auto lower_part = [first](const merge&) { return first; };
      const auto upper_part = [first](const merge& g) { return first == g.both; };
      run_tasks(
          pool_, m_,
          tasks_of(m_,
                   [&](const merge& g) {
                     return chunks(g.k, roots_per_task) * (lower_part(g) + upper_part(g));
                   }),
          [&](const merge& g) {
            return g.k * (lower_part(g) * g.n23() + upper_part(g) * 1.0 * g.n12());
          },
          [&](int m, int c) {
            const merge& g = m_[m];
            const int per = chunks(g.k, roots_per_task);
            const bool lower = lower_part(g) && c < per;
            copy_rows(m_[m], lower_part(g) ? c % per : c, lower);
          });
      run_tasks(
          pool_, m_,
          tasks_of(m_,
                   [&](const merge& g) {
                     return (lower_part(g) ? tiles(g, true) : 0) +
                            (upper_part(g) ? tiles(g, false) : 0);
                   }),
          [&](const merge& g) {
            return (lower_part(g) ? flops(g, true) : 0.0) + (upper_part(g) ? flops(g, false) : 0.0);
          },
          [&](int m, int t) {
            const merge& g = m_[m];
            const int lt = lower_part(g) ? tiles(g, true) : 0;
            if (t < lt)
              product(m_[m], t, true);
            else
              product(m_[m], t - lt, false);
          });
    }
    for (merge& g : m_) order(g);
  }

 private:
  double* q(const merge& g, int i, int j) const {
    return z_ + (g.off + i) + static_cast<index>(g.off + j) * ldz_;
  }
  double* zvec(const merge& g) const { return work_ + g.off; }
  double* dlamda(const merge& g) const { return work_ + n_ + g.off; }
  double* wvec(const merge& g) const { return work_ + 2 * static_cast<index>(n_) + g.off; }
  double* q2(const merge& g) const { return work_ + 3 * static_cast<index>(n_) + g.region; }
  // The rows the products take, past the blocks of q2 that stay.
  double* rows(const merge& g) const {
    return q2(g) + static_cast<index>(g.n1) * g.n12() + static_cast<index>(g.n2()) * g.n23();
  }
  // Where the lower (upper) block's product finds its rows.
  double* rows(const merge& g, bool lower) const {
    return rows(g) + (g.both && !lower ? static_cast<index>(g.n23()) * g.k : 0);
  }
  int* indxq(const merge& g) const { return iwork_ + g.off; }
  int* ints(const merge& g, int which) const {
    return iwork_ + static_cast<index>(which) * n_ + g.off;
  }

  void deflate(merge& g) {
    // The rank-one vector: the last row of the upper block's eigenvectors
    // and the first row of the lower's.
    double* zv = zvec(g);
    for (int j = 0; j < g.n1; ++j) zv[j] = *q(g, g.n1 - 1, j);
    for (int j = g.n1; j < g.s; ++j) zv[j] = *q(g, g.n1, j);
    int info = 0;
    dlaed2_(&g.k, &g.s, &g.n1, d_ + g.off, q(g, 0, 0), &ldz_, indxq(g), &g.rho, zv, dlamda(g),
            wvec(g), q2(g), ints(g, 1), ints(g, 2), ints(g, 3), ints(g, 4), &info);
    if (info != 0) throw internal_error("dlaed2 refused its argument " + std::to_string(-info));
    std::copy(ints(g, 4), ints(g, 4) + 4, g.ctot);
    const std::size_t kept =
        static_cast<std::size_t>(g.n1) * g.n12() + static_cast<std::size_t>(g.n2()) * g.n23();
    g.both = kept + static_cast<std::size_t>(g.n12() + g.n23()) * g.k <= region_size(g.s);
  }

  // The secular equation's roots c * roots_per_task ...: the new eigenvalues
  // into d, the differences dlamda - root into the columns of q.
  void roots(merge& g, int c) {
    const int j0 = c * roots_per_task, j1 = std::min(g.k, j0 + roots_per_task);
    for (int j = j0; j < j1; ++j) {
      const int i = j + 1;
      int info = 0;
      dlaed4_(&g.k, &i, dlamda(g), wvec(g), q(g, 0, j), &g.rho, d_ + g.off + j, &info);
      if (info != 0)
        throw convergence_error("the secular equation did not converge (root " + std::to_string(i) +
                                " of " + std::to_string(g.k) + ", order " + std::to_string(n_) +
                                ")");
    }
  }

  // z again from the roots (Gu and Eisenstat), for rows c * rows_per_task
  // ...: each row's product over the columns in their order.
  void updated_z(merge& g, int c) {
    const int i0 = c * rows_per_task, i1 = std::min(g.k, i0 + rows_per_task);
    const double* lam = dlamda(g);
    double* w = wvec(g);
    double p[rows_per_task];
    for (int i = i0; i < i1; ++i) p[i - i0] = *q(g, i, i);
    for (int j = 0; j < g.k; ++j) {
      const double* col = q(g, 0, j);
      const double lj = lam[j];
      // Row j left out; two plain loops, that the compiler vectorizes.
      for (int i = i0, e = std::min(i1, j); i < e; ++i)
        p[i - i0] = p[i - i0] * (col[i] / (lam[i] - lj));
      for (int i = std::max(i0, j + 1); i < i1; ++i)
        p[i - i0] = p[i - i0] * (col[i] / (lam[i] - lj));
    }
    for (int i = i0; i < i1; ++i) w[i] = std::copysign(std::sqrt(-p[i - i0]), w[i]);
  }

  // The rank-one problem's eigenvectors, columns c * roots_per_task ...,
  // normalized, their rows in the order of q2's columns.
  void vectors(merge& g, int c) {
    const int j0 = c * roots_per_task, j1 = std::min(g.k, j0 + roots_per_task);
    const int* perm = ints(g, 2);
    const double* w = wvec(g);
    double* t = rows(g) + static_cast<index>(c) * g.k;
    for (int j = j0; j < j1; ++j) {
      double* col = q(g, 0, j);
      if (g.k <= 2) {
        // dlaed4 gives them normalized.
        std::copy(col, col + g.k, t);
        for (int i = 0; i < g.k; ++i) col[i] = t[perm[i] - 1];
        continue;
      }
      for (int i = 0; i < g.k; ++i) t[i] = w[i] / col[i];
      const double inv = 1.0 / norm2(g.k, t);
      for (int i = 0; i < g.k; ++i) col[i] = t[perm[i] - 1] * inv;
    }
  }

  // The rows of the eigenvectors the lower (or upper) block's product takes
  // into rows(g), for columns c * roots_per_task ...
  void copy_rows(merge& g, int c, bool lower) {
    const int j0 = c * roots_per_task, j1 = std::min(g.k, j0 + roots_per_task);
    const int first = lower ? g.ctot[0] : 0, count = lower ? g.n23() : g.n12();
    double* to = rows(g, lower);
    for (int j = j0; j < j1; ++j) {
      const double* from = q(g, first, j);
      std::copy(from, from + count, to + static_cast<index>(j) * count);
    }
  }

  // Output tile t of the lower (upper) block's rows of the merged
  // eigenvectors: q2's block times the rows copied.
  void product(merge& g, int t, bool lower) {
    const int rows_all = lower ? g.n2() : g.n1, inner = lower ? g.n23() : g.n12();
    const int across = chunks(rows_all, tile_);
    const int r0 = (t % across) * tile_, c0 = (t / across) * tile_;
    const int mr = std::min(tile_, rows_all - r0), nc = std::min(tile_, g.k - c0);
    const int first = lower ? g.n1 : 0;
    double* out = q(g, first + r0, c0);
    if (inner == 0) {
      for (int j = 0; j < nc; ++j)
        std::fill(out + static_cast<index>(j) * ldz_, out + j * static_cast<index>(ldz_) + mr, 0.0);
      return;
    }
    const double* a = (lower ? q2(g) + static_cast<index>(g.n1) * g.n12() : q2(g)) + r0;
    const int lda = rows_all;
    const double* b = rows(g, lower) + static_cast<index>(c0) * inner;
    const double one = 1.0, zero = 0.0;
    dgemm_("N", "N", &mr, &nc, &inner, &one, a, &lda, b, &inner, &zero, out, &ldz_, 1, 1);
  }

  // The permutation that sorts the merged eigenvalues.
  void order(merge& g) {
    int* ix = indxq(g);
    if (g.k == 0) {
      for (int i = 0; i < g.s; ++i) ix[i] = i + 1;
      return;
    }
    const int rest = g.s - g.k, up = 1, down = -1;
    dlamrg_(&g.k, &rest, d_ + g.off, &up, &down, ix);
  }

  int n_, ldz_, tile_;
  double* z_;
  double* d_;
  double* work_;
  int* iwork_;
  std::vector<merge>& m_;
  thread_pool* pool_;
};

}  // namespace

void tridiagonal_eigen(int n, double* d, double* e, double* z, int ldz, double* work,
                       std::size_t lwork, int* iwork, std::size_t liwork, thread_pool* pool) {
  if (n < 1) return;
  if (ldz < n || lwork < tridiagonal_work(n) ||
      liwork < static_cast<std::size_t>(tridiagonal_ints(n)))
    throw internal_error("tridiagonal_eigen: the work space does not fit order " +
                         std::to_string(n));
  const auto col = [&](int j) { return z + static_cast<index>(j) * ldz; };
  // Scaled to norm 1, as LAPACK does, so that the secular equation neither
  // overflows nor underflows.
  double norm = 0.0;
  bool finite = true;
  for (int i = 0; i < n; ++i) {
    finite = finite && std::isfinite(d[i]);
    norm = std::max(norm, std::fabs(d[i]));
  }
  for (int i = 0; i + 1 < n; ++i) {
    finite = finite && std::isfinite(e[i]);
    norm = std::max(norm, std::fabs(e[i]));
  }
  if (!finite) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::fill(d, d + n, nan);
    for (int j = 0; j < n; ++j) std::fill(col(j), col(j) + n, nan);
    return;
  }
  if (norm == 0.0) {
    for (int j = 0; j < n; ++j) {
      std::fill(col(j), col(j) + n, 0.0);
      col(j)[j] = 1.0;
    }
    return;
  }
  const int levels = levels_of(n), pieces = 1 << levels;
  const int ni = static_cast<int>(std::min<std::size_t>(liwork, 2147483647u));
  const int nw = static_cast<int>(std::min<std::size_t>(lwork, 2147483647u));
  if (levels == 0) {
    int info = 0;
    dstedc_("I", &n, d, e, z, &ldz, work, &nw, iwork, &ni, &info, 1);
    if (info != 0)
      throw convergence_error("dstedc did not converge on the tridiagonal problem (order " +
                              std::to_string(n) + ", info " + std::to_string(info) + ")");
    return;
  }
  scale(n, norm, 1.0, d);
  scale(n - 1, norm, 1.0, e);
  // The tears: T = diag(T1, T2) + |e| v v^T at each boundary of the pieces.
  for (int p = 1; p < pieces; ++p) {
    const int c = piece_begin(n, pieces, p);
    d[c - 1] -= std::fabs(e[c - 1]);
    d[c] -= std::fabs(e[c - 1]);
  }
  // The pieces, each by one dstedc in its own part of the work space; the
  // columns of a piece are zero outside its rows.
  {
    std::vector<int> failed(static_cast<std::size_t>(pieces), 0);
    each_tile(pool, pieces, [&](int p) {
      const int b = piece_begin(n, pieces, p), m = piece_begin(n, pieces, p + 1) - b;
      std::size_t w_off = 0;
      for (int q = 0; q < p; ++q) {
        const std::size_t mq =
            static_cast<std::size_t>(piece_begin(n, pieces, q + 1) - piece_begin(n, pieces, q));
        w_off += 1 + 4 * mq + mq * mq;
      }
      for (int j = b; j < b + m; ++j) {
        std::fill(col(j), col(j) + b, 0.0);
        std::fill(col(j) + b + m, col(j) + n, 0.0);
      }
      const int lw = static_cast<int>(tridiagonal_work(m)), liw = 3 + 5 * m;
      int info = 0;
      dstedc_("I", &m, d + b, e + b, col(b) + b, &ldz, work + w_off, &lw, iwork + 5 * b + 3 * p,
              &liw, &info, 1);
      failed[p] = info;
    });
    for (int p = 0; p < pieces; ++p)
      if (failed[p] != 0)
        throw convergence_error(
            "dstedc did not converge on a piece of the tridiagonal problem "
            "(order " +
            std::to_string(n) + ", piece " + std::to_string(p + 1) + ", info " +
            std::to_string(failed[p]) + ")");
    for (int p = 0; p < pieces; ++p) {
      const int b = piece_begin(n, pieces, p), m = piece_begin(n, pieces, p + 1) - b;
      for (int i = 0; i < m; ++i) iwork[b + i] = i + 1;
    }
  }
  // The merges, level by level up the tree.
  std::vector<merge> merges;
  for (int l = 1; l <= levels; ++l) {
    const int span = 1 << l, count = pieces >> l;
    merges.assign(static_cast<std::size_t>(count), merge{});
    std::size_t region = 0;
    for (int g = 0; g < count; ++g) {
      merge& m = merges[g];
      m.off = piece_begin(n, pieces, g * span);
      const int cut = piece_begin(n, pieces, g * span + span / 2);
      m.n1 = cut - m.off;
      m.s = piece_begin(n, pieces, (g + 1) * span) - m.off;
      m.rho = e[cut - 1];
      m.region = region;
      region += region_size(m.s);
    }
    level(n, z, ldz, d, work, iwork, merges, pool).run();
  }
  // Sorted: the eigenvalues through work, the columns of z along the
  // permutation's cycles, one column of work for each cycle. The merges'
  // order may leave neighbours that deflation made equal to rounding a bit
  // out of order: a stable sort settles them.
  int* perm = iwork;  // the top merge's, from 1
  std::stable_sort(perm, perm + n, [d](int a, int b) { return d[a - 1] < d[b - 1]; });
  std::copy(d, d + n, work);
  for (int i = 0; i < n; ++i) d[i] = work[perm[i] - 1];
  scale(n, 1.0, norm, d);
  std::vector<int> start;  // the first column of each cycle
  {
    std::vector<char> seen(static_cast<std::size_t>(n), 0);
    for (int i = 0; i < n; ++i) {
      if (seen[i] || perm[i] - 1 == i) continue;
      start.push_back(i);
      for (int j = i; !seen[j]; j = perm[j] - 1) seen[j] = 1;
    }
  }
  each_tile(pool, static_cast<int>(start.size()), [&](int c) {
    double* keep = work + static_cast<index>(c) * n;
    const int i0 = start[c];
    std::copy(col(i0), col(i0) + n, keep);
    int i = i0;
    for (int from = perm[i] - 1; from != i0; i = from, from = perm[i] - 1)
      std::copy(col(from), col(from) + n, col(i));
    std::copy(keep, keep + n, col(i));
  });
}

}  // namespace tb
