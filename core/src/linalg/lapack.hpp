// The few BLAS and LAPACK routines the core calls, from the OpenBLAS build of
// the scipy-openblas32 wheel: Fortran calling convention, 32-bit integers,
// every symbol prefixed with scipy_. Complex arrays are pairs of doubles, laid
// out like quorix_core::Complex. Character arguments carry their hidden
// lengths at the end.
#pragma once

#include <cstddef>

namespace quorix_core::linalg::lapack {

using lapack_int = int;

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

// Sets OpenBLAS to one thread, once per process. Every caller of the routines
// above calls it first: OpenBLAS's own threaded kernels give results that
// depend on the thread count, and its threads would compete with the pool.
void use_single_threaded_blas();

}  // namespace quorix_core::linalg::lapack
