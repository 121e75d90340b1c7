// Records of the two solves with an interaction factor and their derivatives:
//   interacting matrix  X = (I - T C)^-1 T,
//   illuminations       Y = (I - T C)^-1 T a,  E = a + C Y  (Y = T E).
// Forward derivatives are one more checked forward solve with the recorded
// factor, reverse derivatives one adjoint solve Z = (I - T C)^-H G:
//   dY = (I - T C)^-1 (dT E + T (dC Y + da)),   (T̄_k, C̄, ā) = (Z E^H blocks, ā Y^H, T^H Z),
//   dX = (I - T C)^-1 (dT E_X + T dC X),         (T̄, C̄) = (Z E_X^H, (T^H Z) X^H),
// with E_X = I + C X. Adjoint solves are not checked for finiteness.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "cluster/interaction/factor.hpp"
#include "cluster/interaction/local_matrix.hpp"
#include "error.hpp"
#include "numerics/memory.hpp"
#include "numerics/view.hpp"

namespace quorix_core::cluster::interaction {

// Cotangents of an illumination record, in this order.
struct IlluminateGradient {
  std::vector<Matrix> local;  // one n_k x n_k block per local block
  Matrix coupling;            // n x n
  Matrix incident;            // n x c
};

// Cotangents of an interacting-matrix record with the local part per block.
struct InteractionBlockGradient {
  std::vector<Matrix> local;
  Matrix coupling;
};

// The same with the whole n x n local cotangent Z E_X^H.
struct InteractionGradient {
  Matrix local;
  Matrix coupling;
};

class InteractionResidual {
 public:
  InteractionResidual(InteractionFactor factor, Matrix interacting)
      : factor_(std::move(factor)), interacting_(std::move(interacting)) {}

  const InteractionFactor& factor() const noexcept { return factor_; }
  // X, n x n.
  const Matrix& interacting() const noexcept { return interacting_; }

  Result<Matrix> pushforward_blocks(std::span<const Matrix> local, ConstMatrixView coupling) const;
  // Invalid "invalid interacting-matrix cotangent" unless G is finite n x n.
  Result<InteractionBlockGradient> pullback_blocks(ConstMatrixView cotangent) const;
  Result<InteractionGradient> pullback(ConstMatrixView cotangent) const;

  // Saved state (state.cpp): the factor body, then X.
  static Result<std::uint64_t> state_size(std::span<const std::uint64_t> sizes);
  void write_state(std::vector<std::uint8_t>& buffer) const;
  // Leaves the bytes after the record unread.
  static Result<InteractionResidual> read_state(saved::Reader& reader);
  Result<std::vector<std::uint8_t>> save_state() const;
  static Result<InteractionResidual> from_state(std::span<const std::uint8_t> state);

 private:
  // E_X = C X + I, or OutOfMemory.
  Result<Matrix> interacting_exciting() const;

  InteractionFactor factor_;
  Matrix interacting_;
};

class IlluminateResidual {
 public:
  IlluminateResidual(Matrix exciting, Matrix scattered, SharedFactor factor)
      : exciting_(std::move(exciting)), scattered_(std::move(scattered)), factor_(std::move(factor)) {}

  // E = a + C Y, n x c.
  const Matrix& exciting() const noexcept { return exciting_; }
  // Y, n x c.
  const Matrix& scattered() const noexcept { return scattered_; }
  const SharedFactor& factor() const noexcept { return factor_; }

  Result<Matrix> pushforward(std::span<const Matrix> local, ConstMatrixView coupling, ConstMatrixView incident) const;
  Result<IlluminateGradient> pullback(ConstMatrixView cotangent) const;

  // Saved state (state.cpp): u64 c, the factor body, E, Y. A rebuilt record
  // owns a factor of its own. `spare` bytes of capacity are reserved beyond
  // the state, for a caller that appends to it.
  static Result<std::uint64_t> state_size(std::span<const std::uint64_t> sizes, std::uint64_t columns);
  Result<std::vector<std::uint8_t>> save_state(std::uint64_t spare = 0) const;
  static Result<IlluminateResidual> from_state(std::span<const std::uint8_t> state);

 private:
  Matrix exciting_;
  Matrix scattered_;
  SharedFactor factor_;
};

// Factors I - T C (both consumed) and solves X = (I - T C)^-1 T.
Result<InteractionResidual> solve_interacting(LocalMatrix local, Matrix coupling);
// LocalMatrix::from_blocks, then solve_interacting.
Result<InteractionResidual> interaction_blocks(std::vector<Matrix> blocks, Matrix coupling);

}  // namespace quorix_core::cluster::interaction
