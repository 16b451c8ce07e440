// tred2's Householder steps shared between the threads of a pool, with the
// bits of the one-thread steps for any number of threads: every element is
// updated by the thread that owns its column, with the operations and the
// order of the one-thread code, and every thread works out the scalars of a
// step from the same row in the same way. Also the cost model that decides
// how many of the steps are shared.
#include <algorithm>
#include <cmath>
#include <cstddef>

#include "core/parts.hpp"
#include "linalg/simd.hpp"
#include "linalg/tred2_shared.hpp"

namespace tb {

namespace {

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

// Columns [c0, c1) of the update of step `up` and of (A u) / h of step `dot`
// (shared_block), compiled for one vector width.
using shared_kernel = void (*)(const shared_step*, const shared_step*, int, int);

void shared_narrow(const shared_step* up, const shared_step* dot, int c0, int c1) {
  shared_block<lanes::v2>(up, dot, c0, c1);
}
TB_AVX void shared_wide(const shared_step* up, const shared_step* dot, int c0, int c1) {
  shared_block<lanes::v4>(up, dot, c0, c1);
}

// When threads pay: a shared step costs its threads together about 1.5 times
// the step on one thread (both triangles are updated) plus a wait and some
// O(l) work that every thread repeats, so sharing pays from an order that
// falls as threads are added, about as 1 / threads. Steps are shared while
// l * threads >= shared_order (measured with the tred2 benchmark at n = 400
// and 800 for hand-over orders from 40 to 800; docs/performance.md, Grains).
constexpr double shared_order = 800;

// What the threads of the shared steps share.
struct shared_reduction {
  shared_kernel kernel;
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
      blocks(l, [&](int c0, int c1) { r.kernel(nullptr, &s, c0, c1); });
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
      r.kernel(&s, reflects ? &next : nullptr, c0, c1);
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

}  // namespace

int shared_steps(int width, int n, rvec& d, rvec& e, rmat& z, const accumulation& acc,
                 thread_pool* pool) {
  // Steps i = n down to last + 1 shared between all threads, or none.
  const int parts = pool ? pool->size() : 1;
  const int last =
      std::max(2, static_cast<int>(std::ceil(least_part_work(pool, shared_order) / parts)));
  if (parts < 2 || n - 1 <= last) return n;
  const std::ptrdiff_t ld = z.ld();
  double* Z = z.data();
  rvec shared_store("tred2_shared", 4 * (n + 1)), own_store("tred2_own", 4 * parts * (n + 1));
  double* sv = shared_store.data();
  shared_reduction r{width == 4 ? shared_wide : shared_narrow,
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
  run_parts(pool, parts, [&](int t) {
    try {
      shared_part(r, t, own_store.data() + 4 * static_cast<std::ptrdiff_t>(t) * (n + 1));
    } catch (...) {
      r.barrier.fail();
      throw;
    }
  });
  return last;
}

}  // namespace tb
