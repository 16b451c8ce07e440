// The vector width of the linear-algebra kernels. Every kernel exists for two
// vectors of two doubles (SSE2, on every x86-64) and of four (AVX, used where
// the processor has it). Both widths do the same operations per element, with
// no fused multiply-add, so the results do not depend on the machine; only
// the speed does. The tests run both widths against each other.
#pragma once

#include <cstring>

#include "core/array.hpp"
#include "core/parallel.hpp"

// The AVX kernels exist only on x86 (and not with TB_GENERIC_KERNELS, which
// builds the code other processors get, to test its bits on x86). Elsewhere
// the width-2 kernels run on the compiler's generic 16-byte vectors.
#if (defined(__x86_64__) || defined(__i386__)) && !defined(TB_GENERIC_KERNELS)
#define TB_HAVE_AVX_KERNELS 1
#define TB_AVX [[gnu::target("avx")]]
#else
#define TB_HAVE_AVX_KERNELS 0
#define TB_AVX
#endif

namespace tb {

// 2 or 4; a request of 0 means the widest the processor runs, and 4 falls
// back to 2 where there is no AVX.
int simd_width(int requested = 0);

// tred2 (linalg/eigen.hpp) at a given width; scratch, when given, is an n x n
// work matrix whose contents are lost (otherwise tred2 obtains its own).
void tred2_width(int width, int n, rvec& d, rvec& e, rmat& z, rmat* scratch = nullptr,
                 thread_pool* pool = nullptr);

namespace lanes {

using v2 = double __attribute__((vector_size(16)));
using v4 = double __attribute__((vector_size(32)));

// By reference, not by value: a 32-byte vector passed by value would change
// the calling convention between the AVX and the plain code.
template <class T>
inline T& load(T& v, const double* p) {
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class T>
inline void store(double* p, const T& v) {
  std::memcpy(p, &v, sizeof v);
}
template <class T>
inline T& splat(T& v, double x) {
  if constexpr (sizeof(T) == sizeof(double))
    v = x;
  else if constexpr (sizeof(T) == 2 * sizeof(double))
    v = T{x, x};
  else
    v = T{x, x, x, x};
  return v;
}

// Calls f.operator()<T>(j) for j in [j0, j1): T = V over whole vectors, then
// double for the rest; the same operations in every lane.
template <class V, class F>
[[gnu::always_inline]] inline void lanes_for(int j0, int j1, F&& f) {
  constexpr int W = sizeof(V) / sizeof(double);
  int j = j0;
  for (; j + W <= j1; j += W) f.template operator()<V>(j);
  for (; j < j1; ++j) f.template operator()<double>(j);
}

// A W x W piece of W vectors transposed in registers (lanes that held rows
// then hold columns, so that each lane adds its column's terms in order).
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

}  // namespace lanes

}  // namespace tb
