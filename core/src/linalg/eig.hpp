// Eigenvalues and unit right eigenvectors of a dense complex matrix, with
// forward and reverse derivatives.
//
// With A V = V Λ and C = V^-1 dA V, first-order perturbation gives
//   dλ_j = C_jj,   dV = V F - (corrections),   F_lj = C_lj / (λ_j - λ_l) (l ≠ j),
// where the corrections keep each column at unit norm and its pivot component
// real. The pullback is the adjoint of that map.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "error.hpp"
#include "linalg/lu.hpp"
#include "numerics/complex.hpp"
#include "numerics/memory.hpp"

namespace quorix_core::linalg {

// The resolution of every tie in the eigensystem: 2^-46.
inline constexpr double eigen_resolution = 0x1p-46;

// Eigenvalues in the order of the Schur diagonal and matching eigenvectors
// (column j belongs to values[j]), not normalised.
struct Eigensystem {
  std::vector<Complex> values;
  Matrix vectors;
};

// The platform eigen-solver: Hessenberg reduction, complex Schur form by
// shifted QR and eigenvectors of the triangular factor back-transformed, no
// balancing, OpenBLAS on the calling thread. OutOfMemory for the outputs and
// the workspace; NotConverged "eigendecomposition: NoConvergence" for a
// non-finite input or when the QR iteration leaves eigenvalues uncomputed.
Result<Eigensystem> eigen(ConstMatrixView a);

class EigResidual {
 public:
  EigResidual(EigResidual&&) noexcept = default;
  EigResidual& operator=(EigResidual&&) noexcept = default;

  // A record from its parts, with the factorisation of the vectors not yet
  // computed. The caller guarantees the invariants (n >= 1, finite entries,
  // unit columns, pivots < n, scale > 0); used by the saved-state reader.
  static EigResidual from_parts(std::vector<Complex> values, Matrix vectors, std::vector<std::uint64_t> pivots,
                                double scale);

  const std::vector<Complex>& values() const noexcept { return values_; }
  const Matrix& vectors() const noexcept { return vectors_; }
  const std::vector<std::uint64_t>& pivots() const noexcept { return pivots_; }
  double scale() const noexcept { return scale_; }
  std::size_t order() const noexcept { return values_.size(); }

  // The LU of V, computed by the first call and kept (error included).
  Result<const Lu*> vectors_lu() const;
  // Fills the slot of vectors_lu with `lu` unless it is filled already;
  // true when this call filled it. Used by the saved-state reader.
  bool settle_lu(Result<Lu> lu) const;

  // True when another component of column j lies within x ε of the pivot modulus x.
  bool tied_pivot(std::size_t j) const;
  // C = V^-1 dA V.
  Result<Matrix> eigenbasis_tangent(ConstMatrixView da) const;
  // (dλ, dV) for the tangent dA.
  Result<std::pair<std::vector<Complex>, Matrix>> pushforward(ConstMatrixView da) const;
  // dλ alone, for eigenvalues in sorted order.
  Result<std::vector<Complex>> pushforward_values(ConstMatrixView da) const;
  // Ā with <Ā, dA> = <g_λ, dλ> + <G, dV>; G is consumed.
  Result<Matrix> pullback(std::span<const Complex> g_values, Matrix g_vectors) const;
  // Ā for an eigenvalue cotangent alone, eigenvalues in sorted order.
  Result<Matrix> pullback_values(std::span<const Complex> g_values) const;

  // Saved state (linalg/saved.cpp): u64 n, values, vectors, pivots (u64),
  // scale, a factor-kind byte (0: the Lu state of the vectors follows; 1:
  // they are singular and an identity placeholder follows), the Lu state.
  static Result<std::uint64_t> state_size(std::uint64_t n);
  Result<std::vector<std::uint8_t>> save_state() const;
  static Result<EigResidual> from_state(std::span<const std::uint8_t> state);

 private:
  friend Result<EigResidual> eig(ConstMatrixView a);
  friend Result<EigResidual> eigvals(ConstMatrixView a);

  struct LuSlot {
    std::once_flag once;
    std::optional<Result<Lu>> value;
  };

  EigResidual() : lu_(std::make_unique<LuSlot>()) {}

  bool repeated(std::size_t i, std::size_t j) const;
  bool tied_real_parts(std::size_t i, std::size_t j) const;

  std::vector<Complex> values_;
  Matrix vectors_;
  std::vector<std::uint64_t> pivots_;
  double scale_ = 1.0;
  std::unique_ptr<LuSlot> lu_;
};

// Eigenvalues in the solver's order with unit eigenvectors whose largest
// component (the last of equal largest) is real and positive.
Result<EigResidual> eig(ConstMatrixView a);
// The same, reordered by ascending (Re λ, Im λ) in IEEE total order, stably.
Result<EigResidual> eigvals(ConstMatrixView a);

}  // namespace quorix_core::linalg
