// The methods of an evaluation: how forces come about, which eigensolver the
// energy uses.
#pragma once

namespace tb {

enum class force_method {
  finite_difference,  // one-sided differences of S and H (1e-7 Angstrom): the programs' forces
  analytic,           // derivatives of the integrals, S and H: exact to rounding, and cheaper
};

enum class eigen_solver {
  householder_ql,  // the programs' own Householder / QL solver
  lapack,          // LAPACK's dsygvd (Cholesky, divide and conquer) from OpenBLAS
};

}  // namespace tb
