// Saved states of the interaction records: sizes, byte-exact round trips with
// equal derivatives, a fresh factor for a rebuilt illumination record, and a
// table of malformed states.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cluster/interaction/state.hpp"
#include "interaction_test_util.hpp"

namespace quorix_core::cluster::interaction {
namespace {

using namespace testing;
using linalg::testing::bitwise_equal;
using Bytes = std::vector<std::uint8_t>;

// Both error messages used throughout the state tests. Which one appears depends on the
// malformation.
const std::string cluster_text = "invalid cluster derivative state";
const std::string native_text = "invalid native derivative state";

// For one block of size n, the interacting state takes 16 + 64 n² + 24 n bytes. For n = 4 that is
// 16 + 1024 + 96 = 1136.
TEST(ClusterInteractionState, SizesOfOneBlock) {
  for (std::uint64_t n : {1u, 4u}) {
    const Cluster cluster({n}, 10 + n);
    // The saved size must equal the size that state_size predicts.
    EXPECT_EQ(cluster.interacting().save_state()->size(), 16 + 64 * n * n + 24 * n);
    EXPECT_EQ(*InteractionResidual::state_size(std::vector<std::uint64_t>{n}), 16 + 64 * n * n + 24 * n);
    for (std::uint64_t c : {1u, 3u}) {
      const IlluminateResidual y = illuminate(cluster.factor(), random_matrix(n, c, 20));
      // The illumination state grows by 32 n bytes per column. For n = 4 and c = 3 it is 16 + 768
      // + 96 + 8 + 384 = 1272.
      EXPECT_EQ(y.save_state()->size(), 16 + 48 * n * n + 24 * n + 8 + 32 * n * c);
    }
  }
  const std::vector<std::uint64_t> sizes = {2, 3};
  // For sizes {2, 3}: 13 = 2² + 3², 25 = 5² and 5 = 2 + 3. The total is 24 + 208 + 1200 + 120 =
  // 1552 bytes.
  EXPECT_EQ(*InteractionResidual::state_size(sizes), 8 + 16 + 16 * 13 + 48 * 25 + 24 * 5);
  // Zero columns are refused.
  EXPECT_EQ(IlluminateResidual::state_size(sizes, 0).error().message(), cluster_text);
  // A single block of 2^31 is refused.
  const std::vector<std::uint64_t> huge = {std::uint64_t{1} << 31};
  EXPECT_EQ(InteractionResidual::state_size(huge).error().message(), cluster_text);
  // The sizes sum past 2^64, and the dimension check refuses the wrap.
  const std::vector<std::uint64_t> wrap = {~std::uint64_t{0}, 2};
  EXPECT_EQ(state::dimensions(wrap).error().message(), cluster_text);
}

// Saving, reading back and saving again must give the same bytes. Every derivative of the read
// record must equal the original's bitwise.
TEST(ClusterInteractionState, RoundTripsAreByteExactWithEqualDerivatives) {
  const Cluster cluster({2, 3, 1}, 30);
  std::vector<Matrix> dt;
  for (const Matrix& b : cluster.blocks) dt.push_back(random_matrix(b.rows(), b.cols(), 31));
  const Matrix dc = random_matrix(6, 6, 32), da = random_matrix(6, 2, 33);
  const Matrix gx = random_matrix(6, 6, 34), gy = random_matrix(6, 2, 35);

  const InteractionResidual x = cluster.interacting();
  const Bytes xs = *x.save_state();
  // from_state rebuilds the record from bytes alone.
  auto rx = InteractionResidual::from_state(xs);
  ASSERT_TRUE(rx.ok());
  EXPECT_EQ(*rx->save_state(), xs);
  EXPECT_TRUE(bitwise_equal(*rx->pushforward_blocks(dt, view(dc)), *x.pushforward_blocks(dt, view(dc))));
  EXPECT_TRUE(bitwise_equal(rx->pullback(view(gx))->local, x.pullback(view(gx))->local));
  EXPECT_TRUE(bitwise_equal(rx->pullback_blocks(view(gx))->coupling, x.pullback_blocks(view(gx))->coupling));

  const SharedFactor factor = cluster.factor();
  const IlluminateResidual y = illuminate(factor, random_matrix(6, 2, 36));
  const Bytes ys = *y.save_state();
  auto ry = IlluminateResidual::from_state(ys);
  ASSERT_TRUE(ry.ok());
  EXPECT_EQ(*ry->save_state(), ys);
  // A rebuilt illumination record owns a new factor, not the original one, and is its only owner.
  EXPECT_NE(ry->factor().get(), factor.get());
  EXPECT_EQ(ry->factor().use_count(), 1);
  EXPECT_TRUE(bitwise_equal(*ry->pushforward(dt, view(dc), view(da)), *y.pushforward(dt, view(dc), view(da))));
  auto a = ry->pullback(view(gy)), b = y.pullback(view(gy));
  EXPECT_TRUE(bitwise_equal(a->incident, b->incident));
  EXPECT_TRUE(bitwise_equal(a->coupling, b->coupling));
  for (std::size_t k = 0; k < 3; ++k) EXPECT_TRUE(bitwise_equal(a->local[k], b->local[k]));

  // Inside a larger state the reader stops after the record.
  Bytes longer = xs;
  longer.push_back(7);
  longer.push_back(9);
  saved::Reader reader(longer);
  // read_state consumes only the record's bytes and leaves the two trailing bytes.
  ASSERT_TRUE(InteractionResidual::read_state(reader).ok());
  EXPECT_EQ(reader.remaining(), 2u);
}

// Writes v little-endian into the eight bytes from at. The state must already hold them.
void put_u64(Bytes& state, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) state[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// One malformed state with the message it must produce.
struct Malformed {
  const char* name;
  Bytes state;
  std::string message;
};

// With sizes {2, 3}, the permutation starts at 8 + 16 + 208 + 400 + 400 = 1032. An illumination
// state has 8 more bytes in front.
TEST(ClusterInteractionState, MalformedStatesAreRefused) {
  const Cluster cluster({2, 3}, 40);
  const Bytes xs = *cluster.interacting().save_state();
  const Bytes ys = *illuminate(cluster.factor(), random_matrix(5, 2, 41)).save_state();
  // Overwrites one u64 field of a copy. resized pads with zeros or truncates a copy.
  const auto changed = [](Bytes s, std::size_t at, std::uint64_t v) {
    put_u64(s, at, v);
    return s;
  };
  const auto resized = [](Bytes s, std::size_t size) {
    s.resize(size, 0);
    return s;
  };
  // The LU permutation starts after k, sizes, blocks, C and the LU factors.
  const std::size_t permutation = 8 + 16 + 16 * 13 + 16 * 25 + 16 * 25;

  // In an interacting state, offset 0 holds the block count and offset 8 the first block size. The
  // two copies of the first permutation entries are both set to 1.
  const std::vector<Malformed> interacting = {
      {"block count 0", changed(xs, 0, 0), cluster_text},
      {"block size 0", changed(xs, 8, 0), cluster_text},
      {"count beyond the bytes", changed(xs, 0, std::uint64_t{1} << 40), cluster_text},
      {"count one beyond the bytes", changed(xs, 0, (xs.size() - 8) / 8 + 1), cluster_text},
      {"one byte short", resized(xs, xs.size() - 1), cluster_text},
      {"one byte long", resized(xs, xs.size() + 1), native_text},
      {"seven bytes", resized(xs, 7), native_text},
      {"empty", {}, native_text},
      {"repeated permutation entry", changed(changed(xs, permutation, 1), permutation + 8, 1), native_text},
  };
  // Each state must fail with the Invalid kind and exactly the listed message.
  for (const Malformed& c : interacting) {
    SCOPED_TRACE(c.name);
    auto r = InteractionResidual::from_state(c.state);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::Invalid);
    EXPECT_EQ(r.error().message(), c.message);
  }

  // In an illumination state, offset 0 holds the column count and the interacting layout follows
  // from offset 8. One byte too many gives the cluster text here, not the native one.
  const std::vector<Malformed> illuminating = {
      {"column count 0", changed(ys, 0, 0), cluster_text},
      {"block count 0", changed(ys, 8, 0), cluster_text},
      {"block size 0", changed(ys, 16, 0), cluster_text},
      {"count beyond the bytes", changed(ys, 8, std::uint64_t{1} << 40), cluster_text},
      {"one byte short", resized(ys, ys.size() - 1), cluster_text},
      {"one byte long", resized(ys, ys.size() + 1), cluster_text},
      {"more columns than bytes", changed(ys, 0, 3), cluster_text},
      {"seven bytes", resized(ys, 7), native_text},
      {"column count alone", resized(ys, 8), native_text},
      {"empty", {}, native_text},
      {"repeated permutation entry", changed(changed(ys, 8 + permutation, 1), 8 + permutation + 8, 1), native_text},
  };
  // The same expectations for the illumination reader.
  for (const Malformed& c : illuminating) {
    SCOPED_TRACE(c.name);
    auto r = IlluminateResidual::from_state(c.state);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::Invalid);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

}  // namespace
}  // namespace quorix_core::cluster::interaction

#include "../../fuzz/cluster_exercise.hpp"

namespace quorix_core::cluster::interaction {
namespace {

// Byte flips, u64 fields overwritten with small or huge counts, truncations
// and insertions of valid states.
Bytes mutate(Bytes state, std::mt19937_64& rng) {
  // Between one and three edits are made. The loop stops early if truncation leaves the state
  // empty.
  const int edits = 1 + static_cast<int>(rng() % 3);
  for (int e = 0; e < edits && !state.empty(); ++e) {
    // One position is drawn per edit. Truncation and insertion use it, and byte flips use it too.
    const std::size_t at = rng() % state.size();
    // The four edit kinds are chosen with equal odds.
    switch (rng() % 4) {
      case 0:  // a count field near the front
        // Overwrites one of the first four u64 fields with either a value below 8 or a full random
        // value. This is done only on states of at least 40 bytes.
        if (state.size() >= 40) put_u64(state, 8 * (rng() % 4), rng() % 2 ? rng() % 8 : rng());
        break;
      case 1:
        // Truncation to at keeps bytes [0, at).
        state.resize(at);
        break;
      case 2:
        // Inserts one random byte before position at.
        state.insert(state.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng()));
        break;
      default:
        state[at] = static_cast<std::uint8_t>(rng());
        break;
    }
  }
  return state;
}

// exercise::run returns nullptr when a state passes and a failure text otherwise. Each mutated
// state must pass.
TEST(ClusterInteractionStateMutation, ReadersHoldTheirPropertiesOnMutatedStates) {
  std::vector<Bytes> base;
  const Cluster one({2}, 50), two({1, 2}, 51);
  base.push_back(*one.interacting().save_state());
  base.push_back(*two.interacting().save_state());
  base.push_back(*illuminate(one.factor(), random_matrix(2, 1, 52)).save_state());
  base.push_back(*illuminate(two.factor(), random_matrix(3, 2, 53)).save_state());
  // The four unmutated states must pass first, so any later failure comes from a mutation.
  for (const Bytes& seed : base) ASSERT_EQ(exercise::run(seed), nullptr);

  // A fixed seed makes the 4000 mutations the same on every run.
  std::mt19937_64 rng(20261212);
  for (int i = 0; i < 4000; ++i) {
    // Iterations cycle through the four base states in turn.
    const Bytes input = mutate(base[static_cast<std::size_t>(i) % base.size()], rng);
    const char* failure = exercise::run(input);
    ASSERT_EQ(failure, nullptr) << failure << " at iteration " << i;
  }
}

}  // namespace
}  // namespace quorix_core::cluster::interaction
