#include "linalg/eigen.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <numeric>
#include <thread>
#include <vector>

#include "linalg/rotations.hpp"
#include "linalg/simd.hpp"
#include "linalg/split.hpp"

namespace tb {

namespace {

// Calls f.operator()<T>(j) for j in [j0, j1): T = V over whole vectors, then
// double for the rest; the same operations in every lane.
template <class V, class F>
[[gnu::always_inline]] inline void lanes_for(int j0, int j1, F&& f) {
  constexpr int W = sizeof(V) / sizeof(double);
  int j = j0;
  for (; j + W <= j1; j += W) f.template operator()<V>(j);
  for (; j < j1; ++j) f.template operator()<double>(j);
}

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

// What the blocks of the accumulation share. Column i of S holds u_i(k),
// k < i, above its diagonal; the part of column n + 1 - i below its diagonal
// holds v_i(k), k < i; reflect(i) says whether step i reflects.
struct accumulation {
  int n;
  const rvec* reflect;
  double* S;
  std::ptrdiff_t ls;
  double* Z;
  std::ptrdiff_t ld;
  double* uv(int i) const { return S + (i - 1) * ls - 1; }  // u_i(k) = uv(i)[k]
  double* vv(int i) const {                                 // v_i(k) = vv(i)[k]
    const int c = n + 1 - i;
    return S + (c - 1) * ls + (c - 1);
  }
};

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

// The same steps shared between threads. The threads own blocks of
// `own_block` columns in turn (block b goes to thread b mod parts), so that a
// thread keeps its columns, and its columns in its cache, as the order
// shrinks. The matrix is kept whole, both triangles: an element above the
// diagonal is updated as its mirror below is, (x - u(c) e(r)) - e(c) u(r) for
// r < c, so the two stay equal to the bit; then (A u)(j) = sum_k z(k, j) u(k)
// runs down column j alone, with the terms and the order of the published
// loop, and each thread reads and writes its own columns only. A step:
// - every thread works out scale, u, h, f and g from the row of the step, each
//   the same way, so they agree to the bit without waiting for each other;
// - each thread forms (A u)(j) / h and the vectors for the accumulation for its
//   columns j, and the owner of column l copies it (row l, for the next step);
// - they wait for each other once;
// - every thread forms e(j) - hh u(j) for all j, updates its columns and works
//   out row l as the update leaves it, the row of the next step.
// A step that does not reflect waits once more, and the next reads its row
// from the matrix.
constexpr int own_block = 8;

// A step's vectors and scalars.
struct shared_step {
  int l;
  double* Z;
  std::ptrdiff_t ld;
  const double* u;   // u[1..l]
  double* E;         // (A u) / h, by the owners
  const double* Ep;  // e(j) - hh u(j), each thread's own
  double *uo, *vo;   // u_i, v_i of the accumulation
  double h, sh, scale;
};

// Lanes hold columns: a W x W piece of W columns is transposed in registers,
// so that each lane adds its column's terms in order.
template <class V>
[[gnu::always_inline]] inline void transpose(V (&a)[sizeof(V) / sizeof(double)]) {
  if constexpr (sizeof(V) == 2 * sizeof(double)) {
    const V r0 = __builtin_shufflevector(a[0], a[1], 0, 2);
    const V r1 = __builtin_shufflevector(a[0], a[1], 1, 3);
    a[0] = r0, a[1] = r1;
  } else {
    const V t0 = __builtin_shufflevector(a[0], a[1], 0, 4, 2, 6);
    const V t1 = __builtin_shufflevector(a[0], a[1], 1, 5, 3, 7);
    const V t2 = __builtin_shufflevector(a[2], a[3], 0, 4, 2, 6);
    const V t3 = __builtin_shufflevector(a[2], a[3], 1, 5, 3, 7);
    a[0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
    a[1] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
    a[2] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
    a[3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
  }
}

// Rows [r0, r1) of column c of the update: above the diagonal as the mirror
// below it, (x - u(c) e(r)) - e(c) u(r); at and below it (x - u(r) e(c)) - e(r)
// u(c).
template <class V>
[[gnu::always_inline]] inline void update1(const shared_step& s, int c, int r0, int r1) {
  using namespace lanes;
  double* a = s.Z + (c - 1) * s.ld - 1;
  const double* E = s.Ep;
  const double* u = s.u;
  const double ec = E[c], uc = u[c];
  lanes_for<V>(
      r0, std::min(r1, std::max(r0, c)), [&]<class T>(int r) __attribute__((always_inline)) {
        T v, er, ur, vu, ve;
        load(v, a + r), load(er, E + r), load(ur, u + r), splat(vu, uc), splat(ve, ec);
        store(a + r, (v - vu * er) - ve * ur);
      });
  lanes_for<V>(
      std::max(r0, c), r1, [&]<class T>(int r) __attribute__((always_inline)) {
        T v, er, ur, vu, ve;
        load(v, a + r), load(er, E + r), load(ur, u + r), splat(vu, uc), splat(ve, ec);
        store(a + r, (v - ur * ve) - er * vu);
      });
}

// Rows [r0, r1) of columns c .. c + 3, all above their diagonals (upper) or
// all at or below them, with the same operations as update1; e(r) and u(r)
// are loaded once for the four, the multipliers of each column splat once.
template <class V, bool upper>
[[gnu::always_inline]] inline void update4(const shared_step& s, int c, int r0, int r1) {
  using namespace lanes;
  constexpr int W = sizeof(V) / sizeof(double);
  const double* E = s.Ep;
  const double* u = s.u;
  double* a[4];
  // Splat into locals first: GCC 12 warns, wrongly, of array elements that
  // splat() fills in place as used uninitialised.
  V vu[4], ve[4];
#pragma GCC unroll 4
  for (int q = 0; q < 4; ++q) {
    a[q] = s.Z + (c + q - 1) * s.ld - 1;
    V x, y;
    vu[q] = splat(x, u[c + q]), ve[q] = splat(y, E[c + q]);
  }
  int r = r0;
  for (; r + W <= r1; r += W) {
    V er, ur;
    load(er, E + r), load(ur, u + r);
#pragma GCC unroll 4
    for (int q = 0; q < 4; ++q) {
      V v;
      load(v, a[q] + r);
      if constexpr (upper)
        store(a[q] + r, (v - vu[q] * er) - ve[q] * ur);
      else
        store(a[q] + r, (v - ur * ve[q]) - er * vu[q]);
    }
  }
  for (; r < r1; ++r)
    for (int q = 0; q < 4; ++q) {
      const double v = a[q][r], uc = u[c + q], ec = E[c + q];
      a[q][r] = upper ? (v - uc * E[r]) - ec * u[r] : (v - u[r] * ec) - E[r] * uc;
    }
}

// Columns [c0, c1) (a block of at most own_block) of the update of step
// `up`, all its rows, and of (A u) / h of step `dot` with the same rows of
// its u_i and v_i (either may be null). The rows go in chunks that stay in
// the first-level cache: a chunk is updated, then its terms of A u added.
// A short block repeats its last column in the lanes it does not fill.
template <class V>
[[gnu::always_inline]] inline void shared_block(const shared_step* up, const shared_step* dot,
                                                int c0, int c1) {
  using namespace lanes;
  constexpr int W = sizeof(V) / sizeof(double), G = own_block / W, R = 128;
  const shared_step& s = up ? *up : *dot;
  const int lu = up ? up->l : 0, lx = dot ? dot->l : 0, rows = std::max(lu, lx);
  const int x1 = std::min(c1, lx + 1);  // (A u) of columns [c0, x1)
  const bool dots = dot && x1 > c0;
  const double* x = dots ? dot->u : nullptr;
  const double* m[own_block];
  V acc[G] = {};
  if (dots) {
    for (int q = 0; q < own_block; ++q) m[q] = s.Z + (std::min(c0 + q, x1 - 1) - 1) * s.ld - 1;
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) splat(acc[g], 0.0);
  }
  int k = 1;  // the next term of A u
  for (int r0 = 1; r0 <= rows; r0 += R) {
    const int r1 = std::min(r0 + R, rows + 1);
    if (up) {
      const int e1 = std::min(r1, lu + 1);
      int c = c0;
      for (; c + 4 <= c1; c += 4) {
        // Rows above all four columns, the band of their diagonal, rows below.
        const int b0 = std::min(e1, std::max(r0, c)), b1 = std::min(e1, std::max(r0, c + 4));
        update4<V, true>(*up, c, r0, b0);
        for (int q = 0; q < 4; ++q) update1<V>(*up, c + q, b0, b1);
        update4<V, false>(*up, c, b1, e1);
      }
      for (; c < c1; ++c) update1<V>(*up, c, r0, e1);
    }
    if (dots) {
      // The small loops are unrolled so that acc and t stay in registers.
      for (const int e1 = std::min(r1, lx + 1); k + W - 1 < e1; k += W) {
        V xs[W];
#pragma GCC unroll 4
        for (int r = 0; r < W; ++r) {
          V xr;
          xs[r] = splat(xr, x[k + r]);
        }
#pragma GCC unroll 4
        for (int g = 0; g < G; ++g) {
          V t[W];
#pragma GCC unroll 4
          for (int q = 0; q < W; ++q) load(t[q], m[g * W + q] + k);
          transpose<V>(t);
#pragma GCC unroll 4
          for (int r = 0; r < W; ++r) acc[g] = acc[g] + t[r] * xs[r];
        }
      }
    }
  }
  if (!dots) return;
  double y[own_block];
#pragma GCC unroll 8
  for (int g = 0; g < G; ++g) store(y + g * W, acc[g]);
  for (; k <= lx; ++k)
    for (int q = 0; q < own_block; ++q) y[q] = y[q] + m[q][k] * x[k];
  for (int j = c0; j < x1; ++j) {
    dot->E[j] = y[j - c0] / dot->h;
    dot->vo[j] = x[j] / dot->sh;
    dot->uo[j] = dot->scale * x[j];
  }
}

// The kernels of one vector width, compiled for it (the AVX ones only run
// inside functions built for AVX, also when a worker thread calls them).
struct tred2_kernels {
  void (*steps)(int, int, rvec&, rvec&, rmat&, rmat&);
  void (*shared)(const shared_step*, const shared_step*, int, int);
  void (*block)(const accumulation&, int, double*);
  int block_columns;
};

void steps_narrow(int top, int n, rvec& d, rvec& e, rmat& z, rmat& scratch) {
  triangle_steps<lanes::v2>(top, n, d, e, z, scratch);
}
void shared_narrow(const shared_step* up, const shared_step* dot, int c0, int c1) {
  shared_block<lanes::v2>(up, dot, c0, c1);
}
void block_narrow(const accumulation& a, int j0, double* b) {
  accumulate_block<lanes::v2>(a, j0, b);
}
TB_AVX void steps_wide(int top, int n, rvec& d, rvec& e, rmat& z, rmat& scratch) {
  triangle_steps<lanes::v4>(top, n, d, e, z, scratch);
}
TB_AVX void shared_wide(const shared_step* up, const shared_step* dot, int c0, int c1) {
  shared_block<lanes::v4>(up, dot, c0, c1);
}
TB_AVX void block_wide(const accumulation& a, int j0, double* b) {
  accumulate_block<lanes::v4>(a, j0, b);
}
constexpr tred2_kernels narrow_kernels{steps_narrow, shared_narrow, block_narrow,
                                       block_columns<lanes::v2>};
constexpr tred2_kernels wide_kernels{steps_wide, shared_wide, block_wide, block_columns<lanes::v4>};

// When threads pay, measured here (n = 400 and 800, hand-over orders 40 to
// 800): a shared step costs its threads together about 1.5 times the step on
// one thread (both triangles are updated) plus a wait and some O(l) work
// that every thread repeats, so sharing pays from an order that falls as
// threads are added: about 400 for 2 threads (n = 800: 66 ms against 98
// without), 150 to 200 for 4, 70 to 150 for 8. Steps are shared while
// l * threads >= shared_order. The accumulation: at least accumulate_grain
// multiply-adds a thread (n = 98, six threads: 64 to 105 us against 175 on
// one; n = 64 stays on one).
constexpr double shared_order = 800, accumulate_grain = 1e5;

// What the threads of the shared steps share.
struct shared_reduction {
  const tred2_kernels& kern;
  int n, parts, last;  // steps i = n down to last + 1 are shared
  rvec &d, &e;
  double* Z;
  std::ptrdiff_t ld;
  accumulation a;
  double *E[2], *pivot[2];  // by the parity of the step
  task_barrier barrier;
};

// Thread t's part of the shared steps; own: 4 (n + 1) doubles of its own.
// False when another thread failed.
bool shared_part(shared_reduction& r, int t, double* own) {
  const int n = r.n, P = r.parts;
  double* Z = r.Z;
  const std::ptrdiff_t ld = r.ld;
  auto col = [&](int j) { return Z + (j - 1) * ld - 1; };  // col(j)[i] = z(i, j)
  auto owner = [&](int c) { return (c - 1) / own_block % P; };
  // Calls f(c0, c1) for the own blocks of columns 1..l.
  auto blocks = [&](int l, auto&& f) {
    for (int c0 = 1 + t * own_block; c0 <= l; c0 += P * own_block)
      f(c0, std::min(c0 + own_block, l + 1));
  };
  double* u[2] = {own, own + (n + 1)};  // u of this step and of the next
  double* ep = own + 2 * (n + 1);       // e(j) - hh u(j)
  double* p = own + 3 * (n + 1);        // the row of the step
  // Step i from its row p: false when it does not reflect.
  auto prepare = [&](int i, double* ui, shared_step& s) {
    const int l = i - 1;
    double h = 0.0, scale = 0.0;
    if (l >= 2)
      for (int k = 1; k <= l; ++k) scale = scale + std::fabs(p[k]);
    if (l < 2 || scale == 0.0) {
      if (t == 0) r.e(i) = p[l], r.d(i) = h;
      return false;
    }
    for (int k = 1; k <= l; ++k) ui[k] = p[k] / scale;
    for (int k = 1; k <= l; ++k) h = h + ui[k] * ui[k];
    const double f = ui[l];
    const double g = -std::copysign(std::sqrt(h), f);
    if (t == 0) r.e(i) = scale * g;
    h = h - f * g;
    ui[l] = f - g;
    s = shared_step{l, Z, ld, ui, r.E[i & 1], ep, r.a.uv(i), r.a.vv(i), h, scale * h, scale};
    return true;
  };
  // The upper triangle of the own columns from the lower.
  blocks(n, [&](int c0, int c1) {
    for (int rr = 1; rr < c1 - 1; ++rr)
      for (int c = std::max(c0, rr + 1); c < c1; ++c) col(c)[rr] = col(rr)[c];
  });
  if (!r.barrier.wait()) return false;
  int i = n, cur = 0;
  bool ready = false;  // step i prepared and its A u formed
  shared_step s{};
  while (i > r.last) {
    int l = i - 1;
    if (!ready) {
      // All updates so far are complete: the row is read from the matrix.
      for (int k = 1; k <= l; ++k) p[k] = col(i)[k];  // z(k, i) = z(i, k)
      if (!prepare(i, u[cur], s)) {
        --i;
        continue;
      }
      blocks(l, [&](int c0, int c1) { r.kern.shared(nullptr, &s, c0, c1); });
      if (owner(l) == t) std::copy(col(l) + 1, col(l) + l, r.pivot[i & 1] + 1);
    }
    if (!r.barrier.wait()) return false;
    const double* E = r.E[i & 1];
    const double* pivot = r.pivot[i & 1];
    const double* ui = u[cur];
    double f = 0.0;
    for (int j = 1; j <= l; ++j) f = f + E[j] * ui[j];
    const double hh = f / (s.h + s.h);
    for (int j = 1; j <= l; ++j) ep[j] = E[j] - hh * ui[j];
    // Row l as the owner of each column k updates it: the next step's row.
    for (int k = 1; k < l; ++k) p[k] = (pivot[k] - ui[l] * ep[k]) - ep[l] * ui[k];
    const bool go_on = i - 1 > r.last;
    shared_step next{};
    const bool reflects = go_on && prepare(i - 1, u[1 - cur], next);
    blocks(l, [&](int c0, int c1) {
      r.kern.shared(&s, reflects ? &next : nullptr, c0, c1);
      if (reflects && c0 <= l - 1 && l - 1 < c1)
        std::copy(col(l - 1) + 1, col(l - 1) + (l - 1), r.pivot[(i - 1) & 1] + 1);
    });
    if (t == 0) r.d(i) = s.h;
    --i;
    if (reflects) {
      s = next;
      cur = 1 - cur;
      ready = true;
      continue;
    }
    ready = false;
    if (!go_on) break;
    // Step i did not reflect; the next one reads its row from the matrix.
    if (!r.barrier.wait()) return false;
    --i;
  }
  return true;
}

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
  int top = n;
  // Steps i = n down to last + 1 shared between all threads, or none.
  const int parts = pool ? pool->size() : 1;
  const int last = std::max(2, static_cast<int>(std::ceil(grain_for(pool, shared_order) / parts)));
  if (parts >= 2 && n - 1 > last) {
    rvec shared_store("tred2_shared", 4 * (n + 1)), own_store("tred2_own", 4 * parts * (n + 1));
    double* sv = shared_store.data();
    shared_reduction r{kern,
                       n,
                       parts,
                       last,
                       d,
                       e,
                       Z,
                       ld,
                       acc,
                       {sv, sv + (n + 1)},
                       {sv + 2 * (n + 1), sv + 3 * (n + 1)},
                       task_barrier(parts)};
    for_parts(pool, parts, [&](int t) {
      try {
        shared_part(r, t, own_store.data() + 4 * static_cast<std::ptrdiff_t>(t) * (n + 1));
      } catch (...) {
        r.barrier.fail();
        throw;
      }
    });
    top = last;
  }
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
  const int acc_parts = parts_for(pool, 2.0 * n * n * n / 3.0, accumulate_grain, blocks);
  std::atomic<int> next{0};
  for_parts(pool, acc_parts, [&](int) {
    rvec block("tred2_block", n * jb);
    for (int b; (b = next.fetch_add(1, std::memory_order_relaxed)) < blocks;)
      kern.block(a, 1 + b * jb, block.data());
  });
}

}  // namespace

int simd_width(int requested) {
#if TB_HAVE_AVX_KERNELS
  static const bool avx = __builtin_cpu_supports("avx");
#else
  constexpr bool avx = false;
#endif
  if (requested == 0) return avx ? 4 : 2;
  return requested == 4 && avx ? 4 : 2;
}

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

namespace {

// The plane rotations of the QL sweeps, kept until z is needed: nothing in the
// iteration reads z. A batch is applied by blocks of rows (linalg/rotations),
// the blocks shared out between the pool's threads.
class rotations {
 public:
  rotations(int n, thread_pool* pool)
      : n_(n), cap_(64 * n + 64), c_("tql2_c", cap_), s_("tql2_s", cap_), pool_(pool) {}

