#include "linalg/rotations.hpp"

#include <cstring>

namespace tb {

namespace {

using v2 = double __attribute__((vector_size(16)));
using v4 = double __attribute__((vector_size(32)));

// By reference, not by value: a 32-byte vector passed by value would change
// the calling convention between the AVX and the plain code.
template <class V>
inline V& load(V& v, const double* p) {
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class V>
inline void store(double* p, const V& v) {
  std::memcpy(p, &v, sizeof v);
}

// Rows r0 .. r0 + 4 * W - 1 (W doubles per vector, four vectors), all sweeps.
// The value carried in t is column i + 1 as the rotation at hand finds it.
template <class V>
__attribute__((always_inline)) inline void block(double* z, std::ptrdiff_t ld, int r0,
                                                 const rotation_sweep* sweeps, int count,
                                                 const double* cs, const double* ss) {
  constexpr int W = sizeof(V) / sizeof(double);
  for (int q = 0; q < count; ++q) {
    const rotation_sweep& w = sweeps[q];
    const double* c = cs + w.off;
    const double* s = ss + w.off;
    const double* zm = z + r0 + (w.m - 1) * ld;
    V t0, t1, t2, t3;
    load(t0, zm), load(t1, zm + W), load(t2, zm + 2 * W), load(t3, zm + 3 * W);
    for (int i = w.m - 1, k = 0; i >= w.l; --i, ++k) {
      V vc, vs;
      for (int x = 0; x < W; ++x) vc[x] = c[k], vs[x] = s[k];
      double* zi = z + r0 + (i - 1) * ld;
      double* zi1 = zi + ld;
      V a0, a1, a2, a3;
      load(a0, zi), load(a1, zi + W), load(a2, zi + 2 * W), load(a3, zi + 3 * W);
      store(zi1, vs * a0 + vc * t0);
      store(zi1 + W, vs * a1 + vc * t1);
      store(zi1 + 2 * W, vs * a2 + vc * t2);
      store(zi1 + 3 * W, vs * a3 + vc * t3);
      t0 = vc * a0 - vs * t0;
      t1 = vc * a1 - vs * t1;
      t2 = vc * a2 - vs * t2;
      t3 = vc * a3 - vs * t3;
    }
    double* zl = z + r0 + (w.l - 1) * ld;
    store(zl, t0), store(zl + W, t1), store(zl + 2 * W, t2), store(zl + 3 * W, t3);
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

// From row r0 on, blocks of 8 (16) rows; returns the first row left over.
int narrow(double* z, std::ptrdiff_t ld, int r0, int n, const rotation_sweep* sw, int count,
           const double* c, const double* s) {
  for (; r0 + 8 <= n; r0 += 8) block<v2>(z, ld, r0, sw, count, c, s);
  return r0;
}

__attribute__((target("avx"))) int wide(double* z, std::ptrdiff_t ld, int r0, int n,
                                        const rotation_sweep* sw, int count, const double* c,
                                        const double* s) {
  for (; r0 + 16 <= n; r0 += 16) block<v4>(z, ld, r0, sw, count, c, s);
  return r0;
}

}  // namespace

bool wide_rotations_available() {
  static const bool avx = __builtin_cpu_supports("avx");
  return avx;
}

void apply_sweeps(double* z, std::ptrdiff_t ld, int n, const rotation_sweep* sweeps, int count,
                  const double* c, const double* s, int width) {
  if (width == 0) width = wide_rotations_available() ? 4 : 2;
  if (width == 4 && !wide_rotations_available()) width = 2;
  int r0 = 0;
  if (width == 4) r0 = wide(z, ld, r0, n, sweeps, count, c, s);
  if (width >= 2) r0 = narrow(z, ld, r0, n, sweeps, count, c, s);
  for (; r0 < n; ++r0) row(z, ld, r0, sweeps, count, c, s);
}

}  // namespace tb
