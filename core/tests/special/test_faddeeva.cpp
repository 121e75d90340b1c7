/*
 * Checks the complex complementary error function against a reference table, within a tolerance
 * that grows with |z|^2. It then checks conjugate symmetry bit for bit with signed zeros, and
 * limits of exactly 0 and 2 far from the imaginary axis. Further checks cover overflow to infinity
 * near that axis, freedom from NaN for every finite argument, and NaN propagation.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "special/faddeeva.hpp"

namespace quorix_core::special::faddeeva {
namespace {

struct ErfcCase {
  double x, y, re, im;
};

constexpr ErfcCase erfc_table[] = {
#include "special/data/erfc_table.inc"
};

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(FaddeevaErfc, MatchesMpmathTable) {
  for (const ErfcCase& c : erfc_table) {
    const Complex got = erfc({c.x, c.y}, 0.0);
    const double modulus2 = c.x * c.x + c.y * c.y;
    // The bound widens with |z|^2: 2e-15 at z = 0 and 2.7e-14 at |z| = 10.
    const double tolerance = 2.5e-16 * (8.0 + modulus2);
    // Measured by modulus, so a tiny real or imaginary part is not held to a relative bound of its
    // own.
    const double error = std::hypot(got.re - c.re, got.im - c.im) / std::hypot(c.re, c.im);
    EXPECT_LE(error, tolerance) << "z = " << c.x << " + " << c.y << "i: got " << got.re << " + "
                                << got.im << "i";
  }
}

TEST(FaddeevaErfc, ConjugateSymmetricWithSignedZeros) {
  const double parts[] = {0.0, -0.0, 1e-8, -1e-8, 0.7, -0.7, 3.0, -3.0, 9.5, -9.5, 40.0, -40.0};
  for (double x : parts)
    for (double y : parts) {
      const Complex a = erfc({x, y});
      const Complex b = erfc({x, -y});
      // erfc(conj z) must equal conj(erfc z) bit for bit, including the signs of zero parts, for
      // every sign combination.
      EXPECT_TRUE(same_bits(a.re, b.re) && same_bits(a.im, -b.im)) << x << " " << y;
    }
  // On the real axis Im erfc(x +- 0i) = -+0.
  EXPECT_TRUE(same_bits(erfc({0.5, 0.0}).im, -0.0));
  EXPECT_TRUE(same_bits(erfc({0.5, -0.0}).im, 0.0));
  EXPECT_EQ(erfc({0.0, 0.0}).re, 1.0);
  EXPECT_EQ(erfc({-0.0, -0.0}).re, 1.0);
}

TEST(FaddeevaErfc, LargeArgumentsUnderflowOrOverflowWithoutNaN) {
  // Right half plane away from the imaginary axis: 0. Left: 2.
  for (double r : {1e3, 1e10, 1e200, 1.7e308}) {
    // Every angle keeps below pi/4 in size (0.78 < 0.785), where the function decays, so each
    // result must be exactly zero.
    for (double angle : {0.0, 0.3, -0.5, 0.78})
      EXPECT_EQ(erfc({r * std::cos(angle), r * std::sin(angle)}), Complex(0.0, 0.0 * 0.0))
          << r << " " << angle;
  }
  const Complex two = erfc({-1e300, 1e-3});
  EXPECT_EQ(two.re, 2.0);
  EXPECT_EQ(two.im, 0.0);
  // Near the imaginary axis |erfc| grows like e^(y^2)/y: it overflows.
  for (double x : {0.0, 1.0, -1.0, 30.0, -30.0})
    for (double y : {30.0, 1e3, -1e3, 1e10, 1e300}) {
      const Complex v = erfc({x, y});
      EXPECT_FALSE(std::isnan(v.re) || std::isnan(v.im)) << x << " " << y;
      // For |y| above 100, e^(y^2) exceeds e^10000, far past the largest double near e^709, so the
      // modulus must be infinite.
      if (std::fabs(y) > 100.0) {
        EXPECT_TRUE(std::isinf(std::hypot(v.re, v.im))) << x << " " << y;
      }
    }
  // Any finite argument: never NaN.
  const double parts[] = {0.0, 1e-300, 1.0, 7.99, 8.0, 26.0, 27.5, 1e154, 1e200, 1.79e308};
  for (double a : parts)
    for (double b : parts)
      for (int q = 0; q < 4; ++q) {
        // Bit 0 of q flips the sign of the real part and bit 1 that of the imaginary part,
        // covering all four quadrants.
        const Complex v = erfc({q & 1 ? -a : a, q & 2 ? -b : b});
        EXPECT_FALSE(std::isnan(v.re) || std::isnan(v.im)) << a << " " << b << " " << q;
      }
}

TEST(FaddeevaErfc, NaNPropagates) {
  EXPECT_TRUE(std::isnan(erfc({NAN, 0.0}).re));
  EXPECT_TRUE(std::isnan(erfc({1.0, NAN}).re));
}

}  // namespace
}  // namespace quorix_core::special::faddeeva
