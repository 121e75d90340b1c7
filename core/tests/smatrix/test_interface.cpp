// The interface S-matrix of one channel: NumPy-solved references, closed-form
// normal incidence, Fresnel amplitudes of achiral media, flux conservation,
// identical media, the failures, derivatives and the saved state.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "interface_cases.hpp"
#include "smatrix/interface/interface.hpp"
#include "smatrix/interface/matrix4.hpp"
#include "smatrix_test_util.hpp"

namespace quorix_core::smatrix::test {
namespace {

using interface::Impedances;
using interface::InterfaceResidual;
using interface::InterfaceTangents;
using interface::Matrix4;
using interface::MediumWavenumbers;
using interface::Transverse;

// Quiet NaN for building non-finite inputs.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// R entry (i, j) from the blocks.
Complex entry(const SMatrixBlocks& s, std::size_t i, std::size_t j) {
  // Maps a 4 x 4 index to the 2 x 2 blocks ordered top-left, top-right, bottom-left, bottom-right.
  // (3, 0) becomes block 2, entry (1, 0).
  return s[2 * (i / 2) + j / 2](i % 2, j % 2);
}

// Each case holds the two wavenumbers of each medium, the two impedances, q, the axis and the
// expected matrix as interleaved re/im pairs in column-major order.
TEST(Interface, MatchesNumpySolvedPortMatrices) {
  for (const InterfaceCase& c : interface_cases) {
    const MediumWavenumbers ks{{{Complex{c.ks[0], c.ks[1]}, Complex{c.ks[2], c.ks[3]}},
                                {Complex{c.ks[4], c.ks[5]}, Complex{c.ks[6], c.ks[7]}}}};
    const Impedances zs{Complex{c.zs[0], c.zs[1]}, Complex{c.zs[2], c.zs[3]}};
    auto result = interface::interface(ks, zs, {c.q[0], c.q[1]}, c.axis, false);
    ASSERT_TRUE(result.ok());
    for (std::size_t j = 0; j < 4; ++j)
      for (std::size_t i = 0; i < 4; ++i) {
        // Entry (i, j) of the expected column-major matrix starts at double 2 (i + 4j).
        const Complex expected{c.r[2 * (i + 4 * j)], c.r[2 * (i + 4 * j) + 1]};
        EXPECT_TRUE(near(entry(result->s, i, j), expected, 1e-13)) << "axis " << c.axis << " entry " << i << j;
        // channel_smatrix keeps the same 16 entries column-major, and they must be bit-equal to
        // the blocks.
        EXPECT_EQ(result->residual.channel_smatrix()[i + 4 * j], entry(result->s, i, j));
      }
  }
}

TEST(Interface, NormalIncidenceFromVacuumIntoGlass) {
  // Medium 0 has k = 1, Z = 1 and medium 1 has k = 1.5, Z = 1 / 1.5, with q = 0 along axis 2.
  auto result = interface::interface({{{1.0, 1.0}, {1.5, 1.5}}}, {1.0, 2.0 / 3.0}, {0.0, 0.0}, 2, false);
  ASSERT_TRUE(result.ok());
  // Transmissions 2 / 2.5 = 0.8 from below and 2 * 1.5 / 2.5 = 1.2 from above lie on the block
  // diagonals. The reflections of size 0.5 / 2.5 = 0.2 lie off the diagonal with opposite signs in
  // blocks 1 and 2.
  const SMatrixBlocks expected = blocks_from(2, [](std::size_t b, std::size_t i, std::size_t j) {
    const double diag[4] = {0.8, 0.0, 0.0, 1.2};
    const double anti[4] = {0.0, -0.2, 0.2, 0.0};
    return Complex{i == j ? diag[b] : anti[b]};
  });
  for (std::size_t b = 0; b < 4; ++b)
    for (std::size_t e = 0; e < 4; ++e) EXPECT_TRUE(near(result->s[b].data()[e], expected[b].data()[e], 1e-15));
}

// With C = [[-1, 1], [1, 1]] / sqrt 2 (helicity to parity, M = s, N = p), C S C
// is diagonal: the Fresnel amplitudes (S10 r and S00 t from below, S01 r and S11 t from above).
TEST(Interface, AchiralBlocksAreFresnelAmplitudes) {
  for (const FresnelCase& c : fresnel_cases) {
    const Complex n0{c.n[0], c.n[1]}, n1{c.n[2], c.n[3]};
    const Complex one{1.0};
    // Equal wavenumbers for both channels and Z = 1 / n make each medium achiral.
    auto result = interface::interface({{{n0, n0}, {n1, n1}}}, {numerics::ratio(one, n0), numerics::ratio(one, n1)},
                                       {c.q[0], c.q[1]}, c.axis, false);
    ASSERT_TRUE(result.ok());
    expect_thin_film_amplitudes(result->s, c);
  }
}

// Lossless media: per input column, sum_out |S|^2 Re(kappa / (k Z)) equals the input's.
TEST(Interface, LosslessChiralMediaConserveFlux) {
  // Real wavenumbers and impedances make both media lossless.
  const MediumWavenumbers ks{{{1.3, 1.7}, {2.1, 1.6}}};
  const Impedances zs{0.9, 0.6};
  for (std::uint64_t axis : {0u, 2u}) {
    // At q = (1.0, 0.9), |q|^2 = 1.81 exceeds 1.3^2 = 1.69, so the first channel of the lower
    // medium is evanescent.
    for (const Transverse q : {Transverse{0.3, -0.5}, Transverse{1.0, 0.9}}) {
      auto result = interface::interface(ks, zs, q, axis, false);
      ASSERT_TRUE(result.ok());
      const auto flux = [&](std::size_t side, std::size_t p) {
        const Complex k = ks[side][p];
        // kappa = sqrt(k^2 - |q|^2). For a real k below |q| it is imaginary, and the flux Re(kappa
        // / (k Z)) is zero.
        Complex kappa = numerics::complex_sqrt(k * k - Complex{q[0] * q[0] + q[1] * q[1]});
        return (numerics::ratio(kappa, k * zs[side])).re;
      };
      // Rows: upper up p, lower down p; columns: lower up p, upper down p.
      const std::size_t out_side[4] = {1, 1, 0, 0}, in_side[4] = {0, 0, 1, 1};
      for (std::size_t j = 0; j < 4; ++j) {
        const double in = flux(in_side[j], j % 2);
        if (in == 0.0) continue;  // an evanescent input carries no flux of its own
        double out = 0.0;
        for (std::size_t i = 0; i < 4; ++i) out += numerics::norm_sqr(entry(result->s, i, j)) * flux(out_side[i], i % 2);
        EXPECT_NEAR(out, in, 1e-13 * in) << "axis " << axis << " column " << j;
      }
    }
  }
}

TEST(Interface, IdenticalMediaGiveTheExactIdentity) {
  // Exact comparison: equal media must give exact zeros and ones, not merely near values.
  const auto is_identity = [](const SMatrixBlocks& s) {
    for (std::size_t i = 0; i < 4; ++i)
      for (std::size_t j = 0; j < 4; ++j)
        if (entry(s, i, j) != Complex{i == j ? 1.0 : 0.0}) return false;
    return true;
  };
  auto ordinary = interface::interface({{{Complex{1.4, 0.1}, 1.9}, {Complex{1.4, 0.1}, 1.9}}}, {0.7, 0.7}, {0.3, 0.2},
                                       1, false);
  ASSERT_TRUE(ordinary.ok());
  EXPECT_TRUE(is_identity(ordinary->s));
  EXPECT_TRUE(ordinary->residual.has_inverse());

  // k = 5 with q = (3, 4) puts the first channel exactly at |q| = k, the threshold. The value is
  // still the identity, but no inverse is kept.
  auto grazing = interface::interface({{{5.0, 6.0}, {5.0, 6.0}}}, {1.0, 1.0}, {3.0, 4.0}, 2, false);
  ASSERT_TRUE(grazing.ok());
  EXPECT_TRUE(is_identity(grazing->s));
  EXPECT_FALSE(grazing->residual.has_inverse());
  EXPECT_EQ(error_of(grazing->residual.pushforward({})).message(), interface::threshold_text);
  EXPECT_EQ(error_of(grazing->residual.pullback(blocks_from(2, [](auto...) { return Complex{1.0}; }))).message(),
            interface::threshold_text);
  auto state = grazing->residual.save_state();
  ASSERT_TRUE(state.ok());
  // With no inverse, its 256 bytes (16 complex doubles from offset 122) are saved as zeros.
  for (std::size_t b = 122; b < 378; ++b) ASSERT_EQ((*state)[b], 0) << b;
}

// Storage kept by the caller: 2 x 2 blocks are written over in place, other
// blocks replaced; a failure touches neither the blocks nor the record.
TEST(Interface, IntoCallerStorageMatchesTheValueForm) {
  const MediumWavenumbers ks{{{Complex{1.3, 0.02}, 1.5}, {Complex{1.7, 0.1}, 1.9}}};
  const Impedances zs{1.0, Complex{0.8, 0.05}};
  const Transverse q{0.3, -0.2};
  // Starts empty. On the first call there is no storage to keep, so kept is null and the reuse
  // check is skipped.
  SMatrixBlocks s;
  InterfaceResidual record;
  for (std::uint64_t axis : {2, 0}) {
    auto expected = interface::interface(ks, zs, q, axis, false);
    ASSERT_TRUE(expected.ok());
    const Complex* kept = s[0].data();
    ASSERT_TRUE(interface::interface_into(ks, zs, q, axis, false, s, record).ok());
    // On the second axis the 2 x 2 blocks are written over in place, so the data pointer must not
    // move.
    if (kept != nullptr) EXPECT_EQ(s[0].data(), kept);  // reused
    for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(entry(s, i % 4, i / 4), entry(expected->s, i % 4, i / 4));
    EXPECT_EQ(*record.save_state(), *expected->residual.save_state());
  }
  const std::vector<std::uint8_t> before = *record.save_state();
  const Complex first = s[0](0, 0);
  // Axis 3 and a zero wavenumber both fail. Neither failure may change record or s.
  EXPECT_FALSE(interface::interface_into(ks, zs, q, 3, false, s, record).ok());
  EXPECT_FALSE(interface::interface_into({{{0.0, 1.0}, {1.5, 1.6}}}, zs, q, 2, false, s, record).ok());
  EXPECT_EQ(*record.save_state(), before);
  EXPECT_EQ(s[0](0, 0), first);
}

TEST(Interface, FailuresAndTheirTexts) {
  const MediumWavenumbers ks{{{1.0, 1.2}, {1.5, 1.6}}};
  const Impedances zs{1.0, 0.7};
  const std::string input = interface::interface_input_text;
  struct Case {
    MediumWavenumbers ks;
    Impedances zs;
    Transverse q;
    std::uint64_t axis;
    std::string text;
  };
  // In order: axis 3, a NaN or infinite q, a zero or NaN wavenumber, a zero or infinite impedance,
  // then a case that fails in the polarization code with its own text.
  const Case cases[] = {
      {ks, zs, {0.1, 0.2}, 3, input},
      {ks, zs, {nan, 0.2}, 2, input},
      {ks, zs, {0.1, INFINITY}, 2, input},
      {{{{1.0, 0.0}, {1.5, 1.6}}}, zs, {0.1, 0.2}, 2, input},
      {{{{1.0, 1.2}, {1.5, Complex{nan, 0.0}}}}, zs, {0.1, 0.2}, 2, input},
      {ks, {1.0, 0.0}, {0.1, 0.2}, 2, input},
      {ks, {Complex{0.0, INFINITY}, 1.0}, {0.1, 0.2}, 2, input},
      {{{{1.0, 1.0}, {1.5, 1.6}}}, zs, {0.5, 1.0}, 0, pw::polarization::null_transverse_text},
  };
  for (const Case& c : cases) {
    const Error e = error_of(interface::interface(c.ks, c.zs, c.q, c.axis, false));
    EXPECT_EQ(e.kind(), ErrorKind::Invalid);
    EXPECT_EQ(e.message(), c.text);
  }

  // Different media at an exact threshold: a value, no derivatives.
  auto threshold = interface::interface({{{5.0, 5.5}, {6.0, 6.5}}}, {1.0, 0.8}, {3.0, 4.0}, 2, false);
  // Medium 0's first channel has k = 5 = |q| for q = (3, 4). The value is returned, but both
  // derivatives are refused.
  ASSERT_TRUE(threshold.ok());
  EXPECT_EQ(error_of(threshold->residual.pushforward({})).message(), interface::threshold_text);
  EXPECT_EQ(error_of(threshold->residual.pullback(blocks_from(2, [](auto...) { return Complex{}; }))).message(),
            interface::threshold_text);
}

TEST(Interface, InverseSkipsZeroPivotColumnsAndIsSingularOnlyForAZeroDiagonal) {
  // Entries 0 to 3, the whole first column, stay zero, so inversion must report Singular.
  Matrix4 zero_column{};
  for (std::size_t i = 4; i < 16; ++i) zero_column[i] = Complex{static_cast<double>(i % 5), 1.0};
  EXPECT_EQ(error_of(interface::inverse4(zero_column)).kind(), ErrorKind::Singular);

  // A permutation-like matrix needs every row exchange; A A^-1 = I.
  Matrix4 a{};
  // Column-major index i + 4j: this sets entry (1, 0). Every diagonal entry is zero, so each
  // column needs a row exchange.
  a[1] = Complex{2.0, 1.0};
  a[4 + 3] = Complex{0.0, -1.0};
  a[8 + 0] = Complex{1.0, 1.0};
  a[12 + 2] = Complex{-3.0};
  a[12 + 1] = Complex{0.5};
  auto inv = interface::inverse4(a);
  ASSERT_TRUE(inv.ok());
  for (std::size_t i = 0; i < 4; ++i)
    for (std::size_t j = 0; j < 4; ++j) {
      Complex sum{};
      for (std::size_t k = 0; k < 4; ++k) sum += a[i + 4 * k] * (*inv)[k + 4 * j];
      EXPECT_TRUE(near(sum, Complex{i == j ? 1.0 : 0.0}, 1e-15));
    }
}

// The vector kernel of X Y against the plain sums in index order, and its
// flag for a non-finite entry (an overflow, a NaN).
TEST(Interface, ProductKernelIsThePlainSumAndFlagsNonFiniteEntries) {
  Random rng(41);
  Matrix4 x, y;
  for (Complex& v : x) v = rng.complex(3.0);
  for (Complex& v : y) v = rng.complex(3.0);
  // product4 works on interleaved re/im doubles, so the Complex arrays are passed as raw double
  // pointers.
  const auto raw = [](Matrix4& m) { return reinterpret_cast<double*>(m.data()); };
  Matrix4 out;
  EXPECT_TRUE(interface::product4(raw(x), raw(y), raw(out)));
  // Exact equality: the kernel must sum in index order, starting from the k = 0 term.
  for (std::size_t j = 0; j < 4; ++j)
    for (std::size_t i = 0; i < 4; ++i) {
      Complex sum = x[i] * y[4 * j];
      for (std::size_t k = 1; k < 4; ++k) sum += x[i + 4 * k] * y[k + 4 * j];
      EXPECT_EQ(out[i + 4 * j], sum) << i << j;
    }
  Matrix4 large = x;
  large[5] = Complex{1e200, 0.0};
  Matrix4 y_large = y;
  y_large[5] = Complex{0.0, 1e200};
  // Entry (1, 1) of each factor is 1e200, so their product's 1e400 overflows and the kernel
  // returns false.
  EXPECT_FALSE(interface::product4(raw(large), raw(y_large), raw(out)));
  Matrix4 y_nan = y;
  // A NaN at entry (3, 3) of y must also be flagged.
  y_nan[15] = Complex{nan, 0.0};
  EXPECT_FALSE(interface::product4(raw(x), raw(y_nan), raw(out)));
}

// ---- Derivatives ------------------------------------------------------------

struct Media {
  // Lossy media whose two channel wavenumbers differ on each side, with q off both axes.
  MediumWavenumbers ks{{{Complex{1.6, 0.15}, Complex{1.9, 0.2}}, {Complex{1.1, 0.05}, Complex{1.3, 0.3}}}};
  Impedances zs{Complex{0.8, 0.05}, Complex{1.2, -0.1}};
  Transverse q{0.4, -0.7};
};

// Complex directions for the four wavenumbers and two impedances, and a real direction for q.
InterfaceTangents random_tangents(Random& rng) {
  InterfaceTangents t;
  for (Complex& v : t.ks) v = rng.complex();
  for (Complex& v : t.zs) v = rng.complex();
  t.q = {rng.real(), rng.real()};
  return t;
}

SMatrixBlocks shifted(const Media& s, const InterfaceTangents& t, double h, std::uint64_t axis) {
  MediumWavenumbers ks = s.ks;
  // Flat index x is side x / 2, channel x % 2, matching the ks order in InterfaceTangents.
  for (std::size_t x = 0; x < 4; ++x) ks[x / 2][x % 2] += t.ks[x] * h;
  return std::move(interface::interface(ks, {s.zs[0] + t.zs[0] * h, s.zs[1] + t.zs[1] * h},
                                        {s.q[0] + t.q[0] * h, s.q[1] + t.q[1] * h}, axis, false)
                       ->s);
}

// Real pairing of a gradient with a tangent. q enters as a plain product since it is real.
double dot(const interface::InterfaceGradient& g, const InterfaceTangents& t) {
  double sum = g.q[0] * t.q[0] + g.q[1] * t.q[1];
  for (std::size_t x = 0; x < 4; ++x) sum += (numerics::conj(g.ks[x]) * t.ks[x]).re;
  for (std::size_t x = 0; x < 2; ++x) sum += (numerics::conj(g.zs[x]) * t.zs[x]).re;
  return sum;
}

TEST(InterfaceDerivatives, PushforwardMatchesCentralDifferencesAndPullbackIsItsAdjoint) {
  Random rng(17);
  const Media s;
  for (std::uint64_t axis = 0; axis < 3; ++axis) {
    auto base = interface::interface(s.ks, s.zs, s.q, axis, false);
    ASSERT_TRUE(base.ok());
    const InterfaceTangents t = random_tangents(rng);
    auto ds = base->residual.pushforward(t);
    ASSERT_TRUE(ds.ok());
    // Central differences at h = 1e-6 against the pushforward to 1e-8, then the pullback pairing
    // to 1e-12 relative, for each of the three axes.
    const double h = 1e-6;
    const SMatrixBlocks plus = shifted(s, t, h, axis), minus = shifted(s, t, -h, axis);
    for (std::size_t b = 0; b < 4; ++b)
      for (std::size_t e = 0; e < 4; ++e)
        EXPECT_TRUE(near((*ds)[b].data()[e], (plus[b].data()[e] - minus[b].data()[e]) / (2.0 * h), 1e-8))
            << "axis " << axis << " block " << b;

    const SMatrixBlocks c = blocks_from(2, [&](auto...) { return rng.complex(); });
    auto g = base->residual.pullback(c);
    ASSERT_TRUE(g.ok());
    const double lhs = inner(c, *ds);
    EXPECT_NEAR(lhs, dot(*g, t), 1e-12 * std::max(1.0, std::fabs(lhs))) << "axis " << axis;
  }
}

// The pullback on a normal along z (closed form off the axis) against the jet
// pushforward: lossless and lossy, chiral, evanescent in one medium, q on a
// coordinate axis, close to the axis, large wavenumbers, fixed q.
TEST(InterfaceDerivatives, PullbackOnANormalAlongZIsTheAdjointOverMedia) {
  struct Case {
    MediumWavenumbers ks;
    Impedances zs;
    Transverse q;
    bool fixed_q;
  };
  const Media s;
  // Real wavenumbers and impedances: the lossless case.
  const MediumWavenumbers lossless{{{Complex{1.5}, Complex{1.7}}, {Complex{1.0}, Complex{1.1}}}};
  // q = (1.5, 0.8) has |q| = 1.7, above both lower wavenumbers of about 1.0 and 1.2, so that
  // medium is evanescent.
  const MediumWavenumbers evanescent{{{Complex{1.0, 0.01}, Complex{1.2, 0.02}}, {Complex{2.0}, Complex{2.2}}}};
  // Wavenumbers scaled by 1e3, paired with q = (400, -700).
  MediumWavenumbers large = s.ks;
  for (auto& side : large)
    for (Complex& k : side) k = k * 1e3;
  const Case cases[] = {
      {s.ks, s.zs, s.q, false},
      {lossless, {Complex{1.0}, Complex{0.7}}, {0.3, 0.2}, false},
      {evanescent, s.zs, {1.5, 0.8}, false},
      {s.ks, s.zs, {-0.6, 0.0}, false},
      {s.ks, s.zs, {0.0, 0.9}, false},
      {s.ks, s.zs, {1e-4, -2e-4}, false},
      {large, s.zs, {400.0, -700.0}, false},
      {s.ks, s.zs, s.q, true},
  };
  Random rng(29);
  for (const Case& k : cases) {
    auto base = interface::interface(k.ks, k.zs, k.q, 2, k.fixed_q);
    ASSERT_TRUE(base.ok());
    const InterfaceTangents t = random_tangents(rng);
    auto ds = base->residual.pushforward(t);
    ASSERT_TRUE(ds.ok());
    const SMatrixBlocks c = blocks_from(2, [&](auto...) { return rng.complex(); });
    auto g = base->residual.pullback(c);
    ASSERT_TRUE(g.ok());
    // The sum of |c| |ds| bounds the terms that can cancel in the pairing, so the tolerance scales
    // with it.
    double scale = 0.0;
    for (std::size_t b = 0; b < 4; ++b)
      for (std::size_t e = 0; e < 4; ++e) scale += modulus(c[b].data()[e]) * modulus((*ds)[b].data()[e]);
    // The frame turns as 1 / |q| close to the axis: partials of that size cancel.
    const double turning = 1.0 / std::min(1.0, std::hypot(k.q[0], k.q[1]));
    // For q = (1e-4, -2e-4), |q| is about 2.24e-4, so turning is about 4.5e3 and the tolerance
    // widens by that factor.
    EXPECT_NEAR(inner(c, *ds), dot(*g, t), 1e-12 * std::max(1.0, scale) * turning)
        << "q " << k.q[0] << ", " << k.q[1];
    // With q fixed, the q gradient must be exactly zero.
    if (k.fixed_q) {
      EXPECT_EQ(g->q[0], 0.0);
      EXPECT_EQ(g->q[1], 0.0);
    }
  }
}

TEST(InterfaceDerivatives, FixedTransverseComponentsAreConstants) {
  Random rng(23);
  const Media s;
  // Only the q direction is nonzero, so the whole pushforward comes from q.
  InterfaceTangents only_q;
  only_q.q = {0.7, -1.3};
  const SMatrixBlocks c = blocks_from(2, [&](auto...) { return rng.complex(); });
  struct Case {
    Transverse q;
    std::uint64_t axis;
    bool fixed_q;
  };
  // q fixed on axis 1, and q = 0 on axis 2: both must give an exactly zero pushforward and q
  // gradient.
  for (const Case& k : {Case{s.q, 1, true}, Case{{0.0, 0.0}, 2, false}}) {
    auto base = interface::interface(s.ks, s.zs, k.q, k.axis, k.fixed_q);
    ASSERT_TRUE(base.ok());
    auto ds = base->residual.pushforward(only_q);
    ASSERT_TRUE(ds.ok());
    for (std::size_t b = 0; b < 4; ++b)
      for (std::size_t e = 0; e < 4; ++e) EXPECT_EQ(modulus((*ds)[b].data()[e]), 0.0);
    auto g = base->residual.pullback(c);
    ASSERT_TRUE(g.ok());
    EXPECT_EQ(g->q[0], 0.0);
    EXPECT_EQ(g->q[1], 0.0);
  }
  // Axis 0 at q = 0 is differentiated: the pushforward of a q tangent is computed (and vanishes by symmetry).
  auto axis0 = interface::interface(s.ks, s.zs, {0.0, 0.0}, 0, false);
  ASSERT_TRUE(axis0.ok());
  // Axis 0 at q = 0 keeps q free and still gives a pushforward.
  EXPECT_TRUE(axis0->residual.free_q());
  EXPECT_TRUE(axis0->residual.pushforward(only_q).ok());
}

TEST(InterfaceDerivatives, TangentAndCotangentChecks) {
  const Media s;
  auto base = interface::interface(s.ks, s.zs, s.q, 2, false);
  ASSERT_TRUE(base.ok());
  // A NaN in an impedance direction, and then an infinite q direction, are refused with
  // interface_tangent_text.
  InterfaceTangents bad;
  bad.zs[1] = Complex{0.0, nan};
  EXPECT_EQ(error_of(base->residual.pushforward(bad)).message(), interface::interface_tangent_text);
  bad = {};
  bad.q[0] = INFINITY;
  EXPECT_EQ(error_of(base->residual.pushforward(bad)).message(), interface::interface_tangent_text);

  // 3 x 3 cotangent blocks have the wrong size for the 2 x 2 interface.
  SMatrixBlocks three = blocks_from(3, [](auto...) { return Complex{1.0}; });
  EXPECT_EQ(error_of(base->residual.pullback(three)).message(), interface::interface_cotangent_text);
  // With a NaN added, the shared blocks text is returned, so finiteness is checked before size.
  three[2](2, 2) = Complex{nan, 0.0};
  EXPECT_EQ(error_of(base->residual.pullback(three)).message(), blocks_text);
}

// ---- Saved state ------------------------------------------------------------

TEST(InterfaceState, LayoutRoundTripAndMalformedStates) {
  const Media s;
  auto base = interface::interface(s.ks, s.zs, s.q, 1, true);
  ASSERT_TRUE(base.ok());
  auto state = base->residual.save_state();
  ASSERT_TRUE(state.ok());
  // ks take 16 bytes each from 0, zs from 64, q from 96, the axis byte at 112, the flags at 120
  // and 121, the inverse from 122 and the channel S-matrix from 378: 378 + 256 = 634.
  ASSERT_EQ(state->size(), 634u);
  const auto f64_at = [&](std::size_t offset) {
    double v;
    std::memcpy(&v, state->data() + offset, 8);
    return v;
  };
  // ks[1][1] is the fourth wavenumber, so its imaginary part starts at 16 * 3 + 8 = 56.
  EXPECT_EQ(f64_at(16 * 3 + 8), s.ks[1][1].im);
  EXPECT_EQ(f64_at(64 + 16), s.zs[1].re);
  EXPECT_EQ(f64_at(104), s.q[1]);
  EXPECT_EQ((*state)[112], 1);  // axis
  EXPECT_EQ((*state)[120], 1);  // fixed_q
  EXPECT_EQ((*state)[121], 1);  // has_inverse
  EXPECT_EQ(f64_at(122), base->residual.inverse()[0].re);
  // channel_smatrix()[15].im sits at 378 + 240 + 8.
  EXPECT_EQ(f64_at(378 + 16 * 15 + 8), base->residual.channel_smatrix()[15].im);

  auto restored = InterfaceResidual::from_state(*state);
  ASSERT_TRUE(restored.ok());
  EXPECT_EQ(*restored->save_state(), *state);
  Random rng(29);
  const SMatrixBlocks c = blocks_from(2, [&](auto...) { return rng.complex(); });
  // The reloaded residual must give bit-equal wavenumber gradients.
  EXPECT_EQ(restored->pullback(c)->ks, base->residual.pullback(c)->ks);

  // One byte short, one byte long, an axis of 3, flags of 2, and NaNs at ks[0].re (0), q[0] (96),
  // the first inverse entry (122) and channel_smatrix()[15].re (618).
  std::vector<std::vector<std::uint8_t>> bad;
  bad.emplace_back(state->begin(), state->end() - 1);
  bad.push_back(*state);
  bad.back().push_back(0);
  bad.push_back(*state);
  bad.back()[112] = 3;  // axis
  bad.push_back(*state);
  bad.back()[121] = 2;  // has_inverse
  bad.push_back(*state);
  bad.back()[120] = 2;  // fixed_q
  for (std::size_t offset : {0u, 96u, 122u, 618u}) {
    bad.push_back(*state);
    std::memcpy(bad.back().data() + offset, &nan, 8);
  }
  for (const auto& b : bad) EXPECT_EQ(error_of(InterfaceResidual::from_state(b)).message(), "invalid native derivative state");
}

}  // namespace
}  // namespace quorix_core::smatrix::test
