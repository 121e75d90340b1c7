/*
 * Tests ReciprocalSummand on a skewed lattice. A real wavenumber at a diffraction threshold fails
 * with a fixed message. The SphericalCache path gives the same bits as the uncached one, and it is
 * bypassed for a mismatched key, a claimed cache or a cylindrical wave. The cache capacity shrinks
 * as l grows. SumSetup builds the Bloch lattice, inputs, sheet rule and eta once, so each test
 * makes its summands from the same data; the Rounding given to a summand at construction receives
 * its loss bound, kept apart from the per-call rounding.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>

#include "lattice/ewald/reciprocal_summand.hpp"
#include "lattice/shells/shells.hpp"

namespace quorix_core::lattice::ewald {
namespace {

using geometry::Point;

struct SumSetup {
  cell::BlochLattice bloch;
  inputs::Inputs<0> in;
  reciprocal::SheetRule rule;
  Complex eta;

  static SumSetup create(std::uint64_t d, geometry::Vector3 kpar, Complex k, std::array<double, 3> shift, WaveKind kind,
                      Complex eta) {
    const geometry::Matrix3 rows{{{1.1, 0.2, 0.0}, {-0.3, 0.9, 0.0}, {0.0, -0.3, 0.95}}};
    auto b = cell::BlochLattice::from_array(rows, kpar, d);
    EXPECT_TRUE(b.ok());
    return {*b, inputs::Inputs<0>::create(*b, k, shift, kind, SumPart::whole), reciprocal::SheetRule::create(k, eta),
            eta};
  }

  ReciprocalSummand<0> summand(real::Wave wave, Rounding<0>& loss, SphericalCache<0>* cache = nullptr) const {
    // The summand writes its loss bound into the caller's Rounding, as the last test checks, so
    // summands built from one Rounding add into the same accumulator.
    return ReciprocalSummand<0>{in, in.reciprocal, in.kpar, rule, eta, wave, false, loss, cache, 0};
  }
};

// Bitwise comparison, so signed zeros and NaN payloads must match exactly.
bool same(Complex a, Complex b) {
  return std::bit_cast<std::uint64_t>(a.re) == std::bit_cast<std::uint64_t>(b.re) &&
         std::bit_cast<std::uint64_t>(a.im) == std::bit_cast<std::uint64_t>(b.im);
}

TEST(LatticeReciprocalSummand, ThresholdAtTheUnshiftedOrigin) {
  const real::Wave wave{WaveKind::spherical, 1, 0};
  Rounding<0> rounding;
  Rounding<0> loss;
  // k = 1 and the Bloch vector (1, 0) of a square lattice: beta = (1, 0, 0) at G = 0.
  const geometry::Matrix3 square{{{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 0.0}}};
  // The same geometry is tried with a real k and with a slightly complex k; only the real one sits
  // exactly on the threshold.
  for (const Complex k : {Complex{1.0, 0.0}, Complex{1.0, 0.01}}) {
    auto b = cell::BlochLattice::from_array(square, {1.0, 0.0, 0.0}, 2);
    ASSERT_TRUE(b.ok());
    const auto in = inputs::Inputs<0>::create(*b, k, {0.1, 0.2, 0.0}, WaveKind::spherical, SumPart::whole);
    const auto rule = reciprocal::SheetRule::create(k, {1.0, 0.0});
    ReciprocalSummand<0> s{in, in.reciprocal, in.kpar, rule, {1.0, 0.0}, wave, false, loss, nullptr, 0};
    // Only the G = 0 term is evaluated.
    const auto t = s({0, 0, 0}, rounding);
    if (k.im == 0.0) {
      ASSERT_FALSE(t.ok());
      EXPECT_EQ(t.error().message(), "lattice sum is at a diffraction threshold; supply a limiting complex wavenumber");
    } else {
      EXPECT_TRUE(t.ok());
    }
  }
}

TEST(LatticeReciprocalSummand, CacheGivesTheSameBits) {
  const SumSetup s = SumSetup::create(2, {0.3, -0.5, 0.0}, {2.5, 0.3}, {0.13, -0.21, 0.0}, WaveKind::spherical, {1.1, 0.0});
  // l = 4 gives nine waves, m = -4..4, all sharing one cache.
  const std::uint32_t l = 4;
  SphericalCache<0> cache;
  for (std::int32_t m = -4; m <= 4; ++m) {
    const real::Wave wave{WaveKind::spherical, l, m};
    Rounding<0> loss_plain;
    Rounding<0> loss_cached;
    auto plain = s.summand(wave, loss_plain);
    auto with_cache = s.summand(wave, loss_cached, &cache);
    Rounding<0> rounding;
    // Shells 0..3 of the 2D index square give 7^2 = 49 points per wave.
    for (std::int64_t shell = 0; shell < 4; ++shell) {
      Point p{};
      const Status visited = geometry::visit_cube::append(p, 2, 0, shell, true, false, [&](const Point& q) -> Status {
        const auto a = plain(q, rounding);
        const auto b = with_cache(q, rounding);
        EXPECT_TRUE(a.ok() && b.ok());
        EXPECT_TRUE(same(a->value, b->value)) << m << " " << q[0] << "," << q[1];
        return {};
      });
      EXPECT_TRUE(visited.ok());
    }
    // For d = 2 no rounding is charged to the per-call accumulator.
    EXPECT_EQ(rounding.value, 0.0);
  }
  // There are 49 entries after nine waves: the first wave stores each point and the rest reuse
  // them.
  EXPECT_EQ(cache.reciprocal().size(), 49u);
  EXPECT_FALSE(cache.taken());
  // A key that differs: the general path, same value; a busy cache likewise.
  const real::Wave wave{WaveKind::spherical, l, 1};
  Rounding<0> loss;
  Rounding<0> rounding;
  auto general = s.summand(wave, loss);
  auto mismatched = s.summand(wave, loss, &cache);
  // A fresh summand starts at position 0, where the stored key is the origin, so (2, 1) is
  // computed without the cache.
  EXPECT_TRUE(same(mismatched({2, 1, 0}, rounding)->value, general({2, 1, 0}, rounding)->value));
  // While the cache is claimed, a new summand must compute G = 0 itself.
  ASSERT_TRUE(cache.take());
  auto busy = s.summand(wave, loss, &cache);
  EXPECT_TRUE(same(busy({0, 0, 0}, rounding)->value, general({0, 0, 0}, rounding)->value));
  cache.release();
}

TEST(LatticeReciprocalSummand, CacheCapacityAndCylindricalWaves) {
  // Capacity depends on l: 512 entries at l = 0, down to 8 at l = 126.
  EXPECT_EQ(SphericalCache<0>::reciprocal_capacity(0), 512u);
  EXPECT_EQ(SphericalCache<0>::reciprocal_capacity(126), 8u);
  const SumSetup s = SumSetup::create(2, {0.3, -0.5, 0.0}, {2.5, 0.3}, {0.13, -0.21, 0.0}, WaveKind::spherical, {1.1, 0.0});
  SphericalCache<0> cache;
  Rounding<0> loss;
  auto sum = s.summand({WaveKind::spherical, 126, 3}, loss, &cache);
  Rounding<0> rounding;
  for (std::int64_t a = -2; a <= 2; ++a)
    for (std::int64_t b = -2; b <= 2; ++b) (void)sum({a, b, 0}, rounding);
  EXPECT_EQ(cache.reciprocal().size(), 8u);
  const SumSetup c = SumSetup::create(2, {0.3, -0.5, 0.0}, {2.5, 0.3}, {0.13, -0.21, 0.0}, WaveKind::cylindrical, {1.1, 0.0});
  SphericalCache<0> unused;
  auto cyl = c.summand({WaveKind::cylindrical, 0, 2}, loss, &unused);
  EXPECT_TRUE(cyl({1, 0, 0}, rounding).ok());
  // Cylindrical waves leave the spherical cache empty.
  EXPECT_TRUE(unused.reciprocal().empty());
}

TEST(LatticeReciprocalSummand, BoundGoesToTheLossAccumulator) {
  // Spherical waves on a line report a rounding bound; the shell's stays 0.
  const SumSetup s = SumSetup::create(1, {0.4, 0.0, 0.0}, {2.5, 0.3}, {0.13, -0.21, 0.17}, WaveKind::spherical, {0.8, 0.0});
  Rounding<0> loss;
  auto summand = s.summand({WaveKind::spherical, 5, 1}, loss);
  auto sum = shells::Shells<0>::sum(1, shells::pack(0, 200), summand, false, false);
  ASSERT_TRUE(sum.ok());
  EXPECT_GT(loss.value, 0.0);
  EXPECT_EQ(sum->rounding.value, 0.0);
}

}  // namespace
}  // namespace quorix_core::lattice::ewald
