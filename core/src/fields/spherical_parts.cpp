// The N and -M parts of a spherical wave from the solid harmonic S = r^l P_l^m e^{i m phi}
// and the scaled radial functions R_l = z_l(k r)/r^l, with psi = R_l S:
//   T = ((l + 1)/k) R_l - r^2 R_{l+1},
//   N = T grad S + l R_{l+1} S x      (= curl curl (x psi) / k),
//   -M = R_l (x cross grad S)          (= -curl (x psi)).
// Their derivatives along x, y, z and k by the product rule, with
// grad R_l = -k R_{l+1} x and dR_l/dk = (l/k) R_l - r^2 R_{l+1}.
#include <cmath>

#include "basis.hpp"
#include "fields/wave_jet.hpp"
#include "fields/wave_set.hpp"
#include "special/harmonics.hpp"

namespace quorix_core::fields {

SphericalParts spherical_parts(std::uint32_t l, const std::array<double, 3>& x, const HarmonicJet& harmonic,
                               Complex radial_l, Complex radial_l1, Complex radial_l2, Complex k, double r2,
                               double u) {
  const double ld = static_cast<double>(l);
  const Complex s = harmonic[0];
  const std::array<Complex, 3> grad = {harmonic[1], harmonic[2], harmonic[3]};
  // H(j, i) = d2 S / dx_j dx_i
  const auto hessian = [&](std::size_t j, std::size_t i) { return harmonic[4 + 3 * j + i]; };
  const Complex a = numerics::ratio(Complex{ld + 1.0, 0.0}, k);  // (l + 1)/k
  const Complex t = a * radial_l - r2 * radial_l1;
  const Complex rs = radial_l1 * s;
  const std::array<Complex, 3> xg = {x[1] * grad[2] - x[2] * grad[1], x[2] * grad[0] - x[0] * grad[2],
                                     x[0] * grad[1] - x[1] * grad[0]};

  // Radial derivatives: grad R_n = -k R_{n+1} x, dR_n/dk = (n/k) R_n - r^2 R_{n+1}.
  const Complex slope_l = -(k * radial_l1);
  const Complex slope_l1 = -(k * radial_l2);
  const Complex dk_l = numerics::ratio(Complex{ld, 0.0}, k) * radial_l - r2 * radial_l1;
  const Complex dk_l1 = a * radial_l1 - r2 * radial_l2;
  // grad T = x (-(l + 3) R_{l+1} + r^2 k R_{l+2}), dT/dk = -(a/k) R_l + a dR_l/dk - r^2 dR_{l+1}/dk
  const Complex t_slope = -(ld + 3.0) * radial_l1 + r2 * (k * radial_l2);
  const Complex dk_t = -(numerics::ratio(a, k) * radial_l) + a * dk_l - r2 * dk_l1;

  SphericalParts out;
  for (std::size_t j = 0; j < 3; ++j) {
    Complex* n = out.n.data();
    Complex* m = out.negated_m.data();
    n[j] = t * grad[j] + (rs * x[j]) * ld;
    m[j] = radial_l * xg[j];
    for (std::size_t i = 0; i < 3; ++i) {
      // d/dx_i of T G_j + l R_{l+1} S x_j
      Complex dn = (t_slope * x[i]) * grad[j] + t * hessian(j, i) +
                   ((slope_l1 * x[i]) * s * x[j] + radial_l1 * grad[i] * x[j]) * ld;
      if (i == j) dn = dn + rs * ld;
      // d/dx_i of R_l (x cross G): e_i cross G + x cross H(., i)
      std::array<Complex, 3> dxg = {x[1] * hessian(2, i) - x[2] * hessian(1, i),
                                    x[2] * hessian(0, i) - x[0] * hessian(2, i),
                                    x[0] * hessian(1, i) - x[1] * hessian(0, i)};
      const std::size_t i1 = (i + 1) % 3;
      const std::size_t i2 = (i + 2) % 3;
      // (e_i cross G) has -G_{i2} at i1 and G_{i1} at i2
      if (j == i1) dxg[j] = dxg[j] - grad[i2];
      if (j == i2) dxg[j] = dxg[j] + grad[i1];
      const Complex dm = (slope_l * x[i]) * xg[j] + radial_l * dxg[j];
      n[WaveJet::jacobian_offset + 3 * j + i] = dn / u;
      m[WaveJet::jacobian_offset + 3 * j + i] = dm / u;
    }
    n[WaveJet::k_offset + j] = (dk_t * grad[j] + (dk_l1 * s * x[j]) * ld) * u;
    m[WaveJet::k_offset + j] = (dk_l * xg[j]) * u;
  }
  return out;
}

SphericalJet combine(const SphericalJet& p, const SphericalJet& q, Complex n, double c, double d) {
  SphericalJet out;
  for (std::size_t e = 0; e < out.size(); ++e) out[e] = n * (p[e] * c - q[e] * d);
  return out;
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
