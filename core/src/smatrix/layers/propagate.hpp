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
#include "numerics/view.hpp"
#include "smatrix/blocks.hpp"

namespace quorix_core::smatrix::layers {

using numerics::Complex;
using numerics::ConstMatrixView;
using numerics::memory::Matrix;

// One complex number per polarization (helicity 0, 1).
using Pair = std::array<Complex, 2>;

// A 2 x 2 block kept inline in a record, column-major like Matrix.
struct Block {
  std::array<Complex, 4> entries{};

  Complex& operator()(std::size_t i, std::size_t j) noexcept { return entries[i + 2 * j]; }
  const Complex& operator()(std::size_t i, std::size_t j) const noexcept { return entries[i + 2 * j]; }
  const Complex* data() const noexcept { return entries.data(); }
  ConstMatrixView view() const noexcept { return {entries.data(), 2, 2, 1, 2}; }
  operator ConstMatrixView() const noexcept { return view(); }
};

struct Propagated {
  SMatrixBlocks s;             // S'00, S'01, S'10, S'11
  std::array<Block, 3> below;  // the input S00, S01, S11
};

// Consumes the stack: S00, S01, S11 are copied into `below` and their blocks
// overwritten by the propagated ones; nothing is allocated. The blocks are 2 x 2.
Propagated propagate(SMatrixBlocks s, const Pair& phase);

// The same on blocks kept inline: S00, S01, S11 of s (S00, S01, S10, S11) propagated in place.
void propagate_in_place(std::array<Block, 4>& s, const Pair& phase);

// Element builders of 2 x 2 blocks (all inputs 2 x 2), element (i, j):
//   phase_rows_tangent(a, m, b, n)      a_i m(i, j) + b_i n(i, j)
//   phase_sandwich_tangent(a, b, m, n)  a_j (b_i m(i, j)) + (b_j (a_i m(i, j)) + b_j (b_i n(i, j)))
//   phase_columns_tangent(m, a, n, b)   a_j m(i, j) + n(i, j) b_j
//   phase_rows(d, m)                    d_i m(i, j)
//   phase_sandwich(d, m)                d_j (d_i m(i, j))
//   phase_columns(m, d)                 m(i, j) d_j
// The first three give the tangents of P S00, P S01 P and S11 P; the last
// three, with d = conj p, their adjoints.
Result<Matrix> phase_rows_tangent(const Pair& a, ConstMatrixView m, const Pair& b, ConstMatrixView n);
Result<Matrix> phase_sandwich_tangent(const Pair& a, const Pair& b, ConstMatrixView m, ConstMatrixView n);
Result<Matrix> phase_columns_tangent(ConstMatrixView m, const Pair& a, ConstMatrixView n, const Pair& b);
Result<Matrix> phase_rows(const Pair& d, ConstMatrixView m);
Result<Matrix> phase_sandwich(const Pair& d, ConstMatrixView m);
Result<Matrix> phase_columns(ConstMatrixView m, const Pair& d);
// The same adjoint builders written over the 2 x 2 block m itself.
void phase_rows_in_place(const Pair& d, Matrix& m);
void phase_sandwich_in_place(const Pair& d, Matrix& m);
void phase_columns_in_place(Matrix& m, const Pair& d);

}  // namespace quorix_core::smatrix::layers
