#include "electronic/repulsion.hpp"

#include <cstdint>
#include <limits>
#include <vector>

#include "core/parts.hpp"

namespace tb {

void dist(const common_var& s, diagnostics& diag, const int& i, const int& j, double& r) {
  bool outside = false;
  // The system's own calls never pass such numbers; a bad one must not read
  // outside the coordinate arrays, the lower bound included.
  for (int k : {i, j})
    if (k > s.at_count || k < 1) {
      diag.atom_out_of_range(k);
      outside = true;
    }
  if (outside) {
    r = std::numeric_limits<double>::quiet_NaN();
    return;
  }
  const double dx = s.x(i) - s.x(j), dy = s.y(i) - s.y(j), dz = s.z(i) - s.z(j);
  r = std::sqrt((dx * dx + dy * dy) + dz * dz);
}

namespace {

// Terms worked out at a time: bounded memory for any number of atoms.
constexpr std::int64_t block_terms = std::int64_t{1} << 20;
// Least terms a thread takes: a term (an exponential) costs far less than
// starting a batch, and below term_grain terms a part one thread is faster
// (the repulsion benchmark; docs/performance.md, Grains).
constexpr double term_grain = 4096;

}  // namespace

void ener_rep(const state& s, diagnostics& diag, double& E, thread_pool* pool) {
  E = 0.0;
  const int n = s.at_count;
  const auto term = [&](int i, int j) {
    double r = 0;
    dist(s, diag, i, j, r);
    const pair_repulsion rep = repulsion_of(s, s.at_type(i), s.at_type(j), r);
    return rep.fi0 * rep.decay;
  };
  const double pairs = 0.5 * n * (n - 1.0);
  if (parts_worth(pool, pairs, term_grain, n) <= 1) {
    for (int i = 1; i <= n; ++i)
      for (int j = i + 1; j <= n; ++j) E = E + term(i, j);
    return;
  }
  // Rows i0 .. i1 - 1 of pairs at a time: their terms in order in t, worked
  // out by parts of about equal count, then added here one after the other.
  std::vector<double> t;
  for (int i0 = 1; i0 < n;) {
    std::int64_t count = 0;
    int i1 = i0;
    while (i1 < n && (i1 == i0 || count + (n - i1) <= block_terms)) count += n - i1++;
    t.resize(static_cast<std::size_t>(count));
    // first[i - i0]: where row i's terms begin in t.
    std::vector<std::int64_t> first(static_cast<std::size_t>(i1 - i0) + 1, 0);
    for (int i = i0; i < i1; ++i) first[i - i0 + 1] = first[i - i0] + (n - i);
    const int parts = parts_worth(pool, static_cast<double>(count), term_grain, i1 - i0);
    run_parts(pool, parts, [&](int k) {
      for (int i = i0 + count_part_begin(first, parts, k),
               end = i0 + count_part_begin(first, parts, k + 1);
           i < end; ++i) {
        double* out = t.data() + first[i - i0];
        for (int j = i + 1; j <= n; ++j) out[j - i - 1] = term(i, j);
      }
    });
    for (const double v : t) E = E + v;
    i0 = i1;
  }
}

}  // namespace tb
