#include "special/integrals/gamma.hpp"

#include <cmath>
#include <cstdint>
#include <numbers>

#include "special/faddeeva.hpp"

namespace quorix_core::special::integrals::gamma {

namespace {

using numerics::Complex;

using std::numbers::egamma;
using std::numbers::pi;
// The square root of the double pi: one unit in the last place below the
// correctly rounded sqrt(pi).
const double sqrt_pi = std::sqrt(pi);
// Largest |floor(s)| that half_power takes as an unsigned 32-bit count; the
// recurrences also count their steps in this range.
constexpr double max_degree = 4294967295.0;

// |w|_1 = |Re w| + |Im w|
double norm1(Complex w) { return std::fabs(w.re) + std::fabs(w.im); }

// conj(v)/|v|^2
Complex reciprocal(Complex v) {
  const double q = v.re * v.re + v.im * v.im;
  return {v.re / q, -v.im / q};
}

// 1/z with both parts first divided by m = max(|x|, |y|):
// (1/m + i 0/m) / (x/m + i y/m) by ((ac + bd) + i(bc - ad))/(c^2 + d^2).
Complex scaled_reciprocal(Complex z) {
  const double m = std::fmax(std::fabs(z.re), std::fabs(z.im));
  const double a = 1.0 / m;
  const double b = 0.0 / m;
  const double c = z.re / m;
  const double d = z.im / m;
  const double q = c * c + d * d;
  return {(a * c + b * d) / q, (b * c - a * d) / q};
}

// z^s e^(-z) as the single exponential of s ln|z| - x + i(s atan2(y, x) - y).
Complex power_times_exp(double s, Complex z) {
  const double log_r = std::log(std::hypot(z.re, z.im));
  const double theta = std::atan2(z.im, z.re);
  return numerics::exp(Complex{s * log_r - z.re, s * theta - z.im});
}

bool is_integer_degree(double s) { return s - std::trunc(s) == 0.0; }

// Both parts finite, and max(|Re|, |Im|) in [2e-290, 7e289) or |v| in [1e-290, 1e290).
bool in_range(Complex v) {
  if (!numerics::is_finite(v)) return false;
  const double largest = std::fmax(std::fabs(v.re), std::fabs(v.im));
  if (largest >= 2e-290 && largest < 7e289) return true;
  const double modulus = std::hypot(v.re, v.im);
  return modulus >= 1e-290 && modulus < 1e290;
}

}  // namespace

Complex half_power(Complex z, double s) {
  const double e = std::floor(s);
  if (!(std::fabs(e) <= max_degree)) {
    // Beyond a 32-bit count (or NaN): the principal power through the logarithm.
    if (std::isnan(s)) return {s, s};
    const double log_r = std::log(std::hypot(z.re, z.im));
    const double theta = std::atan2(z.im, z.re);
    return numerics::exp(Complex{s * log_r, s * theta});
  }
  const auto n = static_cast<std::uint32_t>(std::fabs(e));
  const Complex base = e >= 0.0 ? z : scaled_reciprocal(z);
  Complex result = numerics::powu(base, n);
  if (s != e) result = result * numerics::complex_sqrt(z);
  return result;
}

ContinuedFraction continued_fraction(double s, Complex z) {
  constexpr int max_steps = 1000;
  constexpr double tiny = 1e-300;
  constexpr double tolerance = 3e-15;
  Complex b{z.re + 1.0 - s, z.im};
  Complex d = reciprocal(b);
  Complex h = d;
  Complex c{1e300, 0.0};
  for (int i = 1; i <= max_steps; ++i) {
    const double a = -static_cast<double>(i) * (static_cast<double>(i) - s);
    b.re += 2.0;
    d = a * d + b;
    const double c_norm = c.re * c.re + c.im * c.im;
    c = b + Complex{a * c.re / c_norm, a * -c.im / c_norm};
    if (std::hypot(d.re, d.im) < tiny) d = {tiny, 0.0};
    if (std::hypot(c.re, c.im) < tiny) c = {tiny, 0.0};
    d = reciprocal(d);
    const Complex delta = c * d;
    h = h * delta;
    if (std::hypot(delta.re - 1.0, delta.im) < tolerance) return {h, true};
  }
  return {h, false};
}

BoundedValue gamma_series(double s, Complex z) {
  const double r = std::hypot(z.re, z.im);
  Complex t{1.0, 0.0};  // (-z)^k / k!
  Complex sum{0.0, 0.0};
  double bound = 0.0;
  for (double k = 0.0;;) {
    if (s + k != 0.0) {  // the pole term of a nonpositive integer s goes into Gamma(s) below
      const Complex term = t / (s + k);
      sum += term;
      bound += norm1(term);
    }
    if (!numerics::is_finite(sum)) break;  // overflowed or NaN: nothing further can repair it
    if (k > 2.0 * r && std::hypot(t.re, t.im) <= 1e-17 * std::hypot(sum.re, sum.im)) break;
    k += 1.0;
    t = t * Complex{-z.re / k, -z.im / k};
    if (k > 2.0 * r + 200.0) break;
  }

  Complex power_part;
  const Complex p = half_power(z, s);
  const double p_norm = norm1(p);
  if (p_norm >= 1e-300 && p_norm < 1e300) {
    power_part = sum * p;
    bound = bound * p_norm;
  } else {
    // Split the power so that neither factor overflows.
    const double half = std::trunc(s / 2.0);
    const Complex p1 = half_power(z, half);
    const Complex p2 = half_power(z, s - half);
    power_part = p1 * (sum * p2);
    bound = norm1(p1) * (bound * norm1(p2));
  }

  Complex g;
  double g_bound;
  if (s > 0.0 || !is_integer_degree(s)) {
    const double value = std::tgamma(s);
    g = {value, 0.0};
    g_bound = std::fabs(value);
  } else {
    // Gamma(-n, z) = (-1)^n/n! (psi(n + 1) - Log z) - z^(-n) sum', psi(n + 1) = -gamma_E + H_n.
    double psi = -egamma;
    double c = 1.0;
    const double n = -s;
    for (double j = 1.0; j <= n && c != 0.0; j += 1.0) {
      psi += 1.0 / j;
      c = c / -j;
    }
    const double log_r = std::log(r);
    const double theta = std::atan2(z.im, z.re);
    g = {c * (psi - log_r), -c * theta};
    g_bound = std::fabs(c) * (std::fabs(psi) + std::hypot(log_r, theta));
  }
  return {g - power_part, bound + g_bound};
}

BoundedValue gamma_kummer(double s, Complex z) {
  Complex t{1.0 / s, 0.0};
  Complex sum = t;
  double bound = std::fabs(1.0 / s);
  const double k_max = 9.0 * std::sqrt(s) + 40.0;
  for (double k = 0.0;;) {
    if (std::hypot(t.re, t.im) <= 1e-17 * std::hypot(sum.re, sum.im)) break;
    k += 1.0;
    t = (t * z) / (s + k);
    sum += t;
    bound += norm1(t);
    if (!(k < k_max)) break;
  }
  const Complex e = numerics::exp(Complex{-z.re, -z.im});
  const Complex p = half_power(z, s);
  const double g = std::tgamma(s);
  const Complex tail = p * (sum * e);
  return {{g - tail.re, -tail.im}, g + std::hypot(p.re, p.im) * (bound * std::hypot(e.re, e.im))};
}

Complex upper_gamma(double s, Complex z) {
  if (!(std::fabs(s) <= max_degree)) return {NAN, NAN};
  const double x = z.re;
  const double y = z.im;
  const double r = std::hypot(x, y);

  if (x == 0.0 && y == 0.0) {
    if (s > 0.0) return {std::tgamma(s), 0.0};
    return {INFINITY, 0.0};
  }
  if (x > 4.0 && r > std::fabs(s) + 2.0) return continued_fraction(s, z).h * power_times_exp(s, z);
  const Complex exp_neg_z = numerics::exp(Complex{-x, -y});
  if (s == 2.0) return Complex{1.0 + x, y} * exp_neg_z;

  const bool integer = is_integer_degree(s);
  const double s0 = integer ? 0.0 : 0.5;

  // Growth test: a downward recurrence from s0 amplifies by about prod max(r/|n|, 1).
  if (s < s0) {
    double growth = 1.0;
    for (double n = s0 - 1.0; n >= s; n -= 1.0) {
      growth *= std::fmax(r / std::fabs(n), 1.0);
      if (growth > 10.0) {
        if (r <= 600.0 && x + r <= 1.0) return gamma_series(s, z).value;
        const ContinuedFraction cf = continued_fraction(s, z);
        if (cf.converged) return cf.h * power_times_exp(s, z);
        break;
      }
    }
  }

  // Seed at s0 with its weight and the power z^s0.
  Complex g;
  double weight;
  Complex power;
  if (!integer) {
    const Complex root = numerics::complex_sqrt(z);
    g = sqrt_pi * faddeeva::erfc(root, 0.0);
    weight = r + 1.0;
    power = root;
  } else {
    if (!(r >= 40.0) && !(x + r > 4.0)) {
      // E1(z) = -gamma_E - Log z - sum_k (-z)^k/(k k!)
      Complex u{1.0, 0.0};
      Complex sum{0.0, 0.0};
      for (int k = 1; k <= 500; ++k) {
        const double kd = k;
        u = u * Complex{-x / kd, -y / kd};
        const Complex term = u / kd;
        sum += term;
        if (std::hypot(term.re, term.im) <= 2e-16 * std::hypot(sum.re, sum.im)) break;
      }
      g = {-egamma - std::log(r) - sum.re, -std::atan2(y, x) - sum.im};
    } else {
      g = continued_fraction(0.0, z).h * exp_neg_z;
      if (x < 0.0 && y == 0.0) g.im = std::signbit(y) ? pi : -pi;
    }
    weight = 1.0;
    power = {1.0, 0.0};
  }

  // Recurrence Gamma(n + 1, z) = n Gamma(n, z) + z^n e^(-z), with its magnitude sum.
  double bound = weight * norm1(g);
  if (s0 < s) {
    const auto steps = static_cast<std::int64_t>(s - s0);
    double n = s0;
    for (std::int64_t i = 0; i < steps; ++i, n += 1.0) {
      const Complex term = exp_neg_z * power;
      g = n * g + term;
      bound = n * bound + norm1(term);
      power = power * z;
    }
  } else if (s0 > s) {
    const Complex inverse = scaled_reciprocal(z);
    const auto steps = static_cast<std::int64_t>(s0 - s);
    double n = s0 - 1.0;
    for (std::int64_t i = 0; i < steps; ++i, n -= 1.0) {
      power = power * inverse;
      const Complex term = exp_neg_z * power;
      g = (g - term) / n;
      bound = (bound + norm1(term)) / std::fabs(n);
    }
  }

  // Accept unless the bound exceeds both tests (a NaN comparison accepts).
  const double largest = std::fmax(std::fabs(g.re), std::fabs(g.im));
  if (!(bound > 10.0 * largest && bound > 10.0 * std::hypot(g.re, g.im))) return g;
  BoundedValue best{g, bound};
  if (s > 0.0 && r < s) {
    const BoundedValue kummer = gamma_kummer(s, z);
    if (kummer.bound < best.bound) best = kummer;
  }
  if (r <= 600.0 && std::exp(x + r) * std::hypot(best.value.re, best.value.im) < best.bound) {
    const BoundedValue series = gamma_series(s, z);
    if (series.bound < best.bound) best = series;
  }
  return best.value;
}

Complex ScaledGammaLadder::seed(double s) const {
  if (x.re == 0.0 && x.im == 0.0) {
    if (s < 0.0) return {-1.0 / s, 0.0};
    return {INFINITY, 0.0};
  }
  const Complex p = half_power(x, s);
  Complex g = upper_gamma(s, x);
  if (other_sheet) g.re -= 2.0 * std::tgamma(s);
  const bool g_in_range = in_range(g) || (s == 2.0 && numerics::is_finite(g));
  if ((g_in_range && in_range(p)) || other_sheet) return numerics::ratio(g, p);
  // x^(-s) Gamma(s, x) = h e^(-x) avoids the overflowing or underflowing factors.
  const ContinuedFraction cf = continued_fraction(s, x);
  if (cf.converged) return cf.h * exp_neg_x;
  return numerics::ratio(g, p);
}

Complex ScaledGammaLadder::run_down() const {
  const double s = degree;
  double top = s + std::fmax(std::floor(std::fmin(1.0 - abs_x, -0.5) - s), 0.0);
  Complex v = seed(top);
  // g_s = (x g_(s+1) - e^(-x))/s
  while (top > s) {
    top -= 1.0;
    v = (x * v - exp_neg_x) / top;
  }
  return v;
}

Complex ScaledGammaLadder::next_lower() {
  const double s = degree;
  Complex v;
  if (x.re == 0.0 && x.im == 0.0) {
    v = seed(s);
  } else if (!cache.empty()) {
    v = cache.back();
    cache.pop_back();
  } else if (std::fabs(s) >= abs_x) {
    // Downward region: g_s = (x g_(s+1) - e^(-x))/s, re-seeded at degree 2.
    if (s == 2.0)
      v = seed(2.0);
    else if (previous)
      v = (x * *previous - exp_neg_x) / s;
    else
      v = run_down();
  } else {
    // Upward region: seed up to 16 degrees lower and climb with
    // g_(d+1) = (d g_d + e^(-x))/x, caching the values on the way.
    constexpr double max_look_ahead = 16.0;
    double m = std::ceil(s + abs_x) - 1.0;
    if (!(m > 0.0)) m = 0.0;
    if (m > max_look_ahead) m = max_look_ahead;
    const int count = static_cast<int>(m);
    v = seed(s - m);
    const double q = x.re * x.re + x.im * x.im;
    for (int j = 0; j < count; ++j) {
      const double d = s - m + j;
      cache.push_back(v);
      const Complex numerator = (d * v + exp_neg_x) * conj(x);
      v = {numerator.re / q, numerator.im / q};
    }
  }
  previous = v;
  degree = s - 1.0;
  return v;
}

}  // namespace quorix_core::special::integrals::gamma
