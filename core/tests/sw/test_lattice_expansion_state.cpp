// Saved states of the lattice expansion records: sizes, byte-exact round
// trips, and a table of malformed states with their texts.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "saved.hpp"
#include "sw/lattice_expansion.hpp"
#include "sw/lattice_expansion_test_util.hpp"

namespace quorix_core::sw::expansion {
namespace {

using namespace test;
using Bytes = saved::Bytes;

// Text for states that are short, long, overflowing or out of range.
const std::string invalid_state = "invalid native derivative state";
// Text for lattice fields that parse but describe no valid lattice.
const std::string invalid_geometry = "invalid saved lattice geometry";
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Mixed modes on two positions on each side; the source gains a third position.
SwBasis destination_of() { return mixed_basis(91, {{0.1, -0.2, 0.3}, {-0.3, 0.25, 0.05}}, 4); }
SwBasis source_of() {
  SwBasis source = mixed_basis(92, {{0.2, 0.3, -0.15}, {-0.1, -0.35, 0.2}}, 3);
  source.positions.push_back({9.0, 9.0, 9.0});  // a position without modes is saved too
  return source;
}

// Little-endian: the byte at at + i gets bits 8i to 8i + 7, so v = 4 writes 04 followed by seven
// zero bytes.
void put_u64(Bytes& b, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// Writes the IEEE 754 bit pattern of v in the same byte order.
void put_f64(Bytes& b, std::size_t at, double v) { put_u64(b, at, std::bit_cast<std::uint64_t>(v)); }

// Where the fields after the two basis records start.
std::size_t tail_start(const SwBasis& destination, const SwBasis& source) {
  // With a zero tail, the pair size is the offset at which the record's own fields begin.
  return *lattice_state::basis_pair_size(destination.modes.size(), destination.positions.size(), source.modes.size(),
                                         source.positions.size(), 0);
}

// Each basis record is 16 bytes plus 17 per mode and 24 per position, then the tail: (16 + 85 +
// 72) + (16 + 119 + 48) + 523 = 879, and empty bases with a 33-byte tail give 32 + 33 = 65.
TEST(LatticeExpansionState, BasisPairSizeAndOverflow) {
  EXPECT_EQ(*lattice_state::basis_pair_size(5, 3, 7, 2, 523), (16 + 17 * 5 + 24 * 3) + (16 + 17 * 7 + 24 * 2) + 523u);
  EXPECT_EQ(*lattice_state::basis_pair_size(0, 0, 0, 0, 33), 65u);
  // 17 * huge equals the 64-bit maximum, so the 16-byte header overflows it; the second row needs
  // 41 bytes per half-huge entry, and the third adds 32 header bytes to the largest tail.
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max() / 17;
  for (const auto& size : {lattice_state::basis_pair_size(huge, 0, 0, 0, 0),
                           lattice_state::basis_pair_size(0, 0, huge / 2, huge / 2, 523),
                           lattice_state::basis_pair_size(0, 0, 0, 0, std::numeric_limits<std::uint64_t>::max())}) {
    ASSERT_FALSE(size.ok());
    EXPECT_EQ(size.error().message(), invalid_state);
  }
}

// Both record kinds must save, reload and re-save to the same bytes, and give the same value and
// derivatives.
TEST(LatticeExpansionState, RoundTripsAreByteExactAndKeepTheDerivatives) {
  const SwBasis destination = destination_of(), source = source_of();
  struct Case {
    BlochLattice lattice;
    Wavenumbers ks;
    bool helicity;
    Complex eta;
  };
  // Three dimensions; the chain case uses parity and a nonzero eta.
  const Case cases[] = {
      {oblique_2d(), {Complex{1.7, 0.3}, Complex{2.2, 0.25}}, true, {}},
      {chain(1.3, 0.6), {Complex{1.9, 0.2}, Complex{1.9, 0.2}}, false, Complex{0.8, 0.1}},
      {skewed_3d(), {Complex{1.9, 0.2}, Complex{1.9, 0.2}}, true, {}},
  };
  for (const Case& c : cases) {
    const LatticeExpansionResidual a =
        *LatticeExpansionResidual::prepare(destination, source, c.ks, c.helicity, c.lattice, c.eta);
    const Bytes state = *a.save_state();
    // The lattice tail is 523 bytes in all three dimensions, so its size does not depend on the
    // lattice dimension.
    ASSERT_EQ(state.size(), tail_start(destination, source) + 523);
    Result<LatticeExpansionResidual> b = LatticeExpansionResidual::from_state(state);
    ASSERT_TRUE(b.ok()) << b.error().text();
    EXPECT_EQ(*b->save_state(), state);
    // eta survives the round trip, including the nonzero one.
    EXPECT_EQ(b->eta(), c.eta);
    const Matrix g = random_matrix(destination.modes.size(), source.modes.size(), 3);
    EXPECT_TRUE(same_bits(*a.value(), *b->value()));
    // The value is compared bitwise and the pullback by ==.
    EXPECT_TRUE(*a.pullback(g) == *b->pullback(g));
  }

  for (const auto& [helicity, channels] : {std::pair{true, 2u}, {false, 1u}}) {
    const LatticeExpansionFromTableResidual a =
        *LatticeExpansionFromTableResidual::prepare(destination, source, helicity, channels);
    const Bytes state = *a.save_state();
    // Table tail: one helicity byte and four 8-byte counts, 1 + 4 * 8 = 33.
    ASSERT_EQ(state.size(), tail_start(destination, source) + 33);
    Result<LatticeExpansionFromTableResidual> b = LatticeExpansionFromTableResidual::from_state(state);
    ASSERT_TRUE(b.ok()) << b.error().text();
    EXPECT_EQ(*b->save_state(), state);
    std::vector<Complex> t(*a.table_length());
    // Deterministic values from sin and cos, so no seed is needed.
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = Complex{std::sin(0.37 * i), std::cos(0.11 * i)};
    EXPECT_TRUE(same_bits(*a.apply_table(t), *b->apply_table(t)));
    const Matrix g = random_matrix(destination.modes.size(), source.modes.size(), 4);
    EXPECT_EQ(*a.pullback(g), *b->pullback(g));
  }
}

// A named edit of saved bytes, given the tail offset, with the message from_state must return.
struct Fault {
  const char* name;
  std::function<void(Bytes&, std::size_t tail)> edit;
  std::string text;
};

// Each edit runs on its own copy of the state, so edits never combine.
template <class Record>
void expect_faults(const Bytes& state, std::size_t tail, std::span<const Fault> faults) {
  for (const Fault& f : faults) {
    Bytes broken = state;
    f.edit(broken, tail);
    Result<Record> out = Record::from_state(broken);
    ASSERT_FALSE(out.ok()) << f.name;
    EXPECT_EQ(out.error().message(), f.text) << f.name;
  }
}

// Each edit breaks one field of a valid lattice record.
TEST(LatticeExpansionState, MalformedLatticeStates) {
  const SwBasis destination = destination_of(), source = source_of();
  const LatticeExpansionResidual record = *LatticeExpansionResidual::prepare(
      destination, source, {Complex{1.7, 0.3}, Complex{2.2, 0.25}}, true, oblique_2d(), {});
  const Bytes state = *record.save_state();
  // Tail: ks[0] at 0, ks[1] at 16, eta at 32, helicity at 48, the lattice at 49
  // (dim, 9 lattice reals, 9 reciprocal reals, kpar, measure, flags).
  const std::size_t lattice = 49;
  // Measure at lattice + 176 = 8 for dim + 72 + 72 for the two 3 by 3 real arrays + 24 for kpar,
  // with the flag at 184 right after; t + 8 is ks[0]'s imaginary part and t + 32, t + 40 are eta's
  // parts, which from_state rejects as invalid_state; a NaN lattice entry is invalid_state, not a
  // geometry error.
  const Fault faults[] = {
      {"one byte short", [](Bytes& b, std::size_t) { b.pop_back(); }, invalid_state},
      {"one byte long", [](Bytes& b, std::size_t) { b.push_back(0); }, invalid_state},
      {"mode count beyond the bytes", [](Bytes& b, std::size_t) { put_u64(b, 0, 1u << 30); }, invalid_state},
      {"invalid mode", [](Bytes& b, std::size_t) { b[8 + 8] = 0; b[8 + 9] = 0; b[8 + 10] = 0; b[8 + 11] = 0; },
       "invalid spherical mode"},
      {"NaN wavenumber", [](Bytes& b, std::size_t t) { put_f64(b, t + 8, nan); }, "medium wavenumbers must be finite"},
      {"parity with unequal ks", [](Bytes& b, std::size_t t) { b[t + 48] = 0; },
       "parity polarization requires equal wavenumbers (an achiral medium)"},
      {"NaN split", [](Bytes& b, std::size_t t) { put_f64(b, t + 32, nan); }, invalid_state},
      {"infinite split", [](Bytes& b, std::size_t t) { put_f64(b, t + 40, -std::numeric_limits<double>::infinity()); }, invalid_state},
      {"helicity byte 2", [](Bytes& b, std::size_t t) { b[t + 48] = 2; }, invalid_state},
      {"lattice dimension 4", [=](Bytes& b, std::size_t t) { put_u64(b, t + lattice, 4); }, invalid_geometry},
      {"lattice dimension 0", [=](Bytes& b, std::size_t t) { put_u64(b, t + lattice, 0); }, invalid_geometry},
      {"zero measure", [=](Bytes& b, std::size_t t) { put_f64(b, t + lattice + 176, 0.0); }, invalid_geometry},
      {"reduction flag 2", [=](Bytes& b, std::size_t t) { b[t + lattice + 184] = 2; }, invalid_geometry},
      {"NaN lattice entry", [=](Bytes& b, std::size_t t) { put_f64(b, t + lattice + 8, nan); }, invalid_state},
  };
  expect_faults<LatticeExpansionResidual>(state, tail_start(destination, source), faults);
}

// Each edit breaks one field of a valid two-channel helicity table record.
TEST(LatticeExpansionState, MalformedTableStates) {
  const SwBasis destination = destination_of(), source = source_of();
  const LatticeExpansionFromTableResidual record =
      *LatticeExpansionFromTableResidual::prepare(destination, source, true, 2);
  const Bytes state = *record.save_state();
  // Tail: helicity at 0, then P_d, P_s, C, H at 1, 9, 17, 25.
  const std::uint64_t h = record.harmonics();
  // h comes from the record, so the last edit is exactly one harmonic too many; the destination
  // has 2 positions and the source 3, so writing 3 and 2 mismatches both basis records, and
  // helicity 0 with two channels breaks the parity rule.
  const Fault faults[] = {
      {"one byte short", [](Bytes& b, std::size_t) { b.pop_back(); }, invalid_state},
      {"one byte long", [](Bytes& b, std::size_t) { b.push_back(0); }, invalid_state},
      {"helicity byte 2", [](Bytes& b, std::size_t t) { b[t] = 2; }, invalid_state},
      {"two channels in parity", [](Bytes& b, std::size_t t) { b[t] = 0; }, invalid_state},
      {"destination positions", [](Bytes& b, std::size_t t) { put_u64(b, t + 1, 3); }, invalid_state},
      {"source positions", [](Bytes& b, std::size_t t) { put_u64(b, t + 9, 2); }, invalid_state},
      {"no channel", [](Bytes& b, std::size_t t) { put_u64(b, t + 17, 0); }, invalid_state},
      {"three channels", [](Bytes& b, std::size_t t) { put_u64(b, t + 17, 3); }, invalid_state},
      {"harmonics that do not fit the bases", [=](Bytes& b, std::size_t t) { put_u64(b, t + 25, h + 1); },
       invalid_state},
  };
  expect_faults<LatticeExpansionFromTableResidual>(state, tail_start(destination, source), faults);
}

}  // namespace
}  // namespace quorix_core::sw::expansion