  // A sweep of columns (i, i + 1) for i = m - 1 down to l.
  void begin_sweep(rmat& z, int m, int l) {
    if (used_ + (m - l) > cap_) flush(z);
    sweeps_.push_back(rotation_sweep{m, l, used_});
  }
  void add(double c, double s) {
    c_.data()[used_] = c;
    s_.data()[used_] = s;
    ++used_;
  }

  void flush(rmat& z) {
    if (sweeps_.empty()) return;
    apply_sweeps(z.data(), z.ld(), n_, sweeps_.data(), static_cast<int>(sweeps_.size()), c_.data(),
                 s_.data(), 0, pool_);
    sweeps_.clear();
    used_ = 0;
  }

 private:
  int n_, cap_, used_ = 0;
  rvec c_, s_;
  thread_pool* pool_;
  std::vector<rotation_sweep> sweeps_;
};

// The rotations handed from the thread of the QL iteration to the threads
// that apply them, batch after batch through a ring of `slots` batches: the
// iteration goes on while they apply the batches before. The rows go in
// chunks of 24 (a block of the AVX kernel); a thread takes a ticket, which
// names a batch and a chunk, batch after batch, and applies the batch to the
// chunk once the chunk has taken the batch before: each row takes every
// batch in order, whichever thread applies it, and the threads that get
// through their chunks sooner take more of them (the cores of a machine
// shared with others may differ twofold in speed). Within a batch the
// tickets visit the chunks with a stride of about 0.618 of their number, so
// that chunks that threads work on at the same time are not neighbours: a
// cache line where two chunks meet (the columns are 16-byte aligned) would
// otherwise pass between their cores on every rotation. The iteration waits
// only when the ring is full, an applying thread only when it has caught up.
class rotation_pipeline {
 public:
  static constexpr int slots = 3, chunk_rows = 24;

