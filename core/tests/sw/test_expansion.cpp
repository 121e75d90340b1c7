/*
 * Tests expansion, which fills a matrix with one row per destination mode and one column per
 * source mode. Each entry is the translation between the two modes' positions, using the
 * wavenumber of the source polarization. blocks groups entries by pair of positions and lets
 * blocks with equal label lists share one plan. assemble runs a kernel per block, packs blocks
 * into batches whose entries fit a limit, splits threads among a batch's blocks, and copies the
 * returned sets into the matrix. ExpansionResidual::prepare records the blocks once; value,
 * pushforward and pullback reuse them and must give bitwise equal results for any thread count or
 * batch limit.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "sw/cartesian.hpp"
#include "sw/expansion.hpp"
#include "sw/expansion_test_util.hpp"
#include "threads/support.hpp"

namespace quorix_core::sw::expansion {
namespace {

using namespace test;

// Wavenumbers hold one k per polarization, indexed by the source mode's polarization. The parity
// basis refuses unequal ones, so unequal_ks is used with helicity only.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
const Wavenumbers equal_ks = {Complex{1.7, 0.0}, Complex{1.7, 0.0}};
const Wavenumbers unequal_ks = {Complex{1.7, 0.1}, Complex{2.3, -0.2}};

// Every entry against cartesian_translation of its two modes, within 1e-12 of
// the largest entry of its column.
void expect_cartesian_entries(const SwBasis& destination, const SwBasis& source, const Wavenumbers& ks,
                              bool helicity, bool singular, const Matrix& m) {
  // The tolerance is set per column, relative to that column's largest entry.
  for (std::size_t c = 0; c < source.modes.size(); ++c) {
    const Mode& s = source.modes[c];
    double largest = 0.0;
    for (std::size_t r = 0; r < destination.modes.size(); ++r) largest = std::max(largest, numerics::abs(m(r, c)));
    for (std::size_t r = 0; r < destination.modes.size(); ++r) {
      const Mode& d = destination.modes[r];
      const Position& a = destination.positions[d.index];
      const Position& b = source.positions[s.index];
      // The displacement is the destination position minus the source position.
      const Result<cartesian::Translation> t = cartesian::cartesian_translation(
          label(d), label(s), {a[0] - b[0], a[1] - b[1], a[2] - b[2]}, helicity, singular, ks[s.polarization]);
      ASSERT_TRUE(t.ok());
      ASSERT_LE(numerics::abs(m(r, c) - t->value), 1e-12 * largest)
          << "row " << r << " column " << c << " helicity " << helicity << " singular " << singular;
    }
  }
}

// Holds the same destination modes in two orders, interleaved and grouped by position, for both
// wave kinds; parity runs only with equal wavenumbers.
TEST(Expansion, EveryEntryIsTheCartesianTranslationOfItsModes) {
  const SwBasis interleaved = mixed_basis(3, {{0.1, -0.4, 0.9}, {-1.2, 0.3, 0.2}, {0.7, 1.1, -0.6}});
  const SwBasis by_position = grouped(interleaved);
  const SwBasis source = mixed_basis(4, {{1.3, 0.2, -0.1}, {-0.3, -1.0, 0.4}, {0.2, 0.5, 1.6}}, 9);
  struct Case {
    bool helicity;
    Wavenumbers ks;
  };
  for (const Case& c : {Case{true, equal_ks}, Case{true, unequal_ks}, Case{false, equal_ks}}) {
    for (const SwBasis* destination : {&interleaved, &by_position}) {
      for (bool singular : {false, true}) {
        Result<ExpansionValue> out = expansion(*destination, source, c.ks, c.helicity, singular);
        ASSERT_TRUE(out.ok()) << out.error().text();
        ASSERT_EQ(out->value.rows(), destination->modes.size());
        ASSERT_EQ(out->value.cols(), source.modes.size());
        expect_cartesian_entries(*destination, source, c.ks, c.helicity, singular, out->value);
      }
    }
  }
}

TEST(Expansion, CoincidingPositionsGiveZeroSingularAndIdentityRegularBlocks) {
  // Positions 0 and 2 coincide; position 3 carries no mode.
  const std::vector<Position> positions = {{0.2, 0.1, -0.3}, {1.1, -0.5, 0.4}, {0.2, 0.1, -0.3}, {5.0, 5.0, 5.0}};
  // Pushing the fourth position after building the basis leaves a position without modes, which
  // gets no block.
  SwBasis basis = uniform_basis(2, {positions[0], positions[1], positions[2]});
  basis.positions.push_back(positions[3]);
  for (bool helicity : {true, false}) {
    const Wavenumbers ks = helicity ? unequal_ks : equal_ks;
    Result<ExpansionValue> singular = expansion(basis, basis, ks, helicity, true);
    Result<ExpansionValue> regular = expansion(basis, basis, ks, helicity, false);
    ASSERT_TRUE(singular.ok() && regular.ok());
    ASSERT_EQ(singular->residual.blocks().size(), 9u);  // three positions with modes, squared
    for (std::size_t r = 0; r < basis.modes.size(); ++r) {
      for (std::size_t c = 0; c < basis.modes.size(); ++c) {
        const std::uint64_t i = basis.modes[r].index, j = basis.modes[c].index;
        // Only pairs at equal positions are checked: a position with itself, and positions 0 and
        // 2.
        if (positions[i] != positions[j]) continue;
        const Complex s = singular->value(r, c), v = regular->value(r, c);
        // Singular blocks at zero displacement hold exact +0; a negative zero would fail the
        // signbit test.
        EXPECT_TRUE(s.re == 0.0 && s.im == 0.0 && !std::signbit(s.re) && !std::signbit(s.im));
        const bool diagonal = same_label(basis.modes[r], basis.modes[c]);
        // Regular blocks there form the identity: 1 for the same label and 0 elsewhere.
        EXPECT_LE(numerics::abs(v - Complex{diagonal ? 1.0 : 0.0, 0.0}), 1e-15) << r << " " << c;
      }
    }
  }
}

TEST(Expansion, LargeMatricesOverStaleMemoryHoldExactlyTheirBlocks) {
  // 140 positions x modes(2): an 80 MB matrix, written past the caches. The
  // first two positions coincide. A freed matrix of the same size full of NaN
  // leaves its memory to the next one, which must overwrite every entry.
  std::vector<Position> positions = random_positions(140, 21, 6.0);
  // Making two positions coincide gives coincident blocks among the rest.
  positions[1] = positions[0];
  const SwBasis basis = uniform_basis(2, positions);
  const std::size_t n = basis.modes.size();
  for (const bool helicity : {true, false}) {
    const Wavenumbers ks = helicity ? unequal_ks : equal_ks;
    // One record serves both evaluations; only the thread request differs between them.
    Result<ExpansionResidual> record = ExpansionResidual::prepare(basis, basis, ks, helicity, true);
    ASSERT_TRUE(record.ok());
    Matrix value[2];
    for (int i = 0; i < 2; ++i) {
      {
        // The NaN-filled matrix is destroyed at the end of this scope, before value allocates its
        // result.
        Matrix stale = *numerics::memory::zeros(n, n);
        std::fill(stale.data(), stale.data() + stale.size(), Complex{nan, nan});
      }
      testing::ScopedRequest request(i == 0 ? 1 : 8);
      value[i] = *record->value();
    }
    EXPECT_TRUE(same_bits(value[0], value[1]));
    for (const Block& block : record->blocks()) {
      std::vector<Complex> expected[2];
      for (std::size_t p = 0; p < 2; ++p) {
        // A coincident block is all zeros for singular waves. Any other block takes both
        // polarizations' tables from its plan, at its displacement, with that polarization's k.
        if (block.coincident()) {
          expected[p].assign(block.entries(), Complex{});
        } else {
          expected[p] = block.plan->evaluate_table(*block.plan->values(block.displacement, true, ks[p]));
        }
      }
      for (std::size_t k = 0; k < block.cols(); ++k)
        for (std::size_t j = 0; j < block.rows(); ++j) {
          const Complex got = value[0](block.destination_indices[j], block.source_indices[k]);
          // Tables are column-major, so entry (j, k) sits at k rows + j. Column k reads the table
          // of its own source polarization.
          const Complex want = expected[block.source_polarizations[k]][k * block.rows() + j];
          // memcmp compares bits, so a leftover NaN or a flipped sign of zero would show.
          ASSERT_EQ(std::memcmp(&got, &want, sizeof(Complex)), 0)
              << block.destination_position << " " << block.source_position << " " << j << " " << k;
        }
    }
  }
}

TEST(Expansion, BlocksShareOnePlanPerPairOfLabelLists) {
  // Positions 0 and 1 carry modes(2) in order, position 2 a reordering.
  SwBasis basis = uniform_basis(2, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}});
  // Each position carries 16 modes. Reversing from mode 32 onward reorders only the label list of
  // position 2.
  std::reverse(basis.modes.begin() + 32, basis.modes.end());
  const Result<std::vector<Block>> list = blocks(basis, basis, true, false);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 9u);
  // Blocks run destination-major: block 3 d + s pairs destination position d with source position
  // s.
  const auto plan_of = [&](std::size_t d, std::size_t s) { return (*list)[3 * d + s].plan.get(); };
  // Pairs drawn from positions 0 and 1 share one plan. Position 2 on either side needs its own
  // plan, and the side matters, but (0, 2) and (1, 2) share one.
  EXPECT_EQ(plan_of(0, 0), plan_of(0, 1));
  EXPECT_EQ(plan_of(0, 0), plan_of(1, 0));
  EXPECT_EQ(plan_of(0, 0), plan_of(1, 1));
  EXPECT_NE(plan_of(0, 0), plan_of(0, 2));
  EXPECT_NE(plan_of(0, 2), plan_of(2, 0));
  EXPECT_NE(plan_of(2, 2), plan_of(0, 0));
  EXPECT_EQ(plan_of(0, 2), plan_of(1, 2));
  // Block order and fields.
  const Block& b = (*list)[5];  // destination position 1, source position 2
  EXPECT_EQ(b.destination_position, 1u);
  EXPECT_EQ(b.source_position, 2u);
  // Destination minus source: (1, 0, 0) - (0, 1, 0).
  EXPECT_EQ(b.displacement, (Position{1.0, -1.0, 0.0}));
  ASSERT_EQ(b.source_indices.size(), 16u);
  // After the reversal, position 2's modes still occupy indices 32 to 47.
  EXPECT_EQ(b.source_indices.front(), 32u);
  EXPECT_EQ(b.source_polarizations.front(), basis.modes[32].polarization);
  EXPECT_EQ(b.plan->destinations(), 16u);
}

// The last argument of blocks asks for normalized terms. EXPECT_EQ demands that each slot-0
// coefficient is divided by exactly this double.
TEST(Expansion, NormalizedBlocksDivideEachTermByItsHarmonicNormalisation) {
  const SwBasis basis = uniform_basis(1, {{0, 0, 0}, {1, 0, 0}});
  const Result<std::vector<Block>> plain = blocks(basis, basis, false, false);
  const Result<std::vector<Block>> scaled = blocks(basis, basis, false, true);
  ASSERT_TRUE(plain.ok() && scaled.ok());
  const auto plain_terms = plain->front().plan->terms(), scaled_terms = scaled->front().plan->terms();
  ASSERT_EQ(plain_terms.size(), scaled_terms.size());
  bool saw_slot_zero = false;
  for (std::size_t i = 0; i < plain_terms.size(); ++i) {
    if (plain_terms[i].slot != 0) continue;
    saw_slot_zero = true;
    // N(0, 0) = 1 / sqrt(4 pi).
    EXPECT_EQ(scaled_terms[i].coefficient, plain_terms[i].coefficient / 0.28209479177387814);
  }
  EXPECT_TRUE(saw_slot_zero);
}

// Each column must read only the wavenumber of its polarization. So with k for both,
// polarization-0 columns must match the run where only ks[0] is k, and polarization-1 columns the
// run where only ks[1] is, bit for bit.
TEST(Expansion, EqualWavenumbersMatchSeparateEvaluationsPerPolarization) {
  const SwBasis destination = mixed_basis(8, {{0.1, 0.2, 0.3}, {-0.9, 0.4, 1.0}, {0.5, -1.2, 0.2}});
  const SwBasis source = mixed_basis(9, {{1.0, 1.0, -0.5}, {0.0, 0.0, 0.0}, {-0.4, 0.6, -1.3}});
  const Complex k{1.7, 0.2}, other{0.9, 0.0};
  for (bool singular : {false, true}) {
    const Result<ExpansionValue> both = expansion(destination, source, {k, k}, true, singular);
    const Result<ExpansionValue> first = expansion(destination, source, {k, other}, true, singular);
    const Result<ExpansionValue> second = expansion(destination, source, {other, k}, true, singular);
    ASSERT_TRUE(both.ok() && first.ok() && second.ok());
    for (std::size_t c = 0; c < source.modes.size(); ++c) {
      const Matrix& separate = source.modes[c].polarization == 0 ? first->value : second->value;
      for (std::size_t r = 0; r < destination.modes.size(); ++r)
        ASSERT_EQ(both->value(r, c), separate(r, c)) << r << " " << c;
    }
  }
}

// Value, pushforward and pullback must not change by a bit between 1 and 8 threads, and value and
// pushforward must not change under any batch limit. A limit of 1 puts each block in its own
// batch.
TEST(Expansion, BatchBoundariesAndThreadCountsLeaveTheMatrixBitwiseEqual) {
  const SwBasis destination = mixed_basis(11, random_positions(3, 1, 2.0));
  const SwBasis source = mixed_basis(12, random_positions(3, 2, 2.0), 20);
  for (bool singular : {false, true}) {
    Result<ExpansionResidual> record = ExpansionResidual::prepare(destination, source, unequal_ks, true, singular);
    ASSERT_TRUE(record.ok());
    const Wavenumbers dks = {Complex{0.3, -0.1}, Complex{-0.2, 0.5}};
    const std::vector<Position> dr = random_positions(3, 5), ds = random_positions(3, 6);
    const Matrix cotangent = random_matrix(destination.modes.size(), source.modes.size(), 7);
    Matrix value[2], tangent[2];
    ExpansionGradient gradient[2];
    for (int i = 0; i < 2; ++i) {
      testing::ScopedRequest request(i == 0 ? 1 : 8);
      value[i] = *record->value();
      tangent[i] = *record->pushforward(dr, ds, dks);
      gradient[i] = *record->pullback(cotangent);
    }
    EXPECT_TRUE(same_bits(value[0], value[1]));
    EXPECT_TRUE(same_bits(tangent[0], tangent[1]));
    EXPECT_TRUE(same_bits(gradient[0], gradient[1]));
    for (const std::uint64_t limit : {1ull, 7ull, 300ull, 1000ull}) {
      EXPECT_TRUE(same_bits(*record->value(limit), value[0])) << limit;
      EXPECT_TRUE(same_bits(*record->pushforward(dr, ds, dks, limit), tangent[0])) << limit;
    }
  }
}

TEST(Expansion, BatchesAreTheLongestPrefixesWithinTheLimit) {
  // Blocks of 16 x 16 = 256 (position 0) and 16 x 6 = 96 entries.
  SwBasis destination = uniform_basis(2, {{0, 0, 0}});
  // Position 2 loses its ten l = 2 modes and keeps 6 columns. The blocks then hold 256, 256, 96
  // and 256 entries, 864 in all.
  SwBasis source = uniform_basis(2, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {2, 0, 0}});
  source.modes.erase(std::remove_if(source.modes.begin(), source.modes.end(),
                                    [](const Mode& m) { return m.index == 2 && m.l == 2; }),
                     source.modes.end());
  Result<std::vector<Block>> list = blocks(destination, source, true, false);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 4u);
  ASSERT_EQ((*list)[2].cols(), 6u);
  // Every batch reuses one buffer from its start: a block opens a batch
  // exactly when its first set sits where that of block 0 does.
  for (const std::size_t threads : {1, 8}) {
    testing::ScopedRequest request(threads);
    // A batch grows while its sum stays within the limit, and a block larger than the limit forms
    // a batch alone. At 352 = 256 + 96 the batches are {0}, {1, 2}, {3}; at 608 they are {0, 1,
    // 2}, {3}; at 864 all four share one batch; at 100, 255 and 256 each block is alone.
    for (const auto& [limit, expected] :
         std::vector<std::pair<std::uint64_t, std::vector<bool>>>{{100, {true, true, true, true}},
                                                                  {255, {true, true, true, true}},
                                                                  {256, {true, true, true, true}},
                                                                  {352, {true, true, false, true}},
                                                                  {608, {true, false, false, true}},
                                                                  {864, {true, false, false, false}}}) {
      Matrix m = *numerics::memory::zeros(destination.modes.size(), source.modes.size());
      std::vector<const Complex*> at(list->size());
      std::vector<std::size_t> shares(list->size());
      const auto kernel = [&](const Block& block, std::size_t share, const BlockSlots& slots) -> Result<BlockSets> {
        const std::size_t b = static_cast<std::size_t>(&block - list->data());
        at[b] = slots.first.data();
        shares[b] = share;
        EXPECT_EQ(slots.first.size(), block.entries());
        // The second sets follow all first sets of the batch.
        if (limit == 864) {
          // With all 864 first-set entries in one batch, every block's second set starts 864
          // entries after its first.
          EXPECT_EQ(slots.second.data() - slots.first.data(), 864);
        }
        std::fill(slots.first.begin(), slots.first.end(), Complex{1.0, 0.0});
        // With no second set, the first set fills every column of the block, as the final check
        // that every entry is 1 shows.
        return BlockSets{true, false};
      };
      ASSERT_TRUE(assemble(m, *list, kernel, limit).ok());
      std::vector<bool> opens;
      for (const Complex* p : at) opens.push_back(p == at[0]);
      EXPECT_EQ(opens, expected) << limit;
      // The thread share is ceil(T / B) for a batch of B blocks.
      if (limit == 864) {
        // Four blocks share a batch, so 8 threads give each block 2 and one thread gives each
        // block 1.
        EXPECT_EQ(shares[0], (threads + 3) / 4);
      }
      if (limit == 100) {
        // A block alone in its batch gets all the threads.
        EXPECT_EQ(shares[0], threads);
      }
      for (std::size_t i = 0; i < m.size(); ++i) EXPECT_EQ(m.data()[i], (Complex{1.0, 0.0}));
    }
  }
}

TEST(Expansion, BlocksWrittenInPlaceTakeNoRoomInABatch) {
  // Destination positions 0 and 1 interleaved, position 2 after them: of the
  // six blocks only the last two have consecutive rows.
  const SwBasis pair = mixed_basis(5, {{0, 0, 0}, {1, 0, 0}}, 16);
  SwBasis destination = pair;
  destination.positions.push_back({0, 1, 0});
  const std::vector<Mode> labels = *modes(2);
  // The modes of position 2 follow the interleaved pair in one run, so its rows are consecutive.
  for (const Mode& label : labels) destination.modes.push_back(at(2, label));
  const SwBasis source = uniform_basis(2, {{0, 0, 1}, {2, 0, 0}});
  const Result<std::vector<Block>> list = blocks(destination, source, true, false);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 6u);
  // The limit equals block 0's entries, so only one block needing room fits in a batch.
  const std::uint64_t limit = (*list)[0].entries();
  for (const std::size_t threads : {1, 8}) {
    testing::ScopedRequest request(threads);
    Matrix m = *numerics::memory::zeros(destination.modes.size(), source.modes.size());
    std::vector<std::size_t> shares(list->size()), room(list->size());
    const auto kernel = [&](const Block& block, std::size_t share, const BlockSlots& slots) -> Result<BlockSets> {
      const std::size_t b = static_cast<std::size_t>(&block - list->data());
      shares[b] = share;
      room[b] = slots.first.size();
      // Blocks with consecutive rows write straight into the matrix and return no set. Under
      // runs_in_place they get no slot room.
      if (!consecutive_rows(block)) {
        std::fill(slots.first.begin(), slots.first.end(), Complex{1.0, 0.0});
        return BlockSets{true, false};
      }
      for (std::size_t k = 0; k < block.cols(); ++k)
        for (std::size_t j = 0; j < block.rows(); ++j)
          m(block.destination_indices[j], block.source_indices[k]) = Complex{1.0, 0.0};
      return BlockSets{};
    };
    ASSERT_TRUE(assemble(m, *list, kernel, limit, Delivery::runs_in_place).ok());
    // Batches {0}, {1}, {2} and {3, 4, 5}, with shares ceil(T / B).
    const std::size_t third = (threads + 2) / 3;
    // In destination-major order, blocks 4 and 5 (position 2) take no room and join block 3's
    // batch. Three blocks then split the threads, so 8 threads give each block 3.
    EXPECT_EQ(shares, (std::vector<std::size_t>{threads, threads, threads, third, third, third}));
    EXPECT_EQ(room, (std::vector<std::size_t>{limit, limit, limit, limit, 0, 0}));
    for (std::size_t i = 0; i < m.size(); ++i) EXPECT_EQ(m.data()[i], (Complex{1.0, 0.0}));
  }
}

TEST(Expansion, AssemblyWritesTheSecondSetIntoPolarizationOneColumnsAndReportsTheLowestFailure) {
  // Each position holds six modes of degree 1.
  const SwBasis basis = uniform_basis(1, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}});
  const Result<std::vector<Block>> list = blocks(basis, basis, true, false);
  ASSERT_TRUE(list.ok());
  Matrix m = *numerics::memory::zeros(basis.modes.size(), basis.modes.size());
  const auto two_sets = [&](const Block& block, std::size_t, const BlockSlots& slots) -> Result<BlockSets> {
    // Returning no set leaves the rows of destination position 1 at their starting zeros.
    if (block.destination_position == 1) return BlockSets{};  // no set: stays zero
    std::fill(slots.first.begin(), slots.first.end(), Complex{1.0, 0.0});
    std::fill(slots.second.begin(), slots.second.end(), Complex{2.0, 0.0});
    return BlockSets{true, true};
  };
  ASSERT_TRUE(assemble(m, *list, two_sets).ok());
  for (std::size_t r = 0; r < basis.modes.size(); ++r)
    for (std::size_t c = 0; c < basis.modes.size(); ++c) {
      // Rows of position 1 stay 0. Elsewhere, polarization-0 columns get 1 from the first set and
      // polarization-1 columns get 2 from the second.
      const double expected = basis.modes[r].index == 1 ? 0.0 : 1.0 + basis.modes[c].polarization;
      EXPECT_EQ(m(r, c), (Complex{expected, 0.0}));
    }
  for (std::size_t threads : {1, 8}) {
    testing::ScopedRequest request(threads);
    // Blocks 4 to 8 all fail; with 1 or 8 threads, the error reported is that of the lowest
    // failing block.
    const Status failed = assemble(m, *list, [&](const Block& block, std::size_t, const BlockSlots&) -> Result<BlockSets> {
      const std::size_t b = static_cast<std::size_t>(&block - list->data());
      if (b >= 4) return Error::invalid("block " + std::to_string(b));
      return BlockSets{};
    });
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "block 4");
  }
}

// Each case breaks several rules, and the message shows which check wins. Destination checks come
// before source checks, and both come before wavenumber finiteness. Finiteness comes before the
// parity basis's need for equal wavenumbers: nan_ks also differ, yet give the finiteness text.
TEST(Expansion, RefusesBadInputWithTheTextsInOrder) {
  const SwBasis good = uniform_basis(1, {{0, 0, 0}, {1, 0, 0}});
  SwBasis empty;
  SwBasis nan_position = good;
  nan_position.positions[1][2] = nan;
  SwBasis bad_mode = good;
  // Every mode here has degree 1, so m = 2 exceeds l.
  bad_mode.modes[3].m = 2;
  SwBasis bad_index = good;
  // Index 2 names a third position where only two exist.
  bad_index.modes[0].index = 2;
  const std::string nonempty = "basis must be nonempty with finite positions";
  const std::string mode = "invalid spherical mode";
  const std::string index = "basis position index outside positions";
  const std::string finite = "medium wavenumbers must be finite";
  const std::string parity = "parity polarization requires equal wavenumbers (an achiral medium)";
  struct Case {
    const SwBasis& destination;
    const SwBasis& source;
    Wavenumbers ks;
    bool helicity;
    std::string text;
  };
  const Wavenumbers nan_ks = {Complex{1.0, 0.0}, Complex{1.0, nan}};
  const Case cases[] = {
      {empty, bad_mode, nan_ks, false, nonempty},    {nan_position, good, equal_ks, true, nonempty},
      {bad_mode, empty, nan_ks, false, mode},        {bad_index, good, equal_ks, true, index},
      {good, bad_mode, nan_ks, false, mode},         {good, empty, equal_ks, true, nonempty},
      {good, bad_index, equal_ks, true, index},      {good, good, nan_ks, false, finite},
      {good, good, nan_ks, true, finite},            {good, good, unequal_ks, false, parity},
  };
  for (const Case& c : cases) {
    for (bool singular : {false, true}) {
      Result<ExpansionValue> out = expansion(c.destination, c.source, c.ks, c.helicity, singular);
      ASSERT_FALSE(out.ok());
      EXPECT_EQ(out.error().kind(), ErrorKind::Invalid);
      EXPECT_EQ(out.error().message(), c.text);
    }
    // validate_expansion takes no wave kind and returns the same text.
    EXPECT_EQ(validate_expansion(c.destination, c.source, c.ks, c.helicity).error().message(), c.text);
  }
  // Zero wavenumbers pass the checks; the regular expansion at k = 0 is the
  // identity within a position.
  Result<ExpansionValue> zero = expansion(good, good, {Complex{}, Complex{}}, false, false);
  ASSERT_TRUE(zero.ok());
  EXPECT_LE(numerics::abs(zero->value(0, 0) - Complex{1.0, 0.0}), 1e-15);
}

TEST(Expansion, PlanErrorsPassThroughUnchanged) {
  // Outgoing waves at a distance of 1e-12 overflow at degree 2 x 20.
  const SwBasis destination = uniform_basis(20, {{0, 0, 0}});
  const SwBasis source = uniform_basis(20, {{1e-12, 0, 0}});
  Result<ExpansionValue> out = expansion(destination, source, equal_ks, true, true);
  ASSERT_FALSE(out.ok());
  // The same plan over modes(20) on both sides, evaluated directly at destination minus source,
  // -1e-12 along x, fails the same way.
  const Result<plan::TranslationPlan> plan = plan::TranslationPlan::between(*modes(20), *modes(20), true);
  ASSERT_TRUE(plan.ok());
  const Result<std::vector<Complex>> direct = plan->values({-1e-12, 0, 0}, true, equal_ks[0]);
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(out.error(), direct.error());
}

}  // namespace
}  // namespace quorix_core::sw::expansion
