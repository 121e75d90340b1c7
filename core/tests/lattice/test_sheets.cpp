/*
 * Checks the analytic continuation of the order-n limit to sheets of the logarithm. gamma_limit
 * takes an optional sheet and is compared with a table of reference values. With no sheet it gives
 * the principal quotient of upper_gamma and principal_power. on_sheet turns a principal value into
 * the value on sheet m: odd orders change sign by the parity of m and by the side of the real
 * axis, and even orders n <= 0 gain a multiple of 2 pi i. sheet_index chooses m from a phase
 * according to the SheetMode.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <optional>

#include "lattice/reduced/sheets.hpp"
#include "special/factorial.hpp"
#include "special/integrals/gamma.hpp"

namespace quorix_core::lattice::reduced {
namespace {

struct SheetCase {
  int n;
  double x_re, x_im;
  // sheet is read as NaN -> std::nullopt, the principal branch; this is counted below.
  double sheet;  // NaN: no sheet
  double re, im;
};

const SheetCase sheet_cases[] = {
#include "lattice/data/sheets_table.inc"
};

TEST(LatticeSheets, GammaLimitMatchesMpmathOnEverySheet) {
  int principal = 0;
  for (const SheetCase& c : sheet_cases) {
    const std::optional<double> sheet = std::isnan(c.sheet) ? std::nullopt : std::optional<double>(c.sheet);
    principal += !sheet;
    const Complex got = gamma_limit(c.n, sheet, {c.x_re, c.x_im});
    const Complex want{c.re, c.im};
    EXPECT_LE(numerics::abs(got - want), 1e-12 * numerics::abs(want))
        << "n " << c.n << " x " << c.x_re << (c.x_im < 0 || std::signbit(c.x_im) ? "" : "+") << c.x_im << "i sheet "
        << c.sheet;
  }
  EXPECT_GT(principal, 500);
}

TEST(LatticeSheets, PrincipalIsTheQuotientBelowTheAxis) {
  for (int n : {-5, -2, 0, 3, 4})
    for (Complex x : {Complex{-2.0, 0.0}, Complex{-2.0, -0.0}, Complex{0.5, 1.5}}) {
      // A zero imaginary part is forced to -0.0, so x on the negative real axis takes its
      // principal value from below the axis.
      const Complex below{x.re, x.im == 0.0 ? -0.0 : x.im};
      const Complex want = special::integrals::gamma::upper_gamma(n * 0.5, below) / principal_power(n, below);
      EXPECT_EQ(gamma_limit(n, std::nullopt, x), want);
      EXPECT_EQ(on_sheet(n, std::nullopt, x, {1.0, 2.0}), (Complex{1.0, 2.0}));
    }
  // floor(n/2) towards minus infinity: (-x)^(-1/2) = (-x)^(-1) sqrt(-x), -x' = 4 + 0i.
  EXPECT_EQ(principal_power(-1, {-4.0, -0.0}), (Complex{0.25, 0.0} * numerics::complex_sqrt({4.0, 0.0})));
  // (-x)^(-3/2) = (-x)^(-2) sqrt(-x) = (1/16) * 2 = 1/8.
  EXPECT_EQ(principal_power(-3, {-4.0, -0.0}).re, 1.0 / 8.0);
}

TEST(LatticeSheets, OddOrdersFlipAboveTheAxisAndFollowTheParityOfTheTurns) {
  const Complex v{0.3, -0.7};
  // On sheet 0, an odd order negates v only when x.im > 0. x on the axis with +0.0 keeps v.
  EXPECT_EQ(on_sheet(3, 0.0, {1.0, 0.5}, v), -v);
  EXPECT_EQ(on_sheet(3, 0.0, {1.0, -0.5}, v), v);
  EXPECT_EQ(on_sheet(3, 0.0, {1.0, 0.0}, v), v);
  EXPECT_EQ(on_sheet(-3, 0.0, {-1.0, 0.0}, v), v);
  for (Complex x : {Complex{0.7, 0.4}, Complex{-1.1, -0.3}}) {
    for (int n : {-7, -1, 1, 5}) {
      // Sheets of the same parity agree and neighbouring sheets differ, so for odd orders only the
      // parity of m matters.
      EXPECT_EQ(on_sheet(n, 2.0, x, v), on_sheet(n, 0.0, x, v));
      EXPECT_EQ(on_sheet(n, -2.0, x, v), on_sheet(n, 0.0, x, v));
      EXPECT_EQ(on_sheet(n, -1.0, x, v), on_sheet(n, 1.0, x, v));
      EXPECT_EQ(on_sheet(n, 3.0, x, v), on_sheet(n, 1.0, x, v));
      EXPECT_NE(on_sheet(n, 1.0, x, v), on_sheet(n, 0.0, x, v));
    }
  }
}

TEST(LatticeSheets, IntegerDegreesGainTwoPiIPerTurn) {
  const Complex v{0.3, -0.7};
  const Complex x{0.8, -1.3};
  for (double m : {-2.0, 1.0, 3.0}) {
    // Positive even orders are unchanged on every sheet.
    for (int n : {2, 4, 10}) EXPECT_EQ(on_sheet(n, m, x, v), v);
  }
  EXPECT_EQ(on_sheet(-4, 0.0, x, v), v);
  // n = 0, m = 1: -2 pi i.
  const Complex zero = on_sheet(0, 1.0, x, v);
  EXPECT_DOUBLE_EQ(zero.re, v.re);
  EXPECT_DOUBLE_EQ(zero.im, v.im - 2.0 * std::numbers::pi);
  // n = -2j, j = 3: -2 pi i m x^3 / 3!.
  const Complex three = on_sheet(-6, 1.0, x, v);
  const Complex want = v - Complex{0.0, 2.0 * std::numbers::pi} * numerics::powi(x, 3) * (1.0 / 6.0);
  EXPECT_NEAR(three.re, want.re, 1e-14);
  EXPECT_NEAR(three.im, want.im, 1e-14);
  // j = 257 is past the factorial table: lgamma(258).
  const Complex y{1.5, 0.2};
  const Complex big = on_sheet(-514, 1.0, y, {0.0, 0.0});
  const Complex expected = -(Complex{0.0, 2.0 * std::numbers::pi} * numerics::powi(y, 257)) * std::exp(-std::lgamma(258.0));
  EXPECT_NEAR(big.re, expected.re, 1e-13 * numerics::abs(expected));
  EXPECT_NEAR(big.im, expected.im, 1e-13 * numerics::abs(expected));
  EXPECT_EQ(special::log_factorial(257), std::lgamma(258.0));
}

TEST(LatticeSheets, SheetIndexRule) {
  EXPECT_FALSE(sheet_index(SheetMode::Principal, 5.0, {1.0, 1.0}));
  EXPECT_EQ(sheet_index(SheetMode::Zero, 50.0, {1.0, 1.0}), 0.0);
  // Negative real x: arg x' = -pi.
  const Complex x{-2.0, 0.0};
  // FollowPhase rounds (phase - arg x') / 2 pi. For x = -2: (pi + pi) / 2 pi = 1, and (-pi + pi) /
  // 2 pi = 0.
  EXPECT_EQ(sheet_index(SheetMode::FollowPhase, std::numbers::pi, x), 1.0);
  EXPECT_EQ(sheet_index(SheetMode::FollowPhase, -std::numbers::pi, x), 0.0);
  EXPECT_EQ(sheet_index(SheetMode::FollowPhase, 0.0, x), 1.0);  // 0.5 rounds away from zero
  // (-13 - 0.0997) / 2 pi is about -2.08, which rounds to -2. The next line gives (7 - pi/2) / 2
  // pi, about 0.86, which rounds to 1.
  EXPECT_EQ(sheet_index(SheetMode::FollowPhase, -13.0, {1.0, 0.1}), -2.0);
  EXPECT_EQ(sheet_index(SheetMode::FollowPhase, 7.0, {0.0, 1.0}), 1.0);
}

}  // namespace
}  // namespace quorix_core::lattice::reduced
