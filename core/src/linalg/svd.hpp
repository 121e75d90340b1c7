// Singular values of a dense complex matrix, with forward and reverse
// derivatives.
//
// With A = U diag(σ) V^H (thin) and simple, nonzero σ_i, first-order
// perturbation gives dσ_i = Re(u_i^H dA v_i); the adjoint of that map sends
// weights w on the singular values to Ā = U diag(w) V^H.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "error.hpp"
#include "numerics/memory.hpp"
#include "numerics/view.hpp"
#include "../saved.hpp"  // the byte codec; a plain "saved.hpp" here is linalg/saved.hpp

namespace quorix_core::linalg {

// The resolution of singular-value comparisons, relative to σ_0: 2^-46.
inline constexpr double singular_value_resolution = 0x1p-46;

class SvdvalsResidual {
 public:
  // σ_0 >= σ_1 >= ... >= σ_(k-1) >= 0 with k = min(rows, cols).
  const std::vector<double>& values() const noexcept { return values_; }
  // U: rows x k, column i is u_i.
  const Matrix& u() const noexcept { return u_; }
  // V: cols x k, column i is v_i.
  const Matrix& v() const noexcept { return v_; }
  std::size_t rows() const noexcept { return u_.rows(); }
  std::size_t cols() const noexcept { return v_.rows(); }

  // dσ_i = Re(u_i^H dA v_i) for the rows x cols tangent dA. Invalid at
  // singular values below resolution and at repeated ones.
  Result<std::vector<double>> pushforward(ConstMatrixView da) const;
  // Ā = U diag(w) V^H, with Re<Ā, dA> = Σ w_i dσ_i. Unsupported where the
  // weights single out an unresolved or one of repeated singular values.
  Result<Matrix> pullback(std::span<const double> w) const;

  // Saved state: u64 rows, u64 cols, U, V (column-major), k reals σ.
  static Result<std::uint64_t> state_size(std::uint64_t rows, std::uint64_t cols);
  Result<quorix_core::saved::Bytes> save_state() const;
  static Result<SvdvalsResidual> from_state(std::span<const std::uint8_t> state);

 private:
  friend Result<SvdvalsResidual> svdvals(ConstMatrixView a);
  SvdvalsResidual(std::vector<double> values, Matrix u, Matrix v)
      : values_(std::move(values)), u_(std::move(u)), v_(std::move(v)) {}

  double resolution() const noexcept { return values_[0] * singular_value_resolution; }

  std::vector<double> values_;
  Matrix u_;
  Matrix v_;
};

// The singular values of a (rows x cols, any shape) with their singular
// vectors. Invalid "SVD requires a finite nonempty matrix", OutOfMemory,
// NotConverged "singular-value decomposition: NoConvergence", or NonFinite
// "non-finite singular values".
Result<SvdvalsResidual> svdvals(ConstMatrixView a);

}  // namespace quorix_core::linalg
