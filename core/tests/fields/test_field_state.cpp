/*
 * Tests that the saved byte state of a field's derivative record and of its operator's record can
 * be rebuilt exactly, and that damaged states are rejected. `record` builds a field and its
 * operator from the same spherical (kind 0) or cylindrical (kind 1) basis, sample points and
 * wavenumbers. The round-trip test checks the predicted sizes and that the operator state is a
 * prefix of the field state. It then checks that rebuilt records give bit-identical pullbacks and
 * pushforwards. The malformed-state test edits bytes at offsets from `layout_of` and expects a
 * framing error before any basis check; a last test covers size arithmetic that would overflow 64
 * bits.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>

#include "fields/field.hpp"
#include "fields_test_util.hpp"

namespace quorix_core::fields {
namespace {

using testing::basis_of;
using testing::complete_modes;
using testing::message_of;
using testing::ModeRow;

// Both results come from one basis, one set of points and one pair of wavenumbers, so their saved
// states share the same leading bytes.
struct Recorded {
  FieldValue field;
  OperatorValue op;
};

// Kind 0 uses complete spherical modes; kind 1 uses three cylindrical rows. There are two basis
// positions, `points` sample points on a line, and one coefficient per mode.
Recorded record(int kind, std::size_t points, bool helicity, Wavenumbers ks) {
  std::vector<ModeRow> modes = kind == 0 ? complete_modes(1, 2, 0)
                                         : std::vector<ModeRow>{{0, 0.4, -2, 1}, {1, -0.7, 1, 0}, {1, 1.1, 3, 1}};
  // The extra row sits at basis position index 1, so the kind 0 basis uses both positions.
  if (kind == 0) modes.push_back({1, 3, -1, 0});
  const std::vector<Position> positions = {{0.0, 0.0, 0.0}, {0.3, -0.2, 0.4}};
  std::vector<Position> at;
  // Point p is (1.5 + 0.1p, -0.8 + 0.3p, 0.9 - 0.2p); for example p = 3 gives (1.8, 0.1, 0.3).
  for (std::size_t p = 0; p < points; ++p) at.push_back({1.5 + 0.1 * p, -0.8 + 0.3 * p, 0.9 - 0.2 * p});
  std::vector<Complex> coefficients;
  // Coefficient i is (0.3 + 0.1i, -0.2i); for example i = 2 gives (0.5, -0.4).
  for (std::size_t i = 0; i < modes.size(); ++i) coefficients.push_back({0.3 + 0.1 * i, -0.2 * i});
  auto f = field(basis_of(kind, modes, positions), coefficients, at, ks, helicity, true);
  auto op = field_operator(basis_of(kind, modes, positions), at, ks, helicity, true);
  EXPECT_TRUE(f.ok() && op.ok());
  return Recorded{std::move(*f), std::move(*op)};
}

// Two unequal wavenumbers. The malformed-state test relies on this: once the helicity byte is
// cleared, the parity check rejects them.
const Wavenumbers split{Complex{1.3, 0.05}, Complex{1.6, 0.02}};

TEST(FieldState, SizesAndRoundTrips) {
  for (int kind : {0, 1}) {
    for (std::size_t points : {0u, 4u}) {
      const Recorded r = record(kind, points, true, split);
      const std::uint64_t m = r.op.residual.waves().mode_count();
      // Each mode record takes 17 bytes for spherical modes and 21 for cylindrical ones.
      const std::uint64_t rm = (kind == 0 ? 17 : 21) * m;
      auto op_state = r.op.residual.save_state();
      auto field_state = r.field.residual.save_state();
      ASSERT_TRUE(op_state.ok() && field_state.ok());
      // The size is 59 fixed bytes, plus the mode records, plus 24 bytes per basis position (two
      // here), plus 24 per point. For example, kind 1 with 3 modes and 4 points gives 59 + 63 + 48
      // + 96 = 266.
      EXPECT_EQ(op_state->size(), 59 + rm + 24 * 2 + 24 * points);
      // `state_size` predicts the same count from the mode, position and point counts alone; its
      // last argument is true for cylindrical.
      EXPECT_EQ(*OperatorResidual::state_size(m, 2, points, kind == 1), op_state->size());
      // The field state adds 16 bytes per mode, one complex coefficient each, after the operator
      // bytes.
      EXPECT_EQ(field_state->size(), op_state->size() + 16 * m);
      EXPECT_TRUE(std::equal(op_state->begin(), op_state->end(), field_state->begin()));

      auto op_back = OperatorResidual::from_state(*op_state);
      auto field_back = FieldResidual::from_state(*field_state);
      ASSERT_TRUE(op_back.ok() && field_back.ok()) << message_of(op_back) << message_of(field_back);
      EXPECT_EQ(op_back->points(), r.op.residual.points());
      EXPECT_EQ(field_back->coefficients(), r.field.residual.coefficients());
      EXPECT_EQ(op_back->waves().basis(), r.op.residual.waves().basis());
      // Saving a rebuilt record gives back the same bytes, so the encoding has one form per
      // record.
      EXPECT_EQ(*op_back->save_state(), *op_state);
      EXPECT_EQ(*field_back->save_state(), *field_state);

      // Equal derivatives from the rebuilt records.
      FieldValues g(points, {Complex{0.3, 0.1}, Complex{-0.2, 0.5}, Complex{0.7, 0.0}});
      // `g` holds one three-component value per point; with zero points both pullbacks run on
      // empty input.
      auto a = r.field.residual.pullback(g);
      auto b = field_back->pullback(g);
      ASSERT_TRUE(a.ok() && b.ok());
      EXPECT_EQ(*a, *b);
      std::vector<Position> dp(points, Position{0.1, 0.2, -0.3});
      std::vector<Position> ds(2, Position{-0.4, 0.0, 0.5});
      // The tangent holds a shift per point, a shift for each of the two basis positions and
      // tangents for both wavenumbers; its last slot is left empty.
      const GeometryTangent t{dp, ds, {Complex{0.1, 0.2}, Complex{-0.3, 0.0}}, std::nullopt};
      auto da = r.op.residual.pushforward(t);
      auto db = op_back->pushforward(t);
      ASSERT_TRUE(da.ok() && db.ok());
      // `memcmp` compares bit patterns, so it is stricter than `==`: a differing signed zero or
      // NaN payload would fail.
      EXPECT_EQ(0, std::memcmp(da->data(), db->data(), da->size() * sizeof(Complex)));
    }
  }
}

// Byte offsets of the state of record(kind, points, ...).
struct Layout {
  // The point count is a u64 at offset 0, the kind byte is at 8 and the mode count is a u64 at 9;
  // the remaining offsets depend on the record.
  std::size_t kind = 8, modes = 9, ks, helicity, radial, points, coefficients;
};
// After a 25-byte header come the mode records, then 24 bytes per position, then two complex
// wavenumbers (32 bytes), a helicity byte, a radial byte and 24 bytes per point. Kind 1 with 3
// modes, 2 positions and 3 points gives ks = 25 + 63 + 48 = 136, helicity = 168, radial = 169,
// points = 170 and coefficients = 242, which equals the state size 59 + 63 + 48 + 72.
Layout layout_of(const OperatorResidual& r) {
  const std::size_t m = r.waves().mode_count();
  const std::size_t q = r.waves().basis().positions().size();
  const std::size_t rsize = r.waves().basis().is_spherical() ? 17 : 21;
  Layout l;
  l.ks = 25 + rsize * m + 24 * q;
  l.helicity = l.ks + 32;
  l.radial = l.helicity + 1;
  l.points = l.radial + 1;
  l.coefficients = l.points + 24 * r.points().size();
  return l;
}

// Writes the double's bit pattern in native byte order, the same way the 8 bytes are copied out of
// the state.
void put_f64(saved::Bytes& s, std::size_t at, double v) {
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
  std::memcpy(s.data() + at, &bits, 8);
}
void put_u64(saved::Bytes& s, std::size_t at, std::uint64_t v) { std::memcpy(s.data() + at, &v, 8); }

TEST(FieldState, MalformedStates) {
  for (int kind : {0, 1}) {
    // Three points are used so that the offset `at.points + 24` lands on the second point.
    const Recorded r = record(kind, 3, true, split);
    const saved::Bytes field_state = *r.field.residual.save_state();
    const saved::Bytes op_state = *r.op.residual.save_state();
    const Layout at = layout_of(r.op.residual);
    struct Case {
      const char* name;
      saved::Bytes state;
      bool field;
      const char* text;
    };
    std::vector<Case> cases;
    // Each case copies the intact field or operator state, applies one change and stores the
    // message it should produce.
    auto edit = [&](const char* name, bool field, auto change, const char* text) {
      saved::Bytes s = field ? field_state : op_state;
      change(s);
      cases.push_back({name, std::move(s), field, text});
    };
    const char* framing = "invalid native derivative state";
    for (bool field : {false, true}) {
      edit("one byte more", field, [](saved::Bytes& s) { s.push_back(0); }, framing);
      edit("one byte less", field, [](saved::Bytes& s) { s.pop_back(); }, framing);
      // The only kind values used elsewhere are 0 and 1.
      edit("kind byte 2", field, [&](saved::Bytes& s) { s[at.kind] = 2; }, framing);
      edit("helicity byte 2", field, [&](saved::Bytes& s) { s[at.helicity] = 2; }, framing);
      edit("radial byte 7", field, [&](saved::Bytes& s) { s[at.radial] = 7; }, framing);
      // 2^59 modes at 17 or more bytes each need far more bytes than the state holds.
      edit("mode count beyond the bytes", field, [&](saved::Bytes& s) { put_u64(s, at.modes, std::uint64_t{1} << 59); },
           framing);
      // This writes the point count at offset 0; ~0 / 24 points cannot fit in the buffer.
      edit("point count beyond the bytes", field, [&](saved::Bytes& s) { put_u64(s, 0, ~std::uint64_t{0} / 24); },
           framing);
      // Eight bytes leave only the point count.
      edit("short", field, [](saved::Bytes& s) { s.resize(8); }, framing);
      // Helicity byte 0 selects parity, which requires equal wavenumbers; with `split` this gives
      // the semantic message rather than the framing one.
      edit("parity with unequal ks", field, [&](saved::Bytes& s) { s[at.helicity] = 0; },
           "parity polarization requires equal wavenumbers (an achiral medium)");
      // Sets both the real and the imaginary part of the first wavenumber to zero.
      edit("zero k", field, [&](saved::Bytes& s) { put_f64(s, at.ks, 0.0), put_f64(s, at.ks + 8, 0.0); },
           "medium wavenumbers must be finite and nonzero");
      // Targets the y component of the second point.
      edit("nan point", field, [&](saved::Bytes& s) { put_f64(s, at.points + 24 + 8, std::nan("")); },
           "field points must be finite");
    }
    // `at.coefficients + 16` is the real part of the second coefficient; only field states carry
    // coefficients.
    edit("nan coefficient", true, [&](saved::Bytes& s) { put_f64(s, at.coefficients + 16, std::nan("")); },
         "require one finite field coefficient per mode");
    // A broken mode record in a well-framed state reports the basis check.
    edit("bad mode", false, [&](saved::Bytes& s) { s[17 + 8 + (kind == 0 ? 8 : 12)] = 9; },
         kind == 0 ? "invalid spherical mode" : "require finite kz, |m| <= 128 and polarization 0 or 1");
    for (const Case& c : cases) {
      // Each case is decoded by the class that saved it.
      const Error error = c.field ? FieldResidual::from_state(c.state).error() : OperatorResidual::from_state(c.state).error();
      EXPECT_EQ(error.message(), c.text) << c.name << " kind " << kind << " field " << c.field;
      EXPECT_EQ(error.kind(), ErrorKind::Invalid) << c.name;
    }
  }
  // A framing error comes before any basis check: a bad mode and one byte more.
  const Recorded r = record(0, 2, true, split);
  saved::Bytes s = *r.op.residual.save_state();
  // This is the same mode-byte damage as the "bad mode" case, plus a trailing byte; the framing
  // message must win.
  s[17 + 8 + 8] = 9;
  s.push_back(1);
  EXPECT_EQ(OperatorResidual::from_state(s).error().message(), "invalid native derivative state");
  // and a bad mode with a helicity byte of 2
  s.pop_back();
  s[layout_of(r.op.residual).helicity] = 2;
  EXPECT_EQ(OperatorResidual::from_state(s).error().message(), "invalid native derivative state");
}

TEST(FieldState, SizeOverflow) {
  const std::uint64_t huge = ~std::uint64_t{0};
  // (huge / 17 + 1) * 17 exceeds 2^64 - 1.
  EXPECT_EQ(OperatorResidual::state_size(huge / 17 + 1, 0, 0, false).error().message(), "invalid native derivative state");
  // huge / 24 positions at 24 bytes each, plus the fixed 59 bytes, overflows.
  EXPECT_EQ(OperatorResidual::state_size(0, huge / 24, 1, true).error().message(), "invalid native derivative state");
  EXPECT_EQ(OperatorResidual::state_size(0, 0, huge / 24, false).error().message(), "invalid native derivative state");
  // Two cylindrical modes (2 × 21), one position (24) and three points (3 × 24) plus 59 give 197.
  EXPECT_EQ(*OperatorResidual::state_size(2, 1, 3, true), 59u + 42u + 24u + 72u);
  // A field state claiming 2^60 modes is refused whatever its length.
  saved::Bytes s(9, 0);
  // A zero point count, followed by a kind byte of 0 once the buffer grows.
  put_u64(s, 0, 0);
  s.resize(17 + 8, 0);
  // The mode count at offset 9 is 2^60; at 17 or more bytes per mode the required size does not
  // fit in 64 bits.
  put_u64(s, 9, std::uint64_t{1} << 60);
  EXPECT_EQ(FieldResidual::from_state(s).error().message(), "invalid native derivative state");
}

}  // namespace
}  // namespace quorix_core::fields
