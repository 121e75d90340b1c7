/*
 * Checks wigner3j for single symbols and Wigner3jRow::create. For fixed j1, j2, m1 and m2 with m3
 * = -m1 - m2, create gives every j3 from jmin to j1 + j2. The checks cover known values, zeros for
 * forbidden labels, empty and one-entry rows, every small label set against a sympy table, random
 * rows up to degree 260 against sympy, and normalisation. Each row entry must equal the
 * single-symbol result bit for bit, so both paths must round identically.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <tuple>

#include "special/wigner/three_j.hpp"

namespace quorix_core::special::wigner {
namespace {

struct RowCase {
  // offset is where the row's entries start in row_values.
  int j1, j2, m1, m2, offset;
};
#include "special/data/wigner3j_table.inc"

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(Wigner3j, KnownSymbols) {
  const struct {
    int j1, j2, j3, m1, m2, m3;
    double value;
  } cases[] = {
      {1, 1, 1, 1, 0, -1, -1.0 / std::sqrt(6.0)}, {1, 1, 1, 0, 1, -1, 1.0 / std::sqrt(6.0)},
      {1, 0, 1, 0, 0, 0, -1.0 / std::sqrt(3.0)},  {1, 1, 2, 0, 0, 0, std::sqrt(2.0 / 15.0)},
      {1, 1, 0, 1, -1, 0, 1.0 / std::sqrt(3.0)},  {0, 0, 0, 0, 0, 0, 1.0},
  };
  for (const auto& c : cases)
    EXPECT_NEAR(wigner3j(c.j1, c.j2, c.j3, c.m1, c.m2, c.m3), c.value, 1e-15) << c.j1 << c.j2 << c.j3;
  // Zero orders with an odd degree sum.
  for (auto [j1, j2, j3] : {std::tuple{1, 1, 1}, {2, 3, 4}, {5, 2, 6}, {40, 41, 80}})
    EXPECT_EQ(wigner3j(j1, j2, j3, 0, 0, 0), 0.0) << j1 << j2 << j3;
}

TEST(Wigner3j, ForbiddenLabelsGiveZero) {
  const int cases[][6] = {
      {-1, 1, 1, 0, 0, 0}, {1, -1, 1, 0, 0, 0}, {1, 1, -1, 0, 0, 0},  // negative degrees
      {3, 1, 1, 0, 0, 0},  {1, 1, 3, 0, 0, 0},                         // j3 outside [|j1 - j2|, j1 + j2]
      {1, 1, 1, 2, -1, -1}, {1, 1, 1, 0, 2, -2}, {2, 2, 1, 1, 1, -2},  // |m| above its j
      {1, 1, 1, 1, 0, 0},                                               // orders do not sum to 0
      {1, 1, 1, INT32_MIN, 0, 0}, {INT32_MAX, INT32_MAX, 1, 0, 0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(wigner3j(c[0], c[1], c[2], c[3], c[4], c[5]), 0.0) << c[0] << c[1] << c[2];
}

TEST(Wigner3jRow, EmptyShortAndSingleRows) {
  // Invalid labels give an empty row with jmin 0. Examples are m1 = 3 above j1 = 2, a negative
  // degree, m2 = 2 above j2 = 1, and INT32_MIN as an order.
  for (auto [j1, j2, m1, m2] : {std::tuple{2, 1, 3, 0}, {-1, 1, 0, 0}, {1, -2, 0, 0}, {1, 1, 0, 2}, {3, 2, INT32_MIN, 0}}) {
    const Wigner3jRow row = Wigner3jRow::create(j1, j2, m1, m2);
    EXPECT_TRUE(row.values.empty());
    EXPECT_EQ(row.jmin, 0);
  }
  const Wigner3jRow three = Wigner3jRow::create(3, 1, 0, 0);
  // jmin = max(|3 - 1|, |0 + 0|) = 2, so j3 runs over 2, 3 and 4.
  EXPECT_EQ(three.jmin, 2);
  ASSERT_EQ(three.values.size(), 3u);
  // At j3 = 3 the sum 3 + 1 + 3 = 7 is odd with zero orders, so the entry is exactly zero.
  EXPECT_EQ(three.values[1], 0.0);
  // A tolerance of 0.0 demands exact equality with the single symbol.
  EXPECT_NEAR(three.values[0], wigner3j(3, 1, 2, 0, 0, 0), 0.0);
  for (int j1 : {0, 4, 77, 260}) {
    // With j2 = 0 the only j3 is j1, and the order is j1 / 2. For j1 = 77, m = 38, and j - m = 39
    // is odd, so the expected value is negative.
    const Wigner3jRow single = Wigner3jRow::create(j1, 0, j1 / 2, 0);
    EXPECT_EQ(single.jmin, j1);
    ASSERT_EQ(single.values.size(), 1u);
    // (j 0 j; m 0 -m) = (-1)^(j - m)/sqrt(2j + 1); the log-factorial closed
    // form carries the rounding of logarithms of size ln(2j + 1)!.
    const double want = ((j1 - j1 / 2) % 2 ? -1.0 : 1.0) / std::sqrt(2.0 * j1 + 1.0);
    EXPECT_NEAR(single.values[0], want, 1e-12 * std::fabs(want)) << j1;
  }
}

// Every label set with j1, j2 <= 10 against sympy, through the table of
// canonical sets and the symmetries it was reduced by.
TEST(Wigner3j, AllSmallLabelSetsMatchSympy) {
  // Canonical sets only: j2 <= j1, m1 >= 0, and m2 >= 0 when m1 = 0. Values in small_symbols must
  // appear in exactly this loop order.
  std::map<std::tuple<int, int, int, int, int>, double> table;
  std::size_t at = 0;
  for (int j1 = 0; j1 <= 10; ++j1)
    for (int j2 = 0; j2 <= j1; ++j2)
      for (int m1 = 0; m1 <= j1; ++m1)
        for (int m2 = m1 == 0 ? 0 : -j2; m2 <= j2; ++m2)
          for (int j3 = std::max(std::abs(j1 - j2), std::abs(m1 + m2)); j3 <= j1 + j2; ++j3)
            table[{j1, j2, j3, m1, m2}] = small_symbols[at++];
  // Every table entry is consumed once, with none left over or missing.
  ASSERT_EQ(at, std::size(small_symbols));

  std::size_t checked = 0;
  for (int j1 = 0; j1 <= 10; ++j1) {
    for (int j2 = 0; j2 <= 10; ++j2) {
      for (int m1 = -j1; m1 <= j1; ++m1) {
        for (int m2 = -j2; m2 <= j2; ++m2) {
          const Wigner3jRow row = Wigner3jRow::create(j1, j2, m1, m2);
          // Relies on row.jmin equaling the true lower bound. Otherwise table.at below throws for
          // a label set outside the table.
          for (int j3 = row.jmin; j3 <= j1 + j2; ++j3) {
            int a1 = j1, a2 = j2, b1 = m1, b2 = m2;
            double sign = 1.0;
            const double odd = (j1 + j2 + j3) % 2 ? -1.0 : 1.0;
            // Swapping the first two columns multiplies the symbol by (-1)^(j1 + j2 + j3).
            if (a1 < a2) std::swap(a1, a2), std::swap(b1, b2), sign *= odd;
            // Negating all orders multiplies by the same sign, bringing m1 to be at least 0, and
            // m2 to be at least 0 when m1 is 0.
            if (b1 < 0 || (b1 == 0 && b2 < 0)) b1 = -b1, b2 = -b2, sign *= odd;
            const double want = sign * table.at({a1, a2, j3, b1, b2});
            const double got = wigner3j(j1, j2, j3, m1, m2, -m1 - m2);
            EXPECT_NEAR(got, want, 1e-13) << j1 << " " << j2 << " " << j3 << " " << m1 << " " << m2;
            EXPECT_TRUE(same_bits(got, row.values[j3 - row.jmin])) << j1 << " " << j2 << " " << j3;
            ++checked;
          }
        }
      }
    }
  }
  // Total count of label sets with j1, j2 <= 10 and every allowed j3.
  EXPECT_EQ(checked, 128843u);
}

// Whole rows up to degree 260 against sympy, relative to the row's largest
// entry; every entry equals the single symbol bit for bit and the row is
// normalised: sum (2j + 1) f(j)^2 = 1.
TEST(Wigner3jRow, RandomRowsMatchSympyAndAreNormalised) {
  for (const RowCase& c : row_cases) {
    const Wigner3jRow row = Wigner3jRow::create(c.j1, c.j2, c.m1, c.m2);
    // jmin is the larger of |j1 - j2| and |m1 + m2|.
    ASSERT_EQ(row.jmin, std::max(std::abs(c.j1 - c.j2), std::abs(c.m1 + c.m2)));
    ASSERT_EQ(row.values.size(), static_cast<std::size_t>(c.j1 + c.j2 - row.jmin + 1));
    // Degrees above 128 get the looser 5e-12.
    const double tolerance = std::max(c.j1, c.j2) <= 128 ? 1e-12 : 5e-12;
    double largest = 0.0;
    // Errors are measured against the row's largest reference entry, so tiny entries are not
    // judged relative to themselves.
    for (std::size_t i = 0; i < row.values.size(); ++i) largest = std::fmax(largest, std::fabs(row_values[c.offset + i]));
    double norm = 0.0;
    for (std::size_t i = 0; i < row.values.size(); ++i) {
      const int j = row.jmin + static_cast<int>(i);
      EXPECT_LE(std::fabs(row.values[i] - row_values[c.offset + i]), tolerance * largest)
          << c.j1 << " " << c.j2 << " " << c.m1 << " " << c.m2 << " j " << j;
      EXPECT_TRUE(same_bits(row.values[i], wigner3j(c.j1, c.j2, j, c.m1, c.m2, -c.m1 - c.m2))) << j;
      // Accumulates sum (2j + 1) f(j)^2, which must come to 1.
      norm += (2.0 * j + 1.0) * row.values[i] * row.values[i];
    }
    EXPECT_NEAR(norm, 1.0, tolerance) << c.j1 << " " << c.j2 << " " << c.m1 << " " << c.m2;
  }
}

TEST(Wigner3jRow, RowsOfRandomLabelsAreNormalisedAndMatchSingleSymbols) {
  // The fixed seed makes the 200 label sets the same on every run.
  std::mt19937 rng(7);
  for (int trial = 0; trial < 200; ++trial) {
    const int j1 = std::uniform_int_distribution<int>(0, 260)(rng);
    const int j2 = std::uniform_int_distribution<int>(0, 260)(rng);
    // Orders are drawn within their degrees, so the row is never empty and its norm is tested for
    // real.
    const int m1 = std::uniform_int_distribution<int>(-j1, j1)(rng);
    const int m2 = std::uniform_int_distribution<int>(-j2, j2)(rng);
    const Wigner3jRow row = Wigner3jRow::create(j1, j2, m1, m2);
    double norm = 0.0;
    for (std::size_t i = 0; i < row.values.size(); ++i) {
      const int j = row.jmin + static_cast<int>(i);
      norm += (2.0 * j + 1.0) * row.values[i] * row.values[i];
    }
    EXPECT_NEAR(norm, 1.0, 5e-12) << j1 << " " << j2 << " " << m1 << " " << m2;
    for (int j = row.jmin; j <= j1 + j2; ++j)
      EXPECT_TRUE(same_bits(row.values[j - row.jmin], wigner3j(j1, j2, j, m1, m2, -m1 - m2))) << j;
  }
}

}  // namespace
}  // namespace quorix_core::special::wigner
