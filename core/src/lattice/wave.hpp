// Angular wave factors of lattice summands as jets: the solid harmonic of a
// vector (spherical waves) and the in-plane coordinate x +- i y (cylindrical
// waves, whose power w^|m| = rho^|m| e^(i m phi) carries the azimuth).
// Normalisations and powers are applied by the terms.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "numerics/jet.hpp"
#include "special/harmonics.hpp"

namespace quorix_core::lattice::wave {

using numerics::jet::Jet;

// The unnormalised solid harmonic R_l^m at the real point (Re x, Re y, Re z)
// with tangents R_x dx + R_y dy + R_z dz; the zero jet for |m| > l.
template <std::size_t N>
Jet<N> solid_jet(std::uint32_t l, std::int32_t m, const std::array<Jet<N>, 3>& v) {
  const special::harmonics::SolidHarmonic h =
      special::harmonics::solid(static_cast<std::int32_t>(l), m, {v[0].value.re, v[1].value.re, v[2].value.re},
                                special::harmonics::SolidOrder::first);
  Jet<N> r;
  r.value = h.value;
  for (std::size_t s = 0; s < N; ++s) {
    r.tangents[s] = ((Complex{} + h.gradient[0] * v[0].tangents[s]) + h.gradient[1] * v[1].tangents[s]) +
                    h.gradient[2] * v[2].tangents[s];
  }
  return r;
}

// x + i y for m >= 0, x - i y for m < 0, on the value and every tangent.
template <std::size_t N>
Jet<N> azimuthal(const Jet<N>& x, Jet<N> y, std::int32_t m) {
  if (m < 0) y = -y;
  const auto plus_i = [](Complex a, Complex b) {
    const Complex ib{0.0 * b.re - b.im, b.re + 0.0 * b.im};
    return a + ib;
  };
  Jet<N> w;
  w.value = plus_i(x.value, y.value);
  for (std::size_t s = 0; s < N; ++s) w.tangents[s] = plus_i(x.tangents[s], y.tangents[s]);
  return w;
}

}  // namespace quorix_core::lattice::wave