  // The first batch holds about 8 n rotations, so that the applying threads
  // start soon, and each next one twice as many up to the 64 n of the
  // flushing kernel: a chunk's rows move to another core with a ticket, and
  // a large batch has more work for each move.
  explicit rotation_pipeline(int n)
      : n_(n),
        chunks_((n + chunk_rows - 1) / chunk_rows),
        cap_(64 * n + 64),
        c_("tql2_c", slots * cap_),
        s_("tql2_s", slots * cap_),
        stride_(stride(chunks_)),
        fill_(8 * n + 64),
        chunk_done_(static_cast<std::size_t>(chunks_)) {
    for (auto& sw : sweeps_) sw.v.reserve(static_cast<std::size_t>(cap_));
    // Slot 0 holds the first batch; the others are free.
    for (int q = 1; q < slots; ++q) finished_[q].value.store(chunks_, std::memory_order_relaxed);
  }

  // The iteration's side (rmat& z only for the interface it shares with
  // `rotations`).
  void begin_sweep(rmat&, int m, int l) {
    if (used_ + (m - l) > fill_) publish();
    if (abandoned_) return;
    sweeps_[slot()].v.push_back(rotation_sweep{m, l, used_});
  }
  void add(double c, double s) {
    if (abandoned_) return;
    c_.data()[slot() * cap_ + used_] = c;
    s_.data()[slot() * cap_ + used_] = s;
    ++used_;
  }
  void flush(rmat&) {
    publish();
    done_.store(true, std::memory_order_release);
  }
  // Ends the waits of all sides (a side failed).
  void fail() { failed_.store(true, std::memory_order_release); }

