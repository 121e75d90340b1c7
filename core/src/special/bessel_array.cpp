/*
 * Evaluates a Bessel or Hankel function, or its first z-derivative, elementwise over broadcast
 * orders and arguments, and keeps the inputs in a BesselResidual for later derivatives.
 * bessel_array first builds and checks the record, then maps bessel over its stored vectors;
 * pushforward and pullback reuse them through slope, which evaluates one derivative order higher.
 */
#include "special/bessel_array.hpp"

#include <utility>

#include "numerics/broadcast.hpp"
#include "special/bessel_radial.hpp"

namespace quorix_core::special::bessel {

namespace broadcast = numerics::broadcast;

Result<BesselResidual> BesselResidual::create(std::vector<double> orders, std::vector<Complex> arguments,
                                              Kind kind, bool spherical, std::uint8_t derivative) {
  if (derivative > 1) return Error::invalid(bessel_array_text);
  const auto length = broadcast::common_length({orders.size(), arguments.size()});
  if (!length) return Error::invalid(bessel_array_text);
  return BesselResidual(std::move(orders), std::move(arguments), *length, spherical, kind, derivative);
}

Result<Complex> BesselResidual::slope(std::size_t i) const {
  // Since create rejects derivative > 1, the order asked of bessel is at most 2, the highest it
  // accepts.
  return bessel(kind_, spherical_, static_cast<std::uint8_t>(derivative_ + 1), broadcast::read(orders_, i),
                broadcast::read(arguments_, i));
}

Result<std::vector<Complex>> BesselResidual::pushforward(std::span<const Complex> tangent) const {
  return broadcast::pointwise_pushforward(length_, tangent, bessel_tangent_text, bessel_parallel_threshold,
                                          [&](std::size_t i) { return slope(i); });
}

Result<std::vector<Complex>> BesselResidual::pullback(std::span<const Complex> cotangent) const {
  // Passing the argument count lets a length-1 argument vector receive one summed gradient entry.
  return broadcast::pointwise_pullback(length_, cotangent, bessel_cotangent_text, arguments_.size(), bessel_parallel_threshold,
                                       [&](std::size_t i) { return slope(i); });
}

Result<BesselArray> bessel_array(std::vector<double> orders, std::vector<Complex> arguments, Kind kind,
                                 bool spherical, std::uint8_t derivative) {
  Result<BesselResidual> residual =
      BesselResidual::create(std::move(orders), std::move(arguments), kind, spherical, derivative);
  if (!residual) return std::move(residual).error();
  // The input vectors were moved into the record, so every later read goes through r.
  const BesselResidual& r = *residual;
  Result<std::vector<Complex>> values =
      broadcast::map(r.length(), bessel_parallel_threshold, 1, [&](std::size_t i) -> Result<Complex> {
        return bessel(kind, spherical, derivative, broadcast::read(r.orders(), i), broadcast::read(r.arguments(), i));
      });
  if (!values) return std::move(values).error();
  // The values are moved out before the record, and r is not used past this point.
  return BesselArray{std::move(*values), std::move(*residual)};
}

}  // namespace quorix_core::special::bessel
