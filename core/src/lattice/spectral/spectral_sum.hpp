// The lattice sum of a spherical wave (l, m) on a chain along z (pitch a,
// reciprocal constant b = 2 pi/a) as a series over diffraction orders,
//   S = Q C Am sum_n H_mu(gamma_n rho) (gamma_n rho)^mu F_l^m(beta_n/k) e^(-i beta_n z),
//   beta_n = beta0 + n b, gamma_n = sqrt(k^2 - beta_n^2) (Im >= 0),
//   C = (-1)^mu pi N_lm (-i)^l i^mu / (k a), Am = ((x + i sigma y)/(k rho^2))^mu,
// with mu = |m|, sigma = sgn m, rho the distance from the axis and F_l^m =
// P_l^m/(1 - c^2)^(mu/2). Evanescent orders fall off like e^(-|gamma_n| rho).
// The value freezes once two evanescent orders add at most 1e-18 of the
// value magnitudes so far, the tangents end the series likewise. Every
// failure gives no value.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "error.hpp"
#include "lattice/accuracy.hpp"
#include "lattice/inputs.hpp"
#include "lattice/shells/shells.hpp"
#include "lattice/sum_part.hpp"
#include "lattice/wave.hpp"
#include "numerics/complex.hpp"
#include "numerics/jet.hpp"
#include "special/bessel.hpp"
#include "special/harmonics.hpp"
#include "special/legendre.hpp"

