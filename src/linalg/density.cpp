#include "linalg/density.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "core/parts.hpp"
#include "linalg/simd.hpp"

namespace tb {

namespace {

using lanes::load;
using lanes::splat;
using lanes::store;

// Tiles of MR (two vectors) x NR elements of both P and W.
constexpr int NR = 2;
// Panels of KC orbitals, MC rows and NC columns, as for the products
// (linalg/product.cpp): sized for the caches, without effect on the sums.
constexpr int KC = 256, MC = 128, NC = 256;

// One tile of P and W over a panel of kc orbitals: t = T(i, k) C(j, k), then
// P(i, j) + t and W(i, j) + t e_k, the order of the full accumulation.
template <class V>
[[gnu::always_inline]] inline void tile(int kc, const double* a, const double* b, const double* e,
                                        double* p, double* w, int ld, bool start, int mr, int nr) {
  constexpr int W = sizeof(V) / sizeof(double), MR = 2 * W;
  const bool full = mr == MR && nr == NR;
  double tp[NR][MR] = {}, tw[NR][MR] = {};
  V ap[NR][2], aw[NR][2];
  if (full && !start) {
    for (int j = 0; j < NR; ++j) {
      const std::ptrdiff_t o = static_cast<std::ptrdiff_t>(j) * ld;
      load(ap[j][0], p + o), load(ap[j][1], p + o + W);
      load(aw[j][0], w + o), load(aw[j][1], w + o + W);
    }
  } else {
    if (!start)
      for (int j = 0; j < nr; ++j)
        for (int i = 0; i < mr; ++i) {
          tp[j][i] = p[i + static_cast<std::ptrdiff_t>(j) * ld];
          tw[j][i] = w[i + static_cast<std::ptrdiff_t>(j) * ld];
        }
    for (int j = 0; j < NR; ++j) {
      load(ap[j][0], tp[j]), load(ap[j][1], tp[j] + W);
      load(aw[j][0], tw[j]), load(aw[j][1], tw[j] + W);
    }
  }
  for (int k = 0; k < kc; ++k) {
    V a0, a1, ek;
    load(a0, a + MR * k), load(a1, a + MR * k + W), splat(ek, e[k]);
    for (int j = 0; j < NR; ++j) {
      V bj;
      splat(bj, b[NR * k + j]);
      const V t0 = a0 * bj, t1 = a1 * bj;
      ap[j][0] = ap[j][0] + t0;
      ap[j][1] = ap[j][1] + t1;
      aw[j][0] = aw[j][0] + t0 * ek;
      aw[j][1] = aw[j][1] + t1 * ek;
    }
  }
  if (full) {
    for (int j = 0; j < NR; ++j) {
      const std::ptrdiff_t o = static_cast<std::ptrdiff_t>(j) * ld;
      store(p + o, ap[j][0]), store(p + o + W, ap[j][1]);
      store(w + o, aw[j][0]), store(w + o + W, aw[j][1]);
    }
    return;
  }
  for (int j = 0; j < NR; ++j) {
    store(tp[j], ap[j][0]), store(tp[j] + W, ap[j][1]);
    store(tw[j], aw[j][0]), store(tw[j] + W, aw[j][1]);
  }
  for (int j = 0; j < nr; ++j)
    for (int i = 0; i < mr; ++i) {
      p[i + static_cast<std::ptrdiff_t>(j) * ld] = tp[j][i];
      w[i + static_cast<std::ptrdiff_t>(j) * ld] = tw[j][i];
    }
}

// The lower triangle of columns [ja, jb) by tiles, rows from ja down. Each
// call packs the rows and columns it needs.
template <class V>
[[gnu::always_inline]] inline void lower_columns(int n, int doubly, int nocc, const rvec& eig_val,
                                                 const rmat& eig_vec, rmat& dens, rmat& edens,
                                                 int ja, int jb) {
  constexpr int MR = 2 * static_cast<int>(sizeof(V) / sizeof(double));
  if (jb <= ja) return;
  const double* C = eig_vec.data();
  const std::ptrdiff_t ld = n;
  // Factor of orbital k (from 0): 2 for the doubly occupied, 1 for the singly.
  auto occ = [&](int k) { return k < doubly ? 2.0 : 1.0; };
  const int kc_max = std::min(KC, nocc);
  rvec apack("apack", kc_max * ((std::min(MC, n - ja) + MR - 1) / MR * MR));
  rvec bpack("bpack", kc_max * ((std::min(NC, jb - ja) + NR - 1) / NR * NR));
  rvec epack("epack", kc_max);
  double* P = dens.data();
  double* W = edens.data();
  for (int j0 = ja; j0 < jb; j0 += NC) {
    const int nc = std::min(NC, jb - j0);
    for (int k0 = 0; k0 < nocc; k0 += KC) {
      const int kc = std::min(KC, nocc - k0);
      for (int k = 0; k < kc; ++k) epack(k + 1) = eig_val(k0 + k + 1);
      double* bp = bpack.data();
      for (int jr = 0; jr < nc; jr += NR, bp += NR * kc)
        for (int k = 0; k < kc; ++k)
          for (int j = 0; j < NR; ++j)
            bp[NR * k + j] = jr + j < nc ? C[(j0 + jr + j) + (k0 + k) * ld] : 0.0;
      for (int i0 = ja; i0 < n; i0 += MC) {
        const int mc = std::min(MC, n - i0);
        if (i0 + mc - 1 < j0) continue;
        double* ap = apack.data();
        for (int ir = 0; ir < mc; ir += MR, ap += MR * kc)
          for (int k = 0; k < kc; ++k) {
            const double f = occ(k0 + k);
            for (int i = 0; i < MR; ++i)
              ap[MR * k + i] = ir + i < mc ? f * C[(i0 + ir + i) + (k0 + k) * ld] : 0.0;
          }
        for (int jr = 0; jr < nc; jr += NR) {
          const int nr = std::min(NR, nc - jr);
          for (int ir = 0; ir < mc; ir += MR) {
            const int mr = std::min(MR, mc - ir);
            if (i0 + ir + mr - 1 < j0 + jr) continue;  // wholly above the diagonal
            const std::ptrdiff_t at = (i0 + ir) + (j0 + jr) * ld;
            tile<V>(kc, apack.data() + static_cast<std::ptrdiff_t>(ir) * kc,
                    bpack.data() + static_cast<std::ptrdiff_t>(jr) * kc, epack.data(), P + at,
                    W + at, n, k0 == 0, mr, nr);
          }
        }
      }
    }
  }
}

void lower_narrow(int n, int doubly, int nocc, const rvec& eig_val, const rmat& eig_vec, rmat& dens,
                  rmat& edens, int ja, int jb) {
  lower_columns<lanes::v2>(n, doubly, nocc, eig_val, eig_vec, dens, edens, ja, jb);
}

TB_AVX void lower_wide(int n, int doubly, int nocc, const rvec& eig_val, const rmat& eig_vec,
                       rmat& dens, rmat& edens, int ja, int jb) {
  lower_columns<lanes::v4>(n, doubly, nocc, eig_val, eig_vec, dens, edens, ja, jb);
}

// The upper triangle of columns [ja, jb) from the lower, by square tiles so
// that the rows read stay in cache: two 32 x 32 tiles of doubles (8 KiB each)
// fit L1 together. Callers cut ranges at multiples of 32, but any range works.
void mirror_columns(int n, double* P, double* W, int ja, int jb) {
  constexpr int T = 32;
  const std::ptrdiff_t ld = n;
  for (int j0 = ja; j0 < jb; j0 += T) {
    const int j1 = std::min(j0 + T, jb);
    for (int i0 = 0; i0 < j1; i0 += T)
      for (int j = j0; j < j1; ++j)
        for (int i = i0; i < std::min(i0 + T, j); ++i) {
          P[i + j * ld] = P[j + i * ld];
          W[i + j * ld] = W[j + i * ld];
        }
  }
}

// Least work for a thread, in multiply-adds of the tiles and in elements of
// the mirror; below them one thread is faster (the density benchmark;
// docs/performance.md, Grains). The mirror moves an element for far less than
// a multiply-add chain of the tiles costs, and a batch costs as much as many
// of either.
constexpr double grain = 3e5, mirror_grain = 5e4;

}  // namespace

// The lower triangle by tiles, then the mirror. The full accumulation is
// exactly symmetric: (2 C(i,k)) C(j,k) equals (2 C(j,k)) C(i,k), doubling
// being exact, and P(i, j), P(j, i) add the same terms in the same order.
// Threads take column ranges of nearly equal area: of the lower triangle for
// the tiles, of the upper one for the mirror, which starts when the lower
// triangle is complete.
void fill_density(int n, int doubly, int singly, const rvec& eig_val, const rmat& eig_vec,
                  rmat& dens, rmat& edens, int width, thread_pool* pool) {
  if (n < 1) return;
  const int nocc = std::min(n, doubly + singly);
  if (nocc < 1) {
    dens.fill(0.0);
    edens.fill(0.0);
    return;
  }
  const bool wide = simd_width(width) == 4;
  const double area = 0.5 * n * (n + 1.0);
  const int parts = parts_worth(pool, area * nocc, grain, (n + NR - 1) / NR);
  run_parts(pool, parts, [&](int k) {
    const int ja = triangle_part_begin(n, triangle::lower, NR, parts, k);
    const int jb = triangle_part_begin(n, triangle::lower, NR, parts, k + 1);
    if (wide)
      lower_wide(n, doubly, nocc, eig_val, eig_vec, dens, edens, ja, jb);
    else
      lower_narrow(n, doubly, nocc, eig_val, eig_vec, dens, edens, ja, jb);
  });
  mirror_density(n, dens, edens, pool);
}

void mirror_density(int n, rmat& dens, rmat& edens, thread_pool* pool) {
  const double area = 0.5 * n * (n + 1.0);
  const int mirror_parts = parts_worth(pool, area, mirror_grain, n);
  run_parts(pool, mirror_parts, [&](int k) {
    mirror_columns(n, dens.data(), edens.data(),
                   triangle_part_begin(n, triangle::upper, 32, mirror_parts, k),
                   triangle_part_begin(n, triangle::upper, 32, mirror_parts, k + 1));
  });
}

}  // namespace tb
