// How work is cut into parts for the threads of a pool (src/core/parallel.hpp),
// and how many parts it is worth. Only the speed depends on the cut: the
// callers compute every output element in one part, with the operations and
// the order of the one-thread code, and add nothing across parts.
//
// - How many: parts_worth (work against a grain), least_part_work.
// - Where part k begins: equal_part_begin (equal ranges), unit_part_begin
//   (equal ranges of whole units), count_part_begin (rows of given counts),
//   triangle_part_begin (columns of a triangle, by area). Each gives 0 for
//   k = 0 and the end for k = parts, never decreases with k, and may leave a
//   part empty.
// - Running them: run_parts, for_equal_ranges; item_queue for items taken
//   one at a time as threads come free.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/parallel.hpp"
#include "tbrelax/errors.hpp"

namespace tb {

// The least work for a part: `grain`, or 1 on a pool that splits small work
// (tests set it, to run the threaded paths on small inputs).
inline double least_part_work(const thread_pool* pool, double grain) {
  return pool && pool->split_small_work() ? 1.0 : grain;
}

// The number of parts that `work` units are worth when each part should have
// at least `grain` of them (small work stays on one thread: starting threads
// would cost more than they save): at most `most`, and at most `per_thread`
// parts a thread of the pool (more than one, for parts taken as threads come
// free); 1 without a pool.
inline int parts_worth(const thread_pool* pool, double work, double grain, int most,
                       int per_thread = 1) {
  if (!pool) return 1;
  grain = least_part_work(pool, grain);
  const double threads = static_cast<double>(pool->size()) * per_thread;
  const double by_work = grain > 0 ? std::floor(work / grain) : threads;
  const double p = std::min({by_work, threads, static_cast<double>(most)});
  return p < 1 ? 1 : static_cast<int>(p);
}

// Calls fn(k) for every part k in [0, parts): on the pool when there are two
// or more (threads take the parts as they come free), else on this thread.
// More than one part needs a pool (parts_worth gives 1 without one): that is
// an internal_error rather than parts left undone.
template <class F>
void run_parts(thread_pool* pool, int parts, F&& fn) {
  if (parts <= 0) return;
  if (parts == 1) {
    fn(0);
    return;
  }
  if (!pool) throw internal_error("run_parts: " + std::to_string(parts) + " parts and no pool");
  pool->run(parts, [&fn](int k) { fn(k); });  // run() takes its callable as an rvalue
}

// Where part k begins when [0, n) is cut into `parts` nearly equal ranges.
inline int equal_part_begin(int n, int parts, int k) {
  return static_cast<int>(static_cast<std::int64_t>(n) * k / parts);
}

// Where part k begins when [0, n) is cut into `parts` ranges of nearly equal
// numbers of whole units of `unit` items; the items past the last boundary,
// a short unit among them, go to the last part.
inline int unit_part_begin(int n, int unit, int parts, int k) {
  if (k >= parts) return n;
  return std::min(n, equal_part_begin((n + unit - 1) / unit, parts, k) * unit);
}

// Where part k begins when rows whose items start at start[0] = 0,
// start[1], ..., start[r] = total are cut into parts of about equal counts:
// the first row whose items start at or after total k / parts, and r for k =
// parts (so that trailing empty rows, too, are in the last part).
inline int count_part_begin(const std::vector<std::int64_t>& start, int parts, int k) {
  if (k >= parts) return static_cast<int>(start.size()) - 1;
  const std::int64_t at = start.back() * k / parts;
  return static_cast<int>(std::lower_bound(start.begin(), start.end() - 1, at) - start.begin());
}

// The columns of a triangle with its diagonal, of order n: column j (from 0)
// of the upper one holds j + 1 elements, of the lower one n - j.
enum class triangle { upper, lower };

// Where part k begins when the columns [0, n) of a triangle are cut into
// parts of nearly equal area. The boundaries are multiples of `unit`, except
// the last (n).
inline int triangle_part_begin(int n, triangle shape, int unit, int parts, int k) {
  if (k <= 0) return 0;
  if (k >= parts) return n;
  const double total = 0.5 * n * (n + 1.0), want = total * k / parts;
  // The area of columns [0, c) is c (c + 1) / 2 for the upper triangle,
  // total - m (m + 1) / 2 with m = n - c for the lower; c solves area = want.
  const double c = shape == triangle::upper ? std::sqrt(2.0 * want + 0.25) - 0.5
                                            : n - (std::sqrt(2.0 * (total - want) + 0.25) - 0.5);
  const int at = static_cast<int>(std::lround(c / unit)) * unit;
  return std::clamp(at, 0, n);
}

// Calls fn(begin, end) on nearly equal ranges that cover [0, n), one range
// per part that n items are worth at `grain` items a part (parts_worth), or
// once for the whole range on one part; never for n <= 0.
template <class F>
void for_equal_ranges(thread_pool* pool, int n, double grain, F&& fn) {
  if (n <= 0) return;
  const int parts = parts_worth(pool, n, grain, n);
  if (parts <= 1) {
    fn(0, n);
    return;
  }
  run_parts(pool, parts,
            [&](int k) { fn(equal_part_begin(n, parts, k), equal_part_begin(n, parts, k + 1)); });
}

// Items [0, count) taken one at a time by whichever thread asks next, so
// that threads that run faster take more (the cores of a shared machine
// differ in speed). Each item is taken once; close() hands out no more.
class item_queue {
 public:
  explicit item_queue(int count) : count_(count) {}
  item_queue(const item_queue&) = delete;
  item_queue& operator=(const item_queue&) = delete;

  // The next item in i; false when none is left.
  bool take(int& i) {
    i = next_.fetch_add(1, std::memory_order_relaxed);
    return i < count_;
  }
  // No item is handed out any more (a thread failed: the others stop soon).
  void close() { next_.store(count_, std::memory_order_relaxed); }

 private:
  const int count_;
  std::atomic<int> next_{0};
};

}  // namespace tb
