// Rotation derivatives (central differences, the dot test, the theta slope at
// 0, the checks) and the saved state: exact sizes, layout, byte-identical
// round trips, the malformed-state table, the element readers and the fuzz
// properties over mutated states.
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "../../fuzz/rotation_exercise.hpp"
#include "rotation_test_util.hpp"

namespace quorix_core::rotation {
namespace {

using saved::Bytes;
using test::all_modes;
using test::ok;
using test::sw;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
// Every refusal by the state readers carries this same text.
const std::string invalid_text = "invalid native derivative state";

std::string text_of(const Result<RotationResidual>& r) { return r.ok() ? std::string("ok") : r.error().text(); }

basis::CwBasis one_cw_mode() {
  basis::CwBasis b;
  // A single cylindrical mode with index 0, kz 0.25, order 3 and polarization 1.
  b.modes = {{0, 0.25, 3, 1}};
  b.positions = {{0, 0, 0}};
  return b;
}

TEST(RotationDerivatives, CentralDifferencesAndDotTest) {
  const basis::SwBasis b = all_modes(3);
  const Angles x{0.7, 1.1, -0.4};
  const RotationResidual r = sw(b, b, x);
  // Central differences have O(h^2) truncation error and roughly eps / h rounding error, so 1e-8
  // leaves room for both when h = 1e-6.
  const double h = 1e-6;
  for (std::size_t axis = 0; axis < 3; ++axis) {
    Angles t{}, plus = x, minus = x;
    t[axis] = 1.0;
    plus[axis] += h;
    minus[axis] -= h;
    const Matrix dr = ok(r.pushforward(t));
    const RotationResidual rp = sw(b, b, plus), rm = sw(b, b, minus);
    double worst = 0.0;
    for (std::size_t k = 0; k < dr.size(); ++k) {
      const Complex fd = (rp.matrix().data()[k] - rm.matrix().data()[k]) / (2 * h);
      worst = std::fmax(worst, abs(dr.data()[k] - fd));
    }
    EXPECT_LT(worst, 1e-8) << "axis " << axis;
  }
  // <c, J t> = <J^H c, t>
  std::mt19937_64 rng(7);
  // The fixed seed keeps the random tangent and cotangent repeatable.
  std::normal_distribution<double> normal;
  const Angles t{normal(rng), normal(rng), normal(rng)};
  Matrix c = ok(numerics::memory::zeros(r.matrix().rows(), r.matrix().cols()));
  for (std::size_t k = 0; k < c.size(); ++k) c.data()[k] = Complex(normal(rng), normal(rng));
  const Matrix jt = ok(r.pushforward(t));
  const Angles g = ok(r.pullback(c.view()));
  double lhs = 0.0;
  // The real part of the Frobenius inner product <c, J t> must equal the pullback dotted with t;
  // this shows that pullback is the adjoint of pushforward.
  for (std::size_t k = 0; k < c.size(); ++k) lhs += (conj(c.data()[k]) * jt.data()[k]).re;
  EXPECT_NEAR(lhs, g[0] * t[0] + g[1] * t[1] + g[2] * t[2], 1e-12 * std::fabs(lhs) + 1e-12);
}

TEST(RotationDerivatives, ThetaSlopeAtZeroAndCylindricalRecords) {
  basis::SwBasis b = all_modes(1, 1);  // m = -1, 0, 1
  const RotationResidual r = sw(b, b, {0.0, 0.0, 0.0});
  // d^1_{0,1}(theta) = sin(theta)/sqrt(2): slope 1/sqrt(2) at 0.
  EXPECT_LT(abs(r.theta_derivative(1, 2) - Complex(1.0 / std::sqrt(2.0))), 2e-16);
  EXPECT_LT(abs(r.theta_derivative(1, 0) - Complex(-1.0 / std::sqrt(2.0))), 2e-16);
  EXPECT_EQ(r.theta_derivative(1, 1), Complex());
  // At the origin, the zero tangent must give an exactly zero derivative.
  const Matrix zero = ok(r.pushforward({0.0, 0.0, 0.0}));
  for (std::size_t k = 0; k < zero.size(); ++k) EXPECT_EQ(zero.data()[k], Complex());

  const basis::CwBasis c = one_cw_mode();
  const RotationResidual cyl = ok(cw_rotation(c, c, {0.3, 0.0, 0.5}));
  // Cylindrical records ignore theta: a theta tangent of 5.0 changes nothing, and the theta
  // component of the pullback is exactly 0.
  const Matrix with_theta = ok(cyl.pushforward({0.2, 5.0, -0.1}));
  const Matrix without = ok(cyl.pushforward({0.2, 0.0, -0.1}));
  EXPECT_EQ(with_theta(0, 0), without(0, 0));
  Matrix g = ok(numerics::memory::zeros(1, 1));
  g(0, 0) = Complex(0.3, -1.2);
  EXPECT_EQ(ok(cyl.pullback(g.view()))[1], 0.0);
}

TEST(RotationDerivatives, TangentAndCotangentChecks) {
  basis::SwBasis destination = all_modes(1, 1);
  basis::SwBasis source = all_modes(2, 1);
  // Destination degree 1 has 3 rows. Source degrees 1 and 2 have 3 + 5 = 8 columns, so column 7 is
  // degree 2 and takes part in no pair.
  const RotationResidual r = sw(destination, source, {0.1, 0.2, 0.3});  // 3 x 8
  for (const Angles& t : {Angles{nan, 0, 0}, Angles{0, INFINITY, 0}, Angles{0, 0, nan}}) {
    auto out = r.pushforward(t);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().text(), "rotation tangents must be finite");
  }
  Matrix g = ok(numerics::memory::zeros(3, 8));
  g(0, 7) = Complex(nan, 0.0);  // outside the pairs (degree 2 column)
  // A non-finite cotangent is refused even outside the pairs, while a finite value there is
  // ignored. A transposed shape is also refused.
  EXPECT_EQ(r.pullback(g.view()).error().text(), "invalid rotation cotangent");
  g(0, 7) = Complex(4.0, 5.0);  // finite outside the pairs: ignored
  EXPECT_EQ(ok(r.pullback(g.view())), (Angles{0.0, 0.0, 0.0}));
  Matrix swapped = ok(numerics::memory::zeros(8, 3));
  EXPECT_EQ(r.pullback(swapped.view()).error().text(), "invalid rotation cotangent");
}

TEST(RotationState, SizesOfTheExamplesAndLayout) {
  const basis::CwBasis c = one_cw_mode();
  const RotationResidual cyl = ok(cw_rotation(c, c, {0.3, 0.0, 0.5}));
  const Bytes cyl_state = ok(cyl.save_state());
  // The 65 bytes are a 25-byte header (a kind byte and three 8-byte counts), 4 bytes for each of
  // the 2 orders, 16 for the one index pair and 16 for the one entry. The orders therefore start
  // at byte 25 and the entry at byte 49.
  EXPECT_EQ(cyl_state.size(), 65u);
  EXPECT_EQ(ok(RotationResidual::cw_state_size(c.modes, c.modes)), 65u);
  // kind 0, A = B = C = 1, orders 3 and 3, pair (0, 0), then the entry.
  EXPECT_EQ(cyl_state[0], 0);
  EXPECT_EQ(cyl_state[1], 1);
  EXPECT_EQ(cyl_state[25], 3);
  Complex entry;
  std::memcpy(&entry, cyl_state.data() + 49, 16);
  EXPECT_EQ(entry, cyl.matrix()(0, 0));

  const basis::SwBasis b = all_modes(1, 1);
  const RotationResidual r = sw(b, b, {0.4, 0.9, -0.2});
  const Bytes state = ok(r.save_state());
  // The 529 bytes are the 25-byte header, 24 bytes of orders, 144 bytes for 9 pairs, 144 bytes for
  // the full 3 x 3 matrix, 12 bytes of destination degrees, 96 further bytes, an 8-byte table
  // count and a 76-byte table (a 4-byte degree plus nine doubles).
  EXPECT_EQ(state.size(), 529u);
  EXPECT_EQ(ok(RotationResidual::sw_state_size(b.modes, b.modes)), 529u);
  EXPECT_EQ(state[0], 1);
  // Matrix entry (1, 2) column-major at 25 + 24 + 144 + 16 (1 + 2 * 3).
  std::memcpy(&entry, state.data() + 25 + 24 + 144 + 16 * 7, 16);
  EXPECT_EQ(entry, r.matrix()(1, 2));
  // The table: degree 1 then d[r][c] column-major, the last 72 bytes.
  double d12;
  std::memcpy(&d12, state.data() + state.size() - 72 + 8 * (1 + 2 * 3), 8);
  EXPECT_EQ(d12, r.spherical()->tables.at(1)(1, 2));

  EXPECT_EQ(RotationResidual::sw_state_size(std::vector<sw::Mode>{{0, 0, 0, 0}}, {}).error().text(),
            "invalid spherical mode");
  EXPECT_EQ(RotationResidual::cw_state_size({}, std::vector<cw::Mode>{{0, 0.0, 0, 2}}).error().text(),
            "require finite kz, |m| <= 128 and polarization 0 or 1");
  // With no modes, a cylindrical state is just the 25-byte header.
  EXPECT_EQ(ok(RotationResidual::cw_state_size({}, {})), 25u);
  // Counts whose byte sizes overflow, either alone (2^60 pairs) or as a product (2^32 by 2^32),
  // are refused, and so is a degree of 0.
  EXPECT_EQ(state_size(1, 1, std::uint64_t{1} << 60, nullptr).error().text(), invalid_text);
  EXPECT_EQ(state_size(std::uint64_t{1} << 32, std::uint64_t{1} << 32, 0, nullptr).error().text(), invalid_text);
  const std::set<std::int32_t> zero_degree{0};
  EXPECT_EQ(state_size(0, 0, 0, &zero_degree).error().text(), invalid_text);
}

TEST(RotationState, RoundTripsAreByteIdenticalWithEqualDerivatives) {
  basis::SwBasis destination = all_modes(3), source = all_modes(2);
  // The degree-5 destination mode has no source of that degree, yet its table is still saved.
  destination.modes.push_back({0, 5, -4, 1});  // a degree with a table of its own
  const RotationResidual r = sw(destination, source, {0.4, -1.7, 2.5});
  const Bytes state = ok(r.save_state());
  EXPECT_EQ(state.size(), ok(RotationResidual::sw_state_size(destination.modes, source.modes)));
  const RotationResidual back = ok(RotationResidual::from_state(state));
  EXPECT_EQ(ok(back.save_state()), state);
  const Matrix a = ok(r.pushforward({0.3, -1.1, 0.7})), b = ok(back.pushforward({0.3, -1.1, 0.7}));
  // The derivatives of the restored residual must match bit for bit, 16 bytes per complex entry.
  EXPECT_EQ(std::memcmp(a.data(), b.data(), 16 * a.size()), 0);
  EXPECT_EQ(ok(r.pullback(a.view())), ok(back.pullback(a.view())));

  // 25 zero bytes are a kind-0 header with zero counts: a valid, empty cylindrical residual.
  Bytes empty(25, 0);
  const RotationResidual nothing = ok(RotationResidual::from_state(empty));
  EXPECT_EQ(nothing.matrix().rows(), 0u);
  EXPECT_FALSE(nothing.spherical().has_value());
}

// ---- Malformed states ------------------------------------------------------------------

void put_u64(Bytes& b, std::size_t at, std::uint64_t v) {
  // Both writers store little-endian. put_i32 goes through bit_cast so that negative orders keep
  // their two's-complement bytes.
  for (std::size_t k = 0; k < 8; ++k) b[at + k] = std::uint8_t(v >> (8 * k));
}
void put_i32(Bytes& b, std::size_t at, std::int32_t v) {
  for (std::size_t k = 0; k < 4; ++k) b[at + k] = std::uint8_t(std::bit_cast<std::uint32_t>(v) >> (8 * k));
}

TEST(RotationState, MalformedStatesAreRefused) {
  // Degree 1 modes m = -1, 0, 1 (A = B = 3, C = 9); offsets of the layout.
  const basis::SwBasis b = all_modes(1, 1);
  const Bytes good = ok(sw(b, b, {0.4, 0.9, -0.2}).save_state());
  // Orders start after the header, and the source orders start 12 bytes later. Pairs follow the 24
  // order bytes, then 144 pair bytes and 144 matrix bytes lead to the degrees. The table count
  // takes the 8 bytes just before the tables.
  const std::size_t orders = 25, pairs = 25 + 24, degrees = pairs + 144 + 144, tables = degrees + 12 + 96 + 8;
  struct Case {
    const char* what;
    Bytes state;
  };
  std::vector<Case> cases;
  const auto changed = [&](const char* what, auto edit) {
    Bytes s = good;
    edit(s);
    cases.push_back({what, std::move(s)});
  };
  cases.push_back({"empty", {}});
  cases.push_back({"24 bytes", Bytes(24, 0)});
  changed("kind 2", [](Bytes& s) { s[0] = 2; });
  changed("trailing byte", [](Bytes& s) { s.push_back(0); });
  changed("one byte short", [](Bytes& s) { s.pop_back(); });
  changed("table degree 0", [&](Bytes& s) { put_i32(s, tables, 0); });
  changed("table degree 129", [&](Bytes& s) { put_i32(s, tables, 129); });
  changed("order 129", [&](Bytes& s) { put_i32(s, orders, 129); });
  // Order 2 exceeds degree 1; order 129 exceeds the limit of 128 for any degree.
  changed("|m'| above its degree", [&](Bytes& s) { put_i32(s, orders, 2); });
  changed("source order above the degree", [&](Bytes& s) { put_i32(s, orders + 12, -2); });
  changed("pair row equal to A", [&](Bytes& s) { put_u64(s, pairs, 3); });
  changed("pair column equal to B", [&](Bytes& s) { put_u64(s, pairs + 8, 3); });
  changed("destination degree without table", [&](Bytes& s) { put_i32(s, degrees + 4, 2); });
  // Byte 17 is the third header count, after the kind byte and two counts.
  changed("count of 10^18 pairs", [&](Bytes& s) { put_u64(s, 17, 1000000000000000000ull); });
  changed("count of 10^18 tables", [&](Bytes& s) { put_u64(s, tables - 8, 1000000000000000000ull); });
  changed("A of 2^62", [&](Bytes& s) { put_u64(s, 1, std::uint64_t{1} << 62); });
  {
    // The degree-1 table stored twice (T = 2).
    Bytes s = good;
    put_u64(s, tables - 8, 2);
    // The table count becomes 2 and the degree-1 table is appended again, so one degree appears
    // twice.
    s.insert(s.end(), good.begin() + std::ptrdiff_t(tables), good.end());
    cases.push_back({"degree stored twice", std::move(s)});
  }
  for (const Case& c : cases) EXPECT_EQ(text_of(RotationResidual::from_state(c.state)), invalid_text) << c.what;

  // A table for a degree that no destination mode has is kept.
  Bytes extra = good;
  put_u64(extra, tables - 8, 2);
  put_i32(extra, extra.size(), 0);
  extra.resize(extra.size());
  // A degree-2 table is a 4-byte degree followed by 25 doubles (5 x 5), here all zero.
  Bytes table2(4 + 8 * 25, 0);
  put_i32(table2, 0, 2);
  extra.insert(extra.end(), table2.begin(), table2.end());
  const RotationResidual kept = ok(RotationResidual::from_state(extra));
  EXPECT_EQ(kept.spherical()->tables.size(), 2u);
  // A table for a degree no destination mode uses is kept, and it survives the round trip
  // unchanged.
  EXPECT_EQ(ok(kept.save_state()), extra);
}

TEST(RotationState, ElementReaders) {
  const auto orders = [](std::initializer_list<std::int32_t> values) {
    Bytes b(4 * values.size());
    std::size_t at = 0;
    for (std::int32_t v : values) put_i32(b, (at++) * 4, v);
    return b;
  };
  const auto read_all = [](const Bytes& b, std::uint64_t count) {
    saved::Reader reader(b);
    return read_orders(reader, count);
  };
  EXPECT_EQ(read_all(orders({-128, 128}), 2).value(), (std::vector<std::int32_t>{-128, 128}));
  EXPECT_FALSE(read_all(orders({5, 129}), 2).ok());
  EXPECT_FALSE(read_all(orders({std::numeric_limits<std::int32_t>::min()}), 1).ok());
  EXPECT_TRUE(read_all({}, 0).value().empty());
  // A count of 10^18 with only 8 bytes present must be refused with the invalid-state text.
  EXPECT_EQ(read_all(Bytes(8, 0), 1000000000000000000ull).error().text(), invalid_text);
  {
    Bytes b = orders({std::numeric_limits<std::int32_t>::min(), 7});
    saved::Reader reader(b);
    EXPECT_EQ(read_i32s(reader, 2).value(), (std::vector<std::int32_t>{std::numeric_limits<std::int32_t>::min(), 7}));
  }
  Bytes pair(16, 0);
  const auto read_pair = [&](std::uint64_t row, std::uint64_t column) {
    put_u64(pair, 0, row);
    put_u64(pair, 8, column);
    saved::Reader reader(pair);
    // Rows must be below 4 and columns below 6, so 4 and 6 are refused and (3, 5) is the largest
    // accepted pair.
    return read_index_pairs(reader, 1, 4, 6);
  };
  EXPECT_FALSE(read_pair(4, 0).ok());
  EXPECT_FALSE(read_pair(0, 6).ok());
  EXPECT_EQ(read_pair(3, 5).value(), (std::vector<IndexPair>{{3, 5}}));
  saved::Reader short_reader(std::span<const std::uint8_t>(pair.data(), 8));
  EXPECT_EQ(read_index_pairs(short_reader, 1000000000000000000ull, 4, 6).error().text(), invalid_text);
  EXPECT_FALSE(table_dimension(0).ok());
  // A table for degree l has dimension 2l + 1, so degree 128 gives 257; degree 0 has no table.
  EXPECT_EQ(table_dimension(128).value(), 257u);
}

Bytes mutate(Bytes state, std::mt19937_64& rng) {
  // Each call makes one to three edits: erase a byte, insert a random byte, cut 1 to 8 bytes from
  // the end when more than 8 remain, or otherwise flip one bit, replacing the byte outright one
  // time in four.
  const int edits = 1 + int(rng() % 3);
  for (int e = 0; e < edits; ++e) {
    const std::size_t at = state.empty() ? 0 : std::size_t(rng() % state.size());
    switch (rng() % 5) {
      case 0:
        if (!state.empty()) state.erase(state.begin() + std::ptrdiff_t(at));
        break;
      case 1:
        state.insert(state.begin() + std::ptrdiff_t(at), std::uint8_t(rng()));
        break;
      case 2:
        if (state.size() > 8) state.resize(state.size() - 1 - rng() % 8);
        break;
      default:
        if (!state.empty()) state[at] = std::uint8_t(rng() % 4 == 0 ? rng() : state[at] ^ (1u << (rng() % 8)));
        break;
    }
  }
  return state;
}

TEST(RotationState, MutatedStatesHoldTheFuzzProperties) {
  basis::SwBasis small = all_modes(2, 1);
  const basis::CwBasis c = one_cw_mode();
  // The seeds are a spherical state, a cylindrical state and the empty 25-byte header. Each must
  // pass unmutated before mutation starts.
  std::vector<Bytes> seeds{ok(sw(small, small, {0.3, 0.4, 0.5}).save_state()),
                           ok(ok(cw_rotation(c, c, {0.3, 0.0, 0.5})).save_state()), Bytes(25, 0)};
  for (const Bytes& seed : seeds) ASSERT_EQ(exercise::run(seed), nullptr);
  // A fixed seed keeps the 3000 mutated inputs the same on every run. The seeds are taken in turn
  // by i modulo their count.
  std::mt19937_64 rng(20261241);
  for (int i = 0; i < 3000; ++i) {
    const Bytes input = mutate(seeds[std::size_t(i) % seeds.size()], rng);
    const char* failure = exercise::run(input);
    ASSERT_EQ(failure, nullptr) << failure << " at iteration " << i;
  }
}

}  // namespace
}  // namespace quorix_core::rotation
