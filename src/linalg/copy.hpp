// Element-by-element work on matrices (copies, scalings, mirrors), shared
// between the threads of a pool by whole columns: its grain, and the copy.
#pragma once

#include <algorithm>
#include <cstddef>

#include "core/array.hpp"
#include "core/parts.hpp"

namespace tb {

// Least elements a thread copies, scales or mirrors: an element costs far
// less than starting a batch, and below copy_grain elements a part one thread
// is faster (the enonort benchmark; docs/performance.md, Grains).
constexpr double copy_grain = 5e4;

// to = from (the same shape), by ranges of whole columns.
inline void copy_columns(thread_pool* pool, const rmat& from, rmat& to) {
  const int cols = from.cols();
  const std::size_t rows = static_cast<std::size_t>(from.rows());
  const int parts = parts_worth(pool, static_cast<double>(from.count()), copy_grain, cols);
  run_parts(pool, parts, [&](int k) {
    const std::size_t b = rows * equal_part_begin(cols, parts, k),
                      e = rows * equal_part_begin(cols, parts, k + 1);
    std::copy(from.data() + b, from.data() + e, to.data() + b);
  });
}

}  // namespace tb
