/*
 * Checks the saved-state primitives from the byte level up: Reader's little-endian fixed-width
 * reads and its count check, the finite and flag readers, the spherical and cylindrical basis
 * records against golden bytes, the count pre-scan, matrices, sequences and size sums. Each table
 * case builds its bytes with the library's own writers, or by joining raw counts and records, then
 * expects either success or one exact message. Framing failures (too few or too many bytes, a
 * count that cannot fit, an overflowing size) all carry the Invalid kind and the single text in
 * invalid_text. Rule violations inside a well-framed record keep their own messages.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "saved.hpp"

namespace quorix_core::saved {
namespace {

using basis::CwBasis;
using basis::MultipoleBasis;
using basis::SwBasis;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
// Exact text of every framing failure; tests compare messages against it, which tells framing
// errors apart from rule errors with other text.
constexpr const char* invalid_text = "invalid native derivative state";

// raw() hands back a view into these bytes, so the vector must outlive the Reader.
Reader over(const Bytes& bytes) { return Reader(std::span<const std::uint8_t>(bytes)); }

template <class T>
std::string failure(const Result<T>& r) {
  // Success maps to the sentinel "(ok)" so tables can list success and failure alike by message;
  // on failure the Invalid kind is asserted as well.
  if (r.ok()) return "(ok)";
  EXPECT_EQ(r.error().kind(), ErrorKind::Invalid);
  return r.error().message();
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// An 8-byte little-endian count, the same encoding Reader::usize decodes below.
Bytes u64(std::uint64_t v) {
  Bytes b;
  write_usize(b, v);
  return b;
}

TEST(SavedInvalid, HasTheFramingText) {
  EXPECT_EQ(invalid().kind(), ErrorKind::Invalid);
  EXPECT_EQ(invalid().text(), invalid_text);
  EXPECT_EQ(std::string(invalid_text).size(), 31u);
}

TEST(Reader, DecodesLittleEndianFieldsAndAdvances) {
  const Bytes state{
      0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // u64
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xf0, 0x3f,  // f64 1.0
      0xfe, 0xff, 0xff, 0xff,                          // i32 -2
      0x80, 0x00, 0x00, 0x00,                          // u32 128
      0x07,                                            // byte
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xc0,  // complex: -2.0
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xe0, 0x3f,  //          0.5
      0xaa, 0xbb,                                      // raw
  };
  // The typed reads consume 8 + 8 + 4 + 4 + 1 + 16 = 41 bytes, leaving only the two raw bytes.
  Reader r = over(state);
  EXPECT_EQ(*r.usize(), 0x0807060504030201u);
  EXPECT_EQ(*r.f64(), 1.0);
  EXPECT_EQ(*r.i32(), -2);
  EXPECT_EQ(*r.u32(), 128u);
  EXPECT_EQ(*r.byte(), 7);
  EXPECT_EQ(*r.complex(), (Complex{-2.0, 0.5}));
  EXPECT_EQ(r.remaining(), 2u);
  // finish fails while any byte is left and does not consume it: raw(2) still reads both bytes
  // afterwards.
  EXPECT_FALSE(r.finish().ok());
  auto raw = r.raw(2);
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw->data(), state.data() + state.size() - 2);
  EXPECT_EQ((*raw)[1], 0xbb);
  EXPECT_TRUE(r.finish().ok());
  EXPECT_TRUE(r.raw(0).ok());
}

TEST(Reader, ShortReadsFail) {
  const Bytes seven(7, 0);
  const Bytes fifteen(15, 0);
  {
    Reader r = over(seven);
    // Each typed read needs its full width: seven bytes are too few for a u64 or f64, three for
    // either 32-bit read, and fifteen for a complex.
    EXPECT_EQ(failure(r.usize()), invalid_text);
  }
  {
    Reader r = over(seven);
    EXPECT_EQ(failure(r.f64()), invalid_text);
  }
  {
    const Bytes three(3, 0);
    Reader r = over(three);
    EXPECT_EQ(failure(r.i32()), invalid_text);
    EXPECT_EQ(failure(r.u32()), invalid_text);
  }
  {
    // A default Reader holds no bytes: a read fails, yet finish succeeds.
    Reader r;
    EXPECT_EQ(failure(r.byte()), invalid_text);
    EXPECT_TRUE(r.finish().ok());
  }
  {
    Reader r = over(fifteen);
    EXPECT_EQ(failure(r.complex()), invalid_text);
    EXPECT_EQ(failure(r.raw(16)), invalid_text);
    // A requested length far past the end fails the same way as a one-byte shortfall.
    EXPECT_EQ(failure(r.raw(UINT64_MAX)), invalid_text);
  }
}

TEST(Reader, CountMustFitTheRemainingBytes) {
  const struct {
    std::uint64_t count, element_size;
    std::size_t trailing;
    bool ok;
  } cases[] = {
      {3, 16, 48, true},   {3, 16, 47, false}, {0, 16, 0, true},  {0, 0, 0, false},
      {1, 0, 8, false},    {std::uint64_t{1} << 63, 1, 8, false}, {UINT64_MAX, 2, 8, false},
      {2, UINT64_MAX, 16, false},
  };
  // count reads the 8-byte count and accepts it only if count x element_size fits in the remaining
  // bytes, consuming just the count: 3 x 16 needs 48, so 48 trailing bytes pass and 47 fail. A
  // zero element size fails in both shown cases, and products that overflow 64 bits, such as 2 x
  // (2^64 - 1), fail instead of wrapping.
  for (const auto& c : cases) {
    const Bytes state = concat({u64(c.count), Bytes(c.trailing, 0)});
    Reader r = over(state);
    auto n = r.count(c.element_size);
    EXPECT_EQ(n.ok(), c.ok) << c.count << " x " << c.element_size;
    if (n.ok()) {
      EXPECT_EQ(*n, c.count);
      EXPECT_EQ(r.remaining(), c.trailing);
    } else {
      EXPECT_EQ(n.error().message(), invalid_text);
    }
  }
}

TEST(FieldReaders, FiniteChecksAndFlagBytes) {
  Bytes state;
  write_f64(state, nan);
  {
    Reader r = over(state);
    EXPECT_TRUE(std::isnan(*r.f64()));  // the raw read takes any bit pattern
  }
  {
    Reader r = over(state);
    // read_f64 adds the finite check that the raw f64 read skips.
    EXPECT_EQ(failure(read_f64(r)), invalid_text);
  }
  // A NaN or infinity in either part passes the raw complex read but fails read_complex.
  for (Complex z : {Complex{nan, 0}, Complex{0, inf}, Complex{-inf, 1}}) {
    Bytes b;
    write_complex(b, z);
    Reader raw = over(b);
    EXPECT_TRUE(raw.complex().ok());
    Reader checked = over(b);
    EXPECT_EQ(failure(read_complex(checked)), invalid_text);
  }
  // read_radial maps byte 0 to false and 1 to true; 2 and 255 are rejected, and so is an empty
  // input.
  for (std::uint8_t byte : {0, 1, 2, 255}) {
    const Bytes b{byte};
    Reader r = over(b);
    auto radial = read_radial(r);
    if (byte <= 1) {
      ASSERT_TRUE(radial.ok());
      EXPECT_EQ(*radial, byte == 1);
    } else {
      EXPECT_EQ(failure(radial), invalid_text);
    }
  }
  Reader empty;
  EXPECT_EQ(failure(read_radial(empty)), invalid_text);
}

// One spherical mode {index 1, l 2, m -1, polarization 1} at (1, -2, 0.5).
const Bytes sw_golden{
    0x01, 0, 0, 0, 0, 0, 0, 0,                     // N
    0x01, 0, 0, 0, 0, 0, 0, 0,                     // index
    0x02, 0, 0, 0,                                 // l
    0xff, 0xff, 0xff, 0xff,                        // m
    0x01,                                          // polarization
    0x01, 0, 0, 0, 0, 0, 0, 0,                     // P
    0, 0, 0, 0, 0, 0, 0xf0, 0x3f,                  // x
    0, 0, 0, 0, 0, 0, 0, 0xc0,                     // y
    0, 0, 0, 0, 0, 0, 0xe0, 0x3f,                  // z
};
const SwBasis sw_golden_basis{{{1, 2, -1, 1}}, {{1.0, -2.0, 0.5}, {0.0, 0.0, 0.0}}};

// One cylindrical mode {index 0, kz 0.25, m -128, polarization 0} at (0, 0, 0).
const Bytes cw_golden{
    0x01, 0, 0, 0, 0, 0, 0, 0,                     // N
    0, 0, 0, 0, 0, 0, 0, 0,                        // index
    0, 0, 0, 0, 0, 0, 0xd0, 0x3f,                  // kz
    0x80, 0xff, 0xff, 0xff,                        // m
    0x00,                                          // polarization
    0x01, 0, 0, 0, 0, 0, 0, 0,                     // P
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};
const CwBasis cw_golden_basis{{{0, 0.25, -128, 0}}, {{0.0, 0.0, 0.0}}};

TEST(BasisRecord, WritersProduceTheDocumentedBytes) {
  Bytes sw;
  write_sw_basis(sw, SwBasis{{{1, 2, -1, 1}}, {{1.0, -2.0, 0.5}}});
  EXPECT_EQ(sw, sw_golden);
  Bytes cw;
  write_cw_basis(cw, cw_golden_basis);
  EXPECT_EQ(cw, cw_golden);
  Bytes tagged;
  write_basis(tagged, MultipoleBasis(cw_golden_basis));
  // write_basis prefixes a tag byte, 1 for this cylindrical basis; the malformed-record test uses
  // tag 0 for spherical.
  EXPECT_EQ(tagged, concat({Bytes{1}, cw_golden}));
}

SwBasis sample_sw_basis() {
  SwBasis b;
  // Negative zero, a tiny and a very large coordinate check that positions round-trip bit for bit.
  b.positions = {{0.0, -0.0, 1.5}, {1e-300, -2.5e10, 3.0}, {7.0, 8.0, 9.0}};
  std::uint64_t index = 0;
  // Degrees 1 to 3, with every m from -l to l and both polarizations, give 2 x (3 + 5 + 7) = 30
  // modes, whose indices alternate 0 and 1.
  for (std::uint32_t l = 1; l <= 3; ++l) {
    for (std::int32_t m = -static_cast<std::int32_t>(l); m <= static_cast<std::int32_t>(l); ++m) {
      for (std::uint8_t p : {1, 0}) b.modes.push_back({index++ % 2, l, m, p});
    }
  }
  // A 31st mode at l = 128, m = -128 refers to the third position; the record then takes 16 + 17 x
  // 31 + 24 x 3 = 615 bytes.
  b.modes.push_back({2, 128, -128, 1});
  return b;
}

CwBasis sample_cw_basis() {
  // The m values reach both ends of |m| <= 128 and one kz is negative zero; four modes and two
  // positions take 16 + 84 + 48 = 148 bytes.
  return {{{0, 0.5, -128, 0}, {1, -0.0, 128, 1}, {0, 1e300, 0, 1}, {1, -3.25, 7, 0}},
          {{1.0, 2.0, 3.0}, {-4.0, 5.0, -6.0}}};
}

TEST(BasisRecord, RoundTripsAreByteIdentical) {
  const SwBasis sw = sample_sw_basis();
  Bytes sw_bytes;
  write_sw_basis(sw_bytes, sw);
  EXPECT_EQ(sw_bytes.size(), 16 + 17 * sw.modes.size() + 24 * sw.positions.size());
  // basis_size predicts the written length from the counts alone, the same sum that state_size
  // relies on.
  EXPECT_EQ(*basis_size(sw), sw_bytes.size());
  Reader r = over(sw_bytes);
  auto sw_read = read_sw_basis(r);
  ASSERT_TRUE(sw_read.ok()) << sw_read.error().message();
  EXPECT_TRUE(r.finish().ok());
  EXPECT_EQ(*sw_read, sw);
  Bytes again;
  write_sw_basis(again, *sw_read);
  // Rewriting the decoded basis must reproduce the exact bytes, not just an equal value.
  EXPECT_EQ(again, sw_bytes);

  const CwBasis cw = sample_cw_basis();
  Bytes cw_bytes;
  write_cw_basis(cw_bytes, cw);
  EXPECT_EQ(cw_bytes.size(), 16 + 21 * cw.modes.size() + 24 * cw.positions.size());
  EXPECT_EQ(*basis_size(cw), cw_bytes.size());
  Reader rc = over(cw_bytes);
  auto cw_read = read_cw_basis(rc);
  ASSERT_TRUE(cw_read.ok()) << cw_read.error().message();
  EXPECT_TRUE(rc.finish().ok());
  EXPECT_EQ(*cw_read, cw);
  EXPECT_TRUE(std::signbit(cw_read->modes[1].kz));  // -0.0 kept bit for bit

  for (const MultipoleBasis& b : {MultipoleBasis(sw), MultipoleBasis(cw)}) {
    Bytes tagged;
    write_basis(tagged, b);
    Reader rt = over(tagged);
    auto read = read_basis(rt);
    ASSERT_TRUE(read.ok());
    EXPECT_TRUE(rt.finish().ok());
    EXPECT_EQ(*read, b);
    Bytes tagged_again;
    write_basis(tagged_again, *read);
    EXPECT_EQ(tagged_again, tagged);
  }
}

TEST(BasisRecord, EveryTruncationAndExtensionIsRejected) {
  Bytes full;
  write_basis(full, MultipoleBasis(sample_cw_basis()));
  // Every proper prefix of the 149-byte tagged record, the empty one included, fails as a framing
  // error rather than with a basis rule.
  for (std::size_t n = 0; n < full.size(); ++n) {
    const Bytes prefix(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    Reader r = over(prefix);
    EXPECT_EQ(failure(read_basis(r)), invalid_text) << "length " << n;
  }
  Bytes longer = full;
  longer.push_back(0);
  Reader r = over(longer);
  // read_basis reads one record and leaves any trailing bytes alone; only finish reports the extra
  // byte.
  EXPECT_TRUE(read_basis(r).ok());
  const Status leftover = r.finish();
  ASSERT_FALSE(leftover.ok());
  EXPECT_EQ(leftover.error().message(), invalid_text);
}

// A spherical basis record of the given mode records and positions.
Bytes sw_record(std::uint64_t n, const Bytes& modes, std::uint64_t p, const Bytes& positions) {
  return concat({u64(n), modes, u64(p), positions});
}

Bytes sw_mode(std::uint64_t index, std::uint32_t l, std::int32_t m, std::uint8_t polarization) {
  Bytes b;
  write_sw_mode(b, {index, l, m, polarization});
  return b;
}

Bytes position(double x, double y, double z) {
  Bytes b;
  write_position(b, {x, y, z});
  return b;
}

TEST(BasisRecord, MalformedRecordsReportFramingOrTheBasisRule) {
  // One mode with index 0, l 1, m 0, polarization 1 and one origin position: the smallest valid
  // record.
  const Bytes good_mode = sw_mode(0, 1, 0, 1);
  const Bytes origin = position(0, 0, 0);
  const struct {
    const char* name;
    Bytes state;
    const char* expected;
  } sw_cases[] = {
      {"valid", sw_record(1, good_mode, 1, origin), "(ok)"},
      {"mode count 2^63", sw_record(std::uint64_t{1} << 63, good_mode, 1, origin), invalid_text},
      {"mode count 2^64 - 1", sw_record(UINT64_MAX, good_mode, 1, origin), invalid_text},
      {"mode count one too many", sw_record(3, good_mode, 1, origin), invalid_text},
      {"position count 2^63", sw_record(1, good_mode, std::uint64_t{1} << 63, origin), invalid_text},
      {"position count one too many", sw_record(1, good_mode, 2, origin), invalid_text},
      {"l = 0 reads, then fails", sw_record(1, sw_mode(0, 0, 0, 0), 1, origin), "invalid spherical mode"},
      {"|m| > l", sw_record(1, sw_mode(0, 1, -2, 0), 1, origin), "invalid spherical mode"},
      {"zero modes", sw_record(0, {}, 1, origin), "basis must be nonempty with finite positions"},
      {"NaN position", sw_record(1, good_mode, 1, position(0, nan, 0)),
       "basis must be nonempty with finite positions"},
      {"no positions", sw_record(1, good_mode, 0, {}), "basis position index outside positions"},
      {"index past positions", sw_record(1, sw_mode(1, 1, 0, 0), 1, origin),
       "basis position index outside positions"},
  };
  // Each case is read bare and then again behind tag 0, and both reads must give the same message,
  // so the tag dispatch passes the error through unchanged. Counts that cannot fit fail as framing
  // errors; a record that decodes but breaks a rule fails with that rule's text.
  for (const auto& c : sw_cases) {
    Reader r = over(c.state);
    EXPECT_EQ(failure(read_sw_basis(r)), c.expected) << c.name;
    const Bytes tagged_state = concat({Bytes{0}, c.state});
    Reader tagged = over(tagged_state);
    EXPECT_EQ(failure(read_basis(tagged)), c.expected) << c.name;
  }

  Bytes infinite_kz;
  write_cw_basis(infinite_kz, CwBasis{{{0, inf, 0, 0}}, {{0, 0, 0}}});
  Reader r = over(infinite_kz);
  EXPECT_EQ(failure(read_cw_basis(r)), "require finite kz, |m| <= 128 and polarization 0 or 1");

  // An empty input has no tag at all; tags 2 and 255 name no basis kind.
  for (const Bytes& state : {Bytes{}, concat({Bytes{2}, sw_record(1, good_mode, 1, origin)}),
                             concat({Bytes{255}, sw_record(1, good_mode, 1, origin)})}) {
    Reader k = over(state);
    EXPECT_EQ(failure(read_basis(k)), invalid_text);
  }
  // A spherical record read as cylindrical does not make a basis.
  const Bytes wrong_kind_state = concat({Bytes{1}, sw_record(1, good_mode, 1, origin)});
  Reader wrong_kind = over(wrong_kind_state);
  EXPECT_FALSE(read_basis(wrong_kind).ok());
}

TEST(BasisCounts, SkipsOneRecordWithoutDecodingIt) {
  // Neither record passes the basis rules, since l is 0 and the position is NaN, yet counting must
  // still succeed because it decodes nothing.
  SwBasis invalid_basis{{{9, 0, 5, 7}, {9, 0, 5, 7}}, {{nan, 0, 0}}};
  Bytes state;
  write_sw_basis(state, invalid_basis);
  write_cw_basis(state, sample_cw_basis());
  state.push_back(0x5a);

  Reader original = over(state);
  // A copied Reader keeps its own position: reading through ahead leaves original at the start,
  // the same pattern from_state uses for its pre-scan.
  Reader ahead = original;
  auto first = read_basis_counts(ahead, sw_mode_bytes);
  ASSERT_TRUE(first.ok());
  // Counts only: 2 spherical modes and 1 position, then 4 cylindrical modes and 2 positions, with
  // the single trailing byte left over.
  EXPECT_EQ(*first, (BasisCounts{2, 1}));
  auto second = read_basis_counts(ahead, cw_mode_bytes);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, (BasisCounts{4, 2}));
  EXPECT_EQ(ahead.remaining(), 1u);
  EXPECT_EQ(original.remaining(), state.size());

  const struct {
    const char* name;
    Bytes state;
    std::uint64_t mode_size;
    bool ok;
  } cases[] = {
      {"mode size 0, no modes", concat({u64(0), u64(0)}), 0, true},
      {"mode size 0, one mode", concat({u64(1), u64(0)}), 0, false},
      {"mode count 2^63", concat({u64(std::uint64_t{1} << 63), Bytes(17, 0), u64(0)}), 17, false},
      {"mode records cut short", concat({u64(2), Bytes(17 + 8, 0)}), 17, false},
      {"no position count", concat({u64(1), Bytes(21, 0)}), 21, false},
      {"position count too large", concat({u64(0), u64(2), Bytes(47, 0)}), 21, false},
      {"position count fits", concat({u64(0), u64(2), Bytes(48, 0)}), 21, true},
  };
  // Counting fails as framing when a zero mode size has modes behind it, when a count overflows,
  // or when records or a count are cut short; two positions of 24 bytes need 48, so 47 fail.
  for (const auto& c : cases) {
    Reader r = over(c.state);
    auto counts = read_basis_counts(r, c.mode_size);
    EXPECT_EQ(counts.ok(), c.ok) << c.name;
    if (!counts.ok()) {
      EXPECT_EQ(counts.error().message(), invalid_text) << c.name;
    }
  }
}

TEST(ReadMatrix, RoundTripAndElementChecks) {
  auto m = numerics::memory::zeros(3, 2);
  ASSERT_TRUE(m.ok());
  for (std::size_t j = 0; j < 2; ++j) {
    // Entry (i, j) is (i + 0.5, -j - 0.25), so each value shows its row and column.
    for (std::size_t i = 0; i < 3; ++i) (*m)(i, j) = Complex{double(i) + 0.5, -double(j) - 0.25};
  }
  Bytes state;
  write_matrix(state, *m);
  // Six elements of 16 bytes with no dimension header; the caller supplies rows and cols on
  // reading.
  ASSERT_EQ(state.size(), 6u * 16u);
  // Column-major: the second element is row 1 of column 0.
  Reader peek = over(state);
  (void)peek.complex();
  EXPECT_EQ(*peek.complex(), (Complex{1.5, -0.25}));

  Reader r = over(state);
  auto read = read_matrix(r, 3, 2);
  ASSERT_TRUE(read.ok());
  EXPECT_TRUE(r.finish().ok());
  ASSERT_EQ(read->rows(), 3u);
  ASSERT_EQ(read->cols(), 2u);
  for (std::size_t k = 0; k < 6; ++k) EXPECT_EQ(read->data()[k], m->data()[k]);
  Bytes again;
  write_matrix(again, *read);
  EXPECT_EQ(again, state);

  Bytes with_nan = state;
  with_nan[5 * 16 + 8 + 7] = 0x7f;  // imaginary part of the last element
  with_nan[5 * 16 + 8 + 6] = 0xf8;
  Reader rn = over(with_nan);
  EXPECT_EQ(failure(read_matrix(rn, 3, 2)), invalid_text);
}

TEST(ReadMatrix, EmptyReadsNothingAndForgedSizesAllocateNothing) {
  const Bytes state(32, 0);
  // A matrix with zero rows or columns consumes nothing, even with a column count of 2^64 - 1.
  for (auto [rows, cols] : {std::pair<std::uint64_t, std::uint64_t>{0, 4}, {4, 0}, {0, UINT64_MAX}}) {
    Reader r = over(state);
    auto m = read_matrix(r, rows, cols);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->rows(), rows);
    EXPECT_EQ(m->cols(), cols);
    EXPECT_EQ(r.remaining(), state.size());
  }
  // Sizes the remaining bytes cannot fill fail as framing errors before the
  // matrix is allocated (a huge one would otherwise be OutOfMemory).
  for (auto [rows, cols] : {std::pair<std::uint64_t, std::uint64_t>{3, 1}, {1u << 20, 1u << 20},
                            {std::uint64_t{1} << 32, std::uint64_t{1} << 32}, {UINT64_MAX, 3}}) {
    // Each size needs more than the 32 bytes present: 3 x 1 takes 48, and the others are far
    // larger or overflow 64 bits.
    Reader r = over(state);
    EXPECT_EQ(failure(read_matrix(r, rows, cols)), invalid_text) << rows << " x " << cols;
  }
  Reader exact = over(state);
  EXPECT_TRUE(read_matrix(exact, 2, 1).ok());
  EXPECT_TRUE(exact.finish().ok());
}

TEST(ReadSequence, StopsAtTheFirstFailingElement) {
  Bytes state;
  write_complex(state, {1, 2});
  write_complex(state, {nan, 0});
  write_complex(state, {3, 4});
  {
    Reader r = over(state);
    // The finite element type fails on the NaN second element, having consumed the first two
    // elements.
    auto values = read_sequence<element::FiniteComplex>(r, 3);
    EXPECT_EQ(failure(values), invalid_text);
    EXPECT_EQ(r.remaining(), 16u);  // the third element is not read
  }
  {
    Reader r = over(state);
    auto values = read_sequence<element::RawComplex>(r, 3);
    ASSERT_TRUE(values.ok());
    EXPECT_TRUE(std::isnan((*values)[1].re));
  }
  {
    Reader r = over(state);
    // Six raw reals read the three complex values as re, im pairs, so the last one is 4.0.
    auto reals = read_sequence<element::RawReal>(r, 6);
    ASSERT_TRUE(reals.ok());
    EXPECT_EQ((*reals)[5], 4.0);
  }
  Reader r = over(state);
  // Seven reals need 56 of the 48 bytes; like the oversized position count, this failure consumes
  // nothing, so the length is checked before any element is read.
  EXPECT_EQ(failure(read_sequence<element::RawReal>(r, 7)), invalid_text);
  EXPECT_EQ(failure(read_sequence<element::PositionRecord>(r, std::uint64_t{1} << 62)), invalid_text);
  EXPECT_EQ(r.remaining(), state.size());
}

TEST(StateSize, SumsAndReportsOverflow) {
  // add(n) adds n bytes and add(count, size) adds their product: 16 + 51 + 48.
  EXPECT_EQ(*StateSize().add(16).add(3, 17).add(2, 24).total(), 16u + 51u + 48u);
  EXPECT_EQ(*basis_size(cw_mode_bytes, 4, 2), 16u + 84u + 48u);
  EXPECT_EQ(failure(StateSize().add(UINT64_MAX).add(1).total()), invalid_text);
  // Once a sum overflows, total fails even if later terms are zero: 2^62 x 16 is 2^66.
  EXPECT_EQ(failure(StateSize().add(std::uint64_t{1} << 62, 16).add(0).total()), invalid_text);
  // 2^64 - 1 is a multiple of 17, so these modes take exactly 2^64 - 1 bytes and the 16 header
  // bytes overflow.
  EXPECT_EQ(failure(basis_size(sw_mode_bytes, UINT64_MAX / 17, 1)), invalid_text);
  auto reserved = reserve_state(57);
  ASSERT_TRUE(reserved.ok());
  EXPECT_TRUE(reserved->empty());
  EXPECT_GE(reserved->capacity(), 57u);
  auto refused = reserve_state(UINT64_MAX);
  ASSERT_FALSE(refused.ok());
  // A size too large to allocate fails with OutOfMemory, not with the Invalid framing kind.
  EXPECT_EQ(refused.error().kind(), ErrorKind::OutOfMemory);
}

}  // namespace
}  // namespace quorix_core::saved
