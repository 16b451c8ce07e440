// The density and energy-weighted density matrices of the occupied orbitals.
#pragma once

#include "core/array.hpp"
#include "core/parallel.hpp"

namespace tb {

// P(i, j) = sum_k f_k C(i, k) C(j, k) and W(i, j) = sum_k f_k e_k C(i, k) C(j, k)
// over the occupied orbitals, k ascending: f_k = 2 for the first `doubly`, 1
// for the `singly` after them (electronic/occupation.hpp says which); n x n,
// overwritten. width as for linalg/simd.hpp: the same results at every width.
void fill_density(int n, int doubly, int singly, const rvec& eig_val, const rmat& eig_vec,
                  rmat& dens, rmat& edens, int width = 0, thread_pool* pool = nullptr);

// The upper triangles of P and W from their lower ones.
void mirror_density(int n, rmat& dens, rmat& edens, thread_pool* pool = nullptr);

}  // namespace tb
