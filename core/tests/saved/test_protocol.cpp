// A saveable record written the way every record of the core writes its state:
// pre-scan the bases for the dimensions, test the exact length, read in order,
// finish.
#include <gtest/gtest.h>

#include <limits>

#include "saved.hpp"

namespace quorix_core::saved {
namespace {

using basis::CwBasis;
using basis::SwBasis;

// Layout: spherical basis body, cylindrical basis body, the coupling matrix
// (spherical modes x cylindrical modes, finite), ks (raw), the radial byte.
struct CouplingResidual {
  SwBasis destination;
  CwBasis source;
  Matrix coupling;
  basis::Wavenumbers ks{};
  bool singular = false;

  // Byte length of a state from the mode and position counts of the two bases alone, so from_state
  // can test the length before decoding. Any overflow returns the Invalid error rather than a
  // wrapped total.
  static Result<std::uint64_t> state_size(const BasisCounts& dst, const BasisCounts& src) {
    auto d = basis_size(sw_mode_bytes, dst.modes, dst.positions);
    auto s = basis_size(cw_mode_bytes, src.modes, src.positions);
    if (!d || !s) return invalid();
    std::uint64_t elements = 0;
    // One matrix row per spherical mode and one column per cylindrical mode; the element count
    // must fit in 64 bits before it is scaled.
    if (__builtin_mul_overflow(dst.modes, src.modes, &elements)) return invalid();
    return StateSize().add(*d).add(*s).add(elements, complex_bytes).add(2, complex_bytes).add(1).total();
  }

  Result<Bytes> save_state() const {
    auto size = state_size({destination.modes.size(), destination.positions.size()},
                           {source.modes.size(), source.positions.size()});
    if (!size) return size.error();
    // The exact size is reserved before the first write; the writes must follow the order in which
    // from_state reads.
    auto state = reserve_state(*size);
    if (!state) return state;
    write_sw_basis(*state, destination);
    write_cw_basis(*state, source);
    write_matrix(*state, coupling);
    write_complex(*state, ks[0]);
    write_complex(*state, ks[1]);
    write_byte(*state, singular ? 1 : 0);
    return state;
  }

