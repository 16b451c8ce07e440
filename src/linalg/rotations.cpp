#include "linalg/rotations.hpp"

#include <algorithm>
#include <cstring>

#include "core/parts.hpp"
#include "linalg/simd.hpp"

namespace tb {

namespace {

using lanes::load;
using lanes::splat;
using lanes::store;
using lanes::v2;
using lanes::v4;

// Rows r0 .. r0 + NV * W - 1 (NV vectors of W doubles), all sweeps. The
// value carried in t is column i + 1 as the rotation at hand finds it.
template <class V, int NV>
__attribute__((always_inline)) inline void block(double* z, std::ptrdiff_t ld, int r0,
                                                 const rotation_sweep* sweeps, int count,
                                                 const double* cs, const double* ss) {
  constexpr int W = sizeof(V) / sizeof(double);
  for (int q = 0; q < count; ++q) {
    const rotation_sweep& w = sweeps[q];
    const double* c = cs + w.off;
    const double* s = ss + w.off;
    const double* zm = z + r0 + (w.m - 1) * ld;
    V t[NV];
    for (int x = 0; x < NV; ++x) load(t[x], zm + x * W);
    for (int i = w.m - 1, k = 0; i >= w.l; --i, ++k) {
      V vc, vs;
      splat(vc, c[k]), splat(vs, s[k]);
      double* zi = z + r0 + (i - 1) * ld;
      double* zi1 = zi + ld;
      for (int x = 0; x < NV; ++x) {
        V a;
        load(a, zi + x * W);
        store(zi1 + x * W, vs * a + vc * t[x]);
        t[x] = vc * a - vs * t[x];
      }
    }
    double* zl = z + r0 + (w.l - 1) * ld;
    for (int x = 0; x < NV; ++x) store(zl + x * W, t[x]);
  }
}

// One row, all sweeps.
void row(double* z, std::ptrdiff_t ld, int r, const rotation_sweep* sweeps, int count,
         const double* cs, const double* ss) {
  for (int q = 0; q < count; ++q) {
    const rotation_sweep& w = sweeps[q];
    const double* c = cs + w.off;
    const double* s = ss + w.off;
    double t = z[r + (w.m - 1) * ld];
    for (int i = w.m - 1, k = 0; i >= w.l; --i, ++k) {
      const double a = z[r + (i - 1) * ld];
      z[r + i * ld] = s[k] * a + c[k] * t;
      t = c[k] * a - s[k] * t;
    }
    z[r + (w.l - 1) * ld] = t;
  }
}

// Rows [r0, r1) by blocks of 8 (24) rows; returns the first row left over.
// A block carries 4 (6) vectors of the running column t through a whole sweep,
// with c, s and the temporaries of each rotation: about as many as the 16
// vector registers hold without spilling t to memory. The AVX kernel ends a
// range with a block of 16 or 8 rows rather than hand them to SSE2: 4 and 2
// vectors still keep the multipliers busy, or nearly (the sweeps benchmark;
// docs/performance.md, Grains).
int narrow(double* z, std::ptrdiff_t ld, int r0, int r1, const rotation_sweep* sw, int count,
           const double* c, const double* s) {
  for (; r0 + 8 <= r1; r0 += 8) block<v2, 4>(z, ld, r0, sw, count, c, s);
  return r0;
}

TB_AVX int wide(double* z, std::ptrdiff_t ld, int r0, int r1, const rotation_sweep* sw, int count,
                const double* c, const double* s) {
  for (; r0 + 24 <= r1; r0 += 24) block<v4, 6>(z, ld, r0, sw, count, c, s);
  if (r0 + 16 <= r1) block<v4, 4>(z, ld, r0, sw, count, c, s), r0 += 16;
  if (r0 + 8 <= r1) block<v4, 2>(z, ld, r0, sw, count, c, s), r0 += 8;
  return r0;
}

// Rows are handed out in units of 8 (a block of either width), the rows past
// the last whole unit to the last part.
constexpr int unit_rows = 8;

// Least work for a thread, in rows times rotations: a batch flushed after a
// long stretch of the QL iteration finds the workers asleep, and waking them
// costs as much as many rotations. Below `grain` a part, one thread is faster:
// at 1e5, the batches of n = 98 made six parts and ran slower on four or eight
// threads than on one (the tql2 benchmark; docs/performance.md, Grains).
constexpr double grain = 1e6;

}  // namespace

bool wide_rotations_available() { return simd_width(4) == 4; }

int sweep_parts(const thread_pool* pool, double rotations, int n) {
  return parts_worth(pool, rotations * n, grain, n / unit_rows);
}

void apply_sweeps(double* z, std::ptrdiff_t ld, int n, const rotation_sweep* sweeps, int count,
                  const double* c, const double* s, int width, thread_pool* pool) {
  if (width == 0) width = wide_rotations_available() ? 4 : 2;
  if (width == 4 && !wide_rotations_available()) width = 2;
  auto rows = [&](int r0, int r1) {
    if (width == 4) r0 = wide(z, ld, r0, r1, sweeps, count, c, s);
    if (width >= 2) r0 = narrow(z, ld, r0, r1, sweeps, count, c, s);
    for (; r0 < r1; ++r0) row(z, ld, r0, sweeps, count, c, s);
  };
  double rotations = 0;
  for (int q = 0; q < count; ++q) rotations += sweeps[q].m - sweeps[q].l;
  // One range of rows a thread: where two ranges meet, a cache line holds
  // rows of both, and the two threads reach it at different times (the end
  // of one range, the start of the next); smaller pieces handed out as
  // threads come free would meet there at once.
  const int parts = sweep_parts(pool, rotations, n);
  run_parts(pool, parts, [&](int k) {
    rows(unit_part_begin(n, unit_rows, parts, k), unit_part_begin(n, unit_rows, parts, k + 1));
  });
}

}  // namespace tb
