/*
 * Computes the Bloch wavenumbers of a periodic cell, with their derivatives. The cell's S-matrix
 * blocks become a transfer matrix through periodic, whose eigenvalues lambda are mapped to k = -i
 * ln(lambda) / period. BandsResidual keeps the periodic and eigen residuals along with the
 * wavenumbers. pushforward chains the periodic tangent and then the eigen tangent, scales each
 * eigenvalue tangent by dk/dlambda and subtracts k dperiod / period; pullback runs the same chain
 * in reverse and also returns the period's gradient.
 */
#include <algorithm>
#include <cmath>
#include <utility>

#include "numerics/finite.hpp"
#include "smatrix/periodic/periodic.hpp"

namespace quorix_core::smatrix::periodic {

namespace {

// -i as the complex number (-0, -1): its signed zero reaches the results.
constexpr Complex minus_i{-0.0, -1.0};

// k = -i ln(lambda) / period with the principal logarithm, the factor -i
// applied part by part so that atan2's signed zeros survive.
Complex bloch_wavenumber(Complex lambda, double period) {
  // For example, lambda = -1 (imaginary +0) gives h = 1, a = pi and l = 0, so k = (pi + 0·(-0)) /
  // period + i (pi·(-0) - 0) / period, that is pi / period with a -0 imaginary part.
  const double h = std::hypot(lambda.re, lambda.im);
  const double a = std::atan2(lambda.im, lambda.re);
  const double l = std::log(h);
  return {(a + l * minus_i.re) / period, (a * minus_i.re - l) / period};
}

}  // namespace

Result<BandsResidual> bands(SMatrixBlocks smats, double period) {
  // A period that is zero, negative or NaN fails here.
  if (!std::isfinite(period) || !(period > 0.0)) return Error::invalid(period_text);
  Result<Periodic> transfer = periodic(std::move(smats));
  if (!transfer) return std::move(transfer).error();
  Result<linalg::EigResidual> eig = linalg::eig(transfer->transfer);
  if (!eig) return std::move(eig).error();
  std::vector<Complex> wavenumbers;
  wavenumbers.reserve(eig->values().size());
  for (const Complex& lambda : eig->values()) {
    const Complex k = bloch_wavenumber(lambda, period);
    // For example, lambda = 0 gives log 0 = -inf, so k is not finite and is rejected.
    if (!numerics::is_finite(k)) return Error::non_finite(multiplier_text);
    wavenumbers.push_back(k);
  }
  return BandsResidual(std::move(transfer->residual), std::move(*eig), std::move(wavenumbers), period);
}

Complex BandsResidual::weight(std::size_t j) const {
  // weight(j) = -i / (period lambda_j), the derivative dk/dlambda at eigenvalue j.
  const Complex scaled{minus_i.re / period_, minus_i.im / period_};
  return numerics::ratio(scaled, eig_.values()[j]);
}

Result<std::pair<std::vector<Complex>, Matrix>> BandsResidual::pushforward(const SMatrixBlocks& tangent,
                                                                          double period_tangent) const {
  if (!std::isfinite(period_tangent)) return Error::invalid(period_tangent_text);
  Result<Matrix> dt = periodic_.pushforward(tangent);
  if (!dt) return std::move(dt).error();
  Result<std::pair<std::vector<Complex>, Matrix>> moved = eig_.pushforward(*dt);
  if (!moved) return moved;
  std::vector<Complex>& dk = moved->first;
  // Only indices present in all three sequences are rescaled.
  const std::size_t count = std::min({dk.size(), eig_.values().size(), wavenumbers_.size()});
  // Since dk/dperiod = -k / period, a change dperiod adds -k dperiod / period.
  const double stretch = period_tangent / period_;
  for (std::size_t j = 0; j < count; ++j) dk[j] = dk[j] * weight(j) - wavenumbers_[j] * stretch;
  return moved;
}

Result<std::pair<SMatrixBlocks, double>> BandsResidual::pullback(std::span<const Complex> wavenumber_cotangent,
                                                                 Matrix vector_cotangent) const {
  if (wavenumber_cotangent.size() != wavenumbers_.size() || !numerics::all_finite(wavenumber_cotangent))
    return Error::invalid(wavenumber_cotangent_text);
  // s is Re sum conj(kbar_j) k_j, and the period's gradient is -s / period; starting from -0.0
  // keeps the sign of an all-zero sum.
  double s = -0.0;
  for (std::size_t j = 0; j < wavenumbers_.size(); ++j)
    s += wavenumber_cotangent[j].re * wavenumbers_[j].re + wavenumber_cotangent[j].im * wavenumbers_[j].im;
  const double period_gradient = -s / period_;
  std::vector<Complex> lambda_bar(wavenumbers_.size());
  for (std::size_t j = 0; j < lambda_bar.size(); ++j)
    lambda_bar[j] = wavenumber_cotangent[j] * numerics::conj(weight(j));
  Result<Matrix> g_transfer = eig_.pullback(lambda_bar, std::move(vector_cotangent));
  if (!g_transfer) return std::move(g_transfer).error();
  Result<SMatrixBlocks> blocks = periodic_.pullback(std::move(*g_transfer));
  if (!blocks) return std::move(blocks).error();
  return std::pair<SMatrixBlocks, double>(std::move(*blocks), period_gradient);
}

}  // namespace quorix_core::smatrix::periodic
