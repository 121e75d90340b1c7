/*
 * Builds arrays of Legendre, pi or tau angular values together with a record that gives their
 * derivatives with respect to the complex arguments. angular_array checks that the lengths
 * broadcast through AngularResidual::create, then maps angular_value over the elements.
 * pushforward and pullback both hand the broadcast work to the broadcast helpers and get each
 * element's slope from argument_derivative. argument_derivative classifies the element with
 * angular_case and takes one of four routes: zero, a one-tangent jet at integer degree,
 * closed-form limits at x = 1, or the Ferrers value-with-derivative for other non-integer degrees.
 */
#include "special/angular_array.hpp"

#include <array>
#include <cmath>
#include <utility>

#include "numerics/broadcast.hpp"
#include "numerics/integers.hpp"
#include "numerics/jet.hpp"
#include "special/ferrers.hpp"
#include "special/legendre.hpp"

namespace quorix_core::special::legendre {

namespace broadcast = numerics::broadcast;

namespace {

// df/dx at an integer degree l >= |m|: the value formula of `angular_value`
// on a jet whose one tangent is dx = 1.
Result<Complex> integer_degree_derivative(std::uint8_t kind, std::int32_t l, std::int32_t m, Complex x) {
  // The tangent is seeded with dx = 1 in slot 0, so after the value formula runs, f.tangents[0] is
  // df/dx.
  const Jet<1> xj = Jet<1>::variable(x, 0);
  const std::uint32_t e = numerics::order_magnitude(m);
  Jet<1> f;
  if (kind == kind_legendre) {
    f = angular_legendre(l, m, e, xj);
  } else if (kind == kind_pi) {
    if (m != 0) f = angular_legendre(l, m, e - 1, xj) * double(m);
  } else if (m == 0) {
    f = angular_legendre(l, 1, 1, xj);
  } else {
    const FactorPair<Jet<1>> pair = legendre_factor_pair(l, m, xj);
    f = tau_factor(l, m, pair, xj) * sine_power(e - 1, xj);
  }
  // The whole jet is checked, so a non-finite value also refuses the derivative.
  if (!numerics::jet::finite(f)) return Error::special_function(angular_derivative_text);
  return f.tangents[0];
}

// dP_nu^m/dx at x = 1 for a non-integer degree nu > |m| (one-sided limits of
// P_nu^m ~ c (1 - x)^(|m|/2)): nu(nu + 1)/2 for m = 0, -1/4 for m = -2, the
// same times Gamma(nu + 3)/Gamma(nu - 1) for m = 2, unbounded for m = +-1, 0
// for |m| >= 3.
Result<Complex> noninteger_derivative_at_one(std::int32_t m, double nu) {
  switch (m) {
    // For example, nu = 1.5 gives 0.75 * 2.5 = 1.875.
    case 0: return Complex{(nu * 0.5) * (nu + 1.0), 0.0};
    case 1:
    // For orders +-1 the slope is unbounded at x = 1, so it is reported as the Ferrers non-finite
    // error.
    case -1: return ferrers::non_finite_error();
    case 2: {
      const ferrers::Scaled ratio = ferrers::gamma_ratio(2, false, 0, nu);
      return Complex{-0.25 * numerics::value(ratio), 0.0};
    }
    case -2: return Complex{-0.25, 0.0};
    default: return Complex{};
  }
}

}  // namespace

Result<AngularResidual> AngularResidual::create(std::vector<double> degrees, std::vector<double> orders,
                                                std::vector<Complex> arguments, std::uint8_t kind) {
  // Each input has length 1 or the common length. Any other mix yields no length and the array
  // error.
  const auto length = broadcast::common_length({degrees.size(), orders.size(), arguments.size()});
  if (!length) return Error::invalid(angular_array_text);
  return AngularResidual(std::move(degrees), std::move(orders), std::move(arguments), *length, kind);
}

Result<Complex> AngularResidual::argument_derivative(std::size_t i) const {
  const double degree = broadcast::read(degrees_, i);
  const double order = broadcast::read(orders_, i);
  const Complex x = broadcast::read(arguments_, i);
  // angular_case picks the route and supplies the degree and order that the routes use. The
  // Integer route narrows that degree to int32.
  Result<AngularCase> c = angular_case(kind_, degree, order, x);
  if (!c) return std::move(c).error();
  switch (c->route) {
    case AngularRoute::Zero: return Complex{};
    case AngularRoute::Integer: return integer_degree_derivative(kind_, std::int32_t(c->degree), c->order, x);
    case AngularRoute::NonIntegerAtOne: return noninteger_derivative_at_one(c->order, c->degree);
    case AngularRoute::NonInteger: break;
  }
  // This route uses only the real part of x, and the returned derivative has zero imaginary part.
  Result<ferrers::ValueDerivative> pair = ferrers::value_with_derivative(c->order, c->degree, x.re);
  if (!pair) return std::move(pair).error();
  return Complex{pair->derivative, 0.0};
}

Result<std::vector<Complex>> AngularResidual::pushforward(std::span<const Complex> tangent) const {
  return broadcast::pointwise_pushforward(length_, tangent, angular_tangent_text, angular_parallel_threshold,
                                          [&](std::size_t i) { return argument_derivative(i); });
}

Result<std::vector<Complex>> AngularResidual::pullback(std::span<const Complex> cotangent) const {
  // The arguments' own length is passed, so a broadcast scalar argument gets one gradient entry
  // summed over all elements.
  return broadcast::pointwise_pullback(length_, cotangent, angular_cotangent_text, arguments_.size(), angular_parallel_threshold,
                                       [&](std::size_t i) { return argument_derivative(i); });
}

Result<AngularArray> angular_array(std::vector<double> degrees, std::vector<double> orders,
                                   std::vector<Complex> arguments, std::uint8_t kind) {
  Result<AngularResidual> residual =
      AngularResidual::create(std::move(degrees), std::move(orders), std::move(arguments), kind);
  if (!residual) return std::move(residual).error();
  const AngularResidual& r = *residual;
  Result<std::vector<Complex>> values =
      broadcast::map(r.length(), angular_parallel_threshold, 1, [&](std::size_t i) -> Result<Complex> {
        return angular_value(r.kind(), broadcast::read(r.degrees(), i), broadcast::read(r.orders(), i),
                             broadcast::read(r.arguments(), i));
      });
  // If any element fails, only the error is returned and no partial values are kept.
  if (!values) return std::move(values).error();
  // The residual is moved only after the map finishes, because the lambda reads the vectors
  // through r, which refers into *residual.
  return AngularArray{std::move(*values), std::move(*residual)};
}

}  // namespace quorix_core::special::legendre
