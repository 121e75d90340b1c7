// First Brillouin zone: the listed cases, the shortest k + G against a brute
// force over |n_i| <= 6, the pass limit, the minimality test and the errors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "lattice/geometry/brillouin.hpp"

namespace quorix_core::lattice::geometry {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

std::string text_of(const Result<Vector3>& result) { return result ? std::string("ok") : result.error().text(); }

double norm2(const Vector3& v) { return v[0] * v[0] + v[1] * v[1] + v[2] * v[2]; }

// min |k + sum n_i b_i|^2 over |n_i| <= 6.
double brute_force_min(const Vector3& k, const Matrix3& b, std::uint64_t d) {
  const int r = 6;
  double best = std::numeric_limits<double>::infinity();
  for (int i = -r; i <= r; ++i) {
    for (int j = -r; j <= r; ++j) {
      for (int l = (d == 3 ? -r : 0); l <= (d == 3 ? r : 0); ++l) {
        Vector3 v = k;
        for (std::size_t c = 0; c < 3; ++c) v[c] += i * b[0][c] + j * b[1][c] + l * b[2][c];
        best = std::min(best, norm2(v));
      }
    }
  }
  return best;
}

TEST(FirstBrillouin, SquareBasisSizeReducesAndZeroesZ) {
  const Matrix3 b{{{two_pi, 0, 0}, {0, two_pi, 0}, {0, 0, 0}}};
  Vector3 k{7, 0, 5};
  auto reduced = first_brillouin(k, b, 2, 10);
  ASSERT_TRUE(reduced) << text_of(reduced);
  EXPECT_EQ(*reduced, (Vector3{7 - two_pi, 0, 0}));
  EXPECT_EQ(k, *reduced);  // written back
}

// Coefficients 2.5 and -1.5 round to 2 and -2 (ties to even); the four equally
// short results +-0.5 keep the size-reduced vector itself.
TEST(FirstBrillouin, TiesRoundToEvenAndKeepTheReducedVector) {
  const Matrix3 unit{{{1, 0, 0}, {0, 1, 0}, {0, 0, 0}}};
  Vector3 k{2.5, -1.5, 0};
  auto reduced = first_brillouin(k, unit, 2, 3);
  ASSERT_TRUE(reduced) << text_of(reduced);
  EXPECT_EQ(*reduced, (Vector3{0.5, 0.5, 0}));
}

TEST(FirstBrillouin, ShortestAgainstBruteForce) {
  const double s3 = std::sqrt(3.0);
  struct Case {
    const char* name;
    std::uint64_t d;
    Matrix3 b;
  };
  const Case cases[] = {
      {"hexagonal", 2, {{{two_pi, -two_pi / s3, 0}, {0, 2 * two_pi / s3, 0}, {0, 0, 0}}}},
      {"oblique", 2, {{{1.0, 0.2, 0}, {-0.3, 1.4, 0}, {0, 0, 0}}}},
      {"fcc", 3, {{{-two_pi, two_pi, two_pi}, {two_pi, -two_pi, two_pi}, {two_pi, two_pi, -two_pi}}}},
      {"bcc", 3, {{{0, two_pi, two_pi}, {two_pi, 0, two_pi}, {two_pi, two_pi, 0}}}},
  };
  // Wavevectors within a few basis lengths, so that the shortest k + G has |n_i| <= 6.
  std::mt19937_64 rng(34);
  std::uniform_real_distribution<double> uniform(-3.0, 3.0);
  for (const Case& c : cases) {
    for (int trial = 0; trial < 40; ++trial) {
      const double scale = std::sqrt(norm2(c.b[0]));
      const Vector3 k0{scale * uniform(rng), scale * uniform(rng), c.d == 3 ? scale * uniform(rng) : 0.0};
      Vector3 k = k0;
      auto reduced = first_brillouin(k, c.b, c.d, 20);
      ASSERT_TRUE(reduced) << c.name << ": " << text_of(reduced);
      EXPECT_NEAR(norm2(*reduced), brute_force_min(k0, c.b, c.d), 1e-10) << c.name << " trial " << trial;
    }
  }
}

// Each further pass starts from the result of the previous one, so a limit of
// n passes equals n + 1 one-pass reductions in a row.
TEST(FirstBrillouin, PassLimitCountsPasses) {
  // A long, nearly parallel 3D basis needs several passes.
  const Matrix3 b{{{1.0, 0.0, 0.0}, {7.3, 0.11, 0.0}, {3.1, 2.9, 0.05}}};
  const Vector3 k0{30.7, -12.25, 4.1};
  Vector3 chained = k0;
  Vector3 previous = k0;
  int changed_passes = 0;
  for (std::uint64_t n = 0; n < 12; ++n) {
    Vector3 k = k0;
    auto limited = first_brillouin(k, b, 3, n);
    ASSERT_TRUE(limited) << text_of(limited);
    auto one_more = first_brillouin(chained, b, 3, 0);
    ASSERT_TRUE(one_more);
    EXPECT_EQ(*limited, *one_more) << "n = " << n;
    if (*one_more != previous) ++changed_passes;
    previous = *one_more;
  }
  EXPECT_GE(changed_passes, 3);  // the limit mattered
}

TEST(FirstBrillouin, MinimalityIsTestedIn2DOnly) {
  const Matrix3 skewed{{{1, 0, 0}, {0.9, 0.5, 0}, {0, 0, 1}}};
  Vector3 k{0.3, 0.2, 0.1};
  EXPECT_EQ(text_of(first_brillouin(k, skewed, 2, 5)), "lattice vectors are not of minimal length");
  EXPECT_EQ(k, (Vector3{0.3, 0.2, 0.1}));  // unchanged on failure
  EXPECT_TRUE(first_brillouin(k, skewed, 3, 5));
  // Equal lengths within the tolerance pass: |b_0 - b_1| = |b_0| for the hexagonal pair.
  const Matrix3 hexagonal{{{1, 0, 0}, {0.5, std::sqrt(3.0) / 2, 0}, {0, 0, 0}}};
  EXPECT_TRUE(first_brillouin(k, hexagonal, 2, 5));
}

TEST(FirstBrillouin, Errors) {
  const Matrix3 square{{{two_pi, 0, 0}, {0, two_pi, 0}, {0, 0, two_pi}}};
  struct Case {
    Matrix3 b;
    Vector3 k;
    std::uint64_t d;
    const char* text;
  };
  const Case cases[] = {
      {square, {1, 1, 1}, 1, "require finite two- or three-dimensional wavevector"},
      {square, {1, 1, 1}, 4, "require finite lattice vectors in dimension 1, 2 or 3"},
      {square, {1, nan, 1}, 2, "require finite two- or three-dimensional wavevector"},
      {square, {1, 1, nan}, 3, "require finite two- or three-dimensional wavevector"},
      {{{{1, 0, 0}, {2, 0, 0}, {0, 0, 0}}}, {1, 1, 0}, 2, "lattice vectors must be independent"},
      {{{{nan, 0, 0}, {0, 1, 0}, {0, 0, 0}}}, {1, 1, 0}, 2, "require finite lattice vectors in dimension 1, 2 or 3"},
      {{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1e-320}}}, {1, 1, 1}, 3, "lattice is numerically singular"},
  };
  for (const Case& c : cases) {
    Vector3 k = c.k;
    EXPECT_EQ(text_of(first_brillouin(k, c.b, c.d, 3)), c.text) << c.d;
  }
  // For d = 2 a NaN beyond the block (z of k, third row and column of b) is not read.
  Matrix3 padded = square;
  padded[0][2] = nan;
  padded[2] = {nan, nan, nan};
  Vector3 k{1, 2, nan};
  auto reduced = first_brillouin(k, padded, 2, 3);
  ASSERT_TRUE(reduced) << text_of(reduced);
  EXPECT_EQ(*reduced, (Vector3{1, 2, 0}));
}

}  // namespace
}  // namespace quorix_core::lattice::geometry
