// The threads of one evaluation. Work is cut into tasks, each task done by one
// thread in the order of its own loops, and no sum runs across tasks: the
// results are the same bits whatever the number of threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace tb {

// A fixed set of threads (the caller's and size() - 1 workers). Workers that
// finish a batch spin for a short while before they sleep, so the many small
// batches of a reduction (two per Householder step) start at once.
class thread_pool {
 public:
  explicit thread_pool(int threads);
  ~thread_pool();
  thread_pool(const thread_pool&) = delete;
  thread_pool& operator=(const thread_pool&) = delete;

  int size() const { return static_cast<int>(workers_.size()) + 1; }

  // Calls fn(task) for every task in [0, tasks) and returns when all are
  // done; the calling thread takes part. The first exception a task throws
  // is rethrown here (the other tasks still finish). Not reentrant: a task
  // must not run another batch on the same pool.
  template <class F>
  void run(int tasks, F&& fn) {
    if (tasks <= 0) return;
    if (tasks == 1 || workers_.empty()) {
      for (int t = 0; t < tasks; ++t) fn(t);
      return;
    }
    dispatch(
        tasks, [](void* f, int t) { (*static_cast<F*>(f))(t); }, &fn);
  }

 private:
  using trampoline = void (*)(void*, int);
  struct batch {
    std::uint32_t generation = 0;
    trampoline call = nullptr;
    void* fn = nullptr;
    int tasks = 0;
  };
  void dispatch(int tasks, trampoline call, void* fn);
  void work();
  // Takes and runs one task of batch b; false when b has none left (or is over).
  bool take_and_run(const batch& b);

  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  batch current_;  // written under mutex_, with generation_, by dispatch
  std::exception_ptr failure_;
  bool stop_ = false;
  alignas(64) std::atomic<std::uint32_t> generation_{0};
  // The next task, tagged with its batch's generation in the high half, so a
  // worker late from a finished batch cannot take a task of the next one.
  alignas(64) std::atomic<std::uint64_t> next_{0};
  alignas(64) std::atomic<int> finished_{0};
};

// [begin, end) of part k when [0, n) is cut into `parts` nearly equal parts.
inline int part_begin(int n, int parts, int k) {
  return static_cast<int>(static_cast<std::int64_t>(n) * k / parts);
}

// Calls fn(begin, end) on contiguous ranges that cover [0, n), one range per
// thread of the pool, or once for the whole range when there is no pool or
// fewer than `grain` items for each thread (small work runs on one thread:
// starting threads would cost more than it saves).
template <class F>
void for_ranges(thread_pool* pool, int n, int grain, F&& fn) {
  const int threads = pool ? pool->size() : 1;
  int parts = grain > 0 ? n / grain : threads;
  if (parts > threads) parts = threads;
  if (parts <= 1 || !pool) {
    if (n > 0) fn(0, n);
    return;
  }
  pool->run(parts, [&](int k) { fn(part_begin(n, parts, k), part_begin(n, parts, k + 1)); });
}

// The processors this process may run on (sched_getaffinity), at least 1.
int available_processors();

}  // namespace tb
