// Dense complex products C = op(A) op(B) of strided views: plain loops for tiny
// products, one BLAS call where the views allow it, plain loops where they do not, and larger products cut
// into a grid of blocks (planning.hpp) run on the worker pool.
#pragma once

#include "error.hpp"
#include "linalg/lapack.hpp"
#include "numerics/memory.hpp"
#include "numerics/view.hpp"

namespace quorix_core::linalg {

using numerics::memory::Matrix;

// A is m x k, B is k x n, C is m x n (preconditions).
enum class Conjugation {
  None,   // C = A B
  Left,   // C = conj(A) B; with A a transposed view, C = A^H B
  Right,  // C = A conj(B); with B a transposed view, C = A B^H
};

void product_into(MatrixView c, ConstMatrixView a, ConstMatrixView b, Conjugation conj = Conjugation::None);
// A new matrix, or OutOfMemory.
Result<Matrix> product_views(ConstMatrixView a, ConstMatrixView b, Conjugation conj = Conjugation::None);
// A B^H for A m x k and B n x k, or OutOfMemory.
Result<Matrix> product_adjoint_right(const Matrix& a, const Matrix& b);
void product_adjoint_right_into(Matrix& c, const Matrix& a, const Matrix& b);

// Whether a rows x cols x inner product is small enough for plain loops, which
// then take it whatever the strides.
bool product_is_tiny(std::size_t rows, std::size_t cols, std::size_t inner);

// Whether v can be handed to BLAS as a column-major matrix, and then its
// leading dimension in ld.
bool blas_column_major(ConstMatrixView v, lapack::lapack_int& ld);

}  // namespace quorix_core::linalg
