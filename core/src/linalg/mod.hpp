// Dense complex linear algebra: products, equilibration, LU factorisation and
// the linear solve with its derivatives.
//
// The kernels (blocked product, panel LU, triangular solves, row interchanges)
// are OpenBLAS routines, always called with OpenBLAS itself on one thread.
// Parallel work is split by this module into pieces whose boundaries depend
// only on the problem's dimensions, and the pieces run on the worker pool of
// threads.hpp; every result is therefore bitwise independent of the thread count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "error.hpp"
#include "numerics/complex.hpp"
#include "numerics/memory.hpp"
#include "numerics/view.hpp"

namespace quorix_core::saved {
class Reader;
}  // namespace quorix_core::saved

namespace quorix_core::linalg {

using numerics::memory::Matrix;

// ---------------------------------------------------------------------------
// Thread planning. Pure functions of the dimensions and the thread budget
// (threads::current_num_threads() at the call); a result below 2 means the
// calling thread alone. Products follow threads::dense.

// LU factorisation of an n x n matrix.
std::size_t plan_factor_threads(std::size_t n, std::size_t budget) noexcept;
// Solves of an n x n system for k right-hand sides.
std::size_t plan_solve_threads(std::size_t n, std::size_t k, std::size_t budget) noexcept;

// ---------------------------------------------------------------------------
// Products C = op(A) op(B); A is m x k, B is k x n, C is m x n (preconditions).

enum class Conjugation {
  None,   // C = A B
  Left,   // C = conj(A) B; with A a transposed view, C = A^H B
  Right,  // C = A conj(B); with B a transposed view, C = A B^H
};

void product_into(MatrixView c, ConstMatrixView a, ConstMatrixView b, Conjugation conj = Conjugation::None);
// A new matrix; allocation failure throws std::bad_alloc (no error channel).
Matrix product_views(ConstMatrixView a, ConstMatrixView b, Conjugation conj = Conjugation::None);
// A B^H for A m x k and B n x k.
Matrix product_adjoint_right(const Matrix& a, const Matrix& b);
void product_adjoint_right_into(Matrix& c, const Matrix& a, const Matrix& b);

// ---------------------------------------------------------------------------
// Equilibration.

// A_s = diag(row_scales) A diag(col_scales); every scale positive and finite.
struct Equilibration {
  std::vector<double> row_scales;
  std::vector<double> col_scales;
};

// Scales the square matrix a in place when it is badly scaled and returns the
// scales; nothing when it is left as it is. Invalid "require a finite nonempty
// square operator", Singular for a zero row or column, or OutOfMemory.
Result<std::optional<Equilibration>> equilibrate(Matrix& a);

// Power-of-two refinement of the scales that ends equilibrate; a is already
// scaled by row_scales and col_scales. Leaves everything as it was when it
// gives up. OutOfMemory only.
Status balance(Matrix& a, std::vector<double>& row_scales, std::vector<double>& col_scales);

// b(i, j) *= s_i 2^q_j without intermediate overflow or underflow.
void scale_rows(MatrixView b, const double* s, const std::int32_t* q) noexcept;

// ---------------------------------------------------------------------------
// LU factorisation with row pivoting: P A_s = L U.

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

// ---------------------------------------------------------------------------
// Linear solve with derivatives.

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
