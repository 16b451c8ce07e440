#include "linalg/tiled.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "linalg/blas.hpp"
#include "linalg/density.hpp"

namespace tb {

namespace {

constexpr int tb_ = solver_tile;
constexpr double one = 1.0, minus_one = -1.0;

int tiles_of(int n) { return (n + tb_ - 1) / tb_; }
int tile_size(int n, int i) { return std::min(tb_, n - i * tb_); }
double* at(double* a, int lda, int i, int j) {
  return a + static_cast<std::ptrdiff_t>(i) * tb_ + static_cast<std::ptrdiff_t>(j) * tb_ * lda;
}

// The k-th pair (i, j), j <= i, of the lower triangle of m x m tiles, row by row.
void lower_pair(int k, int& i, int& j) {
  i = 0;
  while ((i + 1) * (i + 2) / 2 <= k) ++i;
  j = k - i * (i + 1) / 2;
}

}  // namespace

// Right-looking: at step k the diagonal tile on this thread, then the tiles
// below it, then the trailing tiles, each tile's updates in the order of k.
int tiled_cholesky(int n, double* a, int lda, thread_pool* pool) {
  const int nt = tiles_of(n);
  for (int k = 0; k < nt; ++k) {
    const int kk = tile_size(n, k);
    int info = 0;
    dpotrf_("L", &kk, at(a, lda, k, k), &lda, &info, 1);
    if (info > 0) return k * tb_ + info;
    const int m = nt - k - 1;
    each_tile(pool, m, [&](int q) {
      const int i = k + 1 + q, mi = tile_size(n, i);
      dtrsm_("R", "L", "T", "N", &mi, &kk, &one, at(a, lda, k, k), &lda, at(a, lda, i, k), &lda, 1,
             1, 1, 1);
    });
    each_tile(pool, m * (m + 1) / 2, [&](int q) {
      int ii = 0, jj = 0;
      lower_pair(q, ii, jj);
      const int i = k + 1 + ii, j = k + 1 + jj, mi = tile_size(n, i), mj = tile_size(n, j);
      if (i == j)
        dsyrk_("L", "N", &mi, &kk, &minus_one, at(a, lda, i, k), &lda, &one, at(a, lda, i, i), &lda,
               1, 1);
      else
        dgemm_("N", "T", &mi, &mj, &kk, &minus_one, at(a, lda, i, k), &lda, at(a, lda, j, k), &lda,
               &one, at(a, lda, i, j), &lda, 1, 1);
    });
  }
  return 0;
}

// Y = L^-1 H by column tiles, then C = Y L^-T by row tiles: row tile I of C
// up to its diagonal needs Y's row tile up to the same column alone, so the
// second solve costs a third of the first (4/3 n^3 in all), and every tile
// is one thread's.
void tiled_standard_form(int n, const double* l, int ldl, const double* h, int ldh, double* c,
                         int ldc, thread_pool* pool) {
  const int nt = tiles_of(n);
  each_tile(pool, nt, [&](int q) {
    const int j0 = q * tb_, w = tile_size(n, q);
    // The columns of H from its lower triangle: rows above the tile from
    // the tile's rows of the columns before it.
    for (int i = 0; i < j0; ++i) {
      const double* from = h + static_cast<std::ptrdiff_t>(i) * ldh + j0;
      for (int j = 0; j < w; ++j) c[i + static_cast<std::ptrdiff_t>(j0 + j) * ldc] = from[j];
    }
    for (int j = j0; j < j0 + w; ++j) {
      const double* col = h + static_cast<std::ptrdiff_t>(j) * ldh;
      double* to = c + static_cast<std::ptrdiff_t>(j) * ldc;
      for (int i = j0; i < j; ++i) to[i] = h[j + static_cast<std::ptrdiff_t>(i) * ldh];
      std::copy(col + j, col + n, to + j);
    }
    dtrsm_("L", "L", "N", "N", &n, &w, &one, l, &ldl, c + static_cast<std::ptrdiff_t>(j0) * ldc,
           &ldc, 1, 1, 1, 1);
  });
  // The costliest row tiles (the last) first.
  each_tile(pool, nt, [&](int q) {
    const int i = nt - 1 - q, mi = tile_size(n, i), cols = i * tb_ + mi;
    dtrsm_("R", "L", "T", "N", &mi, &cols, &one, l, &ldl, c + static_cast<std::ptrdiff_t>(i) * tb_,
           &ldc, 1, 1, 1, 1);
  });
}

void tiled_back_solve(int n, int m, const double* l, int ldl, double* z, int ldz,
                      thread_pool* pool) {
  each_tile(pool, tiles_of(m), [&](int q) {
    const int w = tile_size(m, q);
    dtrsm_("L", "L", "T", "N", &n, &w, &one, l, &ldl,
           z + static_cast<std::ptrdiff_t>(q) * tb_ * ldz, &ldz, 1, 1, 1, 1);
  });
}

// By column tiles, the longest first (threads take them as they come free):
// a tile's W is C's rows times a copy of the column tile's rows scaled by
// f_k e_k, its P two products over the doubly and the singly occupied.
// Diagonal tiles are whole products; the mirror then sets the upper triangle.
void tiled_density(int n, int doubly, int singly, const rvec& eig_val, const rmat& eig_vec,
                   rmat& dens, rmat& edens, thread_pool* pool) {
  if (n < 1) return;
  const int nocc = std::min(n, doubly + singly), nd = std::min(doubly, nocc), ns = nocc - nd;
  if (nocc < 1) {
    dens.fill(0.0);
    edens.fill(0.0);
    return;
  }
  constexpr int T = solver_tile;
  const int tiles = tiles_of(n);
  const std::ptrdiff_t ld = n;
  const double* C = eig_vec.data();
  double* P = dens.data();
  double* W = edens.data();
  each_tile(pool, tiles, [&](int q) {
    const int j0 = q * T, mj = std::min(T, n - j0), rows = n - j0;
    std::vector<double> scaled(static_cast<std::size_t>(mj) * nocc);
    for (int k = 0; k < nocc; ++k) {
      const double f = (k < nd ? 2.0 : 1.0) * eig_val(k + 1);
      const double* from = C + j0 + k * ld;
      double* to = scaled.data() + static_cast<std::ptrdiff_t>(k) * mj;
      for (int r = 0; r < mj; ++r) to[r] = f * from[r];
    }
    const double two = 2.0, zero = 0.0;
    const int ldi = n;
    double* p = P + j0 + j0 * ld;
    double* w = W + j0 + j0 * ld;
    if (nd > 0)
      dgemm_("N", "T", &rows, &mj, &nd, &two, C + j0, &ldi, C + j0, &ldi, &zero, p, &ldi, 1, 1);
    if (ns > 0)
      dgemm_("N", "T", &rows, &mj, &ns, &one, C + j0 + nd * ld, &ldi, C + j0 + nd * ld, &ldi,
             nd > 0 ? &one : &zero, p, &ldi, 1, 1);
    dgemm_("N", "T", &rows, &mj, &nocc, &one, C + j0, &ldi, scaled.data(), &mj, &zero, w, &ldi, 1,
           1);
  });
  mirror_density(n, dens, edens, pool);
}

}  // namespace tb
