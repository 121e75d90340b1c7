/*
 * Evaluates upper incomplete gamma functions and Kambe integrals element by element over broadcast
 * arrays, and builds immutable residual records that apply the analytic derivatives to tangents
 * and cotangents. Each array function first builds its residual, which checks only that the
 * lengths broadcast and takes over the vectors. It then maps the element evaluators over the
 * residual's own vectors, so every element is checked before it is computed. Pushforward
 * multiplies each tangent by the derivative, and pullback multiplies each cotangent by the
 * conjugated derivative. Any non-finite product becomes a special-function error rather than an
 * infinite or NaN entry.
 */
#include "special/integrals/integral_arrays.hpp"

#include <cmath>

#include "numerics/broadcast.hpp"
#include "special/integrals/gamma.hpp"
#include "special/integrals/kambe.hpp"

namespace quorix_core::special::integrals {

namespace broadcast = numerics::broadcast;
using numerics::is_zero;

namespace {

bool finite(Complex v) { return numerics::is_finite(v); }

// An integer or half-integer degree in [-128, 128].
bool valid_degree(double s) {
  // The negated comparison also rejects a NaN limit comparison, so only finite degrees with |s| <=
  // 128 pass on to the half-integer test.
  if (!std::isfinite(s) || !(std::fabs(s) <= gamma_degree_limit)) return false;
  const double twice = 2.0 * s;
  // Accepts exactly the integers and half-integers. For s = 2.5, twice is 5 and passes; for s =
  // 2.25, twice is 4.5 and leaves 0.5, so it fails.
  return twice - std::trunc(twice) == 0.0;
}

// The product d t, or the derivative error when a part of it is not finite.
Result<Complex> finite_product(Complex d, Complex t, const char* message) {
  const Complex product = d * t;
  // An infinite derivative, or an overflowing product of finite parts, is reported as an error
  // instead of being returned as a value.
  if (!finite(product)) return Error::special_function(message);
  return product;
}

}  // namespace

Result<Complex> incgamma_value(double s, Complex z) {
  // upper_gamma itself never fails, so this check is the only source of Invalid for an element.
  if (!valid_degree(s) || !finite(z)) return Error::invalid(gamma_element_text);
  return gamma::upper_gamma(s, z);
}

Result<Complex> intkambe_value(std::int32_t n, Complex z, Complex eta) {
  // The order range is symmetric, [-260, 260], and both complex arguments must be finite in both
  // parts.
  if (n < -kambe_order_limit || n > kambe_order_limit || !finite(z) || !finite(eta)) {
    return Error::invalid(kambe_element_text);
  }
  return kambe::kambe(n, z, eta);
}

Complex kambe_eta_derivative(std::int32_t n, Complex z, Complex eta) {
  // Multiplying eta^n by the lower-limit exponential e^E and negating gives dI_n/deta.
  return -(numerics::powi(eta, n) * kambe::lower_limit_exponential(z, eta));
}

// ---- Incomplete gamma -------------------------------------------------------------------

Result<IncgammaResidual> IncgammaResidual::create(std::vector<double> degrees, std::vector<Complex> arguments) {
  // An empty optional means no common broadcast length exists, for example lengths 2 and 3.
  const auto length = broadcast::common_length({degrees.size(), arguments.size()});
  if (!length) return Error::invalid(integral_array_text);
  return IncgammaResidual(std::move(degrees), std::move(arguments), *length);
}

Complex IncgammaResidual::argument_derivative(std::size_t i) const {
  const double s = broadcast::read(degrees_, i);
  const Complex z = broadcast::read(arguments_, i);
  // z^(s-1) at z = 0 is 1 for s = 1 and 0 above; below 1 the formula overflows.
  if (s >= 1.0 && is_zero(z)) return Complex{s == 1.0 ? -1.0 : 0.0, 0.0};
  // -exp((s - 1) Log z - z), Log z = ln|z| + i atan2(Im z, Re z).
  const double power = s - 1.0;
  // Worked example on the cut: s = 2 and z = -1 + 0i give ln|z| = 0 and atan2(+0, -1) = pi. The
  // exponent is then 1 + i pi, and the result is -e^(1 + i pi) = e, which matches -z e^(-z).
  const Complex exponent{power * std::log(std::hypot(z.re, z.im)) - z.re, power * std::atan2(z.im, z.re) - z.im};
  return -numerics::exp(exponent);
}

Result<std::vector<Complex>> IncgammaResidual::pushforward(std::span<const Complex> tangent) const {
  return broadcast::pushforward(length_, {tangent}, gamma_tangent_text, integral_parallel_threshold,
                                [&](std::size_t i) -> Result<Complex> {
                                  const Complex t = broadcast::read(tangent, i);
                                  // Returning the zero tangent without forming the derivative
                                  // avoids inf times 0 = NaN where the derivative is infinite, as
                                  // for s < 1 at z = 0.
                                  if (is_zero(t)) return t;
                                  return finite_product(argument_derivative(i), t, gamma_derivative_text);
                                });
}

Result<std::vector<Complex>> IncgammaResidual::pullback(std::span<const Complex> cotangent) const {
  Result<std::array<std::vector<Complex>, 1>> gradients = broadcast::pullback<1>(
      length_, cotangent, integral_cotangent_text, {arguments_.size()}, integral_parallel_threshold,
      [&](std::size_t i, Complex w) -> Result<std::array<Complex, 1>> {
        // As in pushforward, a zero cotangent gives a zero gradient without evaluating a possibly
        // infinite derivative.
        if (is_zero(w)) return std::array<Complex, 1>{w};
        // The reverse derivative uses the conjugate of the complex derivative, which pairs with
        // the conj(f') w form stated for pullback.
        Result<Complex> g = finite_product(conj(argument_derivative(i)), w, gamma_derivative_text);
        if (!g) return std::move(g).error();
        return std::array<Complex, 1>{*g};
      });
  if (!gradients) return std::move(gradients).error();
  // Only the argument gradient exists here, because degrees are constants of the derivative.
  return std::move((*gradients)[0]);
}

Result<IncgammaArray> incgamma_array(std::vector<double> degrees, std::vector<Complex> arguments) {
  Result<IncgammaResidual> residual = IncgammaResidual::create(std::move(degrees), std::move(arguments));
  if (!residual) return std::move(residual).error();
  const IncgammaResidual& r = *residual;
  Result<std::vector<Complex>> values =
      broadcast::map(r.length(), integral_parallel_threshold, 1, [&](std::size_t i) -> Result<Complex> {
        return incgamma_value(broadcast::read(r.degrees(), i), broadcast::read(r.arguments(), i));
      });
  if (!values) return std::move(values).error();
  // The reference r is used only inside the map, so the residual can be moved into the result once
  // the values exist.
  return IncgammaArray{std::move(*values), std::move(*residual)};
}

// ---- Kambe integrals ----------------------------------------------------------------------

Result<IntkambeResidual> IntkambeResidual::create(std::vector<std::int32_t> orders, std::vector<Complex> z,
                                                  std::vector<Complex> eta) {
  const auto length = broadcast::common_length({orders.size(), z.size(), eta.size()});
  if (!length) return Error::invalid(integral_array_text);
  return IntkambeResidual(std::move(orders), std::move(z), std::move(eta), *length);
}

Complex IntkambeResidual::z_derivative(std::size_t i) const {
  const std::int32_t n = broadcast::read(orders_, i);
  const Complex z = broadcast::read(z_, i);
  // z I_(n+2) -> 0 as z -> 0 for n < -2, where I_(n+2)(0, eta) may be +inf (n = -3).
  if (n < -2 && is_zero(z)) return Complex{};
  // This uses dI_n/dz = -z I_(n+2) and evaluates the integral two orders higher at the same eta.
  return -(z * kambe::kambe(n + 2, z, broadcast::read(eta_, i)));
}

Complex IntkambeResidual::eta_derivative(std::size_t i) const {
  return kambe_eta_derivative(broadcast::read(orders_, i), broadcast::read(z_, i), broadcast::read(eta_, i));
}

Result<std::vector<Complex>> IntkambeResidual::pushforward(std::span<const Complex> z_tangent,
                                                           std::span<const Complex> eta_tangent) const {
  return broadcast::pushforward(
      length_, {z_tangent, eta_tangent}, kambe_tangent_text, integral_parallel_threshold,
      [&](std::size_t i) -> Result<Complex> {
        const Complex dz = broadcast::read(z_tangent, i);
        const Complex deta = broadcast::read(eta_tangent, i);
        // The z and eta parts are formed only when their tangent is nonzero, so an infinite
        // partial derivative paired with a zero tangent cannot turn the sum into NaN.
        const bool moves_z = !is_zero(dz);
        const bool moves_eta = !is_zero(deta);
        Complex out{};
        if (moves_z) out = z_derivative(i) * dz;
        if (moves_eta) {
          const Complex part = eta_derivative(i) * deta;
          // When only eta moves, the eta part replaces the zero start outright instead of being
          // added to it.
          out = moves_z ? out + part : part;
        }
        // One finiteness check on the combined tangent covers an overflow in either part and in
        // their sum.
        if (!finite(out)) return Error::special_function(kambe_derivative_text);
        return out;
      });
}

Result<std::array<std::vector<Complex>, 2>> IntkambeResidual::pullback(std::span<const Complex> cotangent) const {
  return broadcast::pullback<2>(
      length_, cotangent, integral_cotangent_text, {z_.size(), eta_.size()}, integral_parallel_threshold,
      [&](std::size_t i, Complex w) -> Result<std::array<Complex, 2>> {
        // A zero cotangent contributes zero to both gradients, and neither derivative is
        // evaluated.
        if (is_zero(w)) return std::array<Complex, 2>{w, w};
        const Complex gz = conj(z_derivative(i)) * w;
        const Complex geta = conj(eta_derivative(i)) * w;
        // The element fails if either gradient is non-finite, even when the other one is finite.
        if (!finite(gz) || !finite(geta)) return Error::special_function(kambe_derivative_text);
        return std::array<Complex, 2>{gz, geta};
      });
}

Result<IntkambeArray> intkambe_array(std::vector<std::int32_t> orders, std::vector<Complex> z,
                                     std::vector<Complex> eta) {
  Result<IntkambeResidual> residual = IntkambeResidual::create(std::move(orders), std::move(z), std::move(eta));
  if (!residual) return std::move(residual).error();
  const IntkambeResidual& r = *residual;
  Result<std::vector<Complex>> values =
      broadcast::map(r.length(), integral_parallel_threshold, 1, [&](std::size_t i) -> Result<Complex> {
        return intkambe_value(broadcast::read(r.orders(), i), broadcast::read(r.z(), i), broadcast::read(r.eta(), i));
      });
  if (!values) return std::move(values).error();
  return IntkambeArray{std::move(*values), std::move(*residual)};
}

}  // namespace quorix_core::special::integrals
