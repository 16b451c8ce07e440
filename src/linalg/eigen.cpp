#include "linalg/eigen.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <numeric>
#include <thread>
#include <vector>

#include "linalg/rotations.hpp"
#include "linalg/simd.hpp"
#include "linalg/split.hpp"

namespace tb {

namespace {

// Calls f.operator()<T>(j) for j in [j0, j1): T = V over whole vectors, then
// double for the rest; the same operations in every lane.
template <class V, class F>
[[gnu::always_inline]] inline void lanes_for(int j0, int j1, F&& f) {
  constexpr int W = sizeof(V) / sizeof(double);
  int j = j0;
  for (; j + W <= j1; j += W) f.template operator()<V>(j);
  for (; j < j1; ++j) f.template operator()<double>(j);
}

// y(j) = sum_k A(j, k) x(k) for j, k = 1..l, A symmetric and read from its
// lower triangle (one-based y, x; A from p, ld), each y(j) from +0 with k
// ascending. Column c holds the terms k = c of the rows at and below it, added
// down the column, and the terms k > c of row c, added one after the other
// down the same column; four columns go together, so that four of these
// chains run side by side and y stays in registers for four of its terms.
template <class V>
[[gnu::always_inline]] inline void lower_matvec(int l, const double* p, std::ptrdiff_t ld,
                                                const double* x, double* y) {
  using namespace lanes;
  for (int j = 1; j <= l; ++j) y[j] = 0.0;
  int c = 1;
  for (; c + 3 <= l; c += 4) {
    const double* m0 = p + (c - 1) * ld - 1;
    const double* m1 = m0 + ld;
    const double* m2 = m1 + ld;
    const double* m3 = m2 + ld;
    const double x0 = x[c], x1 = x[c + 1], x2 = x[c + 2], x3 = x[c + 3];
    y[c] = y[c] + m0[c] * x0;
    y[c + 1] = (y[c + 1] + m0[c + 1] * x0) + m1[c + 1] * x1;
    y[c + 2] = ((y[c + 2] + m0[c + 2] * x0) + m1[c + 2] * x1) + m2[c + 2] * x2;
    lanes_for<V>(
        c + 3, l + 1, [&]<class T>(int j) __attribute__((always_inline)) {
          T acc, a0, a1, a2, a3, s0, s1, s2, s3;
          load(acc, y + j), load(a0, m0 + j), load(a1, m1 + j), load(a2, m2 + j), load(a3, m3 + j);
          splat(s0, x0), splat(s1, x1), splat(s2, x2), splat(s3, x3);
          store(y + j, (((acc + a0 * s0) + a1 * s1) + a2 * s2) + a3 * s3);
        });
    double d0 = y[c], d1 = y[c + 1], d2 = y[c + 2], d3 = y[c + 3];
    d0 = d0 + m0[c + 1] * x1;
    d0 = d0 + m0[c + 2] * x2;
    d1 = d1 + m1[c + 2] * x2;
    d0 = d0 + m0[c + 3] * x3;
    d1 = d1 + m1[c + 3] * x3;
    d2 = d2 + m2[c + 3] * x3;
    for (int k = c + 4; k <= l; ++k) {
      const double xk = x[k];
      d0 = d0 + m0[k] * xk;
      d1 = d1 + m1[k] * xk;
      d2 = d2 + m2[k] * xk;
      d3 = d3 + m3[k] * xk;
    }
    y[c] = d0, y[c + 1] = d1, y[c + 2] = d2, y[c + 3] = d3;
  }
  for (; c <= l; ++c) {
    const double* m0 = p + (c - 1) * ld - 1;
    const double x0 = x[c];
    for (int j = c; j <= l; ++j) y[j] = y[j] + m0[j] * x0;
    double d0 = y[c];
    for (int k = c + 1; k <= l; ++k) d0 = d0 + m0[k] * x[k];
    y[c] = d0;
  }
}

// The accumulation of tred2 (see there) by blocks of columns. scratch: n x n,
// its contents are lost. Column i of scratch holds u_i(k) = z(i, k), k < i,
// above its diagonal; the part of column n + 1 - i below its diagonal holds
// v_i(k) = z(k, i), k < i.
template <class V>
[[gnu::always_inline]] inline void accumulate(int n, rvec& d, rmat& z, rmat& scratch) {
  using namespace lanes;
  constexpr int W = sizeof(V) / sizeof(double), NV = 4, JB = NV * W;
  const std::ptrdiff_t ld = z.ld(), ls = scratch.ld();
  double* Z = z.data();
  double* S = scratch.data();
  auto zc = [&](int j) { return Z + (j - 1) * ld - 1; };  // zc(j)[i] = z(i, j)
  auto uv = [&](int i) { return S + (i - 1) * ls - 1; };  // u_i(k) = uv(i)[k]
  auto vv = [&](int i) {                                  // v_i(k) = vv(i)[k]
    const int c = n + 1 - i;
    return S + (c - 1) * ls + (c - 1);
  };
  for (int i = 2; i <= n; ++i) {
    double* u = uv(i);
    double* v = vv(i);
    for (int k = 1; k < i; ++k) u[k] = Z[(i - 1) + (k - 1) * ld];
    const double* zi = zc(i);
    for (int k = 1; k < i; ++k) v[k] = zi[k];
  }
  // d(i) != 0: step i reflects; d(i) then becomes the diagonal z(i, i).
  rvec reflect("tred2_reflect", n);
  for (int i = 1; i <= n; ++i) {
    reflect(i) = d(i) != 0.0 ? 1.0 : 0.0;
    d(i) = zc(i)[i];
  }
  rvec block_store("tred2_block", n * JB);
  double* B = block_store.data() - JB;  // B[k * JB + q] = Q(k, j0 + q)
  for (int j0 = 1; j0 <= n; j0 += JB) {
    const int jb = std::min(JB, n - j0 + 1);
    for (int k = 1; k <= n; ++k)
      for (int q = 0; q < JB; ++q) B[k * JB + q] = k == j0 + q ? 1.0 : 0.0;
    for (int i = j0 + 1; i <= n; ++i) {
      if (reflect(i) == 0.0) continue;
      const double* u = uv(i);
      const double* v = vv(i);
      const int l = i - 1;
      if (i < j0 + JB) {
        // Only the columns j < i take this step.
        for (int q = 0; q < std::min(jb, i - j0); ++q) {
          double g = 0.0;
          for (int k = 1; k <= l; ++k) g = g + u[k] * B[k * JB + q];
          for (int k = 1; k <= l; ++k) B[k * JB + q] = B[k * JB + q] - g * v[k];
        }
        continue;
      }
      V g[NV] = {};
      for (int x = 0; x < NV; ++x) splat(g[x], 0.0);
      for (int k = 1; k <= l; ++k) {
        V uk;
        splat(uk, u[k]);
        const double* bk = B + k * JB;
        for (int x = 0; x < NV; ++x) {
          V b;
          load(b, bk + x * W);
          g[x] = g[x] + uk * b;
        }
      }
      for (int k = 1; k <= l; ++k) {
        V vk;
        splat(vk, v[k]);
        double* bk = B + k * JB;
        for (int x = 0; x < NV; ++x) {
          V b;
          load(b, bk + x * W);
          store(bk + x * W, b - g[x] * vk);
        }
      }
    }
    for (int q = 0; q < jb; ++q) {
      double* c = zc(j0 + q);
      for (int k = 1; k <= n; ++k) c[k] = B[k * JB + q];
    }
  }
}

// The published row-scaled reduction, with every operation on the same
// operands in the same order; only the order of independent operations and
// the layout of the work differ:
// - A u and the rank-two update run down the columns of the lower triangle
//   (lower_matvec above), each element's sum still k ascending;
// - the accumulation takes the columns of Q in blocks, each column through
//   all its steps (accumulate above).
template <class V>
[[gnu::always_inline]] inline void tred2_body(int n, rvec& d, rvec& e, rmat& z, rmat& scratch) {
  using namespace lanes;
  if (n < 1) return;
  const std::ptrdiff_t ld = z.ld();
  double* Z = z.data();
  auto col = [&](int j) { return Z + (j - 1) * ld - 1; };  // col(j)[i] = z(i, j)
  rvec u_store("tred2_u", n);
  double* u = u_store.data() - 1;  // u[k], k = 1..n
  double* E = e.data() - 1;
  for (int i = n; i >= 2; --i) {
    const int l = i - 1;
    double h = 0.0, scale = 0.0;
    const double* zi = Z + (i - 1) - ld;  // zi[k * ld] = z(i, k)
    if (l >= 2)
      for (int k = 1; k <= l; ++k) scale = scale + std::fabs(zi[k * ld]);
    if (l < 2 || scale == 0.0) {
      e(i) = zi[l * ld];
      d(i) = h;
      continue;
    }
    for (int k = 1; k <= l; ++k) {
      u[k] = zi[k * ld] / scale;
      h = h + u[k] * u[k];
    }
    double f = u[l];
    double g = -std::copysign(std::sqrt(h), f);
    e(i) = scale * g;
    h = h - f * g;
    u[l] = f - g;
    // E(j) = (A u)(j) / h.
    lower_matvec<V>(l, Z, ld, u, E);
    f = 0.0;
    const double sh = scale * h;
    double* zc = col(i);
    for (int j = 1; j <= l; ++j) {
      zc[j] = u[j] / sh;
      E[j] = E[j] / h;
      f = f + E[j] * u[j];
    }
    const double hh = f / (h + h);
    for (int j = 1; j <= l; ++j) E[j] = E[j] - hh * u[j];
    // z(r, c) = z(r, c) - u(r) e(c) - e(r) u(c) for r >= c.
    for (int c = 1; c <= l; ++c) {
      double* a = col(c);
      const double ec = E[c], uc = u[c];
      lanes_for<V>(
          c, l + 1, [&]<class T>(int r) __attribute__((always_inline)) {
            T x, er, ur, vu, ve;
            load(x, a + r), load(er, E + r), load(ur, u + r), splat(vu, uc), splat(ve, ec);
            store(a + r, (x - ur * ve) - er * vu);
          });
    }
    // Row i scaled back; column i already holds the vector.
    for (int k = 1; k <= l; ++k) Z[(i - 1) + (k - 1) * ld] = scale * u[k];
    d(i) = h;
  }
  d(1) = 0.0;
  e(1) = 0.0;
  // Accumulate the transformations. Step i of the published loop updates the
  // leading block column by column, and column j's update reads nothing but
  // column j itself and the vectors of step i: row i (u_i) and column i (v_i)
  // as the reduction left them. So each column of Q can take all its steps on
  // its own: from the unit vector e_j, for every later step i that reflects,
  // g = sum_k u_i(k) Q(k, j) over k < i, k ascending, then Q(k, j) - g v_i(k).
  // The vectors are saved first (in scratch, since Q overwrites them); then
  // blocks of JB columns run through all steps, side by side in vectors.
  accumulate<V>(n, d, z, scratch);
}

void tred2_narrow(int n, rvec& d, rvec& e, rmat& z, rmat& scratch) {
  tred2_body<lanes::v2>(n, d, e, z, scratch);
}

TB_AVX void tred2_wide(int n, rvec& d, rvec& e, rmat& z, rmat& scratch) {
  tred2_body<lanes::v4>(n, d, e, z, scratch);
}

}  // namespace

int simd_width(int requested) {
#if TB_HAVE_AVX_KERNELS
  static const bool avx = __builtin_cpu_supports("avx");
#else
  constexpr bool avx = false;
#endif
  if (requested == 0) return avx ? 4 : 2;
  return requested == 4 && avx ? 4 : 2;
}

void tred2_width(int width, int n, rvec& d, rvec& e, rmat& z, rmat* scratch, thread_pool*) {
  if (n < 1) return;
  rmat own;
  if (!scratch || scratch->rows() < n || scratch->cols() < n) {
    own.allocate("tred2_scratch", n, n);
    scratch = &own;
  }
  if (simd_width(width) == 4)
    tred2_wide(n, d, e, z, *scratch);
  else
    tred2_narrow(n, d, e, z, *scratch);
}

void tred2(int /*nm*/, int n, rvec& d, rvec& e, rmat& z) { tred2_width(0, n, d, e, z); }

namespace {

// The plane rotations of the QL sweeps, kept until z is needed: nothing in the
// iteration reads z. A batch is applied by blocks of rows (linalg/rotations),
// the blocks shared out between the pool's threads.
class rotations {
 public:
  rotations(int n, thread_pool* pool)
      : n_(n), cap_(64 * n + 64), c_("tql2_c", cap_), s_("tql2_s", cap_), pool_(pool) {}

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

