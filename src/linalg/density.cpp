#include "linalg/density.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace tb {

namespace {

using v2 = double __attribute__((vector_size(16)));

constexpr int MR = 4, NR = 2;
constexpr int KC = 256, MC = 128, NC = 256;

inline v2 load2(const double* p) {
  v2 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store2(double* p, v2 v) { std::memcpy(p, &v, sizeof v); }

// One tile of P and W over a panel of kc orbitals: t = T(i, k) C(j, k), then
// P(i, j) + t and W(i, j) + t e_k, the order of the full accumulation.
void tile(int kc, const double* a, const double* b, const double* e, double* p, double* w, int ld,
          bool start, int mr, int nr) {
  v2 ap[NR][2], aw[NR][2];
  double tp[NR][MR] = {}, tw[NR][MR] = {};
  if (!start)
    for (int j = 0; j < nr; ++j)
      for (int i = 0; i < mr; ++i) {
        tp[j][i] = p[i + static_cast<std::ptrdiff_t>(j) * ld];
        tw[j][i] = w[i + static_cast<std::ptrdiff_t>(j) * ld];
      }
  for (int j = 0; j < NR; ++j) {
    ap[j][0] = load2(tp[j]), ap[j][1] = load2(tp[j] + 2);
    aw[j][0] = load2(tw[j]), aw[j][1] = load2(tw[j] + 2);
  }
  for (int k = 0; k < kc; ++k) {
    const v2 a0 = load2(a + MR * k), a1 = load2(a + MR * k + 2);
    const v2 ek = load2(e + 2 * k);
    for (int j = 0; j < NR; ++j) {
      const v2 bj = load2(b + 2 * NR * k + 2 * j);
      const v2 t0 = a0 * bj, t1 = a1 * bj;
      ap[j][0] = ap[j][0] + t0;
      ap[j][1] = ap[j][1] + t1;
      aw[j][0] = aw[j][0] + t0 * ek;
      aw[j][1] = aw[j][1] + t1 * ek;
    }
  }
  for (int j = 0; j < NR; ++j) {
    store2(tp[j], ap[j][0]), store2(tp[j] + 2, ap[j][1]);
    store2(tw[j], aw[j][0]), store2(tw[j] + 2, aw[j][1]);
  }
  for (int j = 0; j < nr; ++j)
    for (int i = 0; i < mr; ++i) {
      p[i + static_cast<std::ptrdiff_t>(j) * ld] = tp[j][i];
      w[i + static_cast<std::ptrdiff_t>(j) * ld] = tw[j][i];
    }
}

}  // namespace

// The lower triangle by tiles, then the mirror. The full accumulation is
// exactly symmetric: (2 C(i,k)) C(j,k) equals (2 C(j,k)) C(i,k), doubling
// being exact, and P(i, j), P(j, i) add the same terms in the same order.
void fill_density(int n, int el_count, const rvec& eig_val, const rmat& eig_vec, rmat& dens,
                  rmat& edens) {
  if (n < 1) return;
  const int nocc = std::min(n, (el_count + 1) / 2);
  if (nocc < 1) {
    dens.fill(0.0);
    edens.fill(0.0);
    return;
  }
  const double* C = eig_vec.data();
  const std::ptrdiff_t ld = n;
  // Factor of orbital k: 2 for the doubly occupied, 1 for an odd last one.
  auto occ = [&](int k) { return 2 * (k + 1) <= el_count ? 2.0 : 1.0; };
  const int kc_max = std::min(KC, nocc);
  rvec apack("apack", kc_max * ((std::min(MC, n) + MR - 1) / MR * MR));
  rvec bpack("bpack", 2 * kc_max * ((std::min(NC, n) + NR - 1) / NR * NR));
  rvec epack("epack", 2 * kc_max);
  double* P = dens.data();
  double* W = edens.data();
  for (int j0 = 0; j0 < n; j0 += NC) {
    const int nc = std::min(NC, n - j0);
    for (int k0 = 0; k0 < nocc; k0 += KC) {
      const int kc = std::min(KC, nocc - k0);
      for (int k = 0; k < kc; ++k) epack(2 * k + 1) = epack(2 * k + 2) = eig_val(k0 + k + 1);
      double* bp = bpack.data();
      for (int jr = 0; jr < nc; jr += NR, bp += 2 * NR * kc)
        for (int k = 0; k < kc; ++k)
          for (int j = 0; j < NR; ++j) {
            const double v = jr + j < nc ? C[(j0 + jr + j) + (k0 + k) * ld] : 0.0;
            bp[2 * NR * k + 2 * j] = bp[2 * NR * k + 2 * j + 1] = v;
          }
      for (int i0 = 0; i0 < n; i0 += MC) {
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
            tile(kc, apack.data() + static_cast<std::ptrdiff_t>(ir) * kc,
                 bpack.data() + static_cast<std::ptrdiff_t>(2 * jr) * kc, epack.data(), P + at,
                 W + at, n, k0 == 0, mr, nr);
          }
        }
      }
    }
  }
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i < j; ++i) {
      dens(i, j) = dens(j, i);
      edens(i, j) = edens(j, i);
    }
}

}  // namespace tb