  // An applying thread's side: tickets until the last batch is through.
  void apply(rmat& z) {
    for (;;) {
      const long ticket = next_ticket_.fetch_add(1, std::memory_order_relaxed);
      const int b = static_cast<int>(ticket / chunks_);
      const int x = static_cast<int>(ticket % chunks_ * stride_ % chunks_);
      for (int spins = 0; published_.load(std::memory_order_acquire) <= b; ++spins) {
        if (done_.load(std::memory_order_acquire) &&
            published_.load(std::memory_order_acquire) <= b)
          return;
        if (!pause(spins)) return;
      }
      std::atomic<int>& chunk = chunk_done_[static_cast<std::size_t>(x)].value;
      for (int spins = 0; chunk.load(std::memory_order_acquire) < b; ++spins)
        if (!pause(spins)) return;
      const int q = b % slots;
      const std::vector<rotation_sweep>& sw = sweeps_[q].v;
      const int r0 = x * chunk_rows, r1 = std::min(n_, r0 + chunk_rows);
      apply_sweeps(z.data() + r0, z.ld(), r1 - r0, sw.data(), static_cast<int>(sw.size()),
                   c_.data() + q * cap_, s_.data() + q * cap_);
      chunk.store(b + 1, std::memory_order_release);
      finished_[q].value.fetch_add(1, std::memory_order_acq_rel);
    }
  }

