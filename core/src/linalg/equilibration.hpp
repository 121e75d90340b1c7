// Equilibration of a square matrix before its LU factorisation: row and
// column scales that bring a badly scaled matrix's entries to comparable
// magnitudes, refined to powers of two, and the scaling of right-hand sides
// without intermediate overflow or underflow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "error.hpp"
#include "numerics/memory.hpp"
#include "numerics/view.hpp"

namespace quorix_core::linalg {

using numerics::memory::Matrix;

// A_s = diag(row_scales) A diag(col_scales); every scale positive and finite.
struct Equilibration {
  std::vector<double> row_scales;
  std::vector<double> col_scales;
};

// Scales the square matrix a in place when it is badly scaled and returns the
// scales; nothing when it is left as it is. Invalid "require a finite nonempty
// square operator", Singular for a zero row or column, or OutOfMemory.
Result<std::optional<Equilibration>> equilibrate(Matrix& a);

// Power-of-two refinement of the scales that ends equilibrate; a is already
// scaled by row_scales and col_scales. Leaves everything as it was when it
// gives up. OutOfMemory only.
Status balance(Matrix& a, std::vector<double>& row_scales, std::vector<double>& col_scales);

// b(i, j) *= s_i 2^q_j without intermediate overflow or underflow.
void scale_rows(MatrixView b, const double* s, const std::int32_t* q) noexcept;

// The power-of-two exponent q that keeps one column of n entries (row_stride
// apart), scaled by s, inside the safe range [2^-1020, 2^960] of the
// triangular solves.
std::int32_t column_exponent(const Complex* column, std::ptrdiff_t row_stride, std::size_t n, const double* s);

}  // namespace quorix_core::linalg
