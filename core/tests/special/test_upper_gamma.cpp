/*
 * Checks upper_gamma, the upper incomplete gamma function of a real degree and complex argument,
 * against mpmath and scipy tables and against closed forms and symmetries. The branch on the
 * negative real axis is chosen by the sign of the zero imaginary part. Several tests compare
 * upper_gamma bit for bit with one of its routes: the continued fraction, the power series, the
 * Kummer series and the degree recurrence. This pins down which route serves a given (s, z).
 * ScaledGammaLadder, which steps x^(-s) Gamma(s, x) down one degree per call, is checked against
 * fresh seeds, limits at zero and its re-seeding at degree 2.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

#include "special/faddeeva.hpp"
#include "special/integrals/gamma.hpp"

namespace quorix_core::special::integrals::gamma {
namespace {

// One mpmath reference: degree s, argument x + iy and the expected real and imaginary parts.
struct GammaCase {
  double s, x, y, re, im;
};
constexpr GammaCase mpmath_table[] = {
#include "special/data/upper_gamma_table.inc"
};

struct RealGammaCase {
  double s, x, value;
};
constexpr RealGammaCase scipy_table[] = {
#include "special/data/upper_gamma_scipy.inc"
};

// Error as a modulus relative to the expected modulus. A zero expected value gives inf or NaN, so
// such a case fails any finite bound.
double relative_error(Complex got, Complex want) {
  return std::hypot(got.re - want.re, got.im - want.im) / std::hypot(want.re, want.im);
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }
// Both parts must match in their bytes, signs of zero included.
bool same_bits(Complex a, Complex b) { return same_bits(a.re, b.re) && same_bits(a.im, b.im); }

TEST(UpperGamma, MatchesMpmathOnBothSidesOfTheCut) {
  for (const GammaCase& c : mpmath_table) {
    const Complex got = upper_gamma(c.s, {c.x, c.y});
    // The sign is taken with signbit, so a -0 imaginary part prints as " - 0" and the two sides of
    // the cut stay distinguishable in the message.
    EXPECT_LE(relative_error(got, {c.re, c.im}), 1e-12)
        << "s = " << c.s << ", z = " << c.x << (std::signbit(c.y) ? " - " : " + ") << std::fabs(c.y)
        << "i: got " << got.re << " + " << got.im << "i";
  }
}

TEST(UpperGamma, MatchesScipyForRealArguments) {
  for (const RealGammaCase& c : scipy_table) {
    const Complex got = upper_gamma(c.s, {c.x, 0.0});
    EXPECT_LE(relative_error(got, {c.value, 0.0}), 1e-12) << "s = " << c.s << ", x = " << c.x;
  }
}

TEST(UpperGamma, ConjugateArgumentGivesConjugateValue) {
  // Steps of 0.5 are exact in binary, so s hits every half-integer from -40 to 40.
  for (double s = -40.0; s <= 40.0; s += 0.5)
    for (double x : {-50.0, -3.0, -0.5, 0.0, 0.2, 2.0, 5.0, 30.0})
      for (double y : {0.0, 1e-3, 0.7, 4.0, 25.0}) {
        const Complex a = upper_gamma(s, {x, y});
        const Complex b = upper_gamma(s, {x, -y});
        // Uses == rather than bytes, so a zero imaginary part passes whatever its sign.
        EXPECT_TRUE(a.re == b.re && a.im == -b.im) << s << " " << x << " " << y;
      }
}

TEST(UpperGamma, ZeroArgumentGivesGammaOrInfinity) {
  for (const Complex zero : {Complex{0.0, 0.0}, Complex{-0.0, -0.0}, Complex{0.0, -0.0}}) {
    // At z = 0 the function is the complete gamma: 4! = 24 for s = 5.
    EXPECT_EQ(upper_gamma(5.0, zero), Complex(24.0, 0.0));
    EXPECT_EQ(upper_gamma(0.5, zero), Complex(std::tgamma(0.5), 0.0));
    // Every degree at or below zero, integer or not, gives a real infinity at the origin.
    for (double s : {0.0, -1.0, -0.5, -128.0}) EXPECT_EQ(upper_gamma(s, zero), Complex(INFINITY, 0.0));
  }
}

TEST(UpperGamma, ClosedFormsOfDegreesTwoAndOneHalf) {
  for (const Complex z : {Complex{0.3, -0.2}, Complex{-7.0, 3.0}, Complex{3.0, 40.0}, Complex{-60.0, -0.0}}) {
    const Complex e = numerics::exp(Complex{-z.re, -z.im});
    // Degree 2 must produce exactly the bytes of (1 + z) e^(-z) computed in this order, not just a
    // close value.
    EXPECT_TRUE(same_bits(upper_gamma(2.0, z), Complex{1.0 + z.re, z.im} * e));
    const Complex erfc_root = faddeeva::erfc(numerics::complex_sqrt(z));
    // Degree 1/2 is checked against a fixed constant times erfc(sqrt z) from the Faddeeva
    // routines, to 1e-14.
    EXPECT_LE(relative_error(upper_gamma(0.5, z), 1.7724538509055159 * erfc_root), 1e-14) << z.re << " " << z.im;
  }
  // Inside the continued-fraction region the closed form still holds to rounding.
  const Complex z{6.0, 1.0};
  // Here 1 + z = 7 + i and e^(-z) = exp(-6 - i).
  const Complex closed = Complex{7.0, 1.0} * numerics::exp(Complex{-6.0, -1.0});
  EXPECT_LE(relative_error(upper_gamma(2.0, z), closed), 1e-14);
}

TEST(UpperGamma, NegativeAxisPicksTheSheetBySignOfZero) {
  // E1(-x +- 0i) = -Ei(x) -+ i pi; the continued fraction serves x >= 40 and the
  // imaginary part is set exactly.
  for (double x : {40.0, 45.0, 100.0, 700.0}) {
    const Complex above = upper_gamma(0.0, {-x, 0.0});
    const Complex below = upper_gamma(0.0, {-x, -0.0});
    // The imaginary part is exactly -pi above the axis and +pi below, not an approximation.
    EXPECT_EQ(above.im, -std::numbers::pi) << x;
    EXPECT_EQ(below.im, std::numbers::pi) << x;
    // The real part does not depend on the sheet.
    EXPECT_EQ(above.re, below.re);
  }
  EXPECT_LE(std::fabs(upper_gamma(0.0, {-40.0, 0.0}).re / -6039718263611241.5 - 1.0), 1e-13);  // -Ei(40)
  // Half-integer degrees: sqrt(-4 +- 0i) = +-2i.
  const Complex above = upper_gamma(0.5, {-4.0, 0.0});
  const Complex below = upper_gamma(0.5, {-4.0, -0.0});
  // The two sheets give conjugate values here.
  EXPECT_TRUE(above.re == below.re && above.im == -below.im);
  EXPECT_LT(above.im, 0.0);  // Gamma(1/2, -4 + 0i) = sqrt(pi) (1 - i erfi(2))
}

TEST(UpperGamma, DegreeFarBelowTheSeedTakesDirectRoutes) {
  // Growth test passes 10: x + |z| > 1 takes the continued fraction, else the power series.
  const Complex i10{0.0, 10.0};
  const ContinuedFraction cf = continued_fraction(-20.0, i10);
  ASSERT_TRUE(cf.converged);
  // Traced for s = -20, z = 10i: log|z| = log 10, arg z = atan2(10, 0), and -z adds -10 to the
  // imaginary exponent. So factor = z^s e^(-z), and the result must be exactly cf.h times it.
  const Complex factor = numerics::exp(Complex{-20.0 * std::log(10.0), -20.0 * std::atan2(10.0, 0.0) - 10.0});
  EXPECT_TRUE(same_bits(upper_gamma(-20.0, i10), cf.h * factor));
  // At z = -30, x + |z| = -30 + 30 = 0, which is not above 1, so the power series is used on both
  // sheets.
  EXPECT_TRUE(same_bits(upper_gamma(-20.0, {-30.0, 0.0}), gamma_series(-20.0, {-30.0, 0.0}).value));
  EXPECT_TRUE(same_bits(upper_gamma(-20.0, {-30.0, -0.0}), gamma_series(-20.0, {-30.0, -0.0}).value));
}

TEST(UpperGamma, RejectedRecurrenceFallsBackToKummer) {
  for (const auto& [s, z] : {std::pair{40.0, Complex{-10.0, 22.0}}, std::pair{100.5, Complex{32.5, 50.75}}}) {
    // For these pairs the recurrence is not accepted, so upper_gamma must return the Kummer value
    // itself.
    const BoundedValue kummer = gamma_kummer(s, z);
    EXPECT_TRUE(same_bits(upper_gamma(s, z), kummer.value)) << s;
    // The reported bound is at least the value's own modulus.
    EXPECT_GE(kummer.bound, std::hypot(kummer.value.re, kummer.value.im));
  }
}

TEST(UpperGamma, SeriesAndKummerAgreeWithTheRecurrence) {
  // Where the recurrence is accepted the two series agree with it to their bounds.
  for (const auto& [s, z] : {std::pair{3.0, Complex{0.5, 0.5}}, std::pair{7.5, Complex{-2.0, 1.0}},
                             std::pair{-3.0, Complex{0.2, -0.1}}, std::pair{-2.5, Complex{-0.4, 0.3}}}) {
    const Complex reference = upper_gamma(s, z);
    const BoundedValue series = gamma_series(s, z);
    // The absolute tolerance scales with the series' bound and, more weakly, with the size of the
    // result.
    EXPECT_LE(std::hypot(series.value.re - reference.re, series.value.im - reference.im),
              1e-14 * series.bound + 1e-15 * std::hypot(reference.re, reference.im))
        << s;
    // Kummer is compared only for positive degrees.
    if (s > 0.0) {
      const BoundedValue kummer = gamma_kummer(s, z);
      EXPECT_LE(relative_error(kummer.value, reference), 1e-13) << s;
    }
  }
}

TEST(UpperGamma, ContinuedFractionReportsNonConvergence) {
  // Legendre's fraction settles slowly next to the negative axis: 1000 steps are not enough.
  EXPECT_FALSE(continued_fraction(0.0, {-5.0, 0.0}).converged);
  const ContinuedFraction cf = continued_fraction(2.5, {8.0, -3.0});
  EXPECT_TRUE(cf.converged);
}

TEST(UpperGamma, HalfPowerOnThePrincipalBranch) {
  // Power zero gives exactly 1.
  EXPECT_EQ(half_power({3.0, -2.0}, 0.0), Complex(1.0, 0.0));
  // An integer power gives exactly the bytes of repeated multiplication.
  EXPECT_EQ(half_power({3.0, -2.0}, 3.0), Complex(3.0, -2.0) * Complex(3.0, -2.0) * Complex(3.0, -2.0));
  // The sign of the zero imaginary part selects the root: +2i above the axis, -2i below.
  EXPECT_EQ(half_power({-4.0, 0.0}, 0.5), Complex(0.0, 2.0));
  EXPECT_EQ(half_power({-4.0, -0.0}, 0.5), Complex(0.0, -2.0));
  // (-4 + 0i)^(-3/2) = 4^(-3/2) e^(-3 i pi/2) = i/8; the root is of z, not of 1/z.
  const Complex p = half_power({-4.0, 0.0}, -1.5);
  EXPECT_NEAR(p.re, 0.0, 1e-17);
  EXPECT_EQ(p.im, 0.125);
  // The scaled reciprocal keeps huge arguments finite.
  const Complex q = half_power({1e300, 1e300}, -1.0);
  // A plain 1/z of an argument this large could underflow or overflow in the modulus; here each
  // part must come out near 0.5e-300 in size.
  EXPECT_NEAR(q.re, 0.5e-300, 1e-315);
  EXPECT_NEAR(q.im, -0.5e-300, 1e-315);
  // Beyond a 32-bit count: no undefined conversion; unit modulus stays unit.
  const Complex u = half_power({0.6, 0.8}, 1e10 + 0.5);
  EXPECT_NEAR(std::hypot(u.re, u.im), 1.0, 1e-5);
  EXPECT_TRUE(std::isnan(half_power({1.0, 1.0}, NAN).re));
}

TEST(UpperGamma, NonFiniteInputsPropagateWithoutHanging) {
  EXPECT_TRUE(numerics::is_nan(upper_gamma(3.0, {NAN, 0.0})));
  EXPECT_TRUE(numerics::is_nan(upper_gamma(-3.5, {1.0, NAN})));
  EXPECT_TRUE(numerics::is_nan(upper_gamma(NAN, {1.0, 1.0})));
  // A degree of 1e300 with a finite argument yields NaN.
  EXPECT_TRUE(numerics::is_nan(upper_gamma(1e300, {1.0, 1.0})));
  EXPECT_TRUE(numerics::is_nan(gamma_series(2.0, {NAN, 1.0}).value));
  // The series at a huge argument returns a non-finite value rather than looping.
  EXPECT_FALSE(numerics::is_finite(gamma_series(2.0, {1e300, 1.0}).value));
}

// Fills every field the ladder reads. abs_x and exp_neg_x must match x, because the ladder takes
// them as given rather than recomputing them.
ScaledGammaLadder make_ladder(double degree, Complex x, bool other_sheet) {
  ScaledGammaLadder ladder;
  ladder.degree = degree;
  ladder.x = x;
  ladder.abs_x = std::hypot(x.re, x.im);
  ladder.exp_neg_x = numerics::exp(Complex{-x.re, -x.im});
  ladder.other_sheet = other_sheet;
  return ladder;
}

TEST(ScaledGammaLadder, RunsMatchFreshSeedsOnBothSheets) {
  // 200 degrees down from the start: the arguments put the run through the
  // upward region (|s| < |x|, cached look-ahead) and the downward region.
  const Complex arguments[] = {{0.5, 0.3}, {30.0, 40.0}, {-20.0, 5.0}, {0.0, 150.0},
                               {-3.0, 0.0}, {-3.0, -0.0}, {60.0, -1.0}, {-80.0, -50.0}};
  for (double start : {100.0, 100.5})
    for (const Complex x : arguments)
      for (bool other_sheet : {false, true}) {
        // Only half-integer starts are run on the other sheet.
        if (other_sheet && start == std::floor(start)) continue;  // the other sheet is for half-integers
        ScaledGammaLadder ladder = make_ladder(start, x, other_sheet);
        std::size_t largest_cache = 0;
        for (int i = 0; i < 200; ++i) {
          const double s = ladder.degree;
          // Returns the value at the current degree and then lowers the degree by one. So got
          // belongs to s, and the degree afterwards is s - 1.
          const Complex got = ladder.next_lower();
          EXPECT_EQ(ladder.degree, s - 1.0);
          largest_cache = std::max(largest_cache, ladder.cache.size());
          // seed(s) computes the value afresh, without the run's history.
          const Complex fresh = ladder.seed(s);
          ASSERT_TRUE(numerics::is_finite(fresh));
          EXPECT_LE(relative_error(got, fresh), 1e-12)
              << "start " << start << ", x = " << x.re << " + " << x.im << "i, s = " << s << ", sheet "
              << other_sheet;
        }
        // The look-ahead cache never holds more than 16 values. When |x| > 20 it reaches 16; -20 +
        // 5i has a modulus of about 20.6 and counts.
        EXPECT_LE(largest_cache, 16u);
        if (ladder.abs_x > 20.0) {
          EXPECT_EQ(largest_cache, 16u);
        }
      }
}

TEST(ScaledGammaLadder, SeedsAgreeWithTheScaledFunction) {
  // x^(-s) Gamma(s, x) from mpmath, also where x^s alone leaves the double range
  // (the continued fraction takes over), and on the other sheet.
  struct Case {
    double s;
    Complex x;
    bool other_sheet;
    Complex want;
  };
  const Case cases[] = {
      // mpmath: gammainc(s, x) / x**s
      {3.0, {2.0, 1.0}, false, {-0.030123016106904116, -0.12742072790750486}},
      {-300.0, {400.0, 10.0}, false, {-2.272085954790424e-177, 1.5196558681042496e-177}},
      // mpmath: (gammainc(s, x) - 2 gamma(s)) / x**s
      {2.5, {-1.0, 0.5}, true, {-1.6938890489356788, 0.7092336978082195}},
  };
  for (const Case& c : cases) {
    ScaledGammaLadder ladder = make_ladder(c.s, c.x, c.other_sheet);
    EXPECT_LE(relative_error(ladder.seed(c.s), c.want), 1e-13) << c.s;
  }
}

TEST(ScaledGammaLadder, ZeroArgumentGivesTheLimits) {
  ScaledGammaLadder ladder = make_ladder(3.0, {0.0, 0.0}, false);
  for (double s = 3.0; s >= -5.0; s -= 1.0) {
    const Complex v = ladder.next_lower();
    // At x = 0 each degree from 3 down to 0 gives infinity, and each negative degree gives -1/s.
    // For example, s = -2 gives 0.5.
    const Complex want = s < 0.0 ? Complex(-1.0 / s, 0.0) : Complex(INFINITY, 0.0);
    EXPECT_EQ(v, want) << s;
  }
  // No look-ahead is cached at a zero argument.
  EXPECT_TRUE(ladder.cache.empty());
  // -1/(-2.5) = 0.4, with both zero parts negative.
  EXPECT_EQ(make_ladder(-2.5, {-0.0, -0.0}, false).next_lower(), Complex(0.4, 0.0));
}

TEST(ScaledGammaLadder, DegreeTwoIsReseededInADownwardRun) {
  const Complex x{0.5, 0.3};
  ScaledGammaLadder ladder = make_ladder(9.0, x, false);
  // Seven calls, from degree 9 to 3, leave the degree-3 value in previous and the degree at 2.
  for (double s = 9.0; s > 2.0; s -= 1.0) ladder.next_lower();
  const Complex above = *ladder.previous;
  const Complex at_two = ladder.next_lower();
  EXPECT_TRUE(same_bits(at_two, ladder.seed(2.0)));
  // The closed form (1 + x) e^(-x) / x^2, not the recurrence from degree 3.
  EXPECT_LE(relative_error(at_two, numerics::ratio(Complex{1.5, 0.3} * ladder.exp_neg_x, x * x)), 1e-15);
  // The scaled recurrence f(s) = (x f(s+1) - e^(-x)) / s at s = 2 agrees only to 1e-13, while the
  // seed matches the closed form to 1e-15.
  EXPECT_LE(relative_error(at_two, (x * above - ladder.exp_neg_x) / 2.0), 1e-13);
  // The run goes on downward from the re-seeded value.
  EXPECT_TRUE(same_bits(ladder.next_lower(), x * at_two - ladder.exp_neg_x));
}

}  // namespace
}  // namespace quorix_core::special::integrals::gamma
