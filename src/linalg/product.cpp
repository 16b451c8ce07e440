#include "linalg/product.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "linalg/array.hpp"

namespace tb {

namespace {

using v2 = double __attribute__((vector_size(16)));

// Tile of MR x NR elements kept in registers across a panel of kc terms.
constexpr int MR = 4, NR = 4;
constexpr int KC = 256, MC = 128, NC = 256;

inline v2 load2(const double* p) {
  v2 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store2(double* p, v2 v) { std::memcpy(p, &v, sizeof v); }

// acc(i, j) = acc(i, j) + a(i, p) b(p, j) for p = 0..kc-1 in turn. The packed
// a holds MR values per p; the packed b holds each of its NR values twice.
inline void tile(int kc, const double* a, const double* b, double* c, int ldc, bool start, int mr,
                 int nr) {
  v2 acc[NR][2];
  if (start) {
    for (int j = 0; j < NR; ++j) acc[j][0] = acc[j][1] = v2{0.0, 0.0};
  } else if (mr == MR && nr == NR) {
    for (int j = 0; j < NR; ++j) {
      acc[j][0] = load2(c + static_cast<std::ptrdiff_t>(j) * ldc);
      acc[j][1] = load2(c + static_cast<std::ptrdiff_t>(j) * ldc + 2);
    }
  } else {
    double t[NR][MR] = {};
    for (int j = 0; j < nr; ++j)
      for (int i = 0; i < mr; ++i) t[j][i] = c[i + static_cast<std::ptrdiff_t>(j) * ldc];
    for (int j = 0; j < NR; ++j) acc[j][0] = load2(t[j]), acc[j][1] = load2(t[j] + 2);
  }
  for (int p = 0; p < kc; ++p) {
    const v2 a0 = load2(a + MR * p), a1 = load2(a + MR * p + 2);
    const double* bp = b + 2 * NR * p;
    for (int j = 0; j < NR; ++j) {
      const v2 bj = load2(bp + 2 * j);
      acc[j][0] = acc[j][0] + a0 * bj;
      acc[j][1] = acc[j][1] + a1 * bj;
    }
  }
  if (mr == MR && nr == NR) {
    for (int j = 0; j < NR; ++j) {
      store2(c + static_cast<std::ptrdiff_t>(j) * ldc, acc[j][0]);
      store2(c + static_cast<std::ptrdiff_t>(j) * ldc + 2, acc[j][1]);
    }
  } else {
    double t[NR][MR];
    for (int j = 0; j < NR; ++j) store2(t[j], acc[j][0]), store2(t[j] + 2, acc[j][1]);
    for (int j = 0; j < nr; ++j)
      for (int i = 0; i < mr; ++i) c[i + static_cast<std::ptrdiff_t>(j) * ldc] = t[j][i];
  }
}

// Packs B(p0.., j0..) for kc terms and nc columns: per group of NR columns,
// per p, each value twice. Missing columns are zeros (their sums are dropped).
void pack_b(const double* b, int ldb, int p0, int kc, int j0, int nc, double* out) {
  for (int jr = 0; jr < nc; jr += NR) {
    for (int p = 0; p < kc; ++p)
      for (int j = 0; j < NR; ++j) {
        const double v =
            jr + j < nc ? b[(p0 + p) + static_cast<std::ptrdiff_t>(j0 + jr + j) * ldb] : 0.0;
        out[2 * NR * p + 2 * j] = v;
        out[2 * NR * p + 2 * j + 1] = v;
      }
    out += 2 * NR * kc;
  }
}

// Packs rows i0.. of A (or of A^T when trans) for kc terms: MR values per p.
void pack_a(const double* a, int lda, bool trans, int i0, int mc, int p0, int kc, double* out) {
  for (int ir = 0; ir < mc; ir += MR) {
    for (int p = 0; p < kc; ++p)
      for (int i = 0; i < MR; ++i) {
        const int row = i0 + ir + i, col = p0 + p;
        double v = 0.0;
        if (ir + i < mc)
          v = trans ? a[col + static_cast<std::ptrdiff_t>(row) * lda]
                    : a[row + static_cast<std::ptrdiff_t>(col) * lda];
        out[MR * p + i] = v;
      }
    out += MR * kc;
  }
}

// The blocked loops. Panels of k are taken in ascending order and each tile
// continues from the sums the previous panel stored, so every element adds
// its terms in k ascending from +0. keep(i0, j0) says whether a tile is wanted.
template <class Keep>
void product(bool trans, int m, int n, int kk, const double* a, int lda, const double* b, int ldb,
             double* c, int ldc, Keep keep) {
  if (m <= 0 || n <= 0) return;
  if (kk <= 0) {
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < m; ++i) c[i + static_cast<std::ptrdiff_t>(j) * ldc] = 0.0;
    return;
  }
  const int kc_max = std::min(KC, kk);
  const int nc_max = std::min(NC, n), mc_max = std::min(MC, m);
  rvec bpack("bpack", 2 * kc_max * ((nc_max + NR - 1) / NR * NR));
  rvec apack("apack", kc_max * ((mc_max + MR - 1) / MR * MR));
  for (int j0 = 0; j0 < n; j0 += NC) {
    const int nc = std::min(NC, n - j0);
    for (int p0 = 0; p0 < kk; p0 += KC) {
      const int kc = std::min(KC, kk - p0);
      pack_b(b, ldb, p0, kc, j0, nc, bpack.data());
      for (int i0 = 0; i0 < m; i0 += MC) {
        const int mc = std::min(MC, m - i0);
        if (!keep(i0, j0 + nc - 1)) continue;
        pack_a(a, lda, trans, i0, mc, p0, kc, apack.data());
        for (int jr = 0; jr < nc; jr += NR) {
          const int nr = std::min(NR, nc - jr);
          for (int ir = 0; ir < mc; ir += MR) {
            const int mr = std::min(MR, mc - ir);
            if (!keep(i0 + ir, j0 + jr + nr - 1)) continue;
            tile(kc, apack.data() + static_cast<std::ptrdiff_t>(ir) * kc,
                 bpack.data() + static_cast<std::ptrdiff_t>(2 * jr) * kc,
                 c + (i0 + ir) + static_cast<std::ptrdiff_t>(j0 + jr) * ldc, ldc, p0 == 0, mr, nr);
          }
        }
      }
    }
  }
}

}  // namespace

void product_nn(int m, int n, int kk, const double* a, int lda, const double* b, int ldb, double* c,
                int ldc) {
  product(false, m, n, kk, a, lda, b, ldb, c, ldc, [](int, int) { return true; });
}

void product_tn_upper(int n, int kk, const double* a, int lda, const double* b, int ldb, double* c,
                      int ldc) {
  // A tile is wanted when its first row is at or above its last column.
  product(true, n, n, kk, a, lda, b, ldb, c, ldc, [](int i0, int j1) { return i0 <= j1; });
}

}  // namespace tb
