// Symmetric eigensolver: Householder reduction to tridiagonal form (tred2) and
// the shifted QL method (tql2), after the EISPACK routines of the same names in
// their row-scaled form. Arrays are one-based: d and e of n entries, z of
// leading dimension nm (the program always passes nm = n).
#pragma once

#include "core/array.hpp"
#include "core/parallel.hpp"

namespace tb {

// On entry z holds the symmetric matrix (only its lower triangle is read); on
// exit z holds Q with Q^T A Q tridiagonal, d its diagonal, e(2..n) its
// subdiagonal and e(1) = 0.
void tred2(int nm, int n, rvec& d, rvec& e, rmat& z);

// Eigenvalues (ascending, in d) and eigenvectors (columns of z) of the
// tridiagonal matrix (d, e) transformed by z. ierr = 0, or the index of the
// eigenvalue that did not converge in 50 iterations (then nothing is sorted).
// pool: threads for the rotations of z (none: one thread); the same bits.
void tql2(int nm, int n, rvec& d, rvec& e, rmat& z, int& ierr, thread_pool* pool = nullptr);

}  // namespace tb
