// Dot products of whole columns in one fixed order of summation, alone or a
// small block of them at once (the vector kernels give every lane the same
// sums as the plain loop, at every width).
#pragma once

namespace tb {

// a . b over n elements: four running sums over the elements k with
// k % 4 = 0, 1, 2, 3, each term added in ascending k, then
// (s0 + s1) + (s2 + s3).
double fixed_dot(const double* a, const double* b, int n);

// out[i * mb + j] = fixed_dot(a[i], b[j], n) for i < ma and j < mb (ma and mb
// from 1 to 4): the same bits, with each column read once for the block.
// width as for linalg/simd.hpp.
void fixed_dots(int n, int ma, const double* const* a, int mb, const double* const* b, double* out,
                int width = 0);

}  // namespace tb
