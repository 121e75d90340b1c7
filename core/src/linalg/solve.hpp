// The linear solve A X = B as a record with its derivatives: the forward
// derivative dX = A^-1 (dB - dA X) and the reverse (gA, gB) = (-gB X^H, A^-H G),
// on the LU factorisation of lu.hpp.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "error.hpp"
#include "linalg/lu.hpp"
#include "numerics/memory.hpp"
#include "numerics/view.hpp"

namespace quorix_core::linalg {

class SolveResidual {
 public:
  // The record of the solve.
  const Lu& lu() const noexcept { return lu_; }
  // The solution X.
  const Matrix& x() const noexcept { return x_; }
  Matrix& x() noexcept { return x_; }

  // dX = A^-1 (dB - dA X); dB (n x m) is consumed and becomes the result.
  Result<Matrix> pushforward(ConstMatrixView da, Matrix db) const;
  // (gA, gB) = (-gB X^H, A^-H G); G (n x m) is consumed and becomes gB.
  Result<std::pair<Matrix, Matrix>> pullback(Matrix g) const;

  // Saved state (linalg/saved.cpp): u64 n, u64 m, the Lu state, X.
  static Result<std::uint64_t> state_size(std::uint64_t n, std::uint64_t m);
  Result<std::vector<std::uint8_t>> save_state() const;
  static Result<SolveResidual> from_state(std::span<const std::uint8_t> state);

 private:
  friend Result<SolveResidual> solve_owned(Matrix a, Matrix b);
  SolveResidual(Lu lu, Matrix x) : lu_(std::move(lu)), x_(std::move(x)) {}

  Lu lu_;
  Matrix x_;
};

// Solves A X = B (both consumed). Invalid "require a finite nonempty square
// operator and matching right-hand sides" for bad shapes or right-hand sides,
// the errors of Lu::create, and Singular for a solution that is not finite.
Result<SolveResidual> solve_owned(Matrix a, Matrix b);

}  // namespace quorix_core::linalg
