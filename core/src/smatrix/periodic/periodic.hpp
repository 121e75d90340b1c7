// The transfer matrix of one period of a stack, from its S-matrix: the state
// (a; d) of upward amplitudes entering at the bottom and downward amplitudes
// entering at the top maps to the next period's by
//   T = [ S00            S01          ]
//       [ S11^-1 (-S10 S00)  S11^-1 (I - S10 S01) ],
// and the Bloch wavenumbers k = -i ln(lambda) / period of its eigenvalues.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "error.hpp"
#include "linalg/eig.hpp"
#include "linalg/solve.hpp"
#include "numerics/complex.hpp"
#include "smatrix/blocks.hpp"

namespace quorix_core::smatrix::periodic {

inline constexpr const char* transfer_tangent_text = "invalid periodic transfer tangent";
inline constexpr const char* transfer_cotangent_text = "invalid periodic transfer cotangent";
inline constexpr const char* period_text = "band period must be finite and positive";
inline constexpr const char* multiplier_text = "zero or non-finite Bloch multiplier";
inline constexpr const char* period_tangent_text = "invalid band period tangent";
inline constexpr const char* wavenumber_cotangent_text = "invalid Bloch wavenumber cotangent";

class PeriodicResidual {
 public:
  PeriodicResidual(Matrix top_rows, Matrix s10, linalg::SolveResidual solve)
      : top_rows_(std::move(top_rows)), s10_(std::move(s10)), solve_(std::move(solve)) {}

  std::size_t n() const noexcept { return top_rows_.rows(); }
  // M = [S00 | S01] (n x 2n).
  const Matrix& top_rows() const noexcept { return top_rows_; }
  const Matrix& s10() const noexcept { return s10_; }
  // S11 X = P with P = [-S10 S00 | I - S10 S01].
  const linalg::SolveResidual& solve() const noexcept { return solve_; }

  // dT = [dM over S11^-1 (dP - dS11 X)], dP = -(dS10 M) - S10 dM.
  Result<Matrix> pushforward(const SMatrixBlocks& tangent) const;
  // Block gradients (S00, S01, S10, S11) of the cotangent G of T (2n x 2n).
  Result<SMatrixBlocks> pullback(Matrix cotangent) const;

  // u64 n, M, S10, then the solve's state for (n, 2n).
  static Result<std::uint64_t> state_size(std::uint64_t n);
  Result<std::vector<std::uint8_t>> save_state() const;
  static Result<PeriodicResidual> from_state(std::span<const std::uint8_t> state);

 private:
  Matrix top_rows_;
  Matrix s10_;
  linalg::SolveResidual solve_;
};

struct Periodic {
  Matrix transfer;
  PeriodicResidual residual;
};

// The transfer matrix (2n x 2n) of the S-matrix, which is taken over.
Result<Periodic> periodic(SMatrixBlocks smats);

class BandsResidual {
 public:
  BandsResidual(PeriodicResidual periodic, linalg::EigResidual eig, std::vector<Complex> wavenumbers, double period)
      : periodic_(std::move(periodic)), eig_(std::move(eig)), wavenumbers_(std::move(wavenumbers)), period_(period) {}

  const PeriodicResidual& periodic() const noexcept { return periodic_; }
  const linalg::EigResidual& eig() const noexcept { return eig_; }
  // k_j of lambda_j, in the decomposition's order.
  const std::vector<Complex>& wavenumbers() const noexcept { return wavenumbers_; }
  // The Bloch modes: column j belongs to k_j.
  const Matrix& vectors() const noexcept { return eig_.vectors(); }
  double period() const noexcept { return period_; }

  // (dk, dV) for block tangents and the period tangent.
  Result<std::pair<std::vector<Complex>, Matrix>> pushforward(const SMatrixBlocks& tangent,
                                                              double period_tangent) const;
  // (block gradients, period gradient) of the cotangents of k and V.
  Result<std::pair<SMatrixBlocks, double>> pullback(std::span<const Complex> wavenumber_cotangent,
                                                    Matrix vector_cotangent) const;

  // u64 n, period, the 2n wavenumbers, the periodic state, the eigen state.
  static Result<std::uint64_t> state_size(std::uint64_t n);
  Result<std::vector<std::uint8_t>> save_state() const;
  static Result<BandsResidual> from_state(std::span<const std::uint8_t> state);

 private:
  // w_j = -i / period / lambda_j.
  Complex weight(std::size_t j) const;

  PeriodicResidual periodic_;
  linalg::EigResidual eig_;
  std::vector<Complex> wavenumbers_;
  double period_;
};

// The Bloch wavenumbers and modes of the period's S-matrix (taken over).
Result<BandsResidual> bands(SMatrixBlocks smats, double period);

}  // namespace quorix_core::smatrix::periodic
