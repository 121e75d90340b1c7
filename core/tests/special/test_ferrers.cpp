/*
 * Checks real-degree Ferrers functions and the pieces they are built from. Scaled carries a
 * mantissa and a separate integer exponent so that huge intermediates stay out of double range;
 * finish converts back, or fails on overflow and NaN. Further tests check the building blocks: 1 -
 * x^2 in double-double, the exact tables, reciprocal gamma, digamma, sine powers and gamma ratios.
 * They also check the central, regular, reflected and order-zero routines, which entries route to
 * which, and the value entries against an mpmath table. Every failure must carry
 * ErrorKind::SpecialFunction and one fixed message.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

#include "special/ferrers.hpp"

namespace quorix_core::special::ferrers {
namespace {

// value_finite and derivative_finite mark rows where the entry must fail instead of returning.
// second is the second derivative, used as the slope when the derivative is scored.
struct FerrersCase {
  double nu;
  int m;
  double x;
  bool value_finite;
  bool derivative_finite;
  double value;
  double derivative;
  double second;
};

// y is the reflected argument: the function is checked at x = -y.
struct ReflectedCase {
  double nu;
  int m;
  double y;
  double value;
  double derivative;
  double second;
};

struct OrderZeroCase {
  double nu;
  double y;
  double a;
  double a_prime;
  double b;
  double b_prime;
};

// The expected ratio is mantissa times 2^exponent, so values past double range can be tabulated.
struct GammaRatioCase {
  std::uint32_t k;
  double nu;
  double mantissa;
  int exponent;
};

#include "special/data/ferrers_table.inc"

constexpr const char* failure_message = "non-finite real-degree Legendre result or derivative";

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

double as_double(Scaled s) { return std::ldexp(s.mantissa, s.exponent); }

double relative_error(double got, double want) { return std::fabs(got - want) / std::fabs(want); }

// The error measured against max(|f|, a tenth of the local oscillation
// amplitude sin(theta) |f'| / (nu + 1/2)), so that values near a zero are not
// held to a relative bound they cannot meet.
double scaled_error(double got, double want, double want_slope, double nu, double x) {
  // (1 - x)(1 + x) avoids forming x^2 first. With nu = 2.3, x = 0.6 and slope 2, sine is 0.8 and
  // the amplitude is 0.8 * 2 / 2.8 ≈ 0.571, so the denominator never falls below 0.0571 even at a
  // zero of want.
  const double sine = std::sqrt((1.0 - x) * (1.0 + x));
  const double amplitude = sine * std::fabs(want_slope) / (nu + 0.5);
  return std::fabs(got - want) / std::max(std::fabs(want), 0.1 * amplitude);
}

void expect_failure(const Error& e) {
  EXPECT_EQ(e.kind(), ErrorKind::SpecialFunction);
  EXPECT_EQ(e.message(), failure_message);
}

// ---------------------------------------------------------------------------
// Scaled numbers and building blocks

TEST(FerrersScaled, NormaliseIsFrexp) {
  // The mantissa lies in [0.5, 1), with exponents as frexp gives them, for subnormals too; zeros
  // keep their sign with exponent 0.
  for (double v : {1.0, -3.5, 0.75, 1e-310, -4.9e-324, 1e300, 0.0, -0.0}) {
    int e = 0;
    const double m = std::frexp(v, &e);
    const Scaled s = Scaled::normalise(v);
    EXPECT_TRUE(same_bits(s.mantissa, m)) << v;
    EXPECT_EQ(s.exponent, e) << v;
  }
  // Non-finite input has no exponent to split off, so it stays in the mantissa with exponent 0.
  const Scaled inf = Scaled::normalise(-INFINITY);
  EXPECT_EQ(inf.mantissa, -INFINITY);
  EXPECT_EQ(inf.exponent, 0);
  const Scaled nan = Scaled::normalise(NAN);
  EXPECT_TRUE(std::isnan(nan.mantissa));
  EXPECT_EQ(nan.exponent, 0);
}

TEST(FerrersScaled, ArithmeticKeepsTheExponentApart) {
  const Scaled a{0.75, 3000};
  const Scaled b{-0.5, -2990};
  // 0.75 times -0.5 is -0.375 = -0.75 * 2^-1, so the exponent is 3000 - 2990 - 1 = 9; scaling by 4
  // adds 2 to the exponent.
  EXPECT_EQ(Scaled::mul(a, b), (Scaled{-0.75, 9}));
  EXPECT_EQ(Scaled::scale(a, 4.0), (Scaled{0.75, 3002}));
  // A zero operand returns the other unchanged.
  EXPECT_EQ(Scaled::add(a, Scaled{}), a);
  EXPECT_EQ(Scaled::add(Scaled{}, b), b);
  // Equal exponents: the renormalised sum of the mantissas.
  EXPECT_EQ(Scaled::add(Scaled{0.75, 5}, Scaled{0.75, 5}), (Scaled{0.75, 6}));
  EXPECT_EQ(Scaled::add(Scaled{0.75, 5}, Scaled{-0.5, 5}), (Scaled{0.5, 4}));
  // The smaller operand is shifted as ldexp does it, gradual underflow included.
  for (int shift : {1, 30, 53, 60, 1021, 1030, 1074, 1080, 5000}) {
    const Scaled sum = Scaled::add(Scaled{-0.625, 10}, Scaled{0.8125, 10 - shift});
    // normalise with a second argument adds it to the exponent. Past 1074 bits the shifted operand
    // vanishes, so the sum is just -0.625 * 2^10; both operand orders must agree.
    const Scaled want = Scaled::normalise(-0.625 + std::ldexp(0.8125, -shift), 10);
    EXPECT_EQ(sum, want) << shift;
    EXPECT_EQ(Scaled::add(Scaled{0.8125, 10 - shift}, Scaled{-0.625, 10}), want) << shift;
  }
}

TEST(FerrersFinish, ConvertsOrFailsOnOverflow) {
  // 0.75 * 2^3 = 6; 0.75 * 2^1025 = 1.5 * 2^1024 overflows, and that overflow is a failure, not
  // infinity.
  EXPECT_EQ(*finish(Scaled{0.75, 3}), 6.0);
  EXPECT_EQ(*finish(Scaled{0.75, -1074}), std::ldexp(0.75, -1074));  // subnormal rounding as ldexp
  expect_failure(finish(Scaled{0.75, 1025}).error());
  expect_failure(finish(Scaled{NAN, 0}).error());
  expect_failure(finish(Scaled{-INFINITY, 0}).error());

  // The derivative is divided by 1 - x^2, formed in double-double.
  const double x = 0.999999;
  // The rounding of the plain x * x, up to 1.1e-16, is about 5.5e-11 relative to 1 - x^2 ≈ 2e-6,
  // so the quotient stays within 1e-10 of 1.
  const auto both = finish(Scaled{0.5, 1}, Scaled::normalise(1.0 - x * x), x);
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(both->value, 1.0);
  EXPECT_NEAR(both->derivative, 1.0, 1e-10);
  // An overflow in either the value or the derivative fails the whole pair.
  expect_failure(finish(Scaled{0.5, 1}, Scaled{0.5, 1030}, 0.5).error());
  expect_failure(finish(Scaled{0.5, 1030}, Scaled{0.5, 1}, 0.5).error());
}

TEST(FerrersBuildingBlocks, DoubleDoubleOneMinusSquareIsExact) {
  // hi + lo equals 1 - x^2 exactly; check with x = 1 - 2^-k, where
  // 1 - x^2 = 2^(1-k) - 2^(-2k) is representable.
  for (int k : {1, 5, 20, 26, 27, 40, 52}) {
    const double x = 1.0 - std::ldexp(1.0, -k);
    const DoubleDouble d = one_minus_square(x);
    // For k = 27, x^2 = 1 - 2^-26 + 2^-54, whose last bit a plain double drops; hi keeps the
    // rounded 1 - x*x and lo must restore 2^-54 exactly.
    const double exact = std::ldexp(1.0, 1 - k) - std::ldexp(1.0, -2 * k);
    EXPECT_EQ(d.hi + d.lo, exact) << k;
    EXPECT_EQ(d.hi, 1.0 - x * x) << k;
  }
}

TEST(FerrersBuildingBlocks, TablesAreExact) {
  for (std::size_t k = 0; k < inverse_factorial_count; ++k)
    EXPECT_TRUE(same_bits(INVERSE_FACTORIALS[k], inverse_factorials_exact[k])) << k;
  EXPECT_EQ(RGAMMA_COEFFICIENTS[0], 1.1283791670955126);  // 2/sqrt(pi)
  EXPECT_EQ(RGAMMA_COEFFICIENTS[20], -8.382343033451855e-14);
}

TEST(FerrersBuildingBlocks, ReciprocalGamma) {
  const double c0 = RGAMMA_COEFFICIENTS[0];
  // 1/Gamma(1.5) = 2/sqrt(pi), which is the first coefficient; 1/Gamma(0.5) = 1/sqrt(pi), its
  // half. Zero and negative integers are poles of Gamma, so the reciprocal is exactly 0.
  EXPECT_TRUE(same_bits(rgamma(1.5), c0));
  EXPECT_TRUE(same_bits(rgamma(0.5), c0 / 2.0));
  EXPECT_EQ(rgamma(0.0), 0.0);
  EXPECT_EQ(rgamma(-3.0), 0.0);
  EXPECT_EQ(rgamma(-60.0), 0.0);
  for (const auto& c : rgamma_cases) EXPECT_LT(relative_error(rgamma(c[0]), c[1]), 2e-14) << c[0];
}

TEST(FerrersBuildingBlocks, Digamma) {
  for (const auto& c : digamma_cases)
    EXPECT_LT(std::fabs(digamma(c[0]) - c[1]) / std::max(1.0, std::fabs(c[1])), 1e-15) << c[0];
  // psi(2 - f) - psi(1 + f) = 1 + (1 - pi^2/3) f + f^2 + O(f^3) near 0, by the cotangent
  // form for f <= 1/2. The rounding of c = pi f cot(pi f) is divided by f; the
  // callers multiply the step by f again.
  const double pi = std::numbers::pi;
  // The f values straddle the 1e-4 switch to the series and the 0.5 cotangent limit. The 3e-16 / f
  // term allows for c's rounding being divided by f: it is 3e-7 at f = 1e-9.
  for (double f : {1e-9, 1e-5, 0.1, 0.3, 0.5, 0.5000001, 0.7, 0.9999}) {
    const double c = pi * f / std::tan(pi * f);
    const double want = f < 1e-4 ? 1.0 + (1.0 - pi * pi / 3.0) * f + f * f : digamma(2.0 - f) - digamma(1.0 + f);
    EXPECT_NEAR(digamma_reflection_step(f, c), want, 1e-13 + 3e-16 / f) << f;
  }
}

TEST(FerrersBuildingBlocks, SinePower) {
  EXPECT_EQ(sine_power(0, 0.3, 1e-18), Scaled::normalise(1.0));
  // sine_power(k, hi, lo) is (hi + lo)^(k/2): k = 0 gives 1 and k = 2 gives 1 - x^2 itself, lo
  // included.
  EXPECT_EQ(sine_power(2, 0.3, 1e-18), Scaled::normalise(0.3 + 1e-18));
  for (double x : {0.1, 0.45, 0.5, 0.8, 0.999999}) {
    const DoubleDouble d = one_minus_square(x);
    const long double exact = (1.0L - static_cast<long double>(x)) * (1.0L + static_cast<long double>(x));
    for (std::uint32_t k : {1u, 3u, 4u, 5u, 6u, 17u, 64u, 130u}) {
      const Scaled s = sine_power(k, d.hi, d.lo);
      const long double want = std::pow(exact, static_cast<long double>(k) / 2.0L);
      const long double got = std::ldexp(static_cast<long double>(s.mantissa), s.exponent);
      EXPECT_LT(std::fabs(static_cast<double>((got - want) / want)), 1e-14) << x << " " << k;
      // The result stays normalised: the mantissa size is in [0.5, 1).
      EXPECT_GE(std::fabs(s.mantissa), 0.5);
      EXPECT_LT(std::fabs(s.mantissa), 1.0);
    }
  }
}

TEST(FerrersBuildingBlocks, GammaRatio) {
  EXPECT_EQ(gamma_ratio(0, false, 0, 3.3), Scaled::normalise(1.0));
  const double nu = 3.3;
  // The ratio for k has 2k factors from nu - k + 1 to nu + k; for k = 2 these are (nu + 2)(nu + 1)
  // nu (nu - 1).
  EXPECT_LT(relative_error(as_double(gamma_ratio(2, false, 0, nu)), (nu + 2) * (nu + 1) * nu * (nu - 1)), 1e-15);
  for (const auto& c : gamma_ratio_cases) {
    const Scaled g = gamma_ratio(c.k, false, 0, c.nu);
    EXPECT_LT(std::fabs(std::ldexp(g.mantissa, g.exponent - c.exponent) - c.mantissa), 1e-14) << c.k << " " << c.nu;
  }
  // Skipping factor j leaves out (nu - j + 1).
  const Scaled full = gamma_ratio(9, false, 0, 7.4);
  const Scaled skipped = gamma_ratio(9, true, 5, 7.4);
  // Skipping j = 5 at nu = 7.4 drops the factor 3.4, so scaling the skipped ratio by 3.4 must give
  // the full one.
  EXPECT_LT(relative_error(as_double(Scaled::scale(skipped, 7.4 - 5 + 1)), as_double(full)), 1e-15);
}

TEST(FerrersBuildingBlocks, SineOverGammaRatio) {
  const double pi = std::numbers::pi;
  // Nearest integer at or above k: the given sine over the full ratio.
  const Scaled g = gamma_ratio(3, false, 0, 4.6);
  // 4.6 rounds to 5, which is at least k = 3, so the result is exactly the given sine divided by
  // the ratio, exponent negated.
  EXPECT_EQ(sine_over_gamma_ratio(3, 4.6, 0.25), Scaled::normalise(0.25 / g.mantissa, -g.exponent));
  // Degree near an integer below k: the small factor nu - h cancels against the
  // sine; the given sine is not used.
  for (double nu : {2.00001, 1.99999, 2.0000000001, 2.3}) {
    const double h = std::round(nu);
    const double sine = (static_cast<int>(h) % 2 == 0 ? 1.0 : -1.0) * std::sin((nu - h) * pi);
    const double want = sine / as_double(gamma_ratio(4, false, 0, nu));
    EXPECT_LT(relative_error(as_double(sine_over_gamma_ratio(4, nu, NAN)), want), 1e-13) << nu;
  }
}

// ---------------------------------------------------------------------------
// The three routines

TEST(FerrersCentral, StartsFromTheValuesAtZero) {
  const double sqrt_pi = std::sqrt(std::numbers::pi);
  for (std::uint32_t mu : {0u, 1u, 4u}) {
    for (double nu : {0.3, 2.3, 7.5}) {
      const double m = mu;
      // p0 and d0 are the closed forms of the function and its derivative at x = 0, with 2^-mu
      // written as ldexp.
      const double p0 = sqrt_pi * std::ldexp(1.0, -static_cast<int>(mu)) /
                        (std::tgamma((nu + m) / 2 + 1) * std::tgamma((1 - nu + m) / 2));
      const double d0 = -2 * sqrt_pi * std::ldexp(1.0, -static_cast<int>(mu)) /
                        (std::tgamma((nu + m + 1) / 2) * std::tgamma((m - nu) / 2));
      const auto plain = central(mu, nu, 0.0, false);
      const auto both = central(mu, nu, 0.0, true);
      ASSERT_TRUE(plain.ok() && both.ok());
      EXPECT_LT(relative_error(as_double(plain->value), p0), 1e-14);
      // Without a derivative request the derivative is the zero Scaled, and the value does not
      // depend on the request.
      EXPECT_EQ(plain->derivative, Scaled{});
      EXPECT_EQ(both->value, plain->value);
      if (mu == 0) {
        EXPECT_LT(relative_error(as_double(both->derivative), d0), 1e-14);
      }
    }
  }
}

TEST(FerrersRoutines, SampleValuesThroughTheirRoutines) {
  // mpmath legenp(nu, m, x, type=2).
  const auto c = central(0, 2.3, 0.1, false);
  ASSERT_TRUE(c.ok());
  EXPECT_LT(relative_error(*finish(c->value), -0.46621637439722246), 1e-14);
  // value picks the central routine for m = 0 at x = 0.1, so the two results must be identical,
  // not merely close.
  EXPECT_EQ(*value(0, 2.3, 0.1), *finish(c->value));  // the entry routes here

  const auto r = regular(1, 25.5, 0.3);
  ASSERT_TRUE(r.ok());
  EXPECT_LT(relative_error(*finish(r->value), 0.0040739181857862071), 1e-14);
  EXPECT_LT(relative_error(*finish(r->derivative), -0.1140821486036576), 1e-14);
  // The entry with m = -1 returns exactly the regular routine's order-1 value at this point.
  EXPECT_EQ(*value(-1, 25.5, 0.3), *finish(r->value));

  struct Sample {
    int m;
    double nu;
    double y;
    double want;
  };
  for (const Sample& s : {Sample{0, 2.3, 0.8, 0.60493176079627255}, Sample{2, 3.3, 0.8, 1.6978187316553365},
                          Sample{-3, 5.7, 0.9, -0.0033175036237496539}, Sample{1, 2.3, 0.8, 0.41909340591929918},
                          Sample{1, 2.3, 0.3, 1.3236225838804628}, Sample{1, 0.7, 0.5, -0.99710135662099124}}) {
    const auto v = reflected(s.m, s.nu, s.y);
    ASSERT_TRUE(v.ok());
    EXPECT_LT(relative_error(*v, s.want), 1e-14) << s.nu << " " << s.m << " " << s.y;
    const auto both = reflected_with_derivative(s.m, s.nu, s.y);
    ASSERT_TRUE(both.ok());
    EXPECT_LT(relative_error(both->value, s.want), 1e-14);
    // Routing is checked only where nu is at least m and y > 0.5, where the entry must reach the
    // reflected routine at -y.
    if (s.nu >= s.m && s.y > 0.5) {
      EXPECT_EQ(*value(s.m, s.nu, -s.y), *v);  // beyond the central series: the entry routes here
    }
  }
}

TEST(FerrersReflected, OrdersAboveTheDegree) {
  // The angular functions return 0 here; the routine itself still has to be right.
  for (const auto& c : reflected_cases) {
    const auto v = reflected(c.m, c.nu, c.y);
    const auto both = reflected_with_derivative(c.m, c.nu, c.y);
    ASSERT_TRUE(v.ok() && both.ok()) << c.nu << " " << c.m << " " << c.y;
    EXPECT_LT(scaled_error(*v, c.value, c.derivative, c.nu, -c.y), 1e-12) << c.nu << " " << c.m << " " << c.y;
    // The combined routine must give the same value bits as the plain one.
    EXPECT_EQ(both->value, *v);
    EXPECT_LT(scaled_error(both->derivative, c.derivative, c.second, c.nu, -c.y), 1e-12)
        << c.nu << " " << c.m << " " << c.y;
  }
}

TEST(FerrersReflected, OrderZeroParts) {
  const double pi = std::numbers::pi;
  for (const auto& c : order_zero_cases) {
    const double whole = std::trunc(c.nu);
    const double f = c.nu - whole;
    // cf is pi f cot(pi f) for the fractional part f of nu, the same c that
    // digamma_reflection_step takes.
    const double cf = pi * f / std::tan(pi * f);
    const auto all = order_zero(OrderZeroKind::All, c.nu, c.y, cf);
    const auto with_b = order_zero(OrderZeroKind::WithSecondKindDerivative, c.nu, c.y, cf);
    const auto values = order_zero(OrderZeroKind::Values, c.nu, c.y, cf);
    ASSERT_TRUE(all.ok() && with_b.ok() && values.ok()) << c.nu << " " << c.y;
    // Floors of 0.1 keep the bound from becoming relative near zeros of a and b.
    const double scale = std::max({std::fabs(c.a), std::fabs(c.b), 0.1});
    const double scale_prime = std::max({std::fabs(c.a_prime), std::fabs(c.b_prime), 0.1});
    EXPECT_LT(std::fabs(all->a - c.a) / scale, 1e-12) << c.nu << " " << c.y;
    EXPECT_LT(std::fabs(all->b - c.b) / scale, 1e-12) << c.nu << " " << c.y;
    EXPECT_LT(std::fabs(all->a_prime - c.a_prime) / scale_prime, 1e-12) << c.nu << " " << c.y;
    EXPECT_LT(std::fabs(all->b_prime - c.b_prime) / scale_prime, 1e-12) << c.nu << " " << c.y;
    // Fewer tracked sums may stop earlier, but not far from the full result.
    EXPECT_LT(std::fabs(values->a - c.a) / scale, 1e-12);
    EXPECT_LT(std::fabs(values->b - c.b) / scale, 1e-12);
    EXPECT_LT(std::fabs(with_b->b_prime - c.b_prime) / scale_prime, 1e-12);
    // At y = 0.5, sqrt(0.25) = 0.5, so 3 / 1 - 0.5 = 2.5: degrees up to 2.5 take the log series
    // directly.
    if (c.nu <= 3.0 / (2.0 * std::sqrt((1.0 - c.y) / 2.0)) - 0.5) {
      // The series at the degree itself: unrequested parts are zero.
      EXPECT_EQ(values->a_prime, 0.0);
      EXPECT_EQ(values->b_prime, 0.0);
      EXPECT_EQ(with_b->a_prime, 0.0);
      const auto series = log_series(c.nu, c.y, cf);
      ASSERT_TRUE(series.ok());
      EXPECT_EQ(series->a, all->a);
      EXPECT_EQ(series->b_prime, all->b_prime);
    }
  }
}

// ---------------------------------------------------------------------------
// The entry pair against the mpmath table

TEST(FerrersValue, MatchesMpmathTable) {
  int checked = 0;
  for (const auto& c : ferrers_cases) {
    const auto v = value(c.m, c.nu, c.x);
    const auto both = value_with_derivative(c.m, c.nu, c.x);
    if (!c.value_finite) {
      ASSERT_FALSE(v.ok()) << c.nu << " " << c.m << " " << c.x;
      expect_failure(v.error());
    }
    if (!c.derivative_finite) {
      ASSERT_FALSE(both.ok()) << c.nu << " " << c.m << " " << c.x;
      expect_failure(both.error());
    }
    if (c.value_finite) {
      ASSERT_TRUE(v.ok()) << c.nu << " " << c.m << " " << c.x;
      if (c.derivative_finite) {
        // With a finite derivative the value is scored by scaled_error; without one there is no
        // slope, so a plain relative error is used.
        EXPECT_LT(scaled_error(*v, c.value, c.derivative, c.nu, c.x), 1e-12) << c.nu << " " << c.m << " " << c.x;
      } else {
        EXPECT_LT(relative_error(*v, c.value), 1e-12) << c.nu << " " << c.m << " " << c.x;
      }
    }
    if (c.derivative_finite) {
      ASSERT_TRUE(both.ok()) << c.nu << " " << c.m << " " << c.x;
      EXPECT_EQ(both->value, *v) << c.nu << " " << c.m << " " << c.x;
      EXPECT_LT(scaled_error(both->derivative, c.derivative, c.second, c.nu, c.x), 1e-12)
          << c.nu << " " << c.m << " " << c.x;
      ++checked;
    }
  }
  // Requires more than 1000 table rows to reach the full derivative check.
  EXPECT_GT(checked, 1000);
}

TEST(FerrersValue, DerivativeAgreesWithDifferencesAndTheDegreeRecurrence) {
  // (1 - x^2) P' = (nu + 1) x P - (nu - m + 1) P_{nu+1}^m, and central differences.
  struct Point {
    double nu;
    int m;
    double x;
  };
  for (const Point& p : {Point{2.3, 0, 0.1}, Point{3.7, -2, -0.45}, Point{12.25, 6, 0.8}, Point{33.6, -3, -0.97},
                         Point{64.5, 10, -0.3}, Point{99.9, -50, 0.62}, Point{7.00005, 1, -0.6}}) {
    const auto here = value_with_derivative(p.m, p.nu, p.x);
    const auto up = value(p.m, p.nu + 1.0, p.x);
    ASSERT_TRUE(here.ok() && up.ok());
    const double lhs = (1.0 - p.x * p.x) * here->derivative;
    const double rhs = (p.nu + 1.0) * p.x * here->value - (p.nu - p.m + 1.0) * *up;
    // The error is taken relative to the largest of the terms, since the two sides can cancel.
    const double size = std::max({std::fabs(lhs), std::fabs((p.nu + 1.0) * p.x * here->value), std::fabs(*up)});
    EXPECT_LT(std::fabs(lhs - rhs) / size, 1e-12) << p.nu << " " << p.m << " " << p.x;

    // h shrinks toward the endpoints so that x ± h stays inside (-1, 1): at x = -0.97, h = 3e-8.
    const double h = 1e-6 * (1.0 - std::fabs(p.x));
    const double difference = (*value(p.m, p.nu, p.x + h) - *value(p.m, p.nu, p.x - h)) / (2.0 * h);
    EXPECT_LT(scaled_error(difference, here->derivative, here->derivative, p.nu, p.x), 1e-6)
        << p.nu << " " << p.m << " " << p.x;
  }
}

TEST(FerrersValue, NegativeZeroCountsAsNonNegative) {
  for (int m : {0, 3, -5}) {
    const auto plus = value_with_derivative(m, 20.5, 0.0);
    const auto minus = value_with_derivative(m, 20.5, -0.0);
    ASSERT_TRUE(plus.ok() && minus.ok());
    // -0.0 takes the same branch as +0.0, so values and derivatives match bit for bit.
    EXPECT_TRUE(same_bits(plus->value, minus->value));
    EXPECT_TRUE(same_bits(plus->derivative, minus->derivative));
    EXPECT_TRUE(same_bits(*value(m, 20.5, -0.0), plus->value));
  }
}

TEST(FerrersErrors, OverflowDivergenceAndOrdersPastTheTable) {
  // About 1.7e574.
  expect_failure(value(120, 127.3, -0.999999).error());
  expect_failure(value_with_derivative(120, 127.3, -0.999999).error());
  // A NaN never satisfies the stopping rule: the budget runs out.
  expect_failure(central(0, 2.3, NAN, false).error());
  expect_failure(central(2, NAN, 0.1, true).error());
  expect_failure(regular(1, NAN, 0.5).error());
  expect_failure(regular(0, 2.3, NAN).error());
  expect_failure(log_series(2.3, NAN, 0.5).error());
  expect_failure(reflected(2, 5.5, NAN).error());
  expect_failure(reflected_with_derivative(0, 5.5, NAN).error());
  // Orders past the reciprocal-factorial table.
  expect_failure(regular(131, 0.5, 0.5).error());
  expect_failure(reflected(-131, 0.5, 0.5).error());
}

}  // namespace
}  // namespace quorix_core::special::ferrers
