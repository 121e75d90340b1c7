/*
 * Checks the solid harmonics `solid` returns at a point: value, gradient, and the 3x3 Hessian when
 * `SolidOrder::second` is asked for. It also checks the normalization factors, the `SolidTable` of
 * signed factorial ratios with its `visit` sweep, and the five-term rows written by
 * `translation_entry`. Reference values come from a generated table compiled in through an
 * include. The other tests compare code paths against one another: first against second order,
 * differences against analytic derivatives, and the table sweep against `solid`, mostly bit for
 * bit.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <vector>

#include "special/harmonics.hpp"

namespace quorix_core::special::harmonics {
namespace {

// One reference value of the harmonic at (x, y, z); the field order must match the brace
// initializers in the included table.
struct SolidCase {
  int l, m;
  double x, y, z, re, im;
};
// One reference value with its gradient, as four (re, im) pairs in the order the trailing comment
// gives.
struct DeepSolidCase {
  int l, m;
  double x, y, z;
  double parts[8];  // R, dR/dx, dR/dy, dR/dz as (re, im)
};
#include "special/data/harmonics_table.inc"

using Point = std::array<double, 3>;

// Compares object bytes, so the test fails if two paths differ only in the sign of a zero or in
// rounding.
bool same_bits(Complex a, Complex b) { return std::memcmp(&a, &b, sizeof a) == 0; }

double distance(Complex a, Complex b) { return abs(a - b); }

// The last point lies on the z axis, where x = y = 0 and many derivative entries vanish.
constexpr Point points[] = {{0.3, -0.7, 0.5}, {-1.2, 0.4, 0.9}, {0.5, 0.25, -1.5}, {0.0, 0.0, 1.3}};

TEST(Solid, EdgeCasesOfLowDegrees) {
  const Point p{0.3, -0.7, 0.5};
  const auto [x, y, z] = p;
  // Degree 0 is the constant 1, so the gradient and Hessian must be exactly zero.
  const SolidHarmonic r00 = solid(0, 0, p, SolidOrder::second);
  EXPECT_EQ(r00.value, Complex(1.0));
  for (const Complex& g : r00.gradient) EXPECT_EQ(g, Complex());
  for (const Complex& g : r00.hessian) EXPECT_EQ(g, Complex());

  // R_1^1 = -(x + i y), which makes the gradient exactly (-1, -i, 0).
  const SolidHarmonic r11 = solid(1, 1, p, SolidOrder::second);
  EXPECT_EQ(r11.value, Complex(-x, -y));
  EXPECT_EQ(r11.gradient[0], Complex(-1.0));
  EXPECT_EQ(r11.gradient[1], Complex(0.0, -1.0));
  EXPECT_EQ(r11.gradient[2], Complex());

  // R_1^-1 = (x - i y) / 2, the conjugate of R_1^1 scaled by 1/2.
  const SolidHarmonic r1m1 = solid(1, -1, p, SolidOrder::second);
  EXPECT_LT(distance(r1m1.value, Complex(x / 2, -y / 2)), 1e-16);

  // Hessian entries are row-major 3x3, so indices 0, 4 and 8 form the diagonal (-1, -1, 2), whose
  // sum is zero.
  const SolidHarmonic r20 = solid(2, 0, p, SolidOrder::second);
  EXPECT_LT(distance(r20.value, Complex(z * z - (x * x + y * y) / 2)), 1e-15);
  EXPECT_LT(distance(r20.hessian[0], Complex(-1.0)), 1e-15);
  EXPECT_LT(distance(r20.hessian[4], Complex(-1.0)), 1e-15);
  EXPECT_LT(distance(r20.hessian[8], Complex(2.0)), 1e-15);

  // |m| > l, negative l and INT32_MIN, whose negation overflows an int, all yield zero value and
  // derivatives instead of an error.
  for (auto [l, m] : {std::array<int, 2>{2, 3}, {-1, 0}, {0, INT32_MIN}, {5, -6}, {INT32_MIN, INT32_MIN}}) {
    const SolidHarmonic h = solid(l, m, p, SolidOrder::second);
    EXPECT_EQ(h.value, Complex()) << l << " " << m;
    for (const Complex& g : h.gradient) EXPECT_EQ(g, Complex());
    for (const Complex& g : h.hessian) EXPECT_EQ(g, Complex());
  }
}

TEST(Solid, ValuesMatchSympyAssociatedLegendre) {
  for (const SolidCase& c : solid_cases) {
    const Complex want{c.re, c.im};
    const Complex got = solid(c.l, c.m, {c.x, c.y, c.z}, SolidOrder::first).value;
    // The 1e-300 term lets a result of negligible size pass where the reference is exactly zero.
    EXPECT_LE(distance(got, want), 1e-13 * abs(want) + 1e-300) << c.l << " " << c.m << " at " << c.x;
  }
}

// Asking for first order must not change the value or gradient bits, and must leave the Hessian
// zeroed.
TEST(Solid, FirstOrderVariantEqualsSecondOrderWithoutHessian) {
  for (const Point& p : points) {
    for (int l = 0; l <= 10; ++l) {
      for (int m = -l; m <= l; ++m) {
        const SolidHarmonic first = solid(l, m, p, SolidOrder::first);
        const SolidHarmonic second = solid(l, m, p, SolidOrder::second);
        EXPECT_TRUE(same_bits(first.value, second.value));
        for (int j = 0; j < 3; ++j) EXPECT_TRUE(same_bits(first.gradient[j], second.gradient[j]));
        for (const Complex& g : first.hessian) EXPECT_EQ(g, Complex());
      }
    }
  }
}

// Central differences of the value (for the gradient) and of the gradient
// (for the second derivatives); the Laplacian of a solid harmonic is zero.
TEST(Solid, DerivativesMatchCentralDifferencesAndAreHarmonic) {
  // With h = 1e-5 the truncation error is O(h^2), about 1e-10 relative, and rounding is about eps
  // / h, about 1e-11; both sit well below the 1e-8 bound.
  constexpr double h = 1e-5;
  for (const Point& p : points) {
    for (int l = 0; l <= 10; ++l) {
      for (int m = -l; m <= l; ++m) {
        const SolidHarmonic at = solid(l, m, p, SolidOrder::second);
        double scale = abs(at.value);
        for (const Complex& g : at.gradient) scale = std::fmax(scale, abs(g));
        for (const Complex& g : at.hessian) scale = std::fmax(scale, abs(g));
        // On the axis most entries vanish while the differences still carry
        // O(h^2) terms of the size of the coefficients, (2l - 1)!! r^l.
        double coefficients = std::pow(std::fmax(1.0, std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2])), l);
        // Multiplies the odd factors 2l-1 down to 3; for l = 0 or 1 the loop does not run.
        // Example: l = 3 at r = 1.3 gives 1.3^3 * 5 * 3, about 33.
        for (int i = 2 * l - 1; i > 1; i -= 2) coefficients *= i;
        scale = std::fmax(scale, coefficients);
        for (int j = 0; j < 3; ++j) {
          Point up = p, down = p;
          up[j] += h;
          down[j] -= h;
          // First-order calls suffice, because row j of the Hessian is the difference of the
          // gradients stepped along axis j.
          const SolidHarmonic hu = solid(l, m, up, SolidOrder::first);
          const SolidHarmonic hd = solid(l, m, down, SolidOrder::first);
          const Complex slope = (hu.value - hd.value) / (2 * h);
          EXPECT_LE(distance(slope, at.gradient[j]), 1e-8 * scale) << l << " " << m << " " << j;
          for (int k = 0; k < 3; ++k) {
            const Complex second = (hu.gradient[k] - hd.gradient[k]) / (2 * h);
            EXPECT_LE(distance(second, at.hessian[3 * j + k]), 1e-8 * scale) << l << " " << m << " " << j << k;
          }
        }
        // The trace is the Laplacian, which is zero for a harmonic polynomial; no differencing is
        // involved, so the bound is near rounding.
        const Complex trace = at.hessian[0] + at.hessian[4] + at.hessian[8];
        EXPECT_LE(abs(trace), 1e-13 * scale) << l << " " << m;
      }
    }
  }
}

TEST(Solid, DeepNegativeOrdersKeepTheirSize) {
  for (const DeepSolidCase& c : deep_solid_cases) {
    const SolidHarmonic h = solid(c.l, c.m, {c.x, c.y, c.z}, SolidOrder::first);
    const Complex want[4] = {{c.parts[0], c.parts[1]}, {c.parts[2], c.parts[3]}, {c.parts[4], c.parts[5]},
                             {c.parts[6], c.parts[7]}};
    double scale = 0.0;
    for (const Complex& w : want) scale = std::fmax(scale, abs(w));
    // The value is measured against its own size; gradient components are measured against the
    // largest of the four reference magnitudes, since a single component can be near zero.
    EXPECT_LE(distance(h.value, want[0]), 1e-12 * abs(want[0])) << c.l << " " << c.m;
    for (int j = 0; j < 3; ++j) EXPECT_LE(distance(h.gradient[j], want[1 + j]), 1e-12 * scale) << j;
  }
}

TEST(HarmonicNormalization, KnownValues) {
  const double four_pi = 4.0 * std::numbers::pi;
  // The four values fit sqrt((2l+1)/(4 pi) * (l-m)!/(l+m)!). For (3, 2), (l+m)!/(l-m)! = 5!/1! =
  // 120.
  EXPECT_DOUBLE_EQ(harmonic_normalization(0, 0), 1.0 / std::sqrt(four_pi));
  EXPECT_DOUBLE_EQ(harmonic_normalization(1, 1), std::sqrt(3.0 / four_pi) / std::sqrt(2.0));
  EXPECT_DOUBLE_EQ(harmonic_normalization(1, -1), std::sqrt(3.0 / four_pi) * std::sqrt(2.0));
  EXPECT_DOUBLE_EQ(harmonic_normalization(3, 2), std::sqrt(7.0 / four_pi / 120.0));
}

TEST(SolidTable, SignedFactorialRatios) {
  const SolidTable zero = SolidTable::create(0);
  ASSERT_EQ(zero.entries().size(), 1u);
  EXPECT_EQ(zero.entries()[0], 1.0);
  const SolidTable two = SolidTable::create(2);
  // Entries are stored at index l*l + l + m and fit (-1)^m (l-|m|)!/(l+|m|)!. For l = 2, m = 1
  // that is -1!/3! = -1/6.
  const std::vector<double> want{1.0, -0.5, 1.0, -0.5, 1.0 / 24, -1.0 / 6, 1.0, -1.0 / 6, 1.0 / 24};
  ASSERT_EQ(two.entries().size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_DOUBLE_EQ(two.entries()[i], want[i]) << i;
  // The table holds (lmax+1)^2 entries: 129 * 129 for lmax 128.
  EXPECT_EQ(SolidTable::create(128).entries().size(), 129u * 129u);
}

TEST(SolidTable, VisitOrderOfDegreeOne) {
  std::vector<std::size_t> order;
  std::vector<std::uint32_t> degrees;
  SolidTable::create(1).visit({0.6, 0.0, 0.8}, [&](std::size_t index, std::uint32_t l, const SolidVisit&) {
    order.push_back(index);
    degrees.push_back(l);
  });
  // Degree 0 comes first; within degree 1 the order is m = 0, 1, -1, that is, indices 2, 3, 1.
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 2, 3, 1}));
  EXPECT_EQ(degrees, (std::vector<std::uint32_t>{0, 1, 1, 1}));
}

// Every visited harmonic, negative orders included, is `solid` bit for bit,
// also where the factorial ratio leaves the double range (lmax 100).
TEST(SolidTable, VisitEqualsSolidAtEveryOrder) {
  for (std::uint32_t lmax : {10u, 100u}) {
    const SolidTable table = SolidTable::create(lmax);
    for (const Point& p : {Point{0.48, -0.64, 0.6}, Point{0.6, -0.8, 0.3}}) {
      // Each flat index must be visited exactly once over the whole sweep.
      std::vector<int> seen((lmax + 1) * (lmax + 1), 0);
      table.visit(p, [&](std::size_t index, std::uint32_t l, const SolidVisit& v) {
        ++seen[index];
        // Recovers m from the flat index by removing the degree offset l*l + l.
        const int m = static_cast<int>(index) - static_cast<int>(l * l + l);
        const SolidHarmonic h = solid(static_cast<int>(l), m, p, SolidOrder::first);
        EXPECT_TRUE(same_bits(v.value, h.value)) << l << " " << m;
        for (int j = 0; j < 3; ++j) EXPECT_TRUE(same_bits(v.gradient[j], h.gradient[j])) << l << " " << m;
      });
      for (int count : seen) EXPECT_EQ(count, 1);
    }
  }
  for (const DeepSolidCase& c : deep_solid_cases) {
    SolidTable::create(100).visit({c.x, c.y, c.z}, [&](std::size_t index, std::uint32_t, const SolidVisit& v) {
      // The callback fires for every harmonic, so all indices except the one for this case are
      // skipped.
      if (index != static_cast<std::size_t>(c.l * c.l + c.l + c.m)) return;
      const Complex want{c.parts[0], c.parts[1]};
      EXPECT_LE(distance(v.value, want), 1e-12 * abs(want));
    });
  }
}

// Takes a and b from the first four entries of radial row 1, multiplies them by the degree-1
// harmonic, and writes five components into row 1 of out.
TEST(TranslationEntry, FiveTermsAndBounds) {
  const Point d{0.48, -0.64, 0.6};
  const double r = 2.5;
  const Complex k{1.3, 0.2};
  const std::vector<std::array<double, 6>> radial{{0.1, 0.2, 0.3, 0.4, 9, 9}, {0.7, -0.1, -0.2, 0.5, 9, 9}};
  std::vector<std::array<Complex, 5>> out(4);
  const SolidHarmonic h = solid(1, -1, d, SolidOrder::first);
  const SolidVisit v{h.value, h.gradient};
  ASSERT_TRUE(translation_entry(out, radial, d, r, k, 1, 1, v));
  // The expected values use only entries 0 to 3 of radial row 1, read as a = 0.7 - 0.1i and b =
  // -0.2 + 0.5i.
  const Complex a{0.7, -0.1}, b{-0.2, 0.5};
  EXPECT_LT(distance(out[1][0], v.value * a), 1e-15);
  for (int j = 0; j < 3; ++j) {
    const Complex want = d[j] * v.value * (k * b) + (v.gradient[j] - d[j] * v.value) * (a / r);
    EXPECT_LT(distance(out[1][1 + j], want), 1e-15) << j;
  }
  EXPECT_LT(distance(out[1][4], v.value * b * r), 1e-15);
  // Row 4 lies past the four rows of out, and radial row 2 past the two rows of radial, so both
  // calls return false.
  EXPECT_FALSE(translation_entry(out, radial, d, r, k, 4, 1, v));
  EXPECT_FALSE(translation_entry(out, radial, d, r, k, 0, 2, v));
  // The rejected call that named row 0 must have written nothing there.
  EXPECT_EQ(out[0][0], Complex());
}

}  // namespace
}  // namespace quorix_core::special::harmonics
