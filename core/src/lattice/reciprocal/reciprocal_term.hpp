// The reciprocal-space Ewald term: the summand of one reciprocal vector
// beta = kpar + G of a lattice sum of outgoing spherical waves (l, m) over
// 1D, 2D and 3D lattices or cylindrical waves (m) over 1D and 2D lattices,
// with the Gaussian exponent x = (q - 1)/(2 eta^2), q = beta . beta / k^2.
// The caller multiplies it by exp(-i beta . r). Jets of width N carry the
// derivatives; the branch decisions and the sheet selection use the values.
#pragma once

#include <cassert>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "error.hpp"
#include "lattice/accuracy.hpp"
#include "lattice/real.hpp"
#include "lattice/reciprocal/exponential_kernel.hpp"
#include "lattice/reciprocal/half_integer_orders.hpp"
#include "lattice/reciprocal/sheet_rule.hpp"
#include "lattice/reciprocal/threshold_distance.hpp"
#include "lattice/reduced/reduced.hpp"
#include "lattice/reduced/sheets.hpp"
#include "lattice/wave.hpp"
#include "numerics/jet.hpp"
#include "special/factorial.hpp"
#include "special/harmonics.hpp"

namespace quorix_core::lattice::reciprocal {

using accuracy::Rounding;
using real::Wave;
using reduced::SheetMode;

namespace term_detail {

inline constexpr double pi = 3.141592653589793;
inline constexpr double four_pi = 12.566370614359172;
inline constexpr double sqrt2 = 1.4142135623730951;
inline constexpr double sqrt_pi = 1.7724538509055159;
// Beyond this a log-factorial is halved before the sum, which could overflow.
inline constexpr double log_factorial_halving = 8.988465674311579e307;

// (-i)^m: the power of -i for m >= 0, of i for m < 0, by repeated squaring.
inline Complex minus_i_power(std::int32_t m) {
  const Complex unit = m < 0 ? Complex{0.0, 1.0} : Complex{0.0, -1.0};
  return numerics::powu(unit, static_cast<std::uint64_t>(m < 0 ? -static_cast<std::int64_t>(m) : m));
}

// sqrt((l + m)! (l - m)!)
inline double factorial_product_sqrt(std::int32_t l, std::int32_t m) {
  const double a = special::log_factorial(l + m);
  const double b = special::log_factorial(l - m);
  if (std::fabs(a) > log_factorial_halving || std::fabs(b) > log_factorial_halving) return std::exp(a / 2.0 + b / 2.0);
  return std::exp((a + b) / 2.0);
}

// 1/(sqrt 2 e) as conj(sqrt 2 e)/|sqrt 2 e|^2.
inline Complex inverse_sqrt2_times(Complex e) {
  const Complex f = e * sqrt2;
  const double q = numerics::norm_sqr(f);
  return {f.re / q, -f.im / q};
}

inline bool value_zero(Complex c) { return c.re == 0.0 && c.im == 0.0; }

template <std::size_t N>
bool jet_zero(const Jet<N>& j) {
  if constexpr (N == 0) return value_zero(j.value);
  else return numerics::jet::is_zero(j);
}

inline std::int32_t abs_order(std::int32_t m) { return m < 0 ? -m : m; }

// Evaluates the half-integer-order sum, again after the state switched to
// singly evaluated odd orders when the split is small.
template <std::size_t N, class Sum>
Jet<N> run_twice_if_switched(const Sum& sum, reduced::Reduced<N>& state, const SheetRule& rule) {
  Jet<N> h = sum(state);
  if (rule.small_split && state.prefers_single()) h = sum(state);
  return h;
}

// Spherical waves over a 3D lattice: 2 pi i (-i)^l N_lm |beta|^l Y_lm E(x) / (k^(3+l) V eta^2).
template <std::size_t N>
Jet<N> spherical_volume(const Wave& wave, const ReciprocalPoint<N>& p, const Jet<N>& k, Complex eta,
                        const Jet<N>& volume) {
  const auto l = static_cast<std::int32_t>(wave.l);
  const double norm = std::sqrt(static_cast<double>(2 * l + 1) / four_pi) * special::factorial_ratio_sqrt(l, wave.m);
  const Jet<N> y = wave::solid_jet<N>(wave.l, wave.m, {p.beta_x, p.beta_y, p.beta_z}) * norm;
  const Complex unit = (minus_i_power(l) * Complex{0.0, 2.0}) * pi;
  Jet<N> a = y * (Jet<N>::constant(unit) / ((k * (k * k)) * volume));
  if (l > 0) a = a / numerics::jet::powi(k, l);
  return (a * exponential_kernel(p.x)) / (eta * eta);
}

// Cylindrical waves over a 2D lattice: 2i (-i)^m w^|m| E(x) / (k^2 A eta^2), w = (beta_x + i s beta_y)/k.
template <std::size_t N>
Jet<N> cylindrical_area(const Wave& wave, const ReciprocalPoint<N>& p, const Jet<N>& k, Complex eta,
                        const Jet<N>& area) {
  const Jet<N> w = wave::azimuthal(p.beta_x, p.beta_y, wave.m) / k;
  const Jet<N> power = numerics::jet::powi(w, abs_order(wave.m));
  const Complex unit = minus_i_power(wave.m) * Complex{0.0, 2.0};
  const Jet<N> a = (Jet<N>::constant(unit) / ((k * k) * area)) * power;
  return (a * exponential_kernel(p.x)) / (eta * eta);
}

// Spherical waves over a 2D lattice in the xy plane: the half-integer-order
// sum in W = k r_z times B = sqrt(2l + 1) (-i)^m sqrt((l+m)! (l-m)!) / ((-2)^l k^2 A).
template <std::size_t N>
Jet<N> spherical_area(const Wave& wave, const ReciprocalPoint<N>& p, const std::array<Jet<N>, 3>& shift,
                      const SheetRule& rule, reduced::PlaneCache* plane, const Jet<N>& k, Complex eta,
                      const Jet<N>& area) {
  const auto l = static_cast<std::int32_t>(wave.l);
  const std::int32_t m_abs = abs_order(wave.m);
  const Jet<N> w = k * shift[2];
  const Jet<N> direction = wave::azimuthal(p.beta_x, p.beta_y, wave.m) / k;
  const bool in_plane = value_zero(w.value);
  std::int32_t a = l - m_abs;
  // In the plane only even powers of W survive in value; for N > 0 the linear
  // terms keep the r_z tangent.
  if (in_plane) a = N == 0 ? (l - m_abs) / 2 : (l - m_abs + 1) / 2;
  assert(plane == nullptr || (in_plane && !rule.small_split));

  SheetChoice sheet{SheetMode::Principal, 0.0};
  if (!(k.value.re * eta.re <= k.value.im * eta.im))
    sheet = rule.select(p.beta_x.value * p.beta_x.value + p.beta_y.value * p.beta_y.value);
  const Jet<N> we = w * eta;
  auto state = reduced::Reduced<N>::create(p.x, we * we, sheet.mode, sheet.phase);

  SphericalRule<N> orders;
  orders.l = wave.l;
  orders.m = wave.m;
  orders.w = w;
  orders.s = p.q;
  orders.p = direction;
  const auto sum = half_integer_orders<N>(a, inverse_sqrt2_times(eta), eta, orders, rule, plane);
  const Jet<N> h = run_twice_if_switched<N>(sum, state, rule);

  const Complex numerator =
      (minus_i_power(wave.m) * std::sqrt(static_cast<double>(2 * l + 1))) * factorial_product_sqrt(l, wave.m);
  const double minus_two_power = std::pow(-2.0, l);
  const Jet<N> b = Jet<N>::constant(numerator) / ((k * (k * area)) * minus_two_power);
  return h * b;
}

// Spherical waves over a line along z: S = sum_j J_j C_j R_(-2j)(x, y) with
// X = -k (r_x + i s r_y), K = k^2 rho^2, b_z = beta_z/k, y = eta^2 K, times
// B = -i (-i)^(l-m) sqrt((2l+1)/pi) sqrt((l+m)! (l-m)!) / (2 k L). The
// magnitude bounds of the reduced values go to the rounding accumulator.
template <std::size_t N>
Jet<N> spherical_line(const Wave& wave, const ReciprocalPoint<N>& p, const std::array<Jet<N>, 3>& shift,
                      const SheetRule& rule, Rounding<N>& rounding, const Jet<N>& k, Complex eta,
                      const Jet<N>& length) {
  using numerics::jet::powi;
  const auto l = static_cast<std::int32_t>(wave.l);
  const std::int32_t m_abs = abs_order(wave.m);
  const Jet<N> x_factor = -(k * wave::azimuthal(shift[0], shift[1], wave.m));
  const Jet<N> kk = (k * k) * (shift[0] * shift[0] + shift[1] * shift[1]);
  const Jet<N> bz = p.beta_z / k;

  const SheetChoice sheet = rule.select(p.beta_z.value * p.beta_z.value);
  auto state = reduced::Reduced<N>::create(p.x, (kk * eta) * eta, sheet.mode, sheet.phase);

  Jet<N> s;
  Rounding<N> w;
  const Complex half_eta2 = (eta * eta) * 0.5;
  Complex c = numerics::powi(half_eta2, m_abs);
  const Jet<N> x_power = powi(x_factor, m_abs);
  for (std::int32_t j = m_abs; j <= l; ++j) {
    Jet<N> sum;
    for (std::int32_t q = j; q <= std::min(l, 2 * j - m_abs); ++q) {
      if ((q - m_abs) % 2 != 0) continue;
      const std::int32_t half_low = (2 * j - q - m_abs) / 2;
      const std::int32_t half_high = (2 * j - q + m_abs) / 2;
      const double factor = std::exp(-special::log_factorial(half_low) - special::log_factorial(half_high) -
                                     special::log_factorial(l - q) - special::log_factorial(q - j));
      sum = sum + (powi(kk, half_low) * powi(bz, l - q)) * factor;
    }
    const Jet<N> jj = sum * x_power;
    if (!jet_zero(jj)) {
      const reduced::ReducedJet<N> v = state.get(-2 * j);
      s = s + jj * (v.value * c);
      w = w + Rounding<N>::times(v.bound, jj * c);
    }
    if (j < l) c = c * half_eta2;
  }

  const Complex numerator = ((Complex{0.0, -1.0} * minus_i_power(l - wave.m)) *
                             std::sqrt(static_cast<double>(2 * l + 1) / pi)) *
                            factorial_product_sqrt(l, wave.m);
  const Jet<N> b = Jet<N>::constant(numerator) / ((k * 2.0) * length);
  if (!w.is_zero()) rounding += Rounding<N>::times(w, b);
  return s * b;
}

// The cylindrical line term at r_y = 0 (values only): only n = 0 of the
// reduced series survives, sum_n U^(|m|-2n) (eta'^2/2)^n |m|!/(n! (|m|-2n)!) G_(1-2n)(x) / (sqrt 2 eta'),
// G by the recurrence Gamma(s + 1, x) = s Gamma(s, x) + x^s e^(-x), upward
// from order 1 for |x| <= 4, downward from order 1 - 2M beyond.
inline Complex cylindrical_line_in_plane(std::int32_t m, Complex u, Complex x, Complex eta_signed,
                                         const SheetChoice& choice) {
  const std::int32_t m_abs = abs_order(m);
  const std::int32_t top = m_abs / 2;
  const bool downward = numerics::abs(x) > 4.0;
  const std::optional<double> sheet = reduced::sheet_index(choice.mode, choice.phase, x);
  Complex g = reduced::gamma_limit(downward ? 1 - 2 * top : 1, sheet, x);
  Complex e0;
  if (m_abs >= 2) {
    const Complex e = numerics::exp({-x.re, x.im == 0.0 ? 0.0 : -x.im});
    e0 = {e.im, -e.re};  // -i e^(-x)
  }
  const Complex half_eta2 = (eta_signed * eta_signed) * 0.5;
  const Complex root = eta_signed * sqrt2;
  Complex s;
  for (std::int32_t j = 0; j <= top; ++j) {
    const std::int32_t n = downward ? top - j : j;
    const double factor =
        std::exp(special::log_factorial(m_abs) - special::log_factorial(n) - special::log_factorial(m_abs - 2 * n));
    const Complex t = numerics::ratio((numerics::powi(u, m_abs - 2 * n) * numerics::powi(half_eta2, n)) * factor, root);
    s = s + g * t;
    if (j < top) {
      const Complex c = n % 2 == 0 ? e0 : -e0;
      const double order = 0.5 - static_cast<double>(n);
      if (downward) {
        g = -numerics::ratio(g * order + c, x);
      } else {
        g = (-(x * g) + c) / (-0.5 - static_cast<double>(n));
      }
    }
  }
  return s;
}

// Cylindrical waves over a line along x: the half-integer-order sum in
// R = k s r_y, U = beta_x/k, times B = 2 (-i)^m / (sqrt(pi) k L); eta' = -eta
// when Re(k eta) < 0 (in C0 and the closed form only).
template <std::size_t N>
Jet<N> cylindrical_line(const Wave& wave, const ReciprocalPoint<N>& p, const std::array<Jet<N>, 3>& shift,
                        const SheetRule& rule, const Jet<N>& k, Complex eta, const Jet<N>& length) {
  const Complex eta_signed = split_opposes(k.value, eta) ? -eta : eta;
  const double s = wave.m < 0 ? -1.0 : 1.0;
  const Jet<N> u = p.beta_x / k;
  const Jet<N> r = (k * s) * shift[1];
  const Complex unit = minus_i_power(wave.m) * 2.0;
  const Jet<N> b = Jet<N>::constant(unit) / ((k * sqrt_pi) * length);
  const SheetChoice sheet = rule.select(p.beta_x.value * p.beta_x.value);
  if constexpr (N == 0) {
    if (value_zero(shift[1].value)) {
      Jet<N> t;
      t.value = b.value * cylindrical_line_in_plane(wave.m, u.value, p.x.value, eta_signed, sheet);
      return t;
    }
  }
  const Jet<N> re = r * eta;
  auto state = reduced::Reduced<N>::create(p.x, re * re, sheet.mode, sheet.phase);
  CylindricalRule<N> orders;
  orders.m = wave.m;
  orders.r = r;
  orders.u = u;
  const auto sum =
      half_integer_orders<N>(abs_order(wave.m), inverse_sqrt2_times(eta_signed), eta, orders, rule, nullptr);
  return run_twice_if_switched<N>(sum, state, rule) * b;
}

}  // namespace term_detail

// The summand of one reciprocal vector, before the phase exp(-i beta . r).
// `shift` holds r_x, r_y, r_z; `measure` the pitch, area or volume. Adds to
// `rounding` for spherical waves on a line only; reads `plane` (in-plane
// values of this vector, r_z = 0 and an ordinary split) for spherical waves
// on a plane only.
template <std::size_t N>
Result<Jet<N>> reciprocal_term(const Wave& wave, std::uint64_t d, const ReciprocalPoint<N>& point,
                               const std::array<Jet<N>, 3>& shift, const SheetRule& rule, Rounding<N>& rounding,
                               reduced::PlaneCache* plane, const Jet<N>& k, Complex eta, const Jet<N>& measure) {
  using namespace term_detail;
  if (wave.kind == WaveKind::cylindrical) {
    if (d == 1) return cylindrical_line<N>(wave, point, shift, rule, k, eta, measure);
    if (d == 2) return cylindrical_area<N>(wave, point, k, eta, measure);
  } else {
    if (d == 1) return spherical_line<N>(wave, point, shift, rule, rounding, k, eta, measure);
    if (d == 2) return spherical_area<N>(wave, point, shift, rule, plane, k, eta, measure);
    if (d == 3) return spherical_volume<N>(wave, point, k, eta, measure);
  }
  return Error::invalid("invalid lattice dimension");
}

}  // namespace quorix_core::lattice::reciprocal