namespace quorix_core::lattice::spectral {

using accuracy::Rounding;
using numerics::jet::Jet;

// A spectral sum with its rounding bound (units of 2^-52).
template <std::size_t N>
struct SpectralValue {
  Jet<N> value;
  Rounding<N> bound;
};

inline constexpr double pi = 3.141592653589793;
// Last diffraction order of the series.
inline constexpr std::int32_t last_order = 513;
// Largest accepted order estimate.
inline constexpr double order_estimate_limit = 512.0;
// An evanescent order is quiet when it adds at most this of the totals.
inline constexpr double quiet_fraction = 1e-18;
// Orders within this of |k^2| from the light cone: a diffraction threshold.
inline constexpr double threshold = 1e-14;
// Weight of the real-space part subtracted from the whole sum.
inline constexpr double subtraction_weight = 64.0;

namespace detail {

// The term H_mu(zeta) zeta^mu F e^(-i beta z) of order n, with its zeta and
// beta z; none at a threshold or on a failure.
template <std::size_t N>
struct Term {
  Jet<N> t;
  double weight = 0.0;
};

template <std::size_t N>
std::optional<Term<N>> term(std::int32_t l, std::int32_t m, const Jet<N>& k, const Jet<N>& beta0, const Jet<N>& b,
                            const Jet<N>& rho, const Jet<N>& z, double n) {
  const std::uint32_t mu = static_cast<std::uint32_t>(m < 0 ? -m : m);
  const Jet<N> beta = beta0 + b * n;
  const Jet<N> k2 = k * k;
  Jet<N> w = k2 - beta * beta;
  if (w.value.im == 0.0) w.value.im = 0.0;
  if (numerics::abs(w.value) <= threshold * numerics::abs(k2.value)) return std::nullopt;
  Jet<N> gamma = numerics::jet::sqrt(w);
  if (gamma.value.im < 0.0) gamma = -gamma;
  const Jet<N> zeta = gamma * rho;
  const Result<std::pair<Complex, Complex>> h = special::bessel::hankel_below(mu, zeta.value);
  if (!h.ok()) return std::nullopt;
  // d(H_mu(zeta) zeta^mu)/d zeta = H_(mu-1)(zeta) zeta^mu.
  const Complex power = numerics::powi(zeta.value, static_cast<std::int64_t>(mu));
  Jet<N> p;
  p.value = h->second * power;
  const Complex slope = h->first * power;
  for (std::size_t s = 0; s < N; ++s) p.tangents[s] = slope * zeta.tangents[s];
  const Jet<N> c = beta / k;
  const Jet<N> f = special::legendre::legendre_factor_pair(l, m, c).current;
  const Jet<N> beta_z = beta * z;
  const Jet<N> e = numerics::jet::exp(beta_z * Complex{0.0, -1.0});
  Term<N> r;
  r.t = (p * f) * e;
  if (!numerics::jet::finite(r.t)) return std::nullopt;
  r.weight = ((static_cast<double>(l) + 8.0) + numerics::abs(zeta.value)) + numerics::abs(beta_z.value);
  return r;
}

}  // namespace detail

// The whole sum (part 0) or its reciprocal-space part (part 2: minus the
// real-space part that `real_part` sums at the driver's split) for the
// reduced shift of `in`, times the driver's phase q. `beta0` is the reduced
// Bloch wave number, `b` the reciprocal constant.
template <std::size_t N, class RealPart>
std::optional<SpectralValue<N>> spectral_sum(std::int32_t l, std::int32_t m, const inputs::Inputs<N>& in,
                                             const Jet<N>& beta0, const Jet<N>& b, SumPart part, RealPart&& real_part,
                                             const Jet<N>& q) {
  const std::int32_t mu = m < 0 ? -m : m;
  const Jet<N>& k = in.k;
  const Jet<N>& x = in.shift[0];
  const Jet<N>& y = in.shift[1];
  const Jet<N>& z = in.shift[2];
  const double b_abs = numerics::abs(b.value);
  if (!(b_abs > 0.0) || !(k.value.re > 0.0)) return std::nullopt;
  const Jet<N> rho = numerics::jet::sqrt(x * x + y * y);
  if (!(rho.value.re > 0.0)) return std::nullopt;
  // Orders beyond K (l + 1)/rho + |k| are evanescent and fall off.
  const double evanescent = (static_cast<double>(l) + 1.0) / rho.value.re + numerics::abs(k.value);
  const double beta0_abs = numerics::abs(beta0.value);
  const double estimate = (45.0 / rho.value.re + (evanescent + beta0_abs)) / b_abs;
  if (!(estimate <= order_estimate_limit)) return std::nullopt;

  Jet<N> sum;
  Rounding<N> bound;
  double value_total = 0.0;
  double jet_total = 0.0;
  int quiet_values = 0;
  int quiet_jets = 0;
  std::optional<std::pair<Complex, double>> frozen;
  bool settled = false;
  for (std::int32_t order = 0; order <= last_order && !settled; ++order) {
    double value_part = 0.0;
    double jet_part = 0.0;
    for (int side = 0; side < (order == 0 ? 1 : 2); ++side) {
      const double n = side == 0 ? static_cast<double>(order) : -static_cast<double>(order);
      const std::optional<detail::Term<N>> t = detail::term<N>(l, m, k, beta0, b, rho, z, n);
      if (!t) return std::nullopt;
      sum = sum + t->t;
      bound += Rounding<N>::relative(t->t, t->weight);
      value_part = value_part + numerics::abs(t->t.value);
      jet_part = jet_part + shells::largest_modulus(t->t);
    }
    value_total = value_total + value_part;
    jet_total = jet_total + jet_part;
    if (static_cast<double>(order) * b_abs - beta0_abs > evanescent) {
      quiet_values = value_part <= quiet_fraction * value_total ? quiet_values + 1 : 0;
      quiet_jets = jet_part <= quiet_fraction * jet_total ? quiet_jets + 1 : 0;
    } else {
      quiet_values = 0;
      quiet_jets = 0;
    }
    if (!frozen && quiet_values >= 2) frozen = std::pair{sum.value, bound.value};
    settled = frozen && quiet_jets >= 2;
  }
  if (!settled) return std::nullopt;
  sum.value = frozen->first;
  bound.value = frozen->second;

  const double sign = mu % 2 == 1 ? -1.0 : 1.0;
  const Complex phase = numerics::powi(Complex{0.0, -1.0}, l) * numerics::powi(Complex{0.0, 1.0}, mu);
  const Complex c_const = phase * ((sign * pi) * special::harmonics::harmonic_normalization(l, m));
  const Jet<N> c = Jet<N>::constant(c_const) / (k * in.measure);
  const Jet<N> u = wave::azimuthal<N>(x, y, m);
  const Jet<N> am = numerics::jet::powi(u / ((k * rho) * rho), mu);
  const Jet<N> g = c * am;
  SpectralValue<N> r{sum * g, Rounding<N>::times(bound, g)};
  if (part != SumPart::whole && part != SumPart::real && part != SumPart::split_derivative) {
    const Result<Jet<N>> real_sum = real_part();
    if (!real_sum.ok()) return std::nullopt;
    r.value = r.value - *real_sum;
    r.bound += Rounding<N>::relative(*real_sum, subtraction_weight);
  }
  r.value = r.value * q;
  r.bound = Rounding<N>::times(r.bound, q);
  return r;
}

}  // namespace quorix_core::lattice::spectral
