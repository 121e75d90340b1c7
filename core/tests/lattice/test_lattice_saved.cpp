// The saved lattice record: byte-identical round trips, its layout, the
// malformed-record table, and the fuzz properties over mutated records.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "../../fuzz/lattice_exercise.hpp"
#include "lattice/saved.hpp"
#include "lattice_test_util.hpp"

namespace quorix_core::lattice {
namespace {

using cell::BlochLattice;
using quorix_core::saved::Bytes;
using quorix_core::saved::Reader;
using test::same_bits;

// Non-finite reals for the edits below; the cases reject either one with the framing error
// wherever the record holds a real.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Byte offsets of the record.
constexpr std::size_t lattice_at = 8, reciprocal_at = 80, measure_at = 176;
// The layout these offsets imply starts with an 8-byte little-endian dimension. Nine lattice reals
// follow from byte 8, nine reciprocal reals from 80, three Bloch reals from 152, and the measure
// at 176. Each reduction is then a flag byte followed by 144 bytes (18 reals): 184 + 1 + 144 =
// 329, and 329 + 1 + 144 = 474.
constexpr std::size_t direct_flag_at = 184, reciprocal_flag_at = 329;

// Combines the shared lattice cases with three built from row vectors, one for each dimension. The
// results are dereferenced without a check, so every input here has to be a valid lattice.
std::vector<BlochLattice> sample_lattices() {
  std::vector<BlochLattice> out;
  for (const auto& c : test::lattice_cases) out.push_back(*BlochLattice::from_array(c.lattice, c.kpar, c.d));
  using Rows = std::vector<std::vector<double>>;
  out.push_back(*BlochLattice::create(Rows{{2.0}}, std::vector<double>{0.5}));
  out.push_back(*BlochLattice::create(Rows{{1, 0}, {0.9, 0.5}}, std::vector<double>{0.1, -0.2}));
  out.push_back(*BlochLattice::create(Rows{{1, 0, 0.1}, {-0.5, 0.8660254037844386, 0.1}, {-0.5, -0.8660254037844386, 0.1}},
                                      std::vector<double>{0, 1, 2}));
  return out;
}

Bytes record_of(const BlochLattice& lattice) {
  Bytes state;
  lattice.write_state(state);
  return state;
}

// Reads eight bytes at `at` as a little-endian double, with byte k giving bits 8k to 8k + 7;
// put_f64 below writes the same layout.
double f64_at(const Bytes& b, std::size_t at) {
  std::uint64_t bits = 0;
  for (std::size_t k = 0; k < 8; ++k) bits |= std::uint64_t{b[at + k]} << (8 * k);
  return std::bit_cast<double>(bits);
}

void put_f64(Bytes& b, std::size_t at, double v) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  for (std::size_t k = 0; k < 8; ++k) b[at + k] = static_cast<std::uint8_t>(bits >> (8 * k));
}

TEST(LatticeRecord, RoundTripsAreByteIdentical) {
  int reductions = 0;
  for (const BlochLattice& lattice : sample_lattices()) {
    Bytes state = record_of(lattice);
    ASSERT_EQ(state.size(), saved::record_bytes);
    // Bytes of a following record stay unread.
    state.insert(state.end(), {1, 2, 3});
    Reader reader(state);
    auto back = BlochLattice::read_state(reader);
    ASSERT_TRUE(back) << back.error().text();
    // Exactly the three appended bytes remain, so the reader consumed record_bytes and nothing
    // more.
    EXPECT_EQ(reader.remaining(), 3u);
    EXPECT_TRUE(same_bits(*back, lattice));
    // With the extra bytes dropped, the original record remains, and rewriting the read lattice
    // must reproduce it byte for byte.
    state.resize(saved::record_bytes);
    EXPECT_EQ(record_of(*back), state);
    reductions += lattice.direct_reduction.has_value() + lattice.reciprocal_reduction.has_value();
  }
  // Requires at least ten stored reductions across the samples, so the flag-1 path with real data
  // is read back and not only empty blocks.
  EXPECT_GE(reductions, 10);
}

TEST(LatticeRecord, PitchTwoLayout) {
  // A line of pitch 2 with Bloch component 0.5.
  const Bytes state = record_of(*BlochLattice::from_array({{{2, 0, 0}, {}, {}}}, {0.5, 0, 0}, 1));
  ASSERT_EQ(state.size(), 474u);
  // The low byte of the 8-byte dimension, 1.
  EXPECT_EQ(state[0], 1);
  EXPECT_EQ(f64_at(state, lattice_at), 2.0);
  EXPECT_EQ(f64_at(state, reciprocal_at), M_PI);
  // Reciprocal entries 4 and 8 are the unused diagonal, and they hold 2 pi rather than zero.
  EXPECT_EQ(f64_at(state, reciprocal_at + 32), geometry::two_pi);
  EXPECT_EQ(f64_at(state, reciprocal_at + 64), geometry::two_pi);
  // Offset 152 is kpar[0].
  EXPECT_EQ(f64_at(state, 152), 0.5);
  EXPECT_EQ(f64_at(state, measure_at), 2.0);
  EXPECT_EQ(state[direct_flag_at], 0);
  EXPECT_EQ(state[reciprocal_flag_at], 0);
  // With both flags 0, every byte of the first reduction block is zero, up to the second flag.
  for (std::size_t at = direct_flag_at + 1; at < direct_flag_at + 145; ++at) EXPECT_EQ(state[at], 0);
}

TEST(LatticeRecord, MalformedRecords) {
  const std::string framing = "invalid native derivative state";
  const std::string geometry = "invalid saved lattice geometry";
  // The worked example: both flags 1, so that flag-0 edits have reals to drop.
  const Bytes good = record_of(*BlochLattice::from_array({{{1, 0, 0}, {0.9, 0.5, 0}, {}}}, {}, 2));
  ASSERT_EQ(good[direct_flag_at], 1);
  ASSERT_EQ(good[reciprocal_flag_at], 1);
  struct Case {
    const char* what;
    std::function<void(Bytes&)> edit;
    std::string expected;  // empty: accepted
  };
  const Case cases[] = {
      {"dim 4", [](Bytes& b) { b[0] = 4; }, geometry},
      {"dim 0", [](Bytes& b) { b[0] = 0; }, geometry},
      {"dim 2^32 + 2", [](Bytes& b) { b[4] = 1; }, geometry},
      {"empty", [](Bytes& b) { b.clear(); }, framing},
      {"seven bytes", [](Bytes& b) { b.resize(7); }, framing},
      {"cut after 200 bytes", [](Bytes& b) { b.resize(200); }, framing},
      {"cut inside the last real", [](Bytes& b) { b.resize(473); }, framing},
      {"cut after the first flag", [](Bytes& b) { b.resize(direct_flag_at + 1); }, framing},
      {"cut before the second flag", [](Bytes& b) { b.resize(reciprocal_flag_at); }, framing},
      {"direct flag 2", [](Bytes& b) { b[direct_flag_at] = 2; }, geometry},
      {"reciprocal flag 255", [](Bytes& b) { b[reciprocal_flag_at] = 255; }, geometry},
      {"flag 0 drops finite reals", [](Bytes& b) { b[direct_flag_at] = 0; }, ""},
      {"flag 0 over a NaN",
       [](Bytes& b) {
         b[reciprocal_flag_at] = 0;
         // Writes NaN into the twelfth real (8 * 11 past the flag) of the reciprocal block. Reals
         // after a 0 flag are dropped, yet they are still checked for finiteness.
         put_f64(b, reciprocal_flag_at + 1 + 8 * 11, nan);
       },
       framing},
      {"measure -1", [](Bytes& b) { put_f64(b, measure_at, -1); }, geometry},
      {"measure -0", [](Bytes& b) { put_f64(b, measure_at, -0.0); }, geometry},
      {"measure +inf", [](Bytes& b) { put_f64(b, measure_at, inf); }, framing},
      {"measure NaN", [](Bytes& b) { put_f64(b, measure_at, nan); }, framing},
      {"NaN outside the block", [](Bytes& b) { put_f64(b, lattice_at + 8 * 8, nan); }, framing},
      {"infinite Bloch component", [](Bytes& b) { put_f64(b, 152 + 16, -inf); }, framing},
      {"unchecked geometry", [](Bytes& b) { put_f64(b, reciprocal_at, 1e300); }, ""},
      // The order of the checks: dim first, then every real, then measure,
      // then the reductions.
      {"dim 4 before a NaN", [](Bytes& b) { b[0] = 4; put_f64(b, lattice_at, nan); }, geometry},
      {"NaN before measure -1",
       [](Bytes& b) {
         put_f64(b, lattice_at, nan);
         put_f64(b, measure_at, -1);
       },
       framing},
      {"measure -1 before flag 2",
       [](Bytes& b) {
         put_f64(b, measure_at, -1);
         b[direct_flag_at] = 2;
       },
       geometry},
  };
  // An accepted edit must also leave the reader at the end, which shows that a 0 flag still
  // consumes its 144 bytes.
  for (const auto& c : cases) {
    Bytes state = good;
    c.edit(state);
    Reader reader(state);
    auto lattice = BlochLattice::read_state(reader);
    if (c.expected.empty()) {
      ASSERT_TRUE(lattice) << c.what << ": " << lattice.error().text();
      EXPECT_EQ(reader.remaining(), 0u) << c.what;
    } else {
      ASSERT_FALSE(lattice) << c.what;
      EXPECT_EQ(lattice.error(), Error::invalid(c.expected)) << c.what;
    }
  }
  // Clearing only the direct flag drops that reduction and keeps the reciprocal one.
  Bytes dropped = good;
  dropped[direct_flag_at] = 0;
  Reader reader(dropped);
  auto lattice = BlochLattice::read_state(reader);
  ASSERT_TRUE(lattice);
  EXPECT_FALSE(lattice->direct_reduction);
  EXPECT_TRUE(lattice->reciprocal_reduction);
  // The geometry wording is the error saved::invalid() returns.
  EXPECT_EQ(saved::invalid(), Error::invalid("invalid saved lattice geometry"));
}

// Works on its own copy and applies one to three edits. An edit flips a bit, writes a boundary
// real at a field start or up to two reals past it, truncates, puts a byte from 0 to 4 at the
// dimension or a flag, or inserts a random byte. Edits stop once the record is empty.
Bytes mutate(Bytes state, std::mt19937_64& rng) {
  static const double reals[] = {0.0, -0.0, -1.0, 1e308, 5e-324, nan, inf, -inf};
  static const std::size_t fields[] = {0, lattice_at, reciprocal_at, 152, measure_at, direct_flag_at,
                                       direct_flag_at + 1, reciprocal_flag_at, reciprocal_flag_at + 1};
  const int edits = 1 + static_cast<int>(rng() % 3);
  for (int e = 0; e < edits && !state.empty(); ++e) {
    // Drawn once per edit and used by the bit flip, the truncation and the insertion; a cut at 0
    // empties the record.
    const std::size_t at = rng() % state.size();
    switch (rng() % 5) {
      case 0:
        state[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        break;
      case 1: {  // a boundary real at the start of a field
        // The write is skipped when the real would run past a truncated record.
        const std::size_t field = fields[rng() % std::size(fields)] + 8 * (rng() % 3);
        if (field + 8 <= state.size()) put_f64(state, field, reals[rng() % std::size(reals)]);
        break;
      }
      case 2:
        state.resize(at);
        break;
      case 3:  // a small byte at a flag or the dimension
        // The index is taken modulo the current size, so a shortened record still gets an in-range
        // byte.
        state[std::vector<std::size_t>{0, direct_flag_at, reciprocal_flag_at}[rng() % 3] % state.size()] =
            static_cast<std::uint8_t>(rng() % 5);
        break;
      default:
        state.insert(state.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng()));
        break;
    }
  }
  return state;
}

TEST(LatticeRecord, MutatedRecordsHoldTheFuzzProperties) {
  std::vector<Bytes> seeds;
  for (const BlochLattice& lattice : sample_lattices()) seeds.push_back(record_of(lattice));
  // exercise::run returns null when its properties hold and a message otherwise; every unmutated
  // seed has to pass before any mutation is tried.
  for (const Bytes& seed : seeds) ASSERT_EQ(exercise::run(seed), nullptr);
  // A fixed seed makes the 20000 mutations the same on every run.
  std::mt19937_64 rng(20261213);
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    const Bytes input = mutate(seeds[static_cast<std::size_t>(i) % seeds.size()], rng);
    const char* failure = exercise::run(input);
    ASSERT_EQ(failure, nullptr) << failure << " at iteration " << i;
    Reader reader(input);
    accepted += BlochLattice::read_state(reader).ok();
  }
  // Requiring more than 1000 accepted inputs shows that many mutations stay readable, so the
  // properties are exercised on accepted records as well as on rejected ones.
  EXPECT_GT(accepted, 1000);
}

}  // namespace
}  // namespace quorix_core::lattice
