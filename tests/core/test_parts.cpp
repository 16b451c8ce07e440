// How work is cut into parts: every cut covers its span once, in order, and
// balances what it promises (items, whole units, counts, triangle area);
// small work stays on one part; items of a queue go out once each, on any
// number of threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/parts.hpp"

namespace {

// The boundaries begin(0) .. begin(parts) of a cut.
template <class Begin>
std::vector<int> cut(int parts, Begin&& begin) {
  std::vector<int> b;
  for (int k = 0; k <= parts; ++k) b.push_back(begin(k));
  return b;
}

// From 0 to end, never decreasing.
void expect_covers(const std::vector<int>& b, int end) {
  EXPECT_EQ(b.front(), 0);
  EXPECT_EQ(b.back(), end);
  for (std::size_t k = 1; k < b.size(); ++k) EXPECT_LE(b[k - 1], b[k]) << "part " << k - 1;
}

}  // namespace

TEST(PartCuts, EqualAndUnitRangesCoverAndBalance) {
  for (int n : {0, 1, 7, 8, 9, 100, 1001})
    for (int parts : {1, 2, 3, 8, 15}) {
      SCOPED_TRACE("n " + std::to_string(n) + ", parts " + std::to_string(parts));
      const auto eq = cut(parts, [&](int k) { return tb::equal_part_begin(n, parts, k); });
      expect_covers(eq, n);
      for (int k = 0; k < parts; ++k) EXPECT_LE(std::abs((eq[k + 1] - eq[k]) - n / parts), 1);
      for (int unit : {1, 8, 24}) {
        const auto u = cut(parts, [&](int k) { return tb::unit_part_begin(n, unit, parts, k); });
        expect_covers(u, n);
        const int units = (n + unit - 1) / unit;
        for (int k = 0; k < parts; ++k) {
          if (u[k + 1] < n) {
            EXPECT_EQ(u[k + 1] % unit, 0) << "part " << k;
          }
          // Whole units a part: the equal cut of the units (the last may be short).
          const int whole = (u[k + 1] - u[k] + unit - 1) / unit;
          EXPECT_LE(std::abs(whole - units / parts), 1) << "part " << k;
        }
      }
    }
}

// Rows of random counts (some empty): each part holds about total / parts
// items, off by less than one row.
TEST(PartCuts, CountsBalanceWithinOneRow) {
  std::mt19937 gen(7);
  for (int rows : {1, 2, 5, 40, 333}) {
    std::vector<std::int64_t> start(1, 0);
    std::int64_t widest = 0;
    for (int r = 0; r < rows; ++r) {
      const std::int64_t c = gen() % 4 == 0 ? 0 : gen() % 1000;
      widest = std::max(widest, c);
      start.push_back(start.back() + c);
    }
    for (int parts : {1, 2, 3, 8, 60}) {
      SCOPED_TRACE("rows " + std::to_string(rows) + ", parts " + std::to_string(parts));
      const auto b = cut(parts, [&](int k) { return tb::count_part_begin(start, parts, k); });
      expect_covers(b, rows);
      const double share = static_cast<double>(start.back()) / parts;
      for (int k = 0; k < parts; ++k)
        EXPECT_LE(std::abs(static_cast<double>(start[b[k + 1]] - start[b[k]]) - share),
                  widest + 1.0)
            << "part " << k;
    }
  }
}

// Column j of the upper triangle holds j + 1 elements, of the lower n - j:
// each part's area is total / parts, off by at most the columns that
// rounding to a unit moves.
TEST(PartCuts, TrianglesBalanceTheirArea) {
  for (const tb::triangle shape : {tb::triangle::upper, tb::triangle::lower})
    for (int n : {1, 5, 64, 400, 1001})
      for (int unit : {1, 4, 32})
        for (int parts : {1, 2, 3, 8, 15}) {
          SCOPED_TRACE("n " + std::to_string(n) + ", unit " + std::to_string(unit) + ", parts " +
                       std::to_string(parts) +
                       (shape == tb::triangle::upper ? ", upper" : ", lower"));
          const auto b =
              cut(parts, [&](int k) { return tb::triangle_part_begin(n, shape, unit, parts, k); });
          expect_covers(b, n);
          double total = 0;
          for (int j = 0; j < n; ++j) total += shape == tb::triangle::upper ? j + 1 : n - j;
          for (int k = 0; k < parts; ++k) {
            if (b[k + 1] < n) {
              EXPECT_EQ(b[k + 1] % unit, 0) << "part " << k;
            }
            double area = 0;
            for (int j = b[k]; j < b[k + 1]; ++j)
              area += shape == tb::triangle::upper ? j + 1 : n - j;
            EXPECT_LE(std::abs(area - total / parts), (unit + 1.0) * n) << "part " << k;
          }
        }
}

