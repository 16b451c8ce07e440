#include "linalg/dots.hpp"

#include "linalg/simd.hpp"

namespace tb {

namespace {

using lanes::load;
using lanes::store;

// R rows of a against MB columns of b. Each accumulator holds the four
// running sums of one dot as 4 / W vectors of W lanes: lane l of vector g
// is the sum over k % 4 = g W + l, as in fixed_dot.
template <class V, int R, int MB>
[[gnu::always_inline]] inline void block(int n, const double* const* a, const double* const* b,
                                         double* out, int mb_stride) {
  constexpr int W = sizeof(V) / sizeof(double), G = 4 / W;
  V acc[R][MB][G];
  V zero;
  lanes::splat(zero, 0.0);
#pragma GCC unroll 4
  for (int i = 0; i < R; ++i)
#pragma GCC unroll 4
    for (int j = 0; j < MB; ++j)
#pragma GCC unroll 2
      for (int g = 0; g < G; ++g) acc[i][j][g] = zero;
  int k = 0;
  for (; k + 4 <= n; k += 4) {
#pragma GCC unroll 2
    for (int g = 0; g < G; ++g) {
      V bv[MB], av[R];
#pragma GCC unroll 4
      for (int j = 0; j < MB; ++j) load(bv[j], b[j] + k + g * W);
#pragma GCC unroll 4
      for (int i = 0; i < R; ++i) load(av[i], a[i] + k + g * W);
#pragma GCC unroll 4
      for (int i = 0; i < R; ++i)
#pragma GCC unroll 4
        for (int j = 0; j < MB; ++j) acc[i][j][g] = acc[i][j][g] + av[i] * bv[j];
    }
  }
  for (int i = 0; i < R; ++i)
    for (int j = 0; j < MB; ++j) {
      double s[4];
      for (int g = 0; g < G; ++g) store(s + g * W, acc[i][j][g]);
      for (int l = 0; k + l < n; ++l) s[l] = s[l] + a[i][k + l] * b[j][k + l];
      out[i * mb_stride + j] = (s[0] + s[1]) + (s[2] + s[3]);
    }
}

// Rows two at a time where a vector holds four lanes (eight accumulators
// and six loads fit the sixteen registers), one at a time otherwise.
template <class V>
[[gnu::always_inline]] inline void dots(int n, int ma, const double* const* a, int mb,
                                        const double* const* b, double* out) {
  constexpr int R = sizeof(V) == 4 * sizeof(double) ? 2 : 1;
  int i = 0;
  if (mb == 4) {
    for (; i + R <= ma; i += R) block<V, R, 4>(n, a + i, b, out + i * mb, mb);
    for (; i < ma; ++i) block<V, 1, 4>(n, a + i, b, out + i * mb, mb);
  }
  for (; i < ma; ++i)
    for (int j = 0; j < mb; ++j) block<V, 1, 1>(n, a + i, b + j, out + i * mb + j, mb);
}

void dots_narrow(int n, int ma, const double* const* a, int mb, const double* const* b,
                 double* out) {
  dots<lanes::v2>(n, ma, a, mb, b, out);
}

TB_AVX void dots_wide(int n, int ma, const double* const* a, int mb, const double* const* b,
                      double* out) {
  dots<lanes::v4>(n, ma, a, mb, b, out);
}

}  // namespace

double fixed_dot(const double* a, const double* b, int n) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  int k = 0;
  for (; k + 4 <= n; k += 4) {
    s0 = s0 + a[k] * b[k];
    s1 = s1 + a[k + 1] * b[k + 1];
    s2 = s2 + a[k + 2] * b[k + 2];
    s3 = s3 + a[k + 3] * b[k + 3];
  }
  if (k < n) s0 = s0 + a[k] * b[k];
  if (k + 1 < n) s1 = s1 + a[k + 1] * b[k + 1];
  if (k + 2 < n) s2 = s2 + a[k + 2] * b[k + 2];
  return (s0 + s1) + (s2 + s3);
}

void fixed_dots(int n, int ma, const double* const* a, int mb, const double* const* b, double* out,
                int width) {
  if (simd_width(width) == 4)
    dots_wide(n, ma, a, mb, b, out);
  else
    dots_narrow(n, ma, a, mb, b, out);
}

}  // namespace tb
