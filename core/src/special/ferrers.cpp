/*
 * Evaluates Ferrers functions of the first kind for x >= 0, or for small |x| of either sign, and
 * hands the remaining negative arguments to `reflected`. `central` sums the power series around 0.
 * `regular` sums a hypergeometric series at a lower degree and then raises the degree by
 * recurrence. Both work at order -mu on `Scaled` numbers, and `near_side` converts the result to a
 * positive order with `gamma_ratio`. The exact-arithmetic helpers build the double-double 1 - x^2,
 * which `sine_power` and `finish` use. `finish` is the one place where a `Scaled` result becomes a
 * double, and it fails on any non-finite value.
 */
#include "special/ferrers.hpp"

#include <cmath>
#include <limits>
#include <numbers>

#include "special/ferrers_arithmetic.hpp"

namespace quorix_core::special::ferrers {

namespace {

// sqrt(pi) correctly rounded: the reciprocal of 1/sqrt(pi) rounds back to it.
constexpr double sqrt_pi = 1.0 / std::numbers::inv_sqrtpi;
// Dekker's splitting constant 2^27 + 1.
constexpr double dekker_split = 134217729.0;

constexpr const char* non_finite_message = "non-finite real-degree Legendre result or derivative";

// Exact square: x*x == p + err.
struct Product {
  double p;
  double err;
};
// Dekker splitting: c - (c - x) keeps the high half of x's significand, so xh*xh, xh*xl and xl*xl
// are exact, and err recovers the rounding of p without fused multiply-add, provided no
// intermediate overflows or underflows.
Product exact_square(double x) {
  const double p = x * x;
  const double c = dekker_split * x;
  const double xh = c - (c - x);
  const double xl = x - xh;
  const double err = ((xh * xh - p) + 2.0 * xh * xl) + xl * xl;
  return {p, err};
}

// a + b == s + e exactly (Knuth's two-sum).
struct Sum {
  double s;
  double e;
};
// Unlike the fast two-sum, this needs no ordering of |a| and |b|.
Sum two_sum(double a, double b) {
  const double s = a + b;
  const double bb = s - a;
  const double e = (a - (s - bb)) + (b - bb);
  return {s, e};
}

// (a + b) / 2 without overflow for the largest a.
double half_sum(double a, double b) {
  constexpr double half_max = std::numeric_limits<double>::max() / 2.0;
  // Only a is tested against half the largest double. For example, a = max and b = 1 give max/2 +
  // 0.5 instead of overflowing in a + b.
  if (std::fabs(a) > half_max) return a / 2.0 + b / 2.0;
  return (a + b) / 2.0;
}

// Maxima ignore a NaN operand in favour of the other.
double max3(double a, double b, double c) { return std::fmax(std::fmax(a, b), c); }

}  // namespace

const std::array<double, inverse_factorial_count> INVERSE_FACTORIALS = {
    // 1/k! correctly rounded from the exact rational, k = 0 ... 130.
    1.0, 1.0, 0.5,
    0.16666666666666666, 0.041666666666666664, 0.008333333333333333,
    0.001388888888888889, 0.0001984126984126984, 2.48015873015873e-05,
    2.7557319223985893e-06, 2.755731922398589e-07, 2.505210838544172e-08,
    2.08767569878681e-09, 1.6059043836821613e-10, 1.1470745597729725e-11,
    7.647163731819816e-13, 4.779477332387385e-14, 2.8114572543455206e-15,
    1.5619206968586225e-16, 8.22063524662433e-18, 4.110317623312165e-19,
    1.9572941063391263e-20, 8.896791392450574e-22, 3.868170170630684e-23,
    1.6117375710961184e-24, 6.446950284384474e-26, 2.4795962632247976e-27,
    9.183689863795546e-29, 3.279889237069838e-30, 1.1309962886447716e-31,
    3.7699876288159054e-33, 1.216125041553518e-34, 3.8003907548547434e-36,
    1.151633562077195e-37, 3.387157535521162e-39, 9.67759295863189e-41,
    2.6882202662866363e-42, 7.265460179153071e-44, 1.911963205040282e-45,
    4.902469756513544e-47, 1.2256174391283858e-48, 2.9893108271424046e-50,
    7.117406731291439e-52, 1.6552108677421951e-53, 3.7618428812322616e-55,
    8.359650847182804e-57, 1.817315401561479e-58, 3.866628513960594e-60,
    8.055476070751236e-62, 1.643974708316579e-63, 3.287949416633158e-65,
    6.446959640457172e-67, 1.2397999308571486e-68, 2.3392451525606576e-70,
    4.331935467704922e-72, 7.876246304918039e-74, 1.4064725544496498e-75,
    2.4674957095607893e-77, 4.254302947518602e-79, 7.2106829618959365e-81,
    1.2017804936493226e-82, 1.9701319568021682e-84, 3.1776321883905942e-86,
    5.043860616493007e-88, 7.881032213270323e-90, 1.2124664943492804e-91,
    1.8370704459837581e-93, 2.74189618803546e-95, 4.0322002765227353e-97,
    5.843768516699616e-99, 8.34824073814231e-101, 1.1758085546679308e-102,
    1.633067437038793e-104, 2.2370786808750587e-106, 3.023079298479809e-108,
    4.030772397973079e-110, 5.30364789206984e-112, 6.887854405285506e-114,
    8.830582570878855e-116, 1.117795262136564e-117, 1.397244077670705e-119,
    1.7249926884823517e-121, 2.103649620100429e-123, 2.53451761457883e-125,
    3.0172828744986073e-127, 3.5497445582336554e-129, 4.127609951434483e-131,
    4.7443792545223946e-133, 5.3913400619572666e-135, 6.057685462873333e-137,
    6.730761625414815e-139, 7.396441346609687e-141, 8.039610159358355e-143,
    8.64474210683694e-145, 9.196534156209511e-147, 9.680562269694223e-149,
    1.0083919030931482e-150, 1.039579281539328e-152, 1.0607951852442122e-154,
    1.071510288125467e-156, 1.071510288125467e-158, 1.0609012753717494e-160,
    1.0400992895801465e-162, 1.0098051355147053e-164, 9.709664764564474e-167,
    9.24729977577569e-169, 8.723867712995935e-171, 8.153147395323303e-173,
    7.54921055122528e-175, 6.92588123965622e-177, 6.296255672414745e-179,
    5.672302407580852e-181, 5.064555721054332e-183, 4.4819077177471965e-185,
    3.9314979980238567e-187, 3.4186939113250927e-189, 2.9471499235561144e-191,
    2.5189315585949697e-193, 2.1346877615211607e-195, 1.7938552617824882e-197,
    1.49487938481874e-199, 1.2354375081146612e-201, 1.0126536951759517e-203,
    8.232956871349201e-206, 6.639481347862259e-208, 5.311585078289807e-210,
    4.215543712928419e-212, 3.319325758211353e-214, 2.5932232486026196e-216,
    2.0102505803121082e-218, 1.5463466002400833e-220,
};

Error non_finite_error() { return Error::special_function(non_finite_message); }

// ---------------------------------------------------------------------------
// Building blocks

DoubleDouble one_minus_square(double x) {
  // 1 - x^2 = (1 - p) - err: two_sum makes 1 - p exact as s + e, and err is folded into the low
  // part with a single rounding. The pair is not renormalised.
  const Product sq = exact_square(x);
  const Sum diff = two_sum(1.0, -sq.p);
  return {diff.s, diff.e - sq.err};
}

Result<double> finish(Scaled s) {
  const double v = numerics::value(s);
  if (!std::isfinite(v)) return non_finite_error();
  return v;
}

Result<ValueDerivative> finish(Scaled value, Scaled derivative, double abs_x) {
  auto v = finish(value);
  if (!v) return std::move(v).error();
  const DoubleDouble q = one_minus_square(abs_x);
  // Dividing by 1 - |x|^2, which equals 1 - x^2, turns the stored (1 - x^2) dP/dx into dP/dx. Only
  // the mantissa is divided, so the exponent stays separate until finish.
  const Scaled d = Scaled::normalise(derivative.mantissa / (q.hi + q.lo), derivative.exponent);
  auto dv = finish(d);
  if (!dv) return std::move(dv).error();
  return ValueDerivative{*v, *dv};
}


double digamma(double t) {
  double s = 0.0;
  if (t < 10.0) {
    // psi(t) = psi(t + n) - sum_{i<n} 1/(t + i), the sum kept as one fraction.
    const double n = std::trunc(10.0 - t) + 1.0;
    double num = 0.0;
    double den = 1.0;
    for (double i = 0.0; i < n; i += 1.0) {
      // Each step turns num/den into 1/t + num/den, so the whole sum costs one division at the
      // end.
      num = den + t * num;
      den = t * den;
      t += 1.0;
    }
    s = num / den;
  }
  // Asymptotic series with the Bernoulli numbers B_2 ... B_14.
  const double u = 1.0 / (t * t);
  const double series =
      u * (1.0 / 12.0 -
           u * (1.0 / 120.0 - u * (1.0 / 252.0 - u * (1.0 / 240.0 - u * (1.0 / 132.0 - u * (691.0 / 32760.0 - u / 12.0))))));
  // psi(t) ~ ln t - 1/(2t) - sum B_2k / (2k t^2k), minus the lifted terms s.
  return std::log(t) - 0.5 / t - series - s;
}

Scaled sine_power(std::uint32_t k, double hi, double lo) {
  const double half_k = 0.5 * static_cast<double>(k);
  // q is the first-order factor (1 + lo/hi)^(k/2) ~ 1 + (k/2) lo/hi. The cases k <= 4 use it, or
  // for k = 2 the exact sum, and the log1p branch takes lo directly instead.
  const double q = 1.0 + half_k * lo / hi;
  switch (k) {
    case 0:
      return Scaled::normalise(1.0);
    case 1:
      return Scaled::normalise(std::sqrt(hi) * q);
    case 2:
      return Scaled::normalise(hi + lo);
    case 3:
      return Scaled::normalise(hi * std::sqrt(hi) * q);
    case 4:
      return Scaled::normalise(hi * hi * q);
    default:
      break;
  }
  // For hi near 1, (hi - 1) + lo keeps the low part that a plain log(hi) would lose.
  if (hi > 0.75) return Scaled::normalise(std::exp(half_k * std::log1p((hi - 1.0) + lo)));
  // hi = p 2^e: take the even part of the exponent out of the power.
  int e = 0;
  const double p = std::frexp(hi, &e);
  const double base = (e % 2 != 0) ? 2.0 * p : p;
  // Splitting hi into p 2^e keeps pow away from underflow. For example, hi = 0.1875 = 0.75 * 2^-2
  // gives base 0.75 and half_e = -1, so the result is q * 0.75^(k/2) * 2^-k. An odd e = -3 gives
  // base 2p and half_e = -2.
  const std::int64_t half_e = (e >= 0) ? e / 2 : -((-e + 1) / 2);  // floor(e / 2)
  return Scaled::normalise(q * std::pow(base, half_k), half_e * static_cast<std::int64_t>(k));
}

Scaled gamma_ratio(std::uint32_t k, bool skip, std::uint32_t j, double nu) {
  if (k == 0) return Scaled::normalise(1.0);
  // (nu + i)(nu - i + 1) = S - i(i - 1) with S = nu + nu^2 held as a double-double.
  const Product sq = exact_square(nu);
  const Sum s = two_sum(nu, sq.p);
  const double s_hi = s.s;
  const double s_lo = s.e + sq.err;
  double p = 1.0;
  std::int64_t exponent = 0;
  for (std::uint32_t i = 1; i <= k; ++i) {
    const double id = static_cast<double>(i);
    if (skip && i == j) {
      // With skip, only nu + j is kept, so the near-zero factor nu - j + 1 is left out.
      p = p * (nu + id);
    } else {
      const Sum h = two_sum(s_hi, -(id * (id - 1.0)));
      // The low parts multiply p separately, so s_lo and the two_sum error survive the product.
      p = p * h.s + p * (s_lo + h.e);
    }
    // Every 32 factors the magnitude moves into the exponent, which keeps p within double range.
    if (i % 32 == 0) {
      const Scaled n = Scaled::normalise(p);
      p = n.mantissa;
      exponent += n.exponent;
    }
  }
  return Scaled::normalise(p, exponent);
}

// ---------------------------------------------------------------------------
// Power series around x = 0

Result<ScaledPair> central(std::uint32_t mu, double nu, double x, bool with_derivative) {
  const double m = static_cast<double>(mu);
  // 2^-mu is exact.
  const double two_power = std::ldexp(1.0, -static_cast<int>(mu));
  // P_nu^-mu(0) and dP_nu^-mu/dx(0).
  const double p0 = sqrt_pi * two_power * rgamma(half_sum(nu, m) + 1.0) * rgamma(half_sum(1.0 - nu, m));
  const double d0 = -2.0 * sqrt_pi * two_power * rgamma(half_sum(nu + m, 1.0)) * rgamma(half_sum(m, -nu));

  const double x2 = x * x;
  const double abs_x = std::fabs(x);
  const double nu_plus_mu = nu + m;
  const double mu_minus_nu = m - nu;

  // w(x) = sum B_k + x sum E_k with B_k = c_{2k} x^{2k}, E_k = c_{2k+1} x^{2k}.
  double even_term = p0;
  double odd_term = d0;
  double even_sum = p0;
  double odd_sum = d0;
  // w'(x) = S_E + 2x S_B + 2x^2 S_EE.
  double s_e = d0;
  double s_b = 0.0;
  double s_ee = 0.0;
  TailTest value_test(std::fabs(p0) + std::fabs(x * d0));
  TailTest derivative_test(std::fabs(d0));
  StepBudget budget;

  // The loop ends only when the value test, and the derivative test if a derivative is requested,
  // have finished. The step budget turns a non-converging series into the module error.
  for (double k = 1.0;; k += 1.0) {
    if (!budget.spend()) return non_finite_error();
    const double f = 2.0 * k - 1.0;
    const double o = nu_plus_mu + f;
    const double h = mu_minus_nu + (f - 1.0);
    const double inv = 1.0 / ((f + 2.0) * f * (f + 1.0));
    // One division, inv, serves both ratios: each ratio drops the factor of the common denominator
    // that it does not use.
    const double r_even = o * h * (f + 2.0) * inv;        // o h / (F (F + 1))
    const double r_odd = (o + 1.0) * (h + 1.0) * f * inv;  // (o + 1)(h + 1) / ((F + 1)(F + 2))
    const double beta = even_term * r_even;
    const double eps = odd_term * r_odd;
    even_term = x2 * beta;
    odd_term = x2 * eps;
    // u is the ratio bound that TailTest uses for the geometric tail. No sum can finish while u >=
    // 1.
    const double u = (1.0 + 2.0 / k) * x2 * max3(std::fabs(r_even), std::fabs(r_odd), 1.0);
    // A finished sum is frozen while the loop keeps going for the other one.
    if (!value_test.finished()) {
      even_sum += even_term;
      odd_sum += odd_term;
      value_test.observe(std::fabs(even_term) + std::fabs(x * odd_term), u);
    }
    if (with_derivative && !derivative_test.finished()) {
      s_e += odd_term;
      s_b += k * beta;
      s_ee += k * eps;
      derivative_test.observe((k + 1.0) * (std::fabs(eps) + 2.0 * abs_x * std::fabs(beta)), u);
    }
    if (value_test.finished() && (!with_derivative || derivative_test.finished())) break;
  }

  const double w = even_sum + x * odd_sum;
  const DoubleDouble q = one_minus_square(x);
  if (!with_derivative) {
    if (mu == 0) return ScaledPair{Scaled::normalise(w), Scaled{}};
    return ScaledPair{Scaled::scale(sine_power(mu, q.hi, q.lo), w), Scaled{}};
  }
  const double one_minus_x2 = q.hi + q.lo;
  const double w_prime = (s_e + 2.0 * x * s_b) + 2.0 * x2 * s_ee;
  if (mu == 0) return ScaledPair{Scaled::normalise(w), Scaled::normalise(one_minus_x2 * w_prime)};
  const Scaled s = sine_power(mu, q.hi, q.lo);
  // (1 - x^2) d/dx[(1 - x^2)^(mu/2) w] = (1 - x^2)^(mu/2) [(1 - x^2) w' - mu x w].
  return ScaledPair{Scaled::scale(s, w), Scaled::scale(s, one_minus_x2 * w_prime - m * x * w)};
}

// ---------------------------------------------------------------------------
// Hypergeometric series and degree recurrence for x >= 0

Result<ScaledPair> regular(std::uint32_t mu, double nu, double x) {
  const double m = static_cast<double>(mu);
  const double whole = std::trunc(nu);
  const double frac = nu - whole;
  const double z = (1.0 - x) / 2.0;

  // Start degree s <= nu with nu's fractional part, low enough that
  // (s - mu)(s + mu + 1) z <= (mu + 1)/2 and the series converges quickly.
  double s = nu;
  // If mu >= trunc(nu), the series starts at s = nu itself and no recurrence step follows.
  if (m < whole) {
    const double w = 2.0 * m + 1.0;
    // Example with mu = 0, nu = 10.3, x = 0.5: z = 0.25 and t = (sqrt(1 + 8) - 1)/2 - 0.3 = 0.7,
    // so s = 0.3 and (s - mu)(s + mu + 1) z = 0.0975 <= 0.5.
    double t = (std::sqrt(w * w + 2.0 * (m + 1.0) / z) - w) / 2.0 - frac;
    if (!(t > 0.0)) t = 0.0;
    if (t > whole - m) t = whole - m;
    s = frac + (m + std::trunc(t));
  }

  // P_s^-mu(x) = (1 - x^2)^(mu/2) / (2^mu mu!) F(a, b; c; z), and with
  // T_k = (term k + 1 of F) / a: F = 1 + a sum T_k, (1 - x^2) F' = -a W.
  const double a = m - s;
  const double b = m + s + 1.0;
  const double c = m + 1.0;
  double term = z * b / c;
  double s1 = term;
  double s2 = term;
  TailTest test(std::fabs(term));
  StepBudget budget;
  for (double k = 0.0;; k += 1.0) {
    // The k = 0 term was set before the loop, so later steps only extend it.
    if (k > 0.0) {
      term = term * z * (a + k) * (b + k) / ((c + k) * (k + 1.0));
      s1 += term;
      s2 += (k + 1.0) * term;
      test.add_magnitude(std::fabs((k + 1.0) * term));
    }
    // The terms only decrease for good once a + k + 1 > 0.
    if (a + k + 1.0 > 0.0) {
      const double tau = std::fabs((k + 1.0) * term);
      const double u = z * (k + 2.0) * (b + k + 1.0) / ((k + 1.0) * (c + k + 1.0));
      if (test.single_term_ends(tau, u)) break;
    }
    if (!budget.spend()) return non_finite_error();
  }
  // F = 1 + a s1. From the initial term, F' = -a s2 / (2(1 - z))... in W form this is W = 2(1 - z)
  // s2.
  double v = a * s1 + 1.0;
  double w = 2.0 * (1.0 - z) * s2;

  // Upward in the degree: F_{σ+1} = x F_σ - r W_σ, W_{σ+1} = (1 - x^2) F_σ + x r W_σ
  // with r = (σ - mu)/(σ + mu + 1) and W_σ = (1 - x^2) F_σ' / (σ - mu).
  const DoubleDouble q = one_minus_square(x);
  std::int64_t exponent = 0;
  const double steps = std::trunc(nu - s);
  double sigma = s;
  for (double i = 0.0; i < steps; i += 1.0) {
    const double r = (sigma - m) / (sigma + m + 1.0);
    const double v_old = v;
    const double wr = w * r;
    double v_new = x * v_old - wr;
    double w_new = q.hi * v_old + (q.lo * v_old + x * wr);
    // Both values are scaled by the same power of two, so their ratio and the recurrence are
    // unchanged.
    if (std::fmax(std::fabs(v_new), std::fabs(w_new)) > rescale_threshold) {
      v_new *= rescale_factor;
      w_new *= rescale_factor;
      exponent += rescale_exponent;
    }
    v = v_new;
    w = w_new;
    sigma += 1.0;
  }
  // (1 - x^2) times the derivative of F at order -mu, before the sine power is applied.
  const double d = (nu - m) * w - m * x * v;
  if (mu == 0) return ScaledPair{Scaled::normalise(v, exponent), Scaled::normalise(d, exponent)};
  // INVERSE_FACTORIALS has entries only up to 130.
  if (mu >= inverse_factorial_count) return non_finite_error();
  const Scaled prefactor =
      with_exponent(Scaled::scale(sine_power(mu, q.hi, q.lo), INVERSE_FACTORIALS[mu]), exponent - std::int64_t{mu});
  return ScaledPair{Scaled::scale(prefactor, v), Scaled::scale(prefactor, d)};
}

// ---------------------------------------------------------------------------
// Entry points

namespace {

bool use_central(std::uint32_t mu, double nu, double x) {
  const double abs_x = std::fabs(x);
  // Example: nu = 5, mu = 2, x = 0.3 exceeds the 0.25 limit and goes to regular. x = -0.3 passes,
  // since 0.3 <= 0.5 and 5.5 * 0.3 = 1.65 <= 2.5, and goes to central.
  const double limit = (x > 0.0) ? 0.25 : 0.5;
  return abs_x <= limit && nu < 16.0 && mu < 21 && (nu + 0.5) * abs_x <= 2.5;
}

// central or regular at order -mu, converted to order m > 0 by
// P^m = (-1)^m Gamma(nu + m + 1)/Gamma(nu - m + 1) P^-m.
Result<ScaledPair> near_side(std::int32_t m, std::uint32_t mu, double nu, double x, bool with_derivative) {
  auto r = use_central(mu, nu, x) ? central(mu, nu, x, with_derivative) : regular(mu, nu, x);
  if (!r || m <= 0) return r;
  // The ratio Gamma(nu + mu + 1)/Gamma(nu - mu + 1), multiplied by (-1)^mu, converts P^-mu into
  // P^mu.
  const Scaled g = Scaled::scale(gamma_ratio(mu, false, 0, nu), sign_power(mu));
  return ScaledPair{Scaled::mul(r->value, g), with_derivative ? Scaled::mul(r->derivative, g) : Scaled{}};
}

}  // namespace

Result<double> value(std::int32_t m, double nu, double x) {
  const std::uint32_t mu = order_magnitude(m);
  // Negative x outside the central region is evaluated at y = -x by the connection formulas.
  if (use_central(mu, nu, x) || x >= 0.0) {
    auto r = near_side(m, mu, nu, x, false);
    if (!r) return std::move(r).error();
    return finish(r->value);
  }
  return reflected(m, nu, -x);
}

Result<ValueDerivative> value_with_derivative(std::int32_t m, double nu, double x) {
  const std::uint32_t mu = order_magnitude(m);
  if (use_central(mu, nu, x) || x >= 0.0) {
    auto r = near_side(m, mu, nu, x, true);
    if (!r) return std::move(r).error();
    // |x| is passed because finish divides the derivative by 1 - |x|^2, which equals 1 - x^2.
    return finish(r->value, r->derivative, std::fabs(x));
  }
  return reflected_with_derivative(m, nu, -x);
}

}  // namespace quorix_core::special::ferrers