 private:
  int slot() const { return batch_ % slots; }

  // The whole number nearest 0.618 c that is prime to c (1 for c < 3).
  static int stride(int c) {
    if (c < 3) return 1;
    for (int d = 0;; ++d)
      for (int s : {static_cast<int>(0.618 * c) - d, static_cast<int>(0.618 * c) + d + 1})
        if (s > 0 && s < c && std::gcd(s, c) == 1) return s;
  }

  // Waits a little; false when a side has failed.
  bool pause(int round) const {
    if (failed_.load(std::memory_order_acquire)) return false;
    wait_a_little(round);
    return true;
  }

  // Hands the batch being filled on and starts the next in a slot whose
  // batch all chunks have taken. When a side has failed, the iteration runs
  // to its end writing no more rotations (tql2 then rethrows the failure).
  void publish() {
    if (abandoned_ || sweeps_[slot()].v.empty()) return;
    published_.store(++batch_, std::memory_order_release);
    std::atomic<int>& free = finished_[slot()].value;
    for (int spins = 0; free.load(std::memory_order_acquire) < chunks_; ++spins)
      if (!pause(spins)) {
        abandoned_ = true;
        return;
      }
    free.store(0, std::memory_order_relaxed);  // published_ orders it before the
                                               // appliers' adds
    sweeps_[slot()].v.clear();
    used_ = 0;
    fill_ = std::min(cap_, 2 * fill_);
  }

