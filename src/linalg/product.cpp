#include "linalg/product.hpp"

#include <algorithm>
#include <cstddef>

#include "core/array.hpp"
#include "core/parts.hpp"
#include "linalg/simd.hpp"

namespace tb {

namespace {

using lanes::load;
using lanes::splat;
using lanes::store;

// Tiles of MR x NR elements, MR = two vectors, kept in registers across a
// panel of kc terms.
constexpr int NR = 4;
// Panels: KC terms deep (a packed KC x MC block of A, 256 KiB, stays in L2),
// MC rows of A and NC columns of B per packing. Only the speed depends on
// them: every element still adds its terms with k ascending from +0.
constexpr int KC = 256, MC = 128, NC = 256;

// With two doubles per vector the packed B holds each value twice, so that a
// plain load gives the pair; with four, a broadcast load does it.
template <class V>
constexpr int copies() {
  return sizeof(V) == 16 ? 2 : 1;
}

// acc(i, j) = acc(i, j) + a(i, p) b(p, j) for p = 0..kc-1 in turn.
template <class V>
[[gnu::always_inline]] inline void tile(int kc, const double* a, const double* b, double* c,
                                        int ldc, bool start, int mr, int nr) {
  constexpr int W = sizeof(V) / sizeof(double), MR = 2 * W, D = copies<V>();
  const bool full = mr == MR && nr == NR;
  double t[NR][MR] = {};
  V acc[NR][2];
  if (full && !start) {
    for (int j = 0; j < NR; ++j) {
      const double* cj = c + static_cast<std::ptrdiff_t>(j) * ldc;
      load(acc[j][0], cj), load(acc[j][1], cj + W);
    }
  } else {
    if (!start)
      for (int j = 0; j < nr; ++j)
        for (int i = 0; i < mr; ++i) t[j][i] = c[i + static_cast<std::ptrdiff_t>(j) * ldc];
    for (int j = 0; j < NR; ++j) load(acc[j][0], t[j]), load(acc[j][1], t[j] + W);
  }
  for (int p = 0; p < kc; ++p) {
    V a0, a1;
    load(a0, a + MR * p), load(a1, a + MR * p + W);
    const double* bp = b + D * NR * p;
    for (int j = 0; j < NR; ++j) {
      V bj;
      if constexpr (D == 2)
        load(bj, bp + 2 * j);
      else
        splat(bj, bp[j]);
      acc[j][0] = acc[j][0] + a0 * bj;
      acc[j][1] = acc[j][1] + a1 * bj;
    }
  }
  if (full) {
    for (int j = 0; j < NR; ++j) {
      double* cj = c + static_cast<std::ptrdiff_t>(j) * ldc;
      store(cj, acc[j][0]), store(cj + W, acc[j][1]);
    }
    return;
  }
  for (int j = 0; j < NR; ++j) store(t[j], acc[j][0]), store(t[j] + W, acc[j][1]);
  for (int j = 0; j < nr; ++j)
    for (int i = 0; i < mr; ++i) c[i + static_cast<std::ptrdiff_t>(j) * ldc] = t[j][i];
}

// The blocked loops. Panels of k are taken in ascending order and each tile
// continues from the sums the previous panel stored, so every element adds
// its terms in k ascending from +0. keep(i0, j1) says whether a tile with
// first row i0 and last column j1 is wanted. A is read transposed when trans.
template <class V, class Keep>
[[gnu::always_inline]] inline void product(bool trans, int m, int n, int kk, const double* a,
                                           int lda, const double* b, int ldb, double* c, int ldc,
                                           Keep keep) {
  constexpr int W = sizeof(V) / sizeof(double), MR = 2 * W, D = copies<V>();
  if (m <= 0 || n <= 0) return;
  if (kk <= 0) {
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < m; ++i) c[i + static_cast<std::ptrdiff_t>(j) * ldc] = 0.0;
    return;
  }
  const int kc_max = std::min(KC, kk);
  const int nc_max = std::min(NC, n), mc_max = std::min(MC, m);
  rvec bpack("bpack", D * kc_max * ((nc_max + NR - 1) / NR * NR));
  rvec apack("apack", kc_max * ((mc_max + MR - 1) / MR * MR));
  for (int j0 = 0; j0 < n; j0 += NC) {
    const int nc = std::min(NC, n - j0);
    for (int p0 = 0; p0 < kk; p0 += KC) {
      const int kc = std::min(KC, kk - p0);
      // B(p0.., j0..): per group of NR columns, per p; missing columns are
      // zeros, whose sums are never stored.
      double* out = bpack.data();
      for (int jr = 0; jr < nc; jr += NR, out += D * NR * kc)
        for (int p = 0; p < kc; ++p)
          for (int j = 0; j < NR; ++j) {
            const double v =
                jr + j < nc ? b[(p0 + p) + static_cast<std::ptrdiff_t>(j0 + jr + j) * ldb] : 0.0;
            for (int q = 0; q < D; ++q) out[D * NR * p + D * j + q] = v;
          }
      for (int i0 = 0; i0 < m; i0 += MC) {
        const int mc = std::min(MC, m - i0);
        if (!keep(i0, j0 + nc - 1)) continue;
        double* ap = apack.data();
        for (int ir = 0; ir < mc; ir += MR, ap += MR * kc)
          for (int p = 0; p < kc; ++p)
            for (int i = 0; i < MR; ++i) {
              const std::ptrdiff_t row = i0 + ir + i, col = p0 + p;
              ap[MR * p + i] = ir + i >= mc ? 0.0 : trans ? a[col + row * lda] : a[row + col * lda];
            }
        for (int jr = 0; jr < nc; jr += NR) {
          const int nr = std::min(NR, nc - jr);
          for (int ir = 0; ir < mc; ir += MR) {
            const int mr = std::min(MR, mc - ir);
            if (!keep(i0 + ir, j0 + jr + nr - 1)) continue;
            tile<V>(kc, apack.data() + static_cast<std::ptrdiff_t>(ir) * kc,
                    bpack.data() + static_cast<std::ptrdiff_t>(D * jr) * kc,
                    c + (i0 + ir) + static_cast<std::ptrdiff_t>(j0 + jr) * ldc, ldc, p0 == 0, mr,
                    nr);
          }
        }
      }
    }
  }
}

// keep(i0, j1) gets the coordinates within a part; i_off and j_off are where
// the part begins in the whole product.
struct all_tiles {
  int i_off = 0, j_off = 0;
  bool operator()(int, int) const { return true; }
};
// A tile is wanted when its first row is at or above its last column.
struct upper_tiles {
  int i_off = 0, j_off = 0;
  bool operator()(int i0, int j1) const { return i_off + i0 <= j_off + j1; }
};

template <class Keep>
void product_narrow(bool trans, int m, int n, int kk, const double* a, int lda, const double* b,
                    int ldb, double* c, int ldc, Keep keep) {
  product<lanes::v2>(trans, m, n, kk, a, lda, b, ldb, c, ldc, keep);
}

template <class Keep>
TB_AVX void product_wide(bool trans, int m, int n, int kk, const double* a, int lda,
                         const double* b, int ldb, double* c, int ldc, Keep keep) {
  product<lanes::v4>(trans, m, n, kk, a, lda, b, ldb, c, ldc, keep);
}

// Rows [i0, i1) and columns [j0, j1) of the product as a product of their own:
// each part packs the rows of A and the columns of B it needs.
template <class Keep>
void part(int width, bool trans, int i0, int i1, int j0, int j1, int kk, const double* a, int lda,
          const double* b, int ldb, double* c, int ldc) {
  if (i1 <= i0 || j1 <= j0) return;
  const double* ap = trans ? a + static_cast<std::ptrdiff_t>(i0) * lda : a + i0;
  const double* bp = b + static_cast<std::ptrdiff_t>(j0) * ldb;
  double* cp = c + i0 + static_cast<std::ptrdiff_t>(j0) * ldc;
  const Keep keep{i0, j0};
  if (simd_width(width) == 4)
    product_wide<Keep>(trans, i1 - i0, j1 - j0, kk, ap, lda, bp, ldb, cp, ldc, keep);
  else
    product_narrow<Keep>(trans, i1 - i0, j1 - j0, kk, ap, lda, bp, ldb, cp, ldc, keep);
}

// Parts are cut at whole tiles of either width: 8 rows, 4 columns.
constexpr int unit_rows = 8, unit_cols = NR;

// Least work for a thread, in multiply-adds; below it one thread is faster
// (the product_nn benchmark; docs/performance.md, Grains): glycine and
// octane (n = 25, 50) keep their products on one thread.
constexpr double grain = 1e5;

}  // namespace

