// Periodic evaluation of translation plans: the harmonic groups, the lattice
// sums per slot against single lattice-sum requests, and their independence of
// the grouping.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "lattice/evaluate.hpp"
#include "numerics/parallel.hpp"
#include "sw/lattice_expansion_test_util.hpp"
#include "sw/modes.hpp"
#include "sw/plan.hpp"
#include "threads/support.hpp"

namespace quorix_core::sw::plan {
namespace {

using Groups = std::vector<HarmonicGroup>;

// Each group is {degree, first order, last order}. Parts above the degree count split each degree
// into chunks of ceil(n / parts) orders; for example, degree 2 becomes {-2, -1}, {0, 1}, {2}.
TEST(HarmonicGroups, ListedCases) {
  struct Case {
    std::uint64_t n;
    std::uint32_t lmax;
    std::uint64_t parts;
    Groups expected;
  };
  // The cases include parts of 0 and 1, more parts than slots, and a single degree.
  const Case cases[] = {
      // More parts than degrees: chunks of ceil(9 / 8) = 2 orders.
      {9, 2, 8, {{0, 0, 0}, {1, -1, 0}, {1, 1, 1}, {2, -2, -1}, {2, 0, 1}, {2, 2, 2}}},
      // Not more parts than degrees: one group per degree.
      {9, 2, 3, {{0, 0, 0}, {1, -1, 1}, {2, -2, 2}}},
      {9, 2, 1, {{0, 0, 0}, {1, -1, 1}, {2, -2, 2}}},
      {9, 2, 0, {{0, 0, 0}, {1, -1, 1}, {2, -2, 2}}},
      // A single degree.
      {1, 0, 1, {{0, 0, 0}}},
      {1, 0, 64, {{0, 0, 0}}},
      // As many parts as slots: one order per group.
      {4, 1, 4, {{0, 0, 0}, {1, -1, -1}, {1, 0, 0}, {1, 1, 1}}},
      {4, 1, 1000, {{0, 0, 0}, {1, -1, -1}, {1, 0, 0}, {1, 1, 1}}},
  };
  for (const Case& c : cases) EXPECT_EQ(TranslationPlan::harmonic_groups(c.n, c.lmax, c.parts), c.expected) << c.parts;
}

// Groups must run in slot order, and each group's first slot l(l+1)+first must equal the running
// count, so no slot is skipped or repeated; together they must cover exactly n slots.
TEST(HarmonicGroups, CoverEverySlotOnceInOrder) {
  for (const std::uint32_t lmax : {0u, 3u, 12u, 256u}) {
    const std::uint64_t n = std::uint64_t{lmax + 1} * (lmax + 1);
    // `~0ull` asks for the largest part count, so chunk sizing must not overflow.
    for (const std::uint64_t parts : {1ull, 5ull, 13ull, 17ull, 64ull, 999ull, ~0ull}) {
      const Groups groups = TranslationPlan::harmonic_groups(n, lmax, parts);
      std::uint64_t slot = 0;
      for (const HarmonicGroup& g : groups) {
        ASSERT_LE(g.first, g.last);
        ASSERT_EQ(std::uint64_t(g.l) * (g.l + 1) + g.first, slot) << lmax << " " << parts;
        slot += static_cast<std::uint64_t>(g.last - g.first + 1);
      }
      EXPECT_EQ(slot, n) << lmax << " " << parts;
      // When parts do not exceed the degree count, each degree must form exactly one group.
      if (parts <= lmax + 1) {
        EXPECT_EQ(groups.size(), lmax + 1);
      }
    }
  }
}

TEST(HarmonicGroups, TheReverseFoldUsesAtMost64Chunks) {
  // 130 degrees in 130 groups: chunks of 3 groups, 44 of them.
  const Groups groups = TranslationPlan::harmonic_groups(130 * 130, 129, 1);
  ASSERT_EQ(groups.size(), 130u);
  // 130 groups fold in chunks of 3, which makes ceil(130 / 3) = 44 chunks. 64 groups fit a chunk
  // of 1, while 65 need chunks of 2.
  EXPECT_EQ(TranslationPlan::periodic_fold_chunk(groups.size()), 3u);
  EXPECT_EQ(numerics::parallel::Chunks(groups.size(), 3).count(), 44u);
  EXPECT_EQ(TranslationPlan::periodic_fold_chunk(64), 1u);
  EXPECT_EQ(TranslationPlan::periodic_fold_chunk(65), 2u);
  EXPECT_EQ(TranslationPlan::periodic_fold_chunk(1), 1u);
}

// `evaluate_periodic` returns one vector per group, and concatenating them gives all slots. The
// first run is checked against `lattice::evaluate` at -r slot by slot. Every other part count and
// thread count must then reproduce that run bit for bit.
TEST(EvaluatePeriodic, SumsPerSlotAtTheNegatedDisplacementWhateverTheGrouping) {
  const std::vector<Mode> destination = *modes(3), source = *modes(2);
  const TranslationPlan plan = *TranslationPlan::between(destination, source, true);
  ASSERT_EQ(plan.lmax(), 5u);
  const std::array<double, 3> r = {0.21, -0.34, 0.17};
  const Complex k{1.9, 0.4};
  for (const lattice::cell::BlochLattice& bloch :
       {expansion::test::chain(1.2, 0.4), expansion::test::oblique_2d(), expansion::test::skewed_3d()}) {
    std::vector<Complex> reference;
    // For lmax 5 there are 36 slots, so 36 parts gives the finest grouping, and 1 part the
    // coarsest.
    for (const std::uint64_t parts : {1, 7, 36}) {
      for (const std::size_t threads : {1, 8}) {
        testing::ScopedRequest request(threads);
        Result<std::vector<std::vector<Complex>>> runs = plan.evaluate_periodic(parts, k, bloch, r, Complex{});
        ASSERT_TRUE(runs.ok()) << runs.error().text();
        std::vector<Complex> flat;
        for (const auto& run : *runs) flat.insert(flat.end(), run.begin(), run.end());
        ASSERT_EQ(flat.size(), plan.slots());
        if (reference.empty()) {
          reference = flat;
          // Each slot against one plain request at the shift -r.
          for (std::uint32_t l = 0; l <= plan.lmax(); ++l) {
            for (std::int32_t q = -static_cast<std::int32_t>(l); q <= static_cast<std::int32_t>(l); ++q) {
              const Result<lattice::Jet<1>> one = lattice::evaluate({0, l, q}, bloch, {-r[0], -r[1], -r[2]},
                                                                    lattice::SumPart::whole, 0, k, Complex{});
              ASSERT_TRUE(one.ok());
              const Complex got = flat[l * (l + 1) + q];
              // The tolerance is absolute near zero and relative for large sums.
              EXPECT_LE(numerics::abs(got - one->value), 1e-12 * (1.0 + numerics::abs(one->value))) << l << " " << q;
            }
          }
        }
        // The per-degree cache and the grouping never change a bit.
        EXPECT_EQ(std::memcmp(flat.data(), reference.data(), flat.size() * sizeof(Complex)), 0)
            << bloch.dim << " " << parts << " " << threads;
      }
    }
  }
}

TEST(EvaluatePeriodic, ErrorsOfTheSumsPassThrough) {
  // At a diffraction threshold every group fails with the sums' own text.
  const TranslationPlan plan = *TranslationPlan::between(*modes(2), *modes(2), true);
  const auto square = *lattice::cell::BlochLattice::from_array({{{1, 0, 0}, {0, 1, 0}}}, {0, 0, 0}, 2);
  // The same error text must come back on one thread and on eight.
  for (const std::size_t threads : {1, 8}) {
    testing::ScopedRequest request(threads);
    auto runs = plan.evaluate_periodic(8, Complex{2 * M_PI, 0.0}, square, {0.1, 0.2, 0.3}, Complex{});
    ASSERT_FALSE(runs.ok());
    EXPECT_EQ(runs.error().message(), "lattice sum is at a diffraction threshold; supply a limiting complex wavenumber");
  }
}

}  // namespace
}  // namespace quorix_core::sw::plan
