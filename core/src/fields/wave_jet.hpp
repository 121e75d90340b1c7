// Vector waves at one point with their first derivatives, and the pieces of
// the spherical waves shared by wave sets and single modes.
//
// Spherical: M = curl(x psi), N = curl M / k, psi = z_l(k r) P_l^m(cos t) e^{i m phi},
// times normalization(l, m). Cylindrical: M = curl(psi z) / k_rho, N = curl M / k,
// psi = Z_m(k_rho rho) e^{i m phi} e^{i kz z}, no normalization.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "error.hpp"
#include "numerics/complex.hpp"

namespace quorix_core::fields {

using numerics::Complex;

// Components, the point Jacobian component by component (dV_c/dx_i at
// 3 + 3 c + i), d/dk and d/dkz.
struct WaveJet {
  static constexpr std::size_t size = 18;
  static constexpr std::size_t jacobian_offset = 3;
  static constexpr std::size_t k_offset = 12;
  static constexpr std::size_t kz_offset = 15;

  std::array<Complex, size> entries{};

  Complex value(std::size_t c) const noexcept { return entries[c]; }
  Complex jacobian(std::size_t c, std::size_t i) const noexcept { return entries[jacobian_offset + 3 * c + i]; }
  Complex dk(std::size_t c) const noexcept { return entries[k_offset + c]; }
  Complex dkz(std::size_t c) const noexcept { return entries[kz_offset + c]; }

  bool operator==(const WaveJet&) const = default;
};

// The three components alone.
using WaveValue = std::array<Complex, 3>;

// What WaveSet::wave returns for N tangents: values (0) or a jet (4, 5).
template <std::size_t N>
using WaveOf = std::conditional_t<N == 0, WaveValue, WaveJet>;

// Entries 0 .. 14 of a WaveJet: value, point Jacobian, d/dk.
using SphericalJet = std::array<Complex, 15>;

// The two spherical parts of one (l, m): N and -M, unnormalized.
struct SphericalParts {
  SphericalJet n{};
  SphericalJet negated_m{};
};

// Value and gradient of the two parts (values-only evaluation).
struct SphericalPartValues {
  WaveValue n{};
  WaveValue negated_m{};
};

// The harmonic R_l^m at x with its gradient and second derivatives (row-major).
using HarmonicJet = std::array<Complex, 13>;

// The parts at the scaled point x (d / u) and wavenumber k' = k u from the
// solid harmonic and R_l, R_{l+1}, R_{l+2} of the scaled arguments; r2 = |x|^2.
// Point derivatives refer to the unscaled point (divided by u), k derivatives
// to the unscaled k (times u).
SphericalParts spherical_parts(std::uint32_t l, const std::array<double, 3>& x, const HarmonicJet& harmonic,
                               Complex radial_l, Complex radial_l1, Complex radial_l2, Complex k, double r2,
                               double u);

// T = ((l + 1)/k) R_l - r^2 R_{l+1}, shared by the orders of one degree.
inline Complex transverse_factor(std::uint32_t l, Complex radial_l, Complex radial_l1, Complex k, double r2) {
  return numerics::ratio(Complex{static_cast<double>(l) + 1.0, 0.0}, k) * radial_l - r2 * radial_l1;
}

// The values alone from the harmonic's value and gradient (harmonic[0..3]) and
// T of the degree; the second derivatives and R_{l+2} are not needed. Linear
// in (t, radial_l, radial_l1): scaling the three scales both parts.
inline SphericalPartValues spherical_part_values(std::uint32_t l, const std::array<double, 3>& x,
                                                 const Complex* harmonic, Complex t, Complex radial_l,
                                                 Complex radial_l1) {
  const double ld = static_cast<double>(l);
  const std::array<Complex, 3> grad = {harmonic[1], harmonic[2], harmonic[3]};
  const Complex rs = radial_l1 * harmonic[0];
  SphericalPartValues out;
  for (std::size_t j = 0; j < 3; ++j) out.n[j] = t * grad[j] + (rs * x[j]) * ld;
  // x cross grad, x real
  const std::array<Complex, 3> xg = {x[1] * grad[2] - x[2] * grad[1], x[2] * grad[0] - x[0] * grad[2],
                                     x[0] * grad[1] - x[1] * grad[0]};
  for (std::size_t j = 0; j < 3; ++j) out.negated_m[j] = radial_l * xg[j];
  return out;
}

// n (c P - d Q), entry by entry.
SphericalJet combine(const SphericalJet& p, const SphericalJet& q, Complex n, double c, double d);

// The coefficients (c, d) of (N, -M): parity 1 (1, 0), parity 0 (0, 1),
// helicity p (1/sqrt 2, (2 p - 1)/sqrt 2).
inline std::array<double, 2> polarization_coefficients(bool helicity, std::uint8_t polarization) {
  constexpr double half_root = 0.7071067811865476;  // 1/sqrt(2)
  if (helicity) return {half_root, polarization == 1 ? half_root : -half_root};
  return polarization == 1 ? std::array<double, 2>{1.0, 0.0} : std::array<double, 2>{0.0, 1.0};
}

// The spherical wave of one mode at `point` relative to its origin, outside
// any wave set: value, point Jacobian and d/dk.
Result<SphericalJet> spherical_wave(std::uint32_t l, std::int32_t m, std::uint8_t polarization,
                                    const std::array<double, 3>& point, bool helicity, bool singular, Complex k);

}  // namespace quorix_core::fields
