#include "linalg/eigen.hpp"

#include "linalg/rotations.hpp"
#include "linalg/simd.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace tb {

namespace {

// In place: z(i, j) <-> z(j, i) for the leading n x n block.
void transpose(rmat& z, int n) {
  const std::ptrdiff_t ld = z.ld();
  double* p = z.data();
  constexpr int B = 32;
  for (int j0 = 0; j0 < n; j0 += B)
    for (int i0 = j0; i0 < n; i0 += B)
      for (int j = j0; j < std::min(j0 + B, n); ++j)
        for (int i = std::max(i0, j + 1); i < std::min(i0 + B, n); ++i)
          std::swap(p[i + j * ld], p[j + i * ld]);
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

// y(j) = sum_k M(j, k) x(k) for j, k = 1..l (one-based y, x; M from p, ld),
// each y(j) from +0 with k ascending. Four columns at a time, so that y stays
// in registers for four of its terms.
template <class V>
[[gnu::always_inline]] inline void matvec(int l, const double* p, std::ptrdiff_t ld,
                                          const double* x, double* y) {
  using namespace lanes;
  for (int j = 1; j <= l; ++j) y[j] = 0.0;
  int k = 1;
  for (; k + 3 <= l; k += 4) {
    const double* m0 = p + (k - 1) * ld - 1;
    const double* m1 = m0 + ld;
    const double* m2 = m1 + ld;
    const double* m3 = m2 + ld;
    const double x0 = x[k], x1 = x[k + 1], x2 = x[k + 2], x3 = x[k + 3];
    lanes_for<V>(
        1, l + 1, [&]<class T>(int j) __attribute__((always_inline)) {
          T acc, a0, a1, a2, a3, s0, s1, s2, s3;
          load(acc, y + j), load(a0, m0 + j), load(a1, m1 + j), load(a2, m2 + j), load(a3, m3 + j);
          splat(s0, x0), splat(s1, x1), splat(s2, x2), splat(s3, x3);
          store(y + j, (((acc + a0 * s0) + a1 * s1) + a2 * s2) + a3 * s3);
        });
  }
  for (; k <= l; ++k) {
    const double* m0 = p + (k - 1) * ld - 1;
    const double x0 = x[k];
    lanes_for<V>(
        1, l + 1, [&]<class T>(int j) __attribute__((always_inline)) {
          T acc, a0, s0;
          load(acc, y + j), load(a0, m0 + j), splat(s0, x0);
          store(y + j, acc + a0 * s0);
        });
  }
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

// The published row-scaled reduction, with every operation on the same
// operands in the same order; only the order of independent operations and
// the layout of the work differ:
// - A u and the rank-two update run down the columns of the lower triangle
//   (lower_matvec above), each element's sum still k ascending;
// - the accumulation works on the transpose, where the row operations of the
//   published loops run down contiguous columns.
template <class V>
[[gnu::always_inline]] inline void tred2_body(int n, rvec& d, rvec& e, rmat& z) {
  using namespace lanes;
  if (n < 1) return;
  const std::ptrdiff_t ld = z.ld();
  double* Z = z.data();
  auto col = [&](int j) { return Z + (j - 1) * ld - 1; };  // col(j)[i] = z(i, j)
  rvec u_store("tred2_u", n);
  double* u = u_store.data() - 1;  // u[k], k = 1..n
  double* E = e.data() - 1;
  for (int i = n; i >= 2; --i) {
    const int l = i - 1;
    double h = 0.0, scale = 0.0;
    const double* zi = Z + (i - 1) - ld;  // zi[k * ld] = z(i, k)
    if (l >= 2)
      for (int k = 1; k <= l; ++k) scale = scale + std::fabs(zi[k * ld]);
    if (l < 2 || scale == 0.0) {
      e(i) = zi[l * ld];
      d(i) = h;
      continue;
    }
    for (int k = 1; k <= l; ++k) {
      u[k] = zi[k * ld] / scale;
      h = h + u[k] * u[k];
    }
    double f = u[l];
    double g = -std::copysign(std::sqrt(h), f);
    e(i) = scale * g;
    h = h - f * g;
    u[l] = f - g;
    // E(j) = (A u)(j) / h.
    lower_matvec<V>(l, Z, ld, u, E);
    f = 0.0;
    const double sh = scale * h;
    double* zc = col(i);
    for (int j = 1; j <= l; ++j) {
      zc[j] = u[j] / sh;
      E[j] = E[j] / h;
      f = f + E[j] * u[j];
    }
    const double hh = f / (h + h);
    for (int j = 1; j <= l; ++j) E[j] = E[j] - hh * u[j];
    // z(r, c) = z(r, c) - u(r) e(c) - e(r) u(c) for r >= c.
    for (int c = 1; c <= l; ++c) {
      double* a = col(c);
      const double ec = E[c], uc = u[c];
      lanes_for<V>(
          c, l + 1, [&]<class T>(int r) __attribute__((always_inline)) {
            T x, er, ur, vu, ve;
            load(x, a + r), load(er, E + r), load(ur, u + r), splat(vu, uc), splat(ve, ec);
            store(a + r, (x - ur * ve) - er * vu);
          });
    }
    // Row i scaled back; column i already holds the vector.
    for (int k = 1; k <= l; ++k) Z[(i - 1) + (k - 1) * ld] = scale * u[k];
    d(i) = h;
  }
  d(1) = 0.0;
  e(1) = 0.0;
  // Accumulate the transformations, on zt = z^T: zt(k, j) = z(j, k). The step
  // of i reads row i of z (column i of zt) and its column i (row i of zt).
  // Its update of each column is followed at once by that column's terms of
  // the next step's sums g, so the block is read once per step; each g(j)
  // still adds its terms with k ascending.
  transpose(z, n);
  rvec v_store("tred2_v", n), g_store("tred2_g", n);
  double* v = v_store.data() - 1;
  double* g = u;                    // g of step i
  double* gn = g_store.data() - 1;  // g of step i + 1
  bool have_g = false;
  auto clear = [&](int i) {
    d(i) = col(i)[i];
    col(i)[i] = 1.0;
    for (int j = 1; j < i; ++j) {
      col(j)[i] = 0.0;
      col(i)[j] = 0.0;
    }
  };
  for (int i = 1; i <= n; ++i) {
    const int l = i - 1;
    if (d(i) == 0.0) {
      clear(i);
      have_g = false;
      continue;
    }
    // g(j) = sum_k z(i, k) z(k, j), k ascending; z(k, j) = zt(j, k). All g
    // come first: the update of column j of z touches no other column.
    if (!have_g) matvec<V>(l, Z, ld, col(i), g);
    for (int k = 1; k <= l; ++k) v[k] = Z[(i - 1) + (k - 1) * ld];  // z(k, i)
    // Row and column i are no part of the update: they can be cleared first.
    clear(i);
    const bool next = i < n && d(i + 1) != 0.0;
    if (!next) {
      // z(k, j) = z(k, j) - g(j) z(k, i).
      for (int k = 1; k <= l; ++k) {
        double* t = col(k);
        const double vk = v[k];
        lanes_for<V>(
            1, l + 1, [&]<class T>(int j) __attribute__((always_inline)) {
              T x, gj, vv;
              load(x, t + j), load(gj, g + j), splat(vv, vk);
              store(t + j, x - gj * vv);
            });
      }
      have_g = false;
      continue;
    }
    // The same, and g of step i + 1: gn(j) = sum_k z(i + 1, k) z(k, j) for
    // j, k <= i, from the updated columns, then the cleared column i.
    const double* un = col(i + 1);  // z(i + 1, k) = zt(k, i + 1)
    for (int j = 1; j <= i; ++j) gn[j] = 0.0;
    for (int k = 1; k <= l; ++k) {
      double* t = col(k);
      const double vk = v[k], uk = un[k];
      lanes_for<V>(
          1, l + 1, [&]<class T>(int j) __attribute__((always_inline)) {
            T x, gj, vv, acc, uu;
            load(x, t + j), load(gj, g + j), splat(vv, vk);
            x = x - gj * vv;
            store(t + j, x);
            load(acc, gn + j), splat(uu, uk);
            store(gn + j, acc + uu * x);
          });
      gn[i] = gn[i] + uk * t[i];  // zt(i, k), cleared
    }
    {
      const double* t = col(i);
      const double uk = un[i];
      for (int j = 1; j <= i; ++j) gn[j] = gn[j] + uk * t[j];
    }
    std::swap(g, gn);
    have_g = true;
  }
  transpose(z, n);
}

void tred2_narrow(int n, rvec& d, rvec& e, rmat& z) { tred2_body<lanes::v2>(n, d, e, z); }

[[gnu::target("avx")]] void tred2_wide(int n, rvec& d, rvec& e, rmat& z) {
  tred2_body<lanes::v4>(n, d, e, z);
}

}  // namespace

int simd_width(int requested) {
  static const bool avx = __builtin_cpu_supports("avx");
  if (requested == 0) return avx ? 4 : 2;
  return requested == 4 && avx ? 4 : 2;
}

void tred2_width(int width, int n, rvec& d, rvec& e, rmat& z) {
  if (simd_width(width) == 4)
    tred2_wide(n, d, e, z);
  else
    tred2_narrow(n, d, e, z);
}

void tred2(int /*nm*/, int n, rvec& d, rvec& e, rmat& z) { tred2_width(0, n, d, e, z); }

namespace {

// The plane rotations of the QL sweeps, kept until z is needed: nothing in the
// iteration reads z. A batch is applied by blocks of rows (linalg/rotations).
class rotations {
 public:
  explicit rotations(int n) : n_(n), cap_(64 * n + 64), c_("tql2_c", cap_), s_("tql2_s", cap_) {}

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
                 s_.data());
    sweeps_.clear();
    used_ = 0;
  }

 private:
  int n_, cap_, used_ = 0;
  rvec c_, s_;
  std::vector<rotation_sweep> sweeps_;
};

}  // namespace

void tql2(int /*nm*/, int n, rvec& d, rvec& e, rmat& z, int& ierr) {
  constexpr double machep = 2.220446049250313e-16;  // 2^-52
  ierr = 0;
  if (n <= 1) return;
  rotations rot(n);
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
          rot.flush(z);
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
