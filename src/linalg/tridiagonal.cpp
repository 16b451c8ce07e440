#include "linalg/tridiagonal.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>

#include "linalg/blas.hpp"
#include "linalg/dots.hpp"
#include "linalg/simd.hpp"
#include "linalg/tiled.hpp"

namespace tb {

namespace {

using lanes::load;
using lanes::store;

// Reflectors formed a panel at a time before the trailing matrix is updated
// (dsytrd's block for these orders).
constexpr int panel = 32;
// Columns of a block of the symmetric products, and rows of a block of the
// row-wise steps: from absolute multiples of it, so the cut depends on the
// order and the step alone.
constexpr int sym_block = 64;

// The terms of column j (rows from j, the lower triangle) in the product
// with v: yd = a(j, j) v(j) + the column's dot with v below the diagonal (four
// running sums by row, as fixed_dot), and z(r) += a(r, j) v(j) below it.
template <class V>
[[gnu::always_inline]] inline void column_terms(int j, int n, const double* aj, const double* v,
                                                double* z, double& yd) {
  constexpr int W = sizeof(V) / sizeof(double), G = 4 / W;
  V acc[G], vj{}, zero{};
  lanes::splat(zero, 0.0);
  lanes::splat(vj, v[j]);
  for (int g = 0; g < G; ++g) acc[g] = zero;
  int r = j + 1;
  for (; r + 4 <= n; r += 4) {
#pragma GCC unroll 2
    for (int g = 0; g < G; ++g) {
      V av, vv, zz;
      load(av, aj + r + g * W);
      load(vv, v + r + g * W);
      load(zz, z + r + g * W);
      acc[g] = acc[g] + av * vv;
      zz = zz + av * vj;
      store(z + r + g * W, zz);
    }
  }
  double s[4];
  for (int g = 0; g < G; ++g) store(s + g * W, acc[g]);
  for (int l = 0; r + l < n; ++l) {
    s[l] = s[l] + aj[r + l] * v[r + l];
    z[r + l] = z[r + l] + aj[r + l] * v[j];
  }
  yd = aj[j] * v[j] + ((s[0] + s[1]) + (s[2] + s[3]));
}

// Four columns j .. j + 3 at once, so that v and z are read once for all
// four below them. Column j + u: its diagonal term, then its rows inside
// the four (ascending), then the rows from j + 4 in four running sums as
// above; z(r) for r >= j + 4 adds (t0 + t1) + (t2 + t3), t_u = a(r, j + u)
// v(j + u), and the rows inside the four take their columns' terms in order.
template <class V>
[[gnu::always_inline]] inline void four_columns(int j, int n, const double* a, std::ptrdiff_t lda,
                                                const double* v, double* z, double* yd) {
  constexpr int W = sizeof(V) / sizeof(double), G = 4 / W;
  const double* c[4] = {a + j * lda, a + (j + 1) * lda, a + (j + 2) * lda, a + (j + 3) * lda};
  double head[4];
  for (int u = 0; u < 4; ++u) {
    double h = c[u][j + u] * v[j + u];
    for (int r = j + u + 1; r < j + 4; ++r) h = h + c[u][r] * v[r];
    head[u] = h;
  }
  for (int r = j + 1; r < j + 4; ++r)
    for (int u = 0; u < r - j; ++u) z[r] = z[r] + c[u][r] * v[j + u];
  V acc[4][G], zero{}, v0{}, v1{}, v2{}, v3{};
  lanes::splat(zero, 0.0);
  lanes::splat(v0, v[j]), lanes::splat(v1, v[j + 1]);
  lanes::splat(v2, v[j + 2]), lanes::splat(v3, v[j + 3]);
  for (int u = 0; u < 4; ++u)
    for (int g = 0; g < G; ++g) acc[u][g] = zero;
  int r = j + 4;
  for (; r + 4 <= n; r += 4) {
#pragma GCC unroll 2
    for (int g = 0; g < G; ++g) {
      const int o = r + g * W;
      V a0, a1, a2, a3, vv, zz;
      load(a0, c[0] + o), load(a1, c[1] + o), load(a2, c[2] + o), load(a3, c[3] + o);
      load(vv, v + o);
      load(zz, z + o);
      acc[0][g] = acc[0][g] + a0 * vv;
      acc[1][g] = acc[1][g] + a1 * vv;
      acc[2][g] = acc[2][g] + a2 * vv;
      acc[3][g] = acc[3][g] + a3 * vv;
      zz = zz + ((a0 * v0 + a1 * v1) + (a2 * v2 + a3 * v3));
      store(z + o, zz);
    }
  }
  for (int u = 0; u < 4; ++u) {
    double s[4];
    for (int g = 0; g < G; ++g) store(s + g * W, acc[u][g]);
    for (int l = 0; r + l < n; ++l) s[l] = s[l] + c[u][r + l] * v[r + l];
    yd[j + u] = head[u] + ((s[0] + s[1]) + (s[2] + s[3]));
  }
  for (; r < n; ++r)
    z[r] =
        z[r] + ((c[0][r] * v[j] + c[1][r] * v[j + 1]) + (c[2][r] * v[j + 2] + c[3][r] * v[j + 3]));
}

using block_kernel = void (*)(int c0, int c1, int n, const double* a, std::ptrdiff_t lda,
                              const double* v, double* z, double* yd);

// A block's columns four at a time from its first, the rest one at a time.
template <class V>
[[gnu::always_inline]] inline void block_terms(int c0, int c1, int n, const double* a,
                                               std::ptrdiff_t lda, const double* v, double* z,
                                               double* yd) {
  int j = c0;
  for (; j + 4 <= c1; j += 4) four_columns<V>(j, n, a, lda, v, z, yd);
  for (; j < c1; ++j) column_terms<V>(j, n, a + j * lda, v, z, yd[j]);
}

void block_narrow(int c0, int c1, int n, const double* a, std::ptrdiff_t lda, const double* v,
                  double* z, double* yd) {
  block_terms<lanes::v2>(c0, c1, n, a, lda, v, z, yd);
}

TB_AVX void block_wide(int c0, int c1, int n, const double* a, std::ptrdiff_t lda, const double* v,
                       double* z, double* yd) {
  block_terms<lanes::v4>(c0, c1, n, a, lda, v, z, yd);
}

// What the threads of one reduction share.
struct reduction {
  int n;
  double* a;
  std::ptrdiff_t lda;
  double *d, *e, *tau;
  int parts;
  block_kernel kernel;
  std::unique_ptr<double[]> w, x, y, z, yd, t12;
  std::unique_ptr<std::atomic<int>[]> next_tile;  // per panel
  task_barrier barrier;

