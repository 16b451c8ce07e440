#include "linalg/eigen.hpp"

#include <cmath>

namespace tb {

void tred2(int /*nm*/, int n, rvec& d, rvec& e, rmat& z) {
  if (n < 1) return;
  for (int i = n; i >= 2; --i) {
    const int l = i - 1;
    double h = 0.0, scale = 0.0;
    if (l >= 2)
      for (int k = 1; k <= l; ++k) scale = scale + std::fabs(z(i, k));
    if (l < 2 || scale == 0.0) {
      e(i) = z(i, l);
      d(i) = h;
      continue;
    }
    for (int k = 1; k <= l; ++k) {
      z(i, k) = z(i, k) / scale;
      h = h + z(i, k) * z(i, k);
    }
    double f = z(i, l);
    double g = -std::copysign(std::sqrt(h), f);
    e(i) = scale * g;
    h = h - f * g;
    z(i, l) = f - g;
    f = 0.0;
    for (int j = 1; j <= l; ++j) {
      z(j, i) = z(i, j) / (scale * h);
      g = 0.0;
      // Element of A u, from the lower triangle only.
      for (int k = 1; k <= j; ++k) g = g + z(j, k) * z(i, k);
      for (int k = j + 1; k <= l; ++k) g = g + z(k, j) * z(i, k);
      e(j) = g / h;
      f = f + e(j) * z(i, j);
    }
    const double hh = f / (h + h);
    // Reduced matrix.
    for (int j = 1; j <= l; ++j) {
      f = z(i, j);
      g = e(j) - hh * f;
      e(j) = g;
      for (int k = 1; k <= j; ++k) z(j, k) = z(j, k) - f * e(k) - g * z(i, k);
    }
    for (int k = 1; k <= l; ++k) z(i, k) = scale * z(i, k);
    d(i) = h;
  }
  d(1) = 0.0;
  e(1) = 0.0;
  // Accumulate the transformations.
  for (int i = 1; i <= n; ++i) {
    const int l = i - 1;
    if (d(i) != 0.0) {
      for (int j = 1; j <= l; ++j) {
        double g = 0.0;
        for (int k = 1; k <= l; ++k) g = g + z(i, k) * z(k, j);
        for (int k = 1; k <= l; ++k) z(k, j) = z(k, j) - g * z(k, i);
      }
    }
    d(i) = z(i, i);
    z(i, i) = 1.0;
    for (int j = 1; j <= l; ++j) {
      z(i, j) = 0.0;
      z(j, i) = 0.0;
    }
  }
}

void tql2(int /*nm*/, int n, rvec& d, rvec& e, rmat& z, int& ierr) {
  constexpr double machep = 2.220446049250313e-16;  // 2^-52
  ierr = 0;
  if (n <= 1) return;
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
          ierr = l;
          return;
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
        // QL sweep.
        p = d(m);
        double c = 1.0, s = 0.0;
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
          double* zi = z.col(i);
          double* zi1 = z.col(i + 1);
          for (int k = 0; k < n; ++k) {
            const double t = zi1[k];
            zi1[k] = s * zi[k] + c * t;
            zi[k] = c * zi[k] - s * t;
          }
        }
        e(l) = s * p;
        d(l) = c * p;
      } while (!(std::fabs(e(l)) <= b));
    }
    d(l) = d(l) + f;
  }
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
