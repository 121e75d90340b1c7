/*
 * Tests the Bessel evaluator: bessel_raw for J, Y, H1 and H2, cylindrical or spherical, and the
 * run evaluators sequence and sequence_into for consecutive orders. Single values are checked
 * against a high-precision reference table and hand-picked tiny arguments, for exact reflection
 * identities at negative orders, and for the exact failure texts. Runs are checked member by
 * member against single values and the reference table, against the Wronskian, and for their
 * invalid-input and precision-loss refusals. The helpers value_of and run_of record a failure and
 * return NaN filler, so one bad case does not stop a loop.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "special/bessel.hpp"

namespace quorix_core::special::bessel {
namespace {

using std::numbers::pi;
// Relative error bound shared by the table checks, the tiny-argument cases and the run
// comparisons.
constexpr double tolerance = 1e-13;

// One reference row: a kind code, an order, an argument, the expected value, the magnitude each
// error is divided by, and a range flag.
struct ReferenceRow {
  int kind_code;
  double order;
  double zr;
  double zi;
  double fr;
  double fi;
  double scale;
  int flag;  // 0 finite, 1 beyond the double range, 2 below 1e-300
};

// The rows are compiled in from the included data file; both table tests walk every row.
const ReferenceRow reference_rows[] = {
#include "special/data/bessel_reference.inc"
};

// On failure, returns NaN so that the comparisons that follow also fail, rather than treating the
// error as a value.
Complex value_of(Result<Complex> r) {
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return r.ok() ? *r : Complex{NAN, NAN};
}

// Same as value_of for a run: on failure it returns n NaN entries, so per-member indexing stays in
// range.
std::vector<Complex> run_of(Kind kind, std::size_t n, double start, Complex z) {
  Result<std::vector<Complex>> r = sequence(kind, n, start, z);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return r.ok() ? *r : std::vector<Complex>(n, Complex{NAN, NAN});
}

// The kind of a table row: the codes 0 J, 1 Y, 2 H1, 3 H2.
Kind kind_of(const ReferenceRow& row) { return static_cast<Kind>(row.kind_code); }

// Seventeen significant digits print each double exactly enough to reproduce the failing input.
std::string describe(Kind kind, double order, Complex z) {
  std::ostringstream s;
  s.precision(17);
  s << "kind " << name(kind) << " order " << order << " z (" << z.re << ", " << z.im << ")";
  return s.str();
}

TEST(Kind, TextNamesAndCodesRoundTrip) {
  const struct {
    const char* text;
    Kind kind;
    int code;
  } names[] = {{"j", Kind::j, 0}, {"y", Kind::y, 1}, {"h1", Kind::h1, 2}, {"h2", Kind::h2, 3}};
  for (const auto& n : names) {
    EXPECT_EQ(parse_kind(n.text), n.kind) << n.text;
    EXPECT_EQ(name(n.kind), n.text);
    EXPECT_EQ(static_cast<int>(n.kind), n.code) << n.text;
  }
  // Matching is exact and case-sensitive: empty text, uppercase, a trailing space, partial or
  // longer names all give nullopt.
  for (const char* other : {"", "J", "h", "h3", "j ", "hankel1", "jy"}) EXPECT_EQ(parse_kind(other), std::nullopt) << other;
}

// Values against mpmath at 50 digits (checked against scipy.special by the
// generator): orders -260..259.5, |z| from 1e-6 to 1e4 on ten rays including
// both sides of the negative real axis.
TEST(BesselRaw, MatchesHighPrecisionReferenceOnTheGrid) {
  int failures = 0;
  double worst = 0.0;
  std::string worst_case;
  for (const ReferenceRow& row : reference_rows) {
    const Complex z{row.zr, row.zi};
    const Result<Complex> r = bessel_raw(kind_of(row), false, row.order, z);
    if (row.flag == 1) {
      // Beyond the double range: the overflow failure, or a non-finite value
      // formed by the reflection after the platform succeeded.
      const bool fine = (!r.ok() && r.error().message() == overflow_text) || (r.ok() && !is_finite(*r));
      if (!fine) ++failures;
      EXPECT_TRUE(fine) << describe(kind_of(row), row.order, z);
      continue;
    }
    if (!r.ok()) {
      ++failures;
      ADD_FAILURE() << describe(kind_of(row), row.order, z) << ": " << r.error().message();
      continue;
    }
    // Rows flagged 2 only require a result of modulus at most 1e-290.
    if (row.flag == 2) {
      EXPECT_LE(abs(*r), 1e-290) << describe(kind_of(row), row.order, z);
      continue;
    }
    // The error is divided by the row's own scale, not by |f|, so a value near a zero is judged
    // against the size the table gives it.
    const double err = abs(*r - Complex{row.fr, row.fi}) / row.scale;
    if (!(err <= tolerance)) ++failures;
    // The negated comparison also catches a NaN error, which then becomes the worst case and fails
    // the final check.
    if (!(err <= worst)) {
      worst = err;
      worst_case = describe(kind_of(row), row.order, z);
    }
  }
  EXPECT_EQ(failures, 0) << "worst " << worst << " at " << worst_case;
  EXPECT_LE(worst, tolerance) << worst_case;
}

// Arguments reach down to 5e-324, the smallest positive subnormal double; each result must be
// within tolerance times |expected|.
TEST(BesselRaw, TinyAndSubnormalArgumentsKeepTheirDigits) {
  // mpmath at 30 digits.
  const struct {
    Kind kind;
    double order, x, re, im;
  } cases[] = {
      {Kind::j, 0.3, 5e-324, 9.2215966252391466488e-98, 0.0},
      {Kind::y, 0.0, 5e-324, -473.99907342300430984, 0.0},
      {Kind::y, 0.3, 5e-324, -1.1505957125059705521e+97, 0.0},
      {Kind::j, 1.0, 1e-300, 5.0000000000000001253e-301, 0.0},
      {Kind::h1, 0.5, 1e-200, 7.9788456080286534874e-101, -7.9788456080286536302e+99},
  };
  for (const auto& c : cases) {
    const Complex v = value_of(bessel_raw(c.kind, false, c.order, {c.x, 0.0}));
    const Complex expected{c.re, c.im};
    EXPECT_LE(abs(v - expected), tolerance * abs(expected)) << describe(c.kind, c.order, {c.x, 0.0});
  }
}

TEST(BesselRaw, HugeOrdersUnderflowOrOverflowWithoutLongLoops) {
  // An order of 1e7 at z = 1 must give J = 0 directly and the overflow failure for Y and both
  // Hankel kinds.
  EXPECT_EQ(value_of(bessel_raw(Kind::j, false, 1e7, {1.0, 0.0})), Complex(0.0, 0.0));
  for (const Kind kind : {Kind::y, Kind::h1, Kind::h2}) {
    const Result<Complex> r = bessel_raw(kind, false, 1e7, {1.0, 0.0});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), overflow_text);
  }
}

TEST(BesselRaw, IntegerAndHalfIntegerReflectionsAreExact) {
  for (const Complex z : {Complex{1.3, 0.4}, Complex{-7.5, 0.0}, Complex{0.02, -3.0}, Complex{40.0, 1.0}}) {
    // EXPECT_EQ makes these bitwise: J_{-3} = -J_3, Y_{-4} = Y_4, J_{-1/2} = -Y_{1/2} and Y_{-1/2}
    // = J_{1/2}.
    EXPECT_EQ(value_of(bessel_raw(Kind::j, false, -3.0, z)), -value_of(bessel_raw(Kind::j, false, 3.0, z)));
    EXPECT_EQ(value_of(bessel_raw(Kind::y, false, -4.0, z)), value_of(bessel_raw(Kind::y, false, 4.0, z)));
    EXPECT_EQ(value_of(bessel_raw(Kind::j, false, -0.5, z)), -value_of(bessel_raw(Kind::y, false, 0.5, z)));
    EXPECT_EQ(value_of(bessel_raw(Kind::y, false, -0.5, z)), value_of(bessel_raw(Kind::j, false, 0.5, z)));
    // Spherical y_{-1} = j_0.
    EXPECT_EQ(value_of(bessel_raw(Kind::y, true, -1.0, z)), value_of(bessel_raw(Kind::j, true, 0.0, z)));
  }
}

TEST(BesselRaw, ReflectionTableIsExactAtHalfIntegers) {
  const struct {
    double nu, c, s;
  } exact[] = {{0.0, 1.0, 0.0}, {0.5, 0.0, 1.0}, {1.0, -1.0, 0.0}, {1.5, 0.0, -1.0},
               {2.0, 1.0, 0.0}, {7.5, 0.0, -1.0}, {1e15 + 0.5, 0.0, 1.0}, {259.0, -1.0, 0.0}};
  for (const auto& e : exact) {
    const Reflection t = reflection_trig(e.nu);
    EXPECT_EQ(t.cos, e.c) << e.nu;
    EXPECT_EQ(t.sin, e.s) << e.nu;
  }
  // Elsewhere cos and sin of pi times the exactly reduced order.
  for (const double nu : {0.1, 0.7, 1.2, 1.9, 3.3, 100.25}) {
    const Reflection t = reflection_trig(nu);
    // fmod by 2 is exact in doubles, so the reference uses the same reduced order; for example,
    // 100.25 reduces to 0.25.
    const double r = std::fmod(nu, 2.0);
    EXPECT_NEAR(t.cos, std::cos(pi * r), 1e-15) << nu;
    EXPECT_NEAR(t.sin, std::sin(pi * r), 1e-15) << nu;
  }
}

TEST(BesselRaw, SphericalFactorReadsBothZerosOfTheNegativeAxisAsArgPi) {
  for (const double x : {0.3, 2.0, 17.0}) {
    for (const double zero : {0.0, -0.0}) {
      const Complex z{-x, zero};
      // For z = -x the factor must be -i sqrt(pi / 2x), with a zero real part, whichever sign the
      // zero imaginary part has.
      const Complex s = spherical_factor(z);
      EXPECT_EQ(s.re, 0.0);
      EXPECT_NEAR(s.im, -std::sqrt(pi / (2.0 * x)), 1e-15);
      // j_0 is even and y_0 = -cos z / z.
      const Complex j0 = value_of(bessel_raw(Kind::j, true, 0.0, z));
      // j_0(-x) = sin x / x and y_0(-x) = -cos(-x) / (-x) = cos x / x, so both are real for either
      // zero.
      EXPECT_NEAR(j0.re, std::sin(x) / x, 1e-15) << zero;
      EXPECT_NEAR(j0.im, 0.0, 1e-15) << zero;
      const Complex y0 = value_of(bessel_raw(Kind::y, true, 0.0, z));
      EXPECT_NEAR(y0.re, std::cos(x) / x, 1e-14) << zero;
      EXPECT_NEAR(y0.im, 0.0, 1e-14) << zero;
    }
  }
}

TEST(BesselRaw, HankelOfNegativeOrderTakesThePhase) {
  const Complex z{2.5, 0.7};
  for (const double nu : {0.3, 1.0, 2.5, 17.3}) {
    const Complex h1 = value_of(bessel_raw(Kind::h1, false, nu, z));
    const Complex h2 = value_of(bessel_raw(Kind::h2, false, nu, z));
    const Complex m1 = value_of(bessel_raw(Kind::h1, false, -nu, z));
    const Complex m2 = value_of(bessel_raw(Kind::h2, false, -nu, z));
    // H1_{-nu} = e^{i pi nu} H1_nu and H2_{-nu} = e^{-i pi nu} H2_nu, checked to 1e-14 relative.
    const Complex e{std::cos(pi * nu), std::sin(pi * nu)};
    EXPECT_LE(abs(m1 - h1 * e), 1e-14 * abs(h1)) << nu;
    EXPECT_LE(abs(m2 - h2 * conj(e)), 1e-14 * abs(h2)) << nu;
  }
}

TEST(BesselRaw, FailuresCarryThePlatformTexts) {
  struct Case {
    Kind kind;
    double order;
    Complex z;
    const char* text;
  } cases[] = {
      {Kind::y, 0.0, {0.0, 0.0}, invalid_input_text},
      {Kind::h1, 1.5, {-0.0, 0.0}, invalid_input_text},
      {Kind::h2, -2.0, {0.0, -0.0}, invalid_input_text},
      {Kind::j, 1.0, {NAN, 0.0}, invalid_input_text},
      {Kind::y, 1.0, {1.0, INFINITY}, invalid_input_text},
      {Kind::j, NAN, {1.0, 0.0}, invalid_input_text},
      {Kind::j, 0.0, {1e10, 0.0}, precision_loss_text},
      {Kind::h1, 2.0, {0.0, -3e9}, precision_loss_text},
      {Kind::j, 1e10, {1.0, 0.0}, precision_loss_text},
      {Kind::y, -1e300, {1.0, 0.0}, precision_loss_text},
      {Kind::y, 200.0, {1e-3, 0.0}, overflow_text},
      {Kind::j, 0.0, {1.0, 800.0}, overflow_text},
      {Kind::h2, 0.0, {1.0, 800.0}, overflow_text},
  };
  // Every failure has kind SpecialFunction; its message must be exactly the invalid-input,
  // precision-loss or overflow text listed for that case.
  for (const Case& c : cases) {
    const Result<Complex> r = bessel_raw(c.kind, false, c.order, c.z);
    ASSERT_FALSE(r.ok()) << describe(c.kind, c.order, c.z);
    EXPECT_EQ(r.error().kind(), ErrorKind::SpecialFunction);
    EXPECT_EQ(r.error().message(), c.text) << describe(c.kind, c.order, c.z);
  }
  // J at zero and a decaying Hankel function far out are values, not failures.
  EXPECT_EQ(value_of(bessel_raw(Kind::j, false, 0.0, {0.0, 0.0})), Complex(1.0, 0.0));
  EXPECT_EQ(value_of(bessel_raw(Kind::j, false, 2.5, {-0.0, 0.0})), Complex(0.0, 0.0));
  EXPECT_EQ(value_of(bessel_raw(Kind::h1, false, 0.0, {1.0, 800.0})), Complex(0.0, 0.0));
  // J_250 at 1e-3 underflows to the value zero, while Y_200 at the same point fails with overflow
  // above.
  EXPECT_EQ(value_of(bessel_raw(Kind::j, false, 250.0, {1e-3, 0.0})), Complex(0.0, 0.0));
}

TEST(Sequence, RunsFromNegativeStartsFollowTheirSources) {
  const Complex z{1.7, -0.4};
  // J from -2.5: reflections of the runs at 0.5, then one run at 0.5.
  const std::vector<Complex> j = run_of(Kind::j, 5, -2.5, z);
  const std::vector<Complex> j_half = run_of(Kind::j, 3, 0.5, z);
  const std::vector<Complex> y_half = run_of(Kind::y, 3, 0.5, z);
  const std::vector<Complex> tail = run_of(Kind::j, 2, 0.5, z);
  const double orders[] = {-2.5, -1.5, -0.5, 0.5, 1.5};
  for (int k = 0; k < 3; ++k) {
    const double v = -orders[k];
    const Reflection t = reflection_trig(v);
    // For v = 2.5 the index is floor(2.5) = 2, which is order 2.5 in the run that starts at 0.5.
    const auto at = static_cast<std::size_t>(std::floor(v));
    // J_{-v} = cos(pi v) J_v - sin(pi v) Y_v, using the exact table values, compared bitwise.
    EXPECT_EQ(j[k], j_half[at] * t.cos - y_half[at] * t.sin) << k;
  }
  // The members at nonnegative orders must equal a plain run that starts at 0.5.
  EXPECT_EQ(j[3], tail[0]);
  EXPECT_EQ(j[4], tail[1]);
  // Y from -2: Y_2, -Y_1, Y_0, Y_1 from one run of three from order 0.
  const std::vector<Complex> y = run_of(Kind::y, 4, -2.0, z);
  const std::vector<Complex> y0 = run_of(Kind::y, 3, 0.0, z);
  // Y_{-n} = (-1)^n Y_n: Y_{-2} = Y_2 and Y_{-1} = -Y_1, all taken from one run.
  EXPECT_EQ(y[0], y0[2]);
  EXPECT_EQ(y[1], -y0[1]);
  EXPECT_EQ(y[2], y0[0]);
  EXPECT_EQ(y[3], y0[1]);
}

TEST(Sequence, HankelBelowGivesTheLowerNeighbour) {
  for (const Complex z : {Complex{0.3, 0.0}, Complex{-4.0, 2.0}, Complex{25.0, -1.0}}) {
    const std::vector<Complex> h = run_of(Kind::h1, 2, 0.0, z);
    Result<std::pair<Complex, Complex>> below0 = hankel_below(0, z);
    ASSERT_TRUE(below0.ok());
    // hankel_below(n, z) yields H1 at orders n - 1 and n; at n = 0 the lower value is H1_{-1} =
    // -H1_1.
    EXPECT_EQ(below0->first, -h[1]);
    EXPECT_EQ(below0->second, h[0]);
    const std::vector<Complex> h6 = run_of(Kind::h1, 2, 6.0, z);
    Result<std::pair<Complex, Complex>> below7 = hankel_below(7, z);
    ASSERT_TRUE(below7.ok());
    EXPECT_EQ(below7->first, h6[0]);
    EXPECT_EQ(below7->second, h6[1]);
  }
  // A zero argument has no Hankel value, so this returns the invalid-input text.
  Result<std::pair<Complex, Complex>> at_zero = hankel_below(3, {0.0, 0.0});
  ASSERT_FALSE(at_zero.ok());
  EXPECT_EQ(at_zero.error().message(), invalid_input_text);
}

TEST(Sequence, EveryMemberEqualsTheSingleValue) {
  const Complex points[] = {{1e-5, 2e-5}, {0.4, 0.0},     {-0.4, -0.0},  {3.0, 2.0},   {-6.0, 1.0},
                            {0.0, 12.0},  {40.0, -35.0},  {-90.0, 0.0},  {300.0, 5.0}, {2500.0, -300.0},
                            {-1e4, 50.0}, {8000.0, 0.0}};
  const double starts[] = {0.0, 0.35, 3.0, 99.5, 140.25, -7.0, -3.6, -0.25, -259.5};
  const std::size_t counts[] = {1, 2, 5, 120, 257};
  int failures = 0;
  for (const Complex z : points) {
    for (const double start : starts) {
      for (const std::size_t n : counts) {
        for (const Kind kind : {Kind::j, Kind::y, Kind::h1, Kind::h2}) {
          // Every kind, start, length and point is compared with separate bessel_raw calls at
          // start, start + 1, and so on.
          Result<std::vector<Complex>> run = sequence(kind, n, start, z);
          std::vector<Complex> single(n);
          bool single_ok = true;
          for (std::size_t k = 0; k < n; ++k) {
            Result<Complex> r = bessel_raw(kind, false, start + static_cast<double>(k), z);
            if (!r.ok()) {
              single_ok = false;
              break;
            }
            single[k] = *r;
          }
          // A run fails exactly when one of its members does (overflow).
          bool all_finite = single_ok;
          for (const Complex& v : single) all_finite = all_finite && is_finite(v);
          if (!run.ok()) {
            if (all_finite) {
              ++failures;
              ADD_FAILURE() << describe(kind, start, z) << " n " << n << ": " << run.error().message();
            }
            continue;
          }
          ASSERT_EQ(run->size(), n);
          for (std::size_t k = 0; k < n && all_finite; ++k) {
            // The scale is the larger of |f_k| and its smaller neighbour, so a member near a zero
            // is judged against its neighbours; a missing neighbour counts as infinite and drops
            // out of the min.
            const double below = k > 0 ? abs(single[k - 1]) : INFINITY;
            const double above = k + 1 < n ? abs(single[k + 1]) : INFINITY;
            double scale = std::max(abs(single[k]), std::min(below, above));
            // With n = 1 both neighbours are missing and the scale would be infinite, so it falls
            // back to |f_k|.
            if (!std::isfinite(scale)) scale = abs(single[k]);
            const double err = abs((*run)[k] - single[k]);
            // Members where the scale and the error are both below 1e-290 pass, so underflowed
            // values are not held to a relative bound.
            if (!(err <= tolerance * scale) && !(scale < 1e-290 && err < 1e-290)) {
              ++failures;
              ADD_FAILURE() << describe(kind, start + static_cast<double>(k), z) << " run of " << n << " from "
                            << start << ": error " << err / scale;
            }
          }
          // Stops after 20 failures to bound the output.
          if (failures > 20) return;
        }
      }
    }
  }
}

// Run members against the same mpmath values: each row's order is the top
// member of a run of up to 257 consecutive orders and, for J, the bottom
// member of a run of 257 (the long recurrences of the run path).
TEST(Sequence, RunMembersMatchHighPrecisionReference) {
  double worst = 0.0;
  std::string worst_case;
  for (const ReferenceRow& row : reference_rows) {
    if (row.flag != 0) continue;
    const Complex z{row.zr, row.zi};
    for (const bool at_top : {true, false}) {
      if (!at_top && kind_of(row) != Kind::j) continue;
      // For an order of 3.7 at the top, below = 3, so the run of 4 starts at 0.7 and member 3 is
      // the row; orders above 256 cap below at 256, and negative orders and the bottom case use
      // below = 0, which puts the row at index 0.
      const double below = at_top && row.order >= 0.0 ? std::min(std::floor(row.order), 256.0) : 0.0;
      const std::size_t n = at_top ? static_cast<std::size_t>(below) + 1 : 257;
      const Result<std::vector<Complex>> r = sequence(kind_of(row), n, row.order - below, z);
      ASSERT_TRUE(r.ok()) << describe(kind_of(row), row.order, z) << ": " << r.error().message();
      const double err = abs((*r)[static_cast<std::size_t>(below)] - Complex{row.fr, row.fi}) / row.scale;
      if (!(err <= worst)) {
        worst = err;
        worst_case = describe(kind_of(row), row.order, z) + (at_top ? " at the top" : " at the bottom");
      }
    }
  }
  EXPECT_LE(worst, tolerance) << worst_case;
}

TEST(Sequence, WronskianHoldsAcrossThePlane) {
  const double moduli[] = {1e-3, 0.2, 1.0, 4.0, 19.0, 60.0, 400.0, 3000.0};
  const double orders[] = {0.0, 0.5, 2.3, 11.0, 45.7, 150.0, -0.7, -6.0, -33.3};
  double worst = 0.0;
  for (const double r : moduli) {
    for (int a = -7; a <= 8; ++a) {
      const double t = pi * a / 8.0;
      // a = 8 puts z on the negative real axis with a +0 imaginary part, rather than the small
      // nonzero one that sin(pi) would give.
      const Complex z = a == 8 ? Complex{-r, 0.0} : Complex{r * std::cos(t), r * std::sin(t)};
      for (const double nu : orders) {
        Result<std::vector<Complex>> j = sequence(Kind::j, 2, nu, z);
        Result<std::vector<Complex>> y = sequence(Kind::y, 2, nu, z);
        if (!j.ok() || !y.ok()) {
          // Only overflow may stop this: large orders at small |z|, large |Im z|.
          if (!j.ok()) {
            EXPECT_EQ(j.error().message(), overflow_text);
          }
          if (!y.ok()) {
            EXPECT_EQ(y.error().message(), overflow_text);
          }
          continue;
        }
        // The Wronskian J_{nu+1} Y_nu - J_nu Y_{nu+1} must equal 2 / (pi z).
        const Complex a1 = (*j)[1] * (*y)[0];
        const Complex a2 = (*j)[0] * (*y)[1];
        // Products that overflow are skipped, because their difference would say nothing.
        if (!is_finite(a1) || !is_finite(a2)) continue;
        const Complex expected = ratio(Complex{2.0 / pi, 0.0}, z);
        // The error is relative to the larger of |a1| + |a2| and |2/(pi z)|, which allows for
        // cancellation between the two products.
        const double err = abs(a1 - a2 - expected) / std::max(abs(a1) + abs(a2), abs(expected));
        worst = std::max(worst, err);
        EXPECT_LE(err, tolerance) << describe(Kind::j, nu, z);
      }
    }
  }
  EXPECT_LE(worst, tolerance);
}

TEST(Sequence, ZeroCountAndHugeRunsFailCleanly) {
  Result<std::vector<Complex>> empty = sequence(Kind::j, 0, 1.0, {1.0, 0.0});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), invalid_input_text);
  for (const double start : {-1e18, -3e9, 5e9, -1e300, 0.0}) {
    for (const Kind kind : {Kind::j, Kind::y, Kind::h1, Kind::h2}) {
      // A start of 0 uses a count of 2^40, so that case fails through the run length; every other
      // start fails through its size alone.
      const std::size_t n = start == 0.0 ? (std::size_t{1} << 40) : 3;
      Result<std::vector<Complex>> r = sequence(kind, n, start, {1.0, 0.5});
      ASSERT_FALSE(r.ok()) << describe(kind, start, {1.0, 0.5});
      EXPECT_EQ(r.error().message(), precision_loss_text);
    }
  }
}

TEST(Sequence, WritingIntoABufferGivesTheSameRunsAndErrors) {
  std::array<Complex, 5> out{};
  for (const Kind kind : {Kind::j, Kind::y, Kind::h1, Kind::h2}) {
    for (const double start : {0.0, 2.5, 7.0, -2.5, -3.0}) {
      for (const Complex z : {Complex{1.7, -0.4}, Complex{0.2, 0.0}, Complex{-30.0, 5.0}}) {
        const std::vector<Complex> run = run_of(kind, out.size(), start, z);
        // sequence_into fills the caller's span; its members must match run_of bitwise.
        ASSERT_TRUE(sequence_into(kind, start, z, out).ok()) << describe(kind, start, z);
        for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], run[i]) << describe(kind, start, z) << i;
      }
    }
    // An empty span is refused like a zero count, and a start of -1e18 gives the same
    // precision-loss text as sequence.
    Status empty = sequence_into(kind, 1.0, {1.0, 0.0}, std::span<Complex>());
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().message(), invalid_input_text);
    Status huge = sequence_into(kind, -1e18, {1.0, 0.5}, std::span(out).first(3));
    ASSERT_FALSE(huge.ok());
    EXPECT_EQ(huge.error().message(), precision_loss_text);
  }
}

}  // namespace
}  // namespace quorix_core::special::bessel
