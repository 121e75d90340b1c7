// Forward-mode jets: a complex value and N complex tangents, one per input direction.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "numerics/complex.hpp"
#include "numerics/finite.hpp"

namespace quorix_core::numerics::jet {

template <std::size_t N>
struct Jet {
  Complex value{};
  std::array<Complex, N> tangents{};

  static constexpr std::size_t width = N;

  static constexpr Jet constant(Complex v) {
    Jet j;
    j.value = v;
    return j;
  }
  // The jet of input direction k.
  static constexpr Jet variable(Complex v, std::size_t k) {
    Jet j;
    j.value = v;
    j.tangents[k] = Complex{1.0, 0.0};
    return j;
  }

  // Elementwise on the value and every tangent.
  friend constexpr Jet operator+(const Jet& a, const Jet& b) {
    Jet r;
    r.value = a.value + b.value;
    for (std::size_t k = 0; k < N; ++k) r.tangents[k] = a.tangents[k] + b.tangents[k];
    return r;
  }
  friend constexpr Jet operator-(const Jet& a, const Jet& b) {
    Jet r;
    r.value = a.value - b.value;
    for (std::size_t k = 0; k < N; ++k) r.tangents[k] = a.tangents[k] - b.tangents[k];
    return r;
  }
  friend constexpr Jet operator-(const Jet& a) {
    Jet r;
    r.value = -a.value;
    for (std::size_t k = 0; k < N; ++k) r.tangents[k] = -a.tangents[k];
    return r;
  }
  friend constexpr Jet operator*(const Jet& a, double s) {
    Jet r;
    r.value = a.value * s;
    for (std::size_t k = 0; k < N; ++k) r.tangents[k] = a.tangents[k] * s;
    return r;
  }
  friend constexpr Jet operator*(double s, const Jet& a) { return a * s; }
  Jet& operator+=(const Jet& b) { return *this = *this + b; }
  Jet& operator-=(const Jet& b) { return *this = *this - b; }

  // Product with a complex number: value and tangents each times c.
  friend constexpr Jet operator*(const Jet& a, Complex c) {
    Jet r;
    r.value = a.value * c;
    for (std::size_t k = 0; k < N; ++k) r.tangents[k] = a.tangents[k] * c;
    return r;
  }
  friend constexpr Jet operator*(Complex c, const Jet& a) { return a * c; }
  // Quotient by a complex number, by the scaled division.
  friend Jet operator/(const Jet& a, Complex c) {
    Jet r;
    r.value = ratio(a.value, c);
    for (std::size_t k = 0; k < N; ++k) r.tangents[k] = ratio(a.tangents[k], c);
    return r;
  }
  // (ab)' = b a' + a b'
  friend constexpr Jet operator*(const Jet& a, const Jet& b) {
    Jet r;
    r.value = a.value * b.value;
    for (std::size_t k = 0; k < N; ++k) r.tangents[k] = b.value * a.tangents[k] + a.value * b.tangents[k];
    return r;
  }
  // q = a/b, (a/b)' = (a' - q b') / b
  friend Jet operator/(const Jet& a, const Jet& b) {
    Jet r;
    r.value = ratio(a.value, b.value);
    for (std::size_t k = 0; k < N; ++k) r.tangents[k] = ratio(a.tangents[k] - r.value * b.tangents[k], b.value);
    return r;
  }
};

template <std::size_t N>
Jet<N> exp(const Jet<N>& x) {
  Jet<N> r;
  r.value = numerics::exp(x.value);
  for (std::size_t k = 0; k < N; ++k) r.tangents[k] = r.value * x.tangents[k];
  return r;
}

// x^n with the factor n x^(n-1); n = 0 gives exactly 1 with zero tangents.
// Requires n >= -2147483647 so that n - 1 stays representable.
template <std::size_t N>
Jet<N> powi(const Jet<N>& x, std::int32_t n) {
  Jet<N> r;
  if (n == 0) {
    r.value = Complex{1.0, 0.0};
    return r;
  }
  r.value = numerics::powi(x.value, n);
  const Complex d = numerics::powi(x.value, n - 1) * static_cast<double>(n);
  for (std::size_t k = 0; k < N; ++k) r.tangents[k] = d * x.tangents[k];
  return r;
}

// Principal root s with factor 1/(2s); NaN tangents at zero.
template <std::size_t N>
Jet<N> sqrt(const Jet<N>& x) {
  Jet<N> r;
  r.value = complex_sqrt(x.value);
  const double q = r.value.re * r.value.re + r.value.im * r.value.im;
  const Complex f{0.5 * r.value.re / q, -(0.5 * r.value.im / q)};
  for (std::size_t k = 0; k < N; ++k) r.tangents[k] = f * x.tangents[k];
  return r;
}

// Largest modulus among value and tangents (NaN moduli ignored after the value).
template <std::size_t N>
double norm(const Jet<N>& x) {
  double m = std::hypot(x.value.re, x.value.im);
  for (std::size_t k = 0; k < N; ++k) m = max_ignore_nan(m, std::hypot(x.tangents[k].re, x.tangents[k].im));
  return m;
}

template <std::size_t N>
bool finite(const Jet<N>& x) {
  return is_finite(x.value) && all_finite(std::span<const Complex>(x.tangents));
}

template <std::size_t N>
bool is_zero(const Jet<N>& x) {
  if (!(x.value.re == 0.0 && x.value.im == 0.0)) return false;
  for (std::size_t k = 0; k < N; ++k)
    if (!(x.tangents[k].re == 0.0 && x.tangents[k].im == 0.0)) return false;
  return true;
}

// Sum in sequence order, starting from the zero jet.
template <std::size_t N, class Range>
Jet<N> sum(const Range& jets) {
  Jet<N> r;
  for (const Jet<N>& j : jets) r = r + j;
  return r;
}

}  // namespace quorix_core::numerics::jet
