#include "vectorwaves/harmonics.hpp"

#include <cmath>
#include <type_traits>
#include <utility>

#include "numerics/integers.hpp"
#include "special/legendre.hpp"

namespace quorix_core::vectorwaves {
namespace {

// Y_00 = 1 / sqrt(4 pi).
constexpr double y00 = 0.28209479177387814;

template <class T>
struct PolarTrig {
  T cos;
  T sin;
};

// cos theta and sin theta (sign and pole rules applied) from the one polar
// trigonometry of the angular functions; narrower jets and plain numbers ride
// in its first tangents.
PolarTrig<Jet<3>> polar_trig(const Jet<3>& theta) {
  auto [c, s] = special::legendre::polar_trig(theta);
  return {c, s};
}

template <std::size_t N>
PolarTrig<Jet<N>> polar_trig(const Jet<N>& theta) {
  static_assert(N < 3);
  Jet<3> wide = Jet<3>::constant(theta.value);
  for (std::size_t k = 0; k < N; ++k) wide.tangents[k] = theta.tangents[k];
  const auto [c, s] = special::legendre::polar_trig(wide);
  PolarTrig<Jet<N>> out{Jet<N>::constant(c.value), Jet<N>::constant(s.value)};
  for (std::size_t k = 0; k < N; ++k) {
    out.cos.tangents[k] = c.tangents[k];
    out.sin.tangents[k] = s.tangents[k];
  }
  return out;
}

PolarTrig<Complex> polar_trig(const Complex& theta) {
  const auto [c, s] = special::legendre::polar_trig(Jet<3>::constant(theta));
  return {c.value, s.value};
}

Complex constant(double v, const Complex&) { return Complex{v}; }
template <std::size_t N>
Jet<N> constant(double v, const Jet<N>&) {
  return Jet<N>::constant(Complex{v});
}

// s^n by repeated squaring.
Complex raise(const Complex& s, std::uint32_t n) { return numerics::powu(s, n); }
template <std::size_t N>
Jet<N> raise(const Jet<N>& s, std::uint32_t n) {
  return numerics::jet::powi(s, std::int32_t(n));
}

Complex over(const Complex& a, double r) { return a / r; }
template <std::size_t N>
Jet<N> over(const Jet<N>& a, double r) {
  Jet<N> out;
  out.value = a.value / r;
  for (std::size_t k = 0; k < N; ++k) out.tangents[k] = a.tangents[k] / r;
  return out;
}

// e^(i m phi) as the exponential of (-m Im phi) + i (m Re phi).
Complex azimuth_factor(std::int32_t m, const Complex& phi) {
  const double order = double(m);
  return numerics::exp(Complex{-order * phi.im, order * phi.re});
}
template <std::size_t N>
Jet<N> azimuth_factor(std::int32_t m, const Jet<N>& phi) {
  const double order = double(m);
  Jet<N> exponent = Jet<N>::constant(Complex{-order * phi.value.im, order * phi.value.re});
  for (std::size_t k = 0; k < N; ++k) exponent.tangents[k] = Complex{0.0, order} * phi.tangents[k];
  return numerics::jet::exp(exponent);
}

}  // namespace

template <class T>
std::optional<HarmonicParts<T>> harmonics(std::uint32_t l, std::int32_t m, bool with_parts, const T& theta,
                                          const T& phi) {
  if constexpr (std::is_same_v<T, Jet<3>>) with_parts = true;
  const std::uint32_t order_size = numerics::order_magnitude(m);
  if (order_size > l) return std::nullopt;
  const std::int32_t degree = std::int32_t(l);
  const std::int32_t e = std::int32_t(order_size);
  const PolarTrig<T> trig = polar_trig(theta);

  // Sectoral start Q_|m| = N_mm P_m^m / sin^m: p_i = -sqrt((2i + 1)/(2i)) p_(i-1),
  // and Y_l,-m = (-1)^m (the harmonic of |m| with e^(-i|m| phi)).
  double start = y00;
  for (std::int32_t i = 1; i <= e; ++i) start = -std::sqrt(double(2 * i + 1) / double(2 * i)) * start;
  if (m < 0 && e % 2 != 0) start = -start;

  // Q_i = N_im P_i^|m|(cos theta) / sin^|m| theta upward in degree,
  //   Q_i = alpha_i cos theta Q_(i-1) - beta_i Q_(i-2),
  // and for m = 0 its derivative in cos theta alongside,
  //   D_i = alpha_i (cos theta D_(i-1) + Q_(i-1)) - beta_i D_(i-2).
  const bool with_derivative = with_parts && m == 0;
  const std::int32_t m2 = m * m;
  T q = constant(start, theta);
  T q_below{};
  T d{};
  T d_below{};
  for (std::int32_t i = e + 1; i <= degree; ++i) {
    const std::int32_t i2 = i * i;
    const double alpha = std::sqrt(double(4 * i2 - 1) / double(i2 - m2));
    T q_next = (trig.cos * alpha) * q;
    T d_next{};
    if (with_derivative) d_next = alpha * (trig.cos * d + q);
    if (i > e + 1) {
      const std::int32_t numerator = (2 * i + 1) * ((i - 1) * (i - 1) - m2);
      const std::int32_t denominator = (2 * i - 3) * (i2 - m2);
      const double beta = std::sqrt(double(numerator) / double(denominator));
      q_next = q_next - beta * q_below;
      if (with_derivative) d_next = d_next - beta * d_below;
    }
    q_below = std::exchange(q, q_next);
    if (with_derivative) d_below = std::exchange(d, d_next);
  }

  const T azimuth = azimuth_factor(m, phi);
  HarmonicParts<T> out;
  if (m == 0) {
    out.y = q * azimuth;
  } else {
    out.y = (q * azimuth) * raise(trig.sin, order_size);
  }
  if (!with_parts || l == 0) return out;

  const double root = std::sqrt(double(l) + double(l) * double(l));  // sqrt(l(l + 1))
  if (m != 0) {
    // tau sqrt(l(l + 1)) = (l cos theta Q_l - c Q_(l-1)) e sin^(|m|-1) theta,
    // c = sqrt((2l + 1)(l^2 - m^2) / (2l - 1)).
    const std::int32_t lift = (2 * degree + 1) * (degree * degree - m2);
    const double c = std::sqrt(double(lift) / double(2 * degree - 1));
    const T slope = (trig.cos * double(l)) * q - c * q_below;
    const T sine_below = raise(trig.sin, order_size - 1);
    out.tau = over((slope * azimuth) * sine_below, root);
    out.pi = over(((q * double(m)) * azimuth) * sine_below, root);
  } else {
    out.tau = over(((-d) * trig.sin) * azimuth, root);
  }
  return out;
}

template std::optional<HarmonicParts<Complex>> harmonics(std::uint32_t, std::int32_t, bool, const Complex&,
                                                         const Complex&);
template std::optional<HarmonicParts<Jet<1>>> harmonics(std::uint32_t, std::int32_t, bool, const Jet<1>&,
                                                        const Jet<1>&);
template std::optional<HarmonicParts<Jet<2>>> harmonics(std::uint32_t, std::int32_t, bool, const Jet<2>&,
                                                        const Jet<2>&);
template std::optional<HarmonicParts<Jet<3>>> harmonics(std::uint32_t, std::int32_t, bool, const Jet<3>&,
                                                        const Jet<3>&);

}  // namespace quorix_core::vectorwaves
