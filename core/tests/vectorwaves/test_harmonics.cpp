/*
 * Checks harmonics(l, m, with_parts, theta, phi), which yields y, pi and tau, or nothing when |m|
 * > l. The parts are compared against a reference table and closed forms: degree zero, the
 * equator, the poles, mirror and conjugate symmetries, imaginary theta and complex azimuth. Every
 * complex call goes through parts_of, which turns "nothing" into zero parts. The jet instances
 * must reproduce the complex values bit for bit, and their tangents must match central differences
 * of the complex instance.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>

#include "numerics/jet.hpp"
#include "vector_wave_test_util.hpp"
#include "vectorwaves/harmonics.hpp"

namespace quorix_core::vectorwaves {
namespace {

using namespace quorix_core::vectorwaves::testing;

// The degree-zero harmonic 1 / sqrt(4 pi).
constexpr double y00 = 0.28209479177387814;
constexpr double pi_double = 3.141592653589793;

using Parts = HarmonicParts<Complex>;

// A missing result becomes default Parts, so tests that only compare values need no optional
// handling.
Parts parts_of(std::uint32_t l, std::int32_t m, Complex theta, Complex phi, bool with_parts = true) {
  const std::optional<Parts> p = harmonics(l, m, with_parts, theta, phi);
  return p ? *p : Parts{};
}

Vector3 as_vector(const Parts& p) { return {p.y, p.pi, p.tau}; }

TEST(VectorHarmonics, PartsMatchFerrersAndScipyTable) {
  for (const HarmonicCase& c : harmonic_cases) {
    const std::optional<Parts> got = harmonics(std::uint32_t(c.l), c.m, true, c.theta, c.phi);
    // A value exists exactly when |m| <= l. The tolerance then grows with the degree through
    // tolerance(c.l).
    ASSERT_EQ(got.has_value(), std::abs(c.m) <= c.l) << c.l << " " << c.m;
    if (!got) continue;
    const Vector3 want{c.y, c.pi, c.tau};
    EXPECT_LE(relative(as_vector(*got), want), tolerance(c.l))
        << "l=" << c.l << " m=" << c.m << " theta=" << c.theta.re << "+" << c.theta.im << "i";
    // Without the vector parts: the same y, zero pi and tau.
    const Parts bare = parts_of(std::uint32_t(c.l), c.m, c.theta, c.phi, false);
    EXPECT_TRUE(same_bits(Vector3{bare.y, bare.pi, bare.tau}, Vector3{got->y, Complex{}, Complex{}}));
  }
}

// Includes complex angles with large imaginary parts; the result must still be exactly y00 with
// zero pi and tau.
TEST(VectorHarmonics, DegreeZeroIsTheConstantAtAnyAngles) {
  const Complex angles[][2] = {{{0.0}, {0.0}}, {{1.3}, {-2.0}}, {{0.4, 3.0}, {2.0, -1.5}}, {{-7.0, -2.0}, {0.1, 300.0}}};
  for (const auto& a : angles) {
    const Parts p = parts_of(0, 0, a[0], a[1]);
    EXPECT_TRUE(same_bits(as_vector(p), Vector3{Complex{y00}, Complex{}, Complex{}}));
  }
}

TEST(VectorHarmonics, EquatorOfDegreeOne) {
  const Parts p = parts_of(1, 0, Complex{std::numbers::pi / 2}, Complex{0.0});
  // cos(pi / 2) in doubles is about 6e-17, so 1e-30 effectively requires y to reproduce that same
  // tiny value.
  EXPECT_NEAR(p.y.re, std::sqrt(3.0 / (4.0 * std::numbers::pi)) * std::cos(std::numbers::pi / 2), 1e-30);
  EXPECT_NEAR(p.tau.re, -std::sqrt(3.0 / (8.0 * std::numbers::pi)), 1e-16);
  EXPECT_EQ(p.tau.im, 0.0);
  EXPECT_TRUE(p.pi == Complex{});
}

// At the poles sin theta is exactly 0: y vanishes for m != 0, pi and tau
// survive only for |m| = 1 (sin^(|m|-1) = 1).
TEST(VectorHarmonics, PolesKeepOnlyTheOrdersThatSurvive) {
  for (double theta : {0.0, pi_double}) {
    for (std::uint32_t l : {1u, 2u, 5u, 128u}) {
      for (std::int32_t m = -std::int32_t(l); m <= std::int32_t(l); ++m) {
        const Parts p = parts_of(l, m, Complex{theta}, Complex{0.4});
        if (m != 0) EXPECT_TRUE(p.y == Complex{}) << l << " " << m;
        // Only |m| = 1 keeps nonzero pi and tau at the poles, and tau must then be well away from
        // zero.
        const bool survives = m == 1 || m == -1;
        EXPECT_EQ(!(p.pi == Complex{}), survives) << theta << " " << l << " " << m;
        EXPECT_EQ(!(p.tau == Complex{}), survives) << theta << " " << l << " " << m;
        if (survives) EXPECT_GT(abs(p.tau), 0.1);
      }
    }
  }
}

TEST(VectorHarmonics, ThetaBeyondPiGivesTheMirrorAngle) {
  for (double theta : {3.5, 4.7, 6.0}) {
    for (std::int32_t m : {0, 1, -2, 7}) {
      const Parts here = parts_of(12, m, Complex{theta}, Complex{0.9});
      // Compares theta with 2 pi - theta at degree 12, up to 1e-13 relative.
      const Parts mirror = parts_of(12, m, Complex{2.0 * std::numbers::pi - theta}, Complex{0.9});
      EXPECT_LE(relative(as_vector(here), as_vector(mirror)), 1e-13) << theta << " " << m;
    }
  }
}

// theta = i b: sin theta = i sinh b (real part 0 is not negative).
TEST(VectorHarmonics, ImaginaryThetaKeepsItsSine) {
  const double b = 0.8;
  const Parts p = parts_of(1, 1, Complex{0.0, b}, Complex{0.0});
  // Y_11 = -sqrt(3/(8 pi)) sin theta e^(i phi)
  const Complex want = Complex{0.0, std::sinh(b)} * -std::sqrt(3.0 / (8.0 * std::numbers::pi));
  EXPECT_LE(abs(p.y - want), 1e-15);
}

TEST(VectorHarmonics, ComplexAzimuthScalesByTheOrder) {
  const double d = 0.3;
  for (std::int32_t m : {-3, -1, 0, 2, 5}) {
    const Parts real = parts_of(6, m, Complex{1.2}, Complex{0.5});
    const Parts shifted = parts_of(6, m, Complex{1.2}, Complex{0.5, d});
    // A complex azimuth 0.5 + i d multiplies e^(i m phi) by e^(-m d). For m = 5, d = 0.3 this is
    // e^(-1.5); for m = -3 it is e^(0.9).
    const double scale = std::exp(-m * d);
    const Vector3 want{real.y * scale, real.pi * scale, real.tau * scale};
    EXPECT_LE(relative(as_vector(shifted), want), 1e-15) << m;
  }
  // Beyond the double range the parts overflow (the callers report it).
  EXPECT_FALSE(is_finite(parts_of(2, -2, Complex{0.5}, Complex{0.1, 400.0}).y));
}

TEST(VectorHarmonics, NegativeOrdersAreConjugatesForRealAngles) {
  for (std::uint32_t l : {1u, 4u, 33u, 128u}) {
    for (std::int32_t m : {1, 2, 3, int(l / 2), int(l)}) {
      if (m > std::int32_t(l)) continue;
      const Parts plus = parts_of(l, m, Complex{0.8}, Complex{-1.7});
      const Parts minus = parts_of(l, -m, Complex{0.8}, Complex{-1.7});
      // Y_l,-m = (-1)^m conj(Y_lm) for real angles. The absolute floor 1e-300 keeps the bound
      // meaningful when y underflows toward zero.
      const double sign = m % 2 == 0 ? 1.0 : -1.0;
      EXPECT_LE(abs(minus.y - conj(plus.y) * sign), 1e-15 * std::max(abs(plus.y), 1e-300) + 1e-300) << l << m;
    }
  }
}

TEST(VectorHarmonics, OrdersAboveTheDegreeGiveNothing) {
  EXPECT_FALSE(harmonics(2u, 3, true, Complex{0.4}, Complex{0.1}).has_value());
  EXPECT_FALSE(harmonics(0u, -1, false, Complex{0.4}, Complex{0.1}).has_value());
  // The jet instance also returns nothing when |m| > l.
  EXPECT_FALSE(harmonics(5u, -128, true, Jet<2>::variable(Complex{0.4}, 0), Jet<2>::variable(Complex{0.1}, 1)));
}

// ---- jets ------------------------------------------------------------------------------

// Central difference of the complex instance along `step` in theta (which 0)
// or phi (which 1).
Vector3 difference(std::uint32_t l, std::int32_t m, Complex theta, Complex phi, int which, Complex step) {
  // Only the coordinate chosen by `which` is moved by plus and minus `step`; the derivative is
  // (f(+) - f(-)) / (2 step). A complex step keeps the quotient a complex derivative.
  const Complex t_plus = which == 0 ? theta + step : theta, t_minus = which == 0 ? theta - step : theta;
  const Complex p_plus = which == 1 ? phi + step : phi, p_minus = which == 1 ? phi - step : phi;
  const Vector3 plus = as_vector(parts_of(l, m, t_plus, p_plus));
  const Vector3 minus = as_vector(parts_of(l, m, t_minus, p_minus));
  Vector3 out;
  for (std::size_t c = 0; c < 3; ++c) out[c] = (plus[c] - minus[c]) / (step * 2.0);
  return out;
}

template <std::size_t N>
Vector3 tangent(const HarmonicParts<Jet<N>>& p, std::size_t k) {
  return {p.y.tangents[k], p.pi.tangents[k], p.tau.tangents[k]};
}

template <std::size_t N>
Vector3 value(const HarmonicParts<Jet<N>>& p) {
  return {p.y.value, p.pi.value, p.tau.value};
}

struct Point {
  std::uint32_t l;
  std::int32_t m;
  Complex theta, phi;
  // Each point sets l, m, the angles and the difference step. The pole points use an imaginary
  // step.
  Complex step;  // imaginary at the poles, where |sin theta| has a kink along the real axis
};

constexpr Point jet_points[] = {
    {3, 2, {0.9}, {0.4}, {1e-6}},
    {7, -3, {1.9, 0.2}, {-0.6, 0.1}, {1e-6}},
    {12, 0, {0.5, -0.3}, {2.0}, {1e-6}},
    {10, 10, {2.4}, {1.1, -0.05}, {1e-6}},
    {5, 1, {0.0}, {0.3}, {0.0, 1e-6}},
    {5, -1, {pi_double}, {0.3}, {0.0, 1e-6}},
    {6, 0, {0.0}, {0.0}, {0.0, 1e-6}},
    {4, 2, {pi_double}, {-0.5}, {0.0, 1e-6}},
};

// Every tangent is the central difference of the complex instance, and the
// values are those of the complex instance bit for bit.
TEST(VectorHarmonicsJets, TangentsMatchCentralDifferences) {
  for (const Point& pt : jet_points) {
    const Vector3 d_theta = difference(pt.l, pt.m, pt.theta, pt.phi, 0, pt.step);
    const Vector3 d_phi = difference(pt.l, pt.m, pt.theta, pt.phi, 1, pt.step);
    const Vector3 plain = as_vector(parts_of(pt.l, pt.m, pt.theta, pt.phi));
    // Scales the bound to the size of the differences, so large derivatives at high degree get a
    // proportionate tolerance.
    const double scale = std::max({1.0, norm(d_theta), norm(d_phi)});
    SCOPED_TRACE(::testing::Message() << "l=" << pt.l << " m=" << pt.m << " theta=" << pt.theta.re);

    // Theta seeds tangent 0 and phi tangent 1, so the two tangents are the two partial
    // derivatives.
    const auto two = harmonics(pt.l, pt.m, true, Jet<2>::variable(pt.theta, 0), Jet<2>::variable(pt.phi, 1));
    ASSERT_TRUE(two.has_value());
    EXPECT_TRUE(same_bits(value(*two), plain));
    EXPECT_LE(distance(tangent(*two, 0), d_theta), 1e-9 * scale);
    EXPECT_LE(distance(tangent(*two, 1), d_phi), 1e-9 * scale);

    // Tangents (x, theta, phi): nothing depends on x.
    const auto three = harmonics(pt.l, pt.m, true, Jet<3>::variable(pt.theta, 1), Jet<3>::variable(pt.phi, 2));
    ASSERT_TRUE(three.has_value());
    EXPECT_TRUE(same_bits(value(*three), plain));
    EXPECT_TRUE(same_bits(tangent(*three, 0), Vector3{}));
    EXPECT_TRUE(same_bits(tangent(*three, 1), tangent(*two, 0)));
    EXPECT_TRUE(same_bits(tangent(*three, 2), tangent(*two, 1)));

    // One direction (dtheta, dphi) = (a, b): a d_theta + b d_phi.
    const Complex a{0.3, -0.2}, b{0.7, 0.1};
    // Constant jets with hand-set tangents a and b give the directional derivative a d_theta + b
    // d_phi in their one tangent.
    Jet<1> theta = Jet<1>::constant(pt.theta), phi = Jet<1>::constant(pt.phi);
    theta.tangents[0] = a;
    phi.tangents[0] = b;
    const auto one = harmonics(pt.l, pt.m, true, theta, phi);
    ASSERT_TRUE(one.has_value());
    EXPECT_TRUE(same_bits(value(*one), plain));
    Vector3 want;
    for (std::size_t c = 0; c < 3; ++c) want[c] = a * d_theta[c] + b * d_phi[c];
    EXPECT_LE(distance(tangent(*one, 0), want), 1e-9 * scale);
  }
}

// Without the flag the narrow jets skip pi and tau; the three-tangent instance
// always forms them.
TEST(VectorHarmonicsJets, ThreeTangentInstanceAlwaysFormsTheParts) {
  // With with_parts false the three-tangent values still equal the full complex parts, while the
  // two-tangent jets leave pi and tau zero.
  const auto three = harmonics(4u, 1, false, Jet<3>::variable(Complex{0.7}, 1), Jet<3>::variable(Complex{0.2}, 2));
  const auto two = harmonics(4u, 1, false, Jet<2>::variable(Complex{0.7}, 0), Jet<2>::variable(Complex{0.2}, 1));
  ASSERT_TRUE(three && two);
  EXPECT_TRUE(same_bits(value(*three), as_vector(parts_of(4, 1, Complex{0.7}, Complex{0.2}))));
  EXPECT_TRUE(numerics::jet::is_zero(two->pi) && numerics::jet::is_zero(two->tau));
}

}  // namespace
}  // namespace quorix_core::vectorwaves
