// Basis reduction: the worked example, its thresholds, and on random skewed
// bases the integer invariants and the nearest-lattice-point property of
// round and given.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <optional>
#include <random>
#include <string_view>

#include "lattice/cell/reduction.hpp"
#include "lattice/geometry/reduce_basis.hpp"
#include "lattice_test_util.hpp"

namespace quorix_core::lattice {
namespace {

using cell::Reduction;
using geometry::Matrix3;
using geometry::Vector3;
using geometry::reduce_basis::Basis;
using geometry::reduce_basis::Step;
using geometry::reduce_basis::Term;
using geometry::reduce_basis::dot;

// The largest magnitude accepted for a transform entry or step coefficient: a coefficient of
// exactly limit is accepted and 2 * limit is rejected.
constexpr double limit = 1048576.0;  // 2^20

// Row i of product(t, a) is the combination of a's rows weighted by row i of t, which is how the
// tests form the reduced vectors from a transform.
Matrix3 product(const Matrix3& a, const Matrix3& b) {
  Matrix3 out{};
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j) {
      for (std::size_t k = 0; k < 3; ++k) out[i][j] += a[i][k] * b[k][j];
    }
  }
  return out;
}

Matrix3 transpose(const Matrix3& a) {
  Matrix3 out{};
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j) out[i][j] = a[j][i];
  }
  return out;
}

// Each entry is cast to int64 before the cofactor expansion along row 0, so the determinant is
// exact for the integral matrices that expect_valid has already checked.
std::int64_t integer_det(const Matrix3& m) {
  auto e = [&](std::size_t i, std::size_t j) { return static_cast<std::int64_t>(m[i][j]); };
  return e(0, 0) * (e(1, 1) * e(2, 2) - e(1, 2) * e(2, 1)) - e(0, 1) * (e(1, 0) * e(2, 2) - e(1, 2) * e(2, 0)) +
         e(0, 2) * (e(1, 0) * e(2, 1) - e(1, 1) * e(2, 0));
}

// The integer invariants of a reduction of the d x d block of a, and that
// every reduced vector is no longer than the given one it replaces.
void expect_valid(const Reduction& r, const Matrix3& a, std::size_t d) {
  // Both matrices must be integral and within limit, and outside the d x d block they must be the
  // identity, so unused dimensions are never mixed in.
  for (const Matrix3* m : {&r.transform, &r.inverse_transpose}) {
    for (std::size_t i = 0; i < 3; ++i) {
      for (std::size_t j = 0; j < 3; ++j) {
        const double v = (*m)[i][j];
        EXPECT_EQ(v, std::round(v));
        EXPECT_LE(std::fabs(v), limit);
        if (i >= d || j >= d) {
          EXPECT_EQ(v, i == j ? 1.0 : 0.0);
        }
      }
    }
  }
  // A determinant of +-1 means the transform is unimodular and spans the same lattice as a.
  EXPECT_EQ(std::llabs(integer_det(r.transform)), 1);
  const Matrix3 identity{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  // Integers far below 2^53: the double products are exact.
  EXPECT_EQ(product(r.transform, transpose(r.inverse_transpose)), identity);
  // The 1e-12 relative slack allows for rounding in the floating-point rows.
  const Matrix3 reduced = product(r.transform, a);
  for (std::size_t i = 0; i < d; ++i) EXPECT_LE(dot(reduced[i], reduced[i]), dot(a[i], a[i]) * (1 + 1e-12));
}

// Rows (1,0) and (0.9,0.5): the new b_0 = b_0 - b_1 = (0.1,-0.5) has |.|^2 = 0.26, and the new b_1
// = b_0 has |.|^2 = 1, which is below 1.06.
TEST(Reduction, WorkedExampleInTwoDimensions) {
  const Matrix3 a{{{1, 0, 0}, {0.9, 0.5, 0}, {}}};
  auto r = Reduction::create(a, 2);
  ASSERT_TRUE(r);
  const Matrix3 t{{{1, -1, 0}, {1, 0, 0}, {0, 0, 1}}};
  const Matrix3 u{{{0, -1, 0}, {1, 1, 0}, {0, 0, 1}}};
  EXPECT_EQ(r->transform, t);
  EXPECT_EQ(r->inverse_transpose, u);
  expect_valid(*r, a, 2);
}

// create returns an empty optional when no step shortens the basis: when d is 1, or when the
// vectors are orthogonal.
TEST(Reduction, ReducedAndOneDimensionalBasesHaveNone) {
  EXPECT_FALSE(Reduction::create({{{0.5, 0, 0}, {}, {}}}, 1));
  EXPECT_FALSE(Reduction::create({{{1, 0, 0}, {0, 3, 0}, {}}}, 2));
  EXPECT_FALSE(Reduction::create({{{1, 0, 0}, {0, 2, 0}, {0, 0, 5}}}, 3));
  // Only the d x d block is read.
  EXPECT_FALSE(Reduction::create({{{1, 0, 7}, {0, 2, 7}, {7, 7, 7}}}, 2));
}

TEST(Reduction, ShorteningByLessThanTheFactorIsRejected) {
  // b_1 - b_0 shortens |b_1|^2 by 2e-9 of it: rejected, no reduction.
  EXPECT_FALSE(Reduction::create({{{1, 0, 0}, {0.501, 1000, 0}, {}}}, 2));
  // By 2e-8 of it: accepted.
  auto r = Reduction::create({{{1, 0, 0}, {0.51, 1000, 0}, {}}}, 2);
  ASSERT_TRUE(r);
  // With 0.51: b_1 - b_0 = (-0.49, 1000), so |b_1|^2 drops by 0.51^2 - 0.49^2 = 0.02, about 2e-8
  // of 1e6, whereas with 0.501 the drop is 0.002. The inverse_transpose row (1,1) keeps t * u^T at
  // the identity.
  EXPECT_EQ(r->transform, (Matrix3{{{1, 0, 0}, {-1, 1, 0}, {0, 0, 1}}}));
  EXPECT_EQ(r->inverse_transpose, (Matrix3{{{1, 1, 0}, {0, 1, 0}, {0, 0, 1}}}));
}

// b_1 = (limit, tiny) becomes (0, tiny) only by subtracting limit * b_0, so the coefficient needed
// sits exactly at the limit.
TEST(Reduction, CoefficientsAbove2To20GiveUp) {
  const double tiny = 1e-3;
  auto at_limit = Reduction::create({{{1, 0, 0}, {limit, tiny, 0}, {}}}, 2);
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->transform[1][0], -limit);
  EXPECT_FALSE(Reduction::create({{{1, 0, 0}, {2 * limit, tiny, 0}, {}}}, 2));
  // A NaN coefficient gives up as well.
  EXPECT_FALSE(Reduction::create({{{1, 0, 0}, {0, NAN, 0}, {}}}, 2));
}

