/*
 * Checks the shell-by-shell lattice sums and the shell-limit helpers. Shells<N>::sum and extend
 * walk shells indexed by the largest absolute coordinate, as max_norm measures, on a line, square
 * or cube. They call the summand once per point and stop when the quiet-shell rule, the minimum
 * and the limit allow. The tests fix when a sum counts as converged, when it may end on the moduli
 * of its terms, how exact mode rounds, and which error texts come back. The closing tests check
 * real_shells, reciprocal_shells, peak_shells and largest_index on small unit lattices.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "lattice/shells/shell_counts.hpp"
#include "lattice/shells/shells.hpp"

namespace quorix_core::lattice::shells {
namespace {

using geometry::Point;

// Largest absolute coordinate of p; Vanishing's test max_norm < 2 therefore selects shells 0 and
// 1.
std::int64_t max_norm(const Point& p) {
  return std::max({std::abs(p[0]), std::abs(p[1]), std::abs(p[2])});
}

// Terms 1 on shells 0 and 1, 0 beyond.
struct Vanishing {
  // Shared counter, bumped on every call, so a test can tell whether a resumed sum visited any
  // point.
  int* calls;
  template <std::size_t N>
  Result<Jet<N>> term(const Point& p) const {
    ++*calls;
    Jet<N> t;
    // In two dimensions shells 0 and 1 hold 1 + 8 = 9 points, which gives the total of 9 the first
    // test expects.
    if (max_norm(p) < 2) t.value = {1.0, 0.0};
    return t;
  }
};

TEST(LatticeShells, VanishingTermsConvergeAfterTwoQuietShells) {
  for (std::uint32_t minimum : {0u, 3u, 4u, 6u}) {
    int calls = 0;
    const Vanishing v{&calls};
    auto s = Shells<0>::sum(2, pack(minimum, 32), [&](const Point& p, auto&) { return v.term<0>(p); }, false, false);
    ASSERT_TRUE(s.ok());
    // Shells 2 and 3 are the two quiet shells after the last nonzero one, so the sum stops after 4
    // shells unless the minimum asks for more: minimum 6 gives 6, while 0 or 3 give 4.
    EXPECT_EQ(s->count, static_cast<std::int32_t>(std::max(minimum, 4u))) << minimum;
    EXPECT_EQ(s->total.value.re, 9.0);
    // Resuming a converged state visits nothing.
    const int before = calls;
    // Resumes from the converged result with the same limit; the true result and the unchanged
    // call count show that no shell is summed again.
    auto again = Shells<0>::extend(*s, 2, 32, [&](const Point& p, auto&) { return v.term<0>(p); }, true, 9.0);
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(*again);
    EXPECT_EQ(calls, before);
  }
}

TEST(LatticeShells, CancellingShellIsNeverQuiet) {
  // Every shell n >= 1 of a line: +1000 at -n, -1000 at +n.
  const auto summand = [](const Point& p, auto&) -> Result<Jet<1>> {
    Jet<1> t;
    // Each shell totals zero, yet its terms have modulus 1000, so quietness must be judged on the
    // moduli and not on the shell total.
    if (p[0] != 0) t.value = {p[0] < 0 ? 1000.0 : -1000.0, 0.0};
    return t;
  };
  // With the fourth argument true the sum runs to the limit of 10 and reports it as settled by the
  // moduli; with false the same run fails with the not-converged text.
  auto accepted = Shells<1>::sum(1, pack(0, 10), summand, true, false);
  ASSERT_TRUE(accepted.ok());
  EXPECT_TRUE(accepted->settled_by_moduli);
  EXPECT_EQ(accepted->count, 10);
  auto refused = Shells<1>::sum(1, pack(0, 10), summand, false, false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Ewald sum did not converge within the shell limit");
  // A minimum above the limit: only the moduli can end the sum.
  int calls = 0;
  const Vanishing v{&calls};
  // Minimum 20 exceeds limit 8, so the quiet shells after shell 1 cannot end the sum; it stops at
  // the limit of 8.
  auto above = Shells<0>::sum(3, pack(20, 8), [&](const Point& p, auto&) { return v.term<0>(p); }, true, false);
  ASSERT_TRUE(above.ok());
  EXPECT_TRUE(above->settled_by_moduli);
  EXPECT_EQ(above->count, 8);
  EXPECT_FALSE(Shells<0>::sum(3, pack(20, 8), [&](const Point& p, auto&) { return v.term<0>(p); }, false, false).ok());
}

TEST(LatticeShells, ExactModeGivesTheCorrectlyRoundedSum) {
  // 10^5 points of a line (shells 0 .. 50000): +-1e16 and 1 mixed.
  __int128 exact = 0;
  std::int64_t points = 0;
  const auto value = [](std::int64_t x) -> double {
    // A multiplicative hash of x picks each value deterministically; the summand and the exact
    // reference both call this function, so they see identical terms.
    const std::uint64_t h = static_cast<std::uint64_t>(x) * 0x9E3779B97F4A7C15ull;
    if (h % 3 == 0) return (h >> 7) % 2 == 0 ? 1e16 : -1e16;
    return (h >> 9) % 5 == 0 ? -1.0 : 1.0;
  };
  const auto summand = [&](const Point& p, auto&) -> Result<Jet<0>> {
    ++points;
    // Every value is an integer (1e16 or 1 in size), so each cast to __int128 and the running sum
    // are exact, and converting that sum to double gives the correctly rounded total.
    exact += static_cast<__int128>(value(p[0]));
    Jet<0> t;
    // The imaginary part is minus half the real part, and halving is exact, so the imaginary total
    // is checked against -exact * 0.5.
    t.value = {value(p[0]), -value(p[0]) * 0.5};
    return t;
  };
  // The minimum at the limit: every shell is visited.
  Shells<0> state;
  state.exact = true;
  // With the minimum equal to the limit, every shell 0..50000 is visited: 1 + 2 * 50000 = 100001
  // points.
  state.minimum = 50001;
  auto done = Shells<0>::extend(state, 1, 50001, summand, false, 0.0);
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(points, 100001);
  EXPECT_EQ(state.total.value.re, static_cast<double>(exact));
  EXPECT_EQ(state.total.value.im, static_cast<double>(-exact) * 0.5);
  // Gap from |total| to the next larger double, one unit in the last place; halving it bounds the
  // leftover compensation of a total rounded to nearest.
  const double half_ulp = std::nextafter(std::fabs(state.total.value.re), INFINITY) - std::fabs(state.total.value.re);
  EXPECT_LE(std::fabs(state.compensation.value.re), half_ulp / 2.0);
  EXPECT_GT(state.rounding.value, 0.0);
}

TEST(LatticeShells, ErrorsKeepTheirTexts) {
  const auto infinite_tangent = [](const Point&, auto&) -> Result<Jet<1>> {
    Jet<1> t;
    t.value = {1.0, 0.0};
    t.tangents[0] = {std::numeric_limits<double>::infinity(), 0.0};
    return t;
  };
  // An infinite tangent rejects the sum with the non-finite text even though the value part is
  // finite.
  auto bad = Shells<1>::sum(2, pack(0, 5), infinite_tangent, true, false);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "non-finite Ewald summand; change the split parameter or reduce the order");
  const auto one = [](const Point&, auto&) -> Result<Jet<0>> { return Jet<0>::constant({1.0, 0.0}); };
  // Dimension 4 lies outside the 1, 2 or 3 that the cube accepts.
  auto dim = Shells<0>::sum(4, pack(0, 5), one, true, false);
  ASSERT_FALSE(dim.ok());
  EXPECT_EQ(dim.error().message(), "cube requires dimension 1, 2 or 3 and nonnegative size");
  std::optional<Error> slot;
  // not_converged writes into the given slot the same not-converged error that sum returns at the
  // limit.
  not_converged(slot);
  ASSERT_TRUE(slot.has_value());
  EXPECT_EQ(slot->message(), "Ewald sum did not converge within the shell limit");
}

cell::BlochLattice lattice(std::uint64_t d, geometry::Matrix3 rows) {
  // Rows past the dimension are passed as zero in every call below.
  auto b = cell::BlochLattice::from_array(rows, {0.1, 0.2, 0.3}, d);
  EXPECT_TRUE(b.ok());
  return *b;
}

TEST(LatticeShells, ShellLimits) {
  const cell::BlochLattice square = lattice(2, {{{1, 0, 0}, {0, 1, 0}, {0, 0, 0}}});
  const cell::BlochLattice line = lattice(1, {{{1, 0, 0}, {0, 0, 0}, {0, 0, 0}}});
  const cell::BlochLattice cube = lattice(3, {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}});
  // Re((k eta)^2) <= 0: the base limit.
  EXPECT_EQ(real_shells(line, {1.0, 1.0}, {1.0, 0.0}), 200u);
  // Base limits per dimension are 200, 32 and 16 shells for line, square and cube.
  EXPECT_EQ(real_shells(square, {0.0, 1.0}, {1.0, 0.0}), 32u);
  EXPECT_EQ(real_shells(cube, {1.0, 2.0}, {1.0, 0.0}), 16u);
  // A tiny split or k: never above four times the base.
  EXPECT_EQ(real_shells(line, {1e-6, 0.0}, {0.05, 0.0}), 800u);
  // Four times the base limits, 800, 128 and 64, is the ceiling reached even for a tiny split and
  // k.
  EXPECT_EQ(real_shells(square, {1e-6, 0.0}, {0.05, 0.0}), 128u);
  EXPECT_EQ(real_shells(cube, {1e-6, 0.0}, {0.05, 0.0}), 64u);
  for (const Complex eta : {Complex{1.0, 0.0}, Complex{0.3, 0.1}, Complex{2.0, -0.5}}) {
    const std::uint64_t r = reciprocal_shells(square, {0.1, 0.2, 0.0}, {2.0, 0.1}, eta);
    // The packed result holds one shell count in the high 32 bits and one in the low 32; every eta
    // here expects the two equal and the low one at most 128, four times the square's base.
    EXPECT_EQ(r >> 32, r & 0xffffffffu) << eta.re;  // R2 <= R1
    EXPECT_LE(r & 0xffffffffu, 128u);
  }
  // Re(1/(k eta)^2) <= 0: equal halves.
  const std::uint64_t r = reciprocal_shells(square, {0.1, 0.2, 0.0}, {0.0, 1.0}, {1.0, 0.0});
  EXPECT_EQ(r >> 32, r & 0xffffffffu);
  const real::Wave s00{WaveKind::spherical, 0, 0};
  // peak_shells gives 0 when its third argument is false; with it true, it still gives 0 when the
  // sixth argument is 0 or -1.
  EXPECT_EQ(peak_shells(s00, 2, false, square.reciprocal, std::nullopt, 1.0, 0.5), 0);
  EXPECT_GT(peak_shells(s00, 2, true, square.reciprocal, std::nullopt, 1.0, 0.5), 0);
  EXPECT_EQ(peak_shells({WaveKind::spherical, 8, 1}, 2, true, square.reciprocal, std::nullopt, 0.0, 0.5), 0);
  EXPECT_EQ(peak_shells({WaveKind::spherical, 8, 1}, 2, true, square.reciprocal, std::nullopt, -1.0, 0.5), 0);
}

TEST(LatticeShells, LargestIndexUsesTheReducedBasis) {
  const cell::BlochLattice skew = lattice(2, {{{1, 0, 0}, {7.0, 1.0, 0}, {0, 0, 0}}});
  ASSERT_TRUE(skew.direct_reduction.has_value());
  // The second row (7, 1, 0) makes the plain basis strongly skewed; passing the stored direct
  // reduction must give a smaller largest index for the same bound 10.
  const double plain = largest_index(2, skew.reciprocal, std::nullopt, 10.0);
  const double reduced = largest_index(2, skew.reciprocal, skew.direct_reduction, 10.0);
  EXPECT_LT(reduced, plain);
  const cell::BlochLattice line = lattice(1, {{{2.0, 0, 0}, {0, 0, 0}, {0, 0, 0}}});
  // For a single row, the result at this bound equals the magnitude of the one reciprocal entry.
  EXPECT_DOUBLE_EQ(largest_index(1, line.reciprocal, std::nullopt, 6.283185307179586), std::fabs(line.reciprocal[0][0]));
}

}  // namespace
}  // namespace quorix_core::lattice::shells
