// The Wigner small-d matrix of one degree, the element (m', m) of
// exp(-i theta J_y) in the standard angular-momentum basis, found by
// diagonalising J_x:
//
//   exp(-i theta J_y) = R exp(-i theta J_x) R^H,  R = exp(-i (pi/2) J_z),
//   R[r][r] = (-i)^(r - l),
//
// so d[r][c] = (-i)^(r - c) (V diag(exp(-i theta mu)) V^T)[r][c] with
// J_x = V diag(mu) V^T. The eigenvalues of J_x are the integers -l .. l, which
// makes the phases exact; the eigenvectors are real, so one complex product
// gives the matrix. Phase convention: d^1_10 = -sin(theta)/sqrt(2).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "error.hpp"

namespace quorix_core::special::wigner {

inline constexpr const char* small_d_guard_text = "require 0 <= l <= 128 and a finite rotation angle";

// The real square matrix d^l(theta) of 2l + 1 rows, column-major: row l + m',
// column l + m.
struct SmallDMatrix {
  std::int32_t degree = 0;
  std::vector<double> values;

  std::size_t dimension() const noexcept { return 2 * static_cast<std::size_t>(degree) + 1; }
  double operator()(std::size_t row, std::size_t col) const noexcept { return values[row + col * dimension()]; }
  double& operator()(std::size_t row, std::size_t col) noexcept { return values[row + col * dimension()]; }

  bool operator==(const SmallDMatrix&) const = default;
};

// Half the raising-operator element with the Condon-Shortley phase:
// 0.5 sqrt(max(l(l+1) - m(m+1), 0)), the integer part formed exactly.
double ladder_coefficient(std::int32_t l, std::int32_t m);

// d^l(theta) for 0 <= l <= 128 and finite theta, else Invalid
// small_d_guard_text. theta = +-0 gives the identity without an eigen-solve.
Result<SmallDMatrix> small_d_matrix(std::int32_t l, double theta);

}  // namespace quorix_core::special::wigner