// The three rows are unit vectors 120 degrees apart in the plane, each lifted by 0.1 in z. Their
// sum is (0,0,0.3), much shorter than any single row, whose length is about 1.005.
TEST(Reduction, ThreeDimensionalCombinationStep) {
  // b_0 + b_1 + b_2 is short although no pair size-reduces.
  const Matrix3 a{{{1, 0, 0.1}, {-0.5, 0.8660254037844386, 0.1}, {-0.5, -0.8660254037844386, 0.1}}};
  auto r = Reduction::create(a, 3);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->transform[0], (Vector3{1, 1, 1}));
  expect_valid(*r, a, 3);
}

TEST(Reduction, ShortenFailsWithoutTouchingTheVectors) {
  Basis basis = Basis::create({{{1, 0, 0}, {3, 0.1, 0}, {}}}, 2);
  const Basis start = basis;
  // A coefficient above 2^20.
  const Term huge{0, -(std::int64_t{1} << 20) - 1};
  // Basis::shorten adds coefficient * b_j to row i. Here the coefficient is -2^20 - 1, which is
  // past the limit, so the result is failed.
  EXPECT_EQ(basis.shorten(1, std::span<const Term>(&huge, 1)), Step::failed);
  // A lengthening step changes nothing.
  const Term longer{0, 1};
  EXPECT_EQ(basis.shorten(1, std::span<const Term>(&longer, 1)), Step::unchanged);
  EXPECT_EQ(basis.vectors, start.vectors);
  EXPECT_EQ(basis.transform, start.transform);
  EXPECT_EQ(basis.inverse_transpose, start.inverse_transpose);
  // A transform entry that would pass 2^20.
  basis.transform[0] = {std::int64_t{1} << 19, 0, 0};
  const Term step{0, -3};
  // Row 1 of the transform would become (-3 * 2^19, 1, 0), which is 1.5 * 2^20 in magnitude, so
  // the step fails before the vectors are touched.
  EXPECT_EQ(basis.shorten(1, std::span<const Term>(&step, 1)), Step::failed);
  EXPECT_EQ(basis.vectors, start.vectors);
  // An accepted step.
  Basis fresh = Basis::create({{{1, 0, 0}, {3, 0.1, 0}, {}}}, 2);
  // b_1 - 3 b_0 = (0, 0.1, 0). The transform row becomes (-3,1,0), and inverse_transpose row 0
  // becomes (1,3,0) so that the two matrices stay inverse transposes.
  EXPECT_EQ(fresh.shorten(1, std::span<const Term>(&step, 1)), Step::changed);
  EXPECT_EQ(fresh.vectors[1], (Vector3{0, 0.1, 0}));
  EXPECT_EQ(fresh.transform[1], (std::array<std::int64_t, 3>{-3, 1, 0}));
  EXPECT_EQ(fresh.inverse_transpose[0], (std::array<std::int64_t, 3>{1, 3, 0}));
}

