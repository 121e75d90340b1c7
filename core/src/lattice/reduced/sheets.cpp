/*
 * Moves principal values G_n = Gamma(n/2, x')/(-x')^(n/2), with x' the below-axis x, onto a branch
 * sheet. sheet_index turns the phase into a turn count, on_sheet adds the jump of those turns, and
 * gamma_limit combines both with upper_gamma.
 */
#include "lattice/reduced/sheets.hpp"

#include <cmath>

#include "special/factorial.hpp"
#include "special/integrals/gamma.hpp"

namespace quorix_core::lattice::reduced {

namespace {

// floor(n/2), towards minus infinity.
std::int32_t floor_half(std::int32_t n) { return n >= 0 ? n / 2 : -((1 - n) / 2); }

}  // namespace

Complex principal_power(std::int32_t n, Complex x_below) {
  const Complex minus_x{-x_below.re, -x_below.im};
  Complex p = numerics::powi(minus_x, floor_half(n));
  // For odd n, (-x)^(n/2) = (-x)^floor(n/2) sqrt(-x); for example, n = -1 gives (-x)^-1 sqrt(-x).
  if (n % 2 != 0) p = p * numerics::complex_sqrt(minus_x);
  return p;
}

std::optional<double> sheet_index(SheetMode mode, double phase, Complex x) {
  switch (mode) {
    case SheetMode::Principal:
      // No sheet: on_sheet then returns the value unchanged.
      return std::nullopt;
    case SheetMode::Zero:
      return 0.0;
    case SheetMode::FollowPhase:
      break;
  }
  const double argument = std::atan2(below_axis(x).im, x.re);
  return std::round((phase - argument) / two_pi);
}

Complex on_sheet(std::int32_t n, std::optional<double> sheet, Complex x, Complex value) {
  if (!sheet) return value;
  const double m = *sheet;
  const Complex x_below = below_axis(x);
  if (n % 2 != 0) {
    // Half-integer s: an odd number of turns flips the root of x, adding
    // -2 Gamma(s) (-x')^(-s); above the axis the principal value is -H_s.
    if (m != 0.0 && std::fmod(m, 2.0) != 0.0) {
      const double c = 2.0 * std::tgamma(static_cast<double>(n) / 2.0);
      const Complex p = principal_power(n, x_below);
      const double q = numerics::norm_sqr(p);
      // Subtracts c/p, computed as c conj(p)/|p|^2.
      value = value - Complex{c * p.re / q, -(c * p.im) / q};
    }
    if (x_below.im > 0.0) value = -value;
    return value;
  }
  // Positive even orders and sheet 0 need no correction.
  if (n > 0 || m == 0.0) return value;
  // Integer s = -j: every turn adds -2 pi i x^j / j!.
  const std::int32_t j = -n / 2;
  // 1/j! comes from exp(-log j!).
  const double inverse_factorial = std::exp(-special::log_factorial(j));
  const Complex turn = Complex{0.0, two_pi * m} * numerics::powi(x, j);
  return value - turn * inverse_factorial;
}

Complex gamma_limit(std::int32_t n, std::optional<double> sheet, Complex x) {
  const Complex x_below = below_axis(x);
  const Complex g = special::integrals::gamma::upper_gamma(static_cast<double>(n) * 0.5, x_below);
  const Complex p = principal_power(n, x_below);
  return on_sheet(n, sheet, x, g / p);
}

}  // namespace quorix_core::lattice::reduced
