// The few BLAS and LAPACK routines the core calls, from the OpenBLAS build of
// the scipy-openblas32 wheel: Fortran calling convention, 32-bit integers,
// every symbol prefixed with scipy_. Complex arrays are pairs of doubles, laid
// out like quorix_core::Complex. Character arguments carry their hidden
// lengths at the end.
#pragma once

#include <cstddef>
#include <limits>

#include "numerics/complex.hpp"

namespace quorix_core::linalg::lapack {

using lapack_int = int;

inline constexpr lapack_int max_lapack_int = std::numeric_limits<lapack_int>::max();
// A count the caller has checked against max_lapack_int.
inline lapack_int to_int(std::size_t v) { return static_cast<lapack_int>(v); }

// The alpha and beta arguments of the BLAS calls.
inline constexpr Complex complex_one{1.0, 0.0};
inline constexpr Complex complex_minus_one{-1.0, 0.0};
inline constexpr Complex complex_zero{0.0, 0.0};

// ---------------------------------------------------------------------------
// Thin singular-value decomposition (linalg/svd.cpp).
extern "C" {

// A = U diag(S) V^H by divide and conquer; with jobz 'S' the first min(m, n)
// columns of U and rows of V^H. A is destroyed; lwork = -1 asks for the
// optimal size of work in work[0].
void scipy_zgesdd_(const char* jobz, const lapack_int* m, const lapack_int* n, void* a, const lapack_int* lda,
                   double* s, void* u, const lapack_int* ldu, void* vt, const lapack_int* ldvt, void* work,
                   const lapack_int* lwork, double* rwork, lapack_int* iwork, lapack_int* info,
                   std::size_t jobz_len);

}  // extern "C"

extern "C" {

// C = alpha op(A) op(B) + beta C.
void scipy_zgemm_(const char* transa, const char* transb, const lapack_int* m, const lapack_int* n,
                  const lapack_int* k, const void* alpha, const void* a, const lapack_int* lda,
                  const void* b, const lapack_int* ldb, const void* beta, void* c,
                  const lapack_int* ldc, std::size_t transa_len, std::size_t transb_len);

// B = alpha op(A)^-1 B (side L) for a triangular A.
void scipy_ztrsm_(const char* side, const char* uplo, const char* transa, const char* diag,
                  const lapack_int* m, const lapack_int* n, const void* alpha, const void* a,
                  const lapack_int* lda, void* b, const lapack_int* ldb, std::size_t side_len,
                  std::size_t uplo_len, std::size_t transa_len, std::size_t diag_len);

// LU factorisation with partial pivoting of an m x n block: P A = L U.
void scipy_zgetrf_(const lapack_int* m, const lapack_int* n, void* a, const lapack_int* lda,
                   lapack_int* ipiv, lapack_int* info);

// Row interchanges k1..k2 (1-based, backwards when incx < 0) on n columns.
void scipy_zlaswp_(const lapack_int* n, void* a, const lapack_int* lda, const lapack_int* k1,
                   const lapack_int* k2, const lapack_int* ipiv, const lapack_int* incx);

// The whole solve of A X = B, used as the reference of the benchmarks.
void scipy_zgesv_(const lapack_int* n, const lapack_int* nrhs, void* a, const lapack_int* lda,
                  lapack_int* ipiv, void* b, const lapack_int* ldb, lapack_int* info);

void scipy_openblas_set_num_threads(int num_threads);
int scipy_openblas_get_num_threads(void);

}  // extern "C"

// ---------------------------------------------------------------------------
// Eigen-decomposition of a general complex matrix (linalg/eig.cpp), and the
// matrix-vector product and whole eigen-solve that its benchmarks compare with.
extern "C" {

// Reduction to upper Hessenberg form; the reflectors stay below the subdiagonal.
void scipy_zgehrd_(const lapack_int* n, const lapack_int* ilo, const lapack_int* ihi, void* a,
                   const lapack_int* lda, void* tau, void* work, const lapack_int* lwork, lapack_int* info);

// The unitary factor of the Hessenberg reduction, built in place from its reflectors.
void scipy_zunghr_(const lapack_int* n, const lapack_int* ilo, const lapack_int* ihi, void* a,
                   const lapack_int* lda, const void* tau, void* work, const lapack_int* lwork,
                   lapack_int* info);

// Schur form T = Z^H H Z of a Hessenberg H by multishift QR; Z is updated.
void scipy_zhseqr_(const char* job, const char* compz, const lapack_int* n, const lapack_int* ilo,
                   const lapack_int* ihi, void* h, const lapack_int* ldh, void* w, void* z,
                   const lapack_int* ldz, void* work, const lapack_int* lwork, lapack_int* info,
                   std::size_t job_len, std::size_t compz_len);

// Eigenvectors of an upper-triangular T; with howmny 'B' they are multiplied
// by the matrix passed in vr. T is restored on exit.
void scipy_ztrevc3_(const char* side, const char* howmny, const lapack_int* select, const lapack_int* n,
                    void* t, const lapack_int* ldt, void* vl, const lapack_int* ldvl, void* vr,
                    const lapack_int* ldvr, const lapack_int* mm, lapack_int* m, void* work,
                    const lapack_int* lwork, double* rwork, const lapack_int* lrwork, lapack_int* info,
                    std::size_t side_len, std::size_t howmny_len);

// y = alpha op(A) x + beta y.
void scipy_zgemv_(const char* trans, const lapack_int* m, const lapack_int* n, const void* alpha, const void* a,
                  const lapack_int* lda, const void* x, const lapack_int* incx, const void* beta, void* y,
                  const lapack_int* incy, std::size_t trans_len);

// The whole eigen-decomposition with balancing.
void scipy_zgeev_(const char* jobvl, const char* jobvr, const lapack_int* n, void* a, const lapack_int* lda,
                  void* w, void* vl, const lapack_int* ldvl, void* vr, const lapack_int* ldvr, void* work,
                  const lapack_int* lwork, double* rwork, lapack_int* info, std::size_t jobvl_len,
                  std::size_t jobvr_len);

}  // extern "C"

// ---------------------------------------------------------------------------
// Eigenpairs of a real symmetric tridiagonal matrix by multiple relatively
// robust representations (special/wigner/small_d_matrix.cpp). d holds the
// diagonal, e the off-diagonal in its first n - 1 entries (length n, scratch);
// with jobz 'V' and range 'A' all n eigenvalues go to w in ascending order and
// their orthonormal eigenvectors to the columns of z. tryrac != 0 asks for
// high relative accuracy where the matrix allows it.
extern "C" {

void scipy_dstemr_(const char* jobz, const char* range, const lapack_int* n, double* d, double* e,
                   const double* vl, const double* vu, const lapack_int* il, const lapack_int* iu, lapack_int* m,
                   double* w, double* z, const lapack_int* ldz, const lapack_int* nzc, lapack_int* isuppz,
                   lapack_int* tryrac, double* work, const lapack_int* lwork, lapack_int* iwork,
                   const lapack_int* liwork, lapack_int* info, std::size_t jobz_len, std::size_t range_len);

}  // extern "C"

// Sets OpenBLAS to one thread, once per process. Every caller of the routines
// above calls it first: OpenBLAS's own threaded kernels give results that
// depend on the thread count, and its threads would compete with the pool.
void use_single_threaded_blas();

}  // namespace quorix_core::linalg::lapack
