// Saved states of channel records: sizes, byte-exact round trips and
// malformed states.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>

#include "channel_test_util.hpp"

namespace quorix_core::channels::test {
namespace {

// The text every structural failure in decoding is expected to give.
const char* const invalid_text = "invalid native derivative state";

// Builds a sphere record with two positions, three channels and slightly lossy equal ks. It moves
// mode 3 to position 1 so that a nonzero position index is saved.
SphericalChannelsResidual sphere_record(bool helicity, bool fixed_q) {
  basis::SwBasis b = sphere_basis(2, {{0.1, 0.2, 0.3}, {-0.4, 0.5, 0.6}});
  b.modes[3].index = 1;
  auto r = spherical_channels(b, {Complex{1.2, 0.1}, Complex{1.2, 0.1}}, {{0.1, 0.2}, {-0.3, 0.4}, {0.0, 0.0}},
                              {0, 1, 1}, 0.75, helicity, fixed_q);
  EXPECT_TRUE(r.ok());
  return std::move(r->second);
}

// The two ks differ here, which a cylinder record accepts in the helicity basis.
CylindricalChannelsResidual cylinder_record(bool fixed_q) {
  auto r = cylindrical_channels(cylinder_basis(0.2, 2, {{0.1, 0.2, 0.3}}), {Complex{1.2, 0.1}, Complex{1.5, 0.0}},
                                {{0.2, 0.4}, {0.2, -0.6}}, {1, 0}, 1.25, true, fixed_q);
  EXPECT_TRUE(r.ok());
  return std::move(r->second);
}

// Writes the double's bits least significant byte first, matching the layout the state is read
// with.
void put_f64(saved::Bytes& bytes, std::size_t at, double v) {
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
  for (std::size_t i = 0; i < 8; ++i) bytes[at + i] = std::uint8_t(bits >> (8 * i));
}

TEST(ChannelState, SphereRoundTrip) {
  for (bool helicity : {true, false})
    for (bool fixed_q : {false, true}) {
      const SphericalChannelsResidual rec = sphere_record(helicity, fixed_q);
      auto bytes = rec.save_state();
      ASSERT_TRUE(bytes.ok());
      const std::size_t m = rec.basis.modes.size(), p = rec.basis.positions.size(), c = rec.q.size();
      // The size is 16 header bytes, 17 per mode, 24 per position, 32 for the two complex ks, 8
      // for the channel count, 17 per channel, 8 for the measure and one flag byte. The fixed
      // parts sum to 16 + 32 + 8 + 8 + 1 = 65.
      EXPECT_EQ(bytes->size(), 65 + 17 * m + 24 * p + 17 * c);
      // The last byte packs fixed_q as bit 1 and helicity as bit 0.
      EXPECT_EQ(bytes->back(), std::uint8_t((fixed_q ? 2 : 0) + (helicity ? 1 : 0)));
      auto back = SphericalChannelsResidual::from_state(*bytes);
      ASSERT_TRUE(back.ok()) << back.error().message();
      EXPECT_EQ(*back, rec);
      // Saving the restored record must reproduce the bytes exactly, not just an equal record.
      EXPECT_EQ(*back->save_state(), *bytes);
    }
}

TEST(ChannelState, CylinderRoundTrip) {
  for (bool fixed_q : {false, true}) {
    const CylindricalChannelsResidual rec = cylinder_record(fixed_q);
    auto bytes = rec.save_state();
    ASSERT_TRUE(bytes.ok());
    const std::size_t m = rec.basis.modes.size(), p = rec.basis.positions.size(), c = rec.q.size();
    EXPECT_EQ(bytes->size(), 65 + 21 * m + 24 * p + 17 * c);
    // Unequal ks restore: cylinders skip the parity check.
    auto back = CylindricalChannelsResidual::from_state(*bytes);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, rec);
    EXPECT_EQ(*back->save_state(), *bytes);
  }
}

TEST(ChannelState, MalformedStates) {
  const SphericalChannelsResidual rec = sphere_record(true, false);
  const saved::Bytes sphere = *rec.save_state();
  const saved::Bytes cylinder = *cylinder_record(false).save_state();
  auto sphere_error = [](const saved::Bytes& b) {
    auto r = SphericalChannelsResidual::from_state(b);
    return r.ok() ? Error::invalid("accepted") : r.error();
  };
  auto cylinder_error = [](const saved::Bytes& b) {
    auto r = CylindricalChannelsResidual::from_state(b);
    return r.ok() ? Error::invalid("accepted") : r.error();
  };
  // Every truncation and one extra byte.
  for (std::size_t n = 0; n < sphere.size(); ++n) {
    saved::Bytes cut(sphere.begin(), sphere.begin() + std::ptrdiff_t(n));
    EXPECT_EQ(sphere_error(cut).kind(), ErrorKind::Invalid) << n;
  }
  for (std::size_t n = 0; n < cylinder.size(); ++n) {
    saved::Bytes cut(cylinder.begin(), cylinder.begin() + std::ptrdiff_t(n));
    EXPECT_EQ(cylinder_error(cut).kind(), ErrorKind::Invalid) << n;
  }
  saved::Bytes longer = sphere;
  longer.push_back(0);
  EXPECT_TRUE(error_is(sphere_error(longer), ErrorKind::Invalid, invalid_text));
  longer = cylinder;
  longer.push_back(0);
  EXPECT_TRUE(error_is(cylinder_error(longer), ErrorKind::Invalid, invalid_text));
  // Flags out of range.
  saved::Bytes flags = sphere;
  // Sphere flags stop at 3, so 4 is invalid. The cylinder state already rejects 2.
  flags.back() = 4;
  EXPECT_TRUE(error_is(sphere_error(flags), ErrorKind::Invalid, invalid_text));
  flags = cylinder;
  flags.back() = 2;
  EXPECT_TRUE(error_is(cylinder_error(flags), ErrorKind::Invalid, invalid_text));

  // Offsets of the channel body of the sphere state.
  const std::size_t m = rec.basis.modes.size(), p = rec.basis.positions.size();
  // The body starts at the two ks. After them come the channel count, then 17 bytes per channel:
  // qx, qy and a polarization byte. The measure follows the three channels.
  const std::size_t body = 16 + 17 * m + 24 * p;
  const std::size_t count_at = body + 32;
  const std::size_t measure_at = count_at + 8 + 17 * 3;
  // A channel count too large for the bytes, and one too small.
  for (std::uint64_t c : {std::uint64_t{1} << 62, std::uint64_t{4}, std::uint64_t{2}, ~std::uint64_t{0}}) {
    saved::Bytes b = sphere;
    for (std::size_t i = 0; i < 8; ++i) b[count_at + i] = std::uint8_t(c >> (8 * i));
    EXPECT_TRUE(error_is(sphere_error(b), ErrorKind::Invalid, invalid_text)) << c;
  }
  // Invalid channel data gives the validation texts.
  struct Mutation {
    std::size_t at;
    double value;
    const char* text;
  };
  const Mutation mutations[] = {
      {measure_at, 0.0, channels_text},
      {measure_at, -1.0, channels_text},
      {count_at + 8, std::nan(""), channels_text},
  };
  for (const Mutation& mu : mutations) {
    saved::Bytes b = sphere;
    put_f64(b, mu.at, mu.value);
    EXPECT_TRUE(error_is(sphere_error(b), ErrorKind::Invalid, mu.text)) << mu.at;
  }
  saved::Bytes pol = sphere;
  // The first channel's polarization byte, after its two doubles.
  pol[count_at + 8 + 16] = 2;
  EXPECT_TRUE(error_is(sphere_error(pol), ErrorKind::Invalid, channels_text));
  // Parity flag with unequal ks.
  saved::Bytes parity = sphere;
  // Overwrites the first wavenumber's real part, so the two ks differ. That is rejected with flags
  // 0 (parity basis) but accepted with flags 1 (helicity).
  put_f64(parity, body, 1.3);
  parity.back() = 0;
  EXPECT_TRUE(error_is(sphere_error(parity), ErrorKind::Invalid, parity_text));
  parity.back() = 1;
  EXPECT_TRUE(SphericalChannelsResidual::from_state(parity).ok());
  // Basis errors pass through.
  saved::Bytes mode = sphere;
  mode[8 + 8] = 0;  // l = 0 in the first mode record
  EXPECT_TRUE(error_is(sphere_error(mode), ErrorKind::Invalid, "invalid spherical mode"));
}

}  // namespace
}  // namespace quorix_core::channels::test

