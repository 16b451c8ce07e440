#include "electronic/blocks.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/parts.hpp"
#include "integrals/overlap.hpp"

namespace tb {

namespace {

// x(a) - x(b) is exactly -(x(b) - x(a)), so the order of the pair does not
// change a bit of r.
double pair_distance(const coords& s, int a, int b) {
  const double dx = s.x(a) - s.x(b), dy = s.y(a) - s.y(b), dz = s.z(a) - s.z(b);
  return std::sqrt((dx * dx + dy * dy) + dz * dz);
}

}  // namespace

template <class Out>
double s_block_to(const state& s, const coords& at, Out smat, int a, int b, int oa, int ob) {
  const int ta = s.at_type(a), tb = s.at_type(b);
  if (a == b) {
    const int k = norb(ta);
    for (int j = 0; j < k; ++j)
      for (int i = 0; i < k; ++i) smat(oa + i, ob + j) = i == j ? 1.0 : 0.0;
    return 0.0;
  }
  const double r = pair_distance(at, a, b);
  const double c[3] = {(at.x(b) - at.x(a)) / r, (at.y(b) - at.y(a)) / r, (at.z(b) - at.z(a)) / r};

  if (ta == el_h && tb == el_h) {
    smat(oa, ob) = in1s1s(s, r);
  } else if (ta == el_h) {
    const h_heavy_overlaps o = h_heavy_pair(s, r, tb);
    smat(oa, ob) = o.s;
    const double I = o.p;
    for (int k = 0; k < 3; ++k) smat(oa, ob + 1 + k) = I * c[k];
  } else if (tb == el_h) {
    const h_heavy_overlaps o = h_heavy_pair(s, r, ta);
    smat(oa, ob) = o.s;
    const double I = o.p;
    for (int k = 0; k < 3; ++k) smat(oa + 1 + k, ob) = -I * c[k];
  } else {
    const heavy_pair_overlaps o = heavy_pair(s, r, ta, tb);
    smat(oa, ob) = o.ss;
    const double I1 = o.sp, I2 = o.ps, sigma = o.sigma, pi = o.pi;
    for (int k = 0; k < 3; ++k) {
      smat(oa, ob + 1 + k) = I1 * c[k];
      smat(oa + 1 + k, ob) = -I2 * c[k];
    }
    for (int l = 0; l < 3; ++l)
      for (int k = 0; k < 3; ++k)
        smat(oa + 1 + k, ob + 1 + l) =
            k == l ? c[k] * c[k] * sigma + (1 - c[k] * c[k]) * pi : c[k] * c[l] * (sigma - pi);
  }
  return r;
}

template <class Out, class In>
void h_block_to(const state& s, Out hmat, In smat, int a, int b, int oa, int ob, double r) {
  const int ta = s.at_type(a), tb = s.at_type(b);
  const int na = norb(ta), nb = norb(tb);
  // An atom's own block has no distance factor; multiplying by 1 is exact.
  const double F = a == b ? 1.0 : distance_factor(s, ta, tb, r);
  for (int j = 0; j < nb; ++j) {
    const double ev = s.h(tb, j == 0 ? 1 : 2);
    for (int i = 0; i < na; ++i) {
      const double eu = s.h(ta, i == 0 ? 1 : 2);
      hmat(oa + i, ob + j) = 0.5 * (eu + ev) * smat(oa + i, ob + j) * F;
    }
  }
}

template double s_block_to(const state&, const coords&, to_matrix, int, int, int, int);
template double s_block_to(const state&, const coords&, to_strips, int, int, int, int);
template double s_block_to(const state&, const coords&, to_strips_transposed, int, int, int, int);
template void h_block_to(const state&, to_matrix, from_matrix, int, int, int, int, double);
template void h_block_to(const state&, to_strips, to_strips, int, int, int, int, double);
template void h_block_to(const state&, to_strips_transposed, to_strips_transposed, int, int, int,
                         int, double);

void s_block(const state& s, rmat& smat, int a, int b, int oa, int ob) {
  s_block_to(s, coords::of(s), to_matrix{smat}, a, b, oa, ob);
}

void h_block(const state& s, rmat& hmat, const rmat& smat, int a, int b, int oa, int ob) {
  h_block_to(s, to_matrix{hmat}, from_matrix{smat}, a, b, oa, ob,
             a == b ? 0.0 : pair_distance(coords::of(s), a, b));
}

void mirror_upper(rmat& m, thread_pool* pool) {
  const int n = m.cols();
  // Columns of the lower triangle by ranges: each entry is one copy.
  for_equal_ranges(pool, n, 64, [&](int c0, int c1) {
    for (int j = c0 + 1; j <= c1; ++j)
      for (int i = j + 1; i <= n; ++i) m(i, j) = m(j, i);
  });
}

namespace {

// Calls block(a, b, oa, ob) for every pair a <= b, by rows of blocks spread
// over the threads; each block is written by one thread alone. The rows are
// cut where the count of pairs is even (row a has N - a + 1), in more tasks
// than threads, so the threads take them as they get free.
template <class Block>
void each_block(const state& s, thread_pool* pool, Block&& block) {
  const int n_at = s.at_count;
  std::vector<int> first(static_cast<std::size_t>(n_at) + 2, 1);
  for (int a = 1; a <= n_at; ++a) first[a + 1] = first[a] + norb(s.at_type(a));
  const auto rows = [&](int a0, int a1) {
    for (int a = a0; a < a1; ++a)
      for (int b = a; b <= n_at; ++b) block(a, b, first[a], first[b]);
  };
  const int threads = pool ? pool->size() : 1;
  // Below about 64 atoms the blocks are too few to share: all of them cost
  // less than starting the threads (the build benchmark; docs/performance.md,
  // Grains).
  if (threads == 1 || n_at < least_part_work(pool, 64)) return rows(1, n_at + 1);
  const int tasks = std::min(n_at, 4 * threads);
  // start[a - 1]: the pairs of the rows before row a.
  std::vector<std::int64_t> start(static_cast<std::size_t>(n_at) + 1, 0);
  for (int a = 1; a <= n_at; ++a) start[a] = start[a - 1] + (n_at - a + 1);
  run_parts(pool, tasks, [&](int k) {
    rows(1 + count_part_begin(start, tasks, k), 1 + count_part_begin(start, tasks, k + 1));
  });
}

}  // namespace

void build_s(const state& s, rmat& smat, thread_pool* pool) {
  smat.fill(0.0);
  each_block(s, pool, [&](int a, int b, int oa, int ob) { s_block(s, smat, a, b, oa, ob); });
  mirror_upper(smat, pool);
}

void build_h(const state& s, rmat& hmat, const rmat& smat, thread_pool* pool) {
  each_block(s, pool, [&](int a, int b, int oa, int ob) { h_block(s, hmat, smat, a, b, oa, ob); });
  mirror_upper(hmat, pool);
}

}  // namespace tb
