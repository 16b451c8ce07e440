// What tred2's one-thread steps and its shared steps have in common: where
// the vectors of each step go for the accumulation, and the shared steps'
// entry point. Internal to tred2 (linalg/tred2.cpp, linalg/tred2_shared.cpp).
#pragma once

#include <cstddef>

#include "core/array.hpp"
#include "core/parallel.hpp"

namespace tb {

// What the blocks of the accumulation share. Column i of S holds u_i(k),
// k < i, above its diagonal; the part of column n + 1 - i below its diagonal
// holds v_i(k), k < i; reflect(i) says whether step i reflects.
struct accumulation {
  int n;
  const rvec* reflect;
  double* S;
  std::ptrdiff_t ls;
  double* Z;
  std::ptrdiff_t ld;
  double* uv(int i) const { return S + (i - 1) * ls - 1; }  // u_i(k) = uv(i)[k]
  double* vv(int i) const {                                 // v_i(k) = vv(i)[k]
    const int c = n + 1 - i;
    return S + (c - 1) * ls + (c - 1);
  }
};

// Steps i = n down to top + 1 of the reduction of z (order n, both triangles
// read from the lower) shared between the threads of the pool, with the bits
// of the one-thread steps; returns top, the step the one-thread steps go on
// from (n when the pool, or the order, is too small to share any). width: 2
// or 4, the kernels' vector width. a: where the steps' vectors go (its
// reflect is not read).
int shared_steps(int width, int n, rvec& d, rvec& e, rmat& z, const accumulation& a,
                 thread_pool* pool);

}  // namespace tb
