/*
 * Checks that a RealSummand given a SphericalCache returns bit-for-bit the same jets as one
 * without it, over shells of a 2D index square, and that the cache is skipped when it cannot be
 * used. One cache is shared by every m of a wave, so the first summand fills it and later ones
 * read it back. Entries are matched by visit position and checked against the stored key. A cache
 * claimed with take(), or a cylindrical wave, sends evaluation down the general path, and at most
 * 1024 points are stored while the position keeps counting.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>

#include "lattice/ewald/real_summand.hpp"
#include "lattice/term_test_util.hpp"

namespace quorix_core::lattice::ewald {
namespace {

using accuracy::Rounding;
using geometry::Point;
using test::RawInputs;

// Compares raw bit patterns, so 0.0 and -0.0 count as different and identical NaNs count as equal,
// unlike operator==.
bool same(Complex a, Complex b) {
  return std::bit_cast<std::uint64_t>(a.re) == std::bit_cast<std::uint64_t>(b.re) &&
         std::bit_cast<std::uint64_t>(a.im) == std::bit_cast<std::uint64_t>(b.im);
}

template <std::size_t N>
bool same(const Jet<N>& a, const Jet<N>& b) {
  // Every tangent must match as well as the value; with N = 0 only the value is compared.
  bool equal = same(a.value, b.value);
  for (std::size_t s = 0; s < N; ++s) equal = equal && same(a.tangents[s], b.tangents[s]);
  return equal;
}

// A skewed square lattice; the shift (0, 0, 0) puts the origin on the evaluation point.
RawInputs raw_of(std::array<double, 3> shift) {
  RawInputs raw;
  raw.lattice = {{{1.1, 0.2, 0.0}, {-0.3, 0.9, 0.0}, {0.0, 0.0, 0.0}}};
  raw.kpar = {0.3, -0.5, 0.0};
  raw.d = 2;
  raw.k = {2.5, 0.3};
  raw.shift = shift;
  return raw;
}

// Visits the points of shells [0, shells) of a square and calls f with each.
template <class F>
void visit(std::int64_t shells, F&& f) {
  // Each append call visits one shell, so shells 0..s-1 cover (2s-1)^2 points; for example, 4
  // shells give 7^2 = 49.
  for (std::int64_t shell = 0; shell < shells; ++shell) {
    Point p{};
    const Status visited = geometry::visit_cube::append(p, 2, 0, shell, true, false, [&](const Point& q) -> Status {
      f(q);
      return {};
    });
    // The visitor always returns success, so a failing status can only come from append itself.
    EXPECT_TRUE(visited.ok());
  }
}

template <std::size_t N>
void expect_cache_is_bitwise_general(std::array<double, 3> shift) {
  const inputs::Inputs<N> in = raw_of(shift).build<N>(WaveKind::spherical);
  const Complex eta{1.1, 0.0};
  SphericalCache<N> cache;
  const std::uint32_t l = 3;
  // All seven m share one cache: m = -3 fills it, and m = -2..3 are compared against the general
  // path while reading it.
  for (std::int32_t m = -3; m <= 3; ++m) {
    const real::Wave wave{WaveKind::spherical, l, m};
    RealSummand<N> general{in, in.lattice, wave, eta};
    RealSummand<N> cached{in, in.lattice, wave, eta, real::KambeKind::plain, nullptr, &cache};
    Rounding<N> rounding;
    visit(4, [&](const Point& q) {
      const auto a = general(q, rounding);
      const auto b = cached(q, rounding);
      ASSERT_TRUE(a.ok() && b.ok());
      EXPECT_TRUE(same(*a, *b)) << m << " " << q[0] << "," << q[1];
      // Only the origin image coincides with the evaluation point, and only when the shift is
      // zero.
      if (q == Point{0, 0, 0} && shift == std::array<double, 3>{}) {
        EXPECT_TRUE(numerics::jet::is_zero(*b));
      }
    });
    // The real summand adds no rounding bound on these inputs at any point.
    EXPECT_TRUE(rounding.is_zero());
  }
  // Shells 0..3 give 49 entries, stored once although seven summands used the cache, and the cache
  // is not left claimed.
  EXPECT_EQ(cache.real().size(), 49u);
  EXPECT_FALSE(cache.taken());
}

TEST(LatticeRealSummand, CachePathIsBitwiseTheGeneralPath) {
  expect_cache_is_bitwise_general<0>({0.13, -0.21, 0.17});
  expect_cache_is_bitwise_general<10>({0.13, -0.21, 0.17});
  // A zero image: the zero jet on both paths, tangents included.
  expect_cache_is_bitwise_general<10>({0.0, 0.0, 0.0});
}

TEST(LatticeRealSummand, MismatchedKeyBusyCacheAndCylindricalWavesTakeTheGeneralPath) {
  const inputs::Inputs<0> in = raw_of({0.13, -0.21, 0.17}).build<0>(WaveKind::spherical);
  const Complex eta{1.1, 0.0};
  const real::Wave wave{WaveKind::spherical, 2, -1};
  SphericalCache<0> cache;
  Rounding<0> rounding;
  RealSummand<0> fill{in, in.lattice, wave, eta, real::KambeKind::plain, nullptr, &cache};
  // Shells 0 and 1 fill the first 3^2 = 9 entries, with the origin at position 0.
  visit(2, [&](const Point& q) { ASSERT_TRUE(fill(q, rounding).ok()); });
  ASSERT_EQ(cache.real().size(), 9u);

  RealSummand<0> general{in, in.lattice, wave, eta};
  // Position 0 holds the origin: the point (2, 1) there is computed afresh.
  RealSummand<0> mismatched{in, in.lattice, wave, eta, real::KambeKind::plain, nullptr, &cache};
  // The fresh summand starts at position 0, so its first point (2, 1) meets the stored origin key;
  // the value still equals the general one, and the stored entry is not replaced.
  EXPECT_TRUE(same(mismatched({2, 1, 0}, rounding)->value, general({2, 1, 0}, rounding)->value));
  EXPECT_EQ(cache.real()[0].key, (Point{0, 0, 0}));
  // take() claims the cache; while it is held, a new summand must ignore it and compute afresh.
  ASSERT_TRUE(cache.take());
  RealSummand<0> busy{in, in.lattice, wave, eta, real::KambeKind::plain, nullptr, &cache};
  EXPECT_TRUE(same(busy({1, 0, 0}, rounding)->value, general({1, 0, 0}, rounding)->value));
  cache.release();
  // After release() the nine entries are unchanged, so neither bypass wrote to the cache.
  EXPECT_EQ(cache.real().size(), 9u);

  const inputs::Inputs<0> cin = raw_of({0.13, -0.21, 0.0}).build<0>(WaveKind::cylindrical);
  SphericalCache<0> unused;
  RealSummand<0> cylindrical{cin, cin.lattice, {WaveKind::cylindrical, 0, 2}, eta, real::KambeKind::plain, nullptr,
                             &unused};
  EXPECT_TRUE(cylindrical({1, 0, 0}, rounding).ok());
  // A cylindrical wave never touches the spherical cache, so it stays empty.
  EXPECT_TRUE(unused.real().empty());
}

TEST(LatticeRealSummand, CacheKeepsTheFirst1024Points) {
  // Shells 0..16 of a square hold 33^2 = 1089 points.
  const inputs::Inputs<0> in = raw_of({0.13, -0.21, 0.17}).build<0>(WaveKind::spherical);
  const Complex eta{1.1, 0.0};
  SphericalCache<0> cache;
  Rounding<0> rounding;
  // The m = 0 pass fills the cache up to its 1024-entry limit; the m = 1 pass reads those and
  // computes the remaining 1089 - 1024 = 65 points itself.
  for (std::int32_t m : {0, 1}) {
    const real::Wave wave{WaveKind::spherical, 1, m};
    RealSummand<0> general{in, in.lattice, wave, eta};
    RealSummand<0> cached{in, in.lattice, wave, eta, real::KambeKind::plain, nullptr, &cache};
    visit(17, [&](const Point& q) { EXPECT_TRUE(same(cached(q, rounding)->value, general(q, rounding)->value)); });
    EXPECT_EQ(cache.real().size(), 1024u);
    // position counts every visited point, 1089, even past the 1024 stored.
    EXPECT_EQ(cached.position, 1089u);
  }
}

}  // namespace
}  // namespace quorix_core::lattice::ewald