  static Result<CouplingResidual> from_state(std::span<const std::uint8_t> state) {
    // A throwaway reader scans only the two count pairs and skips the mode and position bytes, so
    // even a malformed basis yields counts.
    Reader ahead(state);
    auto dst = read_basis_counts(ahead, sw_mode_bytes);
    if (!dst) return dst.error();
    auto src = read_basis_counts(ahead, cw_mode_bytes);
    if (!src) return src.error();
    auto size = state_size(*dst, *src);
    if (!size) return size.error();
    // The whole state must have exactly the computed length; a short or long input fails here,
    // before any element is decoded.
    if (*size != state.size()) return invalid();

    // Decoding restarts at the first byte; each basis reader applies its own rules, whose errors
    // pass through unchanged.
    Reader r(state);
    CouplingResidual record;
    auto destination = read_sw_basis(r);
    if (!destination) return std::move(destination).error();
    auto source = read_cw_basis(r);
    if (!source) return std::move(source).error();
    auto coupling = read_matrix(r, dst->modes, src->modes);
    if (!coupling) return std::move(coupling).error();
    // ks use the raw complex read, which takes any bit pattern, unlike read_matrix's finite check.
    for (Complex& k : record.ks) {
      auto v = r.complex();
      if (!v) return v.error();
      k = *v;
    }
    auto singular = read_radial(r);
    if (!singular) return singular.error();
    // finish fails if any byte remains; the decoded fields are moved into record only after it
    // succeeds.
    if (auto done = r.finish(); !done) return std::move(done).error();
    record.destination = std::move(*destination);
    record.source = std::move(*source);
    record.coupling = std::move(*coupling);
    record.singular = *singular;
    return record;
  }
};

static_assert(SavedState<CouplingResidual>);

CouplingResidual sample() {
  CouplingResidual r;
  r.destination = {{{0, 1, -1, 1}, {0, 1, 0, 0}, {1, 2, 2, 1}}, {{0, 0, 0}, {1, 0, -1}}};
  r.source = {{{0, 0.5, 3, 0}, {0, -0.5, -3, 1}}, {{0.5, 0.5, 0.5}}};
  r.coupling = std::move(*numerics::memory::zeros(3, 2));
  for (std::size_t k = 0; k < 6; ++k) r.coupling.data()[k] = Complex{0.25 * double(k), -1.0 / double(k + 1)};
  // A negative-zero imaginary part, so the byte-identical round trip shows the sign bit is kept.
  r.ks = {Complex{2.0, 0.0}, Complex{2.0, -0.0}};
  r.singular = true;
  return r;
}

TEST(SavedStateProtocol, RoundTripIsByteIdenticalAndExactlySized) {
  auto state = sample().save_state();
  ASSERT_TRUE(state.ok());
  // 3 spherical modes and 2 positions, 2 cylindrical modes and 1 position: 115 + 82 + 96 matrix
  // bytes + 32 for ks + 1 radial byte = 326.
  EXPECT_EQ(state->size(), (16 + 3 * 17 + 2 * 24) + (16 + 2 * 21 + 24) + 6 * 16 + 32 + 1);
  auto rebuilt = CouplingResidual::from_state(*state);
  ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().message();
  EXPECT_EQ(rebuilt->destination, sample().destination);
  EXPECT_TRUE(rebuilt->singular);
  auto again = rebuilt->save_state();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *state);
}

TEST(SavedStateProtocol, MalformedStates) {
  auto good = *sample().save_state();
  // The first matrix byte follows 115 bytes of spherical basis and 82 of cylindrical basis, so
  // 197.
  const std::size_t matrix_at = (16 + 3 * 17 + 2 * 24) + (16 + 2 * 21 + 24);
  // A copy of the good state with bytes overwritten from at; s.at throws rather than writing past
  // the end.
  auto edit = [&](std::size_t at, std::initializer_list<std::uint8_t> bytes) {
    Bytes s = good;
    for (std::uint8_t b : bytes) s.at(at++) = b;
    return s;
  };
  Bytes shorter(good.begin(), good.end() - 1);
  Bytes longer = good;
  longer.push_back(0);
  const struct {
    const char* name;
    Bytes state;
    const char* expected;
  } cases[] = {
      {"one byte short", shorter, "invalid native derivative state"},
      {"one byte long", longer, "invalid native derivative state"},
      {"empty", {}, "invalid native derivative state"},
      {"radial byte 2", edit(good.size() - 1, {2}), "invalid native derivative state"},
      {"NaN in the matrix", edit(matrix_at + 6, {0xf8, 0x7f}), "invalid native derivative state"},
      {"mode count 2^63", edit(7, {0x80}), "invalid native derivative state"},
      {"l = 0 in the stored basis", edit(8 + 8, {0}), "invalid spherical mode"},
      {"infinite kz in the stored basis",
       edit(16 + 3 * 17 + 2 * 24 + 8 + 8, {0, 0, 0, 0, 0, 0, 0xf0, 0x7f}),
       "require finite kz, |m| <= 128 and polarization 0 or 1"},
  };
  // Every edit keeps the length, so the error comes from the decoder: the framing text for the
  // count, radial and matrix edits, the basis rule's own text for the l and kz edits.
  for (const auto& c : cases) {
    auto r = CouplingResidual::from_state(c.state);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind(), ErrorKind::Invalid) << c.name;
    EXPECT_EQ(r.error().message(), c.expected) << c.name;
  }
  // ks are read raw: a NaN there is the record's own business.
  auto nan_k = CouplingResidual::from_state(edit(good.size() - 1 - 32 + 6, {0xf8, 0x7f}));
  EXPECT_TRUE(nan_k.ok());
}

}  // namespace
}  // namespace quorix_core::saved
