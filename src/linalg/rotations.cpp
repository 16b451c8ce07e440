#include "linalg/rotations.hpp"

#include <cstring>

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

// From row r0 on, blocks of 8 (24) rows; returns the first row left over.
// A block carries 4 (6) vectors of the running column t through a whole sweep,
// with c, s and the temporaries of each rotation: about as many as the 16
// vector registers hold without spilling t to memory.
int narrow(double* z, std::ptrdiff_t ld, int r0, int n, const rotation_sweep* sw, int count,
           const double* c, const double* s) {
  for (; r0 + 8 <= n; r0 += 8) block<v2, 4>(z, ld, r0, sw, count, c, s);
  return r0;
}

TB_AVX int wide(double* z, std::ptrdiff_t ld, int r0, int n, const rotation_sweep* sw, int count,
                const double* c, const double* s) {
  for (; r0 + 24 <= n; r0 += 24) block<v4, 6>(z, ld, r0, sw, count, c, s);
  return r0;
}

}  // namespace

bool wide_rotations_available() { return simd_width(4) == 4; }

void apply_sweeps(double* z, std::ptrdiff_t ld, int n, const rotation_sweep* sweeps, int count,
                  const double* c, const double* s, int width, thread_pool*) {
  if (width == 0) width = wide_rotations_available() ? 4 : 2;
  if (width == 4 && !wide_rotations_available()) width = 2;
  int r0 = 0;
  if (width == 4) r0 = wide(z, ld, r0, n, sweeps, count, c, s);
  if (width >= 2) r0 = narrow(z, ld, r0, n, sweeps, count, c, s);
  for (; r0 < n; ++r0) row(z, ld, r0, sweeps, count, c, s);
}

}  // namespace tb
