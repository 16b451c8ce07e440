// The sizes a molecule's work arrays may have.
#pragma once

#include <cstdint>

namespace tb {

// Throws memory_error, naming the array and its bytes, when the n x n work
// arrays of `orbitals` orbitals or the 3N x 3N Hessian arrays of `atoms`
// atoms cannot be indexed (32-bit) or addressed.
void check_work_arrays(std::int64_t atoms, std::int64_t orbitals);

}  // namespace tb
