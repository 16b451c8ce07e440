// The thread pool: every task runs once, on any number of threads, batch
// after batch; a failing task's exception reaches the caller and the pool
// goes on; the tasks of one batch can wait for each other, and a failing one
// does not leave the others waiting.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/parallel.hpp"

TEST(ThreadPool, EveryTaskRunsOnceInEveryBatch) {
  for (int threads : {1, 2, 3, 8}) {
    SCOPED_TRACE(threads);
    tb::thread_pool pool(threads);
    EXPECT_EQ(pool.size(), threads);
    for (int tasks : {0, 1, 2, 7, 64, 1000}) {
      std::vector<std::atomic<int>> runs(static_cast<std::size_t>(tasks));
      for (int round = 0; round < 20; ++round) pool.run(tasks, [&](int t) { ++runs[t]; });
      for (int t = 0; t < tasks; ++t) EXPECT_EQ(runs[t].load(), 20) << "task " << t;
    }
  }
}

TEST(ThreadPool, AFailingTaskReachesTheCallerAndThePoolGoesOn) {
  tb::thread_pool pool(4);
  std::atomic<int> ran{0};
  EXPECT_THROW(pool.run(16,
                        [&](int t) {
                          ++ran;
                          if (t == 5) throw std::runtime_error("task 5");
                        }),
               std::runtime_error);
  EXPECT_EQ(ran.load(), 16) << "the other tasks still run";
  ran = 0;
  pool.run(16, [&](int) { ++ran; });
  EXPECT_EQ(ran.load(), 16);
}

TEST(ThreadPool, UsesSeveralThreads) {
  tb::thread_pool pool(4);
  std::mutex m;
  std::set<std::thread::id> ids;
  std::atomic<int> arrived{0};
  // Each task waits until all four have started: only four threads get there.
  pool.run(4, [&](int) {
    {
      std::lock_guard<std::mutex> lock(m);
      ids.insert(std::this_thread::get_id());
    }
    ++arrived;
    while (arrived.load() < 4) std::this_thread::yield();
  });
  EXPECT_EQ(ids.size(), 4u);
}

// Each round every task adds one, waits, then reads the sum: all must see
// every task's add of the round, and none that of the next round.
TEST(TaskBarrier, NoTaskPassesBeforeAllArrive) {
  for (int threads : {1, 2, 3, 8}) {
    SCOPED_TRACE(threads);
    tb::thread_pool pool(threads);
    tb::task_barrier barrier(threads);
    constexpr int rounds = 500;
    std::atomic<int> arrived{0}, wrong{0};
    pool.run(threads, [&](int) {
      for (int r = 1; r <= rounds; ++r) {
        arrived.fetch_add(1);
        ASSERT_TRUE(barrier.wait());
        if (arrived.load() != r * threads) ++wrong;
        ASSERT_TRUE(barrier.wait());
      }
    });
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(arrived.load(), rounds * threads);
  }
}

TEST(TaskBarrier, AFailedTaskReleasesTheOthers) {
  tb::thread_pool pool(4);
  tb::task_barrier barrier(4);
  std::atomic<int> released{0};
  EXPECT_THROW(pool.run(4,
                        [&](int t) {
                          if (t == 2) {
                            barrier.fail();
                            throw std::runtime_error("task 2");
                          }
                          if (!barrier.wait()) ++released;
                        }),
               std::runtime_error);
  EXPECT_EQ(released.load(), 3);
}

TEST(AvailableProcessors, AtLeastOne) { EXPECT_GE(tb::available_processors(), 1); }
