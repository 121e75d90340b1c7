// Angular functions of vector waves at x = cos(theta): the associated Legendre
// function P_l^m(x), pi_l^m = m P_l^m / sin(theta) and tau_l^m = dP_l^m/dtheta,
// unnormalised, with the Condon-Shortley phase (P_1^1 = -sin(theta)).
//
// P_l^m = F_l^m sin^|m|(theta), where the Legendre factor F_l^m is a polynomial
// in x started at F_|m|^m = (-1)^m (2m - 1)!! for m >= 0 and 1 / (2^|m| |m|!) for
// m < 0 (so P_l^-m = (-1)^m (l - m)!/(l + m)! P_l^m). pi and tau are formed from
// F without dividing by sin(theta), so every kind is finite at x = +-1:
//   pi_l^m  = m F_l^m sin^(|m|-1),
//   tau_l^m = (l x F_l^m - (l + m) F_{l-1}^m) sin^(|m|-1)   (m != 0),
//   tau_l^0 = P_l^1.
// Where only x is given, sin(theta) is the principal root of s = 1 - x^2 formed
// with Im s = +0 for real x, so real |x| > 1 gives sin(theta) = +i sqrt(x^2 - 1).
//
// `angular_value` validates and evaluates one value (non-integer degrees go
// through the Ferrers functions); the other operations are unchecked building
// blocks on complex numbers or forward-mode jets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "error.hpp"
#include "numerics/complex.hpp"
#include "numerics/integers.hpp"
#include "numerics/jet.hpp"

