// The fields inside and around two stacked S-matrices under illumination.
//
// With the lower S-matrix L = (L0, L1, L2, L3) below the upper one U, waves u
// arriving from below and v from above (n modes by m illuminations):
//   a = (I - L1 U2)^-1 (L0 u + L1 U3 v)   upward wave at the junction,
//   b = U2 a + U3 v                        downward wave at the junction,
//   up-out = U0 a + U1 v,  down-out = L2 u + L3 b.
// The junction may be solved by GMRES for large contractive junctions.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "error.hpp"
#include "numerics/memory.hpp"
#include "numerics/view.hpp"
#include "smatrix/blocks.hpp"
#include "smatrix/solve.hpp"
#include "smatrix/stored.hpp"

namespace quorix_core::smatrix::illuminate {

using numerics::ConstMatrixView;
using numerics::memory::Matrix;

inline constexpr const char* input_text = "require matching finite S matrices and mode-by-illumination inputs";
inline constexpr const char* lower_tangent_text = "invalid lower illumination S matrix tangent";
inline constexpr const char* upper_tangent_text = "invalid upper illumination S matrix tangent";
inline constexpr const char* input_tangent_text = "invalid illumination input tangent";
inline constexpr const char* cotangent_text = "invalid field coefficient cotangent";

// Above this block size the finiteness scan of the ten inputs runs on the worker pool.
inline constexpr std::uint64_t parallel_scan_rows = 255;
// From these block sizes on the eight block copies run as two parallel tasks:
// the first with more than one planned thread, the second otherwise.
inline constexpr std::uint64_t parallel_copy_rows_threaded = 128;
inline constexpr std::uint64_t parallel_copy_rows = 512;

// S[0][0], S[0][1], S[1][0], S[1][1] as borrowed views.
using BlockViews = std::array<ConstMatrixView, 4>;

// up-out, down-out, a, b.
using Fields = std::array<Matrix, 4>;

struct IlluminationFields {
  Matrix up_out;
  Matrix down_out;
  Matrix downward;  // b
  solve::InternalSolve solve;  // its solution is a
};

// Validates the inputs, solves the junction and forms the outgoing fields and b.
Result<IlluminationFields> illumination_fields(const BlockViews& lower, const BlockViews& upper, ConstMatrixView up,
                                               ConstMatrixView down);

struct IlluminateGradient {
  SMatrixBlocks lower;
  SMatrixBlocks upper;
  Matrix up;
  Matrix down;
};

class IlluminateResidual {
 public:
  IlluminateResidual(std::array<StoredBlock, 4> lower, std::array<StoredBlock, 4> upper, Matrix up, Matrix down,
                     solve::InternalSolve solve, Matrix downward)
      : lower_(std::move(lower)), upper_(std::move(upper)), up_(std::move(up)), down_(std::move(down)),
        solve_(std::move(solve)), downward_(std::move(downward)) {}

  std::uint64_t n() const noexcept { return up_.rows(); }
  std::uint64_t m() const noexcept { return up_.cols(); }
  const solve::InternalSolve& junction() const noexcept { return solve_; }
  const std::array<StoredBlock, 4>& lower() const noexcept { return lower_; }
  const std::array<StoredBlock, 4>& upper() const noexcept { return upper_; }

  // Tangents of (up-out, down-out, a, b) from tangents of L, U, u and v.
  Result<Fields> pushforward(const SMatrixBlocks& lower_tangent, const SMatrixBlocks& upper_tangent,
                             ConstMatrixView up_tangent, ConstMatrixView down_tangent) const;
  // Gradients of L, U, u and v from cotangents of (up-out, down-out, a, b).
  Result<IlluminateGradient> pullback(const std::array<ConstMatrixView, 4>& cotangent) const;

  // 41 + 144 n^2 + 64 n m + 24 n.
  static Result<std::uint64_t> state_size(std::uint64_t n, std::uint64_t m);
  Result<std::vector<std::uint8_t>> save_state() const;
  static Result<IlluminateResidual> from_state(std::span<const std::uint8_t> state);

 private:
  BlockViews views(const std::array<StoredBlock, 4>& blocks) const;

  std::array<StoredBlock, 4> lower_;
  std::array<StoredBlock, 4> upper_;
  Matrix up_;    // u
  Matrix down_;  // v
  solve::InternalSolve solve_;
  Matrix downward_;  // b
};

struct Illuminate {
  Fields fields;
  IlluminateResidual residual;
};

// Copies the eight blocks, takes the inputs over and records everything the derivatives need.
Result<Illuminate> illuminate(const BlockViews& lower, const BlockViews& upper, Matrix up, Matrix down);

// The same fields without a record: nothing is copied, the junction's factor is dropped.
Result<Fields> illuminate_value(const BlockViews& lower, const BlockViews& upper, ConstMatrixView up,
                                ConstMatrixView down);

}  // namespace quorix_core::smatrix::illuminate
