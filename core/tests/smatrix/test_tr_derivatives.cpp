// Derivatives of the powers: central differences in every input, the adjoint
// identity, fixed transverse wavevectors, the threshold rule, failure texts and
// the saved state.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "tr_test_util.hpp"

namespace quorix_core::smatrix::test {
namespace {

using tr::TrGradient;
using tr::TrPorts;
using tr::TrTangents;

// Five plane modes in three groups, normal axis 1, lossy port media (chiral
// in the helicity basis), two illuminations.
struct Inputs {
  // Four 5 × 5 blocks indexed as in illuminated_blocks: 3d is T and 2(1 - d) + d is R for
  // direction d.
  SMatrixBlocks s;
  // Five mode amplitudes for each of two illuminations.
  Matrix incident;
  TrPorts ports;
};

// Seed 11 fixes the random blocks and amplitudes; the port media get complex wavenumbers and
// impedances, that is loss.
Inputs inputs(bool helicity, std::uint64_t direction, unsigned seed = 11) {
  Random rng(seed);
  Inputs x{blocks_from(5, [&](auto...) { return rng.complex(0.3); }), *numerics::memory::zeros(5, 2), TrPorts{}};
  for (std::size_t k = 0; k < x.incident.size(); ++k) x.incident.data()[k] = rng.complex();
  x.ports.q = {{0.3, 0.1}, {-0.2, 0.4}, {0.5, -0.35}};
  x.ports.modes = {{0, 0}, {0, 1}, {1, 1}, {2, 0}, {2, 1}};
  x.ports.ks = {{{Complex{1.2, 0.01}, Complex{1.3, 0.02}}, {Complex{1.0, 0.005}, Complex{1.1, 0.003}}}};
  // In parity both helicities take helicity 0's wavenumber, since the parity basis refuses chiral
  // media.
  if (!helicity) x.ports.ks = {{{x.ports.ks[0][0], x.ports.ks[0][0]}, {x.ports.ks[1][0], x.ports.ks[1][0]}}};
  x.ports.zs = {Complex{0.8, 0.05}, Complex{1.1, -0.02}};
  x.ports.axis = 1;
  x.ports.direction = direction;
  x.ports.helicity = helicity;
  return x;
}

// Random tangents of every input; ks is flat, entry 2m + p for medium m and helicity p, as moved
// reads it.
TrTangents tangents(const Inputs& x, unsigned seed) {
  Random rng(seed);
  TrTangents t{blocks_from(5, [&](auto...) { return rng.complex(); }), *numerics::memory::zeros(5, 2)};
  for (std::size_t k = 0; k < t.incident.size(); ++k) t.incident.data()[k] = rng.complex();
  for (Complex& v : t.ks) v = rng.complex();
  // In parity the two helicity tangents of each medium are tied, so x + h t stays achiral and
  // accepted.
  if (!x.ports.helicity) t.ks = {t.ks[0], t.ks[0], t.ks[2], t.ks[2]};
  for (Complex& v : t.zs) v = rng.complex();
  // One q tangent per group, since tangents with another count are refused.
  for (std::size_t g = 0; g < x.ports.q.size(); ++g) t.q.push_back({rng.real(), rng.real()});
  return t;
}

// x + h t.
Inputs moved(const Inputs& x, const TrTangents& t, double h) {
  // Each block entry moves by h times its tangent; the incident, ks, zs and q follow below.
  Inputs y{blocks_from(5, [&](std::size_t b, std::size_t i, std::size_t j) { return x.s[b](i, j) + t.matrices[b](i, j) * h; }),
           *x.incident.try_clone(), x.ports};
  for (std::size_t k = 0; k < y.incident.size(); ++k) y.incident.data()[k] += t.incident.data()[k] * h;
  for (std::size_t m = 0; m < 2; ++m) {
    for (std::size_t p = 0; p < 2; ++p) y.ports.ks[m][p] += t.ks[2 * m + p] * h;
    y.ports.zs[m] += t.zs[m] * h;
  }
  for (std::size_t g = 0; g < y.ports.q.size(); ++g)
    for (std::size_t a = 0; a < 2; ++a) y.ports.q[g][a] += h * t.q[g][a];
  return y;
}

// Powers at x, for the central differences.
std::vector<double> value(const Inputs& x) {
  auto p = tr::tr_value(illuminated_blocks(x.s, x.ports.direction), x.incident, x.ports);
  EXPECT_TRUE(p.ok());
  return *p;
}

// The transpose of m, whose transposed view is m in row-major storage.
Matrix transpose(const Matrix& m) {
  Matrix t = *numerics::memory::zeros(m.cols(), m.rows());
  for (std::size_t j = 0; j < m.cols(); ++j)
    for (std::size_t i = 0; i < m.rows(); ++i) t(j, i) = m(i, j);
  return t;
}

// Records a forward pass whose state later serves pushforward and pullback; fixed_q freezes the
// transverse wavevectors.
tr::TrResidual record(const Inputs& x, bool fixed_q = false, bool row_major = false) {
  tr::TrBlocks blocks = illuminated_blocks(x.s, x.ports.direction);
  // Declared outside the branch, so the copies outlive the tr call that reads the views.
  Matrix storage[2];
  // With row_major, T and R are passed as transposed views of transposed copies: the same values
  // in the other storage orientation.
  if (row_major) {
    for (std::size_t k = 0; k < 2; ++k) {
      // k = 0 picks T = s[3d] and k = 1 picks R = s[2(1 - d) + d], as illuminated_blocks does.
      storage[k] = transpose(k == 0 ? x.s[3 * x.ports.direction] : x.s[2 * (1 - x.ports.direction) + x.ports.direction]);
      blocks[k] = storage[k].view().transposed();
    }
  }
  auto r = tr::tr(blocks, *x.incident.try_clone(), x.ports, fixed_q);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
  return std::move(r).value();
}

TrTangents copy(const TrTangents& t) {
  return {blocks_from(5, [&](std::size_t b, std::size_t i, std::size_t j) { return t.matrices[b](i, j); }),
          *t.incident.try_clone(), t.ks, t.zs, t.q};
}

// Re <G, t> over every input: complex parts as Re sum conj(G) t, q as G . t.
double pairing(const TrGradient& g, const TrTangents& t) {
  double sum = inner(g.matrices, t.matrices);
  for (std::size_t k = 0; k < t.incident.size(); ++k)
    sum += (numerics::conj(g.incident.data()[k]) * t.incident.data()[k]).re;
  for (std::size_t k = 0; k < 4; ++k) sum += (numerics::conj(g.ks[k]) * t.ks[k]).re;
  for (std::size_t k = 0; k < 2; ++k) sum += (numerics::conj(g.zs[k]) * t.zs[k]).re;
  for (std::size_t q = 0; q < t.q.size(); ++q) sum += g.q[q][0] * t.q[q][0] + g.q[q][1] * t.q[q][1];
  return sum;
}

// Consecutive entries run down a column, matching the powers' layout of T then R per illumination.
StridedView<const double> view_of(const std::vector<double>& v, std::size_t rows) {
  return {v.data(), rows, v.size() / rows, 1, static_cast<std::ptrdiff_t>(rows)};
}

TEST(PowerDerivatives, MatchCentralDifferencesAndTheAdjointIdentity) {
  for (bool helicity : {true, false}) {
    for (std::uint64_t d : {0u, 1u}) {
      const Inputs x = inputs(helicity, d);
      const tr::TrResidual r = record(x);
      // Each input alone, then all together.
      for (int part = 0; part < 6; ++part) {
        TrTangents t = tangents(x, 100 + part);
        if (part != 0 && part != 5) t.matrices = blocks_from(5, [](auto...) { return Complex{}; });
        if (part != 1 && part != 5) t.incident = *numerics::memory::zeros(5, 2);
        if (part != 2 && part != 5) t.ks = {};
        if (part != 3 && part != 5) t.zs = {};
        if (part != 4 && part != 5)
          for (auto& q : t.q) q = {0.0, 0.0};
        auto jt = r.pushforward(t);
        ASSERT_TRUE(jt.ok()) << jt.error().text();
        // Central differences err by O(h^2) plus rounding of order eps / h ≈ 2e-10; the 2e-8
        // tolerance covers both.
        const double h = 1e-6;
        const std::vector<double> plus = value(moved(x, t, h)), minus = value(moved(x, t, -h));
        for (std::size_t k = 0; k < plus.size(); ++k)
          EXPECT_NEAR((*jt)[k], (plus[k] - minus[k]) / (2 * h), 2e-8) << helicity << d << " part " << part << " " << k;

        Random rng(200 + part);
        // Four cotangents: T and R for each of the two illuminations.
        std::vector<double> cot(4);
        for (double& v : cot) v = rng.real();
        auto g = r.pullback(view_of(cot, 2));
        ASSERT_TRUE(g.ok()) << g.error().text();
        double lhs = 0.0;
        for (std::size_t k = 0; k < cot.size(); ++k) lhs += cot[k] * (*jt)[k];
        // Adjoint identity: <cot, J t> must equal Re <J^T cot, t> to a relative 1e-12.
        EXPECT_NEAR(lhs, pairing(*g, t), 1e-12 * std::max(1.0, std::fabs(lhs))) << helicity << d << " part " << part;
        // Only the transmission and reflection blocks of direction d have gradients.
        for (std::size_t b : {std::size_t(2 * d + (1 - d)), std::size_t(3 * (1 - d))})
          for (std::size_t k = 0; k < 25; ++k) EXPECT_TRUE(numerics::is_zero(g->matrices[b].data()[k])) << b;
      }
    }
  }
}

TEST(PowerDerivatives, FixedTransverseWavevectorsIgnoreTheirTangents) {
  const Inputs x = inputs(true, 0);
  // fixed_q = true records the transverse wavevectors as constants.
  const tr::TrResidual r = record(x, true);
  const TrTangents t = tangents(x, 5);
  TrTangents still = copy(t);
  for (auto& q : still.q) q = {0.0, 0.0};
  auto moving = r.pushforward(t), fixed = r.pushforward(still);
  ASSERT_TRUE(moving.ok() && fixed.ok());
  // Exact equality: the q tangents must not enter at all.
  EXPECT_EQ(*moving, *fixed);
  const std::vector<double> cot = {0.3, -0.7, 1.1, 0.2};
  auto g = r.pullback(view_of(cot, 2));
  ASSERT_TRUE(g.ok());
  for (const auto& q : g->q) {
    EXPECT_EQ(q[0], 0.0);
    EXPECT_EQ(q[1], 0.0);
  }
  // The other gradients are those of the free record.
  auto free = record(x).pullback(view_of(cot, 2));
  ASSERT_TRUE(free.ok());
  EXPECT_NEAR(g->ks[0].re, free->ks[0].re, 1e-15);
  // The free record does have a nonzero q gradient, so the zeros above come from fixing q.
  EXPECT_GT(std::fabs(free->q[0][0]) + std::fabs(free->q[0][1]), 1e-6);
}

TEST(PowerDerivatives, AtAnExactThresholdOnlyPortFieldDerivativesFail) {
  // Medium 0 grazes at q = (1, 0): kz = 0 exactly there.
  Inputs x = inputs(true, 0);
  // Medium 0 with k = 1.0 and a first group at q = (1, 0): kz = sqrt(1 - 1) = 0.
  x.ports.ks = {{{Complex{1.0}, Complex{1.0}}, {Complex{1.5}, Complex{1.5}}}};
  x.ports.zs = {Complex{1.0}, Complex{1.0 / 1.5}};
  x.ports.q = {{1.0, 0.0}, {-0.2, 0.4}, {0.5, -0.35}};
  x.ports.axis = 2;
  const tr::TrResidual r = record(x);
  // A zero cotangent: zero gradients, and no port field is re-evaluated.
  const std::vector<double> zero(4, 0.0);
  // With a zero cotangent the pullback succeeds even though medium 0 sits at threshold.
  auto g = r.pullback(view_of(zero, 2));
  ASSERT_TRUE(g.ok()) << g.error().text();
  EXPECT_EQ(pairing(*g, tangents(x, 9)), 0.0);
  for (std::size_t b = 0; b < 4; ++b)
    for (std::size_t k = 0; k < 25; ++k) EXPECT_TRUE(numerics::is_zero(g->matrices[b].data()[k]));
  const std::vector<double> cot = {1.0, 0.0, 0.0, 0.0};
  // A unit weight on the first power needs the port-field derivatives and fails.
  EXPECT_EQ(error_of(r.pullback(view_of(cot, 2))).message(), interface::threshold_text);
  // Tangents that leave the port fields alone pass; a medium tangent does not.
  TrTangents t = tangents(x, 9);
  t.ks = {};
  t.zs = {};
  for (auto& q : t.q) q = {0.0, 0.0};
  EXPECT_TRUE(r.pushforward(t).ok());
  // A nonzero impedance tangent of medium 1 asks for port-field derivatives and fails.
  t.zs[1] = Complex{0.1, 0.0};
  EXPECT_EQ(error_of(r.pushforward(t)).message(), interface::threshold_text);
}

TEST(PowerDerivatives, RefuseBadTangentsAndCotangents) {
  // Parity basis and direction 1, so T is block 3.
  const Inputs x = inputs(false, 1);
  const tr::TrResidual r = record(x);
  const auto pushed = [&](auto edit) {
    TrTangents t = tangents(x, 4);
    edit(t);
    return error_of(r.pushforward(t));
  };
  // Four-mode tangent blocks against five-mode inputs.
  EXPECT_EQ(pushed([](TrTangents& t) { t.matrices = blocks_from(4, [](auto...) { return Complex{}; }); }).message(),
            tr::tangent_shape_text);
  // A NaN in block 3, the T block for direction 1, gets the blocks text rather than a tr text.
  EXPECT_EQ(pushed([](TrTangents& t) { t.matrices[3](0, 0).re = NAN; }).message(), blocks_text);
  EXPECT_EQ(pushed([](TrTangents& t) { t.incident = *numerics::memory::zeros(5, 3); }).message(), tr::tangent_text);
  EXPECT_EQ(pushed([](TrTangents& t) { t.incident(4, 1).im = INFINITY; }).message(), tr::tangent_text);
  EXPECT_EQ(pushed([](TrTangents& t) { t.ks[2].re = NAN; }).message(), tr::tangent_text);
  EXPECT_EQ(pushed([](TrTangents& t) { t.zs[0].im = NAN; }).message(), tr::tangent_text);
  // One q tangent fewer than the three groups.
  EXPECT_EQ(pushed([](TrTangents& t) { t.q.pop_back(); }).message(), tr::tangent_text);
  EXPECT_EQ(pushed([](TrTangents& t) { t.q[1][0] = NAN; }).message(), tr::tangent_text);
  // Components of 1.7e308 keep the tangent finite but push the derivative past the double range,
  // hence NonFinite.
  const Error overflow = pushed([](TrTangents& t) {
    for (std::size_t k = 0; k < t.incident.size(); ++k) t.incident.data()[k] = Complex{1.7e308, 1.7e308};
  });
  EXPECT_EQ(overflow.kind(), ErrorKind::NonFinite);
  EXPECT_EQ(overflow.message(), tr::derivative_text);

  // Six entries fit no accepted layout: viewed as 2 × 3 they have a third column, as 3 × 2 a third
  // row.
  const std::vector<double> three(6, 1.0), nan = {1.0, NAN, 0.0, 0.0};
  EXPECT_EQ(error_of(r.pullback(view_of(three, 2))).message(), tr::cotangent_text);
  EXPECT_EQ(error_of(r.pullback(view_of(three, 3))).message(), tr::cotangent_text);
  EXPECT_EQ(error_of(r.pullback(view_of(nan, 2))).message(), tr::cotangent_text);
}

// Writes the raw bytes of v at offset at, in native byte order.
void put_f64(std::vector<std::uint8_t>& bytes, std::size_t at, double v) { std::memcpy(bytes.data() + at, &v, 8); }

TEST(PowerState, RoundTripsByteForByteAndRefusesMalformedStates) {
  // For n = 5 modes, c = 2 columns and 3 groups: 140 + 800 + 480 + 1584 + 45 + 48 = 3097 bytes.
  EXPECT_EQ(*tr::TrResidual::state_size(5, 2, 3), 140u + 32 * 25 + 48 * 10 + 528 * 3 + 9 * 5 + 24 * 2);
  // 2^33 modes are refused, as is any zero count below.
  EXPECT_FALSE(tr::TrResidual::state_size(std::uint64_t{1} << 33, 1, 1).ok());
  for (const auto& sizes : {std::array<std::uint64_t, 3>{0, 1, 1}, {1, 0, 1}, {1, 1, 0}})
    EXPECT_FALSE(tr::TrResidual::state_size(sizes[0], sizes[1], sizes[2]).ok());
  for (bool helicity : {true, false}) {
    const Inputs x = inputs(helicity, helicity ? 0 : 1);
    // A row-major copy of the blocks keeps the transposed orientation in the state.
    const tr::TrResidual r = record(x, helicity, helicity);
    auto bytes = r.save_state();
    ASSERT_TRUE(bytes.ok());
    ASSERT_EQ(bytes->size(), *tr::TrResidual::state_size(5, 2, 3));
    EXPECT_EQ((*bytes)[42], helicity ? 1 : 0);  // the transmission block's orientation
    auto back = tr::TrResidual::from_state(*bytes);
    ASSERT_TRUE(back.ok()) << back.error().text();
    // Reloading then saving must reproduce every byte, and the derivatives must match exactly.
    EXPECT_EQ(*back->save_state(), *bytes);
    const TrTangents t = tangents(x, 21);
    EXPECT_EQ(*back->pushforward(t), *r.pushforward(t));
    const std::vector<double> cot = {0.3, -0.7, 1.1, 0.2};
    auto g0 = r.pullback(view_of(cot, 2)), g1 = back->pullback(view_of(cot, 2));
    EXPECT_EQ(pairing(*g0, t), pairing(*g1, t));

    const std::uint64_t n = 5, c = 2, groups = 3;
    // With n = 5, c = 2 and 3 groups: a = 44 + 800 + 160 = 1004 and b = a + 96 + 48 = 1148; q
    // starts at a + 96 with 16 bytes per group, modes at b with 9 bytes each (group, then a
    // polarization byte), and powers at b + 9n.
    const std::size_t a = 44 + 32 * n * n + 16 * n * c, b = a + 96 + 16 * groups;
    const auto refused = [&](auto edit) {
      std::vector<std::uint8_t> bad = *bytes;
      edit(bad);
      return error_of(tr::TrResidual::from_state(bad)).message();
    };
    const std::string invalid = "invalid native derivative state";
    EXPECT_EQ(refused([](auto& s) { s.push_back(0); }), invalid);
    EXPECT_EQ(refused([](auto& s) { s.pop_back(); }), invalid);
    // 41 bytes stop before the stored-block flag at byte 42.
    EXPECT_EQ(refused([](auto& s) { s.resize(41); }), invalid);
    EXPECT_EQ(refused([](auto& s) { s[24] = 3; }), invalid);   // axis
    EXPECT_EQ(refused([](auto& s) { s[32] = 2; }), invalid);   // direction
    EXPECT_EQ(refused([](auto& s) { s[40] = 2; }), invalid);   // helicity
    EXPECT_EQ(refused([](auto& s) { s[42] = 2; }), invalid);   // stored-block flag
    // The word right after the powers (16 bytes per column) is refused at 0.0, and the next word
    // at -1.0.
    EXPECT_EQ(refused([&](auto& s) { put_f64(s, b + 9 * n + 16 * c, 0.0); }), invalid);
    EXPECT_EQ(refused([&](auto& s) { put_f64(s, b + 9 * n + 16 * c + 8, -1.0); }), invalid);
    EXPECT_EQ(refused([&](auto& s) { put_f64(s, b + 9 * n, NAN); }), invalid);  // a power
    EXPECT_EQ(refused([&](auto& s) { put_f64(s, a + 96, INFINITY); }), invalid);  // q
    EXPECT_EQ(refused([&](auto& s) { s[b + 8] = 2; }), tr::input_text);          // polarization 2
    // Mode 1 is group 0 polarization 1; a zero polarization byte at b + 17 makes it equal to mode
    // 0.
    EXPECT_EQ(refused([&](auto& s) { s[b + 17] = 0; }), tr::modes_text);         // mode 1 = mode 0
    // Writes (0.3, 0.1), group 0's q, into group 1.
    EXPECT_EQ(refused([&](auto& s) { put_f64(s, a + 96 + 16, 0.3); put_f64(s, a + 96 + 24, 0.1); }),
              tr::groups_text);
    if (!helicity) {
      // Writes 1.25 at a + 16, which the parity state refuses with the chiral-media text.
      EXPECT_EQ(refused([&](auto& s) { put_f64(s, a + 16, 1.25); }), tr::parity_text);
    }
  }
}

}  // namespace
}  // namespace quorix_core::smatrix::test
