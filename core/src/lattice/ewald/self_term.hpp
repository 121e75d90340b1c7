// The self term of an Ewald sum whose reduced shift is zero: the origin's
// contribution that the real-space sum leaves out, from the upper incomplete
// gamma function at x = -1/(2 eta^2) on the sheet that continues the sum
// from real k and eta,
//   spherical:   Gamma(-l - 1/2, x) 2^(-l-1)/sqrt(pi) N_lm k^l R_l^m(r),
//   cylindrical: (Gamma(-|m|, x) - i (-1)^|m| 2 pi n/|m|!) (i s/pi) (w k/2)^|m|,
// with w = x + i sgn(m) y and s = -1 for negative odd m. The shift's powers
// make the value vanish for l, |m| >= 1; the tangents keep the first order.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "lattice/inputs.hpp"
#include "lattice/real.hpp"
#include "lattice/wave.hpp"
#include "numerics/complex.hpp"
#include "numerics/jet.hpp"
#include "special/factorial.hpp"
#include "special/integrals/gamma.hpp"

namespace quorix_core::lattice::ewald {

using numerics::jet::Jet;

inline constexpr double pi = 3.141592653589793;
inline constexpr double sqrt_pi = 1.7724538509055159;

// x = -1/(2 eta^2), a zero imaginary part as -0 (the lower side of the cut).
inline Complex self_argument(Complex eta) {
  const Complex e2 = eta * eta;
  const double q = e2.re * e2.re + e2.im * e2.im;
  Complex x{-0.5 * e2.re / q, 0.5 * e2.im / q};
  if (x.im == 0.0) x.im = -0.0;
  return x;
}

// The sheet index n of Gamma(., x): the number of turns by which
// arg x differs from the continuation 2 arg k - pi - arg(eta^2 k^2 / 2).
inline double self_sheet(Complex k, Complex eta, Complex x) {
  const Complex kp{k.re, k.im == 0.0 ? 0.0 : k.im};
  const double a = 2.0 * numerics::arg(kp) - pi;
  const Complex k2_half{(kp.re * kp.re - kp.im * kp.im) / 2.0, kp.re * kp.im};
  const double b = numerics::arg(eta * (eta * k2_half));
  return std::round((a - b - numerics::arg(x)) / (2.0 * pi));
}

template <std::size_t N>
Jet<N> self_term(const real::Wave& wave, const Jet<N>& k, Complex eta, const inputs::Vector<N>& shift) {
  const Complex x = self_argument(eta);
  const double n = self_sheet(k.value, eta, x);
  const bool odd_sheet = std::fmod(n, 2.0) != 0.0;
  if (wave.kind == WaveKind::spherical) {
    const auto l = static_cast<std::int32_t>(wave.l);
    const double a = -static_cast<double>(l) - 0.5;
    Complex g = special::integrals::gamma::upper_gamma(a, x);
    // Gamma(a, x) on the neighbouring sheet: 2 Gamma(a) - Gamma(a, x).
    if (odd_sheet) g = Complex{2.0 * std::tgamma(a) - g.re, 0.0 - g.im};
    const Jet<N> p = numerics::jet::powi(k, l);
    const Jet<N> y = wave::solid_jet<N>(wave.l, wave.m, shift);
    const double c = std::sqrt(static_cast<double>(2 * l + 1) / real::four_pi) * special::factorial_ratio_sqrt(l, wave.m);
    const double f = std::ldexp(1.0, -l - 1) / sqrt_pi;
    return ((p * y) * c * f) * g;
  }
  const std::int32_t m_abs = wave.m < 0 ? -wave.m : wave.m;
  Complex g = special::integrals::gamma::upper_gamma(-static_cast<double>(m_abs), x);
  // Gamma(-|m|, x) continued by n turns: -i (-1)^|m| 2 pi n / |m|!.
  const bool odd_order = m_abs % 2 == 1;
  const double turn = (odd_order ? -1.0 : 1.0) * (2.0 * pi * n) * std::exp(-special::log_factorial(m_abs));
  g = Complex{g.re - (odd_order ? -0.0 : 0.0), g.im - turn};
  const double s = (wave.m < 0 && odd_order) ? -1.0 : 1.0;
  Jet<N> p = Jet<N>::constant({1.0, 0.0});
  if (m_abs != 0) p = numerics::jet::powi((wave::azimuthal<N>(shift[0], shift[1], wave.m) * k) * 0.5, m_abs);
  const Complex c{s > 0.0 ? 0.0 : -0.0, s / pi};
  return (p * c) * g;
}

}  // namespace quorix_core::lattice::ewald
