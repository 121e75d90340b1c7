/*
 * Checks that order_magnitude returns the absolute value of any int32 as an unsigned 64-bit
 * number, both at compile time and at run time, at the boundaries and around zero.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "numerics/integers.hpp"

namespace quorix_core::numerics {
namespace {

TEST(OrderMagnitude, ExactForEveryInt32IncludingTheMostNegative) {
  constexpr std::int32_t lowest = std::numeric_limits<std::int32_t>::min();
  constexpr std::int32_t highest = std::numeric_limits<std::int32_t>::max();
  // -2147483648 has no positive int32 counterpart, so negating in 32 bits would overflow;
  // static_assert forces constant evaluation, where overflow is a compile error.
  static_assert(order_magnitude(lowest) == 2147483648u);
  for (const std::int32_t m : {lowest, lowest + 1, -260, -1, 0, 1, 260, highest}) {
    // The oracle: |m| in 64-bit arithmetic, where no int32 overflows.
    const std::int64_t wide = m;
    EXPECT_EQ(order_magnitude(m), static_cast<std::uint64_t>(wide < 0 ? -wide : wide)) << m;
  }
}

}  // namespace
}  // namespace quorix_core::numerics
