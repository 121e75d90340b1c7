#include "special/integrals/kambe.hpp"

#include <algorithm>
#include <cmath>

#include "special/cbessel/cbessel.hpp"
#include "special/faddeeva.hpp"

namespace quorix_core::special::integrals::kambe {

namespace {

using numerics::Complex;

constexpr double inv_sqrt2 = 0.7071067811865476;
constexpr double ln10 = 2.302585092994046;

double norm1(Complex v) { return std::fabs(v.re) + std::fabs(v.im); }
double modulus(Complex v) { return std::hypot(v.re, v.im); }
bool finite(Complex v) { return numerics::is_finite(v); }
bool is_even(std::int64_t n) { return n % 2 == 0; }

// conj(v)/|v|^2
Complex reciprocal(Complex v) {
  const double q = numerics::norm_sqr(v);
  return {v.re / q, -v.im / q};
}

// -i v, exactly.
Complex times_minus_i(Complex v) { return {v.im, -v.re}; }

// h = 1/(2 eta^2), formed as conj(eta^2)/(2 |eta^2|^2).
Complex half_inverse_square(Complex eta) {
  const Complex eta2 = eta * eta;
  const double d = 2.0 * numerics::norm_sqr(eta2);
  return {eta2.re / d, -eta2.im / d};
}

// The exponent at the lower limit, E = (1/eta^2 - eta^2 z^2)/2, formed as
// (conj(eta^2)/|eta^2|^2 - eta (eta z^2))/2.
Complex lower_exponent(Complex z2, Complex eta) {
  const Complex eta2 = eta * eta;
  const Complex e = reciprocal(eta2) - eta * (eta * z2);
  return {0.5 * e.re, 0.5 * e.im};
}

// x = eta^2 z^2/2, formed as eta (eta (z^2/2)).
Complex ladder_argument(Complex z2, Complex eta) { return eta * (eta * Complex{z2.re / 2.0, z2.im / 2.0}); }

Complex flip_to_right(Complex z) { return z.re < 0.0 ? Complex{-z.re, -z.im} : z; }

// The records (-i c (P - Q), b) and (c (P + Q)/w, b/|w|) of the even pair.
PairRecord even_pair(const EvenTerms& terms, double bound) {
  const Complex minus2 = times_minus_i(sqrt_pi_over_8 * (terms.p - terms.q));
  const Complex zero = (sqrt_pi_over_8 * (terms.p + terms.q)) * reciprocal(terms.w);
  return {{minus2, bound}, {zero, bound / modulus(terms.w)}};
}

// One order of a series run: it joins the ladder at `start_step`.
struct SeriesOrder {
  std::int32_t n = 0;
  std::int64_t start_step = 0;
  Complex sum{0.0, 0.0};
  double bound = 0.0;
  Complex coefficient{1.0, 0.0};
  bool stopped = false;
};

// Runs the series of every order on one ladder from degree (top + 1)/2, top the
// largest order, and turns the sums into bounded values.
void run_series(SeriesOrder* orders, int count, std::int64_t top, const CoefficientTable& table, Complex z,
                Complex eta, double table_tolerance = 1.4e-16, double modulus_tolerance = 2e-16) {
  const Complex z2 = z * z;
  gamma::ScaledGammaLadder ladder;
  ladder.degree = static_cast<double>(top + 1) / 2.0;
  if (is_even(top)) {
    // Half-integer degrees: x^(-s) depends on the root of x; use the other sheet
    // when the principal root of eta^2 w^2 points away from w eta.
    const Complex w = flip_to_right(z);
    ladder.x = ladder_argument(w * w, eta);
    const Complex root = numerics::complex_sqrt(Complex{2.0 * ladder.x.re, 2.0 * ladder.x.im});
    ladder.other_sheet = ((w * eta) * conj(root)).re < 0.0;
  } else {
    ladder.x = ladder_argument(z2, eta);
  }
  ladder.abs_x = modulus(ladder.x);
  ladder.exp_neg_x = numerics::exp(Complex{-ladder.x.re, -ladder.x.im});

  const Complex h = half_inverse_square(eta);
  const double h_modulus = modulus(h);
  // The coefficients h^k/k! grow until k ~ |h|: no convergence test before.
  const double term_limit = std::fmin(h_modulus, 1000.0) * 3.0 + 200.0;

  int running = count;
  for (std::int64_t step = 0; running > 0; ++step) {
    const Complex v = ladder.next_lower();
    for (int j = 0; j < count; ++j) {
      SeriesOrder& order = orders[j];
      if (order.stopped || step < order.start_step) continue;
      const std::int64_t k = step - order.start_step;
      Complex c;
      if (table) {
        c = static_cast<std::size_t>(k) < table->size() ? (*table)[static_cast<std::size_t>(k)] : Complex{0.0, 0.0};
      } else {
        if (k > 0) {
          const double kd = static_cast<double>(k);
          order.coefficient = order.coefficient * Complex{h.re / kd, h.im / kd};
        }
        c = order.coefficient;
      }
      const Complex term = v * c;
      order.sum += term;
      order.bound += norm1(term);
      const bool converged = table ? norm1(term) <= table_tolerance * norm1(order.sum)
                                   : modulus(term) <= modulus_tolerance * modulus(order.sum);
      const double kd = static_cast<double>(k);
      if (kd >= term_limit || (k >= 4 && kd > h_modulus && converged) || !finite(order.sum)) {
        order.stopped = true;
        --running;
      }
    }
  }
  for (int j = 0; j < count; ++j) {
    SeriesOrder& order = orders[j];
    const Complex power = numerics::powi(eta, static_cast<std::int64_t>(order.n) + 1);
    const Complex factor{power.re / 2.0, power.im / 2.0};
    order.sum = order.sum * factor;
    order.bound = modulus(factor) * order.bound;
  }
}

// kambe_upward, then the acceptance rule of kambe_with_bound: a recurrence whose
// bound exceeds ten times its value gives way to the series if that is better.
BoundedValue upward_checked(std::int32_t n, const PairRecord& pair, Complex z, Complex eta) {
  const BoundedValue up = kambe_upward(n, pair, z, eta, 1.0);
  if (up.bound <= 10.0 * modulus(up.value)) return up;
  const BoundedValue series = kambe_series_with(n, std::nullopt, z, eta);
  if (series.bound < up.bound || (!finite(up.value) && finite(series.value))) return series;
  return up;
}

// G = |h| - Re h, h = 1/(2 eta^2): the series coefficients h^k/k! have
// magnitudes summing to e^|h| and a sum of modulus e^(Re h).
double series_cancellation(Complex eta) {
  const Complex h = half_inverse_square(eta);
  return modulus(h) - h.re;
}

// Odd orders leave the series for the Hankel route when the series cancels by
// more than a factor 10 (a NaN G stays); z = 0 has no Hankel route.
bool takes_hankel_route(std::int32_t n, Complex z, Complex eta) {
  return !is_even(n) && !is_zero(z) && series_cancellation(eta) > ln10;
}

// The Hankel route's value when its bound is within ten times its modulus,
// else the better bounded of it and `other` ().
template <class Other>
BoundedValue hankel_or(std::int32_t n, Complex z, Complex eta, Other other) {
  const BoundedValue hankel = kambe_hankel(n, z, eta);
  if (finite(hankel.value) && hankel.bound <= 10.0 * modulus(hankel.value)) return hankel;
  const BoundedValue fallback = other();
  if (finite(hankel.value) && (!finite(fallback.value) || hankel.bound < fallback.bound)) return hankel;
  return fallback;
}

// Error of cbessel's Hankel values in units of eps |H|_1, with a margin: at
// most 41 against mpmath (90 digits) for integer orders up to 130 and
// 0.05 <= |z| <= 40 in both half-planes.
constexpr double hankel_rounding = 64.0;
constexpr double half_pi = 1.5707963267948966;

// Double-double arithmetic: an unevaluated sum hi + lo. Exact products by fused
// multiply-add. A part that leaves the double range keeps its leading double.
struct DoubleDouble {
  double hi = 0.0;
  double lo = 0.0;
};

DoubleDouble quick_two_sum(double a, double b) {  // |a| >= |b|
  const double s = a + b;
  if (!std::isfinite(s)) return {s, 0.0};
  return {s, b - (s - a)};
}

DoubleDouble two_sum(double a, double b) {
  const double s = a + b;
  if (!std::isfinite(s)) return {s, 0.0};
  const double bb = s - a;
  return {s, (a - (s - bb)) + (b - bb)};
}

DoubleDouble two_product(double a, double b) {
  const double p = a * b;
  if (!std::isfinite(p)) return {p, 0.0};
  return {p, std::fma(a, b, -p)};
}

DoubleDouble add(DoubleDouble x, DoubleDouble y) {
  const DoubleDouble s = two_sum(x.hi, y.hi);
  const DoubleDouble t = two_sum(x.lo, y.lo);
  const DoubleDouble u = quick_two_sum(s.hi, s.lo + t.hi);
  return quick_two_sum(u.hi, u.lo + t.lo);
}

DoubleDouble negate(DoubleDouble x) { return {-x.hi, -x.lo}; }

DoubleDouble multiply(DoubleDouble x, DoubleDouble y) {
  const DoubleDouble p = two_product(x.hi, y.hi);
  return quick_two_sum(p.hi, p.lo + (x.hi * y.lo + x.lo * y.hi));
}

// q1 = x/d by the leading parts, the exact remainder x - q1 d, q2 = remainder/d.
DoubleDouble divide(DoubleDouble x, DoubleDouble d) {
  const double q1 = x.hi / d.hi;
  if (!std::isfinite(q1)) return {q1, 0.0};
  const DoubleDouble product = two_product(q1, d.hi);
  const double remainder = (((x.hi - product.hi) - product.lo) + x.lo) - q1 * d.lo;
  return quick_two_sum(q1, remainder / d.hi);
}

DoubleDouble divide(DoubleDouble x, double d) {
  const double q1 = x.hi / d;
  if (!std::isfinite(q1)) return {q1, 0.0};
  const double remainder = std::fma(-q1, d, x.hi) + x.lo;
  return quick_two_sum(q1, remainder / d);
}

struct ComplexDoubleDouble {
  DoubleDouble re;
  DoubleDouble im;
};

ComplexDoubleDouble multiply(const ComplexDoubleDouble& a, const ComplexDoubleDouble& b) {
  return {add(multiply(a.re, b.re), negate(multiply(a.im, b.im))), add(multiply(a.re, b.im), multiply(a.im, b.re))};
}

}  // namespace

EvenTerms even_terms(Complex z, Complex eta) {
  const Complex w = flip_to_right(z);
  const double q = numerics::norm_sqr(eta);
  const Complex i_over_eta{eta.im / q, eta.re / q};
  const Complex w_eta = w * eta;
  const Complex minus = w_eta - i_over_eta;
  const Complex plus = w_eta + i_over_eta;
  const Complex p = numerics::exp(Complex{w.im, -w.re}) *
                    faddeeva::erfc(Complex{minus.re * inv_sqrt2, minus.im * inv_sqrt2}, 0.0);
  const Complex qv = numerics::exp(Complex{-w.im, w.re}) *
                     faddeeva::erfc(Complex{plus.re * inv_sqrt2, plus.im * inv_sqrt2}, 0.0);
  return {p, qv, w};
}

BoundedValue kambe_series_with(std::int32_t n, CoefficientTable table, Complex z, Complex eta) {
  SeriesOrder order;
  order.n = n;
  run_series(&order, 1, n, table, z, eta);
  return {order.sum, order.bound};
}

PairRecord kambe_series_with(OrderPair orders, CoefficientTable table, Complex z, Complex eta) {
  SeriesOrder run[2];
  run[0].n = orders.first();
  run[1].n = orders.second();
  const std::int64_t top = std::max<std::int64_t>(run[0].n, run[1].n);
  run[0].start_step = (top - run[0].n) / 2;
  run[1].start_step = (top - run[1].n) / 2;
  run_series(run, 2, top, table, z, eta);
  return {{run[0].sum, run[0].bound}, {run[1].sum, run[1].bound}};
}

BoundedValue kambe_upward(std::int32_t n, const PairRecord& pair, Complex z, Complex eta, double tail_factor) {
  const Complex z2 = z * z;
  const Complex exp_e = numerics::exp(lower_exponent(z2, eta));
  const double z2_modulus = modulus(z2);
  const Complex inverse_z2 = reciprocal(z2);
  std::int64_t k = is_even(n) ? 2 : 1;
  // Compared as unsigned 32-bit: this serves n = 0 of the even pair.
  if (static_cast<std::uint32_t>(k) > static_cast<std::uint32_t>(n)) return pair.second;
  BoundedValue previous = pair.first;
  BoundedValue current = pair.second;
  for (;;) {
    const Complex inhomogeneous = exp_e * numerics::powi(eta, k - 1);
    const double weight = static_cast<double>(k - 1);
    const Complex value = ((weight * current.value - previous.value) + inhomogeneous) * inverse_z2;
    const double bound =
        (previous.bound + std::fabs(weight) * current.bound + tail_factor * norm1(inhomogeneous)) / z2_modulus +
        norm1(value);
    if (k + 2 > n) return {value, bound};
    previous = current;
    current = {value, bound};
    k += 2;
  }
}

BoundedValue kambe_downward(std::int32_t n, PairRecord pair, Complex z, Complex eta) {
  const Complex z2 = z * z;
  const Complex exp_e = numerics::exp(lower_exponent(z2, eta));
  const double z2_modulus = modulus(z2);
  // At z = 0 the upper order (0 or -1) is infinite but enters only times z^2 = 0.
  if (is_zero(z)) pair.second = {{0.0, 0.0}, 0.0};
  std::int64_t k = is_even(n) ? -4 : -5;
  if (k < n) return pair.first;
  BoundedValue current = pair.first;    // order k + 2
  BoundedValue previous = pair.second;  // order k + 4
  while (k >= n) {
    const Complex inhomogeneous = exp_e * numerics::powi(eta, k + 3);
    const double weight = static_cast<double>(k + 3);
    const Complex value = (weight * current.value - z2 * previous.value) + inhomogeneous;
    const double bound = z2_modulus * previous.bound + std::fabs(weight) * current.bound + norm1(inhomogeneous);
    previous = current;
    current = {value, bound};
    k -= 2;
  }
  return current;
}

PairRecord base_pair(Parity parity, Complex z, Complex eta) {
  if (parity == Parity::Odd) return kambe_series_with(OrderPair::of(-3, -1), std::nullopt, z, eta);
  const EvenTerms terms = even_terms(z, eta);
  return even_pair(terms, sqrt_pi_over_8 * (modulus(terms.p) + modulus(terms.q)));
}

Complex lower_limit_exponential(Complex z, Complex eta) { return numerics::exp(lower_exponent(z * z, eta)); }

BoundedValue kambe_hankel(std::int32_t n, Complex z, Complex eta) {
  const std::int64_t j = (static_cast<std::int64_t>(n) + 1) / 2;
  const std::int64_t order = j < 0 ? -j : j;
  const Complex w = flip_to_right(z);

  // The series takes g_s(x) on the principal branch, x = eta^2 z^2/2: in
  // u = t^2 its paths leave 0 at the angle arg x + arg(-h) - 2 arg w (about
  // +-pi) relative to their direction at infinity, and the complete integral
  // over them is C_j = -(pi i/2) w^(-j) H2_j(w) for +pi and (pi i/2) w^(-j) H1_j(w)
  // for -pi (beta = e^(+-i pi)/2 in 2 (beta/alpha)^(j/2) K_j(2 sqrt(alpha beta)),
  // alpha = w^2/2). On the path from eta along the real direction that is +pi
  // for Im eta > 0 and -pi for Im eta < 0 while |arg(eta^2 w^2)| < pi.
  // H_(-m) = (-1)^m H_m.
  const Complex h = half_inverse_square(eta);
  const Complex x = ladder_argument(w * w, eta);
  const double turn = std::atan2(x.im, x.re) + std::atan2(-h.im, -h.re) - 2.0 * std::atan2(w.im, w.re);
  const bool above = turn > 0.0;
  Complex hankel;
  const cbessel::Condition condition = cbessel::hankel_any(above ? bessel::Kind::h2 : bessel::Kind::h1,
                                                           static_cast<double>(order), w, &hankel);
  if (condition != cbessel::Condition::ok) return {{NAN, NAN}, INFINITY};
  if (j < 0 && order % 2 == 1) hankel = -hankel;
  const Complex unit{0.0, above ? -half_pi : half_pi};
  const Complex complete = unit * (hankel * numerics::powi(w, -j));

  // The piece from 0 to eta: a descending gamma ladder at -h from degree -j.
  gamma::ScaledGammaLadder ladder;
  ladder.degree = static_cast<double>(-j);
  ladder.x = {-h.re, -h.im};
  ladder.abs_x = modulus(h);
  ladder.exp_neg_x = numerics::exp(h);
  const Complex minus_x{-x.re, -x.im};
  const double x_modulus = modulus(x);
  // The coefficients (-x)^k/k! grow until k ~ |x|: no convergence test before.
  const double term_limit = std::fmin(x_modulus, 1000.0) * 3.0 + 200.0;
  Complex coefficient{1.0, 0.0};
  Complex sum{0.0, 0.0};
  double magnitude = 0.0;
  for (std::int64_t k = 0;; ++k) {
    const Complex v = ladder.next_lower();
    const double kd = static_cast<double>(k);
    if (k > 0) coefficient = coefficient * Complex{minus_x.re / kd, minus_x.im / kd};
    const Complex term = v * coefficient;
    sum += term;
    magnitude += norm1(term);
    const bool converged = modulus(term) <= 2e-16 * modulus(sum);
    if (kd >= term_limit || (k >= 4 && kd > x_modulus && converged) || !finite(sum)) break;
  }
  const Complex power = numerics::powi(eta, static_cast<std::int64_t>(n) + 1);
  const Complex factor{power.re / 2.0, power.im / 2.0};
  // z^(-j) by repeated squaring adds up to about 2|j| eps to the relative error of C_j.
  const double complete_rounding = hankel_rounding + 2.0 * static_cast<double>(order);
  return {complete - sum * factor, complete_rounding * norm1(complete) + modulus(factor) * magnitude};
}

namespace {

// The routes of kambe_with_bound over the series and the recurrences.
BoundedValue series_routes(std::int32_t n, Complex z, Complex eta) {
  const bool even = is_even(n);
  if (n == -3 || n == -1) return kambe_series_with(n, std::nullopt, z, eta);
  if (n == -2 || n == 0) {
    const PairRecord pair = base_pair(Parity::Even, z, eta);
    return n == -2 ? pair.first : pair.second;
  }
  if (n >= 1) return kambe_upward(n, base_pair(even ? Parity::Even : Parity::Odd, z, eta), z, eta, 1.0);

  // n <= -4 or n <= -5. G = |h| - Re h measures the cancellation among the
  // series coefficients (their magnitudes sum to e^|h|, they to e^h).
  const Complex h = half_inverse_square(eta);
  const double cancellation = modulus(h) - h.re;
  if (!(cancellation > ln10)) {
    const BoundedValue series = kambe_series_with(n, std::nullopt, z, eta);
    if (series.bound <= 10.0 * modulus(series.value)) return series;
    const BoundedValue down = kambe_downward(n, base_pair(even ? Parity::Even : Parity::Odd, z, eta), z, eta);
    if (!finite(series.value) || down.bound < series.bound) return down;
    return series;
  }
  if (even) {
    const BoundedValue down = kambe_downward(n, base_pair(Parity::Even, z, eta), z, eta);
    const double ratio = down.bound / modulus(down.value);
    if (ratio <= 10.0 || std::exp(cancellation) >= 10.0 * ratio) return down;
    const BoundedValue series = kambe_series_with(n, std::nullopt, z, eta);
    if (finite(series.value) && series.bound <= down.bound) return series;
    return down;
  }
  // Odd: the orders n, -3 and -1 share one ladder from degree 0.
  SeriesOrder run[3];
  run[0].n = n;
  run[0].start_step = (-1 - static_cast<std::int64_t>(n)) / 2;
  run[1].n = -3;
  run[1].start_step = 1;
  run[2].n = -1;
  run[2].start_step = 0;
  run_series(run, 3, -1, std::nullopt, z, eta);
  const BoundedValue series{run[0].sum, run[0].bound};
  const PairRecord pair{{run[1].sum, run[1].bound}, {run[2].sum, run[2].bound}};
  const BoundedValue down = kambe_downward(n, pair, z, eta);
  if (!finite(series.value) || down.bound < series.bound) return down;
  return series;
}

}  // namespace

BoundedValue kambe_with_bound(std::int32_t n, Complex z, Complex eta) {
  if (takes_hankel_route(n, z, eta)) return hankel_or(n, z, eta, [&] { return series_routes(n, z, eta); });
  return series_routes(n, z, eta);
}

Complex kambe(std::int32_t n, Complex z, Complex eta) {
  if (is_zero(eta)) return {INFINITY, 0.0};
  if (is_zero(z) && n >= -1) return {INFINITY, 0.0};
  if (!is_even(n)) {
    const auto odd = [&] {
      if (n >= 1) return upward_checked(n, kambe_series_with(OrderPair::of(-3, -1), std::nullopt, z, eta), z, eta);
      return series_routes(n, z, eta);
    };
    if (takes_hankel_route(n, z, eta)) return hankel_or(n, z, eta, odd).value;
    return odd().value;
  }
  if (n == -2 || n == 0 || n >= 2) {
    const PairRecord pair = base_pair(Parity::Even, z, eta);
    if (n == -2) return pair.first.value;
    if (n == 0) return pair.second.value;
    return upward_checked(n, pair, z, eta).value;
  }
  return kambe_with_bound(n, z, eta).value;
}

SmallSplitKambe SmallSplitKambe::create(Complex eta) {
  SmallSplitKambe evaluator;
  evaluator.eta_ = eta;
  const Complex h = half_inverse_square(eta);
  const double h_modulus = modulus(h);
  evaluator.tail_ = h_modulus - h.re;
  // K = trunc(min(|h|, 1000) 3 + 200); a NaN |h| counts as 1000.
  const auto last = static_cast<std::uint32_t>(std::fmin(h_modulus, 1000.0) * 3.0 + 200.0);

  // h = conj(eta^2)/(2 |eta^2|^2) in double-double.
  const double a = eta.re;
  const double b = eta.im;
  const DoubleDouble re_eta2 = add(two_product(a, a), negate(two_product(b, b)));
  const DoubleDouble im_eta2 = two_product(2.0 * a, b);
  const DoubleDouble norm = add(multiply(re_eta2, re_eta2), multiply(im_eta2, im_eta2));
  const DoubleDouble twice_norm{2.0 * norm.hi, 2.0 * norm.lo};
  const ComplexDoubleDouble h_dd{divide(re_eta2, twice_norm), divide(negate(im_eta2), twice_norm)};

  evaluator.table_.reserve(static_cast<std::size_t>(last) + 1);
  ComplexDoubleDouble c{{1.0, 0.0}, {0.0, 0.0}};
  evaluator.table_.push_back({c.re.hi, c.im.hi});
  for (std::uint32_t k = 1; k <= last; ++k) {
    c = multiply(c, h_dd);
    const double kd = static_cast<double>(k);
    c = {divide(c.re, kd), divide(c.im, kd)};
    evaluator.table_.push_back({c.re.hi, c.im.hi});
  }
  return evaluator;
}

PairRecord SmallSplitKambe::closed_base(Parity parity, Complex z, double scale) const {
  if (parity == Parity::Odd) {
    PairRecord pair = kambe_series_with(OrderPair::of(-3, -1), std::span<const Complex>(table_), z, eta_);
    pair.first.bound *= scale;
    pair.second.bound *= scale;
    return pair;
  }
  // erfc's rounding grows with the square of its argument: weight |P| and |Q|
  // by 1 plus those squared moduli.
  const EvenTerms terms = even_terms(z, eta_);
  const double q = numerics::norm_sqr(eta_);
  const Complex i_over_eta{eta_.im / q, eta_.re / q};
  const Complex w_eta = terms.w * eta_;
  const double a_minus = 1.0 + numerics::norm_sqr(w_eta - i_over_eta) / 2.0;
  const double a_plus = 1.0 + numerics::norm_sqr(w_eta + i_over_eta) / 2.0;
  const double bound = sqrt_pi_over_8 * std::fma(modulus(terms.p), a_minus, modulus(terms.q) * a_plus);
  return even_pair(terms, bound);
}

BoundedValue SmallSplitKambe::closed_from(std::int32_t n, const PairRecord& base, Complex z) const {
  const bool even = is_even(n);
  if (n >= (even ? 2 : 1)) {
    const double tail_factor = modulus(lower_exponent(z * z, eta_)) + 1.0;
    return kambe_upward(n, base, z, eta_, tail_factor);
  }
  return n == (even ? -2 : -3) ? base.first : base.second;
}

BoundedValue SmallSplitKambe::closed(std::int32_t n, Complex z, double scale) const {
  return closed_from(n, closed_base(is_even(n) ? Parity::Even : Parity::Odd, z, scale), z);
}

PairRecord SmallSplitKambe::get(OrderPair orders, Complex z, double floor_bound) const {
  const std::int32_t lo = orders.first();
  const std::int32_t hi = orders.second();
  const double scale = modulus(ladder_argument(z * z, eta_)) + 32.0;
  const Parity lo_parity = is_even(lo) ? Parity::Even : Parity::Odd;
  const Parity hi_parity = is_even(hi) ? Parity::Even : Parity::Odd;
  const PairRecord lo_base = closed_base(lo_parity, z, scale);
  const PairRecord hi_base = hi_parity == lo_parity ? lo_base : closed_base(hi_parity, z, scale);
  const PairRecord closed_pair{closed_from(lo, lo_base, z), closed_from(hi, hi_base, z)};

  // The closed route is kept when its bound is acceptable for both orders: the
  // upper order can lose far more to the upward recurrence than the lower one.
  const double growth = scale * std::exp(tail_);
  const auto acceptable = [&](const BoundedValue& r) {
    const double m = modulus(r.value);
    return finite(r.value) && (r.bound <= std::fmax(floor_bound, 64.0 * m) || m * growth >= r.bound);
  };
  if (acceptable(closed_pair.first) && acceptable(closed_pair.second)) return closed_pair;

  PairRecord series = kambe_series_with(orders, std::span<const Complex>(table_), z, eta_);
  if (!finite(series.first.value)) return closed_pair;
  series.first.bound *= scale;
  series.second.bound *= scale;
  const bool closed_finite = finite(closed_pair.first.value) && finite(closed_pair.second.value);
  if (closed_finite && series.first.bound > closed_pair.first.bound &&
      series.second.bound > closed_pair.second.bound)
    return closed_pair;
  return series;
}

EvenKambe EvenKambe::create(Complex z, Complex eta) {
  EvenKambe cache;
  const EvenTerms terms = even_terms(z, eta);
  const PairRecord pair = even_pair(terms, 0.0);
  cache.values_ = {pair.second.value, pair.first.value};
  cache.w_ = terms.w;
  cache.z2_ = z * z;
  cache.eta_ = eta;
  cache.exp_e_ = numerics::exp(lower_exponent(cache.z2_, eta));
  cache.abs_p_ = modulus(terms.p);
  cache.abs_q_ = modulus(terms.q);
  // e^E carries the rounding of E = (1/eta^2 - eta^2 z^2)/2 times |e^E|: in
  // units of eps |e^E|, 1 plus the magnitudes of E's two parts.
  cache.exp_e_rounding_ = 1.0 + modulus(half_inverse_square(eta)) + modulus(ladder_argument(cache.z2_, eta));
  return cache;
}

Complex EvenKambe::get(std::int32_t n) {
  if (n > 0) {
    // I_2 = (I_0 - I_(-2) + eta e^E)/z^2, not stored.
    return ((values_[0] - values_[1]) + eta_ * exp_e_) * reciprocal(z2_);
  }
  for (;;) {
    const std::int64_t i = -2 * static_cast<std::int64_t>(values_.size());
    if (i < n) break;
    const std::size_t last = values_.size() - 1;
    const Complex next = (static_cast<double>(i + 3) * values_[last] - z2_ * values_[last - 1]) +
                         exp_e_ * numerics::powi(eta_, i + 3);
    values_.push_back(next);
  }
  return values_[static_cast<std::size_t>(-(static_cast<std::int64_t>(n) / 2))];
}

EvenKambe::SumBounds EvenKambe::sum_bounds(std::span<const Complex> weights) const {
  const std::size_t count = weights.size();
  const std::size_t cached = values_.size();
  double magnitude = -0.0;
  for (std::size_t k = 0; k < std::min(count, cached); ++k) magnitude += norm1(weights[k]) * norm1(values_[k]);

  // Adjoint weights a_k = w_k + u_k a_(k+1) - z^2 a_(k+2), u_k = 1 - 2k (u_0 = 0):
  // the total weight with which values[k] enters the sum.
  std::vector<Complex> adjoint(count + 2, Complex{0.0, 0.0});
  for (std::size_t j = count; j-- > 0;) {
    const double u = j == 0 ? 0.0 : 1.0 - 2.0 * static_cast<double>(j);
    adjoint[j] = (weights[j] + u * adjoint[j + 1]) - z2_ * adjoint[j + 2];
  }

  double bound = 0.0;
  for (std::size_t k = 2; k < count && k <= cached; ++k) {
    const std::int64_t power = 3 - 2 * static_cast<std::int64_t>(k);
    const double local = norm1(static_cast<double>(power) * values_[k - 1]) + norm1(z2_ * values_[k - 2]) +
                         exp_e_rounding_ * norm1(exp_e_ * numerics::powi(eta_, power));
    bound += norm1(adjoint[k]) * local;
  }
  // I_0 = c (P + Q)/w and I_(-2) = -i c (P - Q): P enters with c (a_0/w - i a_1), Q with c (a_0/w + i a_1).
  const Complex a0_conj_w = adjoint[0] * conj(w_);
  const double w_norm = numerics::norm_sqr(w_);
  const Complex a0_over_w{a0_conj_w.re / w_norm, a0_conj_w.im / w_norm};
  const Complex i_a1{-adjoint[1].im, adjoint[1].re};
  bound += sqrt_pi_over_8 * (abs_p_ * norm1(a0_over_w - i_a1) + abs_q_ * norm1(a0_over_w + i_a1));
  return {bound, magnitude};
}

}  // namespace quorix_core::special::integrals::kambe