#include "../../fuzz/channels_exercise.hpp"

namespace quorix_core::channels::test {
namespace {

// The fuzz properties over every truncation and single-byte change of valid states.
TEST(ChannelState, FuzzPropertiesOverMutations) {
  // exercise::run returns nullptr when all properties hold, else a failure text. Each state is
  // checked whole, at every truncated length and with each byte set to 0, 1, 0x7f and 0xff.
  std::vector<saved::Bytes> states = {*sphere_record(true, false).save_state(), *sphere_record(false, true).save_state(),
                                      *cylinder_record(true).save_state()};
  for (const saved::Bytes& state : states) {
    ASSERT_EQ(exercise::run(state), nullptr);
    for (std::size_t n = 0; n < state.size(); ++n) {
      saved::Bytes cut(state.begin(), state.begin() + std::ptrdiff_t(n));
      const char* f = exercise::run(cut);
      ASSERT_EQ(f, nullptr) << f << " at length " << n;
      for (std::uint8_t v : {std::uint8_t(0), std::uint8_t(1), std::uint8_t(0x7f), std::uint8_t(0xff)}) {
        saved::Bytes changed = state;
        changed[n] = v;
        f = exercise::run(changed);
        ASSERT_EQ(f, nullptr) << f << " at byte " << n << " = " << int(v);
      }
    }
  }
}

}  // namespace
}  // namespace quorix_core::channels::test
