#include "core/parallel.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <system_error>

namespace tb {

namespace {

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

thread_pool::thread_pool(int threads) : requested_(threads > 1 ? threads : 1) {
  // Reserved first, so that a refused thread leaves the vector as it was.
  workers_.reserve(static_cast<std::size_t>(requested_ - 1));
  for (int id = 1; id < requested_; ++id) {
    try {
      workers_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      break;  // EAGAIN: the threads started so far are the pool
    }
  }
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
    // Sleep until the next batch: a worker that spun for it would keep a
    // processor busy between the batches of a call and between calls, for
    // little gain (docs/performance.md, Grains).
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

int capped_threads(int requested) {
  const int most = available_processors();
  return requested < 1 ? 1 : requested > most ? most : requested;
}

int idle_processors() {
  const int mine = available_processors();
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  char text[128] = {};
  const int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return mine;
  const ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  // "0.20 0.18 0.12 3/80 11206": the fourth field is runnable/all.
  long running = 0;
  if (got <= 0 || std::sscanf(text, "%*s %*s %*s %ld/", &running) != 1 || online < 1) return mine;
  const long idle = online - (running > 1 ? running - 1 : 0);
  return idle < 1 ? 1 : idle < mine ? static_cast<int>(idle) : mine;
}

thread_pool* pool_on_demand::get(int worth) {
  if (fixed_) return given_;
  if (processors_ == 0) processors_ = available_processors();
  int k = 1;
  if (requested_ > 0) {
    k = std::min(requested_, processors_);
  } else if (worth > 1) {
    if (worth != worth_) {  // the idle processors are counted once for each kind of work
      worth_ = worth;
      chosen_ = std::min({worth, processors_, idle_processors()});
    }
    k = chosen_;
  }
  if (k <= 1) return nullptr;
  if (!own_ || own_->requested() != k) {
    own_.reset();  // its threads end before the new pool's start
    own_ = std::make_unique<thread_pool>(k);
  }
  return own_.get();
}

}  // namespace tb
