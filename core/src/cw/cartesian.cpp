/*
 * Computes the coefficient that translates one cylindrical wave into another across a
 * displacement, as a five-tangent jet holding its derivatives by x, y, z, k and kz.
 * cartesian_translation checks the labels and inputs, returns a zero jet for unlike axial
 * wavenumbers or polarizations and for a singular translation at zero displacement, then picks a
 * path. Below series_radius it uses the jet power series; otherwise it uses the Bessel form, built
 * from cylindrical_radial through the chain rule. bessel_geometry repeats the same checks in the
 * same order, so a caller holding its own radial functions can call bessel_translation and get the
 * same result.
 */
#include "cw/cartesian.hpp"

#include <cmath>

#include "cw/transverse.hpp"
#include "special/bessel_radial.hpp"

namespace quorix_core::cw::cartesian {

using numerics::jet::Jet;
using numerics::times_i;

namespace {

bool valid_label(const Mode& mode) {
  // Accepts orders in -128 .. 128 only, so any order difference n lies in -256 .. 256.
  return std::isfinite(mode.kz) && mode.m >= -128 && mode.m <= 128 && mode.polarization <= 1;
}

// Near the axis: the jet form of the regular harmonic at the seeded inputs
// x, y, z, k, kz (tangent slots 0 to 4).
CartesianTranslation series_translation(std::int32_t n, double x, double y, double z, Complex k, double kz) {
  // k and kz are seeded in slots 3 and 4, and k_rho is formed from those jets. Its dependence on
  // both therefore comes from jet arithmetic rather than from a hand-written chain rule.
  const Jet<5> k_jet = Jet<5>::variable(k, 3);
  const Jet<5> kz_jet = Jet<5>::variable(Complex{kz, 0.0}, 4);
  return regular_harmonic(n, transverse(k_jet, kz_jet), Jet<5>::variable(Complex{x, 0.0}, 0),
                          Jet<5>::variable(Complex{y, 0.0}, 1), Jet<5>::variable(Complex{z, 0.0}, 2), kz_jet);
}

}  // namespace

std::optional<BesselGeometry> bessel_geometry(const Mode& destination, const Mode& source, double x, double y,
                                              double z, bool singular, Complex k) {
  // The checks follow cartesian_translation in order, giving none wherever that function returns
  // an error, a zero jet or the series.
  if (!valid_label(destination) || !valid_label(source)) return std::nullopt;
  if (!is_finite(k) || norm_sqr(k) == 0.0 || !std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z))
    return std::nullopt;
  if (destination.kz != source.kz || destination.polarization != source.polarization) return std::nullopt;
  if (singular && x == 0.0 && y == 0.0 && z == 0.0) return std::nullopt;
  BesselGeometry g;
  g.x = x;
  g.y = y;
  g.z = z;
  g.k = k;
  g.kz = destination.kz;
  g.rho = std::hypot(x, y);
  g.k_rho = transverse_wavenumber(k, g.kz);
  // This is the cutoff case, where cartesian_translation fails with cutoff_text.
  if (norm_sqr(g.k_rho) == 0.0) return std::nullopt;
  g.argument = g.rho * g.k_rho;
  // A NaN modulus takes the Bessel path, whose radial function rejects it.
  if (!singular && std::hypot(g.argument.re, g.argument.im) < series_radius) return std::nullopt;
  // The angle is found only on the Bessel path, which the series avoids.
  g.phi = std::atan2(y, x);
  return g;
}

