/*
 * Checks conversions between the Cartesian, cylindrical, spherical and polar coordinate kinds. It
 * covers the two-argument length, point conversions and their round trips, and vector transforms
 * as the rotation held in each frame. It also covers frame transposes and angle derivatives,
 * pushforwards and pullbacks of points and vectors, and the failures at axes, at the origin and on
 * non-finite input. Pushforwards are checked against central differences of the plain conversions.
 * Pullbacks are checked with a dot-product identity, which requires them to be the transpose of
 * the matching pushforward. The file-local helpers hold no state, so the tests can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <optional>
#include <string>

#include "special/coordinates.hpp"

namespace quorix_core::special::coordinates {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Every kind the loop tests visit; source_point gives the three car* kinds Cartesian points and
// all the others curvilinear ones.
constexpr Kind kinds[] = {Kind::car2cyl, Kind::car2sph, Kind::cyl2car, Kind::cyl2sph,
                          Kind::sph2car, Kind::sph2cyl, Kind::car2pol, Kind::pol2car};

// Generic source points (off every axis) per kind.
Point source_point(Kind kind, int which) {
  // Each Cartesian point has nonzero x and y, so none lies on the z axis. Each curvilinear point
  // has a nonzero radius and a second coordinate with nonzero sine, so its angles are defined;
  // which must be 0, 1 or 2, since the arrays are indexed without a check.
  constexpr Point cartesian[] = {{0.3, -0.7, 0.5}, {-1.2, 0.4, -0.9}, {0.5, 0.25, 1.5}};
  constexpr Point curvilinear[] = {{0.8, 0.6, -0.4}, {1.3, 2.2, 0.7}, {0.5, -2.5, 1.1}};
  switch (kind) {
    case Kind::car2cyl:
    case Kind::car2sph:
    case Kind::car2pol: return cartesian[which];
    default: return curvilinear[which];
  }
}

// Compares bit patterns, so +0.0 and -0.0 count as different and the signs of zero results are
// checked.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Returns p + h t by components; the derivative tests call it with h and -h to form the two points
// of a central difference.
Point plus(const Point& p, const Point& t, double h) { return {p[0] + h * t[0], p[1] + h * t[1], p[2] + h * t[2]}; }

std::string message(const Error& error) { return error.message(); }

// ---- Conversions ---------------------------------------------------------------------------

TEST(CoordinatesLength, FusedInsideTheRangeHypotOutside) {
  // Inside [1e-150, 1e150] the length is the fused square root, bit for bit.
  for (const auto& [a, b] : {std::pair{0.1, 0.2}, {3.0, 4.0}, {1e149, 3e149}, {2e-150, 1e-151}}) {
    // Inside the range the squares neither overflow nor underflow (1e149 squared is 1e298, 1e-151
    // squared is 1e-302), so a single fma and square root gives the exact bits.
    EXPECT_TRUE(same_bits(length(a, b), std::sqrt(std::fma(a, a, b * b)))) << a << " " << b;
  }
  // Here squaring would overflow (3e200 squared is 9e400) or underflow to zero (3e-200 squared is
  // 9e-400), so the result must match hypot. Both zeros give +0 bitwise, whatever the sign of the
  // input.
  for (const auto& [a, b] : {std::pair{3e200, 4e200}, {3e-200, 4e-200}, {0.0, 0.0}, {-0.0, 0.0}}) {
    EXPECT_TRUE(same_bits(length(a, b), std::hypot(a, b))) << a << " " << b;
  }
  // The 3-4-5 triangle scaled far outside the fused range still comes out within four ulps of
  // 5e200 and 5e-200.
  EXPECT_DOUBLE_EQ(length(3e200, 4e200), 5e200);
  EXPECT_DOUBLE_EQ(length(3e-200, 4e-200), 5e-200);
}

TEST(CoordinatesPoint, RoundTripsAndExactPoints) {
  const Point p{0.3, -0.7, 0.5};
  const std::pair<Kind, Kind> trips[] = {
      {Kind::car2cyl, Kind::cyl2car}, {Kind::car2sph, Kind::sph2car}, {Kind::cyl2sph, Kind::sph2cyl},
      {Kind::car2pol, Kind::pol2car}};
  for (const auto& [there, back] : trips) {
    const Point q = point(point(p, there), back);
    // dimension is 2 for the polar kinds, so only x and y are compared there; car2pol sets the
    // third output to 0, as the last exact point below shows.
    for (std::size_t i = 0; i < dimension(there); ++i) EXPECT_NEAR(q[i], p[i], 1e-15);
  }
  // The exact points fix the angle choices: the negative z axis gives theta = pi with phi = 0, the
  // origin gives all zeros, and the negative x axis gives phi = pi.
  EXPECT_EQ(point({0.0, 0.0, -1.0}, Kind::car2sph), (Point{1.0, std::numbers::pi, 0.0}));
  EXPECT_EQ(point({0.0, 0.0, 0.0}, Kind::car2sph), (Point{0.0, 0.0, 0.0}));
  EXPECT_EQ(point({-1.0, 0.0, 5.0}, Kind::car2cyl), (Point{1.0, std::numbers::pi, 5.0}));
  EXPECT_EQ(point({1.0, 2.0, 7.0}, Kind::car2pol)[2], 0.0);
}

// Every vector transform is the frame's rotation, whose rows are the target
// unit vectors: orthogonal, and the same as `vector` up to the zeros it skips.
TEST(CoordinatesVector, IsTheFrameRotation) {
  // Complex components, so the real and imaginary parts must both pass through the same real
  // rotation.
  const Vector v{Complex{0.4, -1.1}, Complex{-0.3, 0.2}, Complex{0.9, 0.5}};
  for (Kind kind : kinds) {
    for (int which = 0; which < 3; ++which) {
      const Point p = source_point(kind, which);
      const Frame f = frame(p, kind);
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
          double dot = 0.0;
          // The frame stores rows at f[3 * i + k]; checking that every pair of row dot products
          // gives the identity within 1e-15 proves the rows are orthonormal.
          for (int k = 0; k < 3; ++k) dot += f[std::size_t(3 * i + k)] * f[std::size_t(3 * j + k)];
          EXPECT_NEAR(dot, i == j ? 1.0 : 0.0, 1e-15);
        }
      const Vector w = vector(v, p, kind);
      const std::size_t d = dimension(kind);
      for (std::size_t i = 0; i < d; ++i) {
        Complex want{};
        // Expected w_i is the sum over j of f[3 * i + j] v_j, taken over only the first d
        // components; for the polar kinds the third output must then be exactly zero.
        for (std::size_t j = 0; j < d; ++j) want += v[j] * f[3 * i + j];
        EXPECT_NEAR(w[i].re, want.re, 1e-15);
        EXPECT_NEAR(w[i].im, want.im, 1e-15);
      }
      if (d == 2) {
        EXPECT_EQ(w[2], Complex{});
      }
    }
  }
}

TEST(CoordinatesVector, AxisBasisAndSignedZeros) {
  const std::array<double, 3> x_hat{1.0, 0.0, 0.0};
  // On the z axis phi is taken as 0, so x hat must map to exactly (1, +0, +0) in cylindrical
  // components, signs of zero included.
  const auto on_axis = vector(x_hat, {0.0, 0.0, 5.0}, Kind::car2cyl);
  EXPECT_TRUE(same_bits(on_axis[0], 1.0) && same_bits(on_axis[1], 0.0) && same_bits(on_axis[2], 0.0));
  // At (0, 1, 0) phi = pi/2, so the rho part is cos(pi/2), about 6e-17 rather than 0, and the phi
  // part is -sin(pi/2) = -1 exactly.
  const auto on_y = vector(x_hat, {0.0, 1.0, 0.0}, Kind::car2cyl);
  EXPECT_NEAR(on_y[0], 0.0, 1e-16);
  EXPECT_EQ(on_y[1], -1.0);
  EXPECT_EQ(on_y[2], 0.0);
}

// Frames of the inverse kinds are the transposes of the forward ones at the
// converted point; the angle derivatives match central differences.
TEST(CoordinatesFrame, TransposesAndAngleDerivatives) {
  const std::pair<Kind, Kind> pairs[] = {
      {Kind::car2cyl, Kind::cyl2car}, {Kind::car2sph, Kind::sph2car}, {Kind::cyl2sph, Kind::sph2cyl}};
  for (const auto& [forward, inverse] : pairs) {
    const Point p = source_point(forward, 0);
    // g is the frame of the inverse kind at the converted point, so row i of f must equal column i
    // of g.
    const Frame f = frame(p, forward), g = frame(point(p, forward), inverse);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) EXPECT_NEAR(f[std::size_t(3 * i + j)], g[std::size_t(3 * j + i)], 1e-15);
  }
  // Angles are coordinates of the inverse kinds' points.
  const struct {
    Kind kind;
    // The index of the coordinate for each angle in the kind's source point. The value 3 means
    // there is no such angle, and the expected derivative block is then all zeros.
    std::size_t first, second;  // coordinates of alpha_1 and alpha_2 (3: none)
  } angles[] = {{Kind::cyl2car, 1, 3}, {Kind::pol2car, 1, 3}, {Kind::sph2car, 1, 2}, {Kind::sph2cyl, 1, 3}};
  // With h = 1e-6 the truncation error of a central difference is about h^2 = 1e-12 and rounding
  // adds about 1e-16 / 1e-6 = 1e-10, both under the 1e-9 bound.
  const double h = 1e-6;
  for (const auto& [kind, first, second] : angles) {
    const Point p = source_point(kind, 1);
    const Frame f = frame(p, kind);
    for (int which = 0; which < 2; ++which) {
      const std::size_t axis = which == 0 ? first : second;
      for (std::size_t k = 0; k < 9; ++k) {
        double difference = 0.0;
        if (axis < 3) {
          Point up = p, down = p;
          up[axis] += h, down[axis] -= h;
          difference = (frame(up, kind)[k] - frame(down, kind)[k]) / (2 * h);
        }
        // The frame holds 27 entries: the rotation in 0..8, its derivative in the first angle in
        // 9..17, and its derivative in the second angle in 18..26.
        EXPECT_NEAR(f[9 * std::size_t(which + 1) + k], difference, 1e-9);
      }
    }
  }
}

// ---- Derivatives -----------------------------------------------------------------------------

TEST(CoordinatesPointDerivatives, CentralDifferencesAndDotTest) {
  // t is the tangent pushed forward and c the cotangent pulled back; neither lies along a
  // coordinate axis.
  const Point t{0.7, -0.4, 1.3}, c{-0.2, 0.9, 0.6};
  const double h = 1e-6;
  for (Kind kind : kinds) {
    for (int which = 0; which < 3; ++which) {
      const Point p = source_point(kind, which);
      const Result<Point> jt = point_pushforward(p, kind, t);
      ASSERT_TRUE(jt.ok());
      const Point up = point(plus(p, t, h), kind), down = point(plus(p, t, -h), kind);
      // The pushforward J t must match the central difference of the converted point along t; the
      // 1e-8 bound allows for the h = 1e-6 step.
      for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR((*jt)[i], (up[i] - down[i]) / (2 * h), 1e-8);
      const Result<Point> jc = point_pullback(p, kind, c);
      ASSERT_TRUE(jc.ok());
      const std::size_t d = dimension(kind);
      double left = 0.0, right = 0.0;
      for (std::size_t i = 0; i < d; ++i) left += c[i] * (*jt)[i];
      for (std::size_t i = 0; i < d; ++i) right += (*jc)[i] * t[i];
      // Sum of c_i (J t)_i equals sum of (J^T c)_i t_i only if the pullback is the transpose of
      // the pushforward, so this checks the two against each other.
      EXPECT_NEAR(left, right, 1e-14);
      if (d == 2) {
        // Polar kinds have two coordinates, so both derivatives must leave the third component
        // exactly zero.
        EXPECT_EQ((*jt)[2], 0.0);
        EXPECT_EQ((*jc)[2], 0.0);
      }
    }
  }
}

TEST(CoordinatesVectorDerivatives, CentralDifferencesAndDotTest) {
  const Vector v{Complex{0.4, -1.1}, Complex{-0.3, 0.2}, Complex{0.9, 0.5}};
  const Vector dv{Complex{-0.6, 0.3}, Complex{0.8, 0.1}, Complex{0.2, -0.7}};
  const Vector c{Complex{0.5, 0.4}, Complex{-0.9, 0.2}, Complex{0.3, -0.8}};
  const Point dp{0.7, -0.4, 1.3};
  const double h = 1e-6;
  for (Kind kind : kinds) {
    const std::size_t d = dimension(kind);
    for (int which = 0; which < 3; ++which) {
      const Point p = source_point(kind, which);
      const Result<Vector> out = vector_pushforward(v, p, kind, dv, dp);
      ASSERT_TRUE(out.ok());
      Vector v_up, v_down;
      // v and p are moved together along dv and dp, so the difference measures the full derivative
      // in both arguments at once.
      for (std::size_t i = 0; i < 3; ++i) v_up[i] = v[i] + h * dv[i], v_down[i] = v[i] - h * dv[i];
      const Vector up = vector(v_up, plus(p, dp, h), kind), down = vector(v_down, plus(p, dp, -h), kind);
      for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_NEAR((*out)[i].re, (up[i].re - down[i].re) / (2 * h), 1e-8);
        EXPECT_NEAR((*out)[i].im, (up[i].im - down[i].im) / (2 * h), 1e-8);
      }
      // Re<c, J(dv, dp)> = Re<gv, dv> + <gp, dp>.
      const Result<VectorGradient> g = vector_pullback(v, p, kind, c);
      ASSERT_TRUE(g.ok());
      double left = 0.0, right = 0.0;
      for (std::size_t i = 0; i < d; ++i) {
        // Re(conj(c) w) written out as c.re w.re + c.im w.im; the point gradient pairs with the
        // real dp.
        left += c[i].re * (*out)[i].re + c[i].im * (*out)[i].im;
        right += g->vector[i].re * dv[i].re + g->vector[i].im * dv[i].im + g->point[i] * dp[i];
      }
      EXPECT_NEAR(left, right, 1e-14);
    }
  }
}

// ---- Axes, origin and failures --------------------------------------------------------------

struct AxisCase {
  const char* name;
  bool pull;  // pullback, else pushforward
  Kind kind;
  // direction is a tangent when pull is false and a cotangent when pull is true; p is the source
  // point.
  Point p, direction;
  std::optional<Point> want;  // nothing: the axis failure
};

TEST(CoordinatesAxes, RulesAtAxesAndOrigin) {
  // On an axis the angle phi is undefined, so only the parts that do not need it may be nonzero.
  // The car2cyl cases pass z tangents and z cotangents through and fail on any x, y, rho or phi
  // part. car2pol at x = y = 0 drops z parts to 0 instead of failing. cyl2sph at rho = z = 0 fails
  // on rho or z but maps phi between its slots. Below the origin the r cotangent pulls back to z =
  // -1 because r grows as z falls.
  const AxisCase cases[] = {
      {"car2cyl axis, x tangent", false, Kind::car2cyl, {0, 0, 1}, {1, 0, 0}, std::nullopt},
      {"car2cyl axis, z tangent", false, Kind::car2cyl, {0, 0, 1}, {0, 0, 2}, Point{0, 0, 2}},
      {"car2cyl axis, rho cotangent", true, Kind::car2cyl, {0, 0, 1}, {1, 0, 0}, std::nullopt},
      {"car2cyl axis, phi cotangent", true, Kind::car2cyl, {0, 0, 1}, {0, 1, 0}, std::nullopt},
      {"car2cyl axis, z cotangent", true, Kind::car2cyl, {0, 0, 1}, {0, 0, 3}, Point{0, 0, 3}},
      {"car2pol origin, y tangent", false, Kind::car2pol, {0, 0, 4}, {0, 1, 0}, std::nullopt},
      {"car2pol origin, z tangent dropped", false, Kind::car2pol, {0, 0, 4}, {0, 0, 5}, Point{0, 0, 0}},
      {"car2pol origin, z cotangent dropped", true, Kind::car2pol, {0, 0, 4}, {0, 0, 5}, Point{0, 0, 0}},
      {"car2pol drops the third tangent", false, Kind::car2pol, {1, 0, 7}, {0, 1, 3}, Point{0, 1, 0}},
      {"cyl2sph origin, rho tangent", false, Kind::cyl2sph, {0, 2, 0}, {1, 0, 0}, std::nullopt},
      {"cyl2sph origin, z tangent", false, Kind::cyl2sph, {0, 2, 0}, {0, 0, 1}, std::nullopt},
      {"cyl2sph origin, phi tangent", false, Kind::cyl2sph, {0, 2, 0}, {0, 3, 0}, Point{0, 0, 3}},
      {"cyl2sph origin, theta cotangent", true, Kind::cyl2sph, {0, 2, 0}, {0, 1, 0}, std::nullopt},
      {"cyl2sph origin, phi cotangent", true, Kind::cyl2sph, {0, 2, 0}, {0, 0, 3}, Point{0, 3, 0}},
      {"car2sph origin, z tangent", false, Kind::car2sph, {0, 0, 0}, {0, 0, 1}, std::nullopt},
      {"car2sph axis, z tangent", false, Kind::car2sph, {0, 0, 5}, {0, 0, 1}, Point{1, 0, 0}},
      {"car2sph axis, r cotangent", true, Kind::car2sph, {0, 0, 5}, {1, 0, 0}, Point{0, 0, 1}},
      {"car2sph axis, theta cotangent", true, Kind::car2sph, {0, 0, 5}, {0, 1, 0}, std::nullopt},
      {"car2sph axis, phi cotangent", true, Kind::car2sph, {0, 0, 5}, {0, 0, 1}, std::nullopt},
      {"car2sph below the axis, r cotangent", true, Kind::car2sph, {0, 0, -2}, {1, 0, 0}, Point{0, 0, -1}},
  };
  for (const AxisCase& test : cases) {
    const Result<Point> got = test.pull ? point_pullback(test.p, test.kind, test.direction)
                                        : point_pushforward(test.p, test.kind, test.direction);
    if (!test.want) {
      ASSERT_FALSE(got.ok()) << test.name;
      // A missing want means the call must fail with ErrorKind::Invalid and exactly the axis text.
      EXPECT_EQ(got.error().kind(), ErrorKind::Invalid) << test.name;
      EXPECT_EQ(message(got.error()), axis_text) << test.name;
    } else {
      ASSERT_TRUE(got.ok()) << test.name;
      EXPECT_EQ(*got, *test.want) << test.name;
    }
  }
  // The inverse kinds never fail, even at r = 0 or rho = 0.
  for (Kind kind : {Kind::cyl2car, Kind::sph2cyl, Kind::sph2car, Kind::pol2car})
    for (const Point& p : {Point{0, 0, 0}, Point{0, 0.3, 0.4}}) {
      EXPECT_TRUE(point_pushforward(p, kind, {1, 1, 1}).ok());
      EXPECT_TRUE(point_pullback(p, kind, {1, 1, 1}).ok());
    }
}

TEST(CoordinatesVectorDerivatives, AngleTangentsOfTheInverseKinds) {
  const Vector v{Complex{0.4, -1.1}, Complex{-0.3, 0.2}, Complex{0.9, 0.5}};
  // cyl2car with dv = 0 and dp = (0, 1, 0) is (dM/d phi) v, whose z part is 0.
  const Result<Vector> turn = vector_pushforward(v, {0.8, 0.6, -0.4}, Kind::cyl2car, {}, {0, 1, 0});
  ASSERT_TRUE(turn.ok());
  // p has phi = 0.6, and the x part of M v is cos(phi) v_rho - sin(phi) v_phi; its phi derivative
  // is the expected value, and z does not depend on phi.
  const SinCos phi = sin_cos(0.6);
  EXPECT_NEAR((*turn)[0].re, -phi.s * v[0].re - phi.c * v[1].re, 1e-15);
  EXPECT_EQ((*turn)[2], Complex{});
  // sph2car: the point gradient has no radial part.
  const Result<VectorGradient> g = vector_pullback(v, {0.8, 0.6, -0.4}, Kind::sph2car, v);
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g->point[0], 0.0);
  EXPECT_NE(g->point[1], 0.0);
  // On the z axis a Cartesian source has no angle derivative in x or y.
  EXPECT_EQ(message(vector_pushforward(v, {0, 0, 2}, Kind::car2cyl, {}, {1, 0, 0}).error()), axis_text);
  EXPECT_TRUE(vector_pushforward(v, {0, 0, 2}, Kind::car2cyl, v, {0, 0, 1}).ok());
  EXPECT_EQ(message(vector_pullback(v, {0, 0, 2}, Kind::car2sph, v).error()), axis_text);
}

TEST(CoordinatesFailures, CheckOrderAndTexts) {
  const Vector v{Complex{1.0, 0.0}, Complex{0.0, 1.0}, Complex{0.5, 0.5}};
  const Vector bad_v{Complex{1.0, nan}, Complex{}, Complex{}};
  const Point p{0.3, 0.4, 0.5}, bad_p{0.3, inf, 0.5};
  // The NaN sits in the third coordinate, so the test relies on car2pol still rejecting it even
  // though polar output has only two coordinates.
  const Point third_bad{1.0, 2.0, nan};  // only tested for finiteness by the polar kinds
  EXPECT_TRUE(validate(p).ok());
  EXPECT_EQ(message(validate(bad_p).error()), coordinates_text);
  EXPECT_EQ(message(point_pushforward(third_bad, Kind::car2pol, p).error()), coordinates_text);
  // Both the tangent of a point pushforward and the cotangent of a point pullback are checked with
  // the coordinate text, not a separate text.
  EXPECT_EQ(message(point_pushforward(p, Kind::car2cyl, bad_p).error()), coordinates_text);
  EXPECT_EQ(message(point_pullback(p, Kind::sph2car, bad_p).error()), coordinates_text);
  // A point comes before its vector; a bad point tangent is a coordinate failure.
  EXPECT_EQ(message(vector_pushforward(bad_v, bad_p, Kind::car2cyl, v, p).error()), coordinates_text);
  EXPECT_EQ(message(vector_pushforward(bad_v, p, Kind::car2cyl, v, bad_p).error()), coordinates_text);
  // With a valid point and point tangent, a bad vector gives the tangent text, and so does a bad
  // vector tangent dv.
  EXPECT_EQ(message(vector_pushforward(bad_v, p, Kind::car2cyl, v, p).error()), vector_tangent_text);
  EXPECT_EQ(message(vector_pushforward(v, p, Kind::car2cyl, bad_v, p).error()), vector_tangent_text);
  EXPECT_EQ(message(vector_pullback(bad_v, bad_p, Kind::sph2cyl, v).error()), coordinates_text);
  // In a pullback a bad vector and a bad cotangent both give the cotangent text; the point is
  // checked before either.
  EXPECT_EQ(message(vector_pullback(bad_v, p, Kind::sph2cyl, v).error()), vector_cotangent_text);
  EXPECT_EQ(message(vector_pullback(v, p, Kind::sph2cyl, bad_v).error()), vector_cotangent_text);
}

}  // namespace
}  // namespace quorix_core::special::coordinates
