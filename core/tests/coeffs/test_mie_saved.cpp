// The saved Mie body: its layout, byte-identical round trips, derivatives
// after a restore, the malformed-state table and the fuzz properties over
// mutated bodies.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <cmath>
#include <limits>
#include <random>

#include "../../fuzz/mie_exercise.hpp"
#include "coeffs/mie/saved.hpp"
#include "mie_test_util.hpp"

namespace quorix_core::coeffs::mie {
namespace {

using quorix_core::saved::Bytes;
using quorix_core::saved::Reader;
using test::Sphere;
using test::vacuum;

// The two texts the rejection table expects: native_text where from_state fails outside the body
// (fewer than the eight bytes of the count, or a byte left over after a full body), mie_text where
// the count or the body length that follows from it is wrong.
const char* const native_text = "invalid native derivative state";
const char* const mie_text = "invalid Mie derivative state";

// Three records with one, two and three interfaces, so each layout formula below is checked at
// several n; each sphere lists one material more than it has sizes.
std::vector<MieResidual> sample_records() {
  const Material lossy{Complex(2.24, 0.3), Complex(1.0), Complex()};
  const Material chiral{Complex(2.5, 0.1), Complex(1.05, 0.01), Complex(0.2, 0.01)};
  const Material medium{Complex(1.5), Complex(1.0), Complex(0.05)};
  const Sphere spheres[] = {{{1.3}, {lossy, vacuum()}},
                            {{2.0, 5.5}, {chiral, lossy, vacuum()}},
                            {{0.4, 1.0, 7.0}, {lossy, chiral, lossy, medium}}};
  std::vector<MieResidual> out;
  for (const Sphere& s : spheres) {
    auto r = mie(3, s.sizes, s.materials);
    EXPECT_TRUE(r.ok());
    out.push_back(std::move(r->second));
  }
  return out;
}

// On a failed save the expectation is recorded and an empty body comes back, so the caller's size
// and equality checks fail instead of reading an error value.
Bytes state_of(const MieResidual& r) {
  auto state = r.save_state();
  EXPECT_TRUE(state.ok());
  return state.ok() ? std::move(*state) : Bytes{};
}

// Reads eight bytes from `at` as a little-endian word (byte at + k fills bits 8k to 8k + 7) and
// reinterprets it as a double; nothing checks bounds, so at + 8 must not exceed the size.
double f64_at(const Bytes& b, std::size_t at) {
  std::uint64_t bits = 0;
  for (std::size_t k = 0; k < 8; ++k) bits |= std::uint64_t{b[at + k]} << (8 * k);
  return std::bit_cast<double>(bits);
}

// Writes v low byte first, the inverse of f64_at, over eight bytes that must already exist.
void put_u64(Bytes& b, std::size_t at, std::uint64_t v) {
  for (std::size_t k = 0; k < 8; ++k) b[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
}

// Compares object bytes rather than values, so NaNs with the same payload count as equal while
// -0.0 and 0.0 differ, which is what a bit-for-bit derivative check needs.
template <class T>
bool same_bits(const T& a, const T& b) {
  static_assert(std::is_trivially_copyable_v<T>);
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// Save, restore, save: the same bytes, the same record, and derivatives
// equal bit for bit.
TEST(MieState, RoundTripsAreByteIdentical) {
  for (const MieResidual& record : sample_records()) {
    const std::size_t n = record.interfaces.size();
    const Bytes state = state_of(record);
    // For n = 1 this is 1232 bytes, for n = 3 it is 3328; state_size must give the same number
    // from the count alone.
    ASSERT_EQ(state.size(), 184 + 1048 * n);
    EXPECT_EQ(*saved::state_size(n), state.size());
    auto restored = MieResidual::from_state(state);
    ASSERT_TRUE(restored.ok());
    EXPECT_TRUE(*restored == record);
    EXPECT_EQ(state_of(*restored), state);

    // Layout: the count first, T last, A^-1 before it, a transfer matrix at its offset.
    EXPECT_EQ(state[0], n);
    EXPECT_EQ(f64_at(state, 120 + 1048 * n), record.coefficients[0].re);
    EXPECT_EQ(f64_at(state, 56 + 1048 * n + 48), record.inverse[3].re);
    EXPECT_EQ(f64_at(state, 56 + 56 * n + 608 + 16 * 5 + 8), record.interfaces[0].transfer[5].im);
    EXPECT_EQ(f64_at(state, 56 + 56 * n + 992 * (n - 1) + 96 + 128 * 3 + 16 * 7),
              record.interfaces[n - 1].riccati[3].d_outgoing[1].re);

    // Nonzero tangents for every interface size and for all n + 1 materials, so no size or
    // material tangent is zero.
    const std::vector<double> dx(n, 0.3);
    std::vector<Material> dm(n + 1, Material{Complex(0.1, -0.2), Complex(0.05), Complex(0.0, 0.01)});
    auto a = record.pushforward(dx, dm);
    auto b = restored->pushforward(dx, dm);
    ASSERT_TRUE(a.ok() && b.ok());
    // memcmp over the whole result: a restored record must give identical bits, not merely close
    // values.
    EXPECT_TRUE(same_bits(*a, *b));
    const Block c{Complex(0.3, 0.1), Complex(-0.2), Complex(0.0, 0.7), Complex(1.0, -0.4)};
    auto ga = record.pullback(c);
    auto gb = restored->pullback(c);
    ASSERT_TRUE(ga.ok() && gb.ok());
    EXPECT_TRUE(std::equal(ga->sizes.begin(), ga->sizes.end(), gb->sizes.begin(), same_bits<double>));
    for (auto [x, y] : {std::pair{&ga->epsilon, &gb->epsilon}, std::pair{&ga->mu, &gb->mu},
                        std::pair{&ga->kappa, &gb->kappa}})
      EXPECT_TRUE(std::equal(x->begin(), x->end(), y->begin(), same_bits<Complex>));
  }
}

// read_state takes one body and leaves what follows to the enclosing reader.
TEST(MieState, ReadStateLeavesTrailingBytes) {
  const auto records = sample_records();
  Bytes two;
  // Two bodies back to back, records[1] first, then one stray byte; each read_state call must
  // consume exactly one body, and the stray byte stays unread, whereas from_state refuses a
  // trailing byte (the 1233-byte case below).
  saved::write_state(records[1], two);
  saved::write_state(records[0], two);
  two.push_back(7);
  Reader reader(two);
  auto first = saved::read_state(reader);
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(*first == records[1]);
  auto second = saved::read_state(reader);
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(*second == records[0]);
  EXPECT_EQ(reader.remaining(), 1u);
}

TEST(MieState, RejectMalformedStates) {
  const Bytes one = state_of(sample_records()[0]);
  // 1232 is 184 + 1048 for the single-interface record.
  ASSERT_EQ(one.size(), 1232u);
  struct Case {
    const char* what;
    Bytes state;
    const char* text;
  };
  // Cases are copied from `one` and then patched by index below, so reordering this table breaks
  // its pairing with the push_back and put_u64 lines.
  std::vector<Case> cases = {
      {"empty", {}, native_text},
      {"7 bytes", Bytes(7, 0), native_text},
      {"8 zero bytes", Bytes(8, 0), mie_text},
      {"1231 of 1232", Bytes(one.begin(), one.end() - 1), mie_text},
      {"1233 bytes", one, native_text},
      {"count 2^60", one, mie_text},
      {"count 2^64 - 1", one, mie_text},
      {"count 2 with one body", one, mie_text},
      {"count 0 with a body", one, mie_text},
  };
  // A full body plus one byte is refused with native_text, unlike the truncated body, which gets
  // mie_text.
  cases[4].state.push_back(0);
  // The count is overwritten in place while the one-interface body stays, so only the count
  // disagrees with the length.
  put_u64(cases[5].state, 0, std::uint64_t{1} << 60);
  put_u64(cases[6].state, 0, ~std::uint64_t{0});
  put_u64(cases[7].state, 0, 2);
  put_u64(cases[8].state, 0, 0);
  for (const Case& c : cases) {
    auto r = MieResidual::from_state(c.state);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().kind(), ErrorKind::Invalid) << c.what;
    EXPECT_EQ(r.error().message(), c.text) << c.what;
  }
  // state_size refuses a zero count and an oversized count with the same text as from_state, and
  // for one interface gives 1232.
  EXPECT_EQ(saved::state_size(0).error().message(), mie_text);
  EXPECT_EQ(saved::state_size(std::uint64_t{1} << 60).error().message(), mie_text);
  EXPECT_EQ(saved::state_size(1).value(), 1232u);
  EXPECT_EQ(MieResidual{}.save_state().error().message(), mie_text);
}

// Values are taken as stored: a body of NaN values reads back, and only the
// derivatives see them.
TEST(MieState, NonFiniteValuesReadBack) {
  Bytes state = state_of(sample_records()[1]);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Every word after the count is overwritten: offsets divisible by 16 get NaN, the others -inf
  // (offset 8 gets -inf, 16 gets NaN); the count at offset 0 is untouched.
  for (std::size_t at = 8; at < state.size(); at += 8) {
    const auto bits = std::bit_cast<std::uint64_t>(at % 16 == 0 ? nan : -std::numeric_limits<double>::infinity());
    put_u64(state, at, bits);
  }
  auto r = MieResidual::from_state(state);
  ASSERT_TRUE(r.ok());
  // The re-save matches bit for bit, so stored values are neither canonicalised nor checked on
  // read.
  EXPECT_EQ(state_of(*r), state);
  // Two size tangents and three default materials fit this two-interface record; the derivative
  // must carry the NaNs through rather than fail.
  auto dt = r->pushforward(std::vector<double>(2, 1.0), std::vector<Material>(3));
  ASSERT_TRUE(dt.ok());
  EXPECT_TRUE(std::isnan((*dt)[0].re) || std::isnan((*dt)[0].im));
}

// Applies one to three random edits to a copy: a bit flip, a boundary word, a truncation at `at`,
// an inserted byte or a replaced byte; `at` is 0 for an empty body, so insertion and truncation
// stay in range.
Bytes mutate(Bytes state, std::mt19937_64& rng) {
  static const std::uint64_t words[] = {0, 1, 2, 3, std::uint64_t{1} << 60, ~std::uint64_t{0},
                                        std::bit_cast<std::uint64_t>(std::numeric_limits<double>::quiet_NaN()),
                                        std::bit_cast<std::uint64_t>(-0.0), std::bit_cast<std::uint64_t>(std::numeric_limits<double>::infinity())};
  const int edits = 1 + static_cast<int>(rng() % 3);
  for (int e = 0; e < edits; ++e) {
    const std::size_t at = state.empty() ? 0 : rng() % state.size();
    switch (rng() % 5) {
      case 0:
        if (!state.empty()) state[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        break;
      case 1: {  // a boundary word at a field start, the count included
        // A quarter of the time the count at offset 0 is hit, otherwise `at` rounded down to a
        // multiple of 8; the loop stops at the end, so a word near a shortened end is written only
        // in part.
        const std::size_t field = rng() % 4 == 0 ? 0 : at & ~std::size_t{7};
        const std::uint64_t w = words[rng() % std::size(words)];
        for (std::size_t k = 0; k < 8 && field + k < state.size(); ++k)
          state[field + k] = static_cast<std::uint8_t>(w >> (8 * k));
        break;
      }
      case 2:
        // `at` is below the size, so this shortens any nonempty body by at least one byte.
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

// exercise::run returns nullptr when the fuzz properties hold and a failure text otherwise; the
// unmutated seeds must pass first.
TEST(MieState, MutatedStatesHoldTheFuzzProperties) {
  std::vector<Bytes> seeds;
  for (const MieResidual& r : sample_records()) seeds.push_back(state_of(r));
  for (const Bytes& seed : seeds) ASSERT_EQ(exercise::run(seed), nullptr);
  // A fixed seed keeps the 3000 mutations, and so any failing iteration, reproducible.
  std::mt19937_64 rng(20261258);
  int accepted = 0;
  for (int i = 0; i < 3000; ++i) {
    const Bytes input = mutate(seeds[static_cast<std::size_t>(i) % seeds.size()], rng);
    const char* failure = exercise::run(input);
    ASSERT_EQ(failure, nullptr) << failure << " at iteration " << i;
    Reader reader(input);
    // read_state rather than from_state, so a valid body followed by extra bytes still counts as
    // accepted.
    accepted += saved::read_state(reader).ok();
  }
  // At least 300 accepted inputs show the mutations do not all break the body, so the accepting
  // path is exercised too.
  EXPECT_GT(accepted, 300);
}

}  // namespace
}  // namespace quorix_core::coeffs::mie
