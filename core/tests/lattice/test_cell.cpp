// Bloch lattices, reciprocal vectors, signed cell measures and the automatic
// Ewald split, against the mpmath table of data/gen_lattice_table.py.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "lattice/cell/split.hpp"
#include "lattice/geometry/cell_vectors.hpp"
#include "lattice_test_util.hpp"

namespace quorix_core::lattice {
namespace {

using cell::BlochLattice;
using geometry::Matrix3;
using geometry::two_pi;
using geometry::Vector3;
using numerics::Complex;
using test::lattice_cases;
using test::same_bits;

// A quiet NaN and infinity are placed in entries that must be rejected or must go unread.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Copies only the leading d x d block of the case's lattice into nested rows, so the list
// constructor sees exactly what from_array reads and the two can be compared bit for bit.
std::vector<std::vector<double>> rows_of(const test::LatticeCase& c) {
  std::vector<std::vector<double>> rows(c.d, std::vector<double>(c.d));
  for (std::size_t i = 0; i < c.d; ++i) {
    for (std::size_t j = 0; j < c.d; ++j) rows[i][j] = c.lattice[i][j];
  }
  return rows;
}

TEST(BlochLattice, ReciprocalVolumeAndMeasureMatchTheReferenceTable) {
  int left_handed = 0;
  for (const auto& c : lattice_cases) {
    SCOPED_TRACE(c.name);
    const std::size_t d = c.d;
    auto lat = BlochLattice::from_array(c.lattice, c.kpar, d);
    ASSERT_TRUE(lat) << lat.error().text();
    // The reciprocal tolerance scales with the largest reference entry in the block, so an entry
    // near zero is judged against the lattice's scale and not against its own size.
    double largest = 0;
    for (std::size_t i = 0; i < d; ++i) {
      for (std::size_t j = 0; j < d; ++j) largest = std::max(largest, std::fabs(c.reciprocal[i][j]));
    }
    for (std::size_t i = 0; i < 3; ++i) {
      for (std::size_t j = 0; j < 3; ++j) {
        if (i < d && j < d) {
          EXPECT_LE(std::fabs(lat->reciprocal[i][j] - c.reciprocal[i][j]), 1e-14 * largest) << i << j;
        } else {
          // Exactly 2 pi on the padded diagonal, exactly 0 elsewhere.
          EXPECT_EQ(lat->reciprocal[i][j], i == j ? two_pi : 0.0) << i << j;
          EXPECT_EQ(lat->lattice[i][j], 0.0);
        }
      }
      EXPECT_EQ(lat->kpar[i], i < d ? c.kpar[i] : 0.0);
    }
    // geometry::volume returns the signed determinant of the block, and measure must equal its
    // absolute value to the last bit.
    auto vol = geometry::volume(c.lattice, d);
    ASSERT_TRUE(vol);
    EXPECT_NEAR(*vol, c.volume, 1e-14 * std::fabs(c.volume));
    // Counts negative determinants; the check after the loop requires at least three, so the table
    // exercises left-handed cells.
    left_handed += *vol < 0;
    EXPECT_TRUE(same_bits(lat->measure, std::fabs(*vol)));
    EXPECT_EQ(lat->dim, d);

    // The list constructor reads the same block.
    const auto rows = rows_of(c);
    auto listed = BlochLattice::create(rows, std::span<const double>(c.kpar.data(), d));
    ASSERT_TRUE(listed);
    // same_bits compares the whole lattice, so both constructors must produce identical bits,
    // padding and flags included.
    EXPECT_TRUE(same_bits(*listed, *lat));
  }
  EXPECT_GE(left_handed, 3);
}

TEST(BlochLattice, OneDimensionalPitchTwo) {
  auto lat = BlochLattice::create(std::vector<std::vector<double>>{{2.0}}, std::vector<double>{0.5});
  ASSERT_TRUE(lat);
  // For pitch 2 the reciprocal length is 2 pi / 2 = pi, and the two padded diagonal entries are 2
  // pi.
  const Matrix3 expected{{{M_PI, 0, 0}, {0, two_pi, 0}, {0, 0, two_pi}}};
  EXPECT_TRUE(same_bits(lat->reciprocal, expected));
  EXPECT_EQ(lat->measure, 2.0);
  EXPECT_FALSE(lat->direct_reduction);
  EXPECT_FALSE(lat->reciprocal_reduction);
}

TEST(BlochLattice, UnitSquareAndNearlyParallelVectors) {
  auto square = BlochLattice::create(std::vector<std::vector<double>>{{1, 0}, {0, 1}}, std::vector<double>{0, 0});
  ASSERT_TRUE(square);
  const Matrix3 expected{{{two_pi, 0, 0}, {0, two_pi, 0}, {0, 0, two_pi}}};
  EXPECT_TRUE(same_bits(square->reciprocal, expected));
  EXPECT_EQ(square->measure, 1.0);

  // A determinant of 2^-40 is no reason to refuse; only exactly 0 is.
  const double tiny = std::ldexp(1.0, -40);
  // The determinant is 1 * (2 + 2^-40) - 2 * 1, which is exactly 2^-40 in double precision, so the
  // measure equals tiny with no rounding.
  auto nearly = BlochLattice::from_array({{{1, 2, 0}, {1, 2 + tiny, 0}, {}}}, {}, 2);
  ASSERT_TRUE(nearly) << nearly.error().text();
  EXPECT_EQ(nearly->measure, tiny);
}

TEST(BlochLattice, EntriesOutsideTheBlockAreNotRead) {
  // The dirty matrix matches the clean one inside the 2 x 2 block and has NaN or infinity only
  // outside it; the third Bloch component is NaN as well.
  const Matrix3 clean{{{1.5, 0.25, 0}, {-0.5, 2, 0}, {0, 0, 0}}};
  const Matrix3 dirty{{{1.5, 0.25, nan}, {-0.5, 2, inf}, {nan, nan, nan}}};
  auto a = BlochLattice::from_array(clean, {0.1, 0.2, 0}, 2);
  auto b = BlochLattice::from_array(dirty, {0.1, 0.2, nan}, 2);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_TRUE(same_bits(*a, *b));
  auto r = geometry::reciprocal(dirty, 2);
  ASSERT_TRUE(r);
  EXPECT_TRUE(same_bits(*r, a->reciprocal));
}

TEST(BlochLattice, OverflowingVolumeIsNumericallySingular) {
  // Every 2 x 2 minor is 1e300, the determinant 1e450: reciprocal divides by
  // infinity and returns zero vectors, and the lattice refuses the volume.
  const Matrix3 big{{{1e150, 0, 0}, {0, 1e150, 0}, {0, 0, 1e150}}};
  // reciprocal itself succeeds and returns zero vectors; only the lattice constructor turns the
  // overflow into an error.
  auto r = geometry::reciprocal(big, 3);
  ASSERT_TRUE(r);
  EXPECT_TRUE(same_bits(*r, Matrix3{}));
  auto lat = BlochLattice::from_array(big, {}, 3);
  ASSERT_FALSE(lat);
  EXPECT_EQ(lat.error(), Error::invalid("lattice is numerically singular"));
}

TEST(BlochLattice, ErrorsCarryTheirTexts) {
  using Rows = std::vector<std::vector<double>>;
  using Kpar = std::vector<double>;
  const std::string shape = "lattice must be a finite square 1D, 2D or 3D matrix, with matching Bloch vector";
  const std::string bloch = "invalid lattice dimension or Bloch vector";
  const std::string finite = "require finite lattice vectors in dimension 1, 2 or 3";
  const std::string independent = "lattice vectors must be independent";
  const std::string singular = "lattice is numerically singular";
  const std::string dimension = "cell dimension must be 1, 2 or 3";
  const Matrix3 unit{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  // Turns any result into "ok" or its error text, so an unexpected success shows up as a readable
  // mismatch.
  auto message = [](const auto& result) { return result ? std::string("ok") : result.error().text(); };
  struct Case {
    const char* what;
    std::function<std::string()> run;
    std::string expected;
  };
  // Each entry point has its own text for the same fault. A dimension of 0 or 4 gives the Bloch
  // text from from_array, the finite text from reciprocal and the dimension text from volume.
  const Case cases[] = {
      {"no rows", [&] { return message(BlochLattice::create(Rows{}, Kpar{})); }, shape},
      {"four rows", [&] { return message(BlochLattice::create(Rows(4, Kpar(4, 1.0)), Kpar(4))); }, shape},
      {"short Bloch vector", [&] { return message(BlochLattice::create(Rows{{1, 0}, {0, 1}}, Kpar{0})); }, shape},
      {"ragged row", [&] { return message(BlochLattice::create(Rows{{1, 0}, {0}}, Kpar{0, 0})); }, shape},
      {"NaN entry", [&] { return message(BlochLattice::create(Rows{{1, nan}, {0, 1}}, Kpar{0, 0})); }, finite},
      {"infinite Bloch", [&] { return message(BlochLattice::create(Rows{{1}}, Kpar{inf})); }, bloch},
      {"d = 0", [&] { return message(BlochLattice::from_array(unit, {}, 0)); }, bloch},
      {"d = 4", [&] { return message(BlochLattice::from_array(unit, {}, 4)); }, bloch},
      {"NaN Bloch", [&] { return message(BlochLattice::from_array(unit, {0, nan, 0}, 2)); }, bloch},
      {"zero pitch", [&] { return message(BlochLattice::from_array({}, {}, 1)); }, independent},
      {"parallel", [&] { return message(BlochLattice::from_array({{{1, 2, 0}, {2, 4, 0}, {}}}, {}, 2)); },
       independent},
      {"subnormal determinant",
       [&] { return message(BlochLattice::from_array({{{1, 0, 0}, {0, 1e-320, 0}, {}}}, {}, 2)); }, singular},
      {"reciprocal d = 4", [&] { return message(geometry::reciprocal(unit, 4)); }, finite},
      {"reciprocal infinite", [&] { return message(geometry::reciprocal({{{1, 0, 0}, {0, inf, 0}, {}}}, 2)); }, finite},
      {"volume d = 0", [&] { return message(geometry::volume(unit, 0)); }, dimension},
      {"volume d = 4", [&] { return message(geometry::volume(unit, 4)); }, dimension},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run(), c.expected) << c.what;
}

TEST(BlochLattice, VolumeIsSignedAndUnchecked) {
  // Swapping x and y gives a determinant of -2 in 3D and -1 for the 2 x 2 block.
  const Matrix3 left{{{0, 1, 0}, {1, 0, 0}, {0, 0, 2}}};
  EXPECT_EQ(*geometry::volume(left, 3), -2.0);
  EXPECT_EQ(*geometry::volume(left, 2), -1.0);
  EXPECT_EQ(*geometry::volume({{{-3, 0, 0}, {}, {}}}, 1), -3.0);
  // volume does not check finiteness: a NaN entry comes back as a NaN volume, not as an error.
  EXPECT_TRUE(std::isnan(*geometry::volume({{{nan, 0, 0}, {}, {}}}, 1)));
  auto lat = BlochLattice::from_array(left, {}, 3);
  ASSERT_TRUE(lat);
  EXPECT_EQ(lat->measure, 2.0);
  // The duality a_i . b_j = 2 pi delta_ij must hold for a left-handed cell too, so the reciprocal
  // vectors are not flipped by the sign of the volume.
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j) {
      const double dot = left[i][0] * lat->reciprocal[j][0] +
                         left[i][1] * lat->reciprocal[j][1] + left[i][2] * lat->reciprocal[j][2];
      EXPECT_NEAR(dot, i == j ? two_pi : 0.0, 1e-15) << i << j;
    }
  }
}

TEST(ResolveSplit, ExplicitAndAutomaticSplits) {
  const double sqrt_two_pi = std::sqrt(two_pi);
  // eta = 0, d = 2, measure 4, k = 1: c = 2, z = 2.
  Complex eta = cell::resolve_split(2, {1, 0}, 4, {0, 0});
  // Traced: d = 2 and measure 4 give c = sqrt(4) = 2; z = k c = 2; eta = sqrt(2 pi) / z = sqrt(2
  // pi) / 2.
  EXPECT_EQ(eta, Complex(sqrt_two_pi / 2, -0.0));
  // d = 1 takes the measure itself, d = 3 its cube root.
  EXPECT_EQ(cell::resolve_split(1, {1, 0}, 2, {0, 0}), eta);
  // 8^(1/3) = 2 again, so all three dimensions give the same z and the same eta.
  EXPECT_EQ(cell::resolve_split(3, {1, 0}, 8, {0, 0}), eta);
  // (0, -0) is zero, so automatic.
  EXPECT_EQ(cell::resolve_split(2, {1, 0}, 4, {0, -0.0}), eta);
  // Above |z| = 8 the modulus stays sqrt(2 pi) / 8.
  eta = cell::resolve_split(2, {100, 0}, 4, {0, 0});
  EXPECT_NEAR(numerics::abs(eta), sqrt_two_pi / 8, 1e-16);
  // Complex k: sqrt(2 pi) / z below 8, (sqrt(2 pi) / 8) |z| / z above.
  eta = cell::resolve_split(1, {3, 4}, 1, {0, 0});
  // With c = 1, z = 3 + 4i and |z| = 5, so sqrt(2 pi) / z = sqrt(2 pi) (3 - 4i) / 25.
  EXPECT_NEAR(eta.re, sqrt_two_pi * 3 / 25, 1e-16);
  EXPECT_NEAR(eta.im, -sqrt_two_pi * 4 / 25, 1e-16);
  eta = cell::resolve_split(1, {30, 40}, 1, {0, 0});
  // Here z = 30 + 40i and |z| = 50, so |z| / z = 0.6 - 0.8i.
  EXPECT_NEAR(eta.re, sqrt_two_pi / 8 * 0.6, 1e-16);
  EXPECT_NEAR(eta.im, -sqrt_two_pi / 8 * 0.8, 1e-16);
  // A non-zero split, NaN included, comes back unchanged.
  EXPECT_EQ(cell::resolve_split(2, {1, 0}, 4, {0.3, -0.1}), Complex(0.3, -0.1));
  eta = cell::resolve_split(2, {1, 0}, 4, {nan, 0});
  EXPECT_TRUE(std::isnan(eta.re));
  EXPECT_EQ(eta.im, 0.0);
}

TEST(ResolveSplit, AutomaticSplitIsNeverSmall) {
  // The lattice sums take a split as small when Re(1 / (2 eta^2)) exceeds
  // this bound (16 / pi with a margin); the automatic one never is.
  constexpr double small_split_bound = 5.092958178945745;
  std::mt19937_64 rng(7);
  // The exponent spans moduli from 1e-3 to 1e6, the phase stays in the first quadrant, and the
  // measure lies in [0.1, 10].
  std::uniform_real_distribution<double> exponent(-3, 6), phase(0, M_PI / 2), unit(0.1, 10);
  double largest = 0;
  for (int n = 0; n < 20000; ++n) {
    // The dimension cycles through 1, 2 and 3 so that every branch of the characteristic length is
    // sampled.
    const std::uint64_t d = 1 + n % 3;
    // Around |z| = 8 every fourth sample, where the two branches meet.
    const double modulus = n % 4 == 0 ? 8 * (1 + (unit(rng) - 5) * 1e-15) : std::pow(10.0, exponent(rng));
    const double measure = unit(rng);
    // Dividing by this same characteristic length makes |k c| equal to the chosen modulus,
    // whatever the measure.
    const double c = d == 1 ? measure : (d == 2 ? std::sqrt(measure) : std::cbrt(measure));
    // By the formulas above, Re(1 / (2 eta^2)) is Re(z^2) / (4 pi) below |z| = 8 and (16 / pi)
    // cos(2 theta) above it. The maximum 16 / pi is reached for real k at or above 8, which these
    // zero-phase samples hit.
    const double theta = n % 8 == 1 ? 0.0 : phase(rng);
    const Complex k{modulus / c * std::cos(theta), modulus / c * std::sin(theta)};
    const Complex eta = cell::resolve_split(d, k, measure, {0, 0});
    // This is the quantity the lattice sums compare with the bound, computed in complex arithmetic
    // as they would.
    const Complex q = Complex(1.0) / (Complex(2.0) * (eta * eta));
    largest = std::max(largest, q.re);
    ASSERT_LE(q.re, small_split_bound) << modulus << " " << theta;
  }
  // Requires samples to come close to the bound, so the test cannot pass with moduli far from
  // where the two branches meet.
  EXPECT_GT(largest, 5.09);
}

}  // namespace
}  // namespace quorix_core::lattice
