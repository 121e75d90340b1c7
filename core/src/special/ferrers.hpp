// Ferrers functions of the first kind P_nu^m(x) for a real, non-integer degree
// 0 < nu < 128, an integer order |m| <= 130 and -1 < x < 1, with the
// Condon-Shortley phase: P_nu^m = (-1)^m (1 - x^2)^(m/2) d^m P_nu / dx^m for
// m >= 0, and P_nu^-m = (-1)^m Gamma(nu - m + 1) / Gamma(nu + m + 1) P_nu^m.
//
// Intermediate results are `Scaled` numbers (a mantissa and a separate power of
// two), so factorials, gamma ratios and powers of 1 - x^2 neither overflow nor
// underflow before the final conversion by `finish`.
//
// Three evaluation routines:
//   central   power series in x around 0 (small |x|, moderate degree and order),
//   regular   hypergeometric series in (1 - x)/2 plus an upward degree recurrence,
//             for x >= 0,
//   reflected connection formulas in y = -x near the singular end x = -1.
// `value` and `value_with_derivative` pick the routine and apply the order
// conversion; they are what the angular functions call.
//
// Routines that return a derivative return (1 - x^2) dP/dx in their own
// variable; only `finish` (and the entry points built on it) divide by 1 - x^2.
// Every failure is SpecialFunction "non-finite real-degree Legendre result or
// derivative".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "error.hpp"
#include "numerics/scaled.hpp"
#include "special/gamma_function.hpp"

namespace quorix_core::special::ferrers {

// mantissa * 2^exponent with a double mantissa, kept normalised here: the
// frexp decomposition (|mantissa| in [0.5, 1) with the value's sign, or a zero
// mantissa with exponent 0). The exponent is 64 bits wide.
using Scaled = numerics::Scaled<double>;

// A value and (1 - x^2) times its x-derivative, both scaled.
struct ScaledPair {
  Scaled value;
  Scaled derivative;
};

// A finished value and its derivative dP/dx.
struct ValueDerivative {
  double value = 0.0;
  double derivative = 0.0;
};

// Order-zero parts at y: A = P_nu(y), B with P_nu(-y) = cos(nu pi) A + sin(nu pi) B
// (B = -(2/pi) Q_nu(y)), and A', B' the values of (1 - y^2) d/dy of A and B.
struct OrderZeroParts {
  double a = 0.0;
  double a_prime = 0.0;
  double b = 0.0;
  double b_prime = 0.0;
};

// What an order-zero request needs: A and B only; also B'; or all four.
enum class OrderZeroKind : std::uint8_t { Values = 0, WithSecondKindDerivative = 1, All = 2 };

inline constexpr std::size_t inverse_factorial_count = 131;
// Entry k is 1/k! rounded once to double, k = 0 ... 130.
extern const std::array<double, inverse_factorial_count> INVERSE_FACTORIALS;

// Steps a series may take before it is declared divergent.
inline constexpr int series_step_budget = 20001;

// The one error of this module.
Error non_finite_error();

// The double-double 1 - x^2 (hi + lo exact), formed without fused multiply-add.
struct DoubleDouble {
  double hi = 0.0;
  double lo = 0.0;
};
DoubleDouble one_minus_square(double x);

// mantissa * 2^exponent as a double; an infinite or NaN result fails.
Result<double> finish(Scaled s);
// The value as above and the derivative divided by 1 - x^2 (from |x|).
Result<ValueDerivative> finish(Scaled value, Scaled derivative, double abs_x);

// digamma(t) for t > 0: recurrence above 10 and the asymptotic series.
double digamma(double t);
// (hi + lo)^(k/2).
Scaled sine_power(std::uint32_t k, double hi, double lo);
// prod_{i=1}^{k} (nu + i)(nu - i + 1) = Gamma(nu + k + 1) / Gamma(nu - k + 1); with
// `skip` the factor (nu - j + 1) is left out.
Scaled gamma_ratio(std::uint32_t k, bool skip, std::uint32_t j, double nu);

// P_nu^-mu(x) and (1 - x^2) dP_nu^-mu/dx by power series around x = 0. Without
// the derivative the returned derivative is 0.
Result<ScaledPair> central(std::uint32_t mu, double nu, double x, bool with_derivative);
// P_nu^-mu(x) and (1 - x^2) dP_nu^-mu/dx for 0 <= x < 1 by the hypergeometric
// series at a lower degree and an upward degree recurrence.
Result<ScaledPair> regular(std::uint32_t mu, double nu, double x);

// psi(2 - f) - psi(1 + f), given c = pi f cot(pi f).
double digamma_reflection_step(double f, double c);
// sin(nu pi) Gamma(nu - k + 1) / Gamma(nu + k + 1), finite also when nu is close
// to an integer below k.
Scaled sine_over_gamma_ratio(std::uint32_t k, double nu, double sin_nu_pi);
// The logarithmic series of order zero at degree nu (c = pi f cot(pi f)).
Result<OrderZeroParts> log_series(double nu, double y, double c);
// The order-zero parts at degree nu, through the series at a lower degree and a
// degree recurrence when nu is large for this y.
Result<OrderZeroParts> order_zero(OrderZeroKind kind, double nu, double y, double c);
// The second-kind part raised from order 0 to order mu >= 1: B^mu and (1 - y^2) dB^mu/dy.
ScaledPair raise_singular(std::uint32_t mu, double nu, double y, double b, double b_prime);
// P_nu^m(-y) for 0 < y < 1.
Result<double> reflected(std::int32_t m, double nu, double y);
// P_nu^m(-y) and dP_nu^m/dx at x = -y.
Result<ValueDerivative> reflected_with_derivative(std::int32_t m, double nu, double y);

// P_nu^m(x) for 0 < nu < 128 non-integer, |m| <= min(nu, 130), -1 < x < 1: picks
// `central`, `regular` or `reflected` and converts the order.
Result<double> value(std::int32_t m, double nu, double x);
// P_nu^m(x) and dP_nu^m/dx under the same conditions.
Result<ValueDerivative> value_with_derivative(std::int32_t m, double nu, double x);

}  // namespace quorix_core::special::ferrers