  double& at(int r, int c) { return a[r + c * lda]; }
};

// Thread t's part of the reduction (of r.parts); false when another failed.
bool reduce_part(reduction& r, int t) {
  const int n = r.n, P = r.parts;
  const std::ptrdiff_t ld = n;  // of w, x, y, z
  double* W = r.w.get();
  // Calls f(b, e) for the own row blocks of [lo, n).
  auto own_rows = [&](int lo, auto&& f) {
    for (int k = lo / sym_block; k * sym_block < n; ++k)
      if (k % P == t) f(std::max(lo, k * sym_block), std::min(n, (k + 1) * sym_block));
  };
  for (int j0 = 0, p = 0; j0 < n - 1; j0 += panel, ++p) {
    const int w = std::min(panel, n - 1 - j0);
    for (int c = 0; c < w; ++c) {
      const int i = j0 + c, s0 = i + 1, m = n - s0;
      // Column i takes the updates of the panel's reflectors so far.
      if (c > 0)
        own_rows(i, [&](int b, int e) {
          double* ai = &r.at(0, i);
          for (int q = 0; q < c; ++q) {
            const double wi = W[i + q * ld];
            const double* vq = &r.at(0, j0 + q);
            for (int row = b; row < e; ++row) ai[row] = ai[row] - vq[row] * wi;
          }
          for (int q = 0; q < c; ++q) {
            const double vi = r.at(i, j0 + q);
            const double* wq = W + q * ld;
            for (int row = b; row < e; ++row) ai[row] = ai[row] - wq[row] * vi;
          }
        });
      if (!r.barrier.wait()) return false;
      if (t == 0) {
        r.d[i] = r.at(i, i);
        const int inc = 1;
        double* x = m > 1 ? &r.at(i + 2, i) : &r.at(i + 1, i);
        dlarfg_(&m, &r.at(i + 1, i), x, &inc, &r.tau[i]);
        r.e[i] = r.at(i + 1, i);
        r.at(i + 1, i) = 1.0;
      }
      if (!r.barrier.wait()) return false;
      const double* v = &r.at(0, i);
      const double tau = r.tau[i];
      // The product of the trailing matrix with v: each column block's
      // terms, and the panel's dots with v.
      const int k0 = s0 / sym_block;
      for (int k = k0; k * sym_block < n; ++k) {
        if (k % P != t) continue;
        const int b = std::max(s0, k * sym_block), e = std::min(n, (k + 1) * sym_block);
        double* zk = r.z.get() + (k - k0) * ld;
        std::fill(zk + b, zk + n, 0.0);
        r.kernel(b, e, n, r.a, r.lda, v, zk, r.yd.get());
      }
      for (int q = t; q < 2 * c; q += P) {
        const double* col = q < c ? W + q * ld : &r.at(0, j0 + q - c);
        r.t12[q] = fixed_dot(col + s0, v + s0, m);
      }
      if (!r.barrier.wait()) return false;
      const double* t1 = r.t12.get();
      const double* t2 = t1 + c;
      double* wc = W + c * ld;
      // Each row's sum: its own block's term, the blocks' terms in their
      // order, then the panel's corrections.
      own_rows(s0, [&](int b, int e) {
        double yv[sym_block];
        const int len = e - b;
        std::copy(r.yd.get() + b, r.yd.get() + e, yv);
        for (int k = k0; k * sym_block < e; ++k) {
          const int from = std::max(s0, k * sym_block) + 1;  // rows below the block's first column
          const double* zk = r.z.get() + (k - k0) * ld;
          for (int row = std::max(b, from); row < e; ++row) yv[row - b] = yv[row - b] + zk[row];
        }
        for (int q = 0; q < c; ++q) {
          const double* vq = &r.at(0, j0 + q);
          for (int l = 0; l < len; ++l) yv[l] = yv[l] - vq[b + l] * t1[q];
        }
        for (int q = 0; q < c; ++q) {
          const double* wq = W + q * ld;
          for (int l = 0; l < len; ++l) yv[l] = yv[l] - wq[b + l] * t2[q];
        }
        for (int l = 0; l < len; ++l) wc[b + l] = yv[l] * tau;
      });
      if (!r.barrier.wait()) return false;
      // Every thread forms alpha from all of w, before any changes it.
      const double alpha = -0.5 * tau * fixed_dot(wc + s0, v + s0, m);
      if (!r.barrier.wait()) return false;
      own_rows(s0, [&](int b, int e) {
        for (int row = b; row < e; ++row) wc[row] = wc[row] + alpha * v[row];
      });
      if (!r.barrier.wait()) return false;
    }
    // The trailing matrix: A = A - V W^T - W V^T as [V W] [W V]^T, by tiles.
    const int s = j0 + w;
    if (s < n) {
      double *X = r.x.get(), *Y = r.y.get();
      own_rows(s, [&](int b, int e) {
        for (int q = 0; q < w; ++q) {
          const double* vq = &r.at(0, j0 + q);
          const double* wq = W + q * ld;
          std::copy(vq + b, vq + e, X + b + q * ld);
          std::copy(wq + b, wq + e, X + b + (w + q) * ld);
          std::copy(wq + b, wq + e, Y + b + q * ld);
          std::copy(vq + b, vq + e, Y + b + (w + q) * ld);
        }
      });
      if (!r.barrier.wait()) return false;
      const int mt = (n - s + solver_tile - 1) / solver_tile, pairs = mt * (mt + 1) / 2;
      const int kk = 2 * w, ldx = n, lda = static_cast<int>(r.lda);
      const double one = 1.0, minus_one = -1.0;
      for (int q = r.next_tile[p].fetch_add(1); q < pairs; q = r.next_tile[p].fetch_add(1)) {
        int ii = 0;
        while ((ii + 1) * (ii + 2) / 2 <= q) ++ii;
        const int jj = q - ii * (ii + 1) / 2;
        const int bi = s + ii * solver_tile, bj = s + jj * solver_tile;
        const int mi = std::min(solver_tile, n - bi), mj = std::min(solver_tile, n - bj);
        dgemm_("N", "T", &mi, &mj, &kk, &minus_one, X + bi, &ldx, Y + bj, &ldx, &one, &r.at(bi, bj),
               &lda, 1, 1);
      }
      if (!r.barrier.wait()) return false;
    }
    if (t == 0)
      for (int c = 0; c < w; ++c) r.at(j0 + c + 1, j0 + c) = r.e[j0 + c];
  }
  if (t == 0) r.d[n - 1] = r.at(n - 1, n - 1);
  return true;
}

// Columns of Z per task: a multiple of every unroll width of OpenBLAS's
// kernels, so that a block's columns go through the same kernels as in one
// call over all of them. Wider blocks run the products faster (128 columns
// take a quarter less time than 32 on one thread at n = 2000) but give the
// threads fewer tasks: the widest that leaves at least 7 of them, a choice
// that hangs on the number of columns alone.
int column_block(int m) {
  for (const int width : {128, 64})
    if (m >= 7 * width) return width;
  return 32;
}

// Reflectors per block of Q (dormqr's block, ILAENV's 32 for DORMQR).
constexpr int reflector_block = 32;

// Q = H(1) H(2) ... H(n - 1) applied to rows 2..n of Z by blocks of
// reflector_block from the last block to the first, each block as
// (I - V T V^T), T from dlarft: the operations of dormtr("L", "L", "N") on
// each column. The T of every block depend on the reflectors alone: they are
// formed once, on the pool, and every task applies them to its own columns
// (forming them in each task was about a third of a task: docs/performance.md,
// Grains).
struct block_reflectors {
  int n, k, blocks;
  const double* a;
  int lda;
  const double* tau;
  double* t;  // T of block b at t + b * nb * nb, leading dimension nb
  static constexpr int nb = reflector_block;

