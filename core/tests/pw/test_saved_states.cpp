// Saved states of the plane-wave records: sizes, byte-exact round trips,
// restored derivatives, a table of malformed states and the reader
// properties over mutated states.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "../../fuzz/pw_exercise.hpp"
#include "pw/expand.hpp"
#include "pw/field.hpp"
#include "pw/permute.hpp"
#include "pw/pw_test_util.hpp"
#include "pw/saved.hpp"

namespace quorix_core::pw {
namespace {

using Bytes = std::vector<std::uint8_t>;
using basis::Position;
using polarization::Vector;
using test::Random;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
// Every malformed state is refused with this single message, and so is any state_size query whose
// total would not fit.
const std::string framing = "invalid native derivative state";

template <class T>
T ok(Result<T> r) {
  // Records a non-fatal failure with the error text and lets the test go on.
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return std::move(*r);
}

// Seeded random wavevectors. With real_kz the z component alternates -0.3 (even j) and 0.4 (odd j)
// with zero imaginary part, since the cylindrical reader refuses a nonzero Im kz.
std::vector<Vector> waves(std::size_t n, unsigned seed, bool real_kz = false) {
  Random random(seed);
  std::vector<Vector> out;
  for (std::size_t j = 0; j < n; ++j) {
    Vector k = random.wavevector(0.2);
    if (real_kz) k[2] = {j % 2 ? 0.4 : -0.3, 0.0};
    out.push_back(k);
  }
  return out;
}

std::vector<Position> points(std::size_t n) {
  std::vector<Position> out;
  // Point i is (0.1 i, 0.3 - 0.2 i, 0.05 i^2), so point 0 is (0, 0.3, 0) and the points are
  // distinct.
  for (std::size_t i = 0; i < n; ++i) out.push_back({0.1 * i, -0.2 * i + 0.3, 0.05 * i * i});
  return out;
}

std::vector<std::uint8_t> polarizations(std::size_t n) {
  std::vector<std::uint8_t> out;
  // Labels alternate 0, 1, 0, ..., so both polarizations appear whenever w >= 2.
  for (std::size_t j = 0; j < n; ++j) out.push_back(std::uint8_t(j % 2));
  return out;
}

field::FieldResidual field_record(std::size_t p, std::size_t w, bool weighted) {
  std::optional<std::vector<Complex>> c;
  // Weighted records carry w equal coefficients 0.5 - 0.25i, adding 16 bytes per wave to the state
  // (65 instead of 49).
  if (weighted) c = std::vector<Complex>(w, Complex{0.5, -0.25});
  return ok(field::field(waves(w, 1), polarizations(w), points(p), c, true, false)).residual;
}

// Spherical basis with two positions: l = 1, m = -1..1 at each position with polarization equal to
// the position index, plus one l = 2, m = 2 mode. Seven modes in all, matching 17 * 7 in the size
// test.
basis::SwBasis sw_basis() {
  basis::SwBasis b;
  b.positions = points(2);
  for (std::uint64_t t = 0; t < 2; ++t)
    for (std::int32_t m = -1; m <= 1; ++m) b.modes.push_back({t, 1, m, std::uint8_t(t)});
  b.modes.push_back({0, 2, 2, 1});
  return b;
}

basis::CwBasis cw_basis() {
  basis::CwBasis b;
  b.positions = points(3);
  for (std::uint64_t t = 0; t < 3; ++t)
    for (std::int32_t m = -1; m <= 1; ++m) b.modes.push_back({t, t == 1 ? 0.4 : -0.3, m, std::uint8_t(m == 0)});
  return b;
}

expand::ExpansionResidual expansion_record(bool cylindrical, std::size_t w, bool fixed = false) {
  // The cylindrical case gets real-kz waves, because the cylindrical reader refuses a nonzero Im
  // kz.
  basis::MultipoleBasis b = cylindrical ? basis::MultipoleBasis(cw_basis()) : basis::MultipoleBasis(sw_basis());
  return ok(expand::expansion(std::move(b), waves(w, 2, cylindrical), polarizations(w), !cylindrical, fixed)).residual;
}

permute::PermutationResidual permutation_record(std::size_t w, std::uint64_t turns) {
  return ok(permute::permutation(waves(w, 3), polarizations(w), turns, false)).residual;
}

// Overwrites 8 bytes at an offset in host byte order, used to forge counts and floating values
// inside a state.
void put_u64(Bytes& b, std::size_t at, std::uint64_t v) { std::memcpy(b.data() + at, &v, 8); }
void put_f64(Bytes& b, std::size_t at, double v) { std::memcpy(b.data() + at, &v, 8); }

template <class R>
Error refusal(const Bytes& state) {
  Result<R> r = R::from_state(state);
  if (r.ok()) {
    ADD_FAILURE() << "accepted";
    return Error::invalid("<accepted>");
  }
  return std::move(r).error();
}

// Field states have a 19-byte header, 24 bytes per point (three doubles) and 49 per wave (three
// complex components plus a label byte), or 65 when weighted. For p = 3, w = 2 that is 19 + 72 +
// 98 = 189. Phases states have a 16-byte header and no label byte.
TEST(PlaneStates, SizesFollowTheLayouts) {
  for (const auto& [p, w] : {std::pair{0u, 1u}, std::pair{3u, 2u}, std::pair{5u, 4u}}) {
    EXPECT_EQ(ok(field_record(p, w, false).save_state()).size(), 19 + 24 * p + 49 * w);
    EXPECT_EQ(ok(field_record(p, w, true).save_state()).size(), 19 + 24 * p + 65 * w);
    EXPECT_EQ(*field::FieldResidual::state_size(p, w, true), 19 + 24 * p + 65 * w);
    EXPECT_EQ(ok(field::phases(points(p), waves(w, 4))).residual.save_state()->size(), 16 + 24 * p + 48 * w);
    EXPECT_EQ(ok(permutation_record(w, 1).save_state()).size(), 17 + 49 * w);
  }
  // Expansion states have a 27-byte header, then 17 bytes per spherical or 21 per cylindrical
  // mode, 24 per position and 49 per wave. The spherical case totals 27 + 119 + 48 + 147 = 341 and
  // the cylindrical 27 + 189 + 72 + 147 = 435.
  EXPECT_EQ(ok(expansion_record(false, 3).save_state()).size(), 27 + 17 * 7 + 24 * 2 + 49 * 3);
  EXPECT_EQ(ok(expansion_record(true, 3).save_state()).size(), 27 + 21 * 9 + 24 * 3 + 49 * 3);
  EXPECT_EQ(*expand::ExpansionResidual::state_size(9, 3, 3, true), 27 + 21 * 9 + 24 * 3 + 49 * 3);
  // Sizes beyond 64 bits.
  EXPECT_EQ(field::FieldResidual::state_size(saved::max_points, 1, false).error().message(), framing);
  EXPECT_TRUE(field::FieldResidual::state_size(saved::max_points - 1, 0, false).ok());
  // 2^60 weighted waves at 65 bytes each exceed 2^64 bytes, and 2^62 modes at 17 or 21 bytes do
  // too.
  EXPECT_FALSE(field::FieldResidual::state_size(1, std::uint64_t(1) << 60, true).ok());
  EXPECT_FALSE(expand::ExpansionResidual::state_size(std::uint64_t(1) << 62, 1, 1, false).ok());
  EXPECT_FALSE(permute::PermutationResidual::state_size(saved::max_permutation_waves).ok());
  EXPECT_EQ(*permute::PermutationResidual::state_size(saved::max_permutation_waves - 1),
            17 + 49 * (saved::max_permutation_waves - 1));
}

bool same(const Matrix& a, const Matrix& b) {
  // Byte comparison, so -0.0 against 0.0, or NaNs with different payloads, count as different.
  return a.rows() == b.rows() && a.cols() == b.cols() && std::memcmp(a.data(), b.data(), a.size() * sizeof(Complex)) == 0;
}

template <class T>
bool same(const std::vector<T>& a, const std::vector<T>& b) {
  // Empty vectors compare equal without passing their data pointers to memcmp.
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

// Each record kind is saved, restored and saved again. The second state must equal the first byte
// for byte, and the original and restored records must give bitwise-equal pushforward and pullback
// results.
TEST(PlaneStates, RoundTripsAreByteExactAndRestoredDerivativesBitwiseEqual) {
  Random random(5);
  for (const bool weighted : {false, true}) {
    const field::FieldResidual a = field_record(4, 3, weighted);
    const Bytes state = ok(a.save_state());
    const field::FieldResidual b = ok(field::FieldResidual::from_state(state));
    EXPECT_EQ(ok(b.save_state()), state);
    const std::vector<Complex> dw(weighted ? 3 : 0, Complex{0.1, 0.2});
    const std::vector<Position> dr = points(4);
    const std::vector<Vector> dk = waves(3, 9);
    EXPECT_TRUE(same(ok(a.pushforward(dw, dr, dk)), ok(b.pushforward(dw, dr, dk))));
    Matrix g = *numerics::memory::zeros(12, weighted ? 1 : 3);
    for (std::size_t k = 0; k < g.size(); ++k) g.data()[k] = random.complex();
    const field::FieldGradient ga = ok(a.pullback(g)), gb = ok(b.pullback(g));
    EXPECT_TRUE(same(ga.weights, gb.weights) && same(ga.points, gb.points) && same(ga.vectors, gb.vectors));
  }
  {
    const field::PhasesResidual a = ok(field::phases(points(3), waves(2, 4))).residual;
    const Bytes state = ok(a.save_state());
    const field::PhasesResidual b = ok(field::PhasesResidual::from_state(state));
    EXPECT_EQ(ok(b.save_state()), state);
    EXPECT_TRUE(same(ok(a.pushforward(points(3), waves(2, 7))), ok(b.pushforward(points(3), waves(2, 7)))));
  }
  for (const bool cylindrical : {false, true}) {
    const expand::ExpansionResidual a = expansion_record(cylindrical, 4, cylindrical);
    const Bytes state = ok(a.save_state());
    const expand::ExpansionResidual b = ok(expand::ExpansionResidual::from_state(state));
    EXPECT_EQ(ok(b.save_state()), state);
    const std::vector<Position> dr = points(a.basis().positions().size());
    const std::vector<Vector> dk = waves(4, 8);
    EXPECT_TRUE(same(ok(a.pushforward(dr, dk)), ok(b.pushforward(dr, dk))));
    Matrix g = *numerics::memory::zeros(a.basis().mode_count(), 4);
    for (std::size_t k = 0; k < g.size(); ++k) g.data()[k] = random.complex();
    const expand::PlaneExpansionGradient ga = ok(a.pullback(g)), gb = ok(b.pullback(g));
    EXPECT_TRUE(same(ga.positions, gb.positions) && same(ga.vectors, gb.vectors));
  }
  for (const std::uint64_t turns : {0u, 1u, 2u}) {
    const permute::PermutationResidual a = permutation_record(3, turns);
    const Bytes state = ok(a.save_state());
    const permute::PermutationResidual b = ok(permute::PermutationResidual::from_state(state));
    // The turn count, including 0 and 2, must survive the round trip.
    EXPECT_EQ(b.turns(), turns);
    EXPECT_EQ(ok(b.save_state()), state);
    const std::vector<Vector> dk = waves(3, 6);
    EXPECT_TRUE(same(ok(a.pushforward(dk)), ok(b.pushforward(dk))));
    Matrix g = *numerics::memory::zeros(2, 3);
    for (std::size_t k = 0; k < g.size(); ++k) g.data()[k] = random.complex();
    EXPECT_TRUE(same(ok(a.pullback(g)), ok(b.pullback(g))));
  }
}

TEST(PlaneStates, MalformedStatesAreRefused) {
  const Bytes field_state = ok(field_record(2, 2, true).save_state());
  const Bytes phases_state = ok(ok(field::phases(points(2), waves(2, 4))).residual.save_state());
  const Bytes sw_state = ok(expansion_record(false, 2).save_state());
  const Bytes cw_state = ok(expansion_record(true, 2).save_state());
  const Bytes perm_state = ok(permutation_record(2, 1).save_state());
  // Offsets: field points at 19, vectors at 19 + 48; expansion vectors after the basis.
  const std::size_t cw_vectors = cw_state.size() - 2 * 49;
  struct Case {
    const char* name;
    std::function<Error()> run;
  };
  auto edit = [](Bytes b, const std::function<void(Bytes&)>& f) {
    f(b);
    return b;
  };
  auto longer = [](Bytes b) {
    b.push_back(0);
    return b;
  };
  auto shorter = [](Bytes b) {
    b.pop_back();
    return b;
  };
  using field::FieldResidual;
  using field::PhasesResidual;
  using expand::ExpansionResidual;
  using permute::PermutationResidual;
  // W = 0 with a length that matches the formula.
  Bytes field_empty(19, 0);
  // All-zero states declare W = 0 with lengths that match the layout formula, so the refusal must
  // come from the zero count and not from the length.
  Bytes phases_empty(16, 0);
  Bytes perm_empty(17, 0);
  // Sets the spherical W to zero and drops both 49-byte waves, so the length still agrees with the
  // declared count.
  Bytes sw_empty = edit(sw_state, [](Bytes& b) { put_u64(b, 0, 0); });
  sw_empty.resize(sw_state.size() - 2 * 49);
  // Bytes 16 to 18 of the field state are the three flag bytes named in the cases. With two
  // points, 19 + 48 + 96 is the first label byte, 19 + 48 + 40 the imaginary part of the first
  // wave's kz, and the last 8 bytes belong to the final weight.
  const Case cases[] = {
      {"field W = 0", [&] { return refusal<FieldResidual>(field_empty); }},
      {"phases W = 0", [&] { return refusal<PhasesResidual>(phases_empty); }},
      {"permutation W = 0", [&] { return refusal<PermutationResidual>(perm_empty); }},
      {"expansion W = 0", [&] { return refusal<ExpansionResidual>(sw_empty); }},
      {"field weighted byte 2", [&] { return refusal<FieldResidual>(edit(field_state, [](Bytes& b) { b[16] = 2; })); }},
      {"field helicity byte 2", [&] { return refusal<FieldResidual>(edit(field_state, [](Bytes& b) { b[17] = 2; })); }},
      {"field fixed byte 2", [&] { return refusal<FieldResidual>(edit(field_state, [](Bytes& b) { b[18] = 2; })); }},
      {"field polarization 2",
       [&] { return refusal<FieldResidual>(edit(field_state, [](Bytes& b) { b[19 + 48 + 96] = 2; })); }},
      {"field NaN point", [&] { return refusal<FieldResidual>(edit(field_state, [](Bytes& b) { put_f64(b, 27, nan); })); }},
      {"field infinite wavevector",
       [&] { return refusal<FieldResidual>(edit(field_state, [](Bytes& b) { put_f64(b, 19 + 48 + 40, -inf); })); }},
      {"field NaN weight",
       [&] { return refusal<FieldResidual>(edit(field_state, [](Bytes& b) { put_f64(b, b.size() - 8, nan); })); }},
      {"field longer", [&] { return refusal<FieldResidual>(longer(field_state)); }},
      {"field shorter", [&] { return refusal<FieldResidual>(shorter(field_state)); }},
      {"phases NaN point", [&] { return refusal<PhasesResidual>(edit(phases_state, [](Bytes& b) { put_f64(b, 16, nan); })); }},
      {"phases longer", [&] { return refusal<PhasesResidual>(longer(phases_state)); }},
      {"phases shorter", [&] { return refusal<PhasesResidual>(shorter(phases_state)); }},
      {"expansion helicity byte 2", [&] { return refusal<ExpansionResidual>(edit(sw_state, [](Bytes& b) { b[8] = 2; })); }},
      {"expansion fixed byte 2", [&] { return refusal<ExpansionResidual>(edit(sw_state, [](Bytes& b) { b[9] = 2; })); }},
      {"expansion polarization 2",
       [&] { return refusal<ExpansionResidual>(edit(sw_state, [](Bytes& b) { b.back() = 2; })); }},
      {"expansion NaN wavevector",
       [&] { return refusal<ExpansionResidual>(edit(cw_state, [&](Bytes& b) { put_f64(b, cw_vectors + 8, nan); })); }},
      {"expansion longer", [&] { return refusal<ExpansionResidual>(longer(cw_state)); }},
      {"expansion shorter", [&] { return refusal<ExpansionResidual>(shorter(cw_state)); }},
      {"cylindrical Im kz 1e-300",
       [&] { return refusal<ExpansionResidual>(edit(cw_state, [&](Bytes& b) { put_f64(b, cw_vectors + 40, 1e-300); })); }},
      {"forged W = 1e18 before a broken basis",
       [&] {
         // Alone, the broken mode would give "invalid spherical mode".
         return refusal<ExpansionResidual>(edit(sw_state, [](Bytes& b) {
           // A declared W of 1e18 makes the expected length impossible, and the framing error must
           // come before the broken basis is examined.
           put_u64(b, 0, 1000000000000000000u);
           b[8 + 2 + 1 + 8 + 8] = 0;  // l of the first mode
         }));
       }},
      {"permutation turns 3", [&] { return refusal<PermutationResidual>(edit(perm_state, [](Bytes& b) { put_u64(b, 8, 3); })); }},
      {"permutation helicity byte 2",
       [&] { return refusal<PermutationResidual>(edit(perm_state, [](Bytes& b) { b[16] = 2; })); }},
      {"permutation polarization 2",
       [&] { return refusal<PermutationResidual>(edit(perm_state, [](Bytes& b) { b.back() = 2; })); }},
      {"permutation NaN wavevector",
       [&] { return refusal<PermutationResidual>(edit(perm_state, [](Bytes& b) { put_f64(b, 17, nan); })); }},
      {"permutation longer", [&] { return refusal<PermutationResidual>(longer(perm_state)); }},
      {"permutation shorter", [&] { return refusal<PermutationResidual>(shorter(perm_state)); }},
  };
  for (const Case& c : cases) {
    // Every refusal in the table must be Invalid with the single framing text.
    const Error e = c.run();
    EXPECT_EQ(e.kind(), ErrorKind::Invalid) << c.name;
    EXPECT_EQ(e.message(), framing) << c.name;
  }
  // Accepted neighbours: -0.0 as Im kz, turns 0 and 2.
  EXPECT_TRUE(ExpansionResidual::from_state(edit(cw_state, [&](Bytes& b) { put_f64(b, cw_vectors + 40, -0.0); })).ok());
  for (const std::uint64_t turns : {0u, 2u})
    EXPECT_TRUE(PermutationResidual::from_state(edit(perm_state, [&](Bytes& b) { put_u64(b, 8, turns); })).ok());
  // A bad basis passes its own text through.
  const std::size_t first_mode_l = 8 + 2 + 1 + 8 + 8;  // W, flags, kind, M, position index
  EXPECT_EQ(refusal<ExpansionResidual>(edit(sw_state, [&](Bytes& b) { b[first_mode_l] = 0; })).message(),
            "invalid spherical mode");
  // The first mode field at this offset is l in a spherical mode and kz in a cylindrical one. Each
  // basis reports its own message there instead of the framing text.
  const std::size_t first_kz = 8 + 2 + 1 + 8 + 8;
  EXPECT_EQ(refusal<ExpansionResidual>(edit(cw_state, [&](Bytes& b) { put_f64(b, first_kz, nan); })).message(),
            "require finite kz, |m| <= 128 and polarization 0 or 1");
  // A restored zero wavevector fails later, in a derivative call.
  Bytes zero_wave = edit(perm_state, [](Bytes& b) { std::memset(b.data() + 17, 0, 48); });
  const PermutationResidual restored = ok(PermutationResidual::from_state(zero_wave));
  EXPECT_EQ(restored.pullback(*numerics::memory::zeros(2, 2)).error().message(),
            "wavevector must have nonzero algebraic norm");
}

// The reader properties (pw_exercise.hpp, also the fuzz target's) over mutated states.
TEST(PlaneStates, MutatedStatesKeepTheReaderProperties) {
  // One seed per record kind, plus weighted and unweighted field states and a permutation with two
  // turns.
  const std::vector<Bytes> seeds{
      ok(field_record(2, 2, true).save_state()),       ok(field_record(1, 3, false).save_state()),
      ok(ok(field::phases(points(2), waves(2, 4))).residual.save_state()),
      ok(expansion_record(false, 2).save_state()),     ok(expansion_record(true, 2).save_state()),
      ok(permutation_record(3, 2).save_state()),
  };
  // Every unmutated seed must satisfy the reader properties before any mutation.
  for (const Bytes& seed : seeds) ASSERT_EQ(exercise::run(seed), nullptr);
  std::mt19937_64 rng(17);
  for (int i = 0; i < 3000; ++i) {
    Bytes input = seeds[std::size_t(i) % seeds.size()];
    // Four mutations: flip one bit, truncate, append a random byte, or overwrite an aligned 8-byte
    // word. The overwrite is a full random value one time in four and otherwise 0 to 7, which
    // forges plausible counts, flags and turns.
    const int kind = int(rng() % 4);
    if (kind == 0 && !input.empty()) {
      input[rng() % input.size()] ^= std::uint8_t(1u << (rng() % 8));
    } else if (kind == 1 && !input.empty()) {
      input.resize(rng() % input.size());
    } else if (kind == 2) {
      input.push_back(std::uint8_t(rng()));
    } else if (input.size() >= 8) {
      const std::uint64_t v = rng() % 4 == 0 ? rng() : rng() % 8;
      // The word offset is a multiple of 8 at most size - 8, so the write stays inside the input.
      std::memcpy(input.data() + 8 * (rng() % (input.size() / 8)), &v, 8);
    }
    // run returns null when every property holds and otherwise a text naming the failed property,
    // printed with the mutation index.
    const char* failure = exercise::run(input);
    ASSERT_EQ(failure, nullptr) << failure << " at mutation " << i;
  }
}

}  // namespace
}  // namespace quorix_core::pw
