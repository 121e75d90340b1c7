/*
 * Checks the byte state of ExpansionResidual. state_size gives the length from the mode and
 * position counts of both bases, and save_state and write_state produce bytes of that length.
 * from_state rebuilds a record whose bytes, value, pushforward and pullback match the original
 * bitwise. The layout the tests edit has, per basis, a u64 mode count, 17 bytes per mode, a u64
 * position count and 24 bytes per position. It ends with 32 bytes of wavenumbers, a singular byte
 * and a helicity byte. Malformed states are refused with an Invalid error.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "saved.hpp"
#include "sw/expansion.hpp"
#include "sw/expansion_test_util.hpp"

namespace quorix_core::sw::expansion {
namespace {

using namespace test;
using Bytes = saved::Bytes;

const std::string invalid_state = "invalid native derivative state";

// The destination has 3 positions. The source has 4, because the extra position carries no modes.
ExpansionResidual record_of(const Wavenumbers& ks, bool helicity, bool singular) {
  const SwBasis destination = mixed_basis(81, {{0.1, -0.4, 0.9}, {-1.2, 0.3, 0.2}, {0.7, 1.1, -0.6}}, 5);
  SwBasis source = mixed_basis(82, {{1.3, 0.2, -0.1}, {-0.3, -1.0, 0.4}, {0.7, 1.1, -0.6}}, 4);
  source.positions.push_back({9.0, 9.0, 9.0});  // a position without modes is saved too
  return *ExpansionResidual::prepare(destination, source, ks, helicity, singular);
}

// Writes least significant byte first, at byte offset at.
void put_u64(Bytes& b, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// Stores the bit pattern of the double.
void put_f64(Bytes& b, std::size_t at, double v) { put_u64(b, at, std::bit_cast<std::uint64_t>(v)); }

TEST(ExpansionState, HasTheSizeOfItsCountsAndRestoresBitwise) {
  // For 5 destination modes and 3 positions this is 16 + 85 + 72, plus the source's share, plus 34
  // trailing bytes.
  EXPECT_EQ(*ExpansionResidual::state_size(5, 3, 7, 2), (16 + 17 * 5 + 24 * 3) + (16 + 17 * 7 + 24 * 2) + 34u);
  // Empty bases leave two count pairs, 16 + 16, plus 34 trailing bytes.
  EXPECT_EQ(*ExpansionResidual::state_size(0, 0, 0, 0), 66u);
  // huge * 17 still fits but adding the fixed bytes overflows, huge * 24 overflows, and the two
  // halves overflow only when summed. All three are refused.
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max() / 17;
  for (const auto& size : {ExpansionResidual::state_size(huge, 0, 0, 0), ExpansionResidual::state_size(0, 0, 0, huge),
                           ExpansionResidual::state_size(huge / 2, 0, huge / 2, 0)}) {
    ASSERT_FALSE(size.ok());
    EXPECT_EQ(size.error().message(), invalid_state);
  }

  struct Case {
    Wavenumbers ks;
    bool helicity, singular;
  };
  // The imaginary parts 0.0 and -0.0 compare equal but differ in bits, so the bitwise comparisons
  // below require the sign to survive.
  const Wavenumbers unequal = {Complex{1.7, 0.1}, Complex{2.3, -0.2}}, equal = {Complex{1.3, 0.0}, Complex{1.3, -0.0}};
  for (const Case& c : {Case{unequal, true, false}, Case{unequal, true, true}, Case{equal, false, true}}) {
    const ExpansionResidual a = record_of(c.ks, c.helicity, c.singular);
    const Bytes state = *a.save_state();
    // Counts 3 destination positions and 4 source positions, including the one without modes.
    ASSERT_EQ(state.size(), *ExpansionResidual::state_size(a.destination().modes.size(), 3,
                                                           a.source().modes.size(), 4));
    EXPECT_EQ(state[state.size() - 2], c.singular ? 1 : 0);
    EXPECT_EQ(state.back(), c.helicity ? 1 : 0);
    // write_state appends to what the buffer holds.
    Bytes appended = {7, 8, 9};
    a.write_state(appended);
    // The three bytes already held stay in front, followed by exactly the saved state.
    EXPECT_EQ(Bytes(appended.begin() + 3, appended.end()), state);

    const Result<ExpansionResidual> b = ExpansionResidual::from_state(state);
    ASSERT_TRUE(b.ok()) << b.error().text();
    EXPECT_EQ(*b->save_state(), state);
    EXPECT_EQ(b->destination(), a.destination());
    EXPECT_EQ(b->source(), a.source());
    EXPECT_EQ(b->blocks().size(), a.blocks().size());
    EXPECT_TRUE(same_bits(*b->value(), *a.value()));
    const std::vector<Position> dr = random_positions(3, 91), ds = random_positions(4, 92);
    const Wavenumbers dks = c.helicity ? Wavenumbers{Complex{0.1, 0.2}, Complex{-0.3, 0.4}}
                                       : Wavenumbers{Complex{0.1, 0.2}, Complex{0.1, 0.2}};
    EXPECT_TRUE(same_bits(*b->pushforward(dr, ds, dks), *a.pushforward(dr, ds, dks)));
    const Matrix g = random_matrix(a.destination().modes.size(), a.source().modes.size(), 93);
    EXPECT_TRUE(same_bits(*b->pullback(g), *a.pullback(g)));
  }
}

TEST(ExpansionState, RefusesMalformedStates) {
  const ExpansionResidual a = record_of({Complex{1.7, 0.1}, Complex{2.3, -0.2}}, true, true);
  const Bytes state = *a.save_state();
  const std::size_t nd = a.destination().modes.size();
  // Offset of the source section: past the destination's two counts, its modes and its 3
  // positions.
  const std::size_t source_at = 16 + 17 * nd + 24 * 3;
  // Offset of the wavenumbers, 34 bytes before the end.
  const std::size_t ks_at = state.size() - 34;
  const auto edit = [&](const std::function<void(Bytes&)>& change) {
    Bytes b = state;
    change(b);
    return b;
  };
  const std::string finite = "medium wavenumbers must be finite";
  const std::string parity = "parity polarization requires equal wavenumbers (an achiral medium)";
  struct Case {
    std::string name;
    Bytes bytes;
    std::string text;
  };
  // A wrong total length, a flag byte other than 0 or 1, or any count that does not match the
  // bytes that follow, is refused with invalid_state.
  const Case cases[] = {
      {"empty", {}, invalid_state},
      {"one byte shorter", Bytes(state.begin(), state.end() - 1), invalid_state},
      {"one byte longer", edit([](Bytes& b) { b.push_back(0); }), invalid_state},
      {"radial byte 2", edit([](Bytes& b) { b[b.size() - 2] = 2; }), invalid_state},
      {"helicity byte 2", edit([](Bytes& b) { b.back() = 2; }), invalid_state},
      {"destination mode count beyond the bytes", edit([](Bytes& b) { put_u64(b, 0, b.size() / 17 + 1); }),
       invalid_state},
      {"destination mode count 2^60", edit([](Bytes& b) { put_u64(b, 0, std::uint64_t{1} << 60); }), invalid_state},
      {"source mode count beyond the bytes", edit([&](Bytes& b) { put_u64(b, source_at, b.size()); }),
       invalid_state},
      {"source position count one more", edit([&](Bytes& b) {
         // The source position count follows its mode count and modes. Setting it to 5 instead of
         // 4 breaks the length.
         put_u64(b, source_at + 8 + 17 * a.source().modes.size(), 5);
       }),
       invalid_state},
      {"destination mode count one less", edit([](Bytes& b) { put_u64(b, 0, b[0] - 1u); }), invalid_state},
      {"invalid mode", edit([](Bytes& b) { b[8 + 8] = 0; }), "invalid spherical mode"},
      {"position index outside", edit([](Bytes& b) { put_u64(b, 8, 3); }), "basis position index outside positions"},
      {"NaN wavenumber", edit([&](Bytes& b) { put_f64(b, ks_at + 24, std::nan("")); }), finite},
      {"unequal wavenumbers in the parity basis", edit([](Bytes& b) { b.back() = 0; }), parity},
  };
  for (const Case& c : cases) {
    const Result<ExpansionResidual> out = ExpansionResidual::from_state(c.bytes);
    ASSERT_FALSE(out.ok()) << c.name;
    // Every refusal is of kind Invalid, with the message of the check that failed.
    EXPECT_EQ(out.error().kind(), ErrorKind::Invalid) << c.name;
    EXPECT_EQ(out.error().message(), c.text) << c.name;
  }
  // Equal wavenumbers in the parity basis restore.
  Bytes parity_state = edit([&](Bytes& b) {
    // Copying ks[0]'s 16 bytes over ks[1] makes the wavenumbers equal, so the parity basis accepts
    // the state.
    std::memcpy(b.data() + ks_at + 16, b.data() + ks_at, 16);
    b.back() = 0;
  });
  EXPECT_TRUE(ExpansionResidual::from_state(parity_state).ok());
}

}  // namespace
}  // namespace quorix_core::sw::expansion
