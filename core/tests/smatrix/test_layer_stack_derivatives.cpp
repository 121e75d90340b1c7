// Derivatives of layer stacks: central differences along every input, the
// adjoint identity, fixed transverse vectors, zero-thickness layers, the two
// media case, refused tangents and cotangents, thread independence, and the
// propagation builders.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "layer_stack_fixture.hpp"
#include "smatrix/layers/propagate.hpp"
#include "threads/support.hpp"

namespace quorix_core::smatrix::test {
namespace {

using layers::LayerStackGradient;
using layers::LayerStackResidual;
using quorix_core::testing::ScopedRequest;

// Quiet NaN used to build non-finite tangents.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// One direction for every input of a stack, shaped like StackInputs so that pushforward accepts
// it.
struct StackTangents {
  std::vector<Pair> ks;
  std::vector<Complex> zs;
  std::vector<Transverse> q;
  std::vector<double> thickness;

  Result<std::vector<SMatrixBlocks>> push(const LayerStackResidual& r) const {
    return r.pushforward(ks, zs, q, thickness);
  }
};

// Bit flags choosing which inputs get nonzero directions; every_dir = 15 sets all four.
enum Along : unsigned { ks_dir = 1, zs_dir = 2, q_dir = 4, thickness_dir = 8, every_dir = 15 };

StackTangents random_tangents(const StackInputs& in, Random& rng, unsigned along) {
  StackTangents t;
  for (std::size_t j = 0; j < in.ks.size(); ++j) {
    // Lossless media sit on the branch cut of kz = sqrt(k^2 - |q|^2), Im kz >= 0:
    // only real directions stay on the physical sheet there.
    Pair dk{};
    for (std::size_t p = 0; p < 2; ++p)
      dk[p] = in.ks[j][p].im > 0.0 ? rng.complex() : Complex{rng.real()};
    // Inputs that are not selected still get zero entries, so every vector keeps the length
    // pushforward checks.
    t.ks.push_back(along & ks_dir ? dk : Pair{});
    t.zs.push_back(along & zs_dir ? rng.complex(0.3) : Complex{});
  }
  for (std::size_t c = 0; c < in.q.size(); ++c)
    t.q.push_back(along & q_dir ? Transverse{rng.real(), rng.real()} : Transverse{});
  for (std::size_t j = 0; j < in.thickness.size(); ++j) t.thickness.push_back(along & thickness_dir ? rng.real() : 0.0);
  return t;
}

// Moves a copy of the inputs by h times the direction; negative h gives the minus side.
StackInputs shifted(StackInputs in, const StackTangents& d, double h) {
  for (std::size_t j = 0; j < in.ks.size(); ++j) {
    for (std::size_t p = 0; p < 2; ++p) in.ks[j][p] += h * d.ks[j][p];
    in.zs[j] += h * d.zs[j];
  }
  for (std::size_t c = 0; c < in.q.size(); ++c)
    for (std::size_t a = 0; a < 2; ++a) in.q[c][a] += h * d.q[c][a];
  for (std::size_t j = 0; j < in.thickness.size(); ++j) in.thickness[j] += h * d.thickness[j];
  return in;
}

// One random cotangent of 2 x 2 blocks for each of n channels.
std::vector<SMatrixBlocks> random_cotangent(std::size_t n, Random& rng) {
  std::vector<SMatrixBlocks> out;
  for (std::size_t c = 0; c < n; ++c) out.push_back(blocks_from(2, [&](std::size_t, std::size_t, std::size_t) { return rng.complex(); }));
  return out;
}

// Re <g, t> over every input.
double pairing(const LayerStackGradient& g, const StackTangents& t) {
  // Real inputs (transverse vectors, thicknesses) pair by plain products; complex ones by
  // Re(conj(g) t).
  double sum = 0.0;
  for (std::size_t j = 0; j < t.ks.size(); ++j) {
    for (std::size_t p = 0; p < 2; ++p) sum += (numerics::conj(g.ks[j][p]) * t.ks[j][p]).re;
    sum += (numerics::conj(g.zs[j]) * t.zs[j]).re;
  }
  for (std::size_t c = 0; c < t.q.size(); ++c) sum += g.q[c][0] * t.q[c][0] + g.q[c][1] * t.q[c][1];
  for (std::size_t j = 0; j < t.thickness.size(); ++j) sum += g.thickness[j] * t.thickness[j];
  return sum;
}

TEST(LayerStackDerivatives, PushforwardMatchesCentralDifferences) {
  Random rng(7);
  // Central differences have O(h^2) truncation, so h = 1e-6 leaves room for roundoff under the
  // 1e-7 tolerance.
  constexpr double h = 1e-6;
  for (std::uint64_t axis : {1u, 2u}) {
    const StackInputs in = chiral_stack(6, axis);
    auto stack = in.run();
    ASSERT_TRUE(stack.ok());
    // Each input group is tested alone and then all together; the generator advances, so each
    // direction is new.
    for (unsigned along : {ks_dir, zs_dir, q_dir, thickness_dir, every_dir}) {
      const StackTangents t = random_tangents(in, rng, along);
      auto tangent = t.push(stack->residual);
      ASSERT_TRUE(tangent.ok());
      auto plus = shifted(in, t, h).run();
      auto minus = shifted(in, t, -h).run();
      ASSERT_TRUE(plus.ok() && minus.ok());
      for (std::size_t c = 0; c < in.q.size(); ++c)
        for (std::size_t b = 0; b < 4; ++b)
          for (std::size_t e = 0; e < 4; ++e) {
            // Each 2 x 2 block is read as four flat entries through data().
            const Complex difference = (plus->s[c][b].data()[e] - minus->s[c][b].data()[e]) / (2.0 * h);
            EXPECT_TRUE(near((*tangent)[c][b].data()[e], difference, 1e-7))
                << "axis " << axis << " along " << along << " channel " << c << " block " << b;
          }
    }
  }
}

TEST(LayerStackDerivatives, PullbackIsTheAdjointOfPushforward) {
  Random rng(11);
  // Both free and fixed transverse vectors must satisfy the adjoint identity.
  for (bool fixed_q : {false, true}) {
    StackInputs in = chiral_stack(9, 0);
    in.fixed_q = fixed_q;
    auto stack = in.run();
    ASSERT_TRUE(stack.ok());
    const StackTangents t = random_tangents(in, rng, every_dir);
    const std::vector<SMatrixBlocks> c = random_cotangent(in.q.size(), rng);
    auto tangent = t.push(stack->residual);
    auto gradient = stack->residual.pullback(c);
    ASSERT_TRUE(tangent.ok() && gradient.ok());
    double forward = 0.0;
    for (std::size_t k = 0; k < c.size(); ++k) forward += inner(c[k], (*tangent)[k]);
    // Tolerance is relative to the forward pairing with a floor of 1.
    EXPECT_NEAR(pairing(*gradient, t), forward, 1e-12 * std::max(1.0, std::fabs(forward))) << "fixed_q " << fixed_q;
  }
}

TEST(LayerStackDerivatives, FixedTransverseVectorsIgnoreTheirTangents) {
  Random rng(3);
  StackInputs in = chiral_stack(5);
  in.fixed_q = true;
  auto stack = in.run();
  ASSERT_TRUE(stack.ok());
  StackTangents t = random_tangents(in, rng, every_dir);
  auto with_q = t.push(stack->residual);
  // With fixed_q the q tangents must not change any bit of the result.
  for (Transverse& v : t.q) v = {0.0, 0.0};
  auto without_q = t.push(stack->residual);
  ASSERT_TRUE(with_q.ok() && without_q.ok());
  for (std::size_t c = 0; c < in.q.size(); ++c) EXPECT_TRUE(bitwise_equal((*with_q)[c], (*without_q)[c]));
  auto gradient = stack->residual.pullback(random_cotangent(in.q.size(), rng));
  ASSERT_TRUE(gradient.ok());
  ASSERT_EQ(gradient->q.size(), in.q.size());
  // The gradient still has one entry per channel, and every entry is an exact zero.
  for (const Transverse& g : gradient->q) EXPECT_TRUE(g[0] == 0.0 && g[1] == 0.0);
}

// A layer of thickness 0 joins its neighbours directly: the S-matrix does not
// depend on its medium, and its thickness gradient is the one-sided derivative.
TEST(LayerStackDerivatives, ZeroThicknessLayerGetsOnlyItsThicknessGradient) {
  Random rng(5);
  StackInputs in = chiral_stack(4);
  in.thickness[1] = 0.0;
  auto stack = in.run();
  ASSERT_TRUE(stack.ok());
  const std::vector<SMatrixBlocks> c = random_cotangent(in.q.size(), rng);
  auto gradient = stack->residual.pullback(c);
  ASSERT_TRUE(gradient.ok());
  // Gradients of the zero-thickness medium 2 must be negligible relative to a gradient from medium
  // 1 that is not zero.
  const double scale = modulus(gradient->ks[1][0]);
  for (Complex g : {gradient->ks[2][0], gradient->ks[2][1], gradient->zs[2]}) EXPECT_LT(modulus(g), 1e-12 * scale);

  // F(t) = <c, S(t)>; F'(0) by (-3 F(0) + 4 F(h) - F(2h)) / 2h.
  const auto f = [&](double t) {
    StackInputs moved = in;
    moved.thickness[1] = t;
    auto s = moved.run();
    double sum = 0.0;
    for (std::size_t k = 0; k < c.size(); ++k) sum += inner(c[k], s->s[k]);
    return sum;
  };
  constexpr double h = 1e-5;
  // Only t >= 0 is sampled, so the second-order forward difference replaces the central one.
  const double one_sided = (-3.0 * f(0.0) + 4.0 * f(h) - f(2.0 * h)) / (2.0 * h);
  EXPECT_NEAR(gradient->thickness[1], one_sided, 1e-8 * std::max(1.0, std::fabs(one_sided)));
}

TEST(LayerStackDerivatives, TwoMediaAreTheInterfaceDerivatives) {
  Random rng(13);
  // One channel and two media: the stack is just the interface record of channel 0.
  StackInputs in = chiral_stack(1);
  in.ks.resize(2);
  in.zs.resize(2);
  in.thickness.clear();
  auto stack = in.run();
  ASSERT_TRUE(stack.ok());
  const interface::InterfaceResidual& record = stack->residual.channels()[0].interface;
  const StackTangents t = random_tangents(in, rng, every_dir);
  auto tangent = t.push(stack->residual);
  // The interface pushforward takes the four wavenumber tangents flattened medium by medium, both
  // impedance tangents and the q tangent.
  auto expected = record.pushforward({{t.ks[0][0], t.ks[0][1], t.ks[1][0], t.ks[1][1]}, {t.zs[0], t.zs[1]}, t.q[0]});
  ASSERT_TRUE(tangent.ok() && expected.ok());
  EXPECT_TRUE(bitwise_equal((*tangent)[0], *expected));

  const std::vector<SMatrixBlocks> c = random_cotangent(1, rng);
  auto gradient = stack->residual.pullback(c);
  auto g = record.pullback(c[0]);
  ASSERT_TRUE(gradient.ok() && g.ok());
  EXPECT_TRUE(gradient->thickness.empty());
  // The flattening is medium-major: ks[1][1] is the fourth entry g->ks[3].
  EXPECT_EQ(gradient->ks[0][0], g->ks[0]);
  EXPECT_EQ(gradient->ks[1][1], g->ks[3]);
  EXPECT_EQ(gradient->zs[1], g->zs[1]);
  EXPECT_EQ(gradient->q[0][0], g->q[0]);
  EXPECT_EQ(gradient->q[0][1], g->q[1]);

  // One run over the only channel is the pullback itself.
  Transverse slot{};
  // One item: channel index 0, its record, its cotangent and a slot that receives the q gradient.
  const layers::PullbackItem item{0, &stack->residual.channels()[0], &c[0], &slot};
  auto run = layers::channel_pullback_run(std::span(&item, 1), stack->residual);
  ASSERT_TRUE(run.ok());
  // The run writes q into the slot, so the slot is copied in before the bitwise comparison with
  // the full pullback.
  run->q = {slot};
  EXPECT_TRUE(bitwise_equal(*run, *gradient));
}

TEST(LayerStackDerivatives, RefusesMalformedTangentsAndCotangents) {
  Random rng(17);
  const StackInputs in = chiral_stack(3);
  auto stack = in.run();
  ASSERT_TRUE(stack.ok());
  const StackTangents good = random_tangents(in, rng, every_dir);
  const auto with = [&](auto edit) {
    StackTangents t = good;
    edit(t);
    return t;
  };
  // Wrong lengths and non-finite entries in each input group; all must give the same tangents
  // text.
  const StackTangents tangents[] = {
      with([](StackTangents& t) { t.ks.pop_back(); }),
      with([](StackTangents& t) { t.zs.push_back({}); }),
      with([](StackTangents& t) { t.q.pop_back(); }),
      with([](StackTangents& t) { t.thickness.push_back(0.0); }),
      with([](StackTangents& t) { t.ks[3][1].im = nan; }),
      with([](StackTangents& t) { t.zs[0].re = std::numeric_limits<double>::infinity(); }),
      with([](StackTangents& t) { t.q[2][1] = nan; }),
      with([](StackTangents& t) { t.thickness[0] = nan; }),
  };
  for (const StackTangents& t : tangents) EXPECT_EQ(error_of(t.push(stack->residual)).message(), layers::tangents_text);

  // Channel 1 gets a 2 x 3 block, channel 2 a NaN entry, and the last call passes only two
  // channels for a three-channel stack.
  std::vector<SMatrixBlocks> wide = random_cotangent(3, rng);
  wide[1][2] = *numerics::memory::zeros(2, 3);
  std::vector<SMatrixBlocks> not_finite = random_cotangent(3, rng);
  not_finite[2][3](1, 0).re = nan;
  for (const std::vector<SMatrixBlocks>* c : {&wide, &not_finite}) {
    EXPECT_EQ(error_of(stack->residual.pullback(*c)).message(), layers::cotangent_text);
  }
  EXPECT_EQ(error_of(stack->residual.pullback(random_cotangent(2, rng))).message(), layers::cotangent_text);
}

// kz = 0 exactly in medium 0 (q = Re k there): the value exists, the derivatives do not.
TEST(LayerStackDerivatives, ThresholdErrorsOfTheInterfacesPassThrough) {
  Random rng(19);
  StackInputs in = chiral_stack(3);
  // Setting q to (Re k, 0) in medium 0 makes kz exactly zero there for that polarization.
  in.q[1] = {in.ks[0][0].re, 0.0};
  auto stack = in.run();
  ASSERT_TRUE(stack.ok());
  const char* threshold = interface::threshold_text;
  EXPECT_EQ(error_of(random_tangents(in, rng, every_dir).push(stack->residual)).message(), threshold);
  EXPECT_EQ(error_of(stack->residual.pullback(random_cotangent(3, rng))).message(), threshold);
}

TEST(LayerStackDerivatives, TangentsAndGradientsAreIndependentOfTheThreadCount) {
  for (std::size_t n : {1u, 2u, 63u, 64u, 65u, 130u}) {
    // Reseeding per count makes each count's tangents and cotangents reproducible.
    Random rng(23);
    const StackInputs in = chiral_stack(n, 2);
    auto stack = in.run();
    ASSERT_TRUE(stack.ok());
    const StackTangents t = random_tangents(in, rng, every_dir);
    const std::vector<SMatrixBlocks> c = random_cotangent(n, rng);
    std::vector<SMatrixBlocks> tangents[2];
    // Gradients of both runs are compared bitwise, not only the tangents.
    LayerStackGradient gradients[2];
    for (std::size_t run = 0; run < 2; ++run) {
      ScopedRequest request(run == 0 ? 1 : 4);
      auto tangent = t.push(stack->residual);
      auto gradient = stack->residual.pullback(c);
      ASSERT_TRUE(tangent.ok() && gradient.ok());
      tangents[run] = std::move(*tangent);
      gradients[run] = std::move(*gradient);
    }
    for (std::size_t k = 0; k < n; ++k) EXPECT_TRUE(bitwise_equal(tangents[0][k], tangents[1][k])) << n << " channels";
    EXPECT_TRUE(bitwise_equal(gradients[0], gradients[1])) << n << " channels";
  }
}

// ---- Propagation and its builders -----------------------------------------

SMatrixBlocks random_blocks(Random& rng) {
  return blocks_from(2, [&](std::size_t, std::size_t, std::size_t) { return rng.complex(); });
}

// Keeps only block 0 of a random S-matrix as one 2 x 2 block.
Matrix random_block(Random& rng) { return std::move(random_blocks(rng)[0]); }

// Re sum conj(a) b over the entries of two 2 x 2 blocks.
double block_inner(const Matrix& a, const Matrix& b) {
  double sum = 0.0;
  for (std::size_t e = 0; e < 4; ++e) sum += (numerics::conj(a.data()[e]) * b.data()[e]).re;
  return sum;
}

TEST(LayerStackPropagation, UnitPhasesChangeNothing) {
  Random rng(29);
  const SMatrixBlocks s = random_blocks(rng);
  // copy is first filled at random, which advances the generator, and then overwritten with clones
  // of s.
  SMatrixBlocks copy = random_blocks(rng);
  for (std::size_t b = 0; b < 4; ++b) copy[b] = *s[b].try_clone();
  const Pair one{Complex{1.0}, Complex{1.0}};
  // propagate consumes copy; with unit phases nothing may change bitwise.
  const layers::Propagated out = layers::propagate(std::move(copy), one);
  EXPECT_TRUE(bitwise_equal(out.s, s));
  for (std::size_t k = 0; k < 3; ++k)
    EXPECT_EQ(std::memcmp(out.below[k].data(), s[k < 2 ? k : 3].data(), 4 * sizeof(Complex)), 0);
  const Matrix g = random_block(rng);
  // phase_rows and phase_sandwich take the phases first; phase_columns takes the block first.
  for (auto builder : {layers::phase_rows, layers::phase_sandwich})
    EXPECT_TRUE(bitwise_equal(*builder(one, g), g));
  EXPECT_TRUE(bitwise_equal(*layers::phase_columns(g, one), g));
}

TEST(LayerStackPropagation, PhasesMultiplyRowsAndColumns) {
  Random rng(31);
  SMatrixBlocks s = random_blocks(rng);
  SMatrixBlocks input = random_blocks(rng);
  for (std::size_t b = 0; b < 4; ++b) input[b] = *s[b].try_clone();
  const Pair p{numerics::from_polar(1.0, 0.7), numerics::from_polar(0.4, -2.1)};
  const layers::Propagated out = layers::propagate(std::move(input), p);
  for (std::size_t i = 0; i < 2; ++i)
    for (std::size_t j = 0; j < 2; ++j) {
      // Block 0 has its rows scaled (P S0), block 1 is P S1 P, block 2 is untouched and block 3 is
      // S3 P; only block 2 is compared exactly.
      EXPECT_TRUE(near(out.s[0](i, j), p[i] * s[0](i, j), 1e-15));
      EXPECT_TRUE(near(out.s[1](i, j), s[1](i, j) * p[i] * p[j], 1e-15));
      EXPECT_EQ(out.s[2](i, j), s[2](i, j));
      EXPECT_TRUE(near(out.s[3](i, j), s[3](i, j) * p[j], 1e-15));
      for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(out.below[k](i, j), s[k < 2 ? k : 3](i, j));
    }
}

// sum Re(conj(adjoint(conj p, G)) dS) = sum Re(conj(G) forward(p, dS)) with the
// forward maps P dS, P dS P and dS P taken from the tangent builders.
TEST(LayerStackPropagation, AdjointBuildersAreAdjoint) {
  Random rng(37);
  // The zero pair fills the phase-change slot of each tangent builder, so only the dS term enters
  // the forward maps.
  const Pair zero{};
  for (int trial = 0; trial < 20; ++trial) {
    // Phases up to scale 1.5, not unimodular, so conj p differs from 1/p.
    const Pair p{rng.complex(1.5), rng.complex(1.5)};
    const Pair conj_p{numerics::conj(p[0]), numerics::conj(p[1])};
    const Matrix g = random_block(rng);
    const Matrix ds = random_block(rng);
    const Matrix unused = random_block(rng);
    const struct { Result<Matrix> adjoint, forward; } pairs[] = {
        {layers::phase_rows(conj_p, g), layers::phase_rows_tangent(zero, unused, p, ds)},
        {layers::phase_sandwich(conj_p, g), layers::phase_sandwich_tangent(zero, p, unused, ds)},
        {layers::phase_columns(g, conj_p), layers::phase_columns_tangent(ds, p, unused, zero)},
    };
    for (const auto& pair : pairs) {
      const double lhs = block_inner(*pair.adjoint, ds);
      const double rhs = block_inner(g, *pair.forward);
      EXPECT_NEAR(lhs, rhs, 1e-14 * std::max(1.0, std::fabs(rhs)));
    }
    // The in-place forms used by the backward pass write the same numbers.
    Matrix in_place[3] = {*g.try_clone(), *g.try_clone(), *g.try_clone()};
    layers::phase_rows_in_place(conj_p, in_place[0]);
    layers::phase_sandwich_in_place(conj_p, in_place[1]);
    layers::phase_columns_in_place(in_place[2], conj_p);
    for (std::size_t b = 0; b < 3; ++b) EXPECT_TRUE(bitwise_equal(in_place[b], *pairs[b].adjoint));
  }
}

}  // namespace
}  // namespace quorix_core::smatrix::test
