// One interface of a layered sphere: the transfer matrix M that carries the
// four wave amplitudes inside (regular and outgoing, two helicities) to those
// outside, and its directional derivative.
//
// Amplitude vectors are indexed 2 kind + helicity index (kind 0 regular j_l,
// kind 1 outgoing h_l; helicity index 0 negative, 1 positive). On each side the
// tangential fields of the four waves form W, whose column (kind, sign s) at
// that side's argument a_s is (s f, f~, f / z, s f~ / z) with f = j_l or h_l.
// Continuity gives W_out M = W_in; with the Wronskian j h~ - j~ h = i / a^2 the
// outer W inverts in closed form, so that, with rho = z_out / z_in and
// c(s, t) = (1 + s t rho) / 2 (t the sign of the inner helicity, f, f~ the inner
// values of the column's kind):
//   row (regular, s):  -i s a_s^2 c(s, t) (t h~ f - s h f~)
//   row (outgoing, s): -i s a_s^2 c(s, t) (s j f~ - t j~ f)
// where j, j~, h, h~ are the outer values at a_s.
#pragma once

#include <array>
#include <cstddef>

#include "coeffs/mie/riccati.hpp"
#include "numerics/complex.hpp"

namespace quorix_core::coeffs::mie {

// Column-major fixed-size blocks: element (i, j) at i + rows j.
using Block = std::array<Complex, 4>;        // 2 x 2
using Amplitudes = std::array<Complex, 8>;   // 4 x 2
using Transfer = std::array<Complex, 16>;    // 4 x 4

// Sides and helicities of an interface's four arguments and records:
// inside negative, inside positive, outside negative, outside positive.
inline constexpr std::size_t inside = 0, outside = 2;

struct Interface {
  std::array<Complex, 4> arguments;   // x (n -/+ kappa), inside then outside
  std::array<Complex, 2> impedances;  // z_in, z_out
  std::array<Riccati, 4> riccati;     // at the four arguments
  Transfer transfer;                  // M_i
  Amplitudes amplitudes;              // S_i, the amplitudes before the interface

  bool operator==(const Interface&) const = default;
};

struct TransferDerivative {
  Transfer value;       // M
  Transfer derivative;  // dM
};

// m s for one entry of a matrix product whose second factor is an amplitude
// (or a cotangent of one). An exactly zero factor contributes exactly nothing:
// at high degree and small argument the outgoing columns of M overflow, but
// they act only on the core's outgoing amplitudes, which are zero.
inline Complex times_amplitude(Complex m, Complex s) {
  if (s.re == 0.0 && s.im == 0.0 && !numerics::is_finite(m)) return Complex();
  return m * s;
}

// M from the closed form.
Transfer transfer_matrix(const std::array<Complex, 4>& arguments, const std::array<Complex, 2>& impedances,
                         const std::array<Riccati, 4>& riccati);

// M and its derivative along the argument tangents (Interface order) and the
// impedance tangents (dz_in, dz_out).
TransferDerivative interface(const std::array<Complex, 4>& arguments, const std::array<Complex, 2>& impedances,
                             const std::array<Riccati, 4>& riccati, const std::array<Complex, 4>& argument_tangents,
                             const std::array<Complex, 2>& impedance_tangents);

}  // namespace quorix_core::coeffs::mie
