#include "special/faddeeva.hpp"

#include <array>
#include <cmath>
#include <numbers>

namespace quorix_core::special::faddeeva {

namespace {

using numerics::Complex;

using std::numbers::inv_sqrtpi;
using std::numbers::pi;

// Trapezoidal rule for w(zeta) = (i/pi) int e^(-t^2)/(zeta - t) dt on the nodes
// t = (n + shift) h, with the pole of the integrand restored exactly
// (Chiarella and Reichel; Matta and Reichel):
//   w(zeta) = (i h/pi) sum_n e^(-t_n^2)/(zeta - t_n)
//             + 2 e^(-zeta^2) / (1 -+ e^(-2 pi i zeta/h))   for Im zeta < pi/h,
// with - for integer nodes and + for half-integer ones. The discretisation
// error is of order e^(-pi^2/h^2) < 1e-17 for h = 1/2. The node set is chosen
// so that Re zeta lies at least h/4 from every node.
constexpr double step = 0.5;
constexpr double correction_limit = pi / step;  // Im zeta beyond which the pole term is below e^(-pi^2/h^2)
// Nodes up to 6.25: e^(-t^2) below 1.2e-17 beyond.
constexpr int node_pairs = 13;

struct NodeTable {
  std::array<double, node_pairs> t;       // positive nodes
  std::array<double, node_pairs> weight;  // e^(-t^2)
};

NodeTable make_nodes(double shift) {
  NodeTable table{};
  for (int n = 0; n < node_pairs; ++n) {
    const double t = (n + shift) * step;
    table.t[n] = t;
    table.weight[n] = std::exp(-t * t);
  }
  return table;
}

const NodeTable& integer_nodes() {  // h, 2h, ..., the node 0 is handled apart
  static const NodeTable table = make_nodes(1.0);
  return table;
}

const NodeTable& half_integer_nodes() {  // h/2, 3h/2, ...
  static const NodeTable table = make_nodes(0.5);
  return table;
}

// The trapezoidal sum (i h/pi) sum_n e^(-t_n^2)/(zeta - t_n), with the nodes
// +-t taken in pairs: 1/(zeta - t) + 1/(zeta + t) = 2 zeta/((zeta - t)(zeta + t)).
Complex trapezoid_sum(Complex zeta, bool half_integer) {
  const NodeTable& nodes = half_integer ? half_integer_nodes() : integer_nodes();
  Complex sum{0.0, 0.0};
  for (int n = node_pairs - 1; n >= 0; --n) {
    const double t = nodes.t[n];
    const Complex denominator = Complex{zeta.re - t, zeta.im} * Complex{zeta.re + t, zeta.im};
    const double q = norm_sqr(denominator);
    sum += Complex{nodes.weight[n] * denominator.re / q, -nodes.weight[n] * denominator.im / q};
  }
  Complex total = 2.0 * (zeta * sum);
  if (!half_integer) {  // the node t = 0, weight 1
    const double q = norm_sqr(zeta);
    total += Complex{zeta.re / q, -zeta.im / q};
  }
  const double c = step / pi;
  return {-c * total.im, c * total.re};
}

// Laplace's continued fraction w(zeta) = (i/sqrt(pi)) / (zeta - (1/2)/(zeta - 1/(zeta - (3/2)/(zeta - ...)))),
// evaluated from the tail for |zeta| >= 8 and Im zeta >= 0. Depths give full
// precision on the whole half circle at the stated radius.
Complex continued_fraction(Complex zeta, double modulus) {
  constexpr double asymptotic_radius = 1e100;  // beyond: 1/(2 zeta^2) below 1e-200
  if (modulus >= asymptotic_radius) return numerics::ratio(Complex{0.0, inv_sqrtpi}, zeta);
  int depth = 6;
  if (modulus < 10.0)
    depth = 14;
  else if (modulus < 15.0)
    depth = 10;
  else if (modulus < 30.0)
    depth = 8;
  Complex t = zeta;
  for (int k = depth; k >= 1; --k) {
    const double a = 0.5 * k;
    const double q = norm_sqr(t);
    t = zeta - Complex{a * t.re / q, -a * t.im / q};
  }
  const double q = norm_sqr(t);
  return {inv_sqrtpi * t.im / q, inv_sqrtpi * t.re / q};
}

// e^(-z^2) w with the exponent -z^2 = -(x - y)(x + y) - 2ixy. Where e^(-z^2)
// alone could overflow or underflow, the modulus and phase are combined first.
// Elsewhere the exponent is split into its rounded value A + iB and the rounding
// remainder a + ib, both from exact products (fused multiply-add), and
// e^(-z^2) = e^(A + iB) e^(a + ib): the rounding of the exponent, of order
// |z|^2 ulp, no longer reaches the result.
Complex times_gaussian(Complex z, Complex w) {
  const double x = z.re;
  const double y = z.im;
  const double difference = x - y;
  const double sum = x + y;
  // (x - y)(x + y) is 0 when x = y, also where x + y overflows.
  const double real_part = difference == 0.0 || sum == 0.0 ? 0.0 : -(difference * sum);
  const Complex exponent{real_part, -2.0 * x * y};
  constexpr double safe_exponent = 700.0;
  if (std::fabs(exponent.re) <= safe_exponent && std::isfinite(exponent.im)) {
    const double xx = x * x;
    const double yy = y * y;
    const double xy = x * y;
    const double xx_error = std::fma(x, x, -xx);
    const double yy_error = std::fma(y, y, -yy);
    const double xy_error = std::fma(x, y, -xy);
    // two-sum: xx - yy = d + d_error exactly
    const double d = xx - yy;
    const double shift = d - xx;
    const double d_error = (xx - (d - shift)) + (-yy - shift);
    const Complex lead{-d, -2.0 * xy};
    const Complex remainder{-(d_error + (xx_error - yy_error)), -2.0 * xy_error};
    // e^(a + ib) = 1 + a + ib to double precision while |a|, |b| < 1e-8.
    constexpr double linear_limit = 1e-8;
    const Complex correction = std::fabs(remainder.re) + std::fabs(remainder.im) < linear_limit
                                   ? Complex{1.0 + remainder.re, remainder.im}
                                   : numerics::exp(remainder);
    return (numerics::exp(lead) * w) * correction;
  }
  if (std::isnan(exponent.re)) return {exponent.re, exponent.re};
  const double log_modulus = exponent.re + std::log(numerics::abs(w));
  double phase = exponent.im + std::atan2(w.im, w.re);
  if (!std::isfinite(phase)) phase = 0.0;  // |x y| beyond the double range: the phase is lost
  const double modulus = std::exp(log_modulus);
  const double c = std::cos(phase);
  const double s = std::sin(phase);
  return {c == 0.0 ? 0.0 : modulus * c, s == 0.0 ? 0.0 : modulus * s};
}

// erfc(z) for Re z >= 0 and Im z >= 0 (or NaN parts).
Complex erfc_first_quadrant(Complex z) {
  const double x = z.re;
  const double y = z.im;
  const Complex zeta{-y, x};  // i z, in the closed upper half plane
  const double modulus = std::hypot(x, y);
  constexpr double continued_fraction_radius = 8.0;
  if (!(modulus < continued_fraction_radius)) {
    // |w| < 1 here, so e^(-(x - y)(x + y)) below e^(-746) rounds the value to 0.
    constexpr double underflow_exponent = -746.0;
    if (-((x - y) * (x + y)) < underflow_exponent) return {0.0, 0.0};
    return times_gaussian(z, continued_fraction(zeta, modulus));
  }

  // Distance of Re zeta from the integer nodes, in units of the step.
  const double u = zeta.re / step;
  const double frac = u - std::floor(u);
  const bool half_integer = frac < 0.25 || frac > 0.75;
  Complex value = times_gaussian(z, trapezoid_sum(zeta, half_integer));
  if (x < correction_limit) {
    // e^(-z^2) times the pole term 2 e^(-zeta^2)/(1 -+ e^(-2 pi i zeta/h)) is 2/(1 -+ e^(2 pi z/h)).
    const Complex e = numerics::exp(Complex{2.0 * pi * x / step, 2.0 * pi * y / step});
    const Complex denominator = half_integer ? Complex{1.0 + e.re, e.im} : Complex{1.0 - e.re, -e.im};
    const double q = norm_sqr(denominator);
    value += Complex{2.0 * denominator.re / q, -2.0 * denominator.im / q};
  }
  return value;
}

}  // namespace

Complex erfc(Complex z, double relerr) {
  (void)relerr;  // always full precision
  const bool lower = std::signbit(z.im);
  const Complex upper{z.re, std::fabs(z.im)};
  Complex value;
  if (upper.re < 0.0) {
    // erfc(z) = 2 - erfc(-z), and erfc(-z) = conj erfc(-conj z) with -conj z in the first quadrant.
    const Complex reflected = erfc_first_quadrant(Complex{-upper.re, upper.im});
    value = Complex{2.0 - reflected.re, reflected.im};
  } else {
    value = erfc_first_quadrant(upper);
  }
  if (upper.im == 0.0) value.im = -0.0;  // Im erfc(x + i eps) has the sign of -eps
  return lower ? conj(value) : value;
}

}  // namespace quorix_core::special::faddeeva
