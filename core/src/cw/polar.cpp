/*
 * Evaluates cylindrical translation coefficients C = Z_n(xrho) exp(i (n phi + z kz)) element by
 * element over broadcast arrays of orders and four complex arguments, where Z_n is the regular or
 * singular radial function. A PolarTranslationResidual keeps the orders, arguments, common length
 * and singular flag. Its pushforward applies the product rule per element, and its pullback gives
 * conj(dC/da) times the cotangent for each argument. The element maps go through broadcast::map or
 * broadcast::pullback, which use a length threshold and a minimum task size from minimum_task.
 * translate and tl_vcw return zero for mismatched polarizations or kz values, and for a singular
 * wave at a coincident point.
 */
#include "cw/polar.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "numerics/broadcast.hpp"
#include "numerics/integers.hpp"
#include "special/bessel_radial.hpp"
#include "threads.hpp"

namespace quorix_core::cw::polar {

namespace broadcast = numerics::broadcast;
namespace bessel = special::bessel;
using numerics::times_i;

namespace {

// The order's magnitude is compared with max_order_difference, so orders of either sign are
// bounded the same way.
bool order_fits(std::int32_t n) { return numerics::order_magnitude(n) <= max_order_difference; }

// A tangent broadcasts when it has one entry or exactly len entries, and all of its entries must
// be finite.
bool tangent_fits(std::span<const Complex> tangent, std::size_t len) {
  return (tangent.size() == 1 || tangent.size() == len) && numerics::all_finite(tangent);
}

}  // namespace

// Sets theta = n phi + z kz and returns exp(i theta). For example, n = 2, phi = pi/4 and z = 0
// give theta = pi/2 and a phase of i.
Complex axial_phase(std::int32_t n, Complex phi, Complex z, Complex kz) {
  const Complex theta = Complex{static_cast<double>(n), 0.0} * phi + z * kz;
  return numerics::exp(times_i(theta));
}

// When a phase is passed in, it is used as it is, and phi, z and kz are then only checked for
// finiteness. A finite input can still give a non-finite product, and that is reported as
// non-finite rather than invalid.
Result<Complex> cylindrical_jet(std::int32_t n, Complex xrho, Complex phi, Complex z, Complex kz, bool singular,
                                std::optional<Complex> phase) {
  if (!order_fits(n) || !is_finite(xrho) || !is_finite(phi) || !is_finite(z) || !is_finite(kz))
    return Error::invalid(element_text);
  Result<Complex> radial = bessel::cylindrical_radial_value(n, singular, xrho);
  if (!radial) return radial;
  const Complex value = *radial * (phase ? *phase : axial_phase(n, phi, z, kz));
  if (!is_finite(value)) return Error::non_finite(non_finite_text);
  return value;
}

// The orders must lie in [-max_order, max_order] and both kz values must be finite. kz values that
// are not exactly equal give zero, and otherwise the order difference is n = m - mu; for example,
// mu = 1 and m = 3 give n = 2.
Result<Complex> tl_vcw(std::int64_t mu, std::int64_t m, Complex xrho, Complex phi, Complex z, bool singular,
                       double kz1, double kz2) {
  if (m < -max_order || m > max_order || mu < -max_order || mu > max_order || !std::isfinite(kz1) ||
      !std::isfinite(kz2))
    return Error::invalid(labels_text);
  if (kz1 != kz2) return Complex{};
  return cylindrical_jet(static_cast<std::int32_t>(m - mu), xrho, phi, z, Complex{kz1, 0.0}, singular);
}

Result<Complex> translate(std::int64_t mu, std::int64_t pol, std::int64_t m, std::int64_t qol, Complex xrho,
                          Complex phi, Complex z, bool singular, double kz, double qz) {
  if ((pol != 0 && pol != 1) || (qol != 0 && qol != 1)) return Error::invalid(polarization_text);
  if (pol != qol) return Complex{};
  // For a singular wave, a point within coincident_radius in both xrho and z gives zero instead of
  // evaluating the singular function at the origin.
  if (singular && std::hypot(xrho.re, xrho.im) < coincident_radius && std::hypot(z.re, z.im) < coincident_radius)
    return Complex{};
  return tl_vcw(mu, m, xrho, phi, z, singular, kz, qz);
}

// Aims for four tasks per thread, saturating instead of overflowing. For example, 8 threads and
// len = 1000 give 32 tasks and a minimum task of 31 elements, while len < tasks gives 1.
std::size_t minimum_task(std::size_t len) noexcept {
  const std::size_t threads = threads::current_num_threads();
  constexpr std::size_t most = std::numeric_limits<std::size_t>::max();
  const std::size_t tasks = threads > most / 4 ? most : 4 * threads;
  return std::max<std::size_t>(len / tasks, 1);
}

Result<PolarTranslationResidual> PolarTranslationResidual::create(std::vector<std::int32_t> orders,
                                                                  Arguments arguments, bool singular) {
  const auto length = broadcast::common_length({orders.size(), arguments[0].size(), arguments[1].size(),
                                                arguments[2].size(), arguments[3].size()});
  // A length mismatch between the five arrays and an out-of-range order both give the lengths
  // error.
  if (!length || !std::all_of(orders.begin(), orders.end(), order_fits)) return Error::invalid(lengths_text);
  return PolarTranslationResidual(std::move(orders), std::move(arguments), *length, singular);
}

// The four arguments are xrho, phi, z (called a) and kz (called b). Each is read with its tangent
// at broadcast index i, and all eight values are checked for finiteness before the radial triple
// is computed.
Result<Complex> PolarTranslationResidual::element_tangent(const Tangents& tangents, std::size_t i) const {
  const std::int32_t n = broadcast::read(orders_, i);
  const Complex x = broadcast::read(arguments_[0], i);
  const Complex phi = broadcast::read(arguments_[1], i);
  const Complex a = broadcast::read(arguments_[2], i);
  const Complex b = broadcast::read(arguments_[3], i);
  const Complex dx = broadcast::read(tangents[0], i);
  const Complex dphi = broadcast::read(tangents[1], i);
  const Complex da = broadcast::read(tangents[2], i);
  const Complex db = broadcast::read(tangents[3], i);
  if (!order_fits(n) || !is_finite(x) || !is_finite(dx) || !is_finite(phi) || !is_finite(dphi) || !is_finite(a) ||
      !is_finite(da) || !is_finite(b) || !is_finite(db))
    return Error::invalid(element_text);
  Result<bessel::RadialTriple> radial = bessel::cylindrical_radial(n, singular_, x);
  if (!radial) return std::move(radial).error();
  const Complex e = axial_phase(n, phi, a, b);
  const Complex value = radial->value * e;
  if (!is_finite(value)) return Error::non_finite(non_finite_text);
  // dC = dx Z' E + Z E i (n dphi + da b + a db)
  const Complex angular = static_cast<double>(n) * dphi + da * b + a * db;
  // The tangent is checked separately, because a finite value can still have a non-finite
  // derivative.
  const Complex tangent = dx * radial->first * e + value * times_i(angular);
  if (!is_finite(tangent)) return Error::non_finite(non_finite_text);
  return tangent;
}

Result<std::vector<Complex>> PolarTranslationResidual::pushforward(std::span<const Complex> dxrho,
                                                                   std::span<const Complex> dphi,
                                                                   std::span<const Complex> dz,
                                                                   std::span<const Complex> dkz) const {
  const Tangents tangents{dxrho, dphi, dz, dkz};
  for (std::span<const Complex> tangent : tangents)
    if (!tangent_fits(tangent, length_)) return Error::invalid(tangent_text);
  // Every tangent is checked before any element is mapped, so a bad tangent fails without
  // evaluating anything.
  return broadcast::map(length_, derivative_parallel_threshold, minimum_task(length_),
                        [&](std::size_t i) { return element_tangent(tangents, i); });
}

// Returns conj(dC/da) times the cotangent for xrho, phi, z and kz, in that order.
Result<std::array<Complex, 4>> PolarTranslationResidual::element_gradient(std::size_t i, Complex cotangent) const {
  const std::int32_t n = broadcast::read(orders_, i);
  const Complex xrho = broadcast::read(arguments_[0], i);
  const Complex phi = broadcast::read(arguments_[1], i);
  const Complex z = broadcast::read(arguments_[2], i);
  const Complex kz = broadcast::read(arguments_[3], i);
  // A zero cotangent adds nothing, but the element is still evaluated so that an element that
  // cannot be evaluated still fails.
  if (is_zero(cotangent)) {
    // No contribution, but an element that cannot be evaluated still fails.
    Result<Complex> value = cylindrical_jet(n, xrho, phi, z, kz, singular_);
    if (!value) return std::move(value).error();
    return std::array<Complex, 4>{};
  }
  if (!order_fits(n) || !is_finite(xrho) || !is_finite(phi) || !is_finite(z) || !is_finite(kz))
    return Error::invalid(element_text);
  Result<bessel::RadialTriple> radial = bessel::cylindrical_radial(n, singular_, xrho);
  if (!radial) return std::move(radial).error();
  const Complex e = axial_phase(n, phi, z, kz);
  const Complex value = radial->value * e;
  if (!is_finite(value)) return Error::non_finite(non_finite_text);
  // dC/dxrho = Z' E, dC/dphi = i n C, dC/dz = i kz C, dC/dkz = i z C
  const std::array<Complex, 4> derivatives{radial->first * e, times_i(static_cast<double>(n) * value),
                                           times_i(kz * value), times_i(z * value)};
  std::array<Complex, 4> contributions;
  for (std::size_t a = 0; a < 4; ++a) {
    if (!is_finite(derivatives[a])) return Error::non_finite(non_finite_text);
    contributions[a] = conj(derivatives[a]) * cotangent;
  }
  return contributions;
}

// Each argument's own broadcast length is passed to broadcast::pullback along with the per-element
// gradient.
Result<Arguments> PolarTranslationResidual::pullback(std::span<const Complex> cotangent) const {
  const std::array<std::size_t, 4> argument_lengths{arguments_[0].size(), arguments_[1].size(),
                                                    arguments_[2].size(), arguments_[3].size()};
  return broadcast::pullback<4>(length_, cotangent, cotangent_text, argument_lengths, derivative_parallel_threshold,
                                [&](std::size_t i, Complex c) { return element_gradient(i, c); });
}

Result<PolarTranslationArray> polar_translation_array(std::vector<std::int32_t> orders, Arguments arguments,
                                                      bool singular) {
  Result<PolarTranslationResidual> residual =
      PolarTranslationResidual::create(std::move(orders), std::move(arguments), singular);
  if (!residual) return std::move(residual).error();
  const PolarTranslationResidual& r = *residual;
  const std::size_t len = r.length();
  const Arguments& args = r.arguments();
  // Only xrho varies: one phase serves every element.
  std::optional<Complex> shared_phase;
  // Only when the order, phi, z and kz each have one entry (and there are at least two elements)
  // is the axial phase computed once and shared across all elements.
  if (len >= 2 && r.orders().size() == 1 && args[1].size() == 1 && args[2].size() == 1 && args[3].size() == 1)
    shared_phase = axial_phase(r.orders()[0], args[1][0], args[2][0], args[3][0]);
  // The parallel threshold depends on whether the singular or the regular radial function is being
  // evaluated.
  const std::size_t threshold = singular ? singular_parallel_threshold : regular_parallel_threshold;
  Result<std::vector<Complex>> values =
      broadcast::map(len, threshold, minimum_task(len), [&](std::size_t i) -> Result<Complex> {
        return cylindrical_jet(broadcast::read(r.orders(), i), broadcast::read(args[0], i),
                               broadcast::read(args[1], i), broadcast::read(args[2], i), broadcast::read(args[3], i),
                               singular, shared_phase);
      });
  if (!values) return std::move(values).error();
  return PolarTranslationArray{std::move(*values), std::move(*residual)};
}

}  // namespace quorix_core::cw::polar