TEST(PartsWorth, WorkAgainstGrainCappedByThreadsAndMost) {
  tb::thread_pool pool(4), splitting(4);
  splitting.set_split_small_work(true);
  struct row {
    const char* what;
    const tb::thread_pool* pool;
    double work, grain;
    int most, per_thread, parts;
  };
  for (const row& r : {
           row{"no pool", nullptr, 1e9, 1, 100, 1, 1},
           row{"less than two grains", &pool, 199, 100, 100, 1, 1},
           row{"two grains", &pool, 200, 100, 100, 1, 2},
           row{"no more than threads", &pool, 1e9, 100, 100, 1, 4},
           row{"four a thread", &pool, 1e9, 100, 100, 4, 16},
           row{"no more than most", &pool, 1e9, 100, 3, 4, 3},
           row{"no work", &pool, 0, 100, 100, 1, 1},
           row{"no grain: every thread", &pool, 5, 0, 100, 1, 4},
           row{"small work split", &splitting, 3, 1e6, 100, 1, 3},
           row{"split, still at most most", &splitting, 3, 1e6, 2, 1, 2},
       }) {
    EXPECT_EQ(tb::parts_worth(r.pool, r.work, r.grain, r.most, r.per_thread), r.parts) << r.what;
  }
  EXPECT_EQ(tb::least_part_work(&pool, 64), 64);
  EXPECT_EQ(tb::least_part_work(&splitting, 64), 1);
  EXPECT_EQ(tb::least_part_work(nullptr, 64), 64);
}

TEST(EqualRanges, CoverTheSpanOnceAndKeepSmallWorkWhole) {
  tb::thread_pool pool(3), splitting(3);
  splitting.set_split_small_work(true);
  for (int n : {0, 1, 5, 100, 1001}) {
    for (tb::thread_pool* p : {&pool, &splitting}) {
      std::vector<int> hit(static_cast<std::size_t>(n), 0);
      std::atomic<int> calls{0};
      tb::for_equal_ranges(p, n, 10, [&](int b, int e) {
        ++calls;
        for (int i = b; i < e; ++i) ++hit[i];
      });
      for (int i = 0; i < n; ++i) EXPECT_EQ(hit[i], 1) << n << " " << i;
      const int expected = p == &splitting ? std::min(n, 3) : n < 20 ? (n > 0 ? 1 : 0) : 3;
      EXPECT_EQ(calls.load(), expected) << n;
    }
  }
  int calls = 0;
  tb::for_equal_ranges(nullptr, 1000, 1, [&](int b, int e) {
    ++calls;
    EXPECT_EQ(b, 0);
    EXPECT_EQ(e, 1000);
  });
  EXPECT_EQ(calls, 1);
}

// Every part once on the pool, one part without it; no part of none; more
// parts than one without a pool is an error, not work left undone.
TEST(RunParts, EveryPartOnceAndNoneLeftUndone) {
  tb::thread_pool pool(3);
  for (tb::thread_pool* p : {static_cast<tb::thread_pool*>(nullptr), &pool})
    for (int parts : {0, 1, 2, 7}) {
      std::vector<std::atomic<int>> ran(8);
      const auto run = [&] {
        tb::run_parts(p, parts, [&](int k) { ran[static_cast<std::size_t>(k)].fetch_add(1); });
      };
      if (!p && parts > 1) {
        EXPECT_THROW(run(), tb::internal_error) << parts;
        continue;
      }
      run();
      for (int k = 0; k < 8; ++k)
        EXPECT_EQ(ran[static_cast<std::size_t>(k)].load(), k < parts ? 1 : 0)
            << (p ? "pool" : "no pool") << ", " << parts << " parts, part " << k;
    }
}

TEST(ItemQueue, EveryItemOnceOnAnyThreadsAndNoneAfterClose) {
  for (int threads : {1, 2, 8}) {
    SCOPED_TRACE(threads);
    tb::thread_pool pool(threads);
    constexpr int items = 20000;
    std::vector<std::atomic<int>> taken(items);
    tb::item_queue queue(items);
    tb::run_parts(&pool, threads, [&](int) {
      for (int i; queue.take(i);) taken[static_cast<std::size_t>(i)].fetch_add(1);
    });
    for (int i = 0; i < items; ++i) ASSERT_EQ(taken[static_cast<std::size_t>(i)].load(), 1) << i;
  }
  tb::item_queue queue(10);
  int i = -1;
  ASSERT_TRUE(queue.take(i));
  EXPECT_EQ(i, 0);
  queue.close();
  EXPECT_FALSE(queue.take(i));
  EXPECT_FALSE(queue.take(i));
}
