// The density and energy-weighted density matrices of the occupied orbitals.
#pragma once

#include "core/array.hpp"
#include "core/parallel.hpp"

namespace tb {

// P(i, j) = sum_k f_k C(i, k) C(j, k) and W(i, j) = sum_k f_k e_k C(i, k) C(j, k)
// over the orbitals that el_count electrons fill, two to an orbital from the
// lowest, k ascending; n x n, overwritten. width as for linalg/simd.hpp: the
// same results at every width.
void fill_density(int n, int el_count, const rvec& eig_val, const rmat& eig_vec, rmat& dens,
                  rmat& edens, int width = 0, thread_pool* pool = nullptr);

}  // namespace tb
