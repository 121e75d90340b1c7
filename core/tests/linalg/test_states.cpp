// Saved states of the linear-algebra records: sizes, byte-exact round trips,
// bitwise-equal derivatives after reading, and malformed states.
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <limits>
#include <string>
#include <vector>

#include "../../fuzz/linalg_exercise.hpp"
#include "linalg/eig.hpp"
#include "linalg/saved.hpp"
#include "linalg/svd.hpp"
#include "linalg_test_util.hpp"

namespace quorix_core::linalg {
namespace {

using namespace testing;
using quorix_core::saved::Bytes;

// Quiet NaN and infinity, written over fields by the mutations below.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
// Powers of two for sizes and boundary words; e must stay below 64 or the shift is undefined.
constexpr std::uint64_t two_pow(int e) { return std::uint64_t{1} << e; }
// The exact text every reader must give for any malformed state, whatever field is wrong.
const std::string invalid_text = "invalid native derivative state";

// Gives the error text of a failed result, or "(ok)" on success, so a comparison with invalid_text
// fails readably instead of reading error() from a success.
template <class T>
std::string failure(const Result<T>& r) {
  if (r.ok()) return "(ok)";
  return r.error().text();
}

// Views the bytes without copying; the view is valid only while b is alive and not resized.
std::span<const std::uint8_t> bytes(const Bytes& b) { return {b.data(), b.size()}; }

// Writes v little-endian, low byte first: v = 0x0102 puts 0x02 at offset and 0x01 at offset + 1.
// The caller keeps offset + 8 within b.
void put_u64(Bytes& b, std::size_t offset, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[offset + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// Writes the bit pattern of v, so NaN and -0.0 land exactly.
void put_f64(Bytes& b, std::size_t offset, double v) { put_u64(b, offset, std::bit_cast<std::uint64_t>(v)); }

// One change of a valid state and whether the reader must refuse it.
struct Mutation {
  std::string name;
  std::function<void(Bytes&)> apply;
  // Most mutations must be refused, so only the accepted ones set this to false.
  bool refused = true;
};

// Applies each mutation to its own copy of the valid state, so edits never accumulate, then
// expects the exact refusal text or a success.
template <class Record>
void check_mutations(const Bytes& valid, const std::vector<Mutation>& mutations) {
  for (const Mutation& m : mutations) {
    // Names the failing mutation in the test output.
    SCOPED_TRACE(m.name);
    Bytes state = valid;
    m.apply(state);
    auto r = Record::from_state(bytes(state));
    if (m.refused) {
      EXPECT_EQ(failure(r), invalid_text);
    } else {
      EXPECT_TRUE(r.ok()) << failure(r);
    }
  }
}

// Mutations every state shares: length off by one either way, empty, a
// header dimension of 2^63.
std::vector<Mutation> framing_mutations(std::size_t header_fields) {
  // Header fields are 8-byte words from the start of the state; resizing to 7 leaves less than the
  // first of them.
  std::vector<Mutation> out = {
      {"one byte more", [](Bytes& b) { b.push_back(0); }},
      {"one byte less", [](Bytes& b) { b.pop_back(); }},
      {"empty", [](Bytes& b) { b.clear(); }},
      {"header only, short", [](Bytes& b) { b.resize(7); }},
  };
  for (std::size_t f = 0; f < header_fields; ++f) {
    // Field f spans bytes 8f to 8f + 7; f is captured by value because the lambda outlives the
    // loop.
    out.push_back({"header field " + std::to_string(f) + " = 2^63", [f](Bytes& b) { put_u64(b, 8 * f, two_pow(63)); }});
    out.push_back({"header field " + std::to_string(f) + " = 0", [f](Bytes& b) { put_u64(b, 8 * f, 0); }});
  }
  return out;
}

// ---------------------------------------------------------------------------

TEST(LinalgStateCodec, MatrixWriterAndDenseReader) {
  // A transposed (strided) view is written in its own column-major order.
  const Matrix a = from_rows(2, 3, {1.0, {2.0, -0.0}, 3.0, 4.0, 5.0, {6.0, 7.0}});
  Bytes written;
  // The transposed view of the 2 x 3 matrix is 3 x 2, and its column-major order walks the rows of
  // a.
  saved::write_matrix(written, view(a).transposed());
  Bytes expected;
  for (std::size_t j = 0; j < 2; ++j) {
    for (std::size_t i = 0; i < 3; ++i) quorix_core::saved::write_complex(expected, a(j, i));
  }
  EXPECT_EQ(written, expected);
  Bytes empty;
  // A matrix with no elements writes no bytes, not even a size.
  saved::write_matrix(empty, view(matrix(0, 4)));
  EXPECT_TRUE(empty.empty());

  // Read back as a 3 x 2 platform matrix, bit for bit (-0.0 included).
  quorix_core::saved::Reader reader(bytes(written));
  // Six complex entries of 16 bytes each use all 96 written bytes.
  auto d = saved::read_matrix(reader, 3, 2);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(reader.remaining(), 0u);
  // a(0, 1) is {2.0, -0.0}, which lands at (1, 0) of the transposed view; its sign bit must
  // survive the round trip.
  EXPECT_EQ(std::bit_cast<std::uint64_t>((*d)(1, 0).im), std::bit_cast<std::uint64_t>(-0.0));
  for (std::size_t j = 0; j < 2; ++j) {
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ((*d)(i, j), a(j, i));
  }

  // Nothing read for an empty matrix; missing bytes refused before allocating;
  // a non-finite part refused.
  quorix_core::saved::Reader none(bytes(written));
  auto zero_rows = saved::read_matrix(none, 0, 5);
  ASSERT_TRUE(zero_rows.ok());
  EXPECT_EQ(zero_rows->cols(), 5u);
  EXPECT_EQ(none.remaining(), written.size());
  // 2^40 x 2^20 entries make 2^60; 4 x 2 needs 128 bytes where only 96 exist; 2^63 x 4 overflows
  // the entry count.
  for (auto [rows, cols] : {std::pair<std::uint64_t, std::uint64_t>{two_pow(40), two_pow(20)}, {4, 2}, {two_pow(63), 4}}) {
    quorix_core::saved::Reader r(bytes(written));
    EXPECT_EQ(failure(saved::read_matrix(r, rows, cols)), invalid_text) << rows << " " << cols;
  }
  Bytes with_nan = written;
  // Offset 40 is the imaginary part of entry 2, which is (2, 0) in column-major order.
  put_f64(with_nan, 40, nan);
  quorix_core::saved::Reader r(bytes(with_nan));
  EXPECT_EQ(failure(saved::read_matrix(r, 3, 2)), invalid_text);
}

TEST(LinalgStateSvdvals, Sizes) {
  // 16 header bytes, U as 3 x 2 complex (96), V as 2 x 2 complex (64) and two singular values (16)
  // give 192; swapping the shape gives the same total.
  EXPECT_EQ(*SvdvalsResidual::state_size(3, 2), 192u);
  EXPECT_EQ(*SvdvalsResidual::state_size(2, 3), 192u);
  // 16 * 2^59 is 2^63, so the total just fits in 64 bits.
  EXPECT_EQ(*SvdvalsResidual::state_size(two_pow(59), 1), 16 + 16 * two_pow(59) + 16 + 8);
  // Zero dimensions are refused, as are 2^60 entries in U or V and dimensions whose products
  // overflow.
  for (auto [rows, cols] : {std::pair<std::uint64_t, std::uint64_t>{3, 0}, {0, 3}, {two_pow(60), 1}, {1, two_pow(60)},
                            {two_pow(30), two_pow(30)}, {two_pow(63), two_pow(63)}}) {
    EXPECT_EQ(failure(SvdvalsResidual::state_size(rows, cols)), invalid_text) << rows << " " << cols;
  }
}

TEST(LinalgStateSvdvals, RoundTripIsByteExactWithEqualDerivatives) {
  for (auto [rows, cols] : {std::pair<std::size_t, std::size_t>{3, 2}, {2, 3}, {5, 5}}) {
    const Matrix a = random_matrix(rows, cols, rows * 7 + cols);
    auto r = svdvals(view(a));
    ASSERT_TRUE(r.ok());
    auto state = r->save_state();
    ASSERT_TRUE(state.ok());
    // The saved size must match the size predicted from the shape alone.
    EXPECT_EQ(state->size(), *SvdvalsResidual::state_size(rows, cols));
    auto back = SvdvalsResidual::from_state(bytes(*state));
    ASSERT_TRUE(back.ok()) << failure(back);
    // Saving the read record again must reproduce the original bytes exactly.
    EXPECT_EQ(*back->save_state(), *state);

    const Matrix da = random_matrix(rows, cols, 99);
    auto d0 = r->pushforward(view(da));
    auto d1 = back->pushforward(view(da));
    ASSERT_TRUE(d0.ok() && d1.ok());
    // memcmp compares bit patterns, so even a sign flip on a zero counts as a difference.
    EXPECT_EQ(0, std::memcmp(d0->data(), d1->data(), d0->size() * sizeof(double)));
    // One weight per singular value; the first differs, so the weights are not all equal.
    std::vector<double> w(std::min(rows, cols), 0.25);
    w[0] = -1.5;
    auto g0 = r->pullback(w);
    auto g1 = back->pullback(w);
    ASSERT_TRUE(g0.ok() && g1.ok());
    EXPECT_TRUE(bitwise_equal(*g0, *g1));
  }
}

TEST(LinalgStateSvdvals, MalformedStates) {
  // 3 x 2: U at 16 (96 bytes), V at 112 (64 bytes), σ at 176 (16 bytes).
  auto r = svdvals(view(random_matrix(3, 2, 5)));
  ASSERT_TRUE(r.ok());
  const Bytes valid = *r->save_state();
  ASSERT_EQ(valid.size(), 192u);
  std::vector<Mutation> mutations = framing_mutations(2);
  // 16 + 40 is the imaginary part of entry 2 of U.
  mutations.push_back({"NaN in U", [](Bytes& b) { put_f64(b, 16 + 40, nan); }});
  // 112 + 8 is the imaginary part of V(0, 0).
  mutations.push_back({"infinity in V", [](Bytes& b) { put_f64(b, 112 + 8, -inf); }});
  // 184 is the second singular value; a negative value is refused however small it is.
  mutations.push_back({"negative singular value", [](Bytes& b) { put_f64(b, 184, -1e-300); }});
  mutations.push_back({"NaN singular value", [](Bytes& b) { put_f64(b, 176, nan); }});
  mutations.push_back({"infinite singular value", [](Bytes& b) { put_f64(b, 176, inf); }});
  // Four rows make U, and so the whole layout, longer than the 192 bytes present.
  mutations.push_back({"rows 4: longer than the state", [](Bytes& b) { put_u64(b, 0, 4); }});
  // -0.0 is accepted although -1e-300 above is not.
  mutations.push_back({"-0.0 singular value", [](Bytes& b) { put_f64(b, 184, -0.0); }, false});
  // A second value larger than the first is still accepted.
  mutations.push_back({"values out of order", [](Bytes& b) { put_f64(b, 184, 1e300); }, false});
  check_mutations<SvdvalsResidual>(valid, mutations);
}

// ---------------------------------------------------------------------------
// Lu and SolveResidual.

TEST(LinalgStateSizes, SolveAndEigSizesAndLimits) {
  // The Lu state has no header: the 2 x 2 complex factors (64), the permutation (16), row scales
  // (16) and column scales (16).
  EXPECT_EQ(*Lu::state_size(2), 112u);
  // 16 header bytes, the 112-byte Lu state and X as 2 x 3 complex (96).
  EXPECT_EQ(*SolveResidual::state_size(2, 3), 224u);
  // For n = 1: 8 header bytes, one eigenvalue (16), one eigenvector entry (16), a pivot (8), the
  // scale (8), the kind byte and a 40-byte Lu state.
  EXPECT_EQ(*EigResidual::state_size(1), 97u);
  // In general 8 + 16n + 16n^2 + 8n + 8 + 1 + (16n^2 + 24n), which is 32n^2 + 48n + 17.
  EXPECT_EQ(*EigResidual::state_size(2), 32u * 4 + 48 * 2 + 17);
  // Every product below 2^60, yet the total overflows 64 bits, or just not.
  EXPECT_TRUE(SolveResidual::state_size(two_pow(30) - 2, 1).ok());
  // 32n^2 + 48n + 17 crosses 2^64 between this n and the next.
  EXPECT_TRUE(EigResidual::state_size(759250124).ok());
  const std::vector<std::pair<const char*, Result<std::uint64_t>>> refused = {
      {"lu n = 0", Lu::state_size(0)},
      {"lu n = 2^30", Lu::state_size(two_pow(30))},
      {"lu n = 2^32", Lu::state_size(two_pow(32))},
      {"solve n = 0", SolveResidual::state_size(0, 1)},
      {"solve m = 0", SolveResidual::state_size(2, 0)},
      {"solve n = 2^30", SolveResidual::state_size(two_pow(30), 1)},
      {"solve n m = 2^60", SolveResidual::state_size(4, two_pow(58))},
      {"solve total overflows", SolveResidual::state_size(two_pow(30) - 1, 1)},
      {"eig n = 0", EigResidual::state_size(0)},
      {"eig n = 2^30", EigResidual::state_size(two_pow(30))},
      {"eig total overflows", EigResidual::state_size(759250125)},
  };
  for (const auto& [name, size] : refused) EXPECT_EQ(failure(size), invalid_text) << name;
}

// A system whose operator is equilibrated (rows of very different size) and
// one that is not.
Matrix badly_scaled(std::size_t n, std::uint64_t seed) {
  // The first row is scaled by 1e-30 so that the factorisation equilibrates; the tests assert this
  // before relying on it.
  Matrix a = random_matrix(n, n, seed);
  for (std::size_t j = 0; j < n; ++j) a(0, j) = a(0, j) * 1e-30;
  return a;
}

TEST(LinalgStateSolve, RoundTripIsByteExactWithEqualDerivatives) {
  for (bool equilibrated : {false, true}) {
    SCOPED_TRACE(equilibrated ? "equilibrated" : "plain");
    const std::size_t n = 7, m = 3;
    Matrix a = equilibrated ? badly_scaled(n, 3) : random_matrix(n, n, 3);
    auto r = solve_owned(std::move(a), random_matrix(n, m, 4));
    ASSERT_TRUE(r.ok());
    // The rest of the test depends on this, so it stops here rather than checking a record of the
    // wrong kind.
    ASSERT_EQ(r->lu().equilibration().has_value(), equilibrated);
    auto state = r->save_state();
    ASSERT_TRUE(state.ok());
    EXPECT_EQ(state->size(), *SolveResidual::state_size(n, m));
    auto back = SolveResidual::from_state(bytes(*state));
    ASSERT_TRUE(back.ok()) << failure(back);
    EXPECT_EQ(*back->save_state(), *state);
    // Only the permutation is saved, so the inverse must be derived on reading and still match.
    EXPECT_EQ(back->lu().permutation(), r->lu().permutation());
    EXPECT_EQ(back->lu().inverse_permutation(), r->lu().inverse_permutation());
    EXPECT_EQ(back->lu().equilibration().has_value(), equilibrated);

    const Matrix da = random_matrix(n, n, 5), db = random_matrix(n, m, 6), g = random_matrix(n, m, 7);
    auto d0 = r->pushforward(view(da), clone(db));
    auto d1 = back->pushforward(view(da), clone(db));
    ASSERT_TRUE(d0.ok() && d1.ok());
    EXPECT_TRUE(bitwise_equal(*d0, *d1));
    auto p0 = r->pullback(clone(g));
    auto p1 = back->pullback(clone(g));
    ASSERT_TRUE(p0.ok() && p1.ok());
    EXPECT_TRUE(bitwise_equal(p0->first, p1->first));
    EXPECT_TRUE(bitwise_equal(p0->second, p1->second));
  }
}

TEST(LinalgStateSolve, ScalesOfOneMeanNoEquilibration) {
  const std::size_t n = 3, m = 1;
  // Header 16, factors 16n^2 and permutation 8n put the row scales at 16 + 144 + 24 = 184 for n =
  // 3, with the n column scales right after them.
  const std::size_t scales = 16 + 16 * n * n + 8 * n;  // row scales, then column scales
  auto plain = solve_owned(random_matrix(n, n, 8), random_matrix(n, m, 9));
  auto scaled = solve_owned(badly_scaled(n, 8), random_matrix(n, m, 9));
  ASSERT_TRUE(plain.ok() && scaled.ok());
  ASSERT_TRUE(scaled->lu().equilibration().has_value());

  Bytes ones = *scaled->save_state();
  // Writing 1.0 over all six scales of an equilibrated state must make it read as unequilibrated.
  for (std::size_t i = 0; i < 2 * n; ++i) put_f64(ones, scales + 8 * i, 1.0);
  auto read_ones = SolveResidual::from_state(bytes(ones));
  ASSERT_TRUE(read_ones.ok());
  EXPECT_FALSE(read_ones->lu().equilibration().has_value());

  // Conversely, a single scale of 0.5 in a plain state turns equilibration on, and the value lands
  // in the matching row or column slot.
  for (std::size_t i = 0; i < 2 * n; ++i) {
    Bytes one_other = *plain->save_state();
    put_f64(one_other, scales + 8 * i, 0.5);
    auto read = SolveResidual::from_state(bytes(one_other));
    ASSERT_TRUE(read.ok());
    ASSERT_TRUE(read->lu().equilibration().has_value()) << i;
    const auto& eq = *read->lu().equilibration();
    // Slots 0 to n - 1 are row scales, n to 2n - 1 column scales.
    EXPECT_EQ(i < n ? eq.row_scales[i] : eq.col_scales[i - n], 0.5);
  }
}

TEST(LinalgStateSolve, MalformedStates) {
  // n = 2, m = 3: Lu at 16 (factors 64, permutation at 80, row scales at 96,
  // column scales at 112), X at 128.
  auto r = solve_owned(from_rows(2, 2, {1.0, 2.0, 3.0, 4.0}), random_matrix(2, 3, 1));
  ASSERT_TRUE(r.ok());
  const Bytes valid = *r->save_state();
  ASSERT_EQ(valid.size(), 224u);
  std::vector<Mutation> mutations = framing_mutations(2);
  // Header field 1 is m; m = 2 expects a state 32 bytes shorter.
  mutations.push_back({"m = 2: shorter than the state", [](Bytes& b) { put_u64(b, 8, 2); }});
  // b[80] is the low byte of the first index, and both indices are below 2, so this copies the
  // whole first index into the second.
  mutations.push_back({"repeated permutation index", [](Bytes& b) { put_u64(b, 88, b[80]); }});
  mutations.push_back({"permutation index n", [](Bytes& b) { put_u64(b, 80, 2); }});
  mutations.push_back({"permutation index 2^63", [](Bytes& b) { put_u64(b, 88, two_pow(63)); }});
  // Entry (1, 1) of the column-major factors sits at 16 + 48; zeroing its real part and writing
  // -0.0 to its imaginary part makes a zero pivot.
  mutations.push_back({"zero on the diagonal of the factors", [](Bytes& b) {
                         put_f64(b, 16 + 48, 0.0);
                         put_f64(b, 16 + 56, -0.0);
                       }});
  // 16 + 24 is the imaginary part of entry (1, 0).
  mutations.push_back({"NaN in the factors", [](Bytes& b) { put_f64(b, 16 + 24, nan); }});
  // The real part of the last of the six entries of X.
  mutations.push_back({"infinity in X", [](Bytes& b) { put_f64(b, 128 + 16 * 5, inf); }});
  // Offsets 96 and 104 are the row scales, 112 and 120 the column scales; each must be positive
  // and finite.
  for (std::size_t offset : {96u, 104u, 112u, 120u}) {
    for (double bad : {0.0, -0.0, -1.0, inf, -inf, nan}) {
      mutations.push_back({"scale " + std::to_string(bad) + " at " + std::to_string(offset),
                           [offset, bad](Bytes& b) { put_f64(b, offset, bad); }});
    }
  }
  // The smallest subnormal double is positive and so accepted.
  mutations.push_back({"small positive scale", [](Bytes& b) { put_f64(b, 120, 5e-324); }, false});
  // Entry (1, 0) lies below the diagonal, where a zero is allowed, unlike on it.
  mutations.push_back({"zero below the diagonal", [](Bytes& b) { put_f64(b, 16 + 16, 0.0); }, false});
  check_mutations<SolveResidual>(valid, mutations);
}

// ---------------------------------------------------------------------------
// EigResidual.

TEST(LinalgStateEig, RoundTripIsByteExactWithEqualDerivatives) {
  const std::size_t n = 5;
  auto r = eig(view(random_matrix(n, n, 21)));
  ASSERT_TRUE(r.ok());
  auto state = r->save_state();
  ASSERT_TRUE(state.ok()) << failure(state);
  EXPECT_EQ(state->size(), *EigResidual::state_size(n));
  // The kind byte follows values, vectors, pivots and scale at 16 + 24n + 16n^2; 0 marks a stored
  // factorisation.
  EXPECT_EQ((*state)[16 + 24 * n + 16 * n * n], 0);  // factor kind: factored
  auto back = EigResidual::from_state(bytes(*state));
  ASSERT_TRUE(back.ok()) << failure(back);
  EXPECT_EQ(*back->save_state(), *state);

  const Matrix da = random_matrix(n, n, 22);
  auto d0 = r->pushforward(view(da));
  auto d1 = back->pushforward(view(da));
  ASSERT_TRUE(d0.ok() && d1.ok());
  // The eigenvalue tangents are compared as raw bytes.
  EXPECT_EQ(0, std::memcmp(d0->first.data(), d1->first.data(), n * sizeof(Complex)));
  EXPECT_TRUE(bitwise_equal(d0->second, d1->second));
  std::vector<Complex> g_values(n);
  // The weights all differ: real parts 0, 0.3, 0.6 and so on, each with imaginary part -1.
  for (std::size_t i = 0; i < n; ++i) g_values[i] = {0.3 * static_cast<double>(i), -1.0};
  auto p0 = r->pullback(g_values, random_matrix(n, n, 23));
  auto p1 = back->pullback(g_values, random_matrix(n, n, 23));
  ASSERT_TRUE(p0.ok() && p1.ok());
  EXPECT_TRUE(bitwise_equal(*p0, *p1));
}

// Two equal unit columns: the eigenvector matrix cannot be factored.
EigResidual with_singular_vectors() {
  // h = sqrt(0.5) makes each column (h, h) of unit length.
  const double h = std::sqrt(0.5);
  return EigResidual::from_parts({{1.0, 0.0}, {2.0, 0.0}}, from_rows(2, 2, {h, h, h, h}), {1, 1}, 1.0);
}

TEST(LinalgStateEig, SingularVectorsSaveAPlaceholder) {
  const EigResidual r = with_singular_vectors();
  auto state = r.save_state();
  ASSERT_TRUE(state.ok()) << failure(state);
  // For n = 2 the kind byte sits at 16 + 48 + 64 = 128.
  const std::size_t n = 2, kind = 16 + 24 * n + 16 * n * n;
  ASSERT_EQ(state->size(), *EigResidual::state_size(n));
  // 1 marks the placeholder written when the vectors cannot be factored.
  EXPECT_EQ((*state)[kind], 1);
  // The identity placeholder.
  Bytes identity_state;
  auto lu_identity = Lu::create(identity(2));
  ASSERT_TRUE(lu_identity.ok());
  lu_identity->write_state(identity_state);
  // After the kind byte comes exactly the Lu state of the 2 x 2 identity.
  EXPECT_EQ(Bytes(state->begin() + kind + 1, state->end()), identity_state);

  auto back = EigResidual::from_state(bytes(*state));
  ASSERT_TRUE(back.ok()) << failure(back);
  EXPECT_EQ(*back->save_state(), *state);
  // Reading the placeholder restores the Singular outcome rather than a usable identity
  // factorisation.
  EXPECT_EQ(back->vectors_lu().error().kind(), ErrorKind::Singular);
  const Matrix da = random_matrix(n, n, 1);
  EXPECT_EQ(back->pushforward(view(da)).error().kind(), ErrorKind::Singular);
  EXPECT_EQ(back->pushforward_values(view(da)).error().kind(), ErrorKind::Singular);
  const std::vector<Complex> unequal = {{1.0, 0.0}, {2.0, 0.0}};
  // Unequal weights need the factorisation and so fail.
  EXPECT_EQ(back->pullback_values(unequal).error().kind(), ErrorKind::Singular);
  // Equal weights and no eigenvector cotangent: the shortcut needs no factorisation.
  const std::vector<Complex> equal = {{2.0, 1.0}, {2.0, 1.0}};
  auto shortcut = back->pullback(equal, matrix(2, 2));
  ASSERT_TRUE(shortcut.ok()) << failure(shortcut);
  Matrix expected = identity(2);
  expected(0, 0) = expected(1, 1) = Complex{2.0, 1.0};
  EXPECT_TRUE(bitwise_equal(*shortcut, expected));
}

TEST(LinalgStateEig, OtherFactorisationErrorsWriteNothing) {
  const EigResidual r = with_singular_vectors();
  // Settles the factorisation outcome as an out-of-memory error for 3 x 8 bytes; save_state must
  // pass it on instead of writing a placeholder.
  ASSERT_TRUE(r.settle_lu(Error::out_of_memory(3, 8)));
  auto state = r.save_state();
  ASSERT_FALSE(state.ok());
  EXPECT_EQ(state.error().kind(), ErrorKind::OutOfMemory);
  EXPECT_EQ(state.error().text(), "cannot allocate 24 bytes");
}

TEST(LinalgStateEig, MalformedStates) {
  // n = 1: values at 8, vectors at 24, pivots at 40, scale at 48, kind at 56,
  // Lu at 57 (factor 16, permutation at 73, scales at 81 and 89).
  auto r = eig(view(from_rows(1, 1, {Complex{2.0, -1.0}})));
  ASSERT_TRUE(r.ok());
  const Bytes valid = *r->save_state();
  ASSERT_EQ(valid.size(), 97u);
  std::vector<Mutation> mutations = framing_mutations(1);
  // Offset 16 is the imaginary part of the one eigenvalue.
  mutations.push_back({"NaN eigenvalue", [](Bytes& b) { put_f64(b, 16, nan); }});
  mutations.push_back({"infinite eigenvector entry", [](Bytes& b) { put_f64(b, 24, inf); }});
  // Pivot index 1 equals n and is out of range.
  mutations.push_back({"pivot index n", [](Bytes& b) { put_u64(b, 40, 1); }});
  for (double bad : {0.0, -0.0, -1.0, inf, nan}) {
    mutations.push_back({"scale " + std::to_string(bad), [bad](Bytes& b) { put_f64(b, 48, bad); }});
  }
  // Only kinds 0 and 1 are accepted.
  mutations.push_back({"factor kind 2", [](Bytes& b) { b[56] = 2; }});
  mutations.push_back({"factor kind 255", [](Bytes& b) { b[56] = 255; }});
  // Bytes 57 to 72 hold the whole 1 x 1 factor; a zero pivot is refused.
  mutations.push_back({"zero factor", [](Bytes& b) {
                         put_f64(b, 57, 0.0);
                         put_f64(b, 65, 0.0);
                       }});
  // The Lu bytes are still validated under the placeholder kind.
  mutations.push_back({"placeholder with a zero factor", [](Bytes& b) {
                         b[56] = 1;
                         put_f64(b, 57, 0.0);
                         put_f64(b, 65, 0.0);
                       }});
  mutations.push_back({"permutation index n", [](Bytes& b) { put_u64(b, 73, 1); }});
  // 89 is the column scale, the last field of the state.
  mutations.push_back({"lu scale -1", [](Bytes& b) { put_f64(b, 89, -1.0); }});
  // Switching a valid state to the placeholder kind is accepted.
  mutations.push_back({"factor kind 1", [](Bytes& b) { b[56] = 1; }, false});
  check_mutations<EigResidual>(valid, mutations);
}

TEST(LinalgStateEig, PlaceholderStateReadsAsSingular) {
  auto r = eig(view(from_rows(1, 1, {Complex{2.0, -1.0}})));
  ASSERT_TRUE(r.ok());
  Bytes state = *r->save_state();
  // The kind byte is at 56 for n = 1.
  state[56] = 1;
  auto back = EigResidual::from_state(bytes(state));
  ASSERT_TRUE(back.ok());
  // Once marked as a placeholder, the valid factorisation stored after it is not used.
  EXPECT_EQ(back->vectors_lu().error().kind(), ErrorKind::Singular);
  EXPECT_EQ(back->pushforward(view(identity(1))).error().kind(), ErrorKind::Singular);
}

// ---------------------------------------------------------------------------
// Mutated states through the three readers: the properties of the fuzz target
// over a fixed pseudo-random set of inputs.

Bytes mutate(Bytes state, std::mt19937_64& rng) {
  // Boundary words: small counts, powers of two at the size limits, all ones, and the bit patterns
  // of NaN, infinity, -0.0, 1.0 and -1.0.
  static const std::uint64_t words[] = {
      0, 1, 2, 3, two_pow(32), two_pow(59), two_pow(60), two_pow(63), std::numeric_limits<std::uint64_t>::max(),
      std::bit_cast<std::uint64_t>(nan), std::bit_cast<std::uint64_t>(inf), std::bit_cast<std::uint64_t>(-0.0),
      std::bit_cast<std::uint64_t>(1.0), std::bit_cast<std::uint64_t>(-1.0),
  };
  // One to three edits per input.
  const int edits = 1 + static_cast<int>(rng() % 3);
  // A truncation can empty the state, which ends the edits.
  for (int e = 0; e < edits && !state.empty(); ++e) {
    const std::size_t at = rng() % state.size();
    switch (rng() % 6) {
      case 0:  // flip a bit
        state[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        break;
      // Cases 1 and 2 share one body, so boundary words are picked twice as often as each other
      // kind of edit.
      case 1:  // a boundary value over an aligned word
      case 2: {
        // Rounds down to a multiple of 8, so at = 13 writes bytes 8 to 15; the loop stops at the
        // end of the state, leaving a partial word at the tail.
        const std::size_t word = at & ~std::size_t{7};
        const std::uint64_t w = words[rng() % std::size(words)];
        for (std::size_t k = 0; k < 8 && word + k < state.size(); ++k) {
          state[word + k] = static_cast<std::uint8_t>(w >> (8 * k));
        }
        break;
      }
      case 3:  // truncate
        // at is below the size, so this always shortens the state, possibly to nothing.
        state.resize(at);
        break;
      case 4:  // insert a byte
        // Inserting shifts every later byte, so all following fields lose their 8-byte alignment.
        state.insert(state.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng()));
        break;
      default:  // random byte
        state[at] = static_cast<std::uint8_t>(rng());
        break;
    }
  }
  return state;
}

TEST(LinalgStateMutation, ReadersHoldTheirPropertiesOnMutatedStates) {
  std::vector<Bytes> base;
  auto solve = solve_owned(from_rows(2, 2, {{1, 0.5}, 2, 3, {4, -1}}), from_rows(2, 1, {1, {0, 1}}));
  auto scaled = solve_owned(badly_scaled(3, 4), random_matrix(3, 2, 5));
  auto eigensystem = eig(view(random_matrix(2, 2, 6)));
  auto singular = with_singular_vectors().save_state();
  auto values = svdvals(view(random_matrix(3, 2, 7)));
  ASSERT_TRUE(solve.ok() && scaled.ok() && eigensystem.ok() && singular.ok() && values.ok());
  base.push_back(*solve->save_state());
  base.push_back(*scaled->save_state());
  base.push_back(*eigensystem->save_state());
  base.push_back(*singular);
  base.push_back(*values->save_state());
  // exercise::run returns null on success, or a text naming the failed property; each unmutated
  // base must pass first.
  for (const Bytes& seed : base) ASSERT_EQ(exercise::run(bytes(seed)), nullptr);

  // A fixed seed makes the 5000 inputs the same on every run.
  std::mt19937_64 rng(20261212);
  for (int i = 0; i < 5000; ++i) {
    // The bases take turns, and each input is mutated from the original bytes of its base.
    const Bytes input = mutate(base[static_cast<std::size_t>(i) % base.size()], rng);
    const char* failure = exercise::run(bytes(input));
    ASSERT_EQ(failure, nullptr) << failure << " at iteration " << i;
  }
}

}  // namespace
}  // namespace quorix_core::linalg
