// Propagation of a channel S-matrix through one homogeneous layer, and the
// 2 x 2 block builders of its tangent and of its adjoint.
//
// With the layer phases P = diag(p_0, p_1), p_j = exp(i kz_j d), the stack
// below referred to the top of the layer is
//   S'00 = P S00,  S'01 = P S01 P,  S'10 = S10,  S'11 = S11 P.
#pragma once

#include <array>

#include "error.hpp"
#include "numerics/complex.hpp"
#include "numerics/memory.hpp"
#include "smatrix/blocks.hpp"

namespace quorix_core::smatrix::layers {

using numerics::Complex;
using numerics::memory::Matrix;

// One complex number per polarization (helicity 0, 1).
using Pair = std::array<Complex, 2>;

struct Propagated {
  SMatrixBlocks s;              // S'00, S'01, S'10, S'11
  std::array<Matrix, 3> below;  // the input S00, S01, S11
};

// Consumes the stack (S10 moves into the result, S00, S01, S11 into `below`).
// Fails only when a 2 x 2 block cannot be allocated.
Result<Propagated> propagate(SMatrixBlocks s, const Pair& phase);

// Element builders of 2 x 2 blocks (all inputs 2 x 2), element (i, j):
//   phase_rows_tangent(a, m, b, n)      a_i m(i, j) + b_i n(i, j)
//   phase_sandwich_tangent(a, b, m, n)  a_j (b_i m(i, j)) + (b_j (a_i m(i, j)) + b_j (b_i n(i, j)))
//   phase_columns_tangent(m, a, n, b)   a_j m(i, j) + n(i, j) b_j
//   phase_rows(d, m)                    d_i m(i, j)
//   phase_sandwich(d, m)                d_j (d_i m(i, j))
//   phase_columns(m, d)                 m(i, j) d_j
// The first three give the tangents of P S00, P S01 P and S11 P; the last
// three, with d = conj p, their adjoints.
Result<Matrix> phase_rows_tangent(const Pair& a, const Matrix& m, const Pair& b, const Matrix& n);
Result<Matrix> phase_sandwich_tangent(const Pair& a, const Pair& b, const Matrix& m, const Matrix& n);
Result<Matrix> phase_columns_tangent(const Matrix& m, const Pair& a, const Matrix& n, const Pair& b);
Result<Matrix> phase_rows(const Pair& d, const Matrix& m);
Result<Matrix> phase_sandwich(const Pair& d, const Matrix& m);
Result<Matrix> phase_columns(const Matrix& m, const Pair& d);

}  // namespace quorix_core::smatrix::layers
