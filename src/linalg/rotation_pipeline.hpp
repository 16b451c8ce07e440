// Where the QL iteration's plane rotations of z go: into batches applied when
// full (rotation_batches), or handed on, batch after batch, to threads that
// apply them while the iteration goes on (rotation_pipeline). Either way every
// row of z takes every rotation in the order of the iteration, so z gets the
// bits of rotations applied one at a time, for any number of threads.
#pragma once

#include <atomic>
#include <vector>

#include "core/array.hpp"
#include "core/parallel.hpp"
#include "linalg/rotations.hpp"

namespace tb {

// The plane rotations of the QL sweeps, kept until z is needed: nothing in the
// iteration reads z. A batch is applied by blocks of rows (linalg/rotations),
// the blocks shared out between the pool's threads.
class rotation_batches {
 public:
  rotation_batches(int n, thread_pool* pool);

  // A sweep of columns (i, i + 1) for i = m - 1 down to l.
  void begin_sweep(rmat& z, int m, int l) {
    if (used_ + (m - l) > cap_) flush(z);
    sweeps_.push_back(rotation_sweep{m, l, used_});
  }
  void add(double c, double s) {
    c_.data()[used_] = c;
    s_.data()[used_] = s;
    ++used_;
  }
  // Applies the rotations kept so far.
  void flush(rmat& z);

 private:
  int n_, cap_, used_ = 0;
  rvec c_, s_;
  thread_pool* pool_;
  std::vector<rotation_sweep> sweeps_;
};

// The rotations handed from the thread of the QL iteration to the threads
// that apply them, batch after batch through a ring of `slots` batches: the
// iteration goes on while they apply the batches before. The rows go in
// chunks of 24 (a block of the AVX kernel); a thread takes a ticket, which
// names a batch and a chunk, batch after batch, and applies the batch to the
// chunk once the chunk has taken the batch before: each row takes every
// batch in order, whichever thread applies it, and the threads that get
// through their chunks sooner take more of them (the cores of a machine
// shared with others may differ twofold in speed). Within a batch the
// tickets visit the chunks with a stride of about 0.618 of their number, so
// that chunks that threads work on at the same time are not neighbours: a
// cache line where two chunks meet (the columns are 16-byte aligned) would
// otherwise pass between their cores on every rotation. The iteration waits
// only when the ring is full, an applying thread only when it has caught up.
class rotation_pipeline {
 public:
  static constexpr int slots = 3, chunk_rows = 24;

  // The first batch holds about 8 n rotations, so that the applying threads
  // start soon, and each next one twice as many up to the 64 n of the
  // flushing kernel: a chunk's rows move to another core with a ticket, and
  // a large batch has more work for each move.
  explicit rotation_pipeline(int n);

  // The iteration's side (rmat& z only for the interface it shares with
  // rotation_batches).
  void begin_sweep(rmat&, int m, int l) {
    if (used_ + (m - l) > fill_) publish();
    if (abandoned_) return;
    sweeps_[slot()].v.push_back(rotation_sweep{m, l, used_});
  }
  void add(double c, double s) {
    if (abandoned_) return;
    c_.data()[slot() * cap_ + used_] = c;
    s_.data()[slot() * cap_ + used_] = s;
    ++used_;
  }
  void flush(rmat&) {
    publish();
    done_.store(true, std::memory_order_release);
  }
  // Ends the waits of all sides (a side failed).
  void fail() { failed_.store(true, std::memory_order_release); }

  // An applying thread's side: tickets until the last batch is through.
  void apply(rmat& z);

 private:
  int slot() const { return batch_ % slots; }

  // The whole number nearest 0.618 c that is prime to c (1 for c < 3).
  static int stride(int c);

  // Waits a little; false when a side has failed.
  bool pause(int round) const;

  // Hands the batch being filled on and starts the next in a slot whose
  // batch all chunks have taken. When a side has failed, the iteration runs
  // to its end writing no more rotations (tql2 then rethrows the failure).
  void publish();

  struct alignas(64) counter {
    std::atomic<int> value{0};
  };
  // What the appliers read; the iteration's own counters and each slot's
  // sweeps on lines of their own, so that filling a batch does not take the
  // appliers' lines away from them.
  const int n_, chunks_, cap_;
  rvec c_, s_;
  const long stride_;
  struct alignas(64) slot_sweeps {
    std::vector<rotation_sweep> v;
  };
  slot_sweeps sweeps_[slots];
  alignas(64) int used_ = 0, fill_;
  int batch_ = 0;
  bool abandoned_ = false;
  std::vector<counter> chunk_done_;  // batches each chunk has taken
  counter finished_[slots];          // chunks that have taken the batch in each slot
  alignas(64) std::atomic<long> next_ticket_{0};
  alignas(64) std::atomic<int> published_{0};
  std::atomic<bool> done_{false}, failed_{false};
};

}  // namespace tb