  int first(int b) const { return 1 + b * nb; }  // the block's first reflector
  int size(int b) const { return std::min(nb, k - first(b) + 1); }
  const double* v(int b) const {  // A(first + 1, first), one-based
    const int i = first(b);
    return a + i + static_cast<std::ptrdiff_t>(i - 1) * lda;
  }
  // Reflector i acts on rows i + 1 .. n: n - i = k - i + 1 of them.
  void form(int b) const {
    const int i = first(b), ib = size(b), rows = k - i + 1, ldt = nb;
    dlarft_("F", "C", &rows, &ib, v(b), &lda, tau + (i - 1),
            t + static_cast<std::ptrdiff_t>(b) * nb * nb, &ldt, 1, 1);
  }
  void apply(double* c, int ldc, int nc, double* work) const {
    const int ldt = nb;
    for (int b = blocks - 1; b >= 0; --b) {
      const int i = first(b), ib = size(b), rows = k - i + 1;
      dlarfb_("L", "N", "F", "C", &rows, &nc, &ib, v(b), &lda,
              t + static_cast<std::ptrdiff_t>(b) * nb * nb, &ldt, c + i, &ldc, work, &nc, 1, 1, 1,
              1);
    }
  }
};

}  // namespace

void reduce_to_tridiagonal(int n, double* a, int lda, double* d, double* e, double* tau,
                           thread_pool* pool) {
  if (n < 1) return;
  if (n == 1) {
    d[0] = a[0];
    return;
  }
  const int parts = pool ? pool->size() : 1;
  const std::size_t nn = static_cast<std::size_t>(n);
  const int panels = (n - 2) / panel + 1, blocks = n / sym_block + 2;
  reduction r{n,
              a,
              lda,
              d,
              e,
              tau,
              parts,
              simd_width() == 4 ? block_wide : block_narrow,
              std::make_unique<double[]>(nn * panel),
              std::make_unique<double[]>(nn * 2 * panel),
              std::make_unique<double[]>(nn * 2 * panel),
              std::make_unique<double[]>(nn * blocks),
              std::make_unique<double[]>(nn),
              std::make_unique<double[]>(2 * panel),
              std::make_unique<std::atomic<int>[]>(static_cast<std::size_t>(panels)),
              task_barrier(parts)};
  for (int p = 0; p < panels; ++p) r.next_tile[p].store(0);
  each_tile(pool, parts, [&](int t) {
    try {
      reduce_part(r, t);
    } catch (...) {
      r.barrier.fail();
      throw;
    }
  });
}

void apply_reflectors(int n, int m, const double* a, int lda, const double* tau, double* z, int ldz,
                      std::vector<double>& t, thread_pool* pool) {
  if (n < 2 || m < 1) return;
  const int k = n - 1;
  block_reflectors q{n, k, (k + reflector_block - 1) / reflector_block, a, lda, tau, nullptr};
  const std::size_t t_size = static_cast<std::size_t>(q.blocks) * reflector_block * reflector_block;
  if (t.size() < t_size) t.resize(t_size);
  q.t = t.data();
  each_tile(pool, q.blocks, [&](int b) { q.form(b); });
  const int width = column_block(m), blocks = (m + width - 1) / width;
  each_tile(pool, blocks, [&](int b) {
    const int c0 = width * b, nc = std::min(m, c0 + width) - c0;
    std::vector<double> work(static_cast<std::size_t>(nc) * reflector_block);
    q.apply(z + static_cast<std::ptrdiff_t>(c0) * ldz, ldz, nc, work.data());
  });
}

}  // namespace tb
