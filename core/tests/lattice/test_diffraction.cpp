// Diffraction orders: the listed cases and order, a brute-force disc count,
// the errors, and windows that leave the integers or overflow.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "lattice/geometry/cell_vectors.hpp"
#include "lattice/geometry/diffraction.hpp"

namespace quorix_core::lattice::geometry {
namespace {

using Orders = std::vector<std::int64_t>;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

std::string text_of(const Result<Orders>& result) { return result ? std::string("ok") : result.error().text(); }

TEST(DiffractionOrders, SquareLatticeOrderAndCircle) {
  const Basis2 square{{{two_pi, 0}, {0, two_pi}}};
  auto orders = diffraction_orders(square, two_pi);
  ASSERT_TRUE(orders) << text_of(orders);
  EXPECT_EQ(*orders, (Orders{0, 0, 0, 1, 0, -1, 1, 0, -1, 0}));
  EXPECT_EQ(*diffraction_orders(square, 0.0), (Orders{0, 0}));
  EXPECT_EQ(*diffraction_orders(square, -1.0), Orders{});
  EXPECT_EQ(*diffraction_orders(square, -0.0), (Orders{0, 0}));
}

TEST(DiffractionOrders, PairsAndCountsAgainstBruteForce) {
  // An oblique basis: every order in the disc once, each pair (m, n), (-m, -n)
  // with m > 0 or m = 0 < n first.
  const Basis2 b{{{1.3, 0.4}, {-0.7, 2.1}}};
  const double radius = 9.37;
  auto orders = diffraction_orders(b, radius);
  ASSERT_TRUE(orders) << text_of(orders);
  std::size_t expected = 0;
  for (int m = -40; m <= 40; ++m) {
    for (int n = -40; n <= 40; ++n) expected += std::hypot(m * 1.3 - n * 0.7, m * 0.4 + n * 2.1) <= radius;
  }
  ASSERT_EQ(orders->size(), 2 * expected);
  for (std::size_t p = 2; p < orders->size(); p += 4) {
    const std::int64_t m = (*orders)[p], n = (*orders)[p + 1];
    EXPECT_TRUE(m > 0 || (m == 0 && n > 0)) << m << " " << n;
    EXPECT_EQ((*orders)[p + 2], -m);
    EXPECT_EQ((*orders)[p + 3], -n);
  }
}

TEST(DiffractionOrders, Errors) {
  const Basis2 square{{{1, 0}, {0, 1}}};
  struct Case {
    Basis2 b;
    double radius;
    const char* text;
  };
  const Case cases[] = {
      {square, nan, "diffraction geometry must be finite"},
      {square, inf, "diffraction geometry must be finite"},
      {{{{1, inf}, {0, 1}}}, 1, "diffraction geometry must be finite"},
      {{{{1, 2}, {2, 4}}}, 1, "lattice vectors must be independent"},
      {{{{1e200, 0}, {0, 1e200}}}, 1, "lattice vectors must be independent"},  // |det| overflows
      {{{{1e-200, 0}, {0, 1e-200}}}, 1, "lattice vectors must be independent"},  // det underflows to 0
      {{{{1, 2}, {2, 4}}}, -1, "lattice vectors must be independent"},  // before the negative radius
      {{{{two_pi, 0}, {0, two_pi}}}, 1e300, "diffraction order bounds overflow"},
      {{{{1, 0}, {0, 1e-30}}}, 1e-10, "diffraction order bounds overflow"},  // radius |b_1| / |det|
  };
  for (const Case& c : cases) EXPECT_EQ(text_of(diffraction_orders(c.b, c.radius)), c.text) << c.radius;
}

// Where the row window overflows (radius^2 beyond the double range) or its
// centre lies far outside the integers, the scan stays within the bound on |n|
// and lists what the unscaled geometry lists.
TEST(DiffractionOrders, WindowsBeyondTheIntegersAreBounded) {
  const double scale = 1e153;
  auto scaled = diffraction_orders(Basis2{{{scale, 0}, {0, scale}}}, 20.5 * scale);
  auto unscaled = diffraction_orders(Basis2{{{1, 0}, {0, 1}}}, 20.5);
  ASSERT_TRUE(scaled) << text_of(scaled);
  ASSERT_TRUE(unscaled);
  EXPECT_EQ(*scaled, *unscaled);
  EXPECT_EQ(unscaled->size(), 2 * std::size_t(1313));  // the integer points with m^2 + n^2 <= 420.25

  // Row 1 is centred near n = -1e100, far beyond 64 bits, and holds no order.
  auto far = diffraction_orders(Basis2{{{1, 1}, {0, 1e-100}}}, 1e-100);
  ASSERT_TRUE(far) << text_of(far);
  EXPECT_EQ(*far, (Orders{0, 0, 0, 1, 0, -1}));
}

}  // namespace
}  // namespace quorix_core::lattice::geometry
