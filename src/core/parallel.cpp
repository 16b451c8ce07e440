#include "core/parallel.hpp"

#include <sched.h>

#include <chrono>

namespace tb {

namespace {

// How long a worker that found no new batch keeps looking before it sleeps.
constexpr auto spin_for = std::chrono::microseconds(200);

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

thread_pool::thread_pool(int threads) {
  for (int id = 1; id < threads; ++id) workers_.emplace_back([this] { work(); });
}

thread_pool::~thread_pool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    generation_.fetch_add(1, std::memory_order_release);
  }
  wake_.notify_all();
  for (std::thread& w : workers_) w.join();
}

bool thread_pool::take_and_run(const batch& b) {
  const std::uint64_t tag = static_cast<std::uint64_t>(b.generation) << 32;
  std::uint64_t v = next_.load(std::memory_order_relaxed);
  for (;;) {
    if ((v & ~0xffffffffull) != tag || static_cast<int>(v & 0xffffffffull) >= b.tasks) return false;
    if (next_.compare_exchange_weak(v, v + 1, std::memory_order_relaxed)) break;
  }
  try {
    b.call(b.fn, static_cast<int>(v & 0xffffffffull));
  } catch (...) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!failure_) failure_ = std::current_exception();
  }
  if (finished_.fetch_add(1, std::memory_order_acq_rel) + 1 == b.tasks) {
    std::lock_guard<std::mutex> lock(mutex_);
    done_.notify_one();
  }
  return true;
}

void thread_pool::dispatch(int tasks, trampoline call, void* fn) {
  batch b;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    b = {generation_.load(std::memory_order_relaxed) + 1, call, fn, tasks};
    current_ = b;
    failure_ = nullptr;
    finished_.store(0, std::memory_order_relaxed);
    next_.store(static_cast<std::uint64_t>(b.generation) << 32, std::memory_order_relaxed);
    generation_.store(b.generation, std::memory_order_release);
  }
  wake_.notify_all();
  while (take_and_run(b)) {
  }
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [&] { return finished_.load(std::memory_order_acquire) == tasks; });
  if (failure_) {
    std::exception_ptr f = failure_;
    failure_ = nullptr;
    std::rethrow_exception(f);
  }
}

void thread_pool::work() {
  std::uint32_t seen = 0;
  for (;;) {
    // Spin a little for the next batch, then sleep until it comes.
    const auto until = std::chrono::steady_clock::now() + spin_for;
    for (int round = 0; generation_.load(std::memory_order_acquire) == seen; ++round) {
      wait_a_little(round);
      if (round % 64 == 63 && std::chrono::steady_clock::now() >= until) break;
    }
    batch b;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [&] { return generation_.load(std::memory_order_relaxed) != seen; });
      if (stop_) return;
      b = current_;
      seen = b.generation;
    }
    while (take_and_run(b)) {
    }
  }
}

bool task_barrier::wait() {
  if (failed_.load(std::memory_order_acquire)) return false;
  const std::uint32_t phase = phase_.load(std::memory_order_acquire);
  if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == parties_) {
    // The last to arrive opens the next phase; the waiters see the reset
    // count with the new phase.
    arrived_.store(0, std::memory_order_relaxed);
    phase_.store(phase + 1, std::memory_order_release);
    return true;
  }
  for (int round = 0; phase_.load(std::memory_order_acquire) == phase; ++round) {
    if (failed_.load(std::memory_order_acquire)) return false;
    wait_a_little(round);
  }
  return true;
}

// Pauses before a wait yields. A pause takes some tens of cycles: enough of
// them cover the usual wait between the steps of a shared reduction, and a
// longer wait yields. Too many leave a thread that shares a processor with a
// spinning one waiting for it; too few make threads yield (a system call
// each) between steps. Measured with the tred2 benchmark on 2 and 8 threads
// (docs/performance.md, Grains).
constexpr int pause_rounds = 300;

void wait_a_little(int round) {
  if (round < pause_rounds)
    cpu_relax();
  else
    std::this_thread::yield();
}

int available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? n : 1;
}

}  // namespace tb
