#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "special/bessel.hpp"
#include "special/bessel_radial.hpp"

namespace quorix_core::special::bessel {
namespace {

struct RadialCase {
  std::uint8_t kind;
  bool spherical;
  double order;
  Complex z;
  Complex f[3];
  double scale[3];
};

struct HankelRunCase {
  Complex z;
  Complex h[65];
};

#include "special/data/radial_table.inc"

// Agreement with the mpmath tables, relative to the error scale of each entry
// (|f| away from real zeros).
constexpr double table_tolerance = 1e-13;

bool same_bits(Complex a, Complex b) { return std::memcmp(&a, &b, sizeof a) == 0; }
bool same_bits(const RadialTriple& a, const RadialTriple& b) {
  return same_bits(a.value, b.value) && same_bits(a.first, b.first) && same_bits(a.second, b.second);
}

double distance(Complex a, Complex b) { return abs(a - b); }

const Complex& member(const RadialTriple& t, int d) { return d == 0 ? t.value : (d == 1 ? t.first : t.second); }

std::string describe(const RadialCase& c, int d) {
  return "kind " + std::to_string(c.kind) + (c.spherical ? " spherical" : " cylindrical") + " order " +
         std::to_string(c.order) + " z (" + std::to_string(c.z.re) + ", " + std::to_string(c.z.im) + ") d " +
         std::to_string(d);
}

bool is_integer(double v) { return std::trunc(v) == v; }

// Error scale of an entry. The spherical second derivative comes from the
// equation f'' = (v(v+1)/z^2 - 1) f - (2/z) f', whose terms cancel at small |z|
// for the regular solutions; it is measured against those terms.
double error_scale(const RadialCase& c, int d) {
  if (!(c.spherical && d == 2)) return c.scale[d];
  const double r = abs(c.z);
  const double terms = std::max(std::fabs(c.order * (c.order + 1.0)) * abs(c.f[0]) / (r * r), 2.0 * abs(c.f[1]) / r);
  return std::max(c.scale[d], terms);
}

TEST(BesselDerivatives, ValuesAndDerivativesAgreeWithMpmath) {
  double worst = 0.0;
  for (const RadialCase& c : radial_cases) {
    for (int d = 0; d < 3; ++d) {
      const Result<Complex> got = bessel(c.kind, c.spherical, static_cast<std::uint8_t>(d), c.order, c.z);
      ASSERT_TRUE(got.ok()) << describe(c, d) << ": " << got.error().text();
      const double e = distance(*got, c.f[d]) / error_scale(c, d);
      worst = std::max(worst, e);
      EXPECT_LE(e, table_tolerance) << describe(c, d);
    }
  }
  RecordProperty("worst_relative_error", std::to_string(worst));
}

TEST(RadialFunctions, SphericalAndCylindricalTriplesAgreeWithMpmath) {
  std::size_t checked = 0;
  for (const RadialCase& c : radial_cases) {
    const bool regular = c.kind == kind_j;
    if (!(regular || c.kind == kind_h1) || !is_integer(c.order)) continue;
    Result<RadialTriple> got = RadialTriple{};
    if (c.spherical) {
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
  EXPECT_GT(checked, 500u);
}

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
      const Result<Complex> got = bessel(kind_j, true, d, static_cast<double>(c.l), Complex{});
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(got->re, member(c.want, d).re);
    }
  }
}

TEST(RadialFunctions, InputChecksInOrderWithTheirTexts) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  using Call = std::function<Status()>;
  auto radial = [](auto r) -> Status {
    if (!r.ok()) return r.error();
    return {};
  };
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
      {[&] { return radial(bessel(kind_j, false, 3, 1.0, Complex{1.0})); }, Error::invalid(bessel_input_text)},
      {[&] { return radial(bessel(kind_h1, true, 0, nan, Complex{1.0})); }, Error::invalid(bessel_input_text)},
      {[&] { return radial(bessel(kind_y, false, 0, inf, Complex{1.0})); }, Error::invalid(bessel_input_text)},
      {[&] { return radial(bessel(kind_y, false, 1, 1.0, Complex{1.0, nan})); }, Error::invalid(bessel_input_text)},
      // Spherical j of a non-integer order at zero: the spherical factor is not finite.
      {[&] { return radial(bessel(kind_j, true, 0, 5.5, Complex{})); },
       Error::special_function(non_finite_bessel_text)},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Status got = cases[i].call();
    ASSERT_FALSE(got.ok()) << "case " << i;
    EXPECT_EQ(got.error(), cases[i].want) << "case " << i << ": " << got.error().text();
  }
}

}  // namespace
}  // namespace quorix_core::special::bessel
