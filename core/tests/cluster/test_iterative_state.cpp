/*
 * Checks the byte state of an IterativeResidual. It covers the state's size formula, a save and
 * rebuild that reproduces both the bytes and the derivatives, and the rejection of malformed or
 * altered states. The tests patch values at fixed byte offsets of a saved two-sphere state. They
 * expect invalid_state_text for structural or geometric faults and the solver's options text when
 * both tolerances are zero. A last test shows read_matrix returns stored values without filtering.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "cluster/iterative/residual.hpp"
#include "cluster/iterative/saved.hpp"
#include "cluster/iterative_test_util.hpp"

namespace quorix_core::cluster::iterative {
namespace {

using linalg::testing::bitwise_equal;
using linalg::testing::random_matrix;
using spheres::testing::Spheres;
using testing::options;

// Returned for every structural fault, including geometry the cluster constructor would refuse.
constexpr const char* invalid_state_text = "invalid native derivative state";
constexpr const char* options_text =
    "GMRES needs finite nonnegative tolerances, a positive tolerance, restart and iteration limit";

IterativeResidual record(const Spheres& s, std::size_t columns) {
  SharedCluster c = testing::cluster(s);
  Matrix inc = random_matrix(c->dimension(), columns, 7);
  auto solved = c->solve(view(inc), options(1e-11, 1e-14, 20, 200));
  EXPECT_TRUE(solved.ok());
  return IterativeResidual(std::move(inc), std::move(solved->x), std::move(solved->convergence), std::move(c),
                           options(1e-11, 1e-14, 20, 200));
}

// Both helpers overwrite eight bytes at offset, in host byte order.
void put_u64(saved::Bytes& state, std::size_t offset, std::uint64_t v) { std::memcpy(&state[offset], &v, 8); }
void put_f64(saved::Bytes& state, std::size_t offset, double v) { std::memcpy(&state[offset], &v, 8); }

TEST(IterativeState, SizeFollowsTheLayout) {
  // For lmax 1, one sphere and one column: modes = 2·1·3 = 6, so the size is 64 + 1264 + 32·6 + 24
  // = 1544.
  EXPECT_EQ(*IterativeResidual::state_size(1, 1, 1), 1544u);
  for (std::uint32_t lmax : {1u, 3u, 128u}) {
    for (std::uint64_t s : {1u, 7u}) {
      for (std::uint64_t c : {1u, 9u}) {
        const std::uint64_t modes = 2 * std::uint64_t{lmax} * (lmax + 2);
        // Layout: 64 header bytes, then 1232·lmax + 32 per sphere, 32 bytes per mode per sphere
        // per column, and 24 per column.
        EXPECT_EQ(*IterativeResidual::state_size(lmax, s, c), 64 + s * (1232 * lmax + 32) + 32 * modes * s * c + 24 * c);
      }
    }
  }
  // The invalid cases are lmax out of range, zero spheres or columns, and counts large enough for
  // the formula to overflow 64 bits (for example 2^56 spheres times 1264 bytes).
  const struct {
    std::uint32_t lmax;
    std::uint64_t spheres, columns;
  } invalid[] = {{0, 1, 1}, {129, 1, 1}, {1, 0, 1}, {1, 1, 0}, {1, std::uint64_t{1} << 56, 1},
                 {128, std::uint64_t{1} << 40, std::uint64_t{1} << 40}};
  for (const auto& c : invalid) {
    auto size = IterativeResidual::state_size(c.lmax, c.spheres, c.columns);
    ASSERT_FALSE(size.ok());
    EXPECT_EQ(size.error().text(), invalid_state_text);
  }
}

TEST(IterativeState, RoundTripIsByteExactWithEqualDerivatives) {
  const Spheres s = testing::five_spheres(2);
  const IterativeResidual r = record(s, 2);
  auto state = r.save_state();
  ASSERT_TRUE(state.ok());
  ASSERT_EQ(state->size(), *IterativeResidual::state_size(2, 5, 2));
  auto rebuilt = IterativeResidual::from_state(*state);
  ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().text();
  // The rebuilt record owns a separate cluster, yet saving it again gives the same bytes.
  EXPECT_NE(rebuilt->cluster().get(), r.cluster().get());
  auto again = rebuilt->save_state();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *state);

  const std::size_t count = s.radii.size();
  std::vector<double> dr(count, 0.1);
  std::vector<Complex> de(count, Complex{0.05, -0.02});
  std::vector<Position> dp(count);
  for (std::size_t j = 0; j < count; ++j) dp[j] = Position{0.1 * double(j), 0.2, -0.1};
  const Matrix dinc = random_matrix(s.n(), 2, 5);
  auto a = r.pushforward(dr, de, dp, view(dinc), 0.2);
  auto b = rebuilt->pushforward(dr, de, dp, view(dinc), 0.2);
  ASSERT_TRUE(a.ok() && b.ok());
  // Derivatives of the rebuilt record must match the original bit for bit.
  EXPECT_TRUE(bitwise_equal(a->x, b->x));
  EXPECT_EQ(a->convergence, b->convergence);
  const Matrix c = random_matrix(s.n(), 2, 6);
  auto ga = r.pullback(view(c));
  auto gb = rebuilt->pullback(view(c));
  ASSERT_TRUE(ga.ok() && gb.ok());
  EXPECT_TRUE(bitwise_equal(ga->incident, gb->incident));
  EXPECT_EQ(ga->gradient.k0, gb->gradient.k0);
  EXPECT_EQ(ga->gradient.radii, gb->gradient.radii);
  EXPECT_EQ(ga->gradient.positions, gb->gradient.positions);
}

TEST(IterativeState, MalformedStatesAreRejected) {
  const IterativeResidual r = record(testing::two_spheres(1), 1);
  const saved::Bytes good = *r.save_state();
  std::vector<saved::Bytes> bad;
  // Variants: one byte added, the last byte dropped, only 23 bytes kept, and an empty state.
  saved::Bytes longer = good;
  longer.push_back(0);
  bad.push_back(longer);
  bad.push_back(saved::Bytes(good.begin(), good.end() - 1));
  bad.push_back(saved::Bytes(good.begin(), good.begin() + 23));
  bad.push_back({});
  // lmax 0 and 129 are out of range, and 2^32 does not fit 32 bits. lmax 2 is valid but no longer
  // matches this lmax 1 state's size.
  for (std::uint64_t lmax : {std::uint64_t{0}, std::uint64_t{129}, std::uint64_t{1} << 32, std::uint64_t{2}}) {
    saved::Bytes b = good;
    put_u64(b, 0, lmax);
    bad.push_back(b);
  }
  for (std::size_t offset : {8u, 16u}) {
    saved::Bytes b = good;
    // A zero in the eight-byte field at 8 or at 16 is rejected.
    put_u64(b, offset, 0);
    bad.push_back(b);
  }
  for (const saved::Bytes& b : bad) {
    auto rebuilt = IterativeResidual::from_state(b);
    ASSERT_FALSE(rebuilt.ok()) << b.size();
    EXPECT_EQ(rebuilt.error().text(), invalid_state_text) << b.size();
  }
  saved::Bytes no_tolerance = good;
  put_f64(no_tolerance, 32, 0.0);
  put_f64(no_tolerance, 40, 0.0);
  auto rebuilt = IterativeResidual::from_state(no_tolerance);
  ASSERT_FALSE(rebuilt.ok());
  // Zeroing both tolerances passes the structural checks, then fails as options with the solver's
  // own text.
  EXPECT_EQ(rebuilt.error().text(), options_text);
  // rtol at offset 32, atol at 40.
  saved::Bytes swapped = good;
  put_f64(swapped, 32, 0.0);
  auto only_atol = IterativeResidual::from_state(swapped);
  ASSERT_TRUE(only_atol.ok());
  // rtol zero alone is accepted, and both tolerances are restored as stored.
  EXPECT_EQ(only_atol->options().rtol, 0.0);
  EXPECT_EQ(only_atol->options().atol, 1e-14);
}

TEST(IterativeState, GeometryTheConstructorRefusesIsRefused) {
  const IterativeResidual r = record(testing::two_spheres(1), 1);
  const saved::Bytes good = *r.save_state();
  const double nan = std::nan("");
  // k0 at offset 24, the two radii at 64 and 72, the positions from 80 on.
  struct Patch {
    std::size_t offset;
    double value;
  };
  // Each patch must be refused: zero, NaN or negative k0; a NaN, zero or infinite radius; a NaN or
  // infinite coordinate; coincident spheres; touching spheres.
  const std::vector<std::vector<Patch>> patches = {
      {{24, 0.0}}, {{24, nan}}, {{24, -1.0}}, {{64, nan}}, {{72, 0.0}}, {{72, INFINITY}}, {{80, nan}},
      {{104, INFINITY}},
      // Both spheres at the origin.
      {{80, 0.0}, {88, 0.0}, {96, 0.0}, {104, 0.0}, {112, 0.0}, {120, 0.0}},
      // Touching: centres 1 apart, radii 0.5 each.
      {{64, 0.5}, {72, 0.5}, {80, 0.0}, {88, 0.0}, {96, 0.0}, {104, 0.0}, {112, 0.0}, {120, 1.0}},
  };
  for (std::size_t k = 0; k < patches.size(); ++k) {
    saved::Bytes b = good;
    for (const Patch& p : patches[k]) put_f64(b, p.offset, p.value);
    auto rebuilt = IterativeResidual::from_state(b);
    ASSERT_FALSE(rebuilt.ok()) << k;
    EXPECT_EQ(rebuilt.error().text(), invalid_state_text) << k;
  }
  // Apart by just more than the radii: accepted.
  saved::Bytes apart = good;
  for (const Patch& p : std::vector<Patch>{
           {64, 0.5}, {72, 0.5}, {80, 0.0}, {88, 0.0}, {96, 0.0}, {104, 0.0}, {112, 0.0}, {120, 1.0 + 1e-12}}) {
    put_f64(apart, p.offset, p.value);
  }
  // The separation check is strict: a gap of 1e-12 beyond the sum of the radii passes, while exact
  // touching fails.
  EXPECT_TRUE(IterativeResidual::from_state(apart).ok());
}

TEST(IterativeState, ReadMatrixTakesRawValues) {
  saved::Bytes bytes;
  quorix_core::saved::write_complex(bytes, {1.5, INFINITY});
  quorix_core::saved::write_complex(bytes, {std::nan(""), -2.0});
  saved::Reader reader(bytes);
  // Two complex values of 16 bytes each are read as stored, so INFINITY and NaN survive and the
  // reader ends empty.
  auto m = saved::read_matrix(reader, 2, 1);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ((*m)(0, 0).im, INFINITY);
  EXPECT_TRUE(std::isnan((*m)(1, 0).re));
  EXPECT_EQ(reader.remaining(), 0u);
  saved::Reader short_reader(std::span<const std::uint8_t>(bytes.data(), 31));
  // With only 31 of the 32 bytes, the read fails.
  EXPECT_FALSE(saved::read_matrix(short_reader, 2, 1).ok());
}

}  // namespace
}  // namespace quorix_core::cluster::iterative
