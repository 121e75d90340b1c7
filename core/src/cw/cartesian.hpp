// Translation of one cylindrical wave into another across a Cartesian
// displacement, with its derivatives by the displacement, the wavenumber and
// the axial wavenumber; and the regular cylindrical harmonic
// J_n(k_rho rho) e^(i n phi) e^(i kz z) from its power series in Cartesian
// coordinates, over complex numbers and jets, which serves near the axis.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

#include "cw/mode.hpp"
#include "error.hpp"
#include "numerics/complex.hpp"
#include "numerics/jet.hpp"
#include "special/factorial.hpp"
#include "special/gamma_function.hpp"

namespace quorix_core::cw::cartesian {

inline constexpr const char* label_text = "require finite kz, |m| <= 128 and polarization 0 or 1";
inline constexpr const char* argument_text = "require a finite nonzero wavenumber and finite displacement";
inline constexpr const char* cutoff_text = "cylindrical cutoff requires a limiting formulation";

// Below this |k_rho rho| a regular coefficient comes from the power series.
inline constexpr double series_radius = 0.5;
// The series adds at most this many terms after the first.
inline constexpr std::uint32_t max_series_terms = 31;
// The relative size of a term that no longer changes the sum: 2^-52.
inline constexpr double series_tolerance = std::numeric_limits<double>::epsilon();

// The coefficient and its derivatives by x, y, z, k and kz, in that order: the
// layout of a jet with five tangents.
using CartesianTranslation = numerics::jet::Jet<5>;

// The coefficient that translates the source wave (source.kz, source.m,
// source.polarization) into the destination wave across the displacement
// (x, y, z) = destination position minus source position, in a medium of
// wavenumber k; the modes' position indices are not read. With `singular` an
// outgoing source is re-expanded in regular waves (H1), otherwise both waves
// are regular (J). Zero between unlike axial wavenumbers or polarizations and,
// when singular, at zero displacement.
Result<CartesianTranslation> cartesian_translation(const Mode& destination, const Mode& source, double x, double y,
                                                   double z, bool singular, Complex k);

// What the Bessel form of a translation shares across orders: the
// displacement, k, kz, k_rho, the polar form (rho, phi) of (x, y) and the
// radial argument k_rho rho.
struct BesselGeometry {
  double x = 0.0, y = 0.0, z = 0.0;
  Complex k;
  double kz = 0.0;
  Complex k_rho;
  double rho = 0.0, phi = 0.0;
  Complex argument;
};

// The geometry when cartesian_translation(destination, source, x, y, z,
// singular, k) takes the Bessel form (no error before the radial function,
// matching labels, not coincident when singular, not the series), else none.
std::optional<BesselGeometry> bessel_geometry(const Mode& destination, const Mode& source, double x, double y,
                                              double z, bool singular, Complex k);

// The translation of order n = source.m - destination.m in the Bessel form
// from Z = Z_n(k_rho rho) and Z' = Z_n'(k_rho rho): with the radial function
// of cylindrical_radial(n, singular, g.argument) it is cartesian_translation
// bit for bit.
CartesianTranslation bessel_translation(std::int32_t n, const BesselGeometry& g, Complex Z, Complex Z_prime);
// Its value alone: Z e^(i (n phi + kz z)).
Complex bessel_value(std::int32_t n, const BesselGeometry& g, Complex Z);

namespace detail {

using numerics::jet::Jet;

inline Complex value_of(Complex v) { return v; }
template <std::size_t N>
Complex value_of(const Jet<N>& v) {
  return v.value;
}

// The largest modulus among the tangents, at least 0 (NaN moduli ignored).
inline double tangent_modulus(Complex) { return 0.0; }
template <std::size_t N>
double tangent_modulus(const Jet<N>& v) {
  double largest = 0.0;
  for (const Complex& t : v.tangents) largest = numerics::max_ignore_nan(largest, std::hypot(t.re, t.im));
  return largest;
}

// i v on every component of a jet.
using numerics::times_i;
template <std::size_t N>
Jet<N> times_i(const Jet<N>& v) {
  Jet<N> r;
  r.value = times_i(v.value);
  for (std::size_t k = 0; k < N; ++k) r.tangents[k] = times_i(v.tangents[k]);
  return r;
}

// The series S(t) as a number, or as a jet with tangents S'(t) dt.
inline Complex series_of(Complex sum, Complex, Complex) { return sum; }
template <std::size_t N>
Jet<N> series_of(Complex sum, Complex slope, const Jet<N>& t) {
  Jet<N> r;
  r.value = sum;
  for (std::size_t k = 0; k < N; ++k) r.tangents[k] = slope * t.tangents[k];
  return r;
}

// w^a by repeated squaring; for jets with tangents a w^(a-1) dw.
inline Complex power(Complex w, std::uint32_t a) { return numerics::powu(w, a); }
template <std::size_t N>
Jet<N> power(const Jet<N>& w, std::uint32_t a) {
  if (a <= static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()))
    return numerics::jet::powi(w, static_cast<std::int32_t>(a));
  // a = 2^31, beyond the signed power
  Jet<N> r;
  r.value = numerics::powu(w.value, a);
  const Complex factor = numerics::powu(w.value, a - 1u) * static_cast<double>(a);
  for (std::size_t k = 0; k < N; ++k) r.tangents[k] = factor * w.tangents[k];
  return r;
}

inline Complex exponential(Complex v) { return numerics::exp(v); }
template <std::size_t N>
Jet<N> exponential(const Jet<N>& v) {
  return numerics::jet::exp(v);
}

// 1/a! = exp(-ln a!): the table up to 256, ln Gamma(a + 1) above.
inline double inverse_factorial(std::uint32_t a) {
  const double log_a_factorial = a <= 256u ? special::log_factorial(static_cast<std::int32_t>(a))
                                           : special::log_abs_gamma(static_cast<double>(a) + 1.0);
  return std::exp(-log_a_factorial);
}

// Whether the last term (T, T') no longer changes (S, S'):
// max(|T|, R |T'|) <= 2^-52 max(|S|, R |S'|), the right maximum ignoring a NaN,
// a NaN on the left never converging; R = 0 weighs the values alone.
inline bool series_converged(Complex term, Complex term_slope, Complex sum, Complex sum_slope, double weight) {
  const double change = std::hypot(term.re, term.im);
  if (weight == 0.0) return change <= series_tolerance * std::hypot(sum.re, sum.im);
  const double limit =
      series_tolerance * numerics::max_ignore_nan(std::hypot(sum.re, sum.im),
                                                  weight * std::hypot(sum_slope.re, sum_slope.im));
  return change <= limit && weight * std::hypot(term_slope.re, term_slope.im) <= limit;
}

}  // namespace detail

