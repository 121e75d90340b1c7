/*
 * Checks the Bessel layer's functions against each other, against the included reference tables
 * and against exact mathematical facts. The functions covered are the derivative-aware `bessel`
 * and the radial triples (value, first and second derivative) for integer spherical and
 * cylindrical orders. Also covered are the value-only variants, the shared outgoing Hankel run and
 * `spherical_hankels`. The table rows are normalized by `error_scale` and compared with
 * `distance`; `same_bits` is used wherever two routes must give identical bits. Further tests
 * check error texts in the order the checks fire, exact limits at signed zeros, continuity where
 * one route hands over to another, the sign symmetry of negative orders, central differences and
 * the residual of Bessel's equation.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "special/bessel.hpp"
#include "special/bessel_radial.hpp"

namespace quorix_core::special::bessel {
namespace {

// One reference row: `f` holds the value and its first and second derivatives, and `scale` holds
// the magnitude each derivative's error is divided by.
struct RadialCase {
  // Turned into a `Kind` by a plain cast in `kind_of`, so these codes must follow the enumerator
  // order of `Kind`.
  std::uint8_t kind_code;  // 0 J, 1 Y, 2 H1, 3 H2
  bool spherical;
  double order;
  Complex z;
  Complex f[3];
  double scale[3];
};

// Reference spherical Hankel values at one argument for degrees 0 through 64; no test reads past
// `h[64]`.
struct HankelRunCase {
  Complex z;
  Complex h[65];
};

#include "special/data/radial_table.inc"

// Agreement with the mpmath tables, relative to the error scale of each entry
// (|f| away from real zeros).
constexpr double table_tolerance = 1e-13;

// Compares object bytes rather than using `==`, so +0.0 and -0.0 differ and two NaNs with the same
// bits count as equal.
bool same_bits(Complex a, Complex b) { return std::memcmp(&a, &b, sizeof a) == 0; }
// A triple matches only when all three members match.
bool same_bits(const RadialTriple& a, const RadialTriple& b) {
  return same_bits(a.value, b.value) && same_bits(a.first, b.first) && same_bits(a.second, b.second);
}

double distance(Complex a, Complex b) { return abs(a - b); }

// Index 0 selects the value, 1 the first derivative, and any other index the second.
const Complex& member(const RadialTriple& t, int d) { return d == 0 ? t.value : (d == 1 ? t.first : t.second); }

Kind kind_of(const RadialCase& c) { return static_cast<Kind>(c.kind_code); }

std::string describe(const RadialCase& c, int d) {
  return "kind " + std::string(name(kind_of(c))) + (c.spherical ? " spherical" : " cylindrical") + " order " +
         std::to_string(c.order) + " z (" + std::to_string(c.z.re) + ", " + std::to_string(c.z.im) + ") d " +
         std::to_string(d);
}

// NaN fails this test, while both infinities pass because `trunc` returns them unchanged.
bool is_integer(double v) { return std::trunc(v) == v; }

// Error scale of an entry. The spherical second derivative comes from the
// equation f'' = (v(v+1)/z^2 - 1) f - (2/z) f', whose terms cancel at small |z|
// for the regular solutions; it is measured against those terms.
double error_scale(const RadialCase& c, int d) {
  // Only the spherical second derivative gets a widened scale; every other entry uses the table's
  // own scale.
  if (!(c.spherical && d == 2)) return c.scale[d];
  const double r = abs(c.z);
  // `fabs` keeps the term positive for orders in (-1, 0), where v(v+1) < 0. Example: order 2, |z|
  // = 0.1, |f| = 1e-3, |f'| = 0.02 gives max(6e-3 / 0.01, 0.04 / 0.1) = max(0.6, 0.4) = 0.6.
  const double terms = std::max(std::fabs(c.order * (c.order + 1.0)) * abs(c.f[0]) / (r * r), 2.0 * abs(c.f[1]) / r);
  return std::max(c.scale[d], terms);
}

// Every table row is checked at every derivative order through `bessel`. A failed call stops the
// test, while an error beyond tolerance is only reported, so all rows are still visited.
TEST(BesselDerivatives, ValuesAndDerivativesAgreeWithMpmath) {
  double worst = 0.0;
  for (const RadialCase& c : radial_cases) {
    for (int d = 0; d < 3; ++d) {
      const Result<Complex> got = bessel(kind_of(c), c.spherical, static_cast<std::uint8_t>(d), c.order, c.z);
      ASSERT_TRUE(got.ok()) << describe(c, d) << ": " << got.error().text();
      const double e = distance(*got, c.f[d]) / error_scale(c, d);
      worst = std::max(worst, e);
      EXPECT_LE(e, table_tolerance) << describe(c, d);
    }
  }
  // The largest normalized error is attached to the test result so that margins can be tracked
  // even when every row passes.
  RecordProperty("worst_relative_error", std::to_string(worst));
}

TEST(RadialFunctions, SphericalAndCylindricalTriplesAgreeWithMpmath) {
  std::size_t checked = 0;
  for (const RadialCase& c : radial_cases) {
    // Rows of kind J go to the regular triple and rows of kind H1 to the outgoing one, so
    // `!regular` is the outgoing flag.
    const bool regular = kind_of(c) == Kind::j;
    // Only J and H1 rows with integral orders are checked, because the triple functions accept
    // only integer orders.
    if (!(regular || kind_of(c) == Kind::h1) || !is_integer(c.order)) continue;
    // A default triple is needed only so that `got` exists before the branch below assigns the
    // real result.
    Result<RadialTriple> got = RadialTriple{};
    if (c.spherical) {
      // The spherical degree is unsigned, so negative-order rows are skipped rather than cast.
      if (c.order < 0.0) continue;
      got = spherical_radial(static_cast<std::uint32_t>(c.order), !regular, c.z);
    } else {
      got = cylindrical_radial(static_cast<std::int32_t>(c.order), !regular, c.z);
    }
    ASSERT_TRUE(got.ok()) << describe(c, 0) << ": " << got.error().text();
    for (int d = 0; d < 3; ++d) {
      EXPECT_LE(distance(member(*got, d), c.f[d]) / error_scale(c, d), table_tolerance) << describe(c, d);
    }
    ++checked;
  }
  // Requires a minimum count, so that filtering cannot quietly leave the table unchecked.
  EXPECT_GT(checked, 500u);
}

// At z = 0 the regular triples are exact. For example j_0'' = -1/3, j_1' = 1/3, J_0'' = -1/2, and
// J_{-2}'' = J_2'' = 1/4 because of the even sign factor.
TEST(RadialFunctions, ExactLimitsAtZero) {
  const double third = 1.0 / 3.0;
  const struct {
    std::uint32_t l;
    RadialTriple want;
  } spherical[] = {
      {0, {{1.0}, {0.0}, {-third}}},
      {1, {{0.0}, {third}, {0.0}}},
      {2, {{0.0}, {0.0}, {2.0 / 15.0}}},
      {3, {{0.0}, {0.0}, {0.0}}},
      {200, {{0.0}, {0.0}, {0.0}}},
  };
  const struct {
    std::int32_t m;
    RadialTriple want;
  } cylindrical[] = {
      {0, {{1.0}, {0.0}, {-0.5}}},  {1, {{0.0}, {0.5}, {0.0}}},  {-1, {{0.0}, {-0.5}, {0.0}}},
      {2, {{0.0}, {0.0}, {0.25}}},  {-2, {{0.0}, {0.0}, {0.25}}}, {3, {{0.0}, {0.0}, {0.0}}},
  };
  // Every signed zero must give the same limits. The cylindrical rows are compared byte for byte,
  // so every zero they return must have the sign of the listed entry, while the spherical
  // `EXPECT_EQ` accepts either signed zero.
  for (const Complex zero : {Complex{0.0, 0.0}, Complex{-0.0, 0.0}, Complex{0.0, -0.0}, Complex{-0.0, -0.0}}) {
    for (const auto& c : spherical) {
      const Result<RadialTriple> got = spherical_radial(c.l, false, zero);
      ASSERT_TRUE(got.ok());
      for (int d = 0; d < 3; ++d) {
        EXPECT_EQ(member(*got, d).re, member(c.want, d).re) << "l " << c.l << " d " << d;
        EXPECT_EQ(member(*got, d).im, 0.0) << "l " << c.l << " d " << d;
      }
    }
    for (const auto& c : cylindrical) {
      const Result<RadialTriple> got = cylindrical_radial(c.m, false, zero);
      ASSERT_TRUE(got.ok());
      EXPECT_TRUE(same_bits(*got, c.want)) << "m " << c.m;
    }
  }
  // The spherical J shortcut of bessel gives the same limits.
  for (const auto& c : spherical) {
    for (std::uint8_t d = 0; d < 3; ++d) {
      // `bessel` of a spherical J with an integral order at zero must give the same real parts as
      // the triple.
      const Result<Complex> got = bessel(Kind::j, true, d, static_cast<double>(c.l), Complex{});
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(got->re, member(c.want, d).re);
    }
  }
}

// Each case's call must fail with exactly this error, both kind and text. Cases that combine two
// faults, such as degree 257 with an outgoing function at zero, fix which check fires first: the
// range check comes before the singularity check.
TEST(RadialFunctions, InputChecksInOrderWithTheirTexts) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  using Call = std::function<Status()>;
  // Reduces any `Result` to a `Status` by keeping only its error, so one table can hold calls with
  // different result types.
  auto radial = [](auto r) -> Status {
    if (!r.ok()) return r.error();
    return {};
  };
  // The valid degree reaches 256, since degree 256 at zero reports the singularity and not the
  // range. The most negative `int32_t`, whose magnitude does not fit in `int32_t`, must also be
  // rejected as out of range.
  const struct {
    Call call;
    Error want;
  } cases[] = {
      {[&] { return radial(spherical_radial(257, false, Complex{1.0})); }, Error::invalid(spherical_radial_range_text)},
      {[&] { return radial(spherical_radial(257, true, Complex{})); }, Error::invalid(spherical_radial_range_text)},
      {[&] { return radial(spherical_radial(0, false, Complex{nan, 0.0})); },
       Error::invalid(spherical_radial_range_text)},
      {[&] { return radial(spherical_radial(3, true, Complex{1.0, inf})); },
       Error::invalid(spherical_radial_range_text)},
      {[&] { return radial(spherical_radial(0, true, Complex{})); }, Error::invalid(spherical_singular_text)},
      {[&] { return radial(spherical_radial(256, true, Complex{-0.0, -0.0})); },
       Error::invalid(spherical_singular_text)},
      {[&] { return radial(cylindrical_radial(257, false, Complex{1.0})); },
       Error::invalid(cylindrical_radial_range_text)},
      {[&] { return radial(cylindrical_radial(-257, true, Complex{})); },
       Error::invalid(cylindrical_radial_range_text)},
      {[&] { return radial(cylindrical_radial(std::numeric_limits<std::int32_t>::min(), false, Complex{1.0})); },
       Error::invalid(cylindrical_radial_range_text)},
      {[&] { return radial(cylindrical_radial(0, false, Complex{inf, 0.0})); },
       Error::invalid(cylindrical_radial_range_text)},
      {[&] { return radial(cylindrical_radial(-256, true, Complex{0.0, -0.0})); },
       Error::invalid(cylindrical_singular_text)},
      // The values alone check as the triples do.
      {[&] { return radial(spherical_radial_value(257, true, Complex{})); },
       Error::invalid(spherical_radial_range_text)},
      {[&] { return radial(spherical_radial_value(2, false, Complex{nan, 0.0})); },
       Error::invalid(spherical_radial_range_text)},
      {[&] { return radial(spherical_radial_value(1, true, Complex{})); }, Error::invalid(spherical_singular_text)},
      {[&] { return radial(spherical_radial_value(256, true, Complex{-0.0, -0.0})); },
       Error::invalid(spherical_singular_text)},
      {[&] { return radial(cylindrical_radial_value(std::numeric_limits<std::int32_t>::min(), true, Complex{})); },
       Error::invalid(cylindrical_radial_range_text)},
      {[&] { return radial(cylindrical_radial_value(0, true, Complex{inf, 0.0})); },
       Error::invalid(cylindrical_radial_range_text)},
      {[&] { return radial(cylindrical_radial_value(0, true, Complex{})); }, Error::invalid(cylindrical_singular_text)},
      {[&] { return radial(cylindrical_radial_value(-256, true, Complex{-0.0, 0.0})); },
       Error::invalid(cylindrical_singular_text)},
      {[&] { return radial(bessel(Kind::j, false, 3, 1.0, Complex{1.0})); }, Error::invalid(bessel_input_text)},
      {[&] { return radial(bessel(Kind::h1, true, 0, nan, Complex{1.0})); }, Error::invalid(bessel_input_text)},
      {[&] { return radial(bessel(Kind::y, false, 0, inf, Complex{1.0})); }, Error::invalid(bessel_input_text)},
      {[&] { return radial(bessel(Kind::y, false, 1, 1.0, Complex{1.0, nan})); }, Error::invalid(bessel_input_text)},
      // Spherical j of a non-integer order at zero: the spherical factor is not finite.
      {[&] { return radial(bessel(Kind::j, true, 0, 5.5, Complex{})); },
       Error::special_function(non_finite_bessel_text)},
  };
  // `ASSERT_FALSE` stops the test as soon as a case succeeds, and the case index identifies which
  // one.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Status got = cases[i].call();
    ASSERT_FALSE(got.ok()) << "case " << i;
    EXPECT_EQ(got.error(), cases[i].want) << "case " << i << ": " << got.error().text();
  }
}

// A value-only call must equal `bessel` with derivative 0 bit for bit, while the triple's value
// only has to agree to 1e-13. The points include |z| below and above 0.5 and a negative real part.
TEST(RadialFunctions, ValuesAloneAreTheBesselValuesAndMatchTheTriples) {
  for (const bool outgoing : {false, true}) {
    const Kind kind = outgoing ? Kind::h1 : Kind::j;
    for (const Complex z : {Complex{0.3, 0.0}, Complex{0.2, -0.1}, Complex{4.0, 1.5}, Complex{-7.0, 0.25}}) {
      for (const std::uint32_t l : {0u, 1u, 5u, 20u}) {
        const Result<Complex> value = spherical_radial_value(l, outgoing, z);
        ASSERT_TRUE(value.ok());
        // The degree is passed to `bessel` as a double, so this checks that the integer and
        // floating entry points land on the same computation.
        EXPECT_TRUE(same_bits(*value, bessel(kind, true, 0, static_cast<double>(l), z).value()));
        const Result<RadialTriple> triple = spherical_radial(l, outgoing, z);
        ASSERT_TRUE(triple.ok());
        EXPECT_LE(abs(*value - triple->value), 1e-13 * abs(triple->value)) << l;
      }
      for (const std::int32_t m : {-9, -1, 0, 2, 30}) {
        const Result<Complex> value = cylindrical_radial_value(m, outgoing, z);
        ASSERT_TRUE(value.ok());
        EXPECT_TRUE(same_bits(*value, bessel(kind, false, 0, static_cast<double>(m), z).value()));
        const Result<RadialTriple> triple = cylindrical_radial(m, outgoing, z);
        ASSERT_TRUE(triple.ok());
        EXPECT_LE(abs(*value - triple->value), 1e-13 * abs(triple->value)) << m;
      }
    }
  }
  // Regular values at zero: j_0 = J_0 = 1, every other order 0.
  EXPECT_EQ(spherical_radial_value(0, false, Complex{}).value(), Complex(1.0, 0.0));
  EXPECT_EQ(spherical_radial_value(3, false, Complex{-0.0, 0.0}).value(), Complex{});
  EXPECT_EQ(cylindrical_radial_value(0, false, Complex{}).value(), Complex(1.0, 0.0));
  // Compares the magnitude because the zero returned for a negative odd order may carry either
  // sign.
  EXPECT_EQ(abs(cylindrical_radial_value(-3, false, Complex{}).value()), 0.0);
}

// A finite value with a non-finite second derivative gives different error texts on the two entry
// points: `radial_overflow_text` from the triple and `non_finite_bessel_text` from `bessel`.
TEST(RadialFunctions, PairRouteOverflowAndPlatformFailures) {
  // h1_133(1/2) ~ 1e300 is finite, its second derivative is not.
  const Result<RadialTriple> big = spherical_radial(133, true, Complex{0.5});
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error(), Error::special_function(radial_overflow_text));
  const Result<Complex> second = bessel(Kind::y, true, 2, 133.0, Complex{0.5});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), Error::special_function(non_finite_bessel_text));
  // Platform failures pass through unchanged.
  const Result<RadialTriple> huge = spherical_radial(256, true, Complex{1.0});
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error(), Error::special_function(overflow_text));
  const Result<Complex> y_at_zero = bessel(Kind::y, false, 1, 2.0, Complex{});
  ASSERT_FALSE(y_at_zero.ok());
  // Only the error kind is checked here, not its text.
  EXPECT_EQ(y_at_zero.error().kind(), ErrorKind::SpecialFunction);
}

// At |z| < 1e-77 the unscaled divisions of the cylindrical pair route give
// NaN where the derivatives are finite; those come from the scaled division.
TEST(RadialFunctions, TinyOutgoingCylindricalArgumentsKeepFiniteDerivatives) {
  // The real parts of the first derivatives are checked absolutely, and the imaginary parts of
  // both derivatives relative to their huge leading terms. The real part of the second derivative
  // is left unchecked.
  const double two_over_pi = 0.6366197723675814;
  const struct {
    std::int32_t m;
    double x;
    Complex first;   // leading terms of H1_m' and H1_m'' at tiny x
    Complex second;
  } cases[] = {
      {0, 1e-100, {0.0, two_over_pi * 1e100}, {-0.5, -two_over_pi * 1e200}},
      {1, 1e-100, {0.5, two_over_pi * 1e200}, {0.0, -2.0 * two_over_pi * 1e300}},
      {-1, 1e-100, {-0.5, -two_over_pi * 1e200}, {0.0, 2.0 * two_over_pi * 1e300}},
  };
  for (const auto& c : cases) {
    const Result<RadialTriple> got = cylindrical_radial(c.m, true, Complex{c.x});
    ASSERT_TRUE(got.ok()) << got.error().text();
    // Both derivatives must be finite, which is the property the scaled division provides.
    EXPECT_TRUE(is_finite(got->first) && is_finite(got->second)) << c.m;
    EXPECT_NEAR(got->first.re, c.first.re, 1e-12) << c.m;
    EXPECT_NEAR(got->first.im / c.first.im, 1.0, 1e-12) << c.m;
    EXPECT_NEAR(got->second.im / c.second.im, 1.0, 1e-12) << c.m;
  }
  // H0'' = -H0 + H1/z overflows at 1e-200; H0' = -H1 does not.
  const Result<RadialTriple> tiny = cylindrical_radial(0, true, Complex{1e-200});
  // A two-element H1 run starting at order 0 at the same point, used to get H1 exactly.
  const Result<std::vector<Complex>> run = sequence(Kind::h1, 2, 0.0, Complex{1e-200});
  ASSERT_TRUE(tiny.ok() && run.ok());
  // The first derivative must be exactly the negated order-1 run value, since H0' = -H1 needs no
  // division.
  EXPECT_EQ(tiny->first, -(*run)[1]);
  EXPECT_FALSE(is_finite(tiny->second));
}

// Values on both sides of the series radius agree.
TEST(RadialFunctions, ContinuousAcrossTheSeriesRadius) {
  // Largest double below 0.5 on one side and 0.5 itself on the other, so the two points differ by
  // about one ulp in modulus. The angles include the negative real axis.
  const double outside = 0.5;
  const double inside = std::nextafter(0.5, 0.0);
  for (const double angle : {0.0, 0.8, 2.0, std::numbers::pi, -1.2}) {
    const Complex zo{outside * std::cos(angle), outside * std::sin(angle)};
    const Complex zi{inside * std::cos(angle), inside * std::sin(angle)};
    for (const std::uint32_t l : {0u, 1u, 2u, 5u, 13u, 40u, 100u}) {
      const Result<RadialTriple> a = spherical_radial(l, false, zi);
      const Result<RadialTriple> b = spherical_radial(l, false, zo);
      ASSERT_TRUE(a.ok() && b.ok()) << l;
      for (int d = 0; d < 3; ++d) {
        // The tolerance is relative to the value outside the series radius, giving 1e-12 of slack
        // for both routes.
        EXPECT_LE(distance(member(*a, d), member(*b, d)), 1e-12 * abs(member(*b, d)))
            << "l " << l << " angle " << angle << " d " << d;
      }
    }
    for (const std::int32_t m : {0, 1, -1, 2, -5, 13, 40, -100}) {
      const Result<RadialTriple> a = cylindrical_radial(m, false, zi);
      const Result<RadialTriple> b = cylindrical_radial(m, false, zo);
      ASSERT_TRUE(a.ok() && b.ok()) << m;
      for (int d = 0; d < 3; ++d) {
        EXPECT_LE(distance(member(*a, d), member(*b, d)), 1e-12 * abs(member(*b, d)))
            << "m " << m << " angle " << angle << " d " << d;
      }
    }
  }
}

// Uses F_{-m} = (-1)^m F_m, exactly and for both regular and outgoing triples: odd negative orders
// are the bitwise negation and even ones are identical.
TEST(RadialFunctions, NegativeCylindricalOrdersCarryTheSign) {
  for (const Complex z : {Complex{0.3, 0.1}, Complex{2.5, -1.0}, Complex{-7.0, 0.0}}) {
    for (const bool outgoing : {false, true}) {
      const Result<RadialTriple> minus3 = cylindrical_radial(-3, outgoing, z);
      const Result<RadialTriple> plus3 = cylindrical_radial(3, outgoing, z);
      const Result<RadialTriple> minus2 = cylindrical_radial(-2, outgoing, z);
      const Result<RadialTriple> plus2 = cylindrical_radial(2, outgoing, z);
      ASSERT_TRUE(minus3.ok() && plus3.ok() && minus2.ok() && plus2.ok());
      // Negation only flips sign bits, so `same_bits` can require an exact match.
      EXPECT_TRUE(same_bits(*minus3, RadialTriple{-plus3->value, -plus3->first, -plus3->second}));
      EXPECT_TRUE(same_bits(*minus2, *plus2));
    }
  }
}

// The outgoing orders of one Hankel run are those of cylindrical_radial bit
// for bit; the orders it leaves out are the low ones at large |z| (asymptotic
// route), those past an overflow, and all of them off the upper right quadrant.
TEST(RadialFunctions, OutgoingOrdersShareOneRunBitForBit) {
  // Each case gives an argument, the expected first order of the run and whether the run should be
  // empty.
  struct Case {
    Complex z;
    std::uint32_t first;  // expected range start; end checked against the per-order results
    bool empty;
  };
  // 4 - 0i, with a negative-zero imaginary part, must still give a run; 1 - 0.5i and -1 + 0.5i,
  // which lie outside the upper right quadrant, must give an empty one.
  const Case cases[] = {
      {{1.7, 0.0}, 0, false},    {{0.3, 0.02}, 0, false}, {{0.0, 2.5}, 0, false},  {{4.0, -0.0}, 0, false},
      {{30.0, 0.5}, 15, false},  {{1e-3, 0.0}, 0, false}, {{1.0, -0.5}, 0, true},  {{-1.0, 0.5}, 0, true},
  };
  for (const Case& c : cases) {
    // 129 slots hold orders 0 through 128, and slot n holds order n.
    std::vector<RadialTriple> out(129);
    // Returns the half-open range [first, end) of orders the run filled in.
    const auto [first, end] = outgoing_radial_orders(c.z, out);
    if (c.empty) {
      EXPECT_EQ(first, end) << c.z.re << " " << c.z.im;
      continue;
    }
    EXPECT_EQ(first, c.first) << c.z.re << " " << c.z.im;
    for (std::uint32_t n = 0; n < out.size(); ++n) {
      Result<RadialTriple> expected = cylindrical_radial(static_cast<std::int32_t>(n), true, c.z);
      // Orders below `first` are not written by the run, so their slots are not compared.
      if (n < first) continue;
      // The range ends exactly where the per-order evaluation starts failing.
      ASSERT_EQ(n < end, expected.ok()) << n << " at " << c.z.re << " " << c.z.im;
      // Byte comparison of the whole triple, so the run and the per-order route must agree
      // exactly, signed zeros included.
      if (n < end) EXPECT_EQ(std::memcmp(&out[n], &*expected, sizeof(RadialTriple)), 0) << n;
    }
  }
}

// Ranges 0..64, 0..65, 7..30 and the single degree 64 are tried. Degrees above 64 have no table
// entry and are only counted, not compared.
TEST(SphericalHankels, RunsAgreeWithMpmathOnBothRoutes) {
  for (const HankelRunCase& c : hankel_runs) {
    for (const auto& [lmin, lmax] : {std::pair{0u, 64u}, std::pair{0u, 65u}, std::pair{7u, 30u}, std::pair{64u, 64u}}) {
      const Result<std::vector<Complex>> got = spherical_hankels(lmin, lmax, c.z);
      ASSERT_TRUE(got.ok()) << got.error().text();
      // The result holds one value per degree from `lmin` through `lmax`, indexed from `lmin`.
      ASSERT_EQ(got->size(), lmax - lmin + 1);
      for (std::uint32_t l = lmin; l <= std::min(lmax, 64u); ++l) {
        EXPECT_LE(distance((*got)[l - lmin], c.h[l]), 1e-13 * abs(c.h[l]))
            << "z (" << c.z.re << ", " << c.z.im << ") l " << l << " range " << lmin << ".." << lmax;
      }
    }
    // lmax below lmin: the single value of degree lmin.
    const Result<std::vector<Complex>> single = spherical_hankels(5, 3, c.z);
    ASSERT_TRUE(single.ok());
    ASSERT_EQ(single->size(), 1u);
    EXPECT_LE(distance((*single)[0], c.h[5]), 1e-13 * abs(c.h[5]));
  }
}

// Real arguments in [0.5, 10000] with lmax <= 64 take the recurrence from
// h_0 = -i e^{ix}/x; everything else is one platform run times S(z).
TEST(SphericalHankels, RouteChoice) {
  // At x = 1, h_0 = -i(cos 1 + i sin 1)/1 = sin 1 - i cos 1. The expected value is written with
  // the same factor 1/x = 1, so the recurrence's first term must match bit for bit.
  const Result<std::vector<Complex>> recurrence = spherical_hankels(0, 64, Complex{1.0});
  ASSERT_TRUE(recurrence.ok());
  EXPECT_TRUE(same_bits((*recurrence)[0], Complex{std::sin(1.0) * 1.0, -std::cos(1.0) * 1.0}));
  // Each run breaks one recurrence condition: degree 65, a nonzero imaginary part, x = 0.49 below
  // 0.5, or x above 10000.
  const struct {
    std::uint32_t lmin;
    std::uint32_t lmax;
    Complex z;
  } runs[] = {{0, 65, Complex{1.0}}, {0, 64, Complex{1.0, 0.1}}, {0, 64, Complex{0.49}}, {3, 9, Complex{1e4 + 1.0}}};
  for (const auto& c : runs) {
    const Result<std::vector<Complex>> got = spherical_hankels(c.lmin, c.lmax, c.z);
    // The spherical degree l maps to the cylindrical order l + 1/2, so the run starts at `lmin +
    // 0.5` with one element per degree.
    const Result<std::vector<Complex>> run = sequence(Kind::h1, c.lmax - c.lmin + 1, c.lmin + 0.5, c.z);
    ASSERT_TRUE(got.ok() && run.ok());
    const Complex s = spherical_factor(c.z);
    ASSERT_EQ(got->size(), run->size());
    // Each result must equal the run value times the factor S(z), computed as that same single
    // product.
    for (std::size_t i = 0; i < run->size(); ++i) EXPECT_TRUE(same_bits((*got)[i], (*run)[i] * s)) << i;
  }
}

TEST(SphericalHankels, ContinuousAcrossTheRecurrenceBounds) {
  // Each pair is a recurrence argument and the neighbouring double on the run side: just below
  // 0.5, or just above 10000.
  const double bounds[][2] = {{0.5, std::nextafter(0.5, 0.0)}, {10000.0, std::nextafter(10000.0, 1e5)}};
  for (const auto& b : bounds) {
    const Result<std::vector<Complex>> recurrence = spherical_hankels(0, 64, Complex{b[0]});
    const Result<std::vector<Complex>> run = spherical_hankels(0, 64, Complex{b[1]});
    ASSERT_TRUE(recurrence.ok() && run.ok());
    // |h_l'| <= (1 + l/x) |h_l|: the one-ulp step in x moves the values that much.
    const double step = std::fabs(b[1] - b[0]) * (1.0 + 64.0 / b[0]);
    // Example at 0.5: one ulp below 0.5 is 2^-54 ≈ 5.55e-17, times 1 + 64/0.5 = 129, gives step ≈
    // 7.2e-15, well under the 1e-12 base tolerance.
    for (std::size_t l = 0; l <= 64; ++l) {
      EXPECT_LE(distance((*recurrence)[l], (*run)[l]), (1e-12 + 2.0 * step) * abs((*run)[l]))
          << "x " << b[0] << " l " << l;
    }
  }
  // The same argument on either side of the degree and imaginary-part bounds.
  const Result<std::vector<Complex>> recurrence = spherical_hankels(0, 64, Complex{3.0, 0.0});
  // The same real argument with degree 65, or with an imaginary part of 1e-300, takes the run
  // route, and the results must match the recurrence to 1e-13.
  const Result<std::vector<Complex>> longer = spherical_hankels(0, 65, Complex{3.0, 0.0});
  const Result<std::vector<Complex>> off_axis = spherical_hankels(0, 64, Complex{3.0, 1e-300});
  ASSERT_TRUE(recurrence.ok() && longer.ok() && off_axis.ok());
  for (std::size_t l = 0; l <= 64; ++l) {
    EXPECT_LE(distance((*recurrence)[l], (*longer)[l]), 1e-13 * abs((*longer)[l])) << l;
    EXPECT_LE(distance((*recurrence)[l], (*off_axis)[l]), 1e-13 * abs((*off_axis)[l])) << l;
  }
}

TEST(BesselDerivatives, SphericalJShortcutAndSubnormalOrders) {
  // |z| is 0.3, inside the 0.5 series radius, so an integral degree makes spherical J use the same
  // series as the triple, bit for bit.
  const Complex small{0.24, -0.18};  // |z| = 0.3
  const Result<RadialTriple> series = spherical_radial(5, false, small);
  ASSERT_TRUE(series.ok());
  for (std::uint8_t d = 0; d < 3; ++d) {
    const Result<Complex> got = bessel(Kind::j, true, d, 5.0, small);
    ASSERT_TRUE(got.ok());
    EXPECT_TRUE(same_bits(*got, member(*series, d))) << int(d);
  }
  // A non-integer order or |z| = 0.5 goes to the platform.
  const Result<Complex> half = bessel(Kind::j, true, 0, 5.5, small);
  // Order 5.5 and the point 0.3 + 0.4i, whose modulus is exactly 0.5, must both match `bessel_raw`
  // bit for bit. The series radius therefore excludes |z| = 0.5.
  const Result<Complex> raw_half = bessel_raw(Kind::j, true, 5.5, small);
  const Complex edge{0.3, 0.4};
  const Result<Complex> at_edge = bessel(Kind::j, true, 0, 5.0, edge);
  const Result<Complex> raw_edge = bessel_raw(Kind::j, true, 5.0, edge);
  ASSERT_TRUE(half.ok() && raw_half.ok() && at_edge.ok() && raw_edge.ok());
  EXPECT_TRUE(same_bits(*half, *raw_half));
  EXPECT_TRUE(same_bits(*at_edge, *raw_edge));

  // An order of subnormal magnitude counts as 0: F_0' = -F_1.
  const Complex z{1.3, 0.4};
  // For each kind, ±1e-310 and ±0 must all give F' = -F_1 exactly, as order 0 does.
  for (const Kind kind : {Kind::j, Kind::y, Kind::h1, Kind::h2}) {
    const Result<Complex> f1 = bessel_raw(kind, false, 1.0, z);
    ASSERT_TRUE(f1.ok());
    for (const double order : {1e-310, -1e-310, 0.0, -0.0}) {
      const Result<Complex> got = bessel(kind, false, 1, order, z);
      ASSERT_TRUE(got.ok());
      EXPECT_TRUE(same_bits(*got, -*f1)) << name(kind) << " " << order;
    }
  }
}

// f' and f'' against central differences along both axes (f is analytic).
TEST(BesselDerivatives, AgreeWithCentralDifferences) {
  // Non-integer and negative orders are included, so the finite differences also cover the
  // platform route for every kind.
  const double orders[] = {0.0, 1.0, 2.5, -1.7, 6.0};
  const Complex points[] = {{0.3, 0.2}, {1.7, -0.6}, {-4.0, 2.0}, {9.5, 0.0}};
  for (const bool spherical : {false, true}) {
    for (const Kind kind : {Kind::j, Kind::y, Kind::h1, Kind::h2}) {
      for (const double order : orders) {
        for (const Complex z : points) {
          for (std::uint8_t d = 1; d < 3; ++d) {
            const Result<Complex> exact = bessel(kind, spherical, d, order, z);
            ASSERT_TRUE(exact.ok());
            // The step scales with |z|, so the difference has the same relative accuracy at each
            // point.
            const double h = 1e-4 * abs(z);
            // Dividing by a complex step means the imaginary direction also estimates f', which
            // holds because f is analytic.
            for (const Complex step : {Complex{h, 0.0}, Complex{0.0, h}}) {
              const Result<Complex> up = bessel(kind, spherical, d - 1, order, z + step);
              const Result<Complex> down = bessel(kind, spherical, d - 1, order, z - step);
              ASSERT_TRUE(up.ok() && down.ok());
              // Differencing derivative order d - 1 estimates derivative d; only orders 1 and 2
              // are checked.
              const Complex difference = (*up - *down) / (2.0 * step);
              // The tolerance is relative to |exact| + |up|, so a derivative near a zero is still
              // judged on the scale of the function.
              EXPECT_LE(distance(difference, *exact), 1e-6 * (abs(*exact) + abs(*up)))
                  << name(kind) << (spherical ? " spherical" : " cylindrical") << " order " << order << " z ("
                  << z.re << ", " << z.im << ") d " << int(d);
            }
          }
        }
      }
    }
  }
}

// Residual of Bessel's equation F'' + F'/z + (1 - v^2/z^2) F = 0 for the
// cylindrical derivatives (difference formulas and runs) and of the spherical
// equation for the power series.
TEST(BesselDerivatives, SatisfyBesselsEquation) {
  // The points lie on both sides of the 0.5 series radius, in several quadrants, and at |z| ≈ 30.
  const Complex points[] = {{0.2, 0.1}, {0.45, -0.1}, {2.2, 0.7}, {-6.0, -3.0}, {30.0, 1.0}};
  for (const Complex z : points) {
    for (const Kind kind : {Kind::j, Kind::y, Kind::h1, Kind::h2}) {
      for (const double order : {0.0, 0.3, 1.0, 2.5, -1.7, 7.0, 30.0}) {
        Complex f[3];
        for (std::uint8_t d = 0; d < 3; ++d) {
          const Result<Complex> r = bessel(kind, false, d, order, z);
          ASSERT_TRUE(r.ok());
          f[d] = *r;
        }
        const Complex first_over_z = f[1] / z;
        const Complex potential = (1.0 - (order * order) * (Complex{1.0} / (z * z))) * f[0];
        const Complex residual = f[2] + first_over_z + potential;
        // The residual is measured against the sum of the terms' magnitudes, so cancellation
        // between large terms does not count as error.
        const double scale = abs(f[2]) + abs(first_over_z) + abs(potential);
        EXPECT_LE(abs(residual), 1e-13 * scale) << name(kind) << " order " << order << " z (" << z.re << ", " << z.im << ")";
      }
    }
    // The spherical check runs only where |z| < 0.5, which is the range of the power series.
    if (abs(z) >= 0.5) continue;
    for (const std::uint32_t l : {0u, 1u, 2u, 7u, 40u}) {
      const Result<RadialTriple> t = spherical_radial(l, false, z);
      ASSERT_TRUE(t.ok());
      // l(l+1) is formed in double, so the equation's term is exact for these small degrees.
      const double ll = static_cast<double>(l) * static_cast<double>(l + 1);
      // The spherical equation has 2/z in front of f', where the cylindrical one has 1/z.
      const Complex first_term = 2.0 * (t->first / z);
      const Complex potential = (1.0 - ll * (Complex{1.0} / (z * z))) * t->value;
      const Complex residual = t->second + first_term + potential;
      EXPECT_LE(abs(residual), 1e-13 * (abs(t->second) + abs(first_term) + abs(potential))) << "l " << l;
    }
  }
}

}  // namespace
}  // namespace quorix_core::special::bessel
