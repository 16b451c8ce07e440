// How the kernels cut their work between the threads of a pool. Only the speed
// depends on the cut: every output element is computed by one thread, with
// the operations and the order of the one-thread code.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/array.hpp"
#include "core/parallel.hpp"

namespace tb {

// The least work for a part: `grain`, or 1 on a pool that splits small work.
inline double grain_for(const thread_pool* pool, double grain) {
  return pool && pool->split_small_work() ? 1.0 : grain;
}

// The number of parts that `work` units are worth when each part should have
// at least `grain` of them (small work stays on one thread: starting threads
// would cost more than they save): at most the pool's threads and `most`,
// and 1 without a pool.
inline int parts_for(const thread_pool* pool, double work, double grain, int most) {
  if (!pool) return 1;
  grain = grain_for(pool, grain);
  const double by_work = grain > 0 ? std::floor(work / grain) : pool->size();
  const double p =
      std::min({by_work, static_cast<double>(pool->size()), static_cast<double>(most)});
  return p < 1 ? 1 : static_cast<int>(p);
}

// Calls fn(k) for every part k in [0, parts): on the pool when there are two
// or more, else on this thread.
template <class F>
void for_parts(thread_pool* pool, int parts, F&& fn) {
  if (parts <= 1 || !pool)
    fn(0);
  else
    pool->run(parts, [&fn](int k) { fn(k); });  // run() takes its callable as an rvalue
}

// Least elements a thread copies, scales or mirrors: about a nanosecond each,
// against some microseconds for a batch.
constexpr double copy_grain = 5e4;

// to = from (the same shape), by ranges of whole columns.
inline void copy_columns(thread_pool* pool, const rmat& from, rmat& to) {
  const int cols = from.cols();
  const std::size_t rows = static_cast<std::size_t>(from.rows());
  const int parts = parts_for(pool, static_cast<double>(from.count()), copy_grain, cols);
  for_parts(pool, parts, [&](int k) {
    const std::size_t b = rows * part_begin(cols, parts, k),
                      e = rows * part_begin(cols, parts, k + 1);
    std::copy(from.data() + b, from.data() + e, to.data() + b);
  });
}

// Where part k of `parts` begins when rows whose items start at start[0] = 0,
// start[1], ..., start[r] = total are cut into parts of about equal counts:
// the first row whose items start at or after total k / parts (r for k =
// parts). Parts may be empty.
inline int count_part(const std::vector<std::int64_t>& start, int parts, int k) {
  const std::int64_t at = start.back() * k / parts;
  return static_cast<int>(std::lower_bound(start.begin(), start.end() - 1, at) - start.begin());
}

// Where part k of `parts` begins when the columns [0, n) of a triangle are cut
// into parts of nearly equal area; column j holds j + 1 elements (the upper
// triangle with its diagonal) when `growing`, n - j (the lower) otherwise.
// The boundaries are multiples of `unit`, except the last (n), and never
// decrease with k; a part may be empty.
inline int triangle_part(int n, int parts, int k, bool growing, int unit) {
  if (k <= 0) return 0;
  if (k >= parts) return n;
  const double total = 0.5 * n * (n + 1.0), want = total * k / parts;
  // The area of columns [0, c) is c (c + 1) / 2 growing, total - m (m + 1) / 2
  // with m = n - c otherwise; c solves area = want.
  const double c = growing ? std::sqrt(2.0 * want + 0.25) - 0.5
                           : n - (std::sqrt(2.0 * (total - want) + 0.25) - 0.5);
  const int at = static_cast<int>(std::lround(c / unit)) * unit;
  return std::clamp(at, 0, n);
}

}  // namespace tb
