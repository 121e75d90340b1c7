/*
 * Classifies and evaluates angular functions of a degree, an integral order and an argument x,
 * plus the sine powers, derivative jets and complex trigonometry they rely on. angular_case checks
 * the inputs and picks a route, and angular_value follows it. Integer degrees use
 * legendre_factor_pair times sine_power (1 - x^2)^(n/2). Non-integer degrees pass to
 * ferrers::value, only for real x in (-1, 1]. Each Jet<1> overload repeats the Complex formula and
 * carries one tangent by the product and chain rules.
 */
#include "special/legendre.hpp"


#include <cmath>
#include <numbers>

#include "numerics/integers.hpp"
#include "special/ferrers.hpp"

namespace quorix_core::special::legendre {

namespace {

// s = 1 - x^2 as (im im - re re) + 1 and 0 - 2 re im: Im s = +0 for real x.
Complex one_minus_square(Complex x) { return {(x.im * x.im - x.re * x.re) + 1.0, 0.0 - 2.0 * x.re * x.im}; }

// s' = -(2 (re x're - im x'im) + i 2 (im x're + re x'im)).
Complex one_minus_square_tangent(Complex x, Complex t) {
  // The derivative of 1 - x^2 is -2 x t, with the complex product x t written out in parts.
  return {-(2.0 * (x.re * t.re - x.im * t.im)), -(2.0 * (x.im * t.re + x.re * t.im))};
}

// 1 / (2q) as 0.5 conj(q) / |q|^2 (not finite at q = 0).
Complex half_reciprocal(Complex q) {
  const double q2 = norm_sqr(q);
  return {0.5 * q.re / q2, -(0.5 * q.im) / q2};
}

// Integer degree: the value of `kind` at degree l, order m (|m| <= l).
Complex integer_degree_value(std::uint8_t kind, std::int32_t l, std::int32_t m, Complex x) {
  // e = |m|. The pi kind is m times the order-m factor with one fewer sine power, and is zero at m
  // = 0.
  const std::uint32_t e = numerics::order_magnitude(m);
  if (kind == kind_legendre) return angular_legendre(l, m, e, x);
  if (kind == kind_pi) {
    if (m == 0) return Complex{};
    return angular_legendre(l, m, e - 1, x) * double(m);
  }
  // Any kind other than legendre or pi ends here. At m = 0 it uses the order-1 factor with one
  // sine power.
  if (m == 0) return angular_legendre(l, 1, 1, x);
  const FactorPair<Complex> pair = legendre_factor_pair(l, m, x);
  return tau_factor(l, m, pair, x) * sine_power(e - 1, x);
}

}  // namespace

Result<AngularCase> angular_case(std::uint8_t kind, double degree, double order, Complex x) {
  // A NaN degree or order fails the finiteness tests, and a fractional order fails the trunc test.
  if (!std::isfinite(degree) || !is_finite(x) || !std::isfinite(order) || std::trunc(order) != order ||
      degree < 0.0 || degree > max_angular_degree) {
    return Error::invalid(angular_domain_text);
  }
  const double order_magnitude = std::fabs(order);
  if (std::trunc(degree) == degree) {
    // An order above an integer degree gives the default-constructed case, not an error.
    if (order_magnitude > degree) return AngularCase{};
    return AngularCase{AngularRoute::Integer, degree, std::int32_t(order)};
  }
  // This runs before the order check, so a non-integer degree with complex x or another kind is an
  // error even when |order| > degree.
  if (x.im != 0.0 || kind != kind_legendre) return Error::invalid(noninteger_argument_text);
  if (order_magnitude > degree) return AngularCase{};
  // x = -1 is left out of the interval, and x = 1 is allowed.
  if (!(order_magnitude <= max_noninteger_order && -1.0 < x.re && x.re <= 1.0)) {
    return Error::invalid(noninteger_interval_text);
  }
  const AngularRoute route = x.re == 1.0 ? AngularRoute::NonIntegerAtOne : AngularRoute::NonInteger;
  return AngularCase{route, degree, std::int32_t(order)};
}

Result<Complex> angular_value(std::uint8_t kind, double degree, double order, Complex x) {
  Result<AngularCase> c = angular_case(kind, degree, order, x);
  if (!c) return std::move(c).error();
  switch (c->route) {
    case AngularRoute::Zero: return Complex{};
    case AngularRoute::Integer: {
      const Complex value = integer_degree_value(kind, std::int32_t(c->degree), c->order, x);
      if (!is_finite(value)) return Error::special_function(angular_non_finite_text);
      return value;
    }
    // At x = 1 the value is taken directly: 1 for order 0, otherwise 0.
    case AngularRoute::NonIntegerAtOne: return Complex{c->order == 0 ? 1.0 : 0.0, 0.0};
    case AngularRoute::NonInteger: break;
  }
  Result<double> value = ferrers::value(c->order, c->degree, x.re);
  if (!value) return std::move(value).error();
  return Complex{*value, 0.0};
}

Complex tau_factor(std::int32_t l, std::int32_t m, const FactorPair<Complex>& pair, Complex x) {
  return (x * double(l)) * pair.current - pair.previous * double(l + m);
}

Jet<1> tau_factor(std::int32_t l, std::int32_t m, const FactorPair<Jet<1>>& pair, const Jet<1>& x) {
  const Jet<1>& f = pair.current;
  const Jet<1>& g = pair.previous;
  Jet<1> r;
  r.value = (x.value * double(l)) * f.value - g.value * double(l + m);
  // Product rule on l x f; the (l + m) g term is linear, so only g's tangent enters.
  r.tangents[0] = (x.tangents[0] * f.value + x.value * f.tangents[0]) * double(l) - g.tangents[0] * double(l + m);
  return r;
}

Complex sine_power(std::uint32_t n, Complex x) {
  if (n == 0) return Complex{1.0, 0.0};
  // Even n needs only the integer power s^(n/2). Odd n adds the principal square root. Example: n
  // = 3 gives s * sqrt(s).
  const Complex s = one_minus_square(x);
  const std::uint32_t k = n / 2;
  if (n % 2 == 0) return numerics::powu(s, k);
  if (n == 1) return numerics::complex_sqrt(s);
  if (is_zero(s)) return Complex{};
  return numerics::powu(s, k) * numerics::complex_sqrt(s);
}

Jet<1> sine_power(std::uint32_t n, const Jet<1>& x) {
  Jet<1> r;
  if (n == 0) {
    r.value = Complex{1.0, 0.0};
    return r;
  }
  const Complex s = one_minus_square(x.value);
  const Complex ds = one_minus_square_tangent(x.value, x.tangents[0]);
  const std::uint32_t k = n / 2;
  if (n % 2 == 0) {
    r.value = numerics::powu(s, k);
    // n is even and nonzero here, so k >= 1 and k - 1 does not underflow. Example: n = 4 gives 2 s
    // s'.
    r.tangents[0] = (numerics::powu(s, k - 1) * double(k)) * ds;
    return r;
  }
  const Complex q = numerics::complex_sqrt(s);
  if (n == 1) {
    r.value = q;
    // d sqrt(s) = s' / (2 sqrt(s)).
    r.tangents[0] = ds * half_reciprocal(q);
    return r;
  }
  // This avoids half_reciprocal(0), which is not finite. For odd n >= 3, (n/2) s^((n-2)/2) s'
  // vanishes at s = 0, so the zero jet matches.
  if (is_zero(s)) return r;
  const Complex sk = numerics::powu(s, k);
  r.value = sk * q;
  // Product rule on s^k times sqrt(s).
  r.tangents[0] = ((numerics::powu(s, k - 1) * double(k)) * ds) * q + sk * (ds * half_reciprocal(q));
  return r;
}

Complex angular_legendre(std::int32_t l, std::int32_t m, std::uint32_t n, Complex x) {
  // An order above the degree gives zero before the factor pair is formed.
  if (numerics::order_magnitude(m) > std::uint32_t(l)) return Complex{};
  return legendre_factor_pair(l, m, x).current * sine_power(n, x);
}

Jet<1> angular_legendre(std::int32_t l, std::int32_t m, std::uint32_t n, const Jet<1>& x) {
  if (numerics::order_magnitude(m) > std::uint32_t(l)) return Jet<1>{};
  return legendre_factor_pair(l, m, x).current * sine_power(n, x);
}

std::pair<Jet<3>, Jet<3>> polar_trig(const Jet<3>& theta) {
  const double a = theta.value.re;
  const double b = theta.value.im;
  const double sin_a = std::sin(a);
  const double cos_a = std::cos(a);
  const double cosh_b = std::cosh(b);
  const double sinh_b = std::sinh(b);

  Jet<3> cosine;
  // cos(a + ib) = cos a cosh b - i sin a sinh b, and sin(a + ib) = sin a cosh b + i cos a sinh b.
  // The slopes are -sin(theta) and cos(theta), applied to each of the three tangents by the chain
  // rule.
  cosine.value = Complex{cos_a * cosh_b, -(sin_a * sinh_b)};
  const Complex cosine_slope{-(sin_a * cosh_b), -(cos_a * sinh_b)};
  Jet<3> sine;
  sine.value = Complex{sin_a * cosh_b, cos_a * sinh_b};
  const Complex sine_slope{cos_a * cosh_b, -(sin_a * sinh_b)};
  for (std::size_t k = 0; k < 3; ++k) {
    cosine.tangents[k] = cosine_slope * theta.tangents[k];
    sine.tangents[k] = sine_slope * theta.tangents[k];
  }
  // The branch with a non-negative real part of sin(theta).
  if (sin_a * cosh_b < 0.0) sine = -sine;
  // Exactly zero on real multiples of pi; the tangents keep their sign.
  if (b == 0.0 && std::fmod(a, std::numbers::pi) == 0.0) sine.value = Complex{};
  return {cosine, sine};
}

Complex polarized_angular(std::uint32_t l, std::int32_t m, Complex cos_theta, Complex sin_theta, std::uint8_t p,
                          std::uint8_t q, bool helicity) {
  // Forwards to the template instantiated for Complex.
  return polarized_angular<Complex>(l, m, cos_theta, sin_theta, p, q, helicity);
}

}  // namespace quorix_core::special::legendre
