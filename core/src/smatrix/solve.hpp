// The junction of two stacked S-matrices: (I - A B) X = R with A the lower
// S[0][1] and B the upper S[1][0], solved once and re-solved for derivatives.
//
// Large junctions (n >= 512) with at most 8 right-hand sides go to restarted
// GMRES when a rounded-up bound proves every row sum of |A B| (|z|_1 = |Re z| +
// |Im z|) below 1; everything else, and every failed iteration, is factored densely.
#pragma once

#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "error.hpp"
#include "linalg/lu.hpp"
#include "numerics/memory.hpp"
#include "numerics/view.hpp"

namespace quorix_core::smatrix::solve {

using numerics::ConstMatrixView;
using numerics::memory::Matrix;

// Smallest junction that may be solved iteratively, and the most right-hand sides.
inline constexpr std::uint64_t iterative_min_rows = 512;
inline constexpr std::uint64_t iterative_max_columns = 8;
// GMRES: restart length and total Arnoldi steps; atol = 2^-49 times the smallest column norm.
inline constexpr std::uint64_t gmres_steps = 16;
inline constexpr double gmres_relative_atol = 1.7763568394002505e-15;

// Next double toward +inf; +-0 gives the smallest subnormal, +inf and NaN stay.
// By the bits: one step of the magnitude away from zero for positive x, toward
// zero for negative x.
inline double up(double x) {
  if (!(x < std::numeric_limits<double>::infinity())) return x;
  if (x == 0.0) return std::numeric_limits<double>::denorm_min();
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
  return std::bit_cast<double>(x > 0.0 ? bits + 1 : bits - 1);
}

// M = I - A B.
Result<Matrix> internal_operator(ConstMatrixView a, ConstMatrixView b);
// V - A (B V), or V - B^H (A^H V) when adjoint; the operator is never formed.
Result<Matrix> reflection_action(ConstMatrixView a, ConstMatrixView b, ConstMatrixView v, bool adjoint);
// A rounded-up bound of |A| x: s_i = up(s_i + up(x_k up(|a_ik|_1))) over k in order.
std::vector<double> absolute_row_sums(ConstMatrixView a, std::span<const double> x);

enum class FactorKind : std::uint8_t { MatrixFree = 0, Formed = 1, Lu = 2 };

class InternalSolve {
 public:
  // Dense: X = M^-1 R; Singular for a non-finite X.
  static Result<InternalSolve> lu(Matrix m, Matrix r);
  // Chooses GMRES (MatrixFree or Formed) or the dense factor, see above.
  static Result<InternalSolve> with_threshold(ConstMatrixView a, ConstMatrixView b, Matrix r);

  // Y with (I - A B) Y = R, or (I - A B)^H Y = R when adjoint; a and b are
  // those given at construction (not read for the dense factor).
  Result<Matrix> solve_rhs(ConstMatrixView a, ConstMatrixView b, Matrix r, bool adjoint) const;
  // The same for the dense factor (kind Lu only) on r in place, without allocating.
  Status solve_in_place(numerics::MatrixView r, bool adjoint) const;

  const Matrix& solution() const noexcept { return solution_; }
  FactorKind kind() const noexcept { return kind_; }
  // The dense factor of kind Lu.
  const std::optional<linalg::Lu>& factor() const noexcept { return lu_; }

  // 17 + 16 n m + 16 n^2 + 24 n for every kind.
  static Result<std::uint64_t> state_size(std::uint64_t n, std::uint64_t m);
  void write_state(std::vector<std::uint8_t>& buffer) const;
  Result<std::vector<std::uint8_t>> save_state() const;
  static Result<InternalSolve> from_state(std::span<const std::uint8_t> state);

 private:
  InternalSolve(Matrix solution, FactorKind kind) : solution_(std::move(solution)), kind_(kind) {}

  Matrix solution_;
  FactorKind kind_ = FactorKind::MatrixFree;
  Matrix formed_;                 // M, for Formed
  std::optional<linalg::Lu> lu_;  // for Lu
};

}  // namespace quorix_core::smatrix::solve
