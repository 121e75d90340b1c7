#include "special/bessel_array.hpp"

#include <array>
#include <utility>

#include "numerics/broadcast.hpp"
#include "special/bessel_radial.hpp"

namespace quorix_core::special::bessel {

namespace broadcast = numerics::broadcast;

namespace {

bool is_zero(Complex v) { return v.re == 0.0 && v.im == 0.0; }

}  // namespace

Result<BesselResidual> BesselResidual::create(std::vector<double> orders, std::vector<Complex> arguments,
                                              Kind kind, bool spherical, std::uint8_t derivative) {
  if (derivative > 1) return Error::invalid(bessel_array_text);
  const auto length = broadcast::common_length({orders.size(), arguments.size()});
  if (!length) return Error::invalid(bessel_array_text);
  return BesselResidual(std::move(orders), std::move(arguments), *length, spherical, kind, derivative);
}

Result<Complex> BesselResidual::slope(std::size_t i) const {
  return bessel(kind_, spherical_, static_cast<std::uint8_t>(derivative_ + 1), broadcast::read(orders_, i),
                broadcast::read(arguments_, i));
}

Result<std::vector<Complex>> BesselResidual::pushforward(std::span<const Complex> tangent) const {
  return broadcast::pushforward(length_, {tangent}, bessel_tangent_text, bessel_parallel_threshold,
                                [&](std::size_t i) -> Result<Complex> {
                                  const Complex t = broadcast::read(tangent, i);
                                  if (is_zero(t)) return t;
                                  Result<Complex> f = slope(i);
                                  if (!f) return f;
                                  return *f * t;
                                });
}

Result<std::vector<Complex>> BesselResidual::pullback(std::span<const Complex> cotangent) const {
  Result<std::array<std::vector<Complex>, 1>> gradients = broadcast::pullback<1>(
      length_, cotangent, bessel_cotangent_text, {arguments_.size()}, bessel_parallel_threshold,
      [&](std::size_t i, Complex w) -> Result<std::array<Complex, 1>> {
        if (is_zero(w)) return std::array<Complex, 1>{w};
        Result<Complex> f = slope(i);
        if (!f) return std::move(f).error();
        return std::array<Complex, 1>{conj(*f) * w};
      });
  if (!gradients) return std::move(gradients).error();
  return std::move((*gradients)[0]);
}

Result<BesselArray> bessel_array(std::vector<double> orders, std::vector<Complex> arguments, Kind kind,
                                 bool spherical, std::uint8_t derivative) {
  Result<BesselResidual> residual =
      BesselResidual::create(std::move(orders), std::move(arguments), kind, spherical, derivative);
  if (!residual) return std::move(residual).error();
  const BesselResidual& r = *residual;
  Result<std::vector<Complex>> values =
      broadcast::map(r.length(), bessel_parallel_threshold, 1, [&](std::size_t i) -> Result<Complex> {
        return bessel(kind, spherical, derivative, broadcast::read(r.orders(), i), broadcast::read(r.arguments(), i));
      });
  if (!values) return std::move(values).error();
  return BesselArray{std::move(*values), std::move(*residual)};
}

}  // namespace quorix_core::special::bessel
