/*
 * Checks TranslationPlan::between, which lists for every destination-source mode pair the coupling
 * terms, each degree p and order q folded into a slot p(p + 1) + q. Pairs run source-major and
 * offsets mark where each pair's terms start, so pair_terms(s * destinations + d) is one span of
 * the shared terms array. The tests also cover the plan's lmax and slot count, empty and invalid
 * lists, rescaling terms per slot, bitwise equality across one and eight threads, the chunked
 * compaction of large plans and reuse of a cached memory block.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "numerics/memory.hpp"
#include "special/harmonics.hpp"
#include "sw/coupling.hpp"
#include "sw/modes.hpp"
#include "sw/plan.hpp"
#include "threads/support.hpp"

namespace quorix_core::sw::plan {
namespace {

Mode mode(std::uint32_t l, std::int32_t m, std::uint8_t p) { return Mode{0, l, m, p}; }

// Callers pass degrees within 1..128, where the list always builds.
std::vector<Mode> default_modes(std::uint32_t lmax) { return *sw::modes(lmax); }

TEST(TranslationPlan, HoldsTheCouplingTermsOfEveryPairInBothBases) {
  // An irregular list: repeated labels, mixed polarizations, unequal lengths.
  const std::vector<Mode> destination = {mode(2, 1, 1), mode(1, -1, 0), mode(3, 0, 1), mode(2, 1, 0),
                                         mode(2, 1, 1), mode(3, -3, 0), mode(1, 1, 1)};
  // Source reaches degree 4 and destination degree 3, so lmax is 3 + 4 = 7 and the slots number (7
  // + 1)^2 = 64.
  std::vector<Mode> source = default_modes(2);
  source.push_back(mode(4, 2, 0));
  for (bool helicity : {true, false}) {
    const Result<TranslationPlan> plan = TranslationPlan::between(destination, source, helicity);
    ASSERT_TRUE(plan.ok());
    ASSERT_EQ(plan->pairs(), destination.size() * source.size());
    EXPECT_EQ(plan->lmax(), 3u + 4u);
    EXPECT_EQ(plan->slots(), 64u);
    // Offsets start at 0 and end at the term count, so pair i's terms lie between offsets[i] and
    // offsets[i + 1].
    EXPECT_EQ(plan->offsets().front(), 0u);
    EXPECT_EQ(plan->offsets().back(), plan->terms().size());
    for (std::size_t s = 0; s < source.size(); ++s) {
      for (std::size_t d = 0; d < destination.size(); ++d) {
        const std::vector<coupling::CouplingTerm> expected = coupling::terms(destination[d], source[s], helicity);
        // Pairs are source-major: the destination index varies fastest.
        const std::span<const Term> got = plan->pair_terms(s * destination.size() + d);
        ASSERT_EQ(got.size(), expected.size()) << s << " " << d;
        for (std::size_t t = 0; t < got.size(); ++t) {
          const std::int64_t p = expected[t].p;
          // The slot of degree p, order q is p(p + 1) + q; p = 2, q = 2 gives 8, the slot of the
          // next test.
          EXPECT_EQ(got[t].slot, static_cast<std::uint64_t>(p * (p + 1) + expected[t].q));
          EXPECT_EQ(got[t].coefficient, expected[t].coefficient);
        }
        // In the helicity basis unlike polarizations couple nothing.
        if (helicity && destination[d].polarization != source[s].polarization) EXPECT_TRUE(got.empty());
      }
    }
  }
}

TEST(TranslationPlan, ReservesOneTermForOppositeExtremeOrders) {
  // (1, 1) -> (1, -1): the single same-parity degree 2 at slot 2 * 3 + 2.
  const std::vector<Mode> destination = {mode(1, -1, 1), mode(1, -1, 0)};
  const std::vector<Mode> source = {mode(1, 1, 1)};
  const Result<TranslationPlan> parity = TranslationPlan::between(destination, source, false);
  ASSERT_TRUE(parity.ok());
  ASSERT_EQ(parity->pair_terms(0).size(), 1u);
  EXPECT_EQ(parity->pair_terms(0)[0].slot, 8u);
  // Destination (1, -1, 0) from source (1, 1, 1) gives no terms in either basis.
  EXPECT_TRUE(parity->pair_terms(1).empty());
  const Result<TranslationPlan> helicity = TranslationPlan::between(destination, source, true);
  ASSERT_TRUE(helicity.ok());
  ASSERT_EQ(helicity->pair_terms(0).size(), 1u);
  EXPECT_EQ(helicity->pair_terms(0)[0].slot, 8u);
  EXPECT_TRUE(helicity->pair_terms(1).empty());
}

TEST(TranslationPlan, EmptyListsGiveNoPairs) {
  const std::vector<Mode> list = {mode(3, 1, 0), mode(5, -2, 1)};
  for (bool helicity : {true, false}) {
    for (int which = 0; which < 3; ++which) {
      const std::span<const Mode> none;
      const Result<TranslationPlan> plan = which == 0   ? TranslationPlan::between(none, list, helicity)
                                           : which == 1 ? TranslationPlan::between(list, none, helicity)
                                                        : TranslationPlan::between(none, none, helicity);
      ASSERT_TRUE(plan.ok());
      EXPECT_EQ(plan->pairs(), 0u);
      // Even with no pairs the offsets keep their leading 0.
      ASSERT_EQ(plan->offsets().size(), 1u);
      EXPECT_EQ(plan->offsets()[0], 0u);
      EXPECT_TRUE(plan->terms().empty());
      // lmax is the sum of the two lists' highest degrees, an empty list counting 0: 5 + 0 = 5, or
      // 0 when both are empty.
      EXPECT_EQ(plan->lmax(), which == 2 ? 0u : 5u);
      // With no terms, a slot-sized table evaluates to an empty result.
      EXPECT_TRUE(plan->evaluate_table(std::vector<Complex>(plan->slots())).empty());
    }
  }
}

TEST(TranslationPlan, RefusesInvalidModesInEitherList) {
  const std::vector<Mode> good = {mode(1, 0, 0), mode(2, 2, 1)};
  // Degree 0, degree 129, |m| above l with either sign, and polarization 2.
  const Mode bad[] = {mode(0, 0, 0), mode(129, 0, 0), mode(2, 3, 1), mode(2, -3, 0), mode(1, 0, 2)};
  for (const Mode& m : bad) {
    std::vector<Mode> list = good;
    list.push_back(m);
    // The bad list is tried as destination and as source, and against an empty partner, so it is
    // refused even when no pair exists.
    for (const auto& [d, s] : {std::pair{list, good}, std::pair{good, list},
                               std::pair{list, std::vector<Mode>{}}, std::pair{std::vector<Mode>{}, list}}) {
      const Result<TranslationPlan> plan = TranslationPlan::between(d, s, true);
      ASSERT_FALSE(plan.ok());
      EXPECT_EQ(plan.error().kind(), ErrorKind::Invalid);
      EXPECT_EQ(plan.error().message(), "invalid spherical mode");
    }
  }
  // Degree 128 at both extreme orders is accepted, giving lmax = 128 + 128 = 256.
  const Result<TranslationPlan> top = TranslationPlan::between(std::vector<Mode>{mode(128, -128, 1)},
                                                               std::vector<Mode>{mode(128, 128, 1)}, true);
  ASSERT_TRUE(top.ok());
  EXPECT_EQ(top->lmax(), 256u);
}

TEST(TranslationPlan, DefaultListWithItselfHasDegreeTwiceItsHighest) {
  const std::vector<Mode> list = default_modes(3);
  const Result<TranslationPlan> plan = TranslationPlan::between(list, list, true);
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(plan->lmax(), 6u);
  // slots is (lmax + 1)^2: 7^2 = 49.
  EXPECT_EQ(plan->slots(), 49u);
  // degree_orders drops polarization: degrees 1 to 3 give 3 + 5 + 7 = 15 pairs, ordered from (1,
  // -1) to (3, 3).
  EXPECT_EQ(degree_orders(list).size(), 15u);
  EXPECT_EQ(degree_orders(list)[0], (DegreeOrder{1, -1}));
  EXPECT_EQ(degree_orders(list)[14], (DegreeOrder{3, 3}));
  for (const Term& t : plan->terms()) EXPECT_LT(t.slot, plan->slots());
}

TEST(TranslationPlan, OwnerRescalesEachTermByItsSlot) {
  const std::vector<Mode> list = default_modes(2);
  Result<TranslationPlan> plan = TranslationPlan::between(list, list, true);
  ASSERT_TRUE(plan.ok());
  const std::vector<Term> before(plan->terms().begin(), plan->terms().end());
  // The callback receives each slot's degree and order, and each term's coefficient is divided by
  // its result.
  plan->divide_by_slot([](std::int32_t l, std::int32_t q) { return special::harmonics::harmonic_normalization(l, q); });
  // Moving into a shared const plan keeps the rescaled terms.
  const SharedPlan shared = std::make_shared<const TranslationPlan>(std::move(*plan));
  ASSERT_EQ(shared->terms().size(), before.size());
  for (std::size_t i = 0; i < before.size(); ++i) {
    const std::uint64_t slot = before[i].slot;
    // floor(sqrt(slot)) recovers l because l^2 <= l(l + 1) + q < (l + 1)^2 for |q| <= l; slot 8
    // gives l = 2, q = 8 - 6 = 2.
    const auto l = static_cast<std::int32_t>(std::sqrt(static_cast<double>(slot)));
    const auto q = static_cast<std::int32_t>(slot) - l * (l + 1);
    EXPECT_EQ(shared->terms()[i].coefficient,
              before[i].coefficient / special::harmonics::harmonic_normalization(l, q));
  }
}

TEST(TranslationPlan, IsTheSameTermForTermOnOneAndEightThreads) {
  std::vector<Mode> destination = default_modes(9);
  std::vector<Mode> source = default_modes(7);
  source.push_back(mode(12, -5, 1));
  for (bool helicity : {true, false}) {
    std::vector<Term> terms[2];
    std::vector<std::uint64_t> offsets[2];
    std::vector<Complex> evaluated[2];
    const std::size_t counts[2] = {1, 8};
    for (int i = 0; i < 2; ++i) {
      // Builds the plan under a request for one thread, then eight.
      testing::ScopedRequest request(counts[i]);
      const Result<TranslationPlan> plan = TranslationPlan::between(destination, source, helicity);
      ASSERT_TRUE(plan.ok());
      terms[i].assign(plan->terms().begin(), plan->terms().end());
      offsets[i].assign(plan->offsets().begin(), plan->offsets().end());
      // The evaluated entries are compared bitwise too, so their summation must not depend on the
      // thread count.
      const Result<std::vector<Complex>> values = plan->values({0.3, -1.2, 0.7}, true, {2.1, 0.3});
      ASSERT_TRUE(values.ok());
      evaluated[i] = plan->evaluate_table(*values);
    }
    ASSERT_EQ(evaluated[0].size(), evaluated[1].size());
    EXPECT_EQ(std::memcmp(evaluated[0].data(), evaluated[1].data(), evaluated[0].size() * sizeof(Complex)), 0);
    EXPECT_EQ(offsets[0], offsets[1]);
    ASSERT_EQ(terms[0].size(), terms[1].size());
    for (std::size_t i = 0; i < terms[0].size(); ++i) {
      ASSERT_EQ(terms[0][i].slot, terms[1][i].slot);
      // Bitwise, signed zeros included.
      ASSERT_EQ(std::memcmp(&terms[0][i].coefficient, &terms[1][i].coefficient, sizeof(Complex)), 0);
    }
  }
}

TEST(TranslationPlan, LargePlansKeepEveryPairsTermsAcrossTheCompaction) {
  // About a million reserved terms: the compaction runs in many chunks. Each
  // column must equal the plan of its source alone, which compacts in one.
  const std::vector<Mode> destination = default_modes(12);
  std::vector<Mode> source = default_modes(11);
  source.push_back(mode(12, -7, 0));
  for (bool helicity : {true, false}) {
    std::vector<Term> terms[2];
    for (int i = 0; i < 2; ++i) {
      testing::ScopedRequest request(i == 0 ? 1 : 8);
      const Result<TranslationPlan> plan = TranslationPlan::between(destination, source, helicity);
      ASSERT_TRUE(plan.ok());
      terms[i].assign(plan->terms().begin(), plan->terms().end());
      // Only the one-thread plan is checked column by column; the eight-thread plan is compared
      // with it as a whole below.
      if (i == 1) continue;
      // Every 37th source column is checked, each against a plan built from that source alone.
      for (std::size_t s = 0; s < source.size(); s += 37) {
        const Result<TranslationPlan> column = TranslationPlan::between(destination, std::span(&source[s], 1), helicity);
        ASSERT_TRUE(column.ok());
        for (std::size_t d = 0; d < destination.size(); ++d) {
          // Pair (s, d) of the full plan against pair d of the one-source plan.
          const std::span<const Term> a = plan->pair_terms(s * destination.size() + d), b = column->pair_terms(d);
          ASSERT_EQ(a.size(), b.size()) << s << " " << d;
          ASSERT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(Term)), 0) << s << " " << d;
        }
      }
    }
    ASSERT_EQ(terms[0].size(), terms[1].size());
    EXPECT_EQ(std::memcmp(terms[0].data(), terms[1].data(), terms[0].size() * sizeof(Term)), 0);
  }
}

TEST(TranslationPlan, BuildsTheSamePlanIntoTheWarmBlockOfAnotherPlan) {
  // A plan's term storage goes back to the cache of warm blocks and the next
  // plan of that size is filled over the old terms. The parity plan of these
  // lists reserves as many terms as their helicity plan: built over the
  // helicity plan's block, on one thread and with the compaction of eight,
  // it must equal the parity plan built into fresh memory.
  const std::vector<Mode> destination = default_modes(12);
  std::vector<Mode> source = default_modes(11);
  source.push_back(mode(12, -7, 0));
  // With the cache emptied, the reference plan below cannot be filled over another plan's terms.
  numerics::memory::release_cache();
  std::vector<Term> fresh;
  {
    const Result<TranslationPlan> plan = TranslationPlan::between(destination, source, false);
    ASSERT_TRUE(plan.ok());
    fresh.assign(plan->terms().begin(), plan->terms().end());
  }
  for (std::size_t threads : {1, 8}) {
    testing::ScopedRequest request(threads);
    // Only the address is kept; it is compared after the helicity plan is gone and never read
    // through.
    const Term* stale = nullptr;
    {
      const Result<TranslationPlan> other = TranslationPlan::between(destination, source, true);
      ASSERT_TRUE(other.ok());
      stale = other->terms().data();
    }
    const Result<TranslationPlan> plan = TranslationPlan::between(destination, source, false);
    ASSERT_TRUE(plan.ok());
    // The same address means the parity plan was written over the helicity terms, so the bitwise
    // comparison below tests that no old term survives.
    EXPECT_EQ(plan->terms().data(), stale) << "the block was not reused";
    ASSERT_EQ(plan->terms().size(), fresh.size());
    EXPECT_EQ(std::memcmp(plan->terms().data(), fresh.data(), fresh.size() * sizeof(Term)), 0) << threads;
  }
}

}  // namespace
}  // namespace quorix_core::sw::plan
