// Numbers m 2^e that carry a binary exponent of their own: factorials, gamma
// ratios, powers of 1 - x^2 and Bessel functions at large orders or large
// |Im z| stay exact however far they leave the double range, until one final
// rounding by `value`.
//
// `normalise` gives the frexp form (the larger part of the mantissa in
// [0.5, 1)); `scale`, `mul` and `add` return it. A caller may also hold
// mantissas unnormalised in a range of its choosing (the Bessel kernels rescale
// only outside [2^-400, 2^400]): scaling by a power of two is exact, so every
// such form describes the same value.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "numerics/complex.hpp"

namespace quorix_core::numerics {

// mantissa * 2^exponent; the mantissa is a double or a Complex.
template <class T>
struct Scaled {
  T mantissa{};
  std::int64_t exponent = 0;

  // m 2^e in the frexp form. A zero mantissa keeps its signs with exponent 0;
  // a non-finite one is returned as it is.
  static Scaled normalise(T m, std::int64_t e = 0);
  // s c for a plain factor c, normalised.
  static Scaled scale(const Scaled& s, T c) { return normalise(s.mantissa * c, s.exponent); }
  // a b, normalised.
  static Scaled mul(const Scaled& a, const Scaled& b) {
    return normalise(a.mantissa * b.mantissa, a.exponent + b.exponent);
  }
  // a + b, normalised. A zero operand gives the other unchanged; otherwise the
  // operand with the smaller exponent is shifted to the larger one as ldexp
  // shifts it (rounded once where it becomes subnormal).
  static Scaled add(const Scaled& a, const Scaled& b);

  bool operator==(const Scaled&) const = default;
};

// |x|, or max(|re|, |im|) of a complex number (a NaN part may be dropped).
inline double max_part(double x) { return std::fabs(x); }
inline double max_part(Complex a) {
  const double r = std::fabs(a.re);
  const double i = std::fabs(a.im);
  return r < i ? i : r;
}

// x 2^k: one exact (or, into the subnormal range, once rounded) product where
// 2^k is a normal double, else ldexp. Beyond a shift of 4000 every double
// gives zero or infinity, so the shift is clamped there.
inline double times_pow2(double x, std::int64_t k) {
  if (k >= -1022 && k <= 1023) return x * std::bit_cast<double>(static_cast<std::uint64_t>(k + 1023) << 52);
  return std::ldexp(x, static_cast<int>(std::clamp<std::int64_t>(k, -4000, 4000)));
}
inline Complex times_pow2(Complex a, std::int64_t k) { return {times_pow2(a.re, k), times_pow2(a.im, k)}; }

namespace scaled_detail {

// m 2^e rounded once; below half the smallest subnormal it is a signed zero,
// found by the test |m| < 2^(-1075 - e) without a call of ldexp.
inline double rounded(double m, std::int64_t e) {
  if (e < -1022) {
    const double bound = e < -2098 ? 0x1p1023 : std::bit_cast<double>(static_cast<std::uint64_t>(-e - 52) << 52);
    if (std::fabs(m) < bound) return std::copysign(0.0, m);
  }
  return times_pow2(m, e);
}

}  // namespace scaled_detail

template <class T>
Scaled<T> Scaled<T>::normalise(T m, std::int64_t e) {
  const double s = max_part(m);
  if (s == 0.0) return {m, 0};
  if (!std::isfinite(s)) return {m, e};
  int k = 0;
  std::frexp(s, &k);
  return {times_pow2(m, -k), e + k};
}

template <class T>
Scaled<T> Scaled<T>::add(const Scaled& a, const Scaled& b) {
  if (is_zero(b.mantissa)) return a;
  if (is_zero(a.mantissa)) return b;
  const bool a_big = a.exponent >= b.exponent;
  const Scaled& big = a_big ? a : b;
  const Scaled& small = a_big ? b : a;
  return normalise(big.mantissa + times_pow2(small.mantissa, small.exponent - big.exponent), big.exponent);
}

// The value m 2^e, rounded once (part by part): zero or infinite where it
// leaves the double range.
inline double value(const Scaled<double>& a) {
  if (a.exponent == 0) return a.mantissa;
  return scaled_detail::rounded(a.mantissa, a.exponent);
}
inline Complex value(const Scaled<Complex>& a) {
  if (a.exponent == 0) return a.mantissa;
  return {scaled_detail::rounded(a.mantissa.re, a.exponent), scaled_detail::rounded(a.mantissa.im, a.exponent)};
}

}  // namespace quorix_core::numerics
