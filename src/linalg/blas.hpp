// BLAS and LAPACK from OpenBLAS, Fortran calling convention: every argument
// by reference, the lengths of the character arguments hidden at the end.
// Only the routines the library calls.
#pragma once

#include <cstddef>

extern "C" {
// Overwrites both matrices: a receives the eigenvectors when jobz is "V", b the Cholesky factor.
// An info above n means that b was not positive definite.
void dsygvd_(const int* itype, const char* jobz, const char* uplo, const int* n, double* a,
             const int* lda, double* b, const int* ldb, double* w, double* work, const int* lwork,
             int* iwork, const int* liwork, int* info, std::size_t jobz_len, std::size_t uplo_len);
// Also destroys a, with or without eigenvectors. Passing -1 for lwork or liwork only asks for the
// workspace sizes.
void dsyevd_(const char* jobz, const char* uplo, const int* n, double* a, const int* lda, double* w,
             double* work, const int* lwork, int* iwork, const int* liwork, int* info,
             std::size_t jobz_len, std::size_t uplo_len);
// Reads just the uplo triangle of the symmetric a, so the other one may hold anything.
void dsymm_(const char* side, const char* uplo, const int* m, const int* n, const double* alpha,
            const double* a, const int* lda, const double* b, const int* ldb, const double* beta,
            double* c, const int* ldc, std::size_t side_len, std::size_t uplo_len);
// c must not overlap a or b; with beta zero its old contents are not used.
void dgemm_(const char* transa, const char* transb, const int* m, const int* n, const int* k,
            const double* alpha, const double* a, const int* lda, const double* b, const int* ldb,
            const double* beta, double* c, const int* ldc, std::size_t transa_len,
            std::size_t transb_len);
// Updates only the uplo triangle of c; a caller needing the full matrix has to mirror it.
void dsyrk_(const char* uplo, const char* trans, const int* n, const int* k, const double* alpha,
            const double* a, const int* lda, const double* beta, double* c, const int* ldc,
            std::size_t uplo_len, std::size_t trans_len);
// A positive info is the order of the first leading minor that is not positive definite, and the
// factorization is then incomplete.
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info,
             std::size_t uplo_len);
// The reflectors stay in a and tau and are needed later to carry eigenvectors of the tridiagonal
// matrix back to the original one.
void dsytrd_(const char* uplo, const int* n, double* a, const int* lda, double* d, double* e,
             double* tau, double* work, const int* lwork, int* info, std::size_t uplo_len);
// d enters as the diagonal and leaves as the ascending eigenvalues; e is destroyed.
void dstedc_(const char* compz, const int* n, double* d, double* e, double* z, const int* ldz,
             double* work, const int* lwork, int* iwork, const int* liwork, int* info,
             std::size_t compz_len);
// The solution replaces b. Singularity of a is not tested, so a zero pivot has to be excluded
// beforehand.
void dtrsm_(const char* side, const char* uplo, const char* transa, const char* diag, const int* m,
            const int* n, const double* alpha, const double* a, const int* lda, double* b,
            const int* ldb, std::size_t side_len, std::size_t uplo_len, std::size_t transa_len,
            std::size_t diag_len);
// Replaces alpha by the resulting leading element and x by the reflector's tail, whose first
// element is an implied 1.
void dlarfg_(const int* n, double* alpha, double* x, const int* incx, double* tau);
// Builds the triangular t that joins k reflectors into one block; dlarfb_ must get the same direct
// and storev to apply it.
void dlarft_(const char* direct, const char* storev, const int* n, const int* k, const double* v,
             const int* ldv, const double* tau, double* t, const int* ldt, std::size_t direct_len,
             std::size_t storev_len);
void dlarfb_(const char* side, const char* trans, const char* direct, const char* storev,
             const int* m, const int* n, const int* k, const double* v, const int* ldv,
             const double* t, const int* ldt, double* c, const int* ldc, double* work,
             const int* ldwork, std::size_t side_len, std::size_t trans_len, std::size_t direct_len,
             std::size_t storev_len);
// Deflation step of the divide-and-conquer merge: k returns how many eigenvalues still need the
// secular equation. No character arguments, hence no hidden lengths.
void dlaed2_(int* k, const int* n, const int* n1, double* d, double* q, const int* ldq, int* indxq,
             double* rho, double* z, double* dlamda, double* w, double* q2, int* indx, int* indxc,
             int* indxp, int* coltyp, int* info);
// Finds one root, numbered from 1 by i; d must be ascending and rho positive.
void dlaed4_(const int* n, const int* i, const double* d, const double* z, double* delta,
             const double* rho, double* dlam, int* info);
// Index that merges two sorted runs, 1-based: runs 1, 4 and 2, 3 with both strides 1 give 1, 3, 4,
// 2.
void dlamrg_(const int* n1, const int* n2, const double* a, const int* dtrd1, const int* dtrd2,
             int* index);
// Multiplies by cto / cfrom in steps that avoid overflow and underflow on the way; cfrom must not
// be zero.
void dlascl_(const char* type, const int* kl, const int* ku, const double* cfrom, const double* cto,
             const int* m, const int* n, double* a, const int* lda, int* info,
             std::size_t type_len);
// A plain C function, unlike the routines above: the count goes by value and the name has no
// trailing underscore.
void openblas_set_num_threads(int threads);
int openblas_get_num_threads();
}
