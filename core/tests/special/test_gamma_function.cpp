#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "special/gamma_function.hpp"

namespace quorix_core::special {
namespace {

double relative_error(double got, double want) { return std::fabs(got - want) / std::fabs(want); }

// The Taylor parts of 1/Gamma(1 + x) against the independent polynomial of
// rgamma: even - x odd = 1/Gamma(1 + x), even + x odd = 1/Gamma(1 - x), and the
// odd part, a difference quotient, where it does not cancel.
TEST(ReciprocalGamma, TaylorPartsAgreeWithTheGeneralEvaluation) {
  for (int i = -32; i <= 32; ++i) {
    const double x = i / 64.0;
    const RgammaParts parts = rgamma_parts(x);
    EXPECT_LT(relative_error(rgamma_1p(x), rgamma(1.0 + x)), 4e-16) << x;
    EXPECT_LT(relative_error(parts.even + x * parts.odd, rgamma(1.0 - x)), 4e-16) << x;
    if (std::fabs(x) >= 0.125) {
      EXPECT_LT(relative_error(parts.odd, (rgamma(1.0 - x) - rgamma(1.0 + x)) / (2.0 * x)), 1e-14) << x;
    }
  }
  // At 0: 1/Gamma(1 + x) = 1 + gamma_E x + ..., so odd(0) = -gamma_E.
  EXPECT_EQ(rgamma_parts(0.0).even, 1.0);
  EXPECT_EQ(rgamma_parts(0.0).odd, -std::numbers::egamma);
}

}  // namespace
}  // namespace quorix_core::special
