// LU factorisation with row pivoting of an equilibrated square matrix, and
// its solves. The kernels (panel LU, triangular solves, row interchanges,
// products) are OpenBLAS routines on one thread; the blocked factorisation and
// the blocked solves run their tasks on the worker pool through schedule.hpp,
// cut as planning.hpp says, so every result is bitwise independent of the
// thread count. Orders up to 4 are factored and solved by plain loops with the
// same pivot rule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "error.hpp"
#include "linalg/equilibration.hpp"
#include "numerics/memory.hpp"
#include "numerics/view.hpp"

namespace quorix_core::saved {
class Reader;
}  // namespace quorix_core::saved

namespace quorix_core::linalg {

// P A_s = L U, with A_s the equilibrated matrix.
class Lu {
 public:
  // Factors a (consumed). Invalid "require a finite nonempty square operator",
  // Singular, or OutOfMemory.
  static Result<Lu> create(Matrix a);

  // An Lu from its four fields, as a saved state gives them. Preconditions
  // (the reader checks them): factors n x n with no zero diagonal entry,
  // permutation a permutation of 0 .. n-1 with inverse its inverse, scales of
  // length n. OutOfMemory only.
  static Result<Lu> from_parts(Matrix factors, std::vector<std::uint64_t> permutation,
                               std::vector<std::uint64_t> inverse, std::optional<Equilibration> equilibration);

  // Overwrites the n x k block b with A^-1 b, or A^-H b when adjoint.
  // The result is not tested for finiteness.
  Status solve_with(MatrixView b, bool adjoint) const;

  std::size_t order() const noexcept { return factors_.rows(); }
  // L strictly below the diagonal (unit diagonal not stored), U on and above.
  const Matrix& factors() const noexcept { return factors_; }
  // Row i of P A_s is row permutation()[i] of A_s.
  const std::vector<std::uint64_t>& permutation() const noexcept { return permutation_; }
  const std::vector<std::uint64_t>& inverse_permutation() const noexcept { return inverse_; }
  const std::optional<Equilibration>& equilibration() const noexcept { return equilibration_; }

  // Saved state of order n, embedded in other states (linalg/saved.cpp):
  // factors, permutation (u64), row scales, column scales; 16 n² + 24 n bytes.
  static Result<std::uint64_t> state_size(std::uint64_t n);
  void write_state(std::vector<std::uint8_t>& buffer) const;
  // The caller checks the state's length first and finishes the reader after.
  static Result<Lu> read_state(quorix_core::saved::Reader& reader, std::uint64_t n);

 private:
  Lu() = default;

  Matrix factors_;
  std::vector<std::uint64_t> permutation_;
  std::vector<std::uint64_t> inverse_;
  std::optional<Equilibration> equilibration_;
  // The same permutation as the successive interchanges of the factorisation
  // (1-based, LAPACK's convention), which the solves apply in place.
  std::vector<int> interchanges_;
};

}  // namespace quorix_core::linalg
