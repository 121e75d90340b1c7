/*
 * Checks log_factorial against the reentrant lgamma(n + 1) bit for bit, both while many threads
 * fill its table at once and at points on both sides of 256 and 257. It also checks
 * factorial_ratio_sqrt, whose expected values fit sqrt((l - d)! / (l + d)!) for arguments l and d.
 */
#include <gtest/gtest.h>

#include <cmath>

#include <math.h>
#include <cstring>
#include <thread>
#include <vector>

#include "special/factorial.hpp"

namespace quorix_core::special {
namespace {

// Compares the stored bytes, so 0.0 and -0.0 count as different and a rounding difference of one
// unit fails.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// lgamma through its reentrant form: the plain one writes the global signgam.
double lgamma_value(double x) {
  int sign = 0;
  return ::lgamma_r(x, &sign);
}

TEST(LogFactorial, FirstFillFromManyThreadsIsComplete) {
  // Runs first in this binary's special-function tests: the table is still empty.
  std::vector<std::thread> threads;
  // Each thread counts into its own slot, so no two threads write the same counter.
  std::vector<int> mismatches(8, 0);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t, &mismatches] {
      // Every n from 256 down to 0 is read by all eight threads.
      for (int n = 256; n >= 0; --n)
        if (!same_bits(log_factorial(n), lgamma_value(n + 1.0))) ++mismatches[t];
    });
  for (auto& th : threads) th.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

TEST(LogFactorial, EqualsLgammaInsideAndOutsideTheTable) {
  for (int n : {0, 1, 2, 10, 128, 255, 256, 257, 300, 1000})
    EXPECT_TRUE(same_bits(log_factorial(n), lgamma_value(n + 1.0))) << n;
  EXPECT_EQ(log_factorial(0), 0.0);
  EXPECT_EQ(log_factorial(1), 0.0);
  // A negative argument yields infinity; factorial_ratio_sqrt relies on this for its infinite and
  // NaN cases below.
  EXPECT_EQ(log_factorial(-1), INFINITY);
}

TEST(FactorialRatioSqrt, KnownValuesAndLimits) {
  // With d = 0 the ratio is l!/l!, exactly 1.
  for (int l = 0; l <= 128; ++l) EXPECT_EQ(factorial_ratio_sqrt(l, 0), 1.0);
  EXPECT_DOUBLE_EQ(factorial_ratio_sqrt(1, 1), std::sqrt(0.5));
  EXPECT_DOUBLE_EQ(factorial_ratio_sqrt(5, 2), std::sqrt(6.0 / 5040.0));  // 3!/7!
  EXPECT_EQ(factorial_ratio_sqrt(2, 3), INFINITY);
  // Here l - d = 2 and l + d = -8, so 2!/(-8)! = 2/inf gives 0.
  EXPECT_EQ(factorial_ratio_sqrt(-3, -5), 0.0);             // d = 2, s = -8
  // Both factorials have negative arguments, so inf/inf gives NaN.
  EXPECT_TRUE(std::isnan(factorial_ratio_sqrt(-5, 1)));     // d = -6, s = -4
}

}  // namespace
}  // namespace quorix_core::special
