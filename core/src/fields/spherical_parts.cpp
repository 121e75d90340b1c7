// The N and -M parts of a spherical wave from the solid harmonic S = r^l P_l^m e^{i m phi}
// and the scaled radial functions R_l = z_l(k r)/r^l, with psi = R_l S:
//   T = ((l + 1)/k) R_l - r^2 R_{l+1},
//   N = T grad S + l R_{l+1} S x      (= curl curl (x psi) / k),
//   -M = R_l (x cross grad S)          (= -curl (x psi)).
// Derivatives ride on jets in (x, y, z, k) with grad R_l = -k R_{l+1} x and
// dR_l/dk = (l/k) R_l - r^2 R_{l+1}.
#include <cmath>

#include "basis.hpp"
#include "fields/wave_jet.hpp"
#include "fields/wave_set.hpp"
#include "numerics/jet.hpp"
#include "special/harmonics.hpp"

namespace quorix_core::fields {

namespace {

using J = numerics::jet::Jet<4>;
constexpr std::size_t k_slot = 3;

// f with tangents (g_x, g_y, g_z, dk).
J jet_of(Complex value, Complex gx, Complex gy, Complex gz, Complex dk) {
  J j;
  j.value = value;
  j.tangents = {gx, gy, gz, dk};
  return j;
}

// R_n as a jet from R_n and R_{n+1}: grad = -k R_{n+1} x, d/dk = (n/k) R_n - r^2 R_{n+1}.
J radial_jet(double n, Complex r_n, Complex r_next, Complex k, const std::array<double, 3>& x, double r2) {
  const Complex slope = -(k * r_next);
  const Complex dk = numerics::ratio(Complex{n, 0.0}, k) * r_n - r2 * r_next;
  return jet_of(r_n, slope * x[0], slope * x[1], slope * x[2], dk);
}

template <class T>
std::array<T, 3> cross(const std::array<T, 3>& a, const std::array<T, 3>& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

SphericalJet unscaled(const std::array<J, 3>& part, double u) {
  SphericalJet out;
  for (std::size_t c = 0; c < 3; ++c) {
    out[c] = part[c].value;
    for (std::size_t i = 0; i < 3; ++i) out[WaveJet::jacobian_offset + 3 * c + i] = part[c].tangents[i] / u;
    out[WaveJet::k_offset + c] = part[c].tangents[k_slot] * u;
  }
  return out;
}

}  // namespace

SphericalParts spherical_parts(std::uint32_t l, const std::array<double, 3>& x, const HarmonicJet& harmonic,
                               Complex radial_l, Complex radial_l1, Complex radial_l2, Complex k, double r2,
                               double u) {
  const double ld = static_cast<double>(l);
  const std::array<J, 3> xs = {J::variable(x[0], 0), J::variable(x[1], 1), J::variable(x[2], 2)};
  const J kj = J::variable(k, k_slot);
  const J r2j = (xs[0] * xs[0] + xs[1] * xs[1]) + xs[2] * xs[2];
  const J s = jet_of(harmonic[0], harmonic[1], harmonic[2], harmonic[3], {});
  std::array<J, 3> grad;
  for (std::size_t j = 0; j < 3; ++j) {
    grad[j] = jet_of(harmonic[1 + j], harmonic[4 + 3 * j], harmonic[5 + 3 * j], harmonic[6 + 3 * j], {});
  }
  const J rl = radial_jet(ld, radial_l, radial_l1, k, x, r2);
  const J rl1 = radial_jet(ld + 1.0, radial_l1, radial_l2, k, x, r2);

  const J t = (J::constant(Complex{ld + 1.0, 0.0}) / kj) * rl - r2j * rl1;
  const J rs = rl1 * s;
  std::array<J, 3> n;
  for (std::size_t j = 0; j < 3; ++j) n[j] = t * grad[j] + (rs * xs[j]) * ld;
  const std::array<J, 3> xg = cross(xs, grad);
  std::array<J, 3> negated_m;
  for (std::size_t j = 0; j < 3; ++j) negated_m[j] = rl * xg[j];
  return SphericalParts{unscaled(n, u), unscaled(negated_m, u)};
}

SphericalPartValues spherical_part_values(std::uint32_t l, const std::array<double, 3>& x,
                                          const HarmonicJet& harmonic, Complex radial_l, Complex radial_l1,
                                          Complex k, double r2) {
  const double ld = static_cast<double>(l);
  const std::array<Complex, 3> xs = {Complex{x[0]}, Complex{x[1]}, Complex{x[2]}};
  const std::array<Complex, 3> grad = {harmonic[1], harmonic[2], harmonic[3]};
  const Complex t = numerics::ratio(Complex{ld + 1.0, 0.0}, k) * radial_l - r2 * radial_l1;
  const Complex rs = radial_l1 * harmonic[0];
  SphericalPartValues out;
  for (std::size_t j = 0; j < 3; ++j) out.n[j] = t * grad[j] + (rs * xs[j]) * ld;
  const std::array<Complex, 3> xg = cross(xs, grad);
  for (std::size_t j = 0; j < 3; ++j) out.negated_m[j] = radial_l * xg[j];
  return out;
}

SphericalJet combine(const SphericalJet& p, const SphericalJet& q, Complex n, double c, double d) {
  SphericalJet out;
  for (std::size_t e = 0; e < out.size(); ++e) out[e] = n * (p[e] * c - q[e] * d);
  return out;
}

WaveValue combine(const WaveValue& p, const WaveValue& q, Complex n, double c, double d) {
  WaveValue out;
  for (std::size_t e = 0; e < out.size(); ++e) out[e] = n * (p[e] * c - q[e] * d);
  return out;
}

std::array<double, 2> polarization_coefficients(bool helicity, std::uint8_t polarization) {
  if (helicity) return {inverse_sqrt2, polarization == 1 ? inverse_sqrt2 : -inverse_sqrt2};
  return polarization == 1 ? std::array<double, 2>{1.0, 0.0} : std::array<double, 2>{0.0, 1.0};
}

Result<SphericalJet> spherical_wave(std::uint32_t l, std::int32_t m, std::uint8_t polarization,
                                    const std::array<double, 3>& point, bool helicity, bool singular, Complex k) {
  if (!basis::validate_mode(sw::Mode{0, l, m, polarization})) return Error::invalid(spherical_mode_text);
  if (!numerics::is_finite(k) || numerics::is_zero(k) || !std::isfinite(point[0]) || !std::isfinite(point[1]) ||
      !std::isfinite(point[2])) {
    return Error::invalid(spherical_argument_text);
  }
  double u = std::max({std::fabs(point[0]), std::fabs(point[1]), std::fabs(point[2])});
  if (!singular || u == 0.0) u = std::max(u, 1.0 / std::max(std::fabs(k.re), std::fabs(k.im)));
  const std::array<double, 3> x = {point[0] / u, point[1] / u, point[2] / u};
  const Complex ks = k * u;
  const double r2 = (x[0] * x[0] + x[1] * x[1]) + x[2] * x[2];
  const double r = std::sqrt(r2);
  std::array<Complex, 3> radial;
  for (std::uint32_t j = 0; j < 3; ++j) {
    auto value = scaled_radial(l + j, singular, ks, r);
    if (!value) return std::move(value).error();
    radial[j] = *value;
  }
  const auto h = special::harmonics::solid(static_cast<std::int32_t>(l), m, x, special::harmonics::SolidOrder::second);
  HarmonicJet harmonic;
  harmonic[0] = h.value;
  for (std::size_t j = 0; j < 3; ++j) harmonic[1 + j] = h.gradient[j];
  for (std::size_t j = 0; j < 9; ++j) harmonic[4 + j] = h.hessian[j];
  const SphericalParts parts = spherical_parts(l, x, harmonic, radial[0], radial[1], radial[2], ks, r2, u);
  const auto [c, d] = polarization_coefficients(helicity, polarization);
  return combine(parts.n, parts.negated_m, normalization(static_cast<std::int32_t>(l), m), c, d);
}

}  // namespace quorix_core::fields
