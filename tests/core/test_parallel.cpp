// The thread pool: every task runs once, on any number of threads, batch
// after batch; a failing task's exception reaches the caller and the pool
// goes on; the tasks of one batch can wait for each other, and a failing one
// does not leave the others waiting; threads the system refuses leave a
// smaller pool.
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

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

// Pinned (as taskset or a batch system pins a process) to k of the processors
// it may use, the thread counts follow: k, not the machine's count.
TEST(AvailableProcessors, AreTheProcessorsThisThreadMayRunOn) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  const int count = CPU_COUNT(&all);
  EXPECT_EQ(tb::available_processors(), count);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &all)) cpus.push_back(c);
  for (const int k : {1, 2, count - 1}) {
    if (k < 1 || k > count) continue;
    SCOPED_TRACE(k);
    cpu_set_t some;
    CPU_ZERO(&some);
    for (int i = 0; i < k; ++i) CPU_SET(cpus[static_cast<std::size_t>(i)], &some);
    ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
    const int got = tb::available_processors();
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(got, k);
  }
}

// A pool whose threads the system refuses (RLIMIT_NPROC, as prlimit --nproc
// sets it, for a user of its own: root is not bound by it) is smaller, down to
// the calling thread alone, and runs every task; nothing aborts or hangs.
TEST(ThreadPool, ThreadsTheSystemRefusesLeaveASmallerPool) {
  for (const int limit : {0, 3}) {
    SCOPED_TRACE(limit);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (::geteuid() == 0 &&
          (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
        _exit(101);
      const rlimit lim{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
      if (::setrlimit(RLIMIT_NPROC, &lim) != 0) _exit(102);
      tb::thread_pool pool(8);
      std::atomic<int> ran{0};
      for (int round = 0; round < 50; ++round) pool.run(64, [&](int) { ++ran; });
      tb::task_barrier barrier(pool.size());  // a batch of one task a thread still meets
      pool.run(pool.size(), [&](int) { barrier.wait(); });
      // The size, for the parent; at most the limit less the process itself.
      _exit(pool.requested() == 8 && ran.load() == 50 * 64 ? pool.size() : 100);
    }
    int st = 0;
    for (int k = 0; k < 3000 && ::waitpid(pid, &st, WNOHANG) == 0; ++k) ::usleep(10000);
    if (::waitpid(pid, &st, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      FAIL() << "the pool hung";
    }
    ASSERT_TRUE(WIFEXITED(st)) << "ended by signal " << WTERMSIG(st);
    const int size = WEXITSTATUS(st);
    ASSERT_LT(size, 100) << "status " << size;
    EXPECT_GE(size, 1);
    EXPECT_LE(size, limit > 1 ? limit : 1);
  }
}

// A count asked for is capped at the processors; by default a pool is made
// for work worth more than one thread and made again only for other work.
TEST(PoolOnDemand, CapsRequestsAndFollowsTheWork) {
  const int all = tb::available_processors();
  EXPECT_EQ(tb::capped_threads(100000), all);
  EXPECT_EQ(tb::capped_threads(0), 1);
  EXPECT_EQ(tb::capped_threads(-5), 1);
  EXPECT_EQ(tb::capped_threads(1), 1);
  EXPECT_GE(tb::idle_processors(), 1);
  EXPECT_LE(tb::idle_processors(), all);

  tb::pool_on_demand huge(100000);
  tb::thread_pool* p = huge.get(1);
  if (all > 1) {
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->size(), all);
    EXPECT_EQ(huge.get(50), p) << "a requested count does not follow the work";
  }
  EXPECT_EQ(huge.refused(), 0);

  tb::pool_on_demand by_work;
  EXPECT_EQ(by_work.get(1), nullptr);
  tb::thread_pool* two = by_work.get(2);
  if (two) {
    EXPECT_LE(two->size(), 2);
    EXPECT_EQ(by_work.get(2), two) << "the same work keeps its pool";
  }

  tb::thread_pool mine(3);
  tb::pool_on_demand fixed(&mine);
  EXPECT_EQ(fixed.get(1), &mine);
  EXPECT_EQ(fixed.get(100), &mine);
  tb::pool_on_demand none(static_cast<tb::thread_pool*>(nullptr));
  EXPECT_EQ(none.get(100), nullptr);
}