  struct alignas(64) counter {
    std::atomic<int> value{0};
  };
  // What the appliers read; the iteration's own counters and each slot's
  // sweeps on lines of their own, so that filling a batch does not take the
  // appliers' lines away from them.
  const int n_, chunks_, cap_;
  rvec c_, s_;
  const long stride_;
  struct alignas(64) slot_sweeps {
    std::vector<rotation_sweep> v;
  };
  slot_sweeps sweeps_[slots];
  alignas(64) int used_ = 0, fill_;
  int batch_ = 0;
  bool abandoned_ = false;
  std::vector<counter> chunk_done_;  // batches each chunk has taken
  counter finished_[slots];          // chunks that have taken the batch in each slot
  alignas(64) std::atomic<long> next_ticket_{0};
  alignas(64) std::atomic<int> published_{0};
  std::atomic<bool> done_{false}, failed_{false};
};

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

// Making a rotation costs the iteration about as much as applying it to 93
// rows of z (n = 800: 17 ms of the 163 ms of tql2 on one thread, here).
constexpr double iteration_rows = 93;

}  // namespace

void tql2(int /*nm*/, int n, rvec& d, rvec& e, rmat& z, int& ierr, thread_pool* pool) {
  ierr = 0;
  if (n <= 1) return;
  // In units of applying all rotations on one thread, the iteration takes
  // q = 93 / n. One thread may run the iteration while the other P - 1 apply
  // its rotations, max(q, 1 / (P - 1)), or the F threads that a full batch
  // (64 n rotations) is worth apply each batch when it is full, q + 1 / F.
  // More than n / 93 applying threads would only wait, so P <= 1 + n / 93:
  // no pipeline below n = 186 (n = 130: no gain; n = 200, three threads:
  // 1.8 ms against 3.2). At n = 240 a full batch is worth 3 threads: taken
  // as all 15 of the pool, the estimate chose the batches, 3.6 ms against
  // the pipeline's 1.7.
  // A pool that splits small work takes the pipeline from three threads on.
  const double q = iteration_rows / n;
  const int threads = pool ? pool->size() : 1;
  const bool small = pool && pool->split_small_work();
  const int pipe = small ? threads : std::min(threads, 1 + static_cast<int>(n / iteration_rows));
  const int flushing = sweep_parts(pool, 64.0 * n, n);
  if (pipe >= 3 && (small || std::max(q, 1.0 / (pipe - 1)) < q + 1.0 / flushing)) {
    rotation_pipeline rot(n);
    for_parts(pool, pipe, [&](int k) {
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
    rotations rot(n, pool);
    ierr = ql_iterate(n, d, e, z, rot);
  }
  if (ierr != 0) return;
  // Selection sort, ascending; of equal values the lowest index wins.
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

}  // namespace tb
