// The S-matrix of an upper structure stacked on a lower one, with every
// multiple reflection at the junction (the Redheffer star product).
//
// With M = I - L1 U2, X = M^-1 [L0 | L1 U3] and Y = U2 X + [0 | U3]:
//   S0 = U0 M^-1 L0,  S1 = U1 + U0 M^-1 L1 U3,
//   S2 = L2 + L3 U2 M^-1 L0,  S3 = L3 (U2 M^-1 L1 U3 + U3).
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "error.hpp"
#include "linalg/products.hpp"
#include "numerics/memory.hpp"
#include "numerics/view.hpp"
#include "smatrix/blocks.hpp"
#include "smatrix/solve.hpp"

namespace quorix_core::smatrix::compose {

using numerics::ConstMatrixView;
using numerics::memory::Matrix;

inline constexpr const char* size_mismatch_text = "S matrix dimensions must match";
inline constexpr const char* lower_tangent_text = "invalid lower S matrix tangent";
inline constexpr const char* upper_tangent_text = "invalid upper S matrix tangent";
inline constexpr const char* cotangent_text = "invalid S matrix cotangent shape";

// C += op(A) op(B), op as in linalg::product_views.
Status accumulate_product(Matrix& c, ConstMatrixView a, ConstMatrixView b,
                          linalg::Conjugation conj = linalg::Conjugation::None);

struct AddGradient {
  SMatrixBlocks lower;
  SMatrixBlocks upper;
};

class AddResidual {
 public:
  AddResidual(Matrix lower01, Matrix lower11, Matrix upper00, Matrix upper10, solve::InternalSolve solve,
              Matrix downward)
      : lower01_(std::move(lower01)), lower11_(std::move(lower11)), upper00_(std::move(upper00)),
        upper10_(std::move(upper10)), solve_(std::move(solve)), downward_(std::move(downward)) {}

  std::uint64_t n() const noexcept { return lower01_.rows(); }
  const solve::InternalSolve& junction() const noexcept { return solve_; }
  // L1, L3, U0, U2 and Y as recorded.
  const Matrix& lower01() const noexcept { return lower01_; }
  const Matrix& lower11() const noexcept { return lower11_; }
  const Matrix& upper00() const noexcept { return upper00_; }
  const Matrix& upper10() const noexcept { return upper10_; }
  const Matrix& downward() const noexcept { return downward_; }

  Result<SMatrixBlocks> pushforward(const SMatrixBlocks& lower_tangent, const SMatrixBlocks& upper_tangent) const;
  Result<AddGradient> pullback(const SMatrixBlocks& cotangent) const;
  // The same into `out`, whose blocks are reused when they have the size n:
  // for the dense junction at n <= 2 nothing is allocated. On failure `out`
  // holds no meaningful values.
  Status pullback_into(const SMatrixBlocks& cotangent, AddGradient& out) const;

  // 25 + 144 n^2 + 24 n.
  static Result<std::uint64_t> state_size(std::uint64_t n);
  Result<std::vector<std::uint8_t>> save_state() const;
  static Result<AddResidual> from_state(std::span<const std::uint8_t> state);

 private:
  Matrix lower01_;  // L1
  Matrix lower11_;  // L3
  Matrix upper00_;  // U0
  Matrix upper10_;  // U2
  solve::InternalSolve solve_;
  Matrix downward_;  // Y, n x 2n
};

struct Add {
  SMatrixBlocks s;
  AddResidual residual;
};

// Consumes both S-matrices: U1 and L2 become S1 and S2, L1, L3, U0, U2 move into the record.
Result<Add> add(SMatrixBlocks lower, SMatrixBlocks upper);

}  // namespace quorix_core::smatrix::compose
