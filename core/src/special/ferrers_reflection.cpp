// Ferrers functions at negative arguments: connection formulas in y = -x near
// the singular end x = -1.
#include <cmath>
#include <numbers>

#include "special/ferrers.hpp"
#include "special/ferrers_arithmetic.hpp"

namespace quorix_core::special::ferrers {

namespace {

using std::numbers::egamma;
using std::numbers::pi;
// -2 * Euler's gamma, i.e. 2 psi(1).
constexpr double minus_two_euler_gamma = -2.0 * egamma;

Scaled reciprocal(Scaled s) { return Scaled::normalise(1.0 / s.mantissa, -s.exponent); }

Scaled negate(Scaled s) { return {-s.mantissa, s.exponent}; }

// sqrt(1 - y^2) from the double-double 1 - y^2: the pair is renormalised to
// (hi', lo') and the low part enters to first order.
double sine_from(DoubleDouble d) {
  const double hi = d.hi + d.lo;
  const double lo = d.lo - (hi - d.hi);
  const double root = std::sqrt(hi);
  return root + (lo / 2.0) / root;
}

}  // namespace

double digamma_reflection_step(double f, double c) {
  // psi(2 - f) - psi(1 + f) = 1/(1 - f) + (pi f cot(pi f) - 1)/f, free of
  // cancellation for small f.
  if (f <= 0.5) return 1.0 / (1.0 - f) + (c - 1.0) / f;
  return digamma(2.0 - f) - digamma(1.0 + f);
}

namespace {

// The integer nearest to nu, halves upward.
double nearest_degree(double nu) {
  const double whole = std::trunc(nu);
  return (nu - whole >= 0.5) ? whole + 1.0 : whole;
}

bool is_odd(double integer) { return std::fmod(integer, 2.0) != 0.0; }

}  // namespace

Scaled sine_over_gamma_ratio(std::uint32_t k, double nu, double sin_nu_pi) {
  const double h = nearest_degree(nu);
  if (h + 1.0 > static_cast<double>(k)) {
    const Scaled g = gamma_ratio(k, false, 0, nu);
    return Scaled::normalise(sin_nu_pi / g.mantissa, -g.exponent);
  }
  // The ratio holds the factor nu - h, close to zero; divide it out of the sine:
  // sin(nu pi) / (nu - h) = (-1)^h pi sin(d) / d with d = (nu - h) pi.
  const Scaled g = gamma_ratio(k, true, static_cast<std::uint32_t>(h) + 1, nu);
  const double d = (nu - h) * pi;
  double q = (std::fabs(d) < 1e-4) ? pi * (1.0 - d * d / 6.0) : pi * std::sin(d) / d;
  if (is_odd(h)) q = -q;
  return Scaled::normalise(q / g.mantissa, -g.exponent);
}

namespace {

// The order-zero logarithmic series at degree nu in z = (1 - y)/2:
// A = sum Y_n, B = -(1/pi) sum Y_n L_n with Y_n = (-nu)_n (nu + 1)_n z^n / (n!)^2 and
// L_n = 2 psi(n + 1) - psi(nu + n + 1) - psi(nu + 1 - n) - ln z. The terms from
// n = N + 1 on carry the factor f = nu - N, split off so that the poles of
// psi(nu + 1 - n) cancel analytically.
Result<OrderZeroParts> log_series_of_kind(OrderZeroKind kind, double nu, double y, double c) {
  const double whole = std::trunc(nu);
  const double f = nu - whole;
  const double z = (1.0 - y) / 2.0;
  const double log_z = std::log(z);
  const bool want_b_prime = kind != OrderZeroKind::Values;
  const bool want_a_prime = kind == OrderZeroKind::All;

  double plain_sum = 0.0;
  double log_sum = 0.0;
  double b_prime_sum = 0.0;  // sum (n log - plain)
  double a_prime_sum = 0.0;  // sum n plain
  TailTest value_test(0.0);
  TailTest b_prime_test(0.0);
  TailTest a_prime_test(0.0);

  // Adds the terms of index n; true when every requested sum is finished.
  auto add_terms = [&](double n, double plain, double log_term) {
    const double ratio = (nu + n + 1.0) * (std::fabs(nu - n) + 1.0) / ((n + 1.0) * (n + 1.0));
    const double u = (1.0 + 2.0 / (n + 1.0)) * z * std::fmax(ratio, 1.0);
    if (!value_test.finished()) {
      plain_sum += plain;
      log_sum += log_term;
      value_test.observe(std::fabs(plain) + std::fabs(log_term), u);
    }
    if (want_b_prime && !b_prime_test.finished()) {
      const double t = n * log_term - plain;
      b_prime_sum += t;
      b_prime_test.observe(std::fabs(t), u);
    }
    if (want_a_prime && !a_prime_test.finished()) {
      a_prime_sum += n * plain;
      a_prime_test.observe(n * std::fabs(plain), u);
    }
    return value_test.finished() && (!want_b_prime || b_prime_test.finished()) &&
           (!want_a_prime || a_prime_test.finished());
  };

  auto results = [&]() {
    OrderZeroParts parts;
    parts.a = plain_sum;
    parts.b = log_sum / -pi;
    if (want_a_prime) parts.a_prime = -2.0 * (1.0 - z) * a_prime_sum;
    if (want_b_prime) parts.b_prime = (2.0 / pi) * (1.0 - z) * b_prime_sum;
    return parts;
  };

  StepBudget budget;
  // P = psi(nu + 1 - n), X = 2 psi(n + 1) - psi(nu + n + 1) - ln z.
  double p = digamma(nu + 1.0);
  double x = minus_two_euler_gamma - p - log_z;
  double y_n = 1.0;

  // Phase 1: n = 0 ... N, ordinary terms.
  for (double n = 0.0; n <= whole; n += 1.0) {
    if (!budget.spend()) return non_finite_error();
    if (add_terms(n, y_n, y_n * (x - p))) return results();
    if (n < whole) {
      const double a = nu - n;
      const double b = nu + n + 1.0;
      const double q = 1.0 / (a * (n + 1.0) * b);
      const double r = a * b * q;  // 1/(n + 1)
      p = p - (n + 1.0) * b * q;   // - 1/(nu - n)
      x = x + a * (2.0 * b - (n + 1.0)) * q;  // + 2/(n + 1) - 1/(nu + n + 1)
      y_n = y_n * r * (-(a * b * z)) * r;
    }
  }

  // Phase 2: n = N + 1, Y_n = -f Y'; psi(f) = psi(1 + f) - 1/f.
  const double n1 = whole + 1.0;
  const double b1 = nu + n1;
  const double y1 = y_n * z * b1 / (n1 * n1);
  x = x + (2.0 * b1 - n1) / (n1 * b1);
  if (add_terms(n1, -f * y1, y1 * (f * (p - x) - 1.0))) return results();

  // Phase 3: n >= N + 2, Y_n = -f Y''; psi(nu + 1 - n) by reflection, leaving
  // J = psi(n - nu) - X_n and the cotangent in c.
  const double n2 = whole + 2.0;
  const double b2 = nu + n2;
  double y2 = y1 * z * (n1 - nu) * b2 / (n2 * n2);
  double j = p + digamma_reflection_step(f, c) - (x + (2.0 * b2 - n2) / (n2 * b2));
  for (double n = n2;; n += 1.0) {
    if (!budget.spend()) return non_finite_error();
    if (add_terms(n, -f * y2, y2 * (f * j - c))) return results();
    const double a = n - nu;
    const double b = nu + n + 1.0;
    const double n_next = n + 1.0;
    // + 1/(n - nu) - 2/(n + 1) + 1/(nu + n + 1)
    j = j + (n_next * b - 2.0 * a * b + a * n_next) / (a * n_next * b);
    y2 = y2 * z * a * b / (n_next * n_next);
  }
}

}  // namespace

Result<OrderZeroParts> log_series(double nu, double y, double c) {
  return log_series_of_kind(OrderZeroKind::All, nu, y, c);
}

Result<OrderZeroParts> order_zero(OrderZeroKind kind, double nu, double y, double c) {
  const double z = (1.0 - y) / 2.0;
  const double bound = 3.0 / (2.0 * std::sqrt(z)) - 0.5;
  if (nu <= bound) return log_series_of_kind(kind, nu, y, c);

  // Start at a degree the series handles well, then recur upward.
  const double whole = std::trunc(nu);
  const double f = nu - whole;
  const double excess = nu - bound;
  double ceiling = std::trunc(excess);
  if (excess > ceiling) ceiling += 1.0;
  const double s = std::fmax(nu - ceiling, std::fmin(f + 1.0, nu));
  if (!(s < nu)) return log_series_of_kind(kind, nu, y, c);

  auto start = log_series(s, y, c);
  if (!start) return std::move(start).error();
  double va = start->a;
  double wa = start->a_prime / s;
  double vb = start->b;
  double wb = start->b_prime / s;
  const DoubleDouble q = one_minus_square(y);
  const double steps = std::trunc(nu - s);
  double sigma = s;
  for (double i = 0.0; i < steps; i += 1.0) {
    const double r = sigma / (sigma + 1.0);
    const double yr = y * r;
    const double va_old = va;
    const double vb_old = vb;
    va = y * va_old - wa * r;
    wa = va_old * q.hi + (va_old * q.lo + wa * yr);
    vb = y * vb_old - wb * r;
    wb = vb_old * q.hi + (vb_old * q.lo + wb * yr);
    sigma += 1.0;
  }
  return OrderZeroParts{va, nu * wa, vb, nu * wb};
}

ScaledPair raise_singular(std::uint32_t mu, double nu, double y, double b, double b_prime) {
  // B^{i+1} = -2i (y/s) B^i - (nu + i)(nu - i + 1) B^{i-1}, s = sqrt(1 - y^2).
  const double s = sine_from(one_minus_square(y));
  const double y_over_s = y / s;
  double previous = b;
  double current = -b_prime / s;
  std::int64_t exponent = 0;
  for (std::uint32_t i = 1; i < mu; ++i) {
    const double id = static_cast<double>(i);
    double next = -2.0 * id * y_over_s * current - (nu + id) * ((nu - id) + 1.0) * previous;
    if (std::fabs(next) > rescale_threshold) {
      next *= rescale_factor;
      current *= rescale_factor;
      exponent += rescale_exponent;
    }
    previous = current;
    current = next;
  }
  const double m = static_cast<double>(mu);
  const double derivative = m * y * current + (nu + m) * ((nu - m) + 1.0) * s * previous;
  return {Scaled::normalise(current, exponent), Scaled::normalise(derivative, exponent)};
}

namespace {

// What every branch of `reflected` shares.
struct Reflection {
  double whole;      // N
  double f;          // nu - N
  double cos_nu_pi;
  double sin_nu_pi;
  double c_f;        // pi f cot(pi f)
  double z;          // (1 - y)/2
};

Reflection reflection(double nu, double y) {
  Reflection r{};
  r.whole = std::trunc(nu);
  r.f = nu - r.whole;
  const double h = nearest_degree(nu);
  const double delta = nu - h;
  const double sign = is_odd(h) ? -1.0 : 1.0;
  r.cos_nu_pi = sign * std::cos(delta * pi);
  r.sin_nu_pi = sign * std::sin(delta * pi);
  const double pf = pi * r.f;
  if (r.f < 1e-4) {
    if (std::fabs(pf) < 1e-4) {
      const double pf2 = pf * pf;
      r.c_f = (1.0 - pf2 / 3.0) - pf2 * pf2 / 45.0;
    } else {
      r.c_f = pf / std::tan(pf);
    }
  } else {
    r.c_f = pf * r.cos_nu_pi / r.sin_nu_pi;
  }
  r.z = (1.0 - y) / 2.0;
  return r;
}

// 1/p1 - 1/p2 - 1/p3 - 1/p4 formed over the common denominator p1 p2 p3 p4.
double harmonic_step(double p1, double p2, double p3, double p4) {
  return (p2 * p3 * p4 - p1 * p3 * p4 - p1 * p2 * p4 - p1 * p2 * p3) / (p1 * p2 * p3 * p4);
}

// Connection formula of the degenerate hypergeometric function for an integer
// order 1 <= mu <= N: a finite sum of mu terms and a logarithmic series with
// a = mu - nu, b = mu + nu + 1, c = mu + 1.
Result<ScaledPair> reflected_direct(std::int32_t m_signed, std::uint32_t mu, double nu, double y, const Reflection& r,
                                    bool with_derivative) {
  if (mu >= inverse_factorial_count) return non_finite_error();
  const double m = static_cast<double>(mu);
  const double z = r.z;
  const double f = r.f;

  // Finite part.
  double t = 1.0;
  double s_fin = 1.0;
  double d_fin = 0.0;
  for (double k = 1.0; k < m; k += 1.0) {
    t = t * z * (nu + k) * ((k - 1.0) - nu) / (k * (k - m));
    s_fin += t;
    d_fin += k * t;
  }

  // Digammas psi(nu + 1 - mu), psi(nu + mu + 1), psi(mu + 1).
  const double nu_minus_mu = nu - m;
  const double psi_a = digamma(nu_minus_mu + 1.0);
  double psi_b = 0.0;
  double psi_c = 0.0;
  if (mu < 5) {
    double num = 0.0;
    double den = 1.0;
    for (double i = 1.0; i <= 2.0 * m; i += 1.0) {
      const double d = nu_minus_mu + i;
      num = num * d + den;
      den = den * d;
    }
    psi_b = psi_a + num / den;
    num = 0.0;
    den = 1.0;
    for (double i = 1.0; i <= m; i += 1.0) {
      num = num * i + den;
      den = den * i;
    }
    psi_c = num / den - egamma;
  } else {
    psi_b = digamma(nu + m + 1.0);
    psi_c = digamma(m + 1.0);
  }

  double s_p = 0.0;
  double s_l = 0.0;
  double d_p = 0.0;
  double d_l = 0.0;
  TailTest value_test(0.0);
  TailTest derivative_test(0.0);
  auto add_terms = [&](double k, double plain, double log_term) {
    const double ratio = (nu + m + k + 1.0) * (std::fabs((m - nu) + k) + 1.0) / ((k + 1.0) * (k + m + 1.0));
    const double u = (1.0 + 2.0 / (k + 1.0)) * z * std::fmax(ratio, 1.0);
    if (!value_test.finished()) {
      s_p += plain;
      s_l += log_term;
      value_test.observe(std::fabs(plain) + std::fabs(log_term), u);
    }
    if (with_derivative && !derivative_test.finished()) {
      d_p += k * plain;
      d_l += plain + k * log_term;
      derivative_test.observe(std::fabs(plain + k * log_term) + k * std::fabs(plain), u);
    }
    return value_test.finished() && (!with_derivative || derivative_test.finished());
  };

  StepBudget budget;
  bool done = false;
  // Phase 1: k = 0 ... N - mu.
  const double last_plain = r.whole - m;
  double l = ((std::log(z) + egamma) - psi_c + psi_b) + psi_a;
  double term = 1.0;
  double k = 0.0;
  for (; k <= last_plain; k += 1.0) {
    if (!budget.spend()) return non_finite_error();
    if (add_terms(k, term, term * l)) {
      done = true;
      break;
    }
    if (k < last_plain) {
      const double p1 = nu + m + k + 1.0;
      const double p2 = k + 1.0;
      const double p3 = k + 1.0 + m;
      const double p4 = nu_minus_mu - k;
      l = l + harmonic_step(p1, p2, p3, p4);
      term = term * z * (-p4) * p1 / (p2 * p3);
    }
  }
  if (!done) {
    // Phase 2: k = N - mu + 1; the factor k - 1 + mu - nu = -f is split off.
    k = last_plain + 1.0;
    const double t1 = term * z * (nu + m + k) / (k * (k + m));
    const double l1 = l + (1.0 / (nu + m + k) - 1.0 / k - 1.0 / (k + m));
    done = add_terms(k, -f * t1, t1 * (1.0 - f * l1));
    if (!done) {
      // Phase 3: k >= N - mu + 2, the digamma pole cancelled by reflection.
      k += 1.0;
      double t2 = t1 * z * ((m - nu) + k - 1.0) * (nu + m + k) / (k * (k + m));
      double j = l1 + digamma_reflection_step(f, r.c_f) + (1.0 / (nu + m + k) - 1.0 / k - 1.0 / (k + m));
      for (;; k += 1.0) {
        if (!budget.spend()) return non_finite_error();
        if (add_terms(k, -f * t2, t2 * (r.c_f - f * j))) break;
        const double p1 = nu + m + k + 1.0;
        const double p2 = k + 1.0;
        const double p3 = k + 1.0 + m;
        const double p4 = nu - m - k;  // the last fraction enters as +1/(k + mu - nu) = -1/p4
        j = j + harmonic_step(p1, p2, p3, p4);
        t2 = t2 * z * (-p4) * p1 / (p2 * p3);
      }
    }
  }

  // Prefactors c1 = (1 - y^2)^(mu/2) / (2^mu mu!) and
  // c5 = c1 (-1)^(mu+1) mu! (mu - 1)! / (pi z^mu).
  const DoubleDouble q = one_minus_square(y);
  const Scaled c1 = with_exponent(Scaled::scale(sine_power(mu, q.hi, q.lo), INVERSE_FACTORIALS[mu]), -std::int64_t{mu});
  int z_exponent = 0;
  const double z_mantissa = std::frexp(z, &z_exponent);
  const Scaled z_power = Scaled::normalise(std::pow(z_mantissa, -m), -std::int64_t{mu} * z_exponent);
  Scaled c5 = Scaled::scale(c1, -sign_power(mu));
  c5 = Scaled::scale(c5, (1.0 / INVERSE_FACTORIALS[mu]) / pi);
  c5 = Scaled::scale(c5, 1.0 / INVERSE_FACTORIALS[mu - 1]);
  c5 = Scaled::mul(c5, z_power);
  const Scaled g = gamma_ratio(mu, false, 0, nu);

  Scaled f1, f2, f3;
  if (m_signed > 0) {
    const Scaled gc1 = Scaled::mul(g, c1);
    f1 = Scaled::scale(gc1, r.cos_nu_pi);
    f2 = Scaled::scale(gc1, r.sin_nu_pi / pi);
    f3 = Scaled::scale(c5, sign_power(mu) * r.sin_nu_pi);
  } else {
    f1 = Scaled::scale(c1, sign_power(mu) * r.cos_nu_pi);
    f2 = Scaled::scale(c1, sign_power(mu) * r.sin_nu_pi / pi);
    f3 = Scaled::mul(Scaled::scale(c5, r.sin_nu_pi), reciprocal(g));
  }
  const Scaled value = Scaled::add(Scaled::add(Scaled::scale(f1, s_p), Scaled::scale(f2, s_l)), Scaled::scale(f3, s_fin));
  if (!with_derivative) return ScaledPair{value, Scaled{}};
  const double two_one_minus_z = 2.0 * (1.0 - z);
  const Scaled derivative = Scaled::add(
      Scaled::add(Scaled::scale(f1, two_one_minus_z * d_p + m * y * s_p), Scaled::scale(f2, two_one_minus_z * d_l + m * y * s_l)),
      Scaled::scale(f3, two_one_minus_z * d_fin - m * s_fin));
  return ScaledPair{value, derivative};
}

// P_nu^m(-y) = (-1)^mu [cos(nu pi) P_nu^mu(y) + sin(nu pi) B^mu(y)] from the
// order-zero parts, the first kind at order -mu and the second kind raised.
Result<ScaledPair> reflected_from_order_zero(std::int32_t m_signed, std::uint32_t mu, double nu, double y,
                                             const Reflection& r, bool with_derivative) {
  OrderZeroKind kind = OrderZeroKind::All;
  if (!with_derivative) {
    if (mu == 0) kind = OrderZeroKind::Values;
    else if (mu >= 2) kind = OrderZeroKind::WithSecondKindDerivative;
  }
  auto parts = order_zero(kind, nu, y, r.c_f);
  if (!parts) return std::move(parts).error();

  ScaledPair first;
  if (mu == 0) {
    first = {Scaled::normalise(parts->a), Scaled::normalise(parts->a_prime)};
  } else if (mu == 1 && nu > 1.0) {
    // P_nu^-1 = -P_nu^1 / (nu (nu + 1)) with P_nu^1 = -A' / s.
    const double s = sine_from(one_minus_square(y));
    const double pa = parts->a_prime / (nu * (nu + 1.0) * s);
    first = {Scaled::normalise(pa), Scaled::normalise(y * pa - s * parts->a)};
  } else {
    auto reg = regular(mu, nu, y);
    if (!reg) return std::move(reg).error();
    first = *reg;
  }
  const ScaledPair second = (mu == 0) ? ScaledPair{Scaled::normalise(parts->b), Scaled::normalise(parts->b_prime)}
                                      : raise_singular(mu, nu, y, parts->b, parts->b_prime);

  Scaled f1, f2;
  if (m_signed > 0) {
    f1 = Scaled::scale(gamma_ratio(mu, false, 0, nu), r.cos_nu_pi);
    f2 = Scaled::normalise(sign_power(mu) * r.sin_nu_pi);
  } else {
    f1 = Scaled::normalise(sign_power(mu) * r.cos_nu_pi);
    f2 = sine_over_gamma_ratio(mu, nu, r.sin_nu_pi);
  }
  const Scaled value = Scaled::add(Scaled::mul(f1, first.value), Scaled::mul(f2, second.value));
  if (!with_derivative) return ScaledPair{value, Scaled{}};
  // d/dx = -d/dy.
  const Scaled derivative = negate(Scaled::add(Scaled::mul(f1, first.derivative), Scaled::mul(f2, second.derivative)));
  return ScaledPair{value, derivative};
}

Result<ScaledPair> reflected_scaled(std::int32_t m, double nu, double y, bool with_derivative) {
  const Reflection r = reflection(nu, y);
  const std::uint32_t mu = order_magnitude(m);
  const double md = static_cast<double>(mu);
  const bool direct = mu >= 1 && md <= r.whole && nu <= 3.0 / (2.0 * std::sqrt(r.z)) - 0.5;
  if (direct) return reflected_direct(m, mu, nu, y, r, with_derivative);
  return reflected_from_order_zero(m, mu, nu, y, r, with_derivative);
}

}  // namespace

Result<double> reflected(std::int32_t m, double nu, double y) {
  auto r = reflected_scaled(m, nu, y, false);
  if (!r) return std::move(r).error();
  return finish(r->value);
}

Result<ValueDerivative> reflected_with_derivative(std::int32_t m, double nu, double y) {
  auto r = reflected_scaled(m, nu, y, true);
  if (!r) return std::move(r).error();
  return finish(r->value, r->derivative, y);
}

}  // namespace quorix_core::special::ferrers