// A grid of pr x pc parts, pr pc at most the parts the work is worth, whose
// largest part is smallest (of equal ones, the one of least rows plus columns
// to pack).
void product_nn(int m, int n, int kk, const double* a, int lda, const double* b, int ldb, double* c,
                int ldc, int width, thread_pool* pool) {
  if (m <= 0 || n <= 0) return;
  const int mu = (m + unit_rows - 1) / unit_rows, nu = (n + unit_cols - 1) / unit_cols;
  const int parts = parts_worth(pool, static_cast<double>(m) * n * kk, grain, mu * nu);
  int pr = 1, pc = 1;
  double best_area = -1, best_edge = 0;
  for (int r = 1; r <= std::min(parts, mu); ++r) {
    const int q = std::min(parts / r, nu);
    const double rows = static_cast<double>((mu + r - 1) / r), cols = (nu + q - 1) / q;
    const double area = rows * cols, edge = rows * unit_rows + cols * unit_cols;
    if (best_area < 0 || area < best_area || (area == best_area && edge < best_edge))
      pr = r, pc = q, best_area = area, best_edge = edge;
  }
  run_parts(pool, pr * pc, [&](int k) {
    const int r = k / pc, q = k % pc;
    part<all_tiles>(width, false, unit_part_begin(m, unit_rows, pr, r),
                    unit_part_begin(m, unit_rows, pr, r + 1), unit_part_begin(n, unit_cols, pc, q),
                    unit_part_begin(n, unit_cols, pc, q + 1), kk, a, lda, b, ldb, c, ldc);
  });
}

// Column ranges of nearly equal area of the upper triangle, each with the rows
// down to its last column.
void product_tn_upper(int n, int kk, const double* a, int lda, const double* b, int ldb, double* c,
                      int ldc, int width, thread_pool* pool) {
  if (n <= 0) return;
  const int parts = parts_worth(pool, 0.5 * n * (n + 1.0) * kk, grain, (n + NR - 1) / NR);
  run_parts(pool, parts, [&](int k) {
    const int j0 = triangle_part_begin(n, triangle::upper, unit_cols, parts, k);
    const int j1 = triangle_part_begin(n, triangle::upper, unit_cols, parts, k + 1);
    part<upper_tiles>(width, true, 0, j1, j0, j1, kk, a, lda, b, ldb, c, ldc);
  });
}

}  // namespace tb
