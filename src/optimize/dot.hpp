// The dot product the optimizer's vectors use.
#pragma once

#include <cstddef>

namespace tb::opt {

// Four running sums in a fixed order, joined at the end: the same bits on
// every run, and no single chain of dependent additions.
inline double dot(const double* a, const double* b, std::size_t n) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    s0 += a[i] * b[i];
    s1 += a[i + 1] * b[i + 1];
    s2 += a[i + 2] * b[i + 2];
    s3 += a[i + 3] * b[i + 3];
  }
  for (; i < n; ++i) s0 += a[i] * b[i];
  return (s0 + s1) + (s2 + s3);
}

// Three dot products against one vector b, its loads shared: out[k] = a_k . b,
// each as two running sums in a fixed order.
inline void dot3(const double* a0, const double* a1, const double* a2, const double* b,
                 std::size_t n, double out[3]) {
  double s00 = 0.0, s01 = 0.0, s10 = 0.0, s11 = 0.0, s20 = 0.0, s21 = 0.0;
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    s00 += a0[i] * b[i], s01 += a0[i + 1] * b[i + 1];
    s10 += a1[i] * b[i], s11 += a1[i + 1] * b[i + 1];
    s20 += a2[i] * b[i], s21 += a2[i + 1] * b[i + 1];
  }
  for (; i < n; ++i) s00 += a0[i] * b[i], s10 += a1[i] * b[i], s20 += a2[i] * b[i];
  out[0] = s00 + s01, out[1] = s10 + s11, out[2] = s20 + s21;
}

}  // namespace tb::opt
