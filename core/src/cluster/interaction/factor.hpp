// The LU factor of I - T C for a cluster with local matrix T and coupling
// matrix C, built once and reused for any number of illumination columns.
// Immutable once built; shared through SharedFactor (atomic count) by every
// illumination record made from it, so solves on one factor need no locks.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "cluster/interaction/local_matrix.hpp"
#include "error.hpp"
#include "linalg/lu.hpp"
#include "numerics/memory.hpp"
#include "numerics/view.hpp"

namespace quorix_core::saved {
class Reader;
}  // namespace quorix_core::saved

namespace quorix_core::cluster::interaction {

class InteractionFactor;
class IlluminateResidual;

using SharedFactor = std::shared_ptr<const InteractionFactor>;

class InteractionFactor {
 public:
  // Factors I - T C (both consumed). Invalid "invalid cluster coupling
  // matrix" unless C is finite n x n; the errors of Lu::create pass through
  // (Singular for an exactly singular I - T C).
  static Result<InteractionFactor> factorize(LocalMatrix local, Matrix coupling);
  // The factor (consumed) behind a new shared handle, or OutOfMemory.
  static Result<SharedFactor> share(InteractionFactor factor);

  const LocalMatrix& local() const noexcept { return local_; }
  const Matrix& coupling() const noexcept { return coupling_; }
  const linalg::Lu& lu() const noexcept { return lu_; }
  std::size_t dimension() const noexcept { return local_.dimension(); }

  // Ok for n rows, at least one column and finite entries; else Invalid
  // "require finite channel-by-illumination columns matching the factorization".
  Status validate(ConstMatrixView incident) const;
  // (I - T C)^-1 B in the storage of B (n rows, consumed); Singular when the
  // solution is not finite. Every forward solve goes through here.
  Result<Matrix> solve_system(Matrix b) const;
  // Solves the illumination columns a (consumed, their storage becomes E)
  // and records them with a new reference to factor.
  static Result<IlluminateResidual> record(const SharedFactor& factor, Matrix incident);

  // Z = (I - T C)^-H G on a copy of G (n rows); Z is not checked for
  // finiteness. OutOfMemory only.
  Result<Matrix> adjoint_solve(ConstMatrixView cotangent) const;

  // Local tangent blocks (one per block, of its size, finite), then the
  // coupling tangent (n x n, finite), with their two messages in this order.
  Status validate_tangents(std::span<const Matrix> local, ConstMatrixView coupling) const;
  // T^H (I - T C)^-H G: the incident cotangent of scattered columns.
  Result<Matrix> pullback_incident(ConstMatrixView cotangent) const;

  // Saved body (state.cpp): u64 k, k u64 sizes, the blocks, C, the Lu state.
  void write_state(std::vector<std::uint8_t>& buffer) const;
  // The body after its sizes; entries are not checked for finiteness.
  static Result<InteractionFactor> read_body(saved::Reader& reader, std::span<const std::uint64_t> sizes,
                                             std::uint64_t n);

 private:
  InteractionFactor(LocalMatrix local, Matrix coupling, linalg::Lu lu)
      : local_(std::move(local)), coupling_(std::move(coupling)), lu_(std::move(lu)) {}

  LocalMatrix local_;
  Matrix coupling_;
  linalg::Lu lu_;
};

}  // namespace quorix_core::cluster::interaction
