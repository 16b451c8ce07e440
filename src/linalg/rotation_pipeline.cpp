// The QL iteration's rotations of z, applied in batches or handed through a
// ring of batches to applying threads. Every row takes every batch in order,
// and within a batch every rotation in order, whichever thread applies it:
// the bits of rotations applied one at a time, for any number of threads. A
// side that fails ends every wait of the others.
#include "linalg/rotation_pipeline.hpp"

#include <algorithm>
#include <cstddef>
#include <numeric>

namespace tb {

rotation_batches::rotation_batches(int n, thread_pool* pool)
    : n_(n), cap_(64 * n + 64), c_("tql2_c", cap_), s_("tql2_s", cap_), pool_(pool) {}

void rotation_batches::flush(rmat& z) {
  if (sweeps_.empty()) return;
  apply_sweeps(z.data(), z.ld(), n_, sweeps_.data(), static_cast<int>(sweeps_.size()), c_.data(),
               s_.data(), 0, pool_);
  sweeps_.clear();
  used_ = 0;
}

rotation_pipeline::rotation_pipeline(int n)
    : n_(n),
      chunks_((n + chunk_rows - 1) / chunk_rows),
      cap_(64 * n + 64),
      c_("tql2_c", slots * cap_),
      s_("tql2_s", slots * cap_),
      stride_(stride(chunks_)),
      fill_(8 * n + 64),
      chunk_done_(static_cast<std::size_t>(chunks_)) {
  for (auto& sw : sweeps_) sw.v.reserve(static_cast<std::size_t>(cap_));
  // Slot 0 holds the first batch; the others are free.
  for (int q = 1; q < slots; ++q) finished_[q].value.store(chunks_, std::memory_order_relaxed);
}

void rotation_pipeline::apply(rmat& z) {
  for (;;) {
    const long ticket = next_ticket_.fetch_add(1, std::memory_order_relaxed);
    const int b = static_cast<int>(ticket / chunks_);
    const int x = static_cast<int>(ticket % chunks_ * stride_ % chunks_);
    for (int spins = 0; published_.load(std::memory_order_acquire) <= b; ++spins) {
      if (done_.load(std::memory_order_acquire) && published_.load(std::memory_order_acquire) <= b)
        return;
      if (!pause(spins)) return;
    }
    std::atomic<int>& chunk = chunk_done_[static_cast<std::size_t>(x)].value;
    for (int spins = 0; chunk.load(std::memory_order_acquire) < b; ++spins)
      if (!pause(spins)) return;
    const int q = b % slots;
    const std::vector<rotation_sweep>& sw = sweeps_[q].v;
    const int r0 = x * chunk_rows, r1 = std::min(n_, r0 + chunk_rows);
    apply_sweeps(z.data() + r0, z.ld(), r1 - r0, sw.data(), static_cast<int>(sw.size()),
                 c_.data() + q * cap_, s_.data() + q * cap_);
    chunk.store(b + 1, std::memory_order_release);
    finished_[q].value.fetch_add(1, std::memory_order_acq_rel);
  }
}

int rotation_pipeline::stride(int c) {
  if (c < 3) return 1;
  for (int d = 0;; ++d)
    for (int s : {static_cast<int>(0.618 * c) - d, static_cast<int>(0.618 * c) + d + 1})
      if (s > 0 && s < c && std::gcd(s, c) == 1) return s;
}

bool rotation_pipeline::pause(int round) const {
  if (failed_.load(std::memory_order_acquire)) return false;
  wait_a_little(round);
  return true;
}

void rotation_pipeline::publish() {
  if (abandoned_ || sweeps_[slot()].v.empty()) return;
  published_.store(++batch_, std::memory_order_release);
  std::atomic<int>& free = finished_[slot()].value;
  for (int spins = 0; free.load(std::memory_order_acquire) < chunks_; ++spins)
    if (!pause(spins)) {
      abandoned_ = true;
      return;
    }
  free.store(0, std::memory_order_relaxed);  // published_ orders it before the
                                             // appliers' adds
  sweeps_[slot()].v.clear();
  used_ = 0;
  fill_ = std::min(cap_, 2 * fill_);
}

}  // namespace tb
