// Layer stacks per transverse channel: the interface alone, the Airy slab,
// transfer-matrix amplitudes of achiral stacks, the cascade by `add`, the
// layer phases, validation, and independence of the thread count.
#include <gtest/gtest.h>

#include <complex>
#include <limits>

#include "layer_stack_fixture.hpp"
#include "smatrix/interface/propagation.hpp"
#include "threads/support.hpp"

namespace quorix_core::smatrix::test {
namespace {

using layers::LayerStack;
using quorix_core::testing::ScopedRequest;

// Quiet NaN for the malformed input cases below.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// One row of the included table: m media whose complex indices sit in n as interleaved real and
// imaginary parts, m - 2 thicknesses in d, the transverse vector, and four complex amplitudes
// interleaved the same way.
struct StackCase {
  int m;
  double n[12];
  double d[4];
  double q[2];
  double amplitudes[8];  // r_s, t_s, r_p, t_p
};
#include "smatrix/data/layer_stack_table.inc"

// Wavenumbers of media j and j + 1, the input for the interface between them.
interface::MediumWavenumbers pair_of(const StackInputs& in, std::size_t j) { return {in.ks[j], in.ks[j + 1]}; }

TEST(LayerStack, TwoMediaAreTheInterface) {
  StackInputs in = chiral_stack(5);
  // Two media with no thickness leave the stack with nothing but its single interface.
  in.ks.resize(2);
  in.zs.resize(2);
  in.thickness.clear();
  for (std::uint64_t axis : {0u, 1u, 2u}) {
    in.axis = axis;
    auto stack = in.run();
    ASSERT_TRUE(stack.ok());
    for (std::size_t c = 0; c < in.q.size(); ++c) {
      auto expected = interface::interface(pair_of(in, 0), {in.zs[0], in.zs[1]}, in.q[c], axis, false);
      ASSERT_TRUE(expected.ok());
      // The stack must reproduce the interface bitwise for every axis and record no steps.
      EXPECT_TRUE(bitwise_equal(stack->s[c], expected->s)) << "channel " << c;
      EXPECT_TRUE(stack->residual.channels()[c].steps.empty());
    }
  }
}

// r = (r01 + r12 e^{2i delta}) / (1 + r01 r12 e^{2i delta}), t = t01 t12 e^{i delta} / (same),
// delta = n1 k0 d; the helicity flips on reflection.
TEST(LayerStack, SlabAtNormalIncidenceHasAiryAmplitudes) {
  using C = std::complex<double>;
  // The third case has d = 0, so e = 1 and r reduces to (r01 + r12) / (1 + r01 r12), the direct
  // Fresnel value from 1.33 to 1.0; the complex n1 cases make the slab lossy.
  const struct { C n0, n1, n2; double d; } cases[] = {
      {1.0, 1.5, 1.0, 0.8}, {1.0, {2.1, 0.3}, 1.45, 2.3}, {1.33, 3.2, 1.0, 0.0}, {2.0, {1.2, 0.05}, 1.6, 7.5}};
  for (const auto& c : cases) {
    const auto fresnel_r = [](C a, C b) { return (a - b) / (a + b); };
    const auto fresnel_t = [](C a, C b) { return 2.0 * a / (a + b); };
    // The code uses n1 * d as the phase, so against delta = n1 k0 d above these cases take k0 = 1.
    const C e = std::exp(C(0.0, 1.0) * c.n1 * c.d);
    const C denominator = 1.0 + fresnel_r(c.n0, c.n1) * fresnel_r(c.n1, c.n2) * e * e;
    const C r = (fresnel_r(c.n0, c.n1) + fresnel_r(c.n1, c.n2) * e * e) / denominator;
    const C t = fresnel_t(c.n0, c.n1) * fresnel_t(c.n1, c.n2) * e / denominator;
    const auto cx = [](C z) { return Complex{z.real(), z.imag()}; };
    // Transverse vector (0, 0) is normal incidence, with a single channel at index 0.
    auto stack = achiral_stack({cx(c.n0), cx(c.n1), cx(c.n2)}, {c.d}, {0.0, 0.0}).run();
    ASSERT_TRUE(stack.ok());
    const SMatrixBlocks& s = stack->s[0];
    for (std::size_t i = 0; i < 2; ++i)
      for (std::size_t j = 0; j < 2; ++j) {
        // Transmission sits on the diagonal of block 0; reflection sits off the diagonal of block
        // 2 with sign -r, because the helicity flips.
        EXPECT_TRUE(near(s[0](i, j), i == j ? cx(t) : Complex{}, 1e-13)) << "t " << i << j << " d " << c.d;
        EXPECT_TRUE(near(s[2](i, j), i == j ? Complex{} : cx(-r), 1e-13)) << "r " << i << j << " d " << c.d;
      }
  }
}

// With C = [[-1, 1], [1, 1]] / sqrt 2 (helicity to parity, 0 = s, 1 = p),
// C S10 C and C S00 C are diagonal with the s and p amplitudes r and t.
TEST(LayerStack, AchiralStacksMatchTransferMatrixAmplitudes) {
  const double h = 1.0 / std::sqrt(2.0);
  const double cm[2][2] = {{-h, h}, {h, h}};
  for (const StackCase& c : stack_cases) {
    std::vector<Complex> n;
    // Rebuilds the m complex indices from their interleaved real and imaginary parts.
    for (int j = 0; j < c.m; ++j) n.push_back({c.n[2 * j], c.n[2 * j + 1]});
    auto stack = achiral_stack(n, std::vector<double>(c.d, c.d + c.m - 2), {c.q[0], c.q[1]}).run();
    ASSERT_TRUE(stack.ok());
    // Block 2 is checked against amplitude 0 (r_s) and 2 (r_p), block 0 against 1 (t_s) and 3
    // (t_p).
    const struct { std::size_t block, s; } checks[] = {{2, 0}, {0, 1}};
    for (const auto& check : checks) {
      std::array<std::array<Complex, 2>, 2> parity{};
      for (std::size_t i = 0; i < 2; ++i)
        for (std::size_t j = 0; j < 2; ++j)
          for (std::size_t a = 0; a < 2; ++a)
            for (std::size_t b = 0; b < 2; ++b) parity[i][j] += cm[i][a] * stack->s[0][check.block](a, b) * cm[b][j];
      const auto amplitude = [&](std::size_t k) { return Complex{c.amplitudes[2 * k], c.amplitudes[2 * k + 1]}; };
      EXPECT_TRUE(near(parity[0][0], amplitude(check.s), 1e-12)) << c.m << " media, block " << check.block << " s";
      EXPECT_TRUE(near(parity[1][1], amplitude(check.s + 2), 1e-12)) << c.m << " media, block " << check.block << " p";
      // The off-diagonal parity entries must vanish: achiral stacks do not mix s and p.
      EXPECT_LT(modulus(parity[0][1]) + modulus(parity[1][0]), 1e-12);
    }
  }
}

// S = I(0, 1); S = add(add(S, propagation over t_j), I(j, j + 1)) with the
// propagation S-matrix of the two modes (q, kz_p) over (0, 0, t_j).
TEST(LayerStack, EqualsInterfacesAndPropagationsCombinedByAdd) {
  const StackInputs in = chiral_stack(9);
  auto stack = in.run();
  ASSERT_TRUE(stack.ok());
  for (std::size_t c = 0; c < in.q.size(); ++c) {
    const Transverse q = in.q[c];
    auto first = interface::interface(pair_of(in, 0), {in.zs[0], in.zs[1]}, q, in.axis, false);
    ASSERT_TRUE(first.ok());
    SMatrixBlocks s = std::move(first->s);
    // Inner media are j = 1 .. m - 2, and medium j uses thickness[j - 1].
    for (std::size_t j = 1; j + 1 < in.ks.size(); ++j) {
      std::vector<interface::Wavevector> modes;
      for (std::size_t p = 0; p < 2; ++p) {
        const std::complex<double> k(in.ks[j][p].re, in.ks[j][p].im);
        // The principal square root is negated when its imaginary part is negative, so each kz is
        // taken with Im kz >= 0 as the stack does.
        std::complex<double> kz = std::sqrt(k * k - q[0] * q[0] - q[1] * q[1]);
        if (kz.imag() < 0.0) kz = -kz;
        modes.push_back({Complex{q[0]}, Complex{q[1]}, Complex{kz.real(), kz.imag()}});
      }
      auto layer = interface::propagation(modes, {0.0, 0.0, in.thickness[j - 1]});
      ASSERT_TRUE(layer.ok());
      auto propagated = compose::add(std::move(s), std::move(layer->s));
      ASSERT_TRUE(propagated.ok());
      auto above = interface::interface(pair_of(in, j), {in.zs[j], in.zs[j + 1]}, q, in.axis, false);
      ASSERT_TRUE(above.ok());
      auto sum = compose::add(std::move(propagated->s), std::move(above->s));
      ASSERT_TRUE(sum.ok());
      s = std::move(sum->s);
    }
    // The reference cascade is assembled differently, so agreement is to 1e-13 rather than
    // bitwise.
    EXPECT_TRUE(blocks_near(stack->s[c], s, 1e-13)) << "channel " << c;
  }
}

TEST(LayerStack, PhasesTakeTheUpperRootAndDecayInEvanescentLayers) {
  // Medium 2 (k = 1.1, thickness 1.3) is evanescent for |q| > 1.1.
  const StackInputs in = chiral_stack(17);
  auto stack = in.run();
  ASSERT_TRUE(stack.ok());
  std::size_t evanescent = 0;
  for (std::size_t c = 0; c < in.q.size(); ++c) {
    // 1.21 is 1.1 squared, so channels with q2 > 1.21 are evanescent in medium 2.
    const double q2 = in.q[c][0] * in.q[c][0] + in.q[c][1] * in.q[c][1];
    for (const layers::Step& step : stack->residual.channels()[c].steps)
      for (Complex kz : step.kz) EXPECT_GE(kz.im, 0.0);
    if (q2 <= 1.21) continue;
    ++evanescent;
    // steps[1] belongs to medium 2, whose thickness is 1.3.
    const layers::Step& step = stack->residual.channels()[c].steps[1];
    // For q2 = 1.46 the decay is 0.5, kz = 0.5i, and the phase is exp(-1.3 * 0.5) = exp(-0.65),
    // about 0.522.
    const double decay = std::sqrt(q2 - 1.21);
    for (std::size_t p = 0; p < 2; ++p) {
      EXPECT_TRUE(near(step.kz[p], Complex{0.0, decay}, 1e-15));
      EXPECT_TRUE(near(step.phase[p], Complex{std::exp(-1.3 * decay)}, 1e-15));
    }
  }
  EXPECT_GT(evanescent, 0u);

  // Gain: k^2 - |q|^2 below the real axis gives the negated principal root.
  const Complex k{1.2, -0.05};
  const Complex kz = layers::normal_wavenumber(k, {0.3, 0.2});
  EXPECT_LT(kz.re, 0.0);
  EXPECT_GT(kz.im, 0.0);
  EXPECT_TRUE(near(kz * kz, k * k - Complex{0.13}, 1e-15));
}

// A layer of thickness 0 or -0 has phases 1, keeps its step, and leaves the
// stack of its neighbours joined directly.
TEST(LayerStack, ZeroThicknessLayerIsRecordedButInvisible) {
  // Reference stack with medium 2 and its thickness removed, so media 1 and 3 meet directly.
  StackInputs direct = chiral_stack(6);
  direct.ks.erase(direct.ks.begin() + 2);
  direct.zs.erase(direct.zs.begin() + 2);
  direct.thickness.erase(direct.thickness.begin() + 1);
  auto reference = direct.run();
  ASSERT_TRUE(reference.ok());
  for (double zero : {0.0, -0.0}) {
    StackInputs in = chiral_stack(6);
    in.thickness[1] = zero;
    auto stack = in.run();
    ASSERT_TRUE(stack.ok());
    for (std::size_t c = 0; c < in.q.size(); ++c) {
      const layers::Channel& channel = stack->residual.channels()[c];
      // The zero-thickness layer keeps its step, so the full stack's three steps remain.
      ASSERT_EQ(channel.steps.size(), 3u);
      for (Complex p : channel.steps[1].phase) EXPECT_EQ(p, Complex{1.0});
      EXPECT_TRUE(blocks_near(stack->s[c], reference->s[c], 1e-13)) << "channel " << c;
    }
    // The residual keeps the sign of the zero it was given.
    EXPECT_EQ(std::signbit(stack->residual.thickness()[1]), std::signbit(zero));
  }
}

TEST(LayerStack, RefusesMalformedInputs) {
  const StackInputs base = chiral_stack(3);
  const auto with = [&](auto edit) {
    StackInputs in = base;
    edit(in);
    return in;
  };
  // Every case is caught by the layer-stack validation before any interface runs.
  const StackInputs cases[] = {
      with([](StackInputs& in) { in.thickness.push_back(0.5); }),            // m - 1 thicknesses
      with([](StackInputs& in) { in.thickness.pop_back(); }),                // m - 3
      with([](StackInputs& in) { in.zs.pop_back(); }),                       // m - 1 impedances
      with([](StackInputs& in) { in.q.clear(); }),                           // no channel
      with([](StackInputs& in) { in.thickness[1] = -1.0; }),
      with([](StackInputs& in) { in.thickness[0] = nan; }),
      with([](StackInputs& in) { in.thickness[2] = std::numeric_limits<double>::infinity(); }),
      with([](StackInputs& in) { in.ks.resize(1), in.zs.resize(1), in.thickness.clear(); }),  // one medium
  };
  for (const StackInputs& in : cases) {
    // Each case must report ErrorKind::Invalid with the layer-stack input text.
    const Error e = error_of(in.run());
    EXPECT_EQ(e.kind(), ErrorKind::Invalid);
    EXPECT_EQ(e.message(), layers::layers_input_text);
  }
  // A zero wavenumber in any medium fails every channel at its interfaces.
  for (std::size_t j : {0u, 2u, 4u}) {
    const Error e = error_of(with([j](StackInputs& in) { in.ks[j][1] = Complex{}; }).run());
    EXPECT_EQ(e.message(), interface::interface_input_text) << "medium " << j;
  }
}

TEST(LayerStack, ChannelsAreIndependentOfTheThreadCount) {
  // Counts around 64 (63, 64, 65) and 130 vary how channels are split among threads.
  for (std::size_t n : {1u, 2u, 63u, 64u, 65u, 130u}) {
    const StackInputs in = chiral_stack(n, 1);
    std::vector<SMatrixBlocks> runs[2];
    for (std::size_t run = 0; run < 2; ++run) {
      // Run 0 requests one thread and run 1 four; the request ends with the loop body.
      ScopedRequest request(run == 0 ? 1 : 4);
      auto stack = in.run();
      ASSERT_TRUE(stack.ok());
      runs[run] = std::move(stack->s);
    }
    ASSERT_EQ(runs[1].size(), n);
    // Every seventh channel, run alone, must equal its value from the four-thread batch bitwise,
    // so no channel depends on its neighbours.
    for (std::size_t c = 0; c < n; c += 7) {
      StackInputs single = in;
      single.q = {in.q[c]};
      auto alone = single.run();
      ASSERT_TRUE(alone.ok());
      EXPECT_TRUE(bitwise_equal(runs[1][c], alone->s[0])) << n << " channels, channel " << c;
    }
    for (std::size_t c = 0; c < n; ++c) EXPECT_TRUE(bitwise_equal(runs[0][c], runs[1][c])) << n << " channels, channel " << c;
  }
}

// A NaN component fails the interface check, a huge one the wave's finiteness.
TEST(LayerStack, ReportsTheLowestFailingChannel) {
  const char* huge_text = "wavevector must be finite";
  for (bool nan_first : {true, false}) {
    StackInputs in = chiral_stack(130);
    // Channels 70 and 100 fail different checks; whichever order the faults come in, only channel
    // 70's message may be reported, with either thread count.
    in.q[70] = nan_first ? Transverse{nan, 0.2} : Transverse{1e200, 0.2};
    in.q[100] = nan_first ? Transverse{1e200, 0.2} : Transverse{nan, 0.2};
    for (std::size_t threads : {1u, 4u}) {
      ScopedRequest request(threads);
      const Error e = error_of(in.run());
      EXPECT_EQ(e.message(), nan_first ? interface::interface_input_text : huge_text) << threads << " threads";
    }
  }
}

}  // namespace
}  // namespace quorix_core::smatrix::test
