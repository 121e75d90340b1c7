/*
 * Computes Wigner's small d in three steps: the labels (m, k) are reduced by the symmetries of d
 * to (c, f) with c >= |f|, the Jacobi polynomial of degree l - c is run up in cos beta, and the
 * result is scaled by a log-factorial prefactor and half-angle powers. One template serves both
 * the plain value and the value with its beta-derivative, so both share every rounding step. D
 * multiplies d by the phase exp(-i(m alpha + k gamma)). The checked entry points reject a degree
 * above 128, non-finite angles and non-finite results; the jet entry checks nothing.
 */
#include "special/wigner/rotation.hpp"

#include <cmath>
#include <cstdlib>

#include "special/factorial.hpp"

namespace quorix_core::special::wigner {

namespace {

// A bitwise test, so negative n such as -3 also reads as odd.
bool odd(std::int64_t n) { return (n & 1) != 0; }

// The labels reduced by the symmetries of d to c >= |f|, with the sign s:
// d^l_mk = s d^l_cf.
struct Reduced {
  std::int64_t c;
  std::int64_t f;
  double sign;
};

// When |k| <= |m|, m leads and is negated with sign (-1)^(m-k) if negative; otherwise k leads and
// is swapped into c, taking that sign only when k >= 0. Example m = -1, k = 0: c = 1, f = 0, sign
// -1, so d^1_{-1,0} = -d^1_10 = sin(beta)/sqrt(2).
Reduced reduce(std::int64_t m, std::int64_t k) {
  const double flipped = odd(m - k) ? -1.0 : 1.0;
  if (std::llabs(k) <= std::llabs(m)) {
    if (m >= 0) return {m, k, 1.0};
    return {-m, -k, flipped};
  }
  if (k >= 0) return {k, m, flipped};
  return {-k, -m, 1.0};
}

// d and, when Slope, its derivative along t, both for l <= 128, finite beta.
template <bool Slope>
SmallDJet small_d(std::uint32_t l, std::int32_t m, std::int32_t k, Complex beta, Complex t) {
  const std::int64_t degree = l;
  // Orders beyond the degree return the zero jet; past this point a, b and n are all non-negative.
  if (wigner_orders_exceed(l, m, k)) return {};
  const Reduced red = reduce(m, k);
  const std::int64_t a = red.c - red.f;
  const std::int64_t b = red.c + red.f;
  const std::int64_t n = degree - red.c;

  // The complex cos and sin come from real and hyperbolic parts: cos(x + iy) = cos x cosh y - i
  // sin x sinh y, and sin(x + iy) = sin x cosh y + i cos x sinh y.
  const double cos_r = std::cos(beta.re), sin_r = std::sin(beta.re);
  const double cosh_i = std::cosh(beta.im), sinh_i = std::sinh(beta.im);
  const double cos_hr = std::cos(beta.re / 2.0), sin_hr = std::sin(beta.re / 2.0);
  const double cosh_hi = std::cosh(beta.im / 2.0), sinh_hi = std::sinh(beta.im / 2.0);
  const Complex x{cos_r * cosh_i, -(sin_r * sinh_i)};                  // cos beta
  const Complex sin_half{sin_hr * cosh_hi, cos_hr * sinh_hi};          // sin(beta/2)
  const Complex cos_half{cos_hr * cosh_hi, -(sin_hr * sinh_hi)};       // cos(beta/2)
  const Complex minus_sin{-(sin_r * cosh_i), -(cos_r * sinh_i)};       // -sin beta
  const Complex dx = Slope ? minus_sin * t : Complex{};                // x' = -sin(beta) t

  // Jacobi polynomial P_n^(a,b)(x):
  // 2i(i + a + b)(sigma - 2) P_i = (sigma - 1)(sigma(sigma - 2) x + a^2 - b^2) P_{i-1}
  //                                - 2(i + a - 1)(i + b - 1) sigma P_{i-2},  sigma = 2i + a + b.
  const double fa = static_cast<double>(a);
  const double fb = static_cast<double>(b);
  Complex p{1.0, 0.0}, dp{};
  if (n >= 1) {
    Complex p0 = p, dp0 = dp;
    const double w = (fa + fb) + 2.0;
    // P_1 = ((a - b) + (a + b + 2) x)/2; adding 0.0 to the imaginary part turns a negative zero
    // into +0.
    p = Complex{((fa - fb) + w * x.re) * 0.5, (w * x.im + 0.0) * 0.5};
    if constexpr (Slope) dp = (w * dx) * 0.5;
    // p holds P_{i-1} and p0 holds P_{i-2}; with Slope, g is differentiated through x alone, since
    // h and r depend only on i, a and b.
    for (std::int64_t step = 2; step <= n; ++step) {
      const double i = static_cast<double>(step);
      const double sigma = (fa + 2.0 * i) + fb;
      const double ss = sigma * (sigma - 2.0);
      const Complex g = (sigma - 1.0) * Complex{(fa * fa + x.re * ss) - fb * fb, x.im * ss + 0.0};
      const double h = sigma * (((fb + i) - 1.0) * (((fa + i) - 1.0) * 2.0));
      const double r = 1.0 / ((((fa + i) + fb) * (2.0 * i)) * (sigma - 2.0));
      const Complex next = r * (g * p - h * p0);
      if constexpr (Slope) {
        const Complex dg = ((sigma - 1.0) * ss) * dx;
        const Complex dnext = r * ((g * dp + dg * p) - h * dp0);
        dp0 = dp;
        dp = dnext;
      }
      p0 = p;
      p = next;
    }
  }

  // Prefactor C sin(beta/2)^a cos(beta/2)^b.
  const double sign = odd(a) ? -red.sign : red.sign;
  // The factorials go through logarithms because l + c reaches 256, and 256! exceeds the double
  // range. Example l = 1, m = 1, k = 0: c = 1, f = 0, a = b = 1, n = 0, sign -1, so d = -sqrt(2)
  // sin(beta/2) cos(beta/2) = -sin(beta)/sqrt(2).
  const double c = sign * std::exp(0.5 * (((log_factorial(static_cast<std::int32_t>(degree + red.c)) +
                                            log_factorial(static_cast<std::int32_t>(degree - red.c))) -
                                           log_factorial(static_cast<std::int32_t>(degree + red.f))) -
                                          log_factorial(static_cast<std::int32_t>(degree - red.f))));
  const Complex s = numerics::powi(sin_half, a);
  const Complex tt = numerics::powi(cos_half, b);
  const Complex cs = c * s;
  const Complex q = cs * tt;
  SmallDJet out;
  out.value = p * q;
  if constexpr (Slope) {
    const Complex half_t = t * 0.5;
    // By the chain rule, d/dbeta sin(beta/2)^a = (a/2) sin(beta/2)^(a-1) cos(beta/2). The case a =
    // 0 (and b = 0 below) is skipped, so no power -1 of a half-angle factor that may be zero is
    // formed.
    const Complex ds = a == 0 ? Complex{} : (fa * numerics::powi(sin_half, a - 1)) * (half_t * cos_half);
    const Complex dt = b == 0 ? Complex{} : (fb * numerics::powi(cos_half, b - 1)) * (half_t * -sin_half);
    const Complex dq = (c * ds) * tt + cs * dt;
    out.slope = dp * q + p * dq;
  }
  return out;
}

}  // namespace

// The labels are widened to 64 bits, so llabs of the most negative int32 order cannot overflow.
bool wigner_orders_exceed(std::uint32_t l, std::int32_t m, std::int32_t k) {
  const std::int64_t degree = l;
  return std::llabs(static_cast<std::int64_t>(m)) > degree || std::llabs(static_cast<std::int64_t>(k)) > degree;
}

Result<Complex> wigner_small_d(std::uint32_t l, std::int32_t m, std::int32_t k, Complex beta) {
  if (l > wigner_max_degree || !is_finite(beta)) return Error::invalid(wigner_degree_text);
  const Complex value = small_d<false>(l, m, k, beta, Complex{}).value;
  if (!is_finite(value)) return Error::special_function(wigner_result_text);
  return value;
}

SmallDJet wigner_small_d_jet(std::uint32_t l, std::int32_t m, std::int32_t k, Complex beta, Complex t) {
  return small_d<true>(l, m, k, beta, t);
}

// exp(-i phi) has modulus exp(Im phi), so complex angles with large imaginary parts can overflow
// the phase.
Complex wigner_phase(std::int32_t m, std::int32_t k, Complex alpha, Complex gamma) {
  const double fm = static_cast<double>(m);
  const double fk = static_cast<double>(k);
  const Complex phi{fm * alpha.re + fk * gamma.re, fm * alpha.im + fk * gamma.im};
  // z = -i phi as the product with (-0, -1).
  const Complex z{phi.im + phi.re * -0.0, phi.im * -0.0 - phi.re};
  return numerics::exp(z);
}

// Angles are checked before the degree, so a non-finite angle reports wigner_angles_text even when
// l is out of range.
Result<Complex> wigner_d(std::uint32_t l, std::int32_t m, std::int32_t k, const std::array<Complex, 3>& angles) {
  for (const Complex& angle : angles) {
    if (!is_finite(angle)) return Error::invalid(wigner_angles_text);
  }
  const Complex e = wigner_phase(m, k, angles[0], angles[2]);
  Result<Complex> small = wigner_small_d(l, m, k, angles[1]);
  if (!small) return small;
  // Orders beyond the degree give 0 also where the phase overflows.
  if (!is_finite(e) && wigner_orders_exceed(l, m, k)) return Complex{};
  const Complex value = e * *small;
  if (!is_finite(value)) return Error::special_function(wigner_result_text);
  return value;
}

}  // namespace quorix_core::special::wigner