// C = Z_n(k_rho rho) e^(i (n phi + kz z)) from the radial function, with the
// chain rule through rho, phi and k_rho^2 = k^2 - kz^2.
CartesianTranslation bessel_translation(std::int32_t n, const BesselGeometry& g, Complex Z, Complex Z_prime) {
  const double x = g.x, y = g.y, z = g.z, kz = g.kz, rho = g.rho;
  const Complex k_rho = g.k_rho;
  const double theta = static_cast<double>(n) * g.phi + kz * z;
  const Complex e = numerics::exp(Complex{0.0 * theta, theta});
  const Complex value = Z * e;
  const Complex radial_slope = k_rho * Z_prime * e;                            // dC/drho
  // The 1/rho factor here is why the region near the axis goes to the series instead.
  const Complex angular_slope = times_i(static_cast<double>(n) * value) / rho;  // (1/rho) dC/dphi
  // k / k_rho and kz / k_rho as k conj(k_rho) / |k_rho|^2
  const double k_rho_squared = norm_sqr(k_rho);
  // This gives dk_rho/dk = k / k_rho without a complex division, since k_rho^2 = k^2 - kz^2. For
  // example k = 2, kz = 0 gives k_rho = 2 and a ratio of 1, when the root is 2.
  const Complex k_ratio = g.k * conj(k_rho) / k_rho_squared;
  const Complex kz_ratio = kz * conj(k_rho) / k_rho_squared;
  CartesianTranslation c;
  c.value = value;
  // x / rho and y / rho are cos phi and sin phi, so d/dx = cos phi d/drho - sin phi (1/rho)
  // d/dphi, and d/dy likewise.
  c.tangents[0] = (x / rho) * radial_slope - (y / rho) * angular_slope;
  c.tangents[1] = (y / rho) * radial_slope + (x / rho) * angular_slope;
  c.tangents[2] = times_i(kz * value);
  // dC/dk = rho (dk_rho/dk) Z' e, and only the radial function depends on k.
  c.tangents[3] = rho * k_ratio * Z_prime * e;
  // kz enters twice: through the axial phase (i z C) and through k_rho, whose derivative
  // dk_rho/dkz = -kz / k_rho gives the minus sign.
  c.tangents[4] = times_i(z * value) - rho * kz_ratio * Z_prime * e;
  return c;
}

// Uses the same phase as bessel_translation, so its value matches that result's value exactly.
Complex bessel_value(std::int32_t n, const BesselGeometry& g, Complex Z) {
  const double theta = static_cast<double>(n) * g.phi + g.kz * g.z;
  return Z * numerics::exp(Complex{0.0 * theta, theta});
}

Result<CartesianTranslation> cartesian_translation(const Mode& destination, const Mode& source, double x, double y,
                                                   double z, bool singular, Complex k) {
  if (!valid_label(destination) || !valid_label(source)) return Error::invalid(label_text);
  if (!is_finite(k) || norm_sqr(k) == 0.0 || !std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z))
    return Error::invalid(argument_text);
  // Unlike axial wavenumbers or polarizations do not couple; this returns a zero jet, not an
  // error.
  if (destination.kz != source.kz || destination.polarization != source.polarization) return CartesianTranslation{};
  if (singular && x == 0.0 && y == 0.0 && z == 0.0) return CartesianTranslation{};

  // For example source m = 2 and destination m = -1 give n = 3.
  const std::int32_t n = source.m - destination.m;
  const double rho = std::hypot(x, y);
  const double kz = destination.kz;
  const Complex k_rho = transverse_wavenumber(k, kz);
  if (norm_sqr(k_rho) == 0.0) return Error::invalid(cutoff_text);
  const Complex xrho = rho * k_rho;
  // A NaN modulus takes the Bessel path, whose radial function rejects it.
  if (!singular && std::hypot(xrho.re, xrho.im) < series_radius) return series_translation(n, x, y, z, k, kz);
  const BesselGeometry g{x, y, z, k, kz, k_rho, rho, std::atan2(y, x), xrho};
  // An error from the radial function is returned unchanged.
  Result<special::bessel::RadialTriple> radial = special::bessel::cylindrical_radial(n, singular, xrho);
  if (!radial) return std::move(radial).error();
  return bessel_translation(n, g, radial->value, radial->first);
}

}  // namespace quorix_core::cw::cartesian
