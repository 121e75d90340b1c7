// Saved states of the linear-algebra records: sizes, byte-exact round trips,
// bitwise-equal derivatives after reading, and malformed states.
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "linalg/saved.hpp"
#include "linalg/svd.hpp"
#include "linalg_test_util.hpp"

namespace quorix_core::linalg {
namespace {

using namespace testing;
using quorix_core::saved::Bytes;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr std::uint64_t two_pow(int e) { return std::uint64_t{1} << e; }
const std::string invalid_text = "invalid native derivative state";

template <class T>
std::string failure(const Result<T>& r) {
  if (r.ok()) return "(ok)";
  return r.error().text();
}

std::span<const std::uint8_t> bytes(const Bytes& b) { return {b.data(), b.size()}; }

void put_u64(Bytes& b, std::size_t offset, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[offset + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_f64(Bytes& b, std::size_t offset, double v) { put_u64(b, offset, std::bit_cast<std::uint64_t>(v)); }

// One change of a valid state and whether the reader must refuse it.
struct Mutation {
  std::string name;
  std::function<void(Bytes&)> apply;
  bool refused = true;
};

template <class Record>
void check_mutations(const Bytes& valid, const std::vector<Mutation>& mutations) {
  for (const Mutation& m : mutations) {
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
  std::vector<Mutation> out = {
      {"one byte more", [](Bytes& b) { b.push_back(0); }},
      {"one byte less", [](Bytes& b) { b.pop_back(); }},
      {"empty", [](Bytes& b) { b.clear(); }},
      {"header only, short", [](Bytes& b) { b.resize(7); }},
  };
  for (std::size_t f = 0; f < header_fields; ++f) {
    out.push_back({"header field " + std::to_string(f) + " = 2^63", [f](Bytes& b) { put_u64(b, 8 * f, two_pow(63)); }});
    out.push_back({"header field " + std::to_string(f) + " = 0", [f](Bytes& b) { put_u64(b, 8 * f, 0); }});
  }
  return out;
}

// ---------------------------------------------------------------------------

TEST(LinalgStateSvdvals, Sizes) {
  EXPECT_EQ(*SvdvalsResidual::state_size(3, 2), 192u);
  EXPECT_EQ(*SvdvalsResidual::state_size(2, 3), 192u);
  EXPECT_EQ(*SvdvalsResidual::state_size(two_pow(59), 1), 16 + 16 * two_pow(59) + 16 + 8);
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
    EXPECT_EQ(state->size(), *SvdvalsResidual::state_size(rows, cols));
    auto back = SvdvalsResidual::from_state(bytes(*state));
    ASSERT_TRUE(back.ok()) << failure(back);
    EXPECT_EQ(*back->save_state(), *state);

    const Matrix da = random_matrix(rows, cols, 99);
    auto d0 = r->pushforward(view(da));
    auto d1 = back->pushforward(view(da));
    ASSERT_TRUE(d0.ok() && d1.ok());
    EXPECT_EQ(0, std::memcmp(d0->data(), d1->data(), d0->size() * sizeof(double)));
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
  mutations.push_back({"NaN in U", [](Bytes& b) { put_f64(b, 16 + 40, nan); }});
  mutations.push_back({"infinity in V", [](Bytes& b) { put_f64(b, 112 + 8, -inf); }});
  mutations.push_back({"negative singular value", [](Bytes& b) { put_f64(b, 184, -1e-300); }});
  mutations.push_back({"NaN singular value", [](Bytes& b) { put_f64(b, 176, nan); }});
  mutations.push_back({"infinite singular value", [](Bytes& b) { put_f64(b, 176, inf); }});
  mutations.push_back({"rows 4: longer than the state", [](Bytes& b) { put_u64(b, 0, 4); }});
  mutations.push_back({"-0.0 singular value", [](Bytes& b) { put_f64(b, 184, -0.0); }, false});
  mutations.push_back({"values out of order", [](Bytes& b) { put_f64(b, 184, 1e300); }, false});
  check_mutations<SvdvalsResidual>(valid, mutations);
}

}  // namespace
}  // namespace quorix_core::linalg
