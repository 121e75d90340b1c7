// Saved state of the layer-stack record: its size, byte-identical round trips
// that give bitwise equal derivatives, and a table of malformed states.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <functional>
#include <limits>

#include "layer_stack_fixture.hpp"
#include "saved.hpp"

namespace quorix_core::smatrix::test {
namespace {

using layers::LayerStackResidual;

// Every rejected state below, and each refused size request, must carry exactly this message.
constexpr const char* state_text = "invalid native derivative state";

// Bytes expected for m media and n channels: a 17-byte header, 32 per medium, 16 per channel q, 8
// per interior thickness (m - 2 of them), then per channel 634 bytes plus 1539 per interior layer.
// For m = 4, n = 2 this gives 17 + 128 + 32 + 16 + 2 * (634 + 3078) = 7617.
std::uint64_t expected_size(std::uint64_t m, std::uint64_t n) {
  return 17 + 32 * m + 16 * n + 8 * (m - 2) + n * (634 + 1539 * (m - 2));
}

TEST(LayerStackState, SizeFollowsTheLayout) {
  // Two media have no interior layer, so the size is 17 + 64 + 16 + 634 = 731.
  EXPECT_EQ(*LayerStackResidual::state_size(2, 1), 731u);
  for (auto [m, n] : {std::pair{3u, 1u}, {5u, 4u}, {6u, 130u}}) EXPECT_EQ(*LayerStackResidual::state_size(m, n), expected_size(m, n));
  // Fewer than two media, zero channels, and counts whose byte total would pass 2^64 (32 * 2^60
  // and 16 * 2^62) must fail rather than wrap.
  for (auto [m, n] : {std::pair<std::uint64_t, std::uint64_t>{1, 4}, {0, 1}, {4, 0}, {std::uint64_t{1} << 60, 1},
                      {3, std::uint64_t{1} << 62}}) {
    const Error e = error_of(LayerStackResidual::state_size(m, n));
    EXPECT_EQ(e.message(), state_text) << m << " media, " << n << " channels";
  }
}

// Pushes one random tangent of every input (wavenumber pairs, zs, q and interior thicknesses)
// through both records, then one random 2 x 2 cotangent block set per channel. It demands bitwise
// equality, because a restored record must repeat the original's arithmetic exactly, not merely
// closely.
void expect_same_derivatives(const LayerStackResidual& a, const LayerStackResidual& b, std::size_t n, Random& rng) {
  const std::size_t m = a.media();
  std::vector<Pair> dks(m);
  std::vector<Complex> dzs(m);
  std::vector<Transverse> dq(n);
  // One thickness per interior layer, so this is empty when m = 2.
  std::vector<double> dt(m - 2);
  for (std::size_t j = 0; j < m; ++j) dks[j] = {Complex{rng.real()}, Complex{rng.real()}}, dzs[j] = rng.complex();
  for (Transverse& v : dq) v = {rng.real(), rng.real()};
  for (double& t : dt) t = rng.real();
  auto ta = a.pushforward(dks, dzs, dq, dt);
  auto tb = b.pushforward(dks, dzs, dq, dt);
  ASSERT_TRUE(ta.ok() && tb.ok());
  for (std::size_t c = 0; c < n; ++c) EXPECT_TRUE(bitwise_equal((*ta)[c], (*tb)[c]));
  std::vector<SMatrixBlocks> cotangent;
  for (std::size_t c = 0; c < n; ++c) cotangent.push_back(blocks_from(2, [&](auto, auto, auto) { return rng.complex(); }));
  auto ga = a.pullback(cotangent);
  auto gb = b.pullback(cotangent);
  ASSERT_TRUE(ga.ok() && gb.ok());
  EXPECT_TRUE(bitwise_equal(*ga, *gb));
}

TEST(LayerStackState, RoundTripIsByteIdenticalWithEqualDerivatives) {
  Random rng(41);
  // Two media give a record with no interior thickness or per-layer block; five media give three
  // of each.
  for (std::size_t media : {2u, 5u}) {
    for (bool fixed_q : {false, true}) {
      StackInputs in = chiral_stack(4, 1);
      in.ks.resize(media);
      in.zs.resize(media);
      in.thickness.resize(media - 2);
      in.fixed_q = fixed_q;
      auto stack = in.run();
      ASSERT_TRUE(stack.ok());
      auto bytes = stack->residual.save_state();
      ASSERT_TRUE(bytes.ok());
      // The byte count is checked against the layout for the 4 channels before any restore is
      // attempted.
      ASSERT_EQ(bytes->size(), expected_size(media, 4));
      auto restored = LayerStackResidual::from_state(*bytes);
      ASSERT_TRUE(restored.ok());
      EXPECT_EQ(restored->fixed_q(), fixed_q);
      auto again = restored->save_state();
      ASSERT_TRUE(again.ok());
      EXPECT_EQ(*again, *bytes);
      expect_same_derivatives(stack->residual, *restored, 4, rng);
    }
  }
}

TEST(LayerStackState, RefusesMalformedStates) {
  // m = 4 media, n = 2 channels.
  StackInputs in = four_media_stack(2);
  auto stack = in.run();
  ASSERT_TRUE(stack.ok());
  const std::vector<std::uint8_t> good = *stack->residual.save_state();
  const std::size_t m = 4, n = 2;
  // For m = 4 and n = 2, q starts at 145, the thicknesses at 177 and the channel records at 193.
  const std::size_t q_at = 17 + 32 * m, thickness_at = q_at + 16 * n, channels_at = thickness_at + 8 * (m - 2);
  // Skips channel 0's 634-byte head and its first 1539-byte layer block, landing at 2366.
  const std::size_t step_at = channels_at + 634 + 1539;  // channel 0, second step
  // Writes the double's bit pattern in host byte order, so each edit changes exactly one stored
  // field.
  const auto put_f64 = [](std::vector<std::uint8_t>& s, std::size_t at, double v) {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
    std::memcpy(s.data() + at, &bits, 8);
  };
  const auto put_u64 = [](std::vector<std::uint8_t>& s, std::size_t at, std::uint64_t v) { std::memcpy(s.data() + at, &v, 8); };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Each case corrupts one thing in a copy of a valid state: the total length, a header count that
  // no longer matches the length, a flag byte outside 0 and 1, a non-finite or negative value, or
  // a dimension or axis field inside a channel record.
  const struct { const char* what; std::function<void(std::vector<std::uint8_t>&)> edit; } cases[] = {
      {"15 bytes", [](auto& s) { s.resize(15); }},
      {"one byte short", [](auto& s) { s.pop_back(); }},
      {"one byte over", [](auto& s) { s.push_back(0); }},
      {"one medium more", [&](auto& s) { put_u64(s, 0, m + 1); }},
      {"no channel", [&](auto& s) { put_u64(s, 8, 0); }},
      {"flag 2", [](auto& s) { s[16] = 2; }},
      {"NaN wavenumber", [&](auto& s) { put_f64(s, 17 + 32 * 2 + 8, nan); }},
      {"infinite q", [&](auto& s) { put_f64(s, q_at + 16 + 8, std::numeric_limits<double>::infinity()); }},
      {"thickness -1", [&](auto& s) { put_f64(s, thickness_at + 8, -1.0); }},
      {"NaN thickness", [&](auto& s) { put_f64(s, thickness_at, nan); }},
      {"NaN phase", [&](auto& s) { put_f64(s, step_at + 32, nan); }},
      {"NaN kept block", [&](auto& s) { put_f64(s, step_at + 64 + 64 + 24, nan); }},
      {"add state of dimension 1", [&](auto& s) { put_u64(s, step_at + 256, 1); }},
      {"interface axis 3", [&](auto& s) { put_u64(s, step_at + 905 + 112, 3); }},
      {"interface flag 2", [&](auto& s) { s[channels_at + 120] = 2; }},
  };
  for (const auto& c : cases) {
    // Each case works on a fresh copy, so edits never stack.
    std::vector<std::uint8_t> bad = good;
    c.edit(bad);
    const Error e = error_of(LayerStackResidual::from_state(bad));
    EXPECT_EQ(e.kind(), ErrorKind::Invalid) << c.what;
    EXPECT_EQ(e.message(), state_text) << c.what;
  }

  // A thickness of -0 is not negative.
  std::vector<std::uint8_t> negative_zero = good;
  // Negative zero must pass the negative-thickness check and come back with its sign bit intact.
  put_f64(negative_zero, thickness_at + 8, -0.0);
  auto restored = LayerStackResidual::from_state(negative_zero);
  ASSERT_TRUE(restored.ok());
  EXPECT_TRUE(std::signbit(restored->thickness()[1]));
}

}  // namespace
}  // namespace quorix_core::smatrix::test