  void flush(rmat& z) {
    if (sweeps_.empty()) return;
    apply_sweeps(z.data(), z.ld(), n_, sweeps_.data(), static_cast<int>(sweeps_.size()), c_.data(),
                 s_.data(), 0, pool_);
    sweeps_.clear();
    used_ = 0;
  }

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
  explicit rotation_pipeline(int n)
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

  // The iteration's side (rmat& z only for the interface it shares with
  // `rotations`).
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
  void apply(rmat& z) {
    for (;;) {
      const long ticket = next_ticket_.fetch_add(1, std::memory_order_relaxed);
      const int b = static_cast<int>(ticket / chunks_);
      const int x = static_cast<int>(ticket % chunks_ * stride_ % chunks_);
      for (int spins = 0; published_.load(std::memory_order_acquire) <= b; ++spins) {
        if (done_.load(std::memory_order_acquire) &&
            published_.load(std::memory_order_acquire) <= b)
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

 private:
  int slot() const { return batch_ % slots; }

  // The whole number nearest 0.618 c that is prime to c (1 for c < 3).
  static int stride(int c) {
    if (c < 3) return 1;
    for (int d = 0;; ++d)
      for (int s : {static_cast<int>(0.618 * c) - d, static_cast<int>(0.618 * c) + d + 1})
        if (s > 0 && s < c && std::gcd(s, c) == 1) return s;
  }

  // Waits a little; false when a side has failed.
  bool pause(int round) const {
    if (failed_.load(std::memory_order_acquire)) return false;
    wait_a_little(round);
    return true;
  }

  // Hands the batch being filled on and starts the next in a slot whose
  // batch all chunks have taken. When a side has failed, the iteration runs
  // to its end writing no more rotations (tql2 then rethrows the failure).
  void publish() {
    if (abandoned_ || sweeps_[slot()].v.empty()) return;
    published_.store(++batch_, std::memory_order_release);
    std::atomic<int>& free = finished_[slot()].value;
    for (int spins = 0; free.load(std::memory_order_acquire) < chunks_; ++spins)
      if (!pause(spins)) {
        abandoned_ = true;
        return;
      }
    free.store(0, std::memory_order_relaxed);  // published_ orders it before the appliers' adds
    sweeps_[slot()].v.clear();
    used_ = 0;
    fill_ = std::min(cap_, 2 * fill_);
  }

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

// The shifted QL iteration on d and e; the rotations of z go to rot, which
// applies or hands them on later. ierr: 0, or the index of the eigenvalue
// that did not converge in 50 iterations.
template <class Rotations>
int ql_iterate(int n, rvec& d, rvec& e, rmat& z, Rotations& rot) {
  constexpr double machep = 2.220446049250313e-16;  // 2^-52
  for (int i = 2; i <= n; ++i) e(i - 1) = e(i);
  double f = 0.0, b = 0.0;
  e(n) = 0.0;
  for (int l = 1; l <= n; ++l) {
    int j = 0;
    const double h0 = machep * (std::fabs(d(l)) + std::fabs(e(l)));
    if (b < h0) b = h0;
    // End of the unreduced block. e(n) = 0 ends every search, except when the
    // values are NaN: then the search stops at n rather than run past it.
    int m = l;
    while (m < n && !(std::fabs(e(m)) <= b)) ++m;
    if (m != l) {
      do {
        if (j == 50) {
          rot.flush(z);
          return l;
        }
        ++j;
        // Shift: the eigenvalue of the leading 2 x 2 block nearer to d(l).
        const int l1 = l + 1;
        const double g = d(l);
        double p = (d(l1) - g) / (2.0 * e(l));
        double r = std::sqrt(p * p + 1.0);
        const double h = g - e(l) / (p + std::copysign(r, p));
        for (int i = l; i <= n; ++i) d(i) = d(i) - h;
        f = f + h;
        // QL sweep; its rotations of z are applied later, in order.
        p = d(m);
        double c = 1.0, s = 0.0;
        rot.begin_sweep(z, m, l);
        for (int i = m - 1; i >= l; --i) {
          const double gg = c * e(i);
          const double hh = c * p;
          if (std::fabs(p) < std::fabs(e(i))) {
            c = p / e(i);
            r = std::sqrt(c * c + 1.0);
            e(i + 1) = s * e(i) * r;
            s = 1.0 / r;
            c = c * s;
          } else {
            c = e(i) / p;
            r = std::sqrt(c * c + 1.0);
            e(i + 1) = s * p * r;
            s = c / r;
            c = 1.0 / r;
          }
          p = c * d(i) - s * gg;
          d(i + 1) = hh + s * (c * gg + s * d(i));
          rot.add(c, s);
        }
        e(l) = s * p;
        d(l) = c * p;
      } while (!(std::fabs(e(l)) <= b));
    }
    d(l) = d(l) + f;
  }
  rot.flush(z);
  return 0;
}

// Making a rotation costs the iteration about as much as applying it to 93
// rows of z (n = 800: 17 ms of the 163 ms of tql2 on one thread, here).
constexpr double iteration_rows = 93;

}  // namespace

void tql2(int /*nm*/, int n, rvec& d, rvec& e, rmat& z, int& ierr, thread_pool* pool) {
  ierr = 0;
  if (n <= 1) return;
  // In units of applying all rotations on one thread, the iteration takes
  // q = 93 / n. One thread may run the iteration while the other P - 1 apply
  // its rotations, max(q, 1 / (P - 1)), or all P apply each batch when it is
  // full, q + 1 / P. More than n / 93 applying threads would only wait, so
  // P <= 1 + n / 93: no pipeline below n = 186 (n = 130: no gain; n = 200,
  // three threads: 1.8 ms against 3.2).
  // A pool that splits small work takes the pipeline from three threads on.
  const double q = iteration_rows / n;
  const int threads = pool ? pool->size() : 1;
  const bool small = pool && pool->split_small_work();
  const int pipe = small ? threads : std::min(threads, 1 + static_cast<int>(n / iteration_rows));
  if (pipe >= 3 && (small || std::max(q, 1.0 / (pipe - 1)) < q + 1.0 / threads)) {
    rotation_pipeline rot(n);
    for_parts(pool, pipe, [&](int k) {
      try {
        if (k == 0)
          ierr = ql_iterate(n, d, e, z, rot);
        else
          rot.apply(z);
      } catch (...) {
        rot.fail();
        throw;
      }
    });
  } else {
    rotations rot(n, pool);
    ierr = ql_iterate(n, d, e, z, rot);
  }
  if (ierr != 0) return;
  // Selection sort, ascending; of equal values the lowest index wins.
  for (int i = 1; i <= n - 1; ++i) {
    int k = i;
    double p = d(i);
    for (int jj = i + 1; jj <= n; ++jj)
      if (d(jj) < p) {
        k = jj;
        p = d(jj);
      }
    if (k != i) {
      d(k) = d(i);
      d(i) = p;
      double* zi = z.col(i);
      double* zk = z.col(k);
      for (int jj = 0; jj < n; ++jj) {
        const double t = zi[jj];
        zi[jj] = zk[jj];
        zk[jj] = t;
      }
    }
  }
}

}  // namespace tb
