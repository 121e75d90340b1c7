/*
 * Checks that exponent_text writes each double as the fewest mantissa digits that still read back
 * to the same value, followed by "e" and a decimal exponent with no plus sign and no padding.
 */
#include <gtest/gtest.h>

#include <limits>

#include "text.hpp"

namespace quorix_core::text {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// 0.30000000000000004 needs 17 significant digits to round-trip, whereas 0.1 needs only one.
// Negative zero keeps its sign, but NaN is written without one.
TEST(Text, ExponentFormIsShortestRoundTrip) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {1e-10, "1e-10"},
      {2.5e3, "2.5e3"},
      {1.0, "1e0"},
      {0.1, "1e-1"},
      {0.0, "0e0"},
      {-0.0, "-0e0"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {0.30000000000000004, "3.0000000000000004e-1"},
      {-123456.0, "-1.23456e5"},
      {1e100, "1e100"},
      {inf, "inf"},
      {-inf, "-inf"},
      {nan, "NaN"},
      {-nan, "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(exponent_text(c.value), c.text) << c.text;
}

}  // namespace
}  // namespace quorix_core::text
