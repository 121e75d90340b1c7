// The saved layered-cylinder body: its layout, byte-identical round trips,
// derivatives after a restore, the malformed-state table and the fuzz
// properties over mutated bodies.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <random>

#include "../../fuzz/mie_cyl_exercise.hpp"
#include "coeffs/mie_cyl/saved.hpp"
#include "mie_cyl_test_util.hpp"

namespace quorix_core::coeffs::mie_cyl {
namespace {

using quorix_core::saved::Bytes;
using quorix_core::saved::Reader;
using test::Cylinder;
using test::vacuum;

// native_text covers failures of the body as a whole: too short to read the count, or trailing
// bytes. cyl_text covers contents that read but do not describe a valid record.
const char* const native_text = "invalid native derivative state";
const char* const cyl_text = "invalid cylindrical Mie derivative state";

// The three records have orders 1, -2 and 12 and cover one, two and three interfaces (the second
// uses two, as NonFiniteValuesReadBack shows).
std::vector<MieCylResidual> sample_records() {
  const Material glass{Complex(2.25, 0.02), Complex(1.0), Complex()};
  const Material chiral{Complex(2.5, 0.1), Complex(1.05, 0.01), Complex(0.2, 0.01)};
  std::vector<MieCylResidual> out;
  out.push_back(test::record_of(1, {{1.0}, {glass, vacuum()}}, 0.3, 1.0));
  out.push_back(test::record_of(-2, test::layered_chiral(), -0.5, 1.3));
  out.push_back(test::record_of(12, {{0.4, 1.0, 6.0}, {chiral, glass, chiral, vacuum()}}, 0.9, 2.5));
  return out;
}

// A failed save is recorded as a test failure and returns empty bytes, so the caller's later
// checks still run.
Bytes state_of(const MieCylResidual& r) {
  auto state = r.save_state();
  EXPECT_TRUE(state.ok());
  return state.ok() ? std::move(*state) : Bytes{};
}

// The value is assembled from 8 bytes, least significant first, then reinterpreted. The read
// therefore does not depend on host byte order.
double f64_at(const Bytes& b, std::size_t at) {
  std::uint64_t bits = 0;
  for (std::size_t k = 0; k < 8; ++k) bits |= std::uint64_t{b[at + k]} << (8 * k);
  return std::bit_cast<double>(bits);
}

// Writes v least significant byte first, the same order f64_at reads.
void put_u64(Bytes& b, std::size_t at, std::uint64_t v) {
  for (std::size_t k = 0; k < 8; ++k) b[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
}

template <class T>
bool same_bits(const T& a, const T& b) {
  static_assert(std::is_trivially_copyable_v<T>);
  // A byte comparison treats two NaNs with the same bits as equal and keeps 0.0 and -0.0 apart,
  // unlike ==.
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

TEST(MieCylState, RoundTripsAreByteIdentical) {
  for (const MieCylResidual& record : sample_records()) {
    const std::size_t n = record.interfaces.size();
    const Bytes state = state_of(record);
    // The size is 112 bytes plus 1304 per interface: 1416 for one interface and 4024 for three.
    ASSERT_EQ(state.size(), 112 + 1304 * n);
    EXPECT_EQ(*saved::state_size(n), state.size());
    auto restored = MieCylResidual::from_state(state);
    ASSERT_TRUE(restored.ok());
    EXPECT_TRUE(*restored == record);
    // Saving the restored record must give the same bytes again, not just an equal record.
    EXPECT_EQ(state_of(*restored), state);

    // Layout: the header, T last, A^-1 before it, the core side's first
    // triple, the outer side's last triple of interface 0.
    EXPECT_EQ(state[0], n);
    std::uint64_t order = 0;
    std::memcpy(&order, state.data() + 8, 8);
    // The order field holds m + 128, so m = -2 is stored as 126 and the range [-128, 128] maps to
    // 0..256.
    EXPECT_EQ(order, static_cast<std::uint64_t>(record.m + 128));
    EXPECT_EQ(f64_at(state, 16), record.kz);
    EXPECT_EQ(f64_at(state, 24), record.k0);
    // T is the last 64 bytes. For n = 1 it starts at 1304 + 48 = 1352 and ends at 1416.
    EXPECT_EQ(f64_at(state, 1304 * n + 48), record.coefficients[0].re);
    // inverse[3].im is the 8 bytes at 1304n + 40, just before T.
    EXPECT_EQ(f64_at(state, 1304 * n - 16 + 56), record.inverse[3].im);
    // Interface 0 starts at 80 + 56n, which is 136 for one interface. The offsets below are
    // relative to it.
    const std::size_t face0 = 80 + 56 * n;
    EXPECT_EQ(f64_at(state, face0 + 112), record.interfaces[0].inner.radial[0][0]->value.re);
    EXPECT_EQ(f64_at(state, face0 + 208 + 256 + 40), record.interfaces[0].outer.radial[1][1]->second.im);
    EXPECT_EQ(f64_at(state, face0 + 512 + 256 + 256 + 120), record.interfaces[0].amplitudes[7].im);

    // The same tangents and cotangent go to both records. Bit-equal results show the restore keeps
    // everything the derivatives read.
    const std::vector<double> dr(n, 0.3);
    const std::vector<Material> dm(n + 1, Material{Complex(0.1, -0.2), Complex(0.05), Complex(0.0, 0.01)});
    auto a = record.pushforward(dr, dm, 0.2, -0.4);
    auto b = restored->pushforward(dr, dm, 0.2, -0.4);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_TRUE(same_bits(*a, *b));
    const Block c{Complex(0.3, 0.1), Complex(-0.2), Complex(0.0, 0.7), Complex(1.0, -0.4)};
    auto ga = record.pullback(c);
    auto gb = restored->pullback(c);
    ASSERT_TRUE(ga.ok() && gb.ok());
    EXPECT_TRUE(same_bits(ga->kz, gb->kz) && same_bits(ga->k0, gb->k0));
    EXPECT_TRUE(std::equal(ga->layers.radii.begin(), ga->layers.radii.end(), gb->layers.radii.begin(),
                           same_bits<double>));
    for (auto [x, y] : {std::pair{&ga->layers.epsilon, &gb->layers.epsilon},
                        std::pair{&ga->layers.mu, &gb->layers.mu}, std::pair{&ga->layers.kappa, &gb->layers.kappa}})
      EXPECT_TRUE(std::equal(x->begin(), x->end(), y->begin(), same_bits<Complex>));
  }
}

TEST(MieCylState, ReadStateLeavesTrailingBytes) {
  const auto records = sample_records();
  Bytes two;
  // write_state appends, so the bytes hold record 1, then record 0, then one stray byte.
  records[1].write_state(two);
  records[0].write_state(two);
  two.push_back(7);
  Reader reader(two);
  // read_state consumes one record and leaves the reader after it. from_state rejects leftover
  // bytes instead, as the "1417 bytes" case shows.
  auto first = MieCylResidual::read_state(reader);
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(*first == records[1]);
  auto second = MieCylResidual::read_state(reader);
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(*second == records[0]);
  EXPECT_EQ(reader.remaining(), 1u);
}

TEST(MieCylState, RejectMalformedStates) {
  const Bytes one = state_of(sample_records()[0]);
  ASSERT_EQ(one.size(), 1416u);
  struct Case {
    const char* what;
    Bytes state;
    const char* text;
  };
  std::vector<Case> cases = {
      {"empty", {}, native_text},
      {"7 bytes", Bytes(7, 0), native_text},
      {"8 zero bytes", Bytes(8, 0), cyl_text},
      {"1415 of 1416", Bytes(one.begin(), one.end() - 1), cyl_text},
      {"1417 bytes", one, native_text},
      {"n = 0", one, cyl_text},
      {"n = 2^62", one, cyl_text},
      {"n = 2 with one interface", one, cyl_text},
      {"order field 257", one, cyl_text},
      {"order field 2^64 - 1", one, cyl_text},
  };
  cases[4].state.push_back(0);
  put_u64(cases[5].state, 0, 0);
  // 2^62 interfaces would need a size past the range of 64-bit sizes. state_size rejects it too.
  put_u64(cases[6].state, 0, std::uint64_t{1} << 62);
  // The count says two interfaces, but the body is sized for one.
  put_u64(cases[7].state, 0, 2);
  put_u64(cases[8].state, 8, 257);
  // All ones as the order field is far above 256 and, as m + 128, cannot map to a valid order.
  put_u64(cases[9].state, 8, ~std::uint64_t{0});
  for (const Case& c : cases) {
    auto r = MieCylResidual::from_state(c.state);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().kind(), ErrorKind::Invalid) << c.what;
    EXPECT_EQ(r.error().message(), c.text) << c.what;
  }
  // Orders 0 and 256 (m = -128, 128) are accepted.
  for (std::uint64_t order : {0u, 256u}) {
    Bytes s = one;
    put_u64(s, 8, order);
    auto r = MieCylResidual::from_state(s);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->m, static_cast<std::int32_t>(order) - 128);
  }
  EXPECT_EQ(saved::state_size(0).error().message(), cyl_text);
  EXPECT_EQ(saved::state_size(std::uint64_t{1} << 62).error().message(), cyl_text);
  EXPECT_EQ(saved::state_size(1).value(), 1416u);
  // A default-constructed record has no interfaces and cannot be saved.
  EXPECT_EQ(MieCylResidual{}.save_state().error().message(), cyl_text);
}

// Values are taken as stored: NaN values read back, and only the
// derivatives see them.
TEST(MieCylState, NonFiniteValuesReadBack) {
  Bytes state = state_of(sample_records()[1]);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Every word from kz onward becomes NaN at offsets divisible by 16 and -infinity otherwise. The
  // count at 0 and the order at 8 are left intact.
  for (std::size_t at = 16; at < state.size(); at += 8)
    put_u64(state, at, std::bit_cast<std::uint64_t>(at % 16 == 0 ? nan : -std::numeric_limits<double>::infinity()));
  auto r = MieCylResidual::from_state(state);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(state_of(*r), state);
  // Record 1 has two interfaces, so it takes two radius tangents and three material tangents.
  auto dt = r->pushforward(std::vector<double>(2, 1.0), std::vector<Material>(3), 1.0, 0.0);
  ASSERT_TRUE(dt.ok());
  EXPECT_FALSE(numerics::is_finite((*dt)[0]));
}

Bytes mutate(Bytes state, std::mt19937_64& rng) {
  static const std::uint64_t words[] = {0, 1, 2, 3, 128, 256, 257, std::uint64_t{1} << 60, ~std::uint64_t{0},
                                        std::bit_cast<std::uint64_t>(std::numeric_limits<double>::quiet_NaN()),
                                        std::bit_cast<std::uint64_t>(std::numeric_limits<double>::infinity())};
  // One to three edits are made, each of one kind: flip a bit, write a boundary word, truncate at
  // the position, insert a random byte or overwrite a byte. An empty body uses position 0.
  const int edits = 1 + static_cast<int>(rng() % 3);
  for (int e = 0; e < edits; ++e) {
    const std::size_t at = state.empty() ? 0 : rng() % state.size();
    switch (rng() % 5) {
      case 0:
        if (!state.empty()) state[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        break;
      case 1: {  // a boundary word at a field start, the header included
        // A third of the time the word goes to the count (0) or the order (8). Otherwise it goes
        // to the 8-aligned start of the field holding the position.
        const std::size_t field = rng() % 3 == 0 ? 8 * (rng() % 2) : at & ~std::size_t{7};
        const std::uint64_t w = words[rng() % std::size(words)];
        // The write is clipped at the end of the body, so a word near a truncated end writes only
        // its leading bytes.
        for (std::size_t k = 0; k < 8 && field + k < state.size(); ++k)
          state[field + k] = static_cast<std::uint8_t>(w >> (8 * k));
        break;
      }
      case 2:
        state.resize(at);
        break;
      case 3:
        state.insert(state.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng()));
        break;
      default:
        if (!state.empty()) state[at] = static_cast<std::uint8_t>(rng());
        break;
    }
  }
  return state;
}

TEST(MieCylState, MutatedStatesHoldTheFuzzProperties) {
  std::vector<Bytes> seeds;
  for (const MieCylResidual& r : sample_records()) seeds.push_back(state_of(r));
  for (const Bytes& seed : seeds) ASSERT_EQ(exercise::run(seed), nullptr);
  std::mt19937_64 rng(20261265);
  int accepted = 0;
  for (int i = 0; i < 2000; ++i) {
    const Bytes input = mutate(seeds[static_cast<std::size_t>(i) % seeds.size()], rng);
    const char* failure = exercise::run(input);
    // exercise::run returns a failure text or nullptr, so the text is printed only when the
    // assertion fails.
    ASSERT_EQ(failure, nullptr) << failure << " at iteration " << i;
    Reader reader(input);
    accepted += MieCylResidual::read_state(reader).ok();
  }
  // Requiring over 200 of 2000 mutants to still parse makes the run cover accepted bodies as well
  // as rejections.
  EXPECT_GT(accepted, 200);
}

}  // namespace
}  // namespace quorix_core::coeffs::mie_cyl
