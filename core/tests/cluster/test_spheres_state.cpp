// Saved state of the sphere-cluster record: sizes, byte-exact round trips with
// equal derivatives, and a table of malformed states.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "cluster/interaction/residuals.hpp"
#include "cluster/spheres.hpp"
#include "sphere_cluster_test_util.hpp"

namespace quorix_core::cluster::spheres {
namespace {

using namespace testing;
using linalg::testing::bitwise_equal;
using linalg::testing::random_matrix;

// Overwrites 8 bytes at offset at in host byte order, so at + 8 must not pass the end. put_f64
// writes the double's bit pattern the same way.
void put_u64(saved::Bytes& bytes, std::size_t at, std::uint64_t v) { std::memcpy(bytes.data() + at, &v, 8); }
void put_f64(saved::Bytes& bytes, std::size_t at, double v) { put_u64(bytes, at, std::bit_cast<std::uint64_t>(v)); }

TEST(SphereClusterState, SizeFollowsTheLayout) {
  auto one = SphereClusterResidual::state_size(1, 1);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(*one, 3776u);
  // 24 + S (1232 lmax + 56) + the interaction body of S blocks of size t.
  for (std::uint64_t lmax : {1u, 2u, 5u}) {
    for (std::uint64_t count : {1u, 2u, 7u}) {
      // Block size per sphere: lmax 1 gives 6 and lmax 2 gives 16. Worked case, lmax 1 and one
      // sphere: 24 + 1288 = 1312, so the interaction body takes 2464 of the 3776 bytes.
      const std::uint64_t t = 2 * lmax * (lmax + 2);
      auto interaction = interaction::InteractionResidual::state_size(std::vector<std::uint64_t>(count, t));
      auto size = SphereClusterResidual::state_size(lmax, count);
      ASSERT_TRUE(interaction.ok() && size.ok());
      EXPECT_EQ(*size, 24 + count * (1232 * lmax + 56) + *interaction) << lmax << " " << count;
    }
  }
  struct Case {
    std::uint64_t lmax, count;
    const char* text;
  };
  // Zero spheres fails as a malformed state. An lmax outside 1 to 128 fails in the per-sphere
  // state. lmax 128 with 2^62 spheres overflows the size and fails in the cluster state.
  const Case bad[] = {
      {1, 0, invalid_state_text},
      {0, 1, "invalid native derivative state"},
      {129, 1, "invalid native derivative state"},
      {128, std::uint64_t{1} << 62, "invalid cluster derivative state"},
  };
  for (const Case& c : bad) {
    auto size = SphereClusterResidual::state_size(c.lmax, c.count);
    ASSERT_FALSE(size.ok()) << c.lmax << " " << c.count;
    EXPECT_EQ(size.error().message(), c.text);
  }
}

// For one sphere and for three: the saved size equals state_size, and a reload saves back to the
// same bytes. The reloaded record also gives a bitwise-equal pushforward and equal k0, radius and
// position gradients.
TEST(SphereClusterState, RoundTripIsByteExactWithEqualDerivatives) {
  for (const Spheres& spheres : {Spheres{1, 0.9, {0.4}, {{2.0, 0.1}}, {Position{1, 2, 3}}}, three_spheres(2)}) {
    auto record = spheres.record();
    ASSERT_TRUE(record.ok());
    auto bytes = record->save_state();
    ASSERT_TRUE(bytes.ok());
    auto size = SphereClusterResidual::state_size(spheres.lmax, spheres.radii.size());
    ASSERT_TRUE(size.ok());
    EXPECT_EQ(bytes->size(), *size);

    auto rebuilt = SphereClusterResidual::from_state(*bytes);
    ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().text();
    auto again = rebuilt->save_state();
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *bytes);

    const std::size_t count = spheres.radii.size();
    const std::vector<double> dr(count, 0.3);
    const std::vector<Complex> de(count, Complex{0.2, -0.1});
    std::vector<Position> dp(count, Position{0.0, 0.0, 0.0});
    dp[0] = {0.5, -0.5, 0.25};
    auto a = record->pushforward(0.7, dr, de, dp);
    auto b = rebuilt->pushforward(0.7, dr, de, dp);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_TRUE(bitwise_equal(*a, *b));
    const Matrix g = random_matrix(spheres.n(), spheres.n(), 4);
    auto ga = record->pullback(view(g));
    auto gb = rebuilt->pullback(view(g));
    ASSERT_TRUE(ga.ok() && gb.ok());
    EXPECT_EQ(ga->k0, gb->k0);
    EXPECT_EQ(ga->radii, gb->radii);
    EXPECT_EQ(ga->positions, gb->positions);
  }
}

TEST(SphereClusterState, MalformedStatesGiveTheirTexts) {
  auto record = three_spheres(1).record();
  ASSERT_TRUE(record.ok());
  const saved::Bytes good = *record->save_state();
  // The header holds lmax at 0, the sphere count at 8 and k0 at 16. Each sphere's position then
  // follows as 24 bytes.
  const std::size_t positions_at = 24;
  // Three 24-byte positions put the sphere bodies at 96. At lmax 1 each body is 1264 bytes: the
  // 1288 of state_size less the 24 of its position. So the second body starts at 1360.
  const std::size_t spheres_at = positions_at + 3 * 24;
  // Header of the second sphere body: lmax, then its radius count.
  const std::size_t second_sphere_at = spheres_at + (1232 + 32);
  const char* derivative = "invalid native derivative state";
  struct Case {
    const char* name;
    saved::Bytes bytes;
    const char* text;
  };
  auto with = [&](auto change) {
    saved::Bytes b = good;
    change(b);
    return b;
  };
  // Input shorter than the 24-byte header gives the derivative-state text, while a total one byte
  // off gives the malformed-state text. positions_at + 32 is the y coordinate of the second
  // sphere.
  const Case cases[] = {
      {"empty", {}, derivative},
      {"15 bytes", saved::Bytes(good.begin(), good.begin() + 15), derivative},
      {"one byte short", saved::Bytes(good.begin(), good.end() - 1), invalid_state_text},
      {"one byte long", with([](saved::Bytes& b) { b.push_back(0); }), invalid_state_text},
      {"no spheres", with([](saved::Bytes& b) { put_u64(b, 8, 0); }), invalid_state_text},
      {"lmax 0", with([](saved::Bytes& b) { put_u64(b, 0, 0); }), derivative},
      {"lmax 129", with([](saved::Bytes& b) { put_u64(b, 0, 129); }), derivative},
      {"huge sphere count", with([](saved::Bytes& b) { put_u64(b, 8, std::uint64_t{1} << 60); }),
       "invalid cluster derivative state"},
      {"k0 zero", with([](saved::Bytes& b) { put_f64(b, 16, 0.0); }), invalid_state_text},
      {"k0 NaN", with([](saved::Bytes& b) { put_f64(b, 16, std::nan("")); }), invalid_state_text},
      {"infinite position", with([&](saved::Bytes& b) { put_f64(b, positions_at + 32, INFINITY); }),
       invalid_state_text},
      {"sphere of two radii", with([&](saved::Bytes& b) { put_u64(b, second_sphere_at + 8, 2); }), nullptr},
      {"sphere of degree 2", with([&](saved::Bytes& b) { put_u64(b, second_sphere_at, 2); }), nullptr},
  };
  for (const Case& c : cases) {
    auto rebuilt = SphereClusterResidual::from_state(c.bytes);
    ASSERT_FALSE(rebuilt.ok()) << c.name;
    // A null text means only the failure itself is checked.
    if (c.text != nullptr) {
      EXPECT_EQ(rebuilt.error().message(), c.text) << c.name;
    }
  }
}

}  // namespace
}  // namespace quorix_core::cluster::spheres
