// The star product of a channel's propagated stack with the interface above
// it on 2 x 2 blocks kept inline: the same sums in the same order as
// compose::add and its AddResidual at n = 2 with a dense, unequilibrated
// factor of M = I - L1 U2, without a heap allocation.
//
// With X = M^-1 [L0 | L1 U3] and Y = U2 X + [0 | U3]:
//   S0 = U0 X[:, :2],  S1 = U1 + U0 X[:, 2:],  S2 = L2 + L3 Y[:, :2],  S3 = L3 Y[:, 2:].
// Junctions the inline form does not cover (a badly scaled M that the
// factorisation equilibrates, anything non-finite or singular) go through
// compose::add, which also gives their errors.
#pragma once

#include <array>

#include "error.hpp"
#include "saved.hpp"
#include "smatrix/blocks.hpp"
#include "smatrix/compose.hpp"
#include "smatrix/layers/propagate.hpp"

namespace quorix_core::smatrix::layers {

// S00, S01, S10, S11 of one channel, inline.
using Blocks = std::array<Block, 4>;

// A 2 x 4 array, column-major.
struct Wide {
  std::array<Complex, 8> entries{};

  Complex& operator()(std::size_t i, std::size_t j) noexcept { return entries[i + 2 * j]; }
  const Complex& operator()(std::size_t i, std::size_t j) const noexcept { return entries[i + 2 * j]; }
  ConstMatrixView view() const noexcept { return {entries.data(), 2, 4, 1, 2}; }
};

// The record of one inline star product.
struct Junction {
  Block lower01;   // L1
  Block lower11;   // L3
  Block upper00;   // U0
  Block upper10;   // U2
  Wide solution;   // X
  Wide downward;   // Y
  Block factors;   // L (unit, below the diagonal) and U of M with its rows exchanged when `swapped`
  bool swapped = false;
};

// lower becomes the star product of lower and upper, recorded in `record`;
// false (lower unchanged) when the inline form does not apply.
bool junction_add(Blocks& lower, const Blocks& upper, Junction& record);

// The tangent of the star product; the texts of AddResidual::pushforward.
Status junction_pushforward(const Junction& record, const Blocks& lower_tangent, const Blocks& upper_tangent,
                            Blocks& out);
// The cotangents of both stacks; the texts of AddResidual::pullback.
Status junction_pullback(const Junction& record, const Blocks& cotangent, Blocks& lower, Blocks& upper);

// The AddResidual state of dimension 2 of the record, byte for byte.
void write_junction(saved::Bytes& out, const Junction& record);
// The inline record of an AddResidual of dimension 2 with a dense unequilibrated factor; false for any other.
bool junction_from_residual(const compose::AddResidual& residual, Junction& record);

// Conversions between inline blocks and SMatrixBlocks of size 2.
Result<SMatrixBlocks> to_smatrix(const Blocks& s);
void from_smatrix(const SMatrixBlocks& s, Blocks& out);

}  // namespace quorix_core::smatrix::layers