// psi_n = J_n(k_rho rho) e^(i n phi) e^(i kz z), rho e^(i phi) = x + i y, for T
// a complex number or a jet (all arguments of one type), from
//   J_n(k_rho rho) e^(i n phi) = sigma (k_rho u / 2)^a sum_j t^j / (j! (a + j)!)
// with a = |n|, u = x + i y (n >= 0) or x - i y (n < 0), sigma = (-1)^a for
// n < 0 and t = -(k_rho^2 / 4)(x^2 + y^2). No division by rho and no angle:
// finite on the axis. Jet tangents ride along by the product rule, the series
// through its t-derivative. Never fails; overflow is returned as it is.
template <class T>
T regular_harmonic(std::int32_t n, const T& k_rho, const T& x, const T& y, const T& z, const T& kz) {
  // |n| as unsigned, so that the most negative order does not overflow.
  const std::uint32_t a = n < 0 ? 0u - static_cast<std::uint32_t>(n) : static_cast<std::uint32_t>(n);
  const T u = n >= 0 ? x + detail::times_i(y) : x - detail::times_i(y);
  const T t = (k_rho * (k_rho * -0.25)) * (x * x + y * y);
  const Complex t_value = detail::value_of(t);
  const double weight = detail::tangent_modulus(t);

  // T_j = t^j / (j! (a + j)!), T_j' its t-derivative; S and S' their sums.
  Complex term{detail::inverse_factorial(a), 0.0};
  Complex term_slope{};
  Complex sum = term;
  Complex sum_slope{};
  for (std::uint32_t j = 1; j <= max_series_terms; ++j) {
    const double divisor = static_cast<double>(std::uint64_t{j} * (std::uint64_t{a} + j));
    term_slope = (term + t_value * term_slope) / divisor;
    term = term * t_value / divisor;
    sum = sum + term;
    sum_slope = sum_slope + term_slope;
    if (detail::series_converged(term, term_slope, sum, sum_slope, weight)) break;
  }

  const T w = (k_rho * 0.5) * u;
  const double sigma = (n < 0 && a % 2 != 0) ? -1.0 : 1.0;
  const T harmonic = (detail::power(w, a) * detail::series_of(sum, sum_slope, t)) * sigma;
  const T axial = detail::exponential(z * detail::times_i(kz));
  return harmonic * axial;
}

// regular_harmonic for three orders with one k_rho, point and kz, in the order
// of the orders (the field evaluation passes m - 1, m, m + 1).
template <class T>
std::array<T, 3> regular_harmonics(const std::array<std::int32_t, 3>& orders, const T& k_rho, const T& x, const T& y,
                                   const T& z, const T& kz) {
  return {regular_harmonic(orders[0], k_rho, x, y, z, kz), regular_harmonic(orders[1], k_rho, x, y, z, kz),
          regular_harmonic(orders[2], k_rho, x, y, z, kz)};
}

}  // namespace quorix_core::cw::cartesian
