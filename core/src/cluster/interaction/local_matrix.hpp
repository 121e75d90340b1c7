// The block-diagonal local matrix T of a cluster: one square T-matrix per
// particle on the diagonal, zeros between particles. A dense local matrix is
// the case of a single block.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "error.hpp"
#include "numerics/memory.hpp"
#include "numerics/view.hpp"

namespace quorix_core::cluster::interaction {

class InteractionFactor;

// numerics::all_finite, with the columns of a large view checked in parallel
// chunks: the checks of n x n operands are whole passes over memory.
bool all_entries_finite(ConstMatrixView m);

class LocalMatrix {
 public:
  // The matrix (consumed) as the only block. Invalid "local matrix must be
  // finite, square and nonempty".
  static Result<LocalMatrix> from_dense(Matrix matrix);
  // The blocks (consumed), checked in order. Invalid "local blocks must be
  // finite nonempty square matrices", also for an empty list.
  static Result<LocalMatrix> from_blocks(std::vector<Matrix> blocks);

  const std::vector<Matrix>& blocks() const noexcept { return blocks_; }
  // n, the sum of the block sizes.
  std::size_t dimension() const noexcept { return dimension_; }

  // T x, or T^H x when adjoint: a new n x cols(x) matrix, or OutOfMemory.
  Result<Matrix> apply(ConstMatrixView x, bool adjoint) const;
  // For each block k at offset o_k: rows o_k .. o_k + n_k - 1 of out receive
  // T_k (or T_k^H) times the same rows of x. out and x have n rows and the
  // same columns (preconditions).
  void apply_blocks_into(MatrixView out, ConstMatrixView x, bool adjoint) const {
    apply_blocks_into(blocks_, out, x, adjoint);
  }
  // The same with caller-given blocks of this record's sizes in place of T_k
  // (tangent blocks).
  static void apply_blocks_into(std::span<const Matrix> blocks, MatrixView out, ConstMatrixView x, bool adjoint);

  // The diagonal blocks of A B^H: for each block k, rows o_k .. o_k + n_k - 1
  // of A times the conjugate transpose of the same rows of B. A and B have n
  // rows and the same columns (preconditions). OutOfMemory only.
  Result<std::vector<Matrix>> block_gradients(ConstMatrixView a, ConstMatrixView b) const;

 private:
  // A rebuilt factor takes its saved blocks as they are.
  friend class InteractionFactor;
  explicit LocalMatrix(std::vector<Matrix> blocks);

  std::vector<Matrix> blocks_;
  std::size_t dimension_ = 0;
};

}  // namespace quorix_core::cluster::interaction
