/*
 * Checks the library's complex square root, scaled division, exponential and integer power against
 * hand-worked values, against std::sqrt on std::complex, and against repeated multiplication.
 * Special values are compared bit for bit through same, so a root with the wrong sign of zero
 * fails. Random arguments use a fixed seed, so every run repeats the same 20000 trials.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <random>

#include "numerics/complex.hpp"

namespace quorix_core::numerics {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Same bits, so signed zeros and NaN compare as intended.
bool same(double a, double b) {
  // Two NaNs count as equal whatever their sign or payload bits, which memcmp alone would tell
  // apart; every other pair must match bit for bit, so 0.0 and -0.0 differ.
  if (std::isnan(a) && std::isnan(b)) return true;
  return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(ComplexSqrt, SpecialValuesTable) {
  const struct {
    Complex z, root;
  } cases[] = {
      {{3.0, 4.0}, {2.0, 1.0}},
      {{-3.0, 4.0}, {1.0, 2.0}},
      {{-3.0, -4.0}, {1.0, -2.0}},
      {{-4.0, 0.0}, {0.0, 2.0}},
      {{-4.0, -0.0}, {0.0, -2.0}},
      {{0.0, -0.0}, {0.0, -0.0}},
      {{-0.0, 0.0}, {0.0, 0.0}},
      {{nan, 0.0}, {nan, 0.0}},
      {{nan, 1.0}, {nan, nan}},
      {{0.0, inf}, {inf, inf}},
      {{-inf, 1.0}, {inf, inf}},
      {{4.0, 0.0}, {2.0, 0.0}},
  };
  // The table pins branch choices: the root's real part is non-negative and its imaginary part
  // carries the input's imaginary sign, zero included, so (-4, -0) gives (0, -2) while (-4, +0)
  // gives (0, 2); (3, 4) gives (2, 1) because (2+i)^2 = 3+4i.
  for (const auto& c : cases) {
    const Complex r = complex_sqrt(c.z);
    EXPECT_TRUE(same(r.re, c.root.re) && same(r.im, c.root.im))
        << "sqrt(" << c.z.re << ", " << c.z.im << ") = (" << r.re << ", " << r.im << ")";
  }
}

TEST(ComplexSqrt, RescalesTinyAndHugeArguments) {
  // Squaring 1e-200 or 1e200 gives about 1e-400 or 1e400, outside double range, so an unscaled
  // modulus would become zero or infinity; the exact equality requires the result to be the root
  // of (1, 1) times sqrt(s) to the bit.
  for (double s : {1e-200, 1e200}) {
    const Complex unit = complex_sqrt({1.0, 1.0});
    const Complex r = complex_sqrt({s, s});
    EXPECT_EQ(r.re, unit.re * std::sqrt(s));
    EXPECT_EQ(r.im, unit.im * std::sqrt(s));
  }
}

// Number of doubles between a and b (same sign assumed).
std::int64_t ulp_distance(double a, double b) {
  std::int64_t ia, ib;
  std::memcpy(&ia, &a, sizeof a);
  std::memcpy(&ib, &b, sizeof b);
  // For doubles of one sign the bit patterns read as integers are ordered like the values, so
  // their difference counts the representable doubles between them; across signs the count means
  // nothing.
  return ia > ib ? ia - ib : ib - ia;
}

// Both roots are off the exact value by at most about an ulp, so they may
// straddle it: at most 2 ulps apart, and within one ulp nearly always.
TEST(ComplexSqrt, AgreesWithLibmToTheLastBits) {
  std::mt19937_64 rng(12345);
  int beyond_one_ulp = 0;
  std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
  std::uniform_int_distribution<int> exponent(-300, 300);
  for (int trial = 0; trial < 20000; ++trial) {
    // Dividing the exponent by 10 keeps most parts within about 2^-30 to 2^30; every third x and
    // every fifth y use the full range of 2^-300 to 2^300, giving parts of wildly different size,
    // and the signed mantissa covers all four quadrants.
    const double x = std::ldexp(mantissa(rng), exponent(rng) / (trial % 3 == 0 ? 1 : 10));
    const double y = std::ldexp(mantissa(rng), exponent(rng) / (trial % 5 == 0 ? 1 : 10));
    const Complex r = complex_sqrt({x, y});
    const std::complex<double> ref = std::sqrt(std::complex<double>(x, y));
    const double scale = std::abs(ref);
    // Relative to the modulus: a tiny part may carry absolute error of an ulp of the larger.
    const double tol = std::fabs(std::nextafter(scale, inf) - scale);
    EXPECT_LE(std::fabs(r.re - ref.real()), tol) << x << " " << y;
    EXPECT_LE(std::fabs(r.im - ref.imag()), tol) << x << " " << y;
    for (auto [part, expected] : {std::pair{r.re, ref.real()}, std::pair{r.im, ref.imag()}}) {
      // Parts below half the modulus skip the ulp count: their absolute error is bounded by tol,
      // but relative to their own size it can be many ulps.
      if (std::fabs(expected) < scale * 0.5) continue;
      const std::int64_t d = ulp_distance(part, expected);
      EXPECT_LE(d, 2) << x << " " << y;
      if (d > 1) ++beyond_one_ulp;
    }
  }
  // Two parts per trial over 20000 trials, of which only those at least half the modulus are
  // counted; at most 200 of them may be exactly 2 ulps off.
  EXPECT_LE(beyond_one_ulp, 200) << "of about 30000 parts";
}

TEST(Ratio, ScaledDivision) {
  // The squared parts of the divisor overflow, so the quotient depends on scaling; equal operands
  // must give exactly 1 + 0i.
  const Complex q = ratio({1e300, 1e300}, {1e300, 1e300});
  EXPECT_EQ(q.re, 1.0);
  EXPECT_EQ(q.im, 0.0);
  // A zero divisor gives NaN in both parts, not infinities.
  const Complex z = ratio({1.0, 2.0}, {0.0, 0.0});
  EXPECT_TRUE(std::isnan(z.re) && std::isnan(z.im));
  const Complex w = ratio({1.0, 2.0}, {3.0, -4.0});  // (1+2i)/(3-4i) = (-5+10i)/25
  EXPECT_DOUBLE_EQ(w.re, -0.2);
  EXPECT_DOUBLE_EQ(w.im, 0.4);
}

TEST(ComplexExp, InfiniteAndNanRealParts) {
  // The real part's exponential is zero, so the NaN angle is dropped and the result is +0 + 0i.
  const Complex a = exp({-inf, nan});
  EXPECT_TRUE(same(a.re, 0.0) && same(a.im, 0.0));
  const Complex b = exp({inf, 0.0});
  EXPECT_TRUE(same(b.re, inf) && same(b.im, 0.0));
  // Infinite magnitude with an undefined angle: the real part is +inf, the imaginary part NaN.
  const Complex c = exp({inf, inf});
  EXPECT_TRUE(same(c.re, inf) && std::isnan(c.im));
  const Complex d = exp({nan, 0.0});
  EXPECT_TRUE(std::isnan(d.re) && same(d.im, 0.0));
  // The double nearest pi/2 has a cosine of about 6e-17, not zero, hence the tolerance; its sine
  // rounds to exactly 1.
  const Complex e = exp({0.0, M_PI / 2});
  EXPECT_NEAR(e.re, 0.0, 1e-16);
  EXPECT_EQ(e.im, 1.0);
}

TEST(Powi, MatchesRepeatedProducts) {
  const Complex v{0.7, -1.3};
  Complex p{1.0, 0.0};
  for (int n = 1; n <= 12; ++n) {
    // p builds v^n from n single products; the tolerance, scaled by |p|, allows powi to round in
    // another order.
    p = p * v;
    const Complex q = powi(v, n);
    EXPECT_NEAR(q.re, p.re, 1e-13 * abs(p));
    EXPECT_NEAR(q.im, p.im, 1e-13 * abs(p));
    // v^-n times v^n should come back to 1 + 0i within rounding.
    const Complex inv = powi(v, -n) * q;
    EXPECT_NEAR(inv.re, 1.0, 1e-13);
    EXPECT_NEAR(inv.im, 0.0, 1e-13);
  }
  // 0^0 is defined as 1 here, not NaN.
  EXPECT_EQ(powi({0.0, 0.0}, 0), (Complex{1.0, 0.0}));
}

}  // namespace
}  // namespace quorix_core::numerics
