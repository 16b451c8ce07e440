// The threads of one evaluation. Work is cut into tasks (how: core/parts.hpp),
// each task done by one thread in the order of its own loops, and no sum runs
// across tasks: the results are the same bits whatever the number of threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tb {

// A fixed set of threads (the caller's and size() - 1 workers). Workers sleep
// between batches; the caller starts on a batch's tasks at once, and the
// workers join as they wake.
class thread_pool {
 public:
  // Starts threads - 1 workers, or as many as the system grants: a thread it
  // refuses (a process or pids limit) leaves a smaller pool, down to the
  // calling thread alone, rather than an error.
  explicit thread_pool(int threads);
  ~thread_pool();
  thread_pool(const thread_pool&) = delete;
  thread_pool& operator=(const thread_pool&) = delete;

  int size() const { return static_cast<int>(workers_.size()) + 1; }
  // The threads asked for; more than size() when the system refused some.
  int requested() const { return requested_; }

  // Whether the kernels split work that they would keep on one thread as too
  // small to gain from threads. Tests set it, to run the threaded paths of
  // the kernels on small matrices; the results are the same bits either way.
  bool split_small_work() const { return split_small_; }
  void set_split_small_work(bool on) { split_small_ = on; }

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
  int requested_ = 1;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  batch current_;  // written under mutex_, with generation_, by dispatch
  std::exception_ptr failure_;
  bool stop_ = false;
  bool split_small_ = false;
  alignas(64) std::atomic<std::uint32_t> generation_{0};
  // The next task, tagged with its batch's generation in the high half, so a
  // worker late from a finished batch cannot take a task of the next one.
  alignas(64) std::atomic<std::uint64_t> next_{0};
  alignas(64) std::atomic<int> finished_{0};
};

// A meeting point for the tasks of one batch. A batch of no more tasks than
// the pool has threads, on a pool that runs nothing else meanwhile, has every
// task on a thread of its own at once, so its tasks may wait for each other:
// a reduction that takes hundreds of steps then costs one batch, and each
// thread keeps its own part of the matrix in its cache from step to step.
// A wait spins (the waits between such steps are short: one step's work for
// a thread), then yields, so that a thread the system took the processor
// from gets it back.
// A task that fails calls fail() before it leaves; the other tasks' waits
// then return false instead of waiting for it for ever.
class task_barrier {
 public:
  explicit task_barrier(int parties) : parties_(parties) {}
  task_barrier(const task_barrier&) = delete;
  task_barrier& operator=(const task_barrier&) = delete;

  // Returns when all parties have called wait() once more (true), or when
  // one has failed (false).
  bool wait();
  void fail() { failed_.store(true, std::memory_order_release); }

 private:
  const int parties_;
  alignas(64) std::atomic<int> arrived_{0};
  alignas(64) std::atomic<std::uint32_t> phase_{0};
  alignas(64) std::atomic<bool> failed_{false};
};

// Round `round` (from 0) of a wait for another thread of the same batch: a
// pause of the processor for the first rounds (some microseconds), then a
// yield. A thread that the system put on the same processor as a spinning
// one (it may, for a while after they wake) then runs at once rather than a
// time slice later.
void wait_a_little(int round);

// The processors this process may run on (sched_getaffinity), at least 1.
int available_processors();

// A thread count asked for (a positive number), at most the processors this
// process may run on: the tasks of a batch wait for each other, so a thread
// without a processor of its own holds the others up, and more threads than
// processors never finish sooner. The results are the same bits either way.
int capped_threads(int requested);

// The processors not taken by other runnable threads at this moment (the
// count of /proc/loadavg, this thread left out), at least 1 and at most
// available_processors(). A default that took busy processors would wait for
// them at every step of a shared reduction.
int idle_processors();

// The pool of a run or a calculator, made once the work it is for is known,
// and made again only when other work is worth another number of threads.
// Without a requested count it takes no more threads than there are idle
// processors when it is made.
class pool_on_demand {
 public:
  // requested: a thread count (capped_threads), or 0 for as many as the work
  // is worth.
  explicit pool_on_demand(int requested = 0) : requested_(requested) {}
  // Always this pool (or none: one thread), whatever the work.
  explicit pool_on_demand(thread_pool* fixed) : fixed_(true), given_(fixed) {}

  // The pool for work worth `worth` threads (at least 1): of the threads
  // requested, or else of `worth`, capped; none for one thread.
  thread_pool* get(int worth);
  // The threads the last pool made has fewer than it was asked for (the
  // system refused them); 0 when it has them all, or when none was made.
  int refused() const { return own_ ? own_->requested() - own_->size() : 0; }

 private:
  int requested_ = 0;
  bool fixed_ = false;
  thread_pool* given_ = nullptr;
  int processors_ = 0;          // read at the first get()
  int worth_ = 0, chosen_ = 1;  // the default's last work and the threads chosen for it
  std::unique_ptr<thread_pool> own_;
};

}  // namespace tb
