// The Wigner small-d matrix of one degree from the eigenvectors of J_x,
// against Wigner's explicit sum (mpmath rows of wigner_d_table.inc), the
// closed forms of degree 1, the rule at theta = pi and orthogonality.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "numerics/complex.hpp"
#include "special/wigner/small_d_matrix.hpp"

namespace quorix_core::special::wigner {
namespace {

using quorix_core::Complex;

// One reference row of d^l_{m,k}. The offset is where its 2l + 1 entries start in small_d_values,
// and the angle may be complex.
struct SmallDRow {
  int l, m;
  double beta_re, beta_im;
  int offset;
};
struct LegendreCase {
  int l;
  double beta, value;
};
#include "special/data/wigner_d_table.inc"

// Records a failed call with its l and theta, then returns an empty matrix so the test carries on
// instead of dereferencing an error.
SmallDMatrix table(std::int32_t l, double theta) {
  auto d = small_d_matrix(l, theta);
  EXPECT_TRUE(d.ok()) << l << " " << theta;
  return d.ok() ? std::move(*d) : SmallDMatrix{};
}

TEST(SmallDMatrix, MatchesWignersExplicitSum) {
  // Rows of real angles: within 1e-13 up to l = 20, within 1e-12 of the row's
  // root mean square above.
  for (const SmallDRow& row : small_d_rows) {
    // The recursion takes a real angle, so rows with a complex angle are skipped here.
    if (row.beta_im != 0.0) continue;
    const SmallDMatrix d = table(row.l, row.beta_re);
    const std::size_t n = 2 * std::size_t(row.l) + 1;
    double square_sum = 0.0;
    for (std::size_t k = 0; k < n; ++k) square_sum += std::pow(small_d_values[row.offset + k].re, 2);
    // Example: at l = 30 with a row root mean square of 0.1, the bound is 1e-13.
    const double bound = row.l <= 20 ? 1e-13 : 1e-12 * std::sqrt(square_sum / double(n));
    for (std::size_t k = 0; k < n; ++k) {
      const double want = small_d_values[row.offset + k].re;
      // Matrix indices are shifted by l. Order m is row l + m, and the table's k runs over the
      // columns from 0.
      EXPECT_NEAR(d(std::size_t(row.l + row.m), k), want, bound) << "l " << row.l << " m " << row.m << " k " << k;
    }
  }
}

TEST(SmallDMatrix, DegreeOneClosedFormsAndThetaPi) {
  for (double theta : {0.4, -1.3, 2.9}) {
    const SmallDMatrix d = table(1, theta);
    const double s = std::sin(theta), c = std::cos(theta), r = std::sqrt(2.0);
    // For l = 1, index 2 is order 1, index 1 is order 0 and index 0 is order -1.
    EXPECT_NEAR(d(2, 1), -s / r, 4e-15);  // d^1_{1,0}
    EXPECT_NEAR(d(1, 2), s / r, 4e-15);   // d^1_{0,1}
    EXPECT_NEAR(d(2, 2), (1 + c) / 2, 4e-15);
    EXPECT_NEAR(d(2, 0), (1 - c) / 2, 4e-15);
    EXPECT_NEAR(d(1, 1), c, 4e-15);
  }
  for (std::int32_t l : {1, 4, 37, 128}) {
    const SmallDMatrix d = table(l, std::numbers::pi);
    const std::size_t n = d.dimension();
    double worst = 0.0;
    for (std::int32_t mp = -l; mp <= l; ++mp)
      for (std::int32_t m = -l; m <= l; ++m) {
        // At theta = pi, only m' = -m survives, with sign (-1)^(l+m). For l = 1, m = 0 this gives
        // -1 = cos(pi). Here l + m is never negative, so % yields 0 or 1.
        const double want = mp == -m ? ((l + m) % 2 == 0 ? 1.0 : -1.0) : 0.0;
        worst = std::fmax(worst, std::fabs(d(std::size_t(l + mp), std::size_t(l + m)) - want));
      }
    EXPECT_LT(worst, 1e-12) << "l " << l << " n " << n;
  }
}

TEST(SmallDMatrix, IdentityAtZeroAndOrthogonal) {
  // Both signed zeros must give the exact identity, not merely a close one.
  for (double zero : {0.0, -0.0}) {
    const SmallDMatrix d = table(5, zero);
    for (std::size_t r = 0; r < 11; ++r)
      for (std::size_t c = 0; c < 11; ++c) EXPECT_EQ(d(r, c), r == c ? 1.0 : 0.0);
  }
  EXPECT_EQ(table(0, 1.7).values, std::vector<double>{1.0});
  const SmallDMatrix d = table(60, 0.83);
  const std::size_t n = d.dimension();
  double worst = 0.0;
  // Every pair of columns must have dot product 1 on the diagonal and 0 off it, so the transpose
  // times d gives the identity.
  for (std::size_t a = 0; a < n; ++a)
    for (std::size_t b = 0; b < n; ++b) {
      double dot = 0.0;
      for (std::size_t k = 0; k < n; ++k) dot += d(k, a) * d(k, b);
      worst = std::fmax(worst, std::fabs(dot - (a == b ? 1.0 : 0.0)));
    }
  EXPECT_LT(worst, 1e-13);
}

TEST(SmallDMatrix, GuardAndLadder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // All four invalid inputs report the same message: l out of range, a NaN angle and an infinite
  // angle.
  for (auto [l, theta] : {std::pair{-1, 0.5}, {129, 0.5}, {3, nan}, {3, INFINITY}}) {
    auto d = small_d_matrix(l, theta);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().message(), "require 0 <= l <= 128 and a finite rotation angle");
  }
  // The expected values fit 0.5 sqrt(l(l+1) - m(m+1)). For (1, 0) that is 0.5 sqrt(2), and for
  // (128, -1) it is 0.5 sqrt(128 * 129).
  EXPECT_EQ(ladder_coefficient(1, 0), 0.5 * std::sqrt(2.0));
  EXPECT_EQ(ladder_coefficient(3, 3), 0.0);
  EXPECT_EQ(ladder_coefficient(3, -4), 0.0);  // l(l+1) - m(m+1) = 0
  // For l = 2, m = 5 the radicand is 6 - 30 < 0, and the result is 0 rather than NaN.
  EXPECT_EQ(ladder_coefficient(2, 5), 0.0);   // negative before the maximum
  EXPECT_EQ(ladder_coefficient(128, -1), 0.5 * std::sqrt(128.0 * 129.0));
}

}  // namespace
}  // namespace quorix_core::special::wigner
