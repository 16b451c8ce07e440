// Batches of the plane rotations of the QL method, applied to the columns of
// the eigenvector matrix by blocks of rows. Each rotation acts on every row by
// itself, so a row block can take all rotations of a batch in their order
// before the next block starts: every element gets the same operations, in the
// same order, as when each rotation sweeps all rows at once.
#pragma once

#include <cstddef>

#include "core/parallel.hpp"

namespace tb {

// Rotations i = m - 1 down to l of columns (i, i + 1), one-based; their cosines
// and sines at c[off..], s[off..] in that order.
struct rotation_sweep {
  int m, l, off;
};

// For every row k < n of z (column-major, leading dimension ld) and every sweep
// in turn: t = z(k, i + 1); z(k, i + 1) = s z(k, i) + c t; z(k, i) = c z(k, i)
// - s t. width 1 takes the rows one by one, 2 two per SSE2 register, 4 four
// per AVX register (only where the processor has AVX), 0 the widest there is.
// The results are the same whatever the width: no fused multiply-add, the
// same operations per element.
void apply_sweeps(double* z, std::ptrdiff_t ld, int n, const rotation_sweep* sweeps, int count,
                  const double* c, const double* s, int width = 0, thread_pool* pool = nullptr);

// The threads of `pool` that apply_sweeps shares `rotations` rotations of n
// rows out to.
int sweep_parts(const thread_pool* pool, double rotations, int n);

// Whether the processor runs the width-4 kernel.
bool wide_rotations_available();

}  // namespace tb