// With no reduction, round rounds every component half away from zero, including components at
// index d and beyond, and given returns its argument unchanged.
TEST(Reduction, RoundAndGivenWithoutReduction) {
  const std::optional<Reduction> none;
  EXPECT_EQ(Reduction::round(none, {0.5, -0.5, 2.5}, 2), (Vector3{1, -1, 3}));
  EXPECT_EQ(Reduction::round(none, {-1.49, 0.49, -2.5}, 3), (Vector3{-1, 0, -3}));
  EXPECT_EQ(Reduction::given(none, {0.25, -7.5, 3}, 1), (Vector3{0.25, -7.5, 3}));
}

// A random basis close to orthogonal, made long and skewed by random integer
// row operations.
Matrix3 skewed_basis(std::mt19937_64& rng, std::size_t d) {
  // The d x d block starts as diagonal lengths in [0.5, 2] plus jitter of +-0.3. Then 3d integer
  // row operations a_i += c a_j, with c in [-6, 6] and i == j skipped, skew the basis without
  // changing its lattice.
  std::uniform_real_distribution<double> jitter(-0.3, 0.3), length(0.5, 2);
  std::uniform_int_distribution<int> coefficient(-6, 6), index(0, static_cast<int>(d) - 1);
  Matrix3 a{};
  for (std::size_t i = 0; i < d; ++i) {
    for (std::size_t j = 0; j < d; ++j) a[i][j] = (i == j ? length(rng) : 0.0) + jitter(rng);
  }
  for (int step = 0; step < 3 * static_cast<int>(d); ++step) {
    const auto i = static_cast<std::size_t>(index(rng));
    const auto j = static_cast<std::size_t>(index(rng));
    if (i == j) continue;
    const double c = coefficient(rng);
    for (std::size_t k = 0; k < d; ++k) a[i][k] += c * a[j][k];
  }
  return a;
}

TEST(Reduction, RandomSkewedBasesReduceToNearbyLatticePoints) {
  std::mt19937_64 rng(2026);
  std::uniform_real_distribution<double> position(-20, 20);
  int reduced = 0;
  for (int n = 0; n < 400; ++n) {
    const std::size_t d = 2 + n % 2;
    const Matrix3 a = skewed_basis(rng, d);
    auto lat = cell::BlochLattice::from_array(a, {}, d);
    ASSERT_TRUE(lat);
    for (const auto& [r, basis] : {std::pair{lat->direct_reduction, lat->lattice},
                                   std::pair{lat->reciprocal_reduction, lat->reciprocal}}) {
      if (r) expect_valid(*r, basis, d);
    }
    const auto& r = lat->direct_reduction;
    if (!r) continue;
    ++reduced;
    const Matrix3 vectors = product(r->transform, a);
    double half_sum = 0;
    // Each reduced coordinate rounds off by at most 1/2, so by the triangle inequality the lattice
    // point found is within half the sum of the reduced vector lengths of x.
    for (std::size_t i = 0; i < d; ++i) half_sum += 0.5 * std::sqrt(dot(vectors[i], vectors[i]));
    for (int sample = 0; sample < 5; ++sample) {
      Vector3 x{};
      for (std::size_t k = 0; k < d; ++k) x[k] = position(rng);
      Vector3 v{};
      // Dividing x . reciprocal_i by 2 pi gives x's coordinates in the basis a.
      for (std::size_t i = 0; i < d; ++i) v[i] = dot(x, lat->reciprocal[i]) / geometry::two_pi;
      const Vector3 p = Reduction::given(r, Reduction::round(r, v, d), d);
      Vector3 point{};
      for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(p[i], std::round(p[i]));
        if (i >= d) {
          EXPECT_EQ(p[i], 0.0);
        }
        for (std::size_t k = 0; k < 3; ++k) point[k] += p[i] * a[i][k];
      }
      const Vector3 gap{point[0] - x[0], point[1] - x[1], point[2] - x[2]};
      EXPECT_LE(std::sqrt(dot(gap, gap)), half_sum * (1 + 1e-12));
    }
  }
  // More than 300 of the 400 bases must actually reduce, so that the nearest-point check is
  // exercised.
  EXPECT_GT(reduced, 300);
}

// At least half of the table cases whose name contains "skewed" must produce a direct reduction.
TEST(Reduction, TableLatticesReduceValidly) {
  int skewed = 0, reduced = 0;
  for (const auto& c : test::lattice_cases) {
    SCOPED_TRACE(c.name);
    auto lat = cell::BlochLattice::from_array(c.lattice, c.kpar, c.d);
    ASSERT_TRUE(lat);
    if (lat->direct_reduction) expect_valid(*lat->direct_reduction, lat->lattice, c.d);
    if (lat->reciprocal_reduction) expect_valid(*lat->reciprocal_reduction, lat->reciprocal, c.d);
    if (std::string_view(c.name).find("skewed") != std::string_view::npos) {
      ++skewed;
      reduced += lat->direct_reduction.has_value();
    }
  }
  EXPECT_GE(2 * reduced, skewed);
}

}  // namespace
}  // namespace quorix_core::lattice
