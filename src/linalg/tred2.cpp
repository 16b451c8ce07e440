// tred2: the Householder reduction of a symmetric matrix to tridiagonal form
// and the accumulation of its transformations, with the operations and the
// order of the published row-scaled loop for every element, at either vector
// width and on any number of threads: the same bits. The steps above the
// order where threads pay are shared (linalg/tred2_shared.cpp); the rest run
// here on one thread; the accumulation shares whole columns of Q.
#include <algorithm>
#include <cmath>
#include <cstddef>

#include "core/parts.hpp"
#include "linalg/eigen.hpp"
#include "linalg/simd.hpp"
#include "linalg/tred2_shared.hpp"

namespace tb {

namespace {

// y(j) = sum_k A(j, k) x(k) for j, k = 1..l, A symmetric and read from its
// lower triangle (one-based y, x; A from p, ld), each y(j) from +0 with k
// ascending. Column c holds the terms k = c of the rows at and below it, added
// down the column, and the terms k > c of row c, added one after the other
// down the same column; four columns go together, so that four of these
// chains run side by side and y stays in registers for four of its terms.
template <class V>
[[gnu::always_inline]] inline void lower_matvec(int l, const double* p, std::ptrdiff_t ld,
                                                const double* x, double* y) {
  using namespace lanes;
  for (int j = 1; j <= l; ++j) y[j] = 0.0;
  int c = 1;
  for (; c + 3 <= l; c += 4) {
    const double* m0 = p + (c - 1) * ld - 1;
    const double* m1 = m0 + ld;
    const double* m2 = m1 + ld;
    const double* m3 = m2 + ld;
    const double x0 = x[c], x1 = x[c + 1], x2 = x[c + 2], x3 = x[c + 3];
    y[c] = y[c] + m0[c] * x0;
    y[c + 1] = (y[c + 1] + m0[c + 1] * x0) + m1[c + 1] * x1;
    y[c + 2] = ((y[c + 2] + m0[c + 2] * x0) + m1[c + 2] * x1) + m2[c + 2] * x2;
    lanes_for<V>(
        c + 3, l + 1, [&]<class T>(int j) __attribute__((always_inline)) {
          T acc, a0, a1, a2, a3, s0, s1, s2, s3;
          load(acc, y + j), load(a0, m0 + j), load(a1, m1 + j), load(a2, m2 + j), load(a3, m3 + j);
          splat(s0, x0), splat(s1, x1), splat(s2, x2), splat(s3, x3);
          store(y + j, (((acc + a0 * s0) + a1 * s1) + a2 * s2) + a3 * s3);
        });
    double d0 = y[c], d1 = y[c + 1], d2 = y[c + 2], d3 = y[c + 3];
    d0 = d0 + m0[c + 1] * x1;
    d0 = d0 + m0[c + 2] * x2;
    d1 = d1 + m1[c + 2] * x2;
    d0 = d0 + m0[c + 3] * x3;
    d1 = d1 + m1[c + 3] * x3;
    d2 = d2 + m2[c + 3] * x3;
    for (int k = c + 4; k <= l; ++k) {
      const double xk = x[k];
      d0 = d0 + m0[k] * xk;
      d1 = d1 + m1[k] * xk;
      d2 = d2 + m2[k] * xk;
      d3 = d3 + m3[k] * xk;
    }
    y[c] = d0, y[c + 1] = d1, y[c + 2] = d2, y[c + 3] = d3;
  }
  for (; c <= l; ++c) {
    const double* m0 = p + (c - 1) * ld - 1;
    const double x0 = x[c];
    for (int j = c; j <= l; ++j) y[j] = y[j] + m0[j] * x0;
    double d0 = y[c];
    for (int k = c + 1; k <= l; ++k) d0 = d0 + m0[k] * x[k];
    y[c] = d0;
  }
}

// Columns j0 .. j0 + JB - 1 of Q (those up to n) through all steps, side by
// side in vectors; B: n JB doubles of work space.
// Columns of Q per block: four vectors.
template <class V>
constexpr int block_columns = 4 * static_cast<int>(sizeof(V) / sizeof(double));

template <class V>
[[gnu::always_inline]] inline void accumulate_block(const accumulation& a, int j0, double* block) {
  using namespace lanes;
  constexpr int W = sizeof(V) / sizeof(double), JB = block_columns<V>, NV = JB / W;
  const int n = a.n;
  const int jb = std::min(JB, n - j0 + 1);
  double* B = block - JB;  // B[k * JB + q] = Q(k, j0 + q)
  for (int k = 1; k <= n; ++k)
    for (int q = 0; q < JB; ++q) B[k * JB + q] = k == j0 + q ? 1.0 : 0.0;
  for (int i = j0 + 1; i <= n; ++i) {
    if ((*a.reflect)(i) == 0.0) continue;
    const double* u = a.uv(i);
    const double* v = a.vv(i);
    const int l = i - 1;
    if (i < j0 + JB) {
      // Only the columns j < i take this step.
      for (int q = 0; q < std::min(jb, i - j0); ++q) {
        double g = 0.0;
        for (int k = 1; k <= l; ++k) g = g + u[k] * B[k * JB + q];
        for (int k = 1; k <= l; ++k) B[k * JB + q] = B[k * JB + q] - g * v[k];
      }
      continue;
    }
    V g[NV] = {};
    for (int x = 0; x < NV; ++x) splat(g[x], 0.0);
    for (int k = 1; k <= l; ++k) {
      V uk;
      splat(uk, u[k]);
      const double* bk = B + k * JB;
      for (int x = 0; x < NV; ++x) {
        V b;
        load(b, bk + x * W);
        g[x] = g[x] + uk * b;
      }
    }
    for (int k = 1; k <= l; ++k) {
      V vk;
      splat(vk, v[k]);
      double* bk = B + k * JB;
      for (int x = 0; x < NV; ++x) {
        V b;
        load(b, bk + x * W);
        store(bk + x * W, b - g[x] * vk);
      }
    }
  }
  for (int q = 0; q < jb; ++q) {
    double* c = a.Z + (j0 + q - 1) * a.ld - 1;
    for (int k = 1; k <= n; ++k) c[k] = B[k * JB + q];
  }
}

// Steps i = top down to 2 of the published row-scaled reduction on one
// thread, with every operation on the same operands in the same order; only
// the order of independent operations and the layout of the work differ:
// - A u and the rank-two update run down the columns of the lower triangle
//   (lower_matvec above), each element's sum still k ascending;
// - the vectors of step i go straight to scratch, where the accumulation
//   reads them (the published loop keeps them in row and column i of z).
// Only the lower triangle of the leading top x top block is read.
template <class V>
[[gnu::always_inline]] inline void triangle_steps(int top, int n, rvec& d, rvec& e, rmat& z,
                                                  rmat& scratch) {
  using namespace lanes;
  const std::ptrdiff_t ld = z.ld();
  double* Z = z.data();
  auto col = [&](int j) { return Z + (j - 1) * ld - 1; };  // col(j)[i] = z(i, j)
  const accumulation a{n, nullptr, scratch.data(), scratch.ld(), Z, ld};
  rvec u_store("tred2_u", n), row_store("tred2_row", n);
  double* u = u_store.data() - 1;      // u[k], k = 1..n
  double* row = row_store.data() - 1;  // row[k] = z(i, k) when saved == i
  int saved = 0;
  double* E = e.data() - 1;
  for (int i = top; i >= 2; --i) {
    const int l = i - 1;
    if (saved != i)
      for (int k = 1; k <= l; ++k) row[k] = Z[(i - 1) + (k - 1) * ld];
    double h = 0.0, scale = 0.0;
    if (l >= 2)
      for (int k = 1; k <= l; ++k) scale = scale + std::fabs(row[k]);
    if (l < 2 || scale == 0.0) {
      e(i) = row[l];
      d(i) = h;
      continue;
    }
    for (int k = 1; k <= l; ++k) u[k] = row[k] / scale;
    for (int k = 1; k <= l; ++k) h = h + u[k] * u[k];
    double f = u[l];
    double g = -std::copysign(std::sqrt(h), f);
    e(i) = scale * g;
    h = h - f * g;
    u[l] = f - g;
    // E(j) = (A u)(j) / h.
    lower_matvec<V>(l, Z, ld, u, E);
    f = 0.0;
    const double sh = scale * h;
    double* ui = a.uv(i);
    double* vi = a.vv(i);
    for (int j = 1; j <= l; ++j) {
      vi[j] = u[j] / sh;
      ui[j] = scale * u[j];
      E[j] = E[j] / h;
      f = f + E[j] * u[j];
    }
    const double hh = f / (h + h);
    for (int j = 1; j <= l; ++j) E[j] = E[j] - hh * u[j];
    // z(r, c) = z(r, c) - u(r) e(c) - e(r) u(c) for r >= c; row l is kept
    // for the next step, which then reads it in order.
    for (int c = 1; c <= l; ++c) {
      double* x = col(c);
      const double ec = E[c], uc = u[c];
      lanes_for<V>(
          c, l + 1, [&]<class T>(int r) __attribute__((always_inline)) {
            T v, er, ur, vu, ve;
            load(v, x + r), load(er, E + r), load(ur, u + r), splat(vu, uc), splat(ve, ec);
            store(x + r, (v - ur * ve) - er * vu);
          });
      row[c] = x[l];
    }
    saved = l;
    d(i) = h;
  }
}

// The one-thread kernels of one vector width, compiled for it (the AVX ones
// only run inside functions built for AVX, also when a worker thread calls
// them).
struct tred2_kernels {
  void (*steps)(int, int, rvec&, rvec&, rmat&, rmat&);
  void (*block)(const accumulation&, int, double*);
  int width, block_columns;
};

void steps_narrow(int top, int n, rvec& d, rvec& e, rmat& z, rmat& scratch) {
  triangle_steps<lanes::v2>(top, n, d, e, z, scratch);
}
void block_narrow(const accumulation& a, int j0, double* b) {
  accumulate_block<lanes::v2>(a, j0, b);
}
TB_AVX void steps_wide(int top, int n, rvec& d, rvec& e, rmat& z, rmat& scratch) {
  triangle_steps<lanes::v4>(top, n, d, e, z, scratch);
}
TB_AVX void block_wide(const accumulation& a, int j0, double* b) {
  accumulate_block<lanes::v4>(a, j0, b);
}
constexpr tred2_kernels narrow_kernels{steps_narrow, block_narrow, 2, block_columns<lanes::v2>};
constexpr tred2_kernels wide_kernels{steps_wide, block_wide, 4, block_columns<lanes::v4>};

// The accumulation: at least accumulate_grain multiply-adds a thread; below
// it one thread is faster (n = 64 stays on one; the tred2 benchmark;
// docs/performance.md, Grains).
constexpr double accumulate_grain = 1e5;

// The reduction: steps shared between threads while there is enough work for
// them, the rest on this thread; then the accumulation, by blocks of columns
// of Q. Each column of Q can take all its steps on its own: step i of the
// published loop updates the leading block column by column, and column j's
// update reads nothing but column j itself and the vectors of step i. So from
// the unit vector e_j, for every later step i that reflects, g = sum_k u_i(k)
// Q(k, j) over k < i, k ascending, then Q(k, j) - g v_i(k). Threads take the
// next block as they finish one, the costliest (first) blocks first.
void tred2_body(const tred2_kernels& kern, int n, rvec& d, rvec& e, rmat& z, rmat& scratch,
                thread_pool* pool) {
  if (n < 1) return;
  const std::ptrdiff_t ld = z.ld();
  double* Z = z.data();
  const accumulation acc{n, nullptr, scratch.data(), scratch.ld(), Z, ld};
  // Steps i = n down to top + 1 shared between all threads, or none.
  const int top = shared_steps(kern.width, n, d, e, z, acc, pool);
  kern.steps(top, n, d, e, z, scratch);
  d(1) = 0.0;
  e(1) = 0.0;
  // d(i) != 0: step i reflects; d(i) then becomes the diagonal z(i, i).
  rvec reflect("tred2_reflect", n);
  for (int i = 1; i <= n; ++i) {
    reflect(i) = d(i) != 0.0 ? 1.0 : 0.0;
    d(i) = Z[(i - 1) + (i - 1) * ld];
  }
  accumulation a = acc;
  a.reflect = &reflect;
  const int jb = kern.block_columns, blocks = (n + jb - 1) / jb;
  // Block b takes about JB (n^2 - (b JB)^2) multiply-adds; all blocks 2 n^3
  // / 3.
  const int acc_parts = parts_worth(pool, 2.0 * n * n * n / 3.0, accumulate_grain, blocks);
  item_queue queue(blocks);
  run_parts(pool, acc_parts, [&](int) {
    rvec block("tred2_block", n * jb);
    for (int b; queue.take(b);) kern.block(a, 1 + b * jb, block.data());
  });
}

}  // namespace

void tred2_width(int width, int n, rvec& d, rvec& e, rmat& z, rmat* scratch, thread_pool* pool) {
  if (n < 1) return;
  rmat own;
  if (!scratch || scratch->rows() < n || scratch->cols() < n) {
    own.allocate("tred2_scratch", n, n);
    scratch = &own;
  }
  tred2_body(simd_width(width) == 4 ? wide_kernels : narrow_kernels, n, d, e, z, *scratch, pool);
}

void tred2(int /*nm*/, int n, rvec& d, rvec& e, rmat& z) { tred2_width(0, n, d, e, z); }

}  // namespace tb
