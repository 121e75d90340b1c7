// The inline 2 x 2 star product of the layer-stack cascade against the
// general one (compose::add and AddResidual): bitwise equal values, records,
// states and derivatives where it applies, and a refusal (inputs untouched)
// everywhere the general one equilibrates or fails. A layer-stack step whose
// junction is in general form survives save and restore.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "layer_stack_fixture.hpp"
#include "smatrix/layers/junction.hpp"

namespace quorix_core::smatrix::test {
namespace {

using layers::Blocks;
using layers::Junction;

// Each of the four blocks gets every entry from rng.complex(scale), so successive calls on one
// generator give different but reproducible inputs.
Blocks random_blocks(Random& rng, double scale) {
  Blocks s;
  for (auto& block : s)
    for (Complex& v : block.entries) v = rng.complex(scale);
  return s;
}

// Converts the inline 2 x 2 form to the general block type through layers::to_smatrix and
// dereferences the result, which assumes the conversion succeeded.
SMatrixBlocks general(const Blocks& s) { return *layers::to_smatrix(s); }

// Compares raw bytes instead of values, so -0 against +0 or two different NaN payloads count as
// different; each block of b must hold at least as many bytes as the entries of a[k].
bool same_bits(const Blocks& a, const SMatrixBlocks& b) {
  for (std::size_t k = 0; k < 4; ++k)
    if (std::memcmp(a[k].entries.data(), b[k].data(), sizeof(a[k].entries)) != 0) return false;
  return true;
}

TEST(LayerJunction, EqualsTheGeneralStarProductBitForBit) {
  Random rng(7);
  // Counts the trials whose record took the swapped path; the final checks require both paths
  // among the 40 trials.
  std::size_t swapped = 0;
  for (int trial = 0; trial < 40; ++trial) {
    const Blocks lower = random_blocks(rng, 0.7), upper = random_blocks(rng, 0.7);
    // junction_add works in place: s starts as the lower stack, ends as its star product with
    // upper, and record keeps what the derivatives and the saved state need.
    Blocks s = lower;
    Junction record;
    ASSERT_TRUE(layers::junction_add(s, upper, record)) << trial;
    swapped += record.swapped ? 1 : 0;
    // The general star product of the same inputs is the reference for values, saved bytes and
    // both derivatives.
    auto sum = compose::add(general(lower), general(upper));
    ASSERT_TRUE(sum.ok());
    EXPECT_TRUE(same_bits(s, sum->s)) << trial;

    saved::Bytes bytes;
    layers::write_junction(bytes, record);
    // The junction record serializes to exactly the bytes the general AddResidual saves, so a
    // stack can store either form in the same place.
    EXPECT_EQ(bytes, *sum->residual.save_state()) << trial;
    Junction restored;
    // Round trip: the bytes are parsed as a general AddResidual, converted back to a junction
    // record and written again.
    ASSERT_TRUE(layers::junction_from_residual(*compose::AddResidual::from_state(bytes), restored));
    saved::Bytes again;
    layers::write_junction(again, restored);
    EXPECT_EQ(again, bytes);

    // Tangents and cotangent come from the generator after the inputs, at scale 1.0 instead of
    // 0.7.
    const Blocks dl = random_blocks(rng, 1.0), du = random_blocks(rng, 1.0), c = random_blocks(rng, 1.0);
    Blocks tangent;
    ASSERT_TRUE(layers::junction_pushforward(record, dl, du, tangent).ok());
    EXPECT_TRUE(same_bits(tangent, *sum->residual.pushforward(general(dl), general(du)))) << trial;
    Blocks lower_bar, upper_bar;
    ASSERT_TRUE(layers::junction_pullback(record, c, lower_bar, upper_bar).ok());
    auto g = sum->residual.pullback(general(c));
    ASSERT_TRUE(g.ok());
    EXPECT_TRUE(same_bits(lower_bar, g->lower)) << trial;
    EXPECT_TRUE(same_bits(upper_bar, g->upper)) << trial;
  }
  // With seed 7 both branches must occur; another seed or trial count can break these bounds.
  EXPECT_GT(swapped, 0u);
  EXPECT_LT(swapped, 40u);
}

TEST(LayerJunction, LeavesEquilibratedAndFailingJunctionsToTheGeneralForm) {
  const double inf = std::numeric_limits<double>::infinity();
  Blocks identity{};
  for (auto& block : identity) block(0, 0) = block(1, 1) = Complex{1.0};
  const Blocks zero{};
  // Takes s by value and returns the copy with one entry set, so the shared bases stay unchanged.
  const auto with = [](Blocks s, std::size_t b, std::size_t i, std::size_t j, Complex v) {
    s[b](i, j) = v;
    return s;
  };
  // M = I - L1 U2 with U2 = I: L1 = diag(0.999, 0) leaves diag(0.001, 1), which is equilibrated.
  const Blocks badly_scaled = with(with(zero, 1, 0, 0, Complex{0.999}), 0, 0, 0, Complex{1.0});
  const struct {
    const char* what;
    Blocks lower, upper;
  } cases[] = {
      {"badly scaled junction", badly_scaled, identity},
      {"singular junction", identity, identity},
      {"infinite lower entry", with(zero, 2, 1, 0, Complex{inf}), identity},
      {"NaN upper entry", zero, with(identity, 3, 0, 1, Complex{0.0, std::nan("")})},
      {"overflowing L1 U3", with(zero, 1, 0, 0, Complex{1e300}), with(zero, 3, 0, 0, Complex{1e300})},
  };
  // Each case must be refused by the inline product.
  for (const auto& c : cases) {
    Blocks s = c.lower;
    Junction record;
    EXPECT_FALSE(layers::junction_add(s, c.upper, record)) << c.what;
    // A refusal must leave s byte for byte equal to the lower input it started from.
    EXPECT_EQ(std::memcmp(&s, &c.lower, sizeof(Blocks)), 0) << c.what;
  }
  // The general add accepts the badly scaled junction, but its residual cannot become a Junction
  // record, so that step can only be kept in general form.
  auto sum = compose::add(general(badly_scaled), general(identity));
  ASSERT_TRUE(sum.ok());
  Junction record;
  EXPECT_FALSE(layers::junction_from_residual(sum->residual, record));
}

TEST(LayerJunction, GeneralStepsOfARestoredStackRoundTrip) {
  // Channel 0's first step gets the record of an equilibrated junction.
  StackInputs in = four_media_stack(2);
  auto stack = in.run();
  ASSERT_TRUE(stack.ok());
  // Saved state of a four-media, two-channel stack; channel 0's first step is then overwritten
  // with a general record.
  std::vector<std::uint8_t> bytes = *stack->residual.save_state();
  // Same lower stack as the badly scaled case, and an upper identity with one off-diagonal entry
  // in block 0, so the general add yields an equilibrated residual.
  Blocks lower{}, upper{};
  lower[0](0, 0) = Complex{1.0};
  lower[1](0, 0) = Complex{0.999};
  for (auto& block : upper) block(0, 0) = block(1, 1) = Complex{1.0};
  upper[0](0, 1) = Complex{0.25, -0.5};
  auto sum = compose::add(general(lower), general(upper));
  ASSERT_TRUE(sum.ok());
  const std::vector<std::uint8_t> add_state = *sum->residual.save_state();
  const std::size_t m = 4, n = 2;
  // For m = 4 and n = 2 the sum is 17 + 128 + 32 + 16 + 634 = 827, and the general state is
  // written 256 bytes after it, at byte 1083.
  const std::size_t step_at = 17 + 32 * m + 16 * n + 8 * (m - 2) + 634;
  // memcpy overwrites in place and does not resize bytes.
  std::memcpy(bytes.data() + step_at + 256, add_state.data(), add_state.size());

  auto restored = layers::LayerStackResidual::from_state(bytes);
  ASSERT_TRUE(restored.ok());
  // Only the spliced step is read as general; step 1 keeps its inline record.
  ASSERT_TRUE(restored->channels()[0].steps[0].general);
  EXPECT_FALSE(restored->channels()[0].steps[1].general);
  // Saving again reproduces the spliced bytes exactly.
  EXPECT_EQ(*restored->save_state(), bytes);

  // Its pullback is the general AddResidual's at that step: the dot test
  // against its pushforward still holds.
  Random rng(3);
  std::vector<Pair> dks(m);
  std::vector<Complex> dzs(m);
  std::vector<Transverse> dq(n);
  std::vector<double> dt(m - 2);
  for (std::size_t j = 0; j < m; ++j) dks[j] = {rng.complex(), rng.complex()}, dzs[j] = rng.complex();
  for (Transverse& v : dq) v = {rng.real(), rng.real()};
  for (double& t : dt) t = rng.real();
  auto tangent = restored->pushforward(dks, dzs, dq, dt);
  ASSERT_TRUE(tangent.ok());
  std::vector<SMatrixBlocks> cotangent;
  for (std::size_t c = 0; c < n; ++c) cotangent.push_back(blocks_from(2, [&](auto, auto, auto) { return rng.complex(); }));
  auto g = restored->pullback(cotangent);
  ASSERT_TRUE(g.ok());
  // Dot test: sum over channels of Re <cotangent, tangent> against the pullback paired with every
  // input direction, checked with a relative tolerance of 1e-11 and a floor of 1.
  double lhs = 0.0, rhs = 0.0;
  for (std::size_t c = 0; c < n; ++c) lhs += inner(cotangent[c], (*tangent)[c]);
  for (std::size_t j = 0; j < m; ++j) {
    // Complex inputs pair through Re(conj(g) d); transverse vectors and thicknesses are real and
    // use plain products.
    for (std::size_t p = 0; p < 2; ++p) rhs += (numerics::conj(g->ks[j][p]) * dks[j][p]).re;
    rhs += (numerics::conj(g->zs[j]) * dzs[j]).re;
  }
  for (std::size_t c = 0; c < n; ++c) rhs += g->q[c][0] * dq[c][0] + g->q[c][1] * dq[c][1];
  for (std::size_t l = 0; l < m - 2; ++l) rhs += g->thickness[l] * dt[l];
  EXPECT_NEAR(lhs, rhs, 1e-11 * std::max(1.0, std::fabs(lhs)));
}

}  // namespace
}  // namespace quorix_core::smatrix::test