namespace quorix_core::special::legendre {

using numerics::jet::Jet;

// Kind codes shared with the bindings and the ufuncs; `angular_value` treats
// every code other than 0 and 1 as tau.
inline constexpr std::uint8_t kind_legendre = 0;
inline constexpr std::uint8_t kind_pi = 1;
inline constexpr std::uint8_t kind_tau = 2;

inline constexpr const char* angular_domain_text =
    "angular functions require 0 <= degree <= 128, integer order and finite argument";
inline constexpr const char* noninteger_argument_text = "noninteger degrees require real Legendre arguments";
inline constexpr const char* noninteger_interval_text =
    "noninteger real degree in (0,128], |order|<=130 and -1<x<=1 required";
inline constexpr const char* angular_non_finite_text = "non-finite angular result";

// Largest degree the angular functions accept.
inline constexpr double max_angular_degree = 128.0;
// Largest order magnitude the Ferrers functions of non-integer degree accept.
inline constexpr double max_noninteger_order = 130.0;

// Where the checks of one evaluation lead: exactly zero (|order| > degree),
// the integer-degree recurrence, a non-integer degree at x = 1, or the
// Ferrers functions of non-integer degree on -1 < x < 1.
enum class AngularRoute : std::uint8_t { Zero, Integer, NonIntegerAtOne, NonInteger };

struct AngularCase {
  AngularRoute route = AngularRoute::Zero;
  double degree = 0.0;
  std::int32_t order = 0;
};

// The checks shared by the values and their derivatives, in this order:
// finite degree, order and x, integral order, 0 <= degree <= 128; for a
// non-integer degree a real x and the Legendre kind, then |order| > degree
// (zero, x not examined further), then |order| <= 130 and -1 < x <= 1.
// |order| is compared with the degree as doubles before any integer conversion.
Result<AngularCase> angular_case(std::uint8_t kind, double degree, double order, Complex x);

// The function of `kind` at degree, order and x. Integer degrees 0..128 take
// any complex x; non-integer degrees only the Legendre kind on -1 < x <= 1.
Result<Complex> angular_value(std::uint8_t kind, double degree, double order, Complex x);

// ---- Generic building blocks ----------------------------------------------------------

namespace detail {

inline Complex unit(const Complex&) { return Complex{1.0, 0.0}; }
template <std::size_t N>
Jet<N> unit(const Jet<N>&) {
  return Jet<N>::constant(Complex{1.0, 0.0});
}

}  // namespace detail

// (F_l^m, F_{l-1}^m): two zeros for l < |m|, second zero for l = |m|.
template <class T>
struct FactorPair {
  T current{};
  T previous{};
};

// The factor pair by the upward recurrence in degree
//   F_{e+1} = ((2e + 1)/(e - m + 1)) x F_e,
//   F_k = ((2k - 1) x F_{k-1} - (k + m - 1) F_{k-2}) / (k - m),   e = |m|.
// On jets the tangents of x enter through the products with x alone.
template <class T>
FactorPair<T> legendre_factor_pair(std::int32_t l, std::int32_t m, const T& x) {
  if (l < 0 || numerics::order_magnitude(m) > static_cast<std::uint32_t>(l)) return {};
  const auto e = static_cast<std::int32_t>(numerics::order_magnitude(m));
  T f = detail::unit(x);
  if (m > 0) {
    for (std::int32_t i = 1; i <= m; ++i) f = f * -double(2 * i - 1);
  } else {
    for (std::int32_t i = 1; i <= e; ++i) f = f * (1.0 / double(2 * i));
  }
  if (l == e) return {f, T{}};
  const double first = double(2 * e + 1) / double(e - m + 1);
  T older = f;
  T newer = (x * first) * f;
  for (std::int32_t k = e + 2; k <= l; ++k) {
    T next = ((x * double(2 * k - 1)) * newer - older * double(k + m - 1)) * (1.0 / double(k - m));
    older = newer;
    newer = next;
  }
  return {newer, older};
}

// (l x) F_l - (l + m) F_{l-1}.
Complex tau_factor(std::int32_t l, std::int32_t m, const FactorPair<Complex>& pair, Complex x);
// The same with tangent l (x' F_l + x F_l') - (l + m) F_{l-1}'.
Jet<1> tau_factor(std::int32_t l, std::int32_t m, const FactorPair<Jet<1>>& pair, const Jet<1>& x);

// sin^n(theta) with sin(theta) = sqrt(1 - x^2); odd n >= 3 give exactly 0 where
// 1 - x^2 is exactly 0.
Complex sine_power(std::uint32_t n, Complex x);
// The same on a jet; n = 1 at x = +-1 has a non-finite tangent, odd n >= 3
// there give the zero jet.
Jet<1> sine_power(std::uint32_t n, const Jet<1>& x);

// F_l^m(x) sin^n(theta); zero when |m| > l.
Complex angular_legendre(std::int32_t l, std::int32_t m, std::uint32_t n, Complex x);
Jet<1> angular_legendre(std::int32_t l, std::int32_t m, std::uint32_t n, const Jet<1>& x);

// (cos theta, sin theta) of a complex angle with three tangents. sin theta is
// turned to a non-negative real part, and is exactly 0 on real multiples of
// pi (its tangents keep the sign of the computed sin a).
std::pair<Jet<3>, Jet<3>> polar_trig(const Jet<3>& theta);

// The factor pairs straight from the recurrence.
struct RecurrencePairs {
  template <class T>
  FactorPair<T> operator()(std::int32_t l, std::int32_t m, const T& x) const {
    return legendre_factor_pair(l, m, x);
  }
};

namespace detail {

// sin^n(theta) from sin(theta) itself.
inline Complex raise(const Complex& s, std::uint32_t n) { return numerics::powu(s, n); }
template <std::size_t N>
Jet<N> raise(const Jet<N>& s, std::uint32_t n) {
  return numerics::jet::powi(s, std::int32_t(n));
}

}  // namespace detail

// The angular function of a vector spherical wave of degree l and order m at
// (cos theta, sin theta) as the caller computed them, for polarisation p of the
// mode and q of the partner wave: in the helicity basis tau + (2q - 1) pi, in
// the parity basis tau for p = q and pi otherwise. `pairs(l, m, x)` gives the
// factor pairs (a cache must give what the recurrence gives).
template <class T, class Pairs = RecurrencePairs>
T polarized_angular(std::uint32_t l, std::int32_t m, const T& cos_theta, const T& sin_theta, std::uint8_t p,
                    std::uint8_t q, bool helicity, const Pairs& pairs = Pairs{}) {
  const std::int32_t degree = std::int32_t(l);
  T pi{};
  T tau{};
  if (m != 0) {
    const FactorPair<T> pair = pairs(degree, m, cos_theta);
    const std::uint32_t e = numerics::order_magnitude(m);
    const T w = e == 1 ? detail::unit(cos_theta) : detail::raise(sin_theta, e - 1);
    pi = (w * double(m)) * pair.current;
    tau = w * ((cos_theta * double(degree)) * pair.current - pair.previous * double(degree + m));
  } else {
    tau = sin_theta * pairs(degree, 1, cos_theta).current;
  }
  if (helicity) return tau + pi * double(2 * int(q) - 1);
  return p == q ? tau : pi;
}

// The same on complex numbers with the recurrence's pairs.
Complex polarized_angular(std::uint32_t l, std::int32_t m, Complex cos_theta, Complex sin_theta, std::uint8_t p,
                          std::uint8_t q, bool helicity);

}  // namespace quorix_core::special::legendre
