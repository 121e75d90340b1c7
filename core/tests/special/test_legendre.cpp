/*
 * Checks the angular functions of kinds legendre, pi and tau: angular_value for values, and a
 * one-element AngularResidual for argument derivatives. Integer degrees are compared with
 * angular_cases and non-integer degrees with noninteger_cases, both compiled in from the included
 * data file. Further tests cover closed forms, exact zeros, values at x = +-1 and one-sided
 * differences there. Failures must carry a specific ErrorKind and message text, in a fixed order
 * of checks. The building blocks sine_power, legendre_factor_pair, polar_trig and
 * polarized_angular are checked against plain values, finite differences and the pi and tau kinds.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numbers>
#include <string>
#include <utility>

#include "special/angular_array.hpp"
#include "special/legendre.hpp"

namespace quorix_core::special::legendre {
namespace {

// Reference row: kind code, integer degree l, order m, complex argument, expected value, whether
// the derivative is finite, its value, and amplitudes that floor the error denominators.
struct AngularCase {
  std::uint8_t kind;
  int l;
  int m;
  Complex x;
  Complex value;
  bool derivative_finite;
  Complex derivative;
  double value_amplitude;
  double derivative_amplitude;
};

// Reference row for a real degree nu and a real argument x, with value and derivative.
struct NonIntegerCase {
  double nu;
  int m;
  double x;
  double value;
  double derivative;
};

#include "special/data/angular_table.inc"

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Requires both parts to match bit for bit, including the sign of zero.
bool same_bits(Complex a, Complex b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// |got - want| relative to the local amplitude of the function (|want| away
// from its zeros).
double relative_error(Complex got, Complex want, double amplitude) {
  const Complex d = got - want;
  // The denominator never falls below the amplitude, so near a zero the error is effectively
  // absolute: want = 1e-10 with amplitude 1 measures the raw difference.
  return abs(d) / std::fmax(abs(want), amplitude);
}

// Relative error allowed beyond `tolerance` by the conditioning of s = 1 - x^2
// itself: x^2 is rounded once, so s carries a relative error up to
// 2^-53 |x|^2 / |1 - x^2|, which sin^|m| and its derivatives raise to about
// (|m|/2 + 2) times that. It matters only close to x = +-1.
double s_conditioning(int m, Complex x) {
  const Complex s = Complex{1.0, 0.0} - x * x;
  // Example: m = 4, x = 0.999 gives |1 - x^2| = 0.002 and an allowance of 4 * 2^-53 * 0.998 /
  // 0.002, about 2.2e-13.
  return (std::abs(m) / 2.0 + 2.0) * 0x1p-53 * norm_sqr(x) / abs(s);
}

// The derivative of one element through a one-element record.
Result<Complex> derivative(std::uint8_t kind, double degree, double order, Complex x) {
  // Degrees, orders and arguments are passed as one-element lists; element 0 is differentiated.
  Result<AngularResidual> r = AngularResidual::create({degree}, {order}, {x}, kind);
  EXPECT_TRUE(r.ok());
  return r->argument_derivative(0);
}

void expect_error(const Error& error, ErrorKind kind, const std::string& text) {
  EXPECT_EQ(error.kind(), kind);
  EXPECT_EQ(error.text(), text);
}

// ---- Integer degrees against the explicit polynomial -----------------------------------

TEST(AngularValue, IntegerDegreesMatchThePolynomialOracle) {
  int compared = 0;
  for (const auto& c : angular_cases) {
    // Tolerance is looser for l > 40 and widened by the conditioning of 1 - x^2 near +-1.
    const double tolerance = (c.l > 40 ? 1e-12 : 1e-13) + s_conditioning(c.m, c.x);
    const std::string where = "kind " + std::to_string(c.kind) + " l " + std::to_string(c.l) + " m " +
                              std::to_string(c.m) + " x " + std::to_string(c.x.re) + "," + std::to_string(c.x.im);
    const Result<Complex> v = angular_value(c.kind, c.l, c.m, c.x);
    ASSERT_TRUE(v.ok()) << where;
    // An exactly zero reference requires an exactly zero result.
    if (c.value == Complex{}) {
      EXPECT_EQ(*v, Complex{}) << where;
    } else {
      EXPECT_LT(relative_error(*v, c.value, c.value_amplitude), tolerance) << where;
    }
    // Rows whose derivative is not finite are neither checked nor counted.
    if (!c.derivative_finite) continue;
    const Result<Complex> d = derivative(c.kind, c.l, c.m, c.x);
    ASSERT_TRUE(d.ok()) << where;
    if (c.derivative == Complex{}) {
      EXPECT_EQ(*d, Complex{}) << where;
    } else {
      EXPECT_LT(relative_error(*d, c.derivative, c.derivative_amplitude), tolerance) << where;
    }
    ++compared;
  }
  // More than 5500 rows must reach the derivative check.
  EXPECT_GT(compared, 5500);
}

TEST(AngularValue, NonIntegerDegreesMatchMpmath) {
  for (const auto& c : noninteger_cases) {
    const std::string where = "nu " + std::to_string(c.nu) + " m " + std::to_string(c.m) + " x " + std::to_string(c.x);
    // Near a zero of P the error is measured against sqrt(1 - x^2) |P'| / (nu + 1).
    const double scale = std::fmax(std::fabs(c.value), std::sqrt(1.0 - c.x * c.x) * std::fabs(c.derivative) / (c.nu + 1.0));
    const Result<Complex> v = angular_value(kind_legendre, c.nu, c.m, {c.x, 0.0});
    ASSERT_TRUE(v.ok()) << where;
    EXPECT_LT(std::fabs(v->re - c.value) / scale, 1e-12) << where;
    // The imaginary part must be exactly +0.0 for real input, not -0.0.
    EXPECT_TRUE(same_bits(Complex{0.0, v->im}, Complex{0.0, 0.0})) << where;
    const Result<Complex> d = derivative(kind_legendre, c.nu, c.m, {c.x, 0.0});
    ASSERT_TRUE(d.ok()) << where;
    // The derivative tolerance is scaled by (nu + 1) scale / (1 - x^2), matching the growth of P'
    // near the ends.
    const double derivative_scale = std::fmax(std::fabs(c.derivative), (c.nu + 1.0) * scale / (1.0 - c.x * c.x));
    EXPECT_LT(std::fabs(d->re - c.derivative) / derivative_scale, 1e-11) << where;
  }
}

// ---- Edge cases of the values ---------------------------------------------------------

TEST(AngularValue, ClosedFormsAndSigns) {
  // r = sqrt(1 - 0.25), so P_1^1(0.5) = -r, and P_1^-1 is r/2; at x = 2 the sine becomes +i sqrt
  // 3, giving -i sqrt 3.
  const double r = std::sqrt(0.75);
  const struct {
    std::uint8_t kind;
    double l, m;
    Complex x, want;
  } cases[] = {
      {kind_legendre, 1, 1, {0.5, 0.0}, {-r, 0.0}},
      {kind_legendre, 1, -1, {0.5, 0.0}, {r / 2, 0.0}},
      {kind_legendre, 1, 1, {2.0, 0.0}, {0.0, -std::sqrt(3.0)}},
      {kind_legendre, 2, 0, {0.3, 0.0}, {(3 * 0.09 - 1) / 2, 0.0}},
      {kind_legendre, 0, 0, {7.0, -2.0}, {1.0, 0.0}},
      {kind_pi, 5, 0, {0.3, 0.2}, {0.0, 0.0}},
      {kind_tau, 0, 0, {0.3, 0.0}, {0.0, 0.0}},
      {kind_tau, 1, 0, {0.6, 0.0}, {-0.8, 0.0}},
      {kind_pi, 1, 1, {0.6, 0.0}, {-1.0, 0.0}},
  };
  // Absolute tolerance 1e-15 on each part.
  for (const auto& c : cases) {
    const Result<Complex> v = angular_value(c.kind, c.l, c.m, c.x);
    ASSERT_TRUE(v.ok());
    EXPECT_NEAR(v->re, c.want.re, 1e-15) << int(c.kind) << " " << c.l << " " << c.m;
    EXPECT_NEAR(v->im, c.want.im, 1e-15) << int(c.kind) << " " << c.l << " " << c.m;
  }
}

TEST(AngularValue, TauOfOrderZeroIsTheOrderOneLegendreFunction) {
  for (int l = 0; l <= 9; ++l) {
    for (const Complex x : {Complex{0.3, 0.0}, Complex{-1.7, 0.4}, Complex{1.0, 0.0}}) {
      const Result<Complex> tau = angular_value(kind_tau, l, 0, x);
      const Result<Complex> p = angular_value(kind_legendre, l, 1, x);
      ASSERT_TRUE(tau.ok() && p.ok());
      // Bit equality: tau of order 0 and P_l^1 follow identical arithmetic.
      EXPECT_TRUE(same_bits(*tau, *p)) << l;
    }
  }
}

TEST(AngularValue, OrdersAboveTheDegreeGiveExactZero) {
  // Orders above degree 1, including huge values, the most negative int32 value and 2^32, must
  // give exact zero.
  const double orders[] = {2.0, -2.0, 129.0, 1e300, -1e300, -2147483648.0, 4294967296.0};
  // Kind code 7 is listed too and must also give exact zero at these orders.
  for (const std::uint8_t kind : {kind_legendre, kind_pi, kind_tau, std::uint8_t{7}}) {
    for (const double m : orders) {
      for (const Complex x : {Complex{0.3, 0.0}, Complex{1e300, 0.0}, Complex{-1e300, 1e300}}) {
        const Result<Complex> v = angular_value(kind, 1.0, m, x);
        ASSERT_TRUE(v.ok()) << m;
        EXPECT_TRUE(same_bits(*v, Complex{})) << int(kind) << " " << m;
        const Result<Complex> d = derivative(kind, 1.0, m, x);
        ASSERT_TRUE(d.ok()) << m;
        EXPECT_TRUE(same_bits(*d, Complex{})) << int(kind) << " " << m;
      }
    }
  }
  // The same for a non-integer degree, where x is not examined any further.
  for (const double x : {5.0, -3.0, 1.0, 1e300}) {
    for (const double m : {1.0, -1.0, 1e300, -2147483648.0}) {
      const Result<Complex> v = angular_value(kind_legendre, 0.5, m, {x, 0.0});
      ASSERT_TRUE(v.ok()) << x;
      EXPECT_TRUE(same_bits(*v, Complex{}));
      const Result<Complex> d = derivative(kind_legendre, 0.5, m, {x, 0.0});
      ASSERT_TRUE(d.ok()) << x;
      EXPECT_TRUE(same_bits(*d, Complex{}));
    }
  }
}

TEST(AngularValue, EveryKindIsFiniteAtTheEnds) {
  // The stride 1 + l/8 is 1 up to l = 7 and grows with l, sampling degrees up to 128.
  for (int l = 0; l <= 128; l += 1 + l / 8) {
    for (int m = -std::min(l, 4); m <= std::min(l, 4); ++m) {
      for (const double x : {1.0, -1.0}) {
        for (const std::uint8_t kind : {kind_legendre, kind_pi, kind_tau}) {
          const Result<Complex> v = angular_value(kind, l, m, {x, 0.0});
          ASSERT_TRUE(v.ok()) << l << " " << m;
          const int e = std::abs(m);
          // At x = +-1, P_l^m vanishes for m != 0, and pi and tau vanish for m = 0 and |m| >= 2;
          // only P_l^0 and pi, tau with |m| = 1 may be nonzero.
          const bool zero = (kind == kind_legendre && e != 0) || (kind != kind_legendre && e >= 2) ||
                            (kind == kind_pi && m == 0) || (kind == kind_tau && m == 0);
          if (zero) EXPECT_EQ(*v, Complex{}) << int(kind) << " " << l << " " << m << " " << x;
        }
      }
    }
  }
}

TEST(AngularValue, NonIntegerDegreeAtOne) {
  const Result<Complex> one = angular_value(kind_legendre, 2.5, 0.0, {1.0, 0.0});
  ASSERT_TRUE(one.ok());
  // P_nu^0(1) must be exactly 1.
  EXPECT_TRUE(same_bits(*one, Complex{1.0, 0.0}));
  for (const double m : {1.0, -1.0, 2.0, -2.0}) {
    const Result<Complex> zero = angular_value(kind_legendre, 2.5, m, {1.0, 0.0});
    ASSERT_TRUE(zero.ok());
    EXPECT_TRUE(same_bits(*zero, Complex{}));
  }
  // A real argument may carry a negative zero imaginary part.
  EXPECT_TRUE(angular_value(kind_legendre, 2.5, 0.0, {0.3, -0.0}).ok());
}

TEST(AngularValue, ErrorTextsInOrder) {
  // Messages are compared exactly against these library constants.
  const std::string domain = angular_domain_text;
  const std::string argument = noninteger_argument_text;
  const std::string interval = noninteger_interval_text;
  const struct {
    std::uint8_t kind;
    double degree, order;
    Complex x;
    std::string text;
  } cases[] = {
      {kind_legendre, 129.0, 0.0, {0.3, 0.0}, domain},
      {kind_legendre, 128.5, 0.0, {0.3, 0.0}, domain},
      {kind_legendre, -0.5, 0.0, {0.3, 0.0}, domain},
      {kind_legendre, nan, 0.0, {0.3, 0.0}, domain},
      {kind_legendre, inf, 0.0, {0.3, 0.0}, domain},
      {kind_legendre, 3.0, 1.5, {0.3, 0.0}, domain},
      {kind_legendre, 3.0, nan, {0.3, 0.0}, domain},
      {kind_legendre, 3.0, inf, {0.3, 0.0}, domain},
      {kind_legendre, 3.0, 1.0, {nan, 0.0}, domain},
      {kind_legendre, 3.0, 1.0, {0.3, inf}, domain},
      // A non-finite x is refused before the order is compared with the degree.
      {kind_legendre, 2.5, 5.0, {nan, 0.0}, domain},
      {kind_pi, 2.5, 0.0, {0.3, 0.0}, argument},
      {kind_tau, 2.5, 0.0, {0.3, 0.0}, argument},
      {kind_legendre, 2.5, 0.0, {0.3, 0.1}, argument},
      // The argument check comes before |m| > nu.
      {kind_legendre, 0.5, 3.0, {0.3, 0.1}, argument},
      {kind_legendre, 2.5, 0.0, {-1.0, 0.0}, interval},
      {kind_legendre, 2.5, 1.0, {1.5, 0.0}, interval},
      {kind_legendre, 2.5, -2.0, {1.0000001, 0.0}, interval},
  };
  // The value and the derivative must report the same kind and text for each rejected input.
  for (const auto& c : cases) {
    const Result<Complex> v = angular_value(c.kind, c.degree, c.order, c.x);
    ASSERT_FALSE(v.ok()) << c.degree << " " << c.order;
    expect_error(v.error(), ErrorKind::Invalid, c.text);
    const Result<Complex> d = derivative(c.kind, c.degree, c.order, c.x);
    ASSERT_FALSE(d.ok()) << c.degree << " " << c.order;
    expect_error(d.error(), ErrorKind::Invalid, c.text);
  }
  // Degree 128 with order -128 is accepted even for tau at a complex argument.
  EXPECT_TRUE(angular_value(kind_tau, 128.0, -128.0, {0.3, 0.2}).ok());
}

TEST(AngularValue, OverflowIsASpecialFunctionError) {
  // P_128 at x = 1e100 overflows and is reported as SpecialFunction, not Invalid.
  const Result<Complex> v = angular_value(kind_legendre, 128.0, 0.0, {1e100, 0.0});
  ASSERT_FALSE(v.ok());
  expect_error(v.error(), ErrorKind::SpecialFunction, "special-function evaluation failed: non-finite angular result");
  const Result<Complex> d = derivative(kind_tau, 128.0, 3.0, {1e100, 0.0});
  ASSERT_FALSE(d.ok());
  expect_error(d.error(), ErrorKind::SpecialFunction,
               "special-function evaluation failed: angular argument derivative is undefined or non-finite");
}

// ---- Derivatives at the ends ----------------------------------------------------------

TEST(AngularDerivative, IntegerDegreeClosedFormsAndFailures) {
  const Result<Complex> p10 = derivative(kind_legendre, 1.0, 0.0, {0.3, 0.7});
  ASSERT_TRUE(p10.ok());
  // The derivative of P_1 = x is exactly 1 for any x.
  EXPECT_EQ(*p10, Complex(1.0, 0.0));
  const Result<Complex> p11 = derivative(kind_legendre, 1.0, 1.0, {0.0, 0.0});
  ASSERT_TRUE(p11.ok());
  // d/dx P_1^1 = x / sqrt(1 - x^2), which is exactly 0 at x = 0.
  EXPECT_EQ(*p11, Complex{});
  const std::string undefined =
      "special-function evaluation failed: angular argument derivative is undefined or non-finite";
  const struct {
    std::uint8_t kind;
    double l, m, x;
  } failing[] = {
      {kind_legendre, 1, 1, 1.0}, {kind_legendre, 4, -1, -1.0}, {kind_pi, 3, 2, 1.0},
      {kind_tau, 3, 2, 1.0},      {kind_tau, 5, -2, -1.0},      {kind_tau, 2, 0, 1.0},
  };
  for (const auto& c : failing) {
    const Result<Complex> d = derivative(c.kind, c.l, c.m, {c.x, 0.0});
    ASSERT_FALSE(d.ok()) << int(c.kind) << " " << c.l << " " << c.m;
    expect_error(d.error(), ErrorKind::SpecialFunction, undefined);
  }
}

TEST(AngularDerivative, NonIntegerDegreeAtOne) {
  const double nu = 4.3;
  const Result<Complex> m0 = derivative(kind_legendre, nu, 0.0, {1.0, 0.0});
  ASSERT_TRUE(m0.ok());
  // At nu = 4.3 this is 2.15 * 5.3 = 11.395, and it must match exactly.
  EXPECT_EQ(m0->re, (nu * 0.5) * (nu + 1.0));
  const Result<Complex> m_minus2 = derivative(kind_legendre, nu, -2.0, {1.0, 0.0});
  ASSERT_TRUE(m_minus2.ok());
  EXPECT_EQ(m_minus2->re, -0.25);
  // -1/4 Gamma(nu + 3)/Gamma(nu - 1) = -1/4 (nu + 2)(nu + 1) nu (nu - 1).
  const Result<Complex> m2 = derivative(kind_legendre, nu, 2.0, {1.0, 0.0});
  ASSERT_TRUE(m2.ok());
  EXPECT_NEAR(m2->re, -0.25 * (nu + 2) * (nu + 1) * nu * (nu - 1), 1e-12);
  // For |m| >= 3 the derivative at 1 is exactly zero.
  for (const double m : {3.0, -3.0, 4.0}) {
    const Result<Complex> d = derivative(kind_legendre, nu, m, {1.0, 0.0});
    ASSERT_TRUE(d.ok());
    EXPECT_TRUE(same_bits(*d, Complex{}));
  }
  // Orders +-1 have an unbounded derivative at 1 and must fail.
  for (const double m : {1.0, -1.0}) {
    const Result<Complex> d = derivative(kind_legendre, nu, m, {1.0, 0.0});
    ASSERT_FALSE(d.ok());
    expect_error(d.error(), ErrorKind::SpecialFunction,
                 "special-function evaluation failed: non-finite real-degree Legendre result or derivative");
  }
  // The one-sided differences of the values agree with the closed forms.
  for (const double m : {0.0, 2.0, -2.0}) {
    // A one-sided difference with h = 1e-7 has O(h) error, hence the 1e-5 relative tolerance.
    const double h = 1e-7;
    const Result<Complex> at_one = angular_value(kind_legendre, nu, m, {1.0, 0.0});
    const Result<Complex> below = angular_value(kind_legendre, nu, m, {1.0 - h, 0.0});
    const Result<Complex> d = derivative(kind_legendre, nu, m, {1.0, 0.0});
    ASSERT_TRUE(at_one.ok() && below.ok() && d.ok());
    const double slope = (at_one->re - below->re) / h;
    EXPECT_NEAR(slope, d->re, 1e-5 * std::fmax(1.0, std::fabs(d->re))) << m;
  }
}

// ---- Building blocks ------------------------------------------------------------------

TEST(AngularBlocks, SinePowerJetsAtTheEnds) {
  for (const double x : {1.0, -1.0}) {
    const Jet<1> xj = Jet<1>::variable({x, 0.0}, 0);
    // sin^1 at +-1 has zero value and a non-finite tangent.
    const Jet<1> first = sine_power(1, xj);
    EXPECT_EQ(first.value, Complex{});
    EXPECT_FALSE(is_finite(first.tangents[0]));
    // sin^3 has a zero value and a zero tangent at the ends.
    EXPECT_TRUE(numerics::jet::is_zero(sine_power(3, xj)));
    const Jet<1> second = sine_power(2, xj);
    EXPECT_EQ(second.value, Complex{});
    // sin^2 = 1 - x^2, whose slope is -2x.
    EXPECT_EQ(second.tangents[0], Complex(-2.0 * x, 0.0));
  }
  // sin^n theta, with Im s = +0 for real x: sin theta = +i sqrt(x^2 - 1) beyond 1.
  EXPECT_EQ(sine_power(1, Complex{2.0, 0.0}), Complex(0.0, std::sqrt(3.0)));
  EXPECT_EQ(sine_power(1, Complex{-2.0, 0.0}), Complex(0.0, std::sqrt(3.0)));
  // sin^0 is exactly 1 even at x = 1e300.
  EXPECT_EQ(sine_power(0, Complex{1e300, 0.0}), Complex(1.0, 0.0));
  EXPECT_EQ(sine_power(5, Complex{1.0, 0.0}), Complex{});
}

TEST(AngularBlocks, SinePowerJetMatchesCentralDifferences) {
  const Complex x{0.35, -0.2};
  const Complex h{1e-6, 0.0};
  for (std::uint32_t n = 0; n <= 6; ++n) {
    const Jet<1> j = sine_power(n, Jet<1>::variable(x, 0));
    EXPECT_TRUE(same_bits(j.value, sine_power(n, x))) << n;
    // The central difference with h = 1e-6 has O(h^2) truncation error plus rounding of about
    // 1e-10, within the 1e-8 tolerance.
    const Complex diff = (sine_power(n, x + h) - sine_power(n, x - h)) * (1.0 / (2.0 * h.re));
    EXPECT_LT(abs(j.tangents[0] - diff), 1e-8) << n;
  }
}

TEST(AngularBlocks, FactorPairOnWideJetsCarriesEveryDirection) {
  // x = x0 + 0.5 a - 2 b: the tangents scale with the direction's coefficient.
  Jet<7> x = Jet<7>::constant({0.3, 0.4});
  x.tangents[2] = {0.5, 0.0};
  x.tangents[6] = {-2.0, 0.0};
  // The same factor pair on wide, one-tangent and plain arguments must share values bit for bit.
  const FactorPair<Jet<7>> wide = legendre_factor_pair(9, -3, x);
  const FactorPair<Jet<1>> one = legendre_factor_pair(9, -3, Jet<1>::variable({0.3, 0.4}, 0));
  const FactorPair<Complex> plain = legendre_factor_pair(9, -3, Complex{0.3, 0.4});
  EXPECT_TRUE(same_bits(wide.current.value, plain.current));
  EXPECT_TRUE(same_bits(wide.previous.value, plain.previous));
  EXPECT_TRUE(same_bits(one.current.value, plain.current));
  EXPECT_LT(abs(wide.current.tangents[2] - one.current.tangents[0] * 0.5), 1e-13 * abs(one.current.tangents[0]));
  EXPECT_LT(abs(wide.current.tangents[6] + one.current.tangents[0] * 2.0), 1e-13 * abs(one.current.tangents[0]));
  // Direction 0 is not used by x, so its tangent must be exactly zero.
  EXPECT_EQ(wide.current.tangents[0], Complex{});
  // Two zeros below the order, a zero second member at l = |m|.
  const FactorPair<Complex> below = legendre_factor_pair(2, 3, Complex{0.3, 0.0});
  EXPECT_EQ(below.current, Complex{});
  EXPECT_EQ(below.previous, Complex{});
  const FactorPair<Complex> start = legendre_factor_pair(3, 3, Complex{0.3, 0.0});
  // At l = |m| = 3 the factor is -15, that is -(2m - 1)!!; for P_2^-2 it is 3/24 = 1/8, as checked
  // next.
  EXPECT_EQ(start.current, Complex(-15.0, 0.0));
  EXPECT_EQ(start.previous, Complex{});
  EXPECT_EQ(legendre_factor_pair(2, -2, Complex{0.3, 0.0}).current, Complex(0.125, 0.0));
  // The most negative order, whose negation overflows, and a negative degree are beyond every degree.
  for (const auto [l, m] : {std::pair{128, std::numeric_limits<std::int32_t>::min()}, std::pair{-1, 0}}) {
    const FactorPair<Complex> none = legendre_factor_pair(l, m, Complex{0.3, 0.0});
    EXPECT_EQ(none.current, Complex{});
    EXPECT_EQ(none.previous, Complex{});
    EXPECT_EQ(angular_legendre(l, m, 0, Complex{0.3, 0.0}), Complex{});
  }
  // Two and three tangents build too.
  EXPECT_TRUE(same_bits(legendre_factor_pair(9, 2, Jet<2>::variable({0.3, 0.4}, 1)).current.value,
                        legendre_factor_pair(9, 2, Complex{0.3, 0.4}).current));
  EXPECT_TRUE(same_bits(legendre_factor_pair(9, 2, Jet<3>::variable({0.3, 0.4}, 2)).current.value,
                        legendre_factor_pair(9, 2, Complex{0.3, 0.4}).current));
}

TEST(AngularBlocks, PolarTrig) {
  // theta carries three tangent directions: 1, i and 2 - 3i.
  auto at = [](double a, double b) {
    Jet<3> theta = Jet<3>::constant({a, b});
    theta.tangents = {Complex{1.0, 0.0}, Complex{0.0, 1.0}, Complex{2.0, -3.0}};
    return polar_trig(theta);
  };
  const double pi = std::numbers::pi;
  const struct {
    double a;
    double sign;  // of the sine tangents relative to theta'
  } multiples[] = {{0.0, 1.0}, {-0.0, 1.0}, {pi, -1.0}, {-pi, 1.0}};
  // At each listed multiple of pi the sine is exactly +0, and its tangents carry the listed sign
  // times theta's tangents.
  for (const auto& c : multiples) {
    const auto [cosine, sine] = at(c.a, 0.0);
    EXPECT_TRUE(same_bits(sine.value, Complex{})) << c.a;
    EXPECT_EQ(cosine.value.re, std::cos(c.a));
    EXPECT_EQ(sine.tangents[0], Complex(c.sign, 0.0)) << c.a;
    EXPECT_EQ(sine.tangents[2], Complex(2.0 * c.sign, -3.0 * c.sign)) << c.a;
  }
  EXPECT_EQ(at(pi, 0.0).first.value.re, -1.0);
  // A real angle with a negative sine: the sine is turned positive with its tangents.
  const auto [c4, s4] = at(4.0, 0.0);
  EXPECT_EQ(s4.value.re, -std::sin(4.0));
  EXPECT_GT(s4.value.re, 0.0);
  EXPECT_EQ(s4.tangents[0].re, -std::cos(4.0));
  EXPECT_EQ(c4.tangents[0].re, -std::sin(4.0));
  // A complex angle: the tangents are the derivatives of cos and sin.
  const double a = 0.7, b = -0.4;
  const auto [c, s] = at(a, b);
  // cos(a + ib) = cos a cosh b - i sin a sinh b, and the imaginary part of sin(a + ib) is cos a
  // sinh b.
  EXPECT_NEAR(c.value.re, std::cos(a) * std::cosh(b), 1e-15);
  EXPECT_NEAR(s.value.im, std::cos(a) * std::sinh(b), 1e-15);
  const Complex cos_slope{-std::sin(a) * std::cosh(b), -std::cos(a) * std::sinh(b)};
  EXPECT_LT(abs(c.tangents[2] - cos_slope * Complex{2.0, -3.0}), 1e-15);
  EXPECT_LT(abs(s.tangents[1] - Complex{std::cos(a) * std::cosh(b), -std::sin(a) * std::sinh(b)} * Complex{0.0, 1.0}),
            1e-15);
}

TEST(AngularBlocks, PolarizedAngularPicksPiAndTau) {
  const double theta = 0.9;
  const Complex c{std::cos(theta), 0.0};
  const Complex s{std::sin(theta), 0.0};
  for (const int l : {1, 2, 5, 12}) {
    for (int m = -l; m <= l; ++m) {
      const Complex pi = *angular_value(kind_pi, l, m, c);
      const Complex tau = *angular_value(kind_tau, l, m, c);
      // The tiny 1e-300 keeps the tolerance positive when pi and tau are both zero.
      const double tolerance = 1e-13 * (abs(pi) + abs(tau) + 1e-300);
      // Without helicity, equal p and q select tau and different p and q select pi.
      EXPECT_LT(abs(polarized_angular(l, m, c, s, 1, 1, false) - tau), tolerance) << l << " " << m;
      EXPECT_LT(abs(polarized_angular(l, m, c, s, 0, 0, false) - tau), tolerance) << l << " " << m;
      EXPECT_LT(abs(polarized_angular(l, m, c, s, 0, 1, false) - pi), tolerance) << l << " " << m;
      EXPECT_LT(abs(polarized_angular(l, m, c, s, 1, 0, false) - pi), tolerance) << l << " " << m;
      // Helicity: the partner's q gives the sign of pi, whatever p is.
      EXPECT_LT(abs(polarized_angular(l, m, c, s, 0, 1, true) - (tau + pi)), tolerance) << l << " " << m;
      EXPECT_LT(abs(polarized_angular(l, m, c, s, 1, 0, true) - (tau - pi)), tolerance) << l << " " << m;
    }
  }
  // The caller's sin theta is used as given: the other root flips tau_l^0.
  const Complex flipped = polarized_angular(3, 0, c, -s, 0, 0, false);
  // With -s passed as the sine, tau_3^0 comes out negated.
  EXPECT_LT(abs(flipped + *angular_value(kind_tau, 3, 0, c)), 1e-14);
}

}  // namespace
}  // namespace quorix_core::special::legendre
