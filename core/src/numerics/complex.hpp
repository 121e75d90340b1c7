// Complex doubles with explicit operations. Every product and sum is rounded
// separately (the build disables contraction); std::fma marks intended fusion.
#pragma once

#include <cmath>
#include <cstdint>

namespace quorix_core::numerics {

struct Complex {
  double re = 0.0;
  double im = 0.0;

  constexpr Complex() = default;
  constexpr Complex(double real) : re(real), im(0.0) {}
  constexpr Complex(double real, double imag) : re(real), im(imag) {}

  bool operator==(const Complex&) const = default;
};

inline constexpr Complex operator+(Complex a, Complex b) { return {a.re + b.re, a.im + b.im}; }
inline constexpr Complex operator-(Complex a, Complex b) { return {a.re - b.re, a.im - b.im}; }
inline constexpr Complex operator-(Complex a) { return {-a.re, -a.im}; }
// (a.re b.re - a.im b.im, a.re b.im + a.im b.re)
inline constexpr Complex operator*(Complex a, Complex b) {
  return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}
inline constexpr Complex operator*(Complex a, double s) { return {a.re * s, a.im * s}; }
inline constexpr Complex operator*(double s, Complex a) { return {s * a.re, s * a.im}; }
inline constexpr Complex operator/(Complex a, double s) { return {a.re / s, a.im / s}; }
// Plain quotient a conj(b) / |b|^2; see ratio() for the scaled form.
inline constexpr Complex operator/(Complex a, Complex b) {
  const double q = b.re * b.re + b.im * b.im;
  return {(a.re * b.re + a.im * b.im) / q, (a.im * b.re - a.re * b.im) / q};
}
inline constexpr Complex& operator+=(Complex& a, Complex b) { return a = a + b; }
inline constexpr Complex& operator-=(Complex& a, Complex b) { return a = a - b; }
inline constexpr Complex& operator*=(Complex& a, Complex b) { return a = a * b; }
inline constexpr Complex& operator*=(Complex& a, double s) { return a = a * s; }
inline constexpr Complex& operator/=(Complex& a, double s) { return a = a / s; }

inline constexpr Complex conj(Complex a) { return {a.re, -a.im}; }
inline constexpr double norm_sqr(Complex a) { return a.re * a.re + a.im * a.im; }
inline double abs(Complex a) { return std::hypot(a.re, a.im); }
inline double arg(Complex a) { return std::atan2(a.im, a.re); }
inline bool is_nan(Complex a) { return std::isnan(a.re) || std::isnan(a.im); }
// Zero of either sign (both parts, for a complex number).
inline constexpr bool is_zero(double x) { return x == 0.0; }
inline constexpr bool is_zero(Complex a) { return a.re == 0.0 && a.im == 0.0; }
// i a as the product (0, 1) a: (0 Re a - Im a, Re a + 0 Im a).
inline constexpr Complex times_i(Complex a) { return Complex{0.0, 1.0} * a; }
inline Complex from_polar(double r, double theta) { return {r * std::cos(theta), r * std::sin(theta)}; }
// Principal logarithm.
inline Complex log(Complex a) { return {std::log(abs(a)), arg(a)}; }

// Maximum that ignores a NaN operand in favour of the other.
inline double max_ignore_nan(double a, double b) { return std::isnan(b) || a > b ? a : b; }

// Complex exponential with fixed treatment of infinite and NaN real parts.
inline Complex exp(Complex v) {
  if (v.re == INFINITY) {
    if (v.im == 0.0 || !std::isfinite(v.im)) return {INFINITY, std::isinf(v.im) ? NAN : v.im};
    return {INFINITY * std::cos(v.im), INFINITY * std::sin(v.im)};
  }
  if (v.re == -INFINITY) {
    if (!std::isfinite(v.im)) return {0.0, 0.0};
    return {0.0 * std::cos(v.im), 0.0 * std::sin(v.im)};
  }
  if (std::isnan(v.re) && v.im == 0.0) return v;
  const double r = std::exp(v.re);
  return {r * std::cos(v.im), r * std::sin(v.im)};
}

// v^e by binary powering: square while the low bit of e is 0, then
// square-and-multiply.
inline Complex powu(Complex v, std::uint64_t e) {
  if (e == 0) return {1.0, 0.0};
  while ((e & 1u) == 0) {
    v = v * v;
    e >>= 1;
  }
  Complex acc = v;
  while (e > 1) {
    e >>= 1;
    v = v * v;
    if (e & 1u) acc = acc * v;
  }
  return acc;
}

// v^m; a negative m first replaces v by its reciprocal conj(v)/|v|^2.
inline Complex powi(Complex v, std::int64_t m) {
  if (m >= 0) return powu(v, static_cast<std::uint64_t>(m));
  const double q = v.re * v.re + v.im * v.im;
  return powu({v.re / q, -v.im / q}, static_cast<std::uint64_t>(-(m + 1)) + 1u);
}

namespace detail {
// Below and above these magnitudes the modulus would underflow or overflow:
// the root is taken of z / s and scaled back by sqrt(s).
inline constexpr double sqrt_rescale_low = 1e-150;
inline constexpr double sqrt_rescale_high = 1e150;
Complex complex_sqrt_general(Complex z);
}  // namespace detail

// Principal square root with exact signed-zero, infinity and NaN handling.
// The common case is inline: Re z and |Im z| within the range above, Re z > 0
// and Im z != 0 (no rescaling, the right half-plane branch).
inline Complex complex_sqrt(Complex z) {
  const double x = z.re, y = z.im;
  if (x >= detail::sqrt_rescale_low && x <= detail::sqrt_rescale_high && std::fabs(y) <= detail::sqrt_rescale_high &&
      y != 0.0) {
    const double r = std::sqrt(std::fma(x, x, y * y));
    const double h = std::sqrt((x + r) * 0.5);
    return {h, y / (h + h)};
  }
  return detail::complex_sqrt_general(z);
}

// a / b with numerator and divisor first scaled by max(|b.re|, |b.im|).
inline Complex ratio(Complex a, Complex b) {
  const double s = max_ignore_nan(std::fabs(b.re), std::fabs(b.im));
  const Complex as{a.re / s, a.im / s};
  const Complex bs{b.re / s, b.im / s};
  const double q = bs.re * bs.re + bs.im * bs.im;
  return {(as.re * bs.re + as.im * bs.im) / q, (as.im * bs.re - as.re * bs.im) / q};
}

}  // namespace quorix_core::numerics

namespace quorix_core {
using numerics::Complex;
}  // namespace quorix_core

// Every user of Complex also gets its finiteness tests (is_finite, all_finite).
#include "numerics/finite.hpp"
