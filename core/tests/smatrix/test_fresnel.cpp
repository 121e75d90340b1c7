// Fresnel blocks of a chiral interface: the 30-digit solution of the continuity
// equations, the interface S-matrix, thin-film s and p amplitudes, the limits,
// derivatives against central differences, the adjoint identity and the state.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "interface_cases.hpp"
#include "numerics/jet.hpp"
#include "smatrix/interface/fresnel.hpp"
#include "smatrix/interface/interface.hpp"
#include "smatrix_test_util.hpp"

namespace quorix_core::smatrix::test {
namespace {

using interface::fresnel;
using interface::FresnelInputs;
using interface::FresnelResidual;

// Quiet NaN, written into inputs, tangents and cotangents to test the finiteness checks.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

#include "smatrix/data/fresnel_table.inc"

// A table row starts with the ten complex inputs as twenty interleaved (re, im) doubles, in the
// order from_flat expects.
FresnelInputs inputs_of(const double* v) {
  std::array<Complex, 10> flat{};
  for (std::size_t j = 0; j < 10; ++j) flat[j] = Complex{v[2 * j], v[2 * j + 1]};
  return FresnelInputs::from_flat(flat);
}

// Every one of the ten complex inputs has real part 1 + 0.5 r and imaginary part 0.3 r, each r a
// fresh draw.
FresnelInputs random_inputs(Random& rng) {
  std::array<Complex, 10> flat{};
  for (std::size_t j = 0; j < 10; ++j) flat[j] = Complex{1.0 + 0.5 * rng.real(), 0.3 * rng.real()};
  return FresnelInputs::from_flat(flat);
}

// The principal root with Im >= 0.
Complex normal_wavenumber(Complex k, double q2) {
  // kz = sqrt(k^2 - q^2), with the sign flipped when needed so that Im >= 0. For example, k = 1
  // and q^2 = 4 give sqrt(-3) = ±i sqrt(3), and +i sqrt(3) is kept.
  Complex kappa = numerics::complex_sqrt(k * k - Complex{q2});
  return kappa.im < 0.0 ? -kappa : kappa;
}

TEST(Fresnel, SolvesTheContinuityEquations) {
  // Each row's outputs start at double 20: entry e of block b is complex number k = 4b + e, stored
  // at doubles 20 + 2k and 21 + 2k.
  for (const auto& row : continuity_cases) {
    auto result = fresnel(inputs_of(row));
    ASSERT_TRUE(result.ok());
    for (std::size_t b = 0; b < 4; ++b)
      for (std::size_t e = 0; e < 4; ++e) {
        const std::size_t k = 4 * b + e;
        EXPECT_TRUE(near(result->s[b].data()[e], Complex{row[20 + 2 * k], row[21 + 2 * k]}, 1e-13))
            << "block " << b << " entry " << e;
      }
  }
}

TEST(Fresnel, EqualsTheInterfaceAtTheNormalAxis) {
  for (const InterfaceCase& c : interface_cases) {
    // Only cases whose normal is axis 2 apply. Their q components are the transverse ones that
    // enter q^2.
    if (c.axis != 2) continue;
    const interface::MediumWavenumbers ks{{{Complex{c.ks[0], c.ks[1]}, Complex{c.ks[2], c.ks[3]}},
                                          {Complex{c.ks[4], c.ks[5]}, Complex{c.ks[6], c.ks[7]}}}};
    const interface::Impedances zs{Complex{c.zs[0], c.zs[1]}, Complex{c.zs[2], c.zs[3]}};
    // The kzs are left empty here and filled from ks and q^2 just below.
    FresnelInputs in{ks, {}, zs};
    const double q2 = c.q[0] * c.q[0] + c.q[1] * c.q[1];
    for (std::size_t s = 0; s < 2; ++s)
      for (std::size_t p = 0; p < 2; ++p) in.kzs[s][p] = normal_wavenumber(ks[s][p], q2);
    // The general interface solver on the same media is the reference, at the 1e-14 tolerance.
    auto expected = interface::interface(ks, zs, {c.q[0], c.q[1]}, 2, false);
    auto got = fresnel(in);
    ASSERT_TRUE(expected.ok() && got.ok());
    for (std::size_t b = 0; b < 4; ++b)
      for (std::size_t e = 0; e < 4; ++e) EXPECT_TRUE(near(got->s[b].data()[e], expected->s[b].data()[e], 1e-14));
  }
}

TEST(Fresnel, NormalIncidenceFromVacuumIntoGlass) {
  // Normal incidence from k = 1, Z = 1 into k = 1.5, Z = 2/3, with kz = k. The amplitudes are
  // 2(2/3)/(1 + 2/3) = 0.8, 2/(1 + 2/3) = 1.2 and (1 - 2/3)/(1 + 2/3) = 0.2.
  const FresnelInputs in{{{{1.0, 1.0}, {1.5, 1.5}}}, {{{1.0, 1.0}, {1.5, 1.5}}}, {1.0, 2.0 / 3.0}};
  auto result = fresnel(in);
  ASSERT_TRUE(result.ok());
  // Transmission blocks 0 and 3 are diagonal; reflection blocks 1 and 2 hold only off-diagonal
  // ±0.2.
  const double diag[4] = {0.8, 0.0, 0.0, 1.2};
  const double anti[4] = {0.0, -0.2, 0.2, 0.0};
  for (std::size_t b = 0; b < 4; ++b)
    for (std::size_t i = 0; i < 2; ++i)
      for (std::size_t j = 0; j < 2; ++j)
        EXPECT_TRUE(near(result->s[b](i, j), Complex{i == j ? diag[b] : anti[b]}, 1e-15));
}

// Achiral media k = n, Z = 1/n: in parities the blocks are diagonal with the
// thin-film s and p amplitudes (signs included), absorbing media too.
TEST(Fresnel, AchiralBlocksAreTheThinFilmAmplitudes) {
  for (const FresnelCase& c : fresnel_cases) {
    if (c.axis != 2) continue;
    const Complex n0{c.n[0], c.n[1]}, n1{c.n[2], c.n[3]};
    const double q2 = c.q[0] * c.q[0] + c.q[1] * c.q[1];
    const Complex kz0 = normal_wavenumber(n0, q2), kz1 = normal_wavenumber(n1, q2);
    const Complex one{1.0};
    // Each side uses its index for both k entries and its normal wavenumber for both kz entries,
    // with Z = 1/n.
    auto result = fresnel({{{{n0, n0}, {n1, n1}}}, {{{kz0, kz0}, {kz1, kz1}}},
                           {numerics::ratio(one, n0), numerics::ratio(one, n1)}});
    ASSERT_TRUE(result.ok());
    expect_thin_film_amplitudes(result->s, c);
  }
}

TEST(Fresnel, LimitsOfZeroWavenumbersAndIdenticalMedia) {
  Random rng(7);
  FresnelInputs in = random_inputs(rng);
  // A zero wavenumber for the first channel of side 0 leaves block 2 (0, 0) equal to 1 and the
  // other checked entries of blocks 2 and 3 below 1e-15.
  in.ks[0][0] = Complex{0.0};
  auto zero_k = fresnel(in);
  ASSERT_TRUE(zero_k.ok());
  EXPECT_TRUE(near(zero_k->s[2](0, 0), Complex{1.0}, 1e-15));
  for (Complex v : {zero_k->s[2](0, 1), zero_k->s[3](0, 0), zero_k->s[3](0, 1)}) EXPECT_LT(modulus(v), 1e-15);

  in = random_inputs(rng);
  // Zero impedances on both sides give the Singular kind.
  in.zs = {Complex{0.0}, Complex{0.0}};
  EXPECT_EQ(error_of(fresnel(in)).kind(), ErrorKind::Singular);

  // Identical media: identity transmission, no reflection; with a grazing
  // channel (D = 0) the derivatives are undefined.
  for (const bool grazing : {false, true}) {
    FresnelInputs same = random_inputs(rng);
    same.ks[1] = same.ks[0];
    // Set before the copy, so both sides share the zero kz.
    if (grazing) same.kzs[0][1] = Complex{0.0};
    same.kzs[1] = same.kzs[0];
    same.zs[1] = same.zs[0];
    auto result = fresnel(same);
    ASSERT_TRUE(result.ok());
    for (std::size_t b = 0; b < 4; ++b)
      for (std::size_t i = 0; i < 2; ++i)
        for (std::size_t j = 0; j < 2; ++j)
          EXPECT_TRUE(near(result->s[b](i, j), Complex{(b == 0 || b == 3) && i == j ? 1.0 : 0.0}, 1e-15));
    if (!grazing) continue;
    // The value succeeded, yet both derivative directions refuse with the limit text.
    EXPECT_EQ(error_of(result->residual.pushforward(random_inputs(rng))).message(), interface::fresnel_limit_text);
    EXPECT_EQ(error_of(result->residual.pullback(result->s)).message(), interface::fresnel_limit_text);
  }
}

TEST(Fresnel, TextsOfBadInputsTangentsAndCotangents) {
  Random rng(11);
  FresnelInputs in = random_inputs(rng);
  // A NaN in a normal wavenumber gives the input text.
  in.kzs[1][0].im = nan;
  EXPECT_EQ(error_of(fresnel(in)).message(), interface::fresnel_input_text);
  auto result = fresnel(random_inputs(rng));
  ASSERT_TRUE(result.ok());
  FresnelInputs tangent = random_inputs(rng);
  tangent.zs[0].re = nan;
  EXPECT_EQ(error_of(result->residual.pushforward(tangent)).message(), interface::fresnel_tangent_text);
  // Blocks of order 3 against the order-2 result give the cotangent text. A right-sized block
  // holding a NaN gives the shared blocks text.
  EXPECT_EQ(error_of(result->residual.pullback(*zero_blocks(3))).message(), interface::fresnel_cotangent_text);
  SMatrixBlocks bad = *zero_blocks(2);
  bad[1](1, 0).re = nan;
  EXPECT_EQ(error_of(result->residual.pullback(bad)).message(), blocks_text);
}

TEST(Fresnel, DerivativesMatchDifferencesAndEachOther) {
  Random rng(3);
  for (int trial = 0; trial < 4; ++trial) {
    const FresnelInputs in = random_inputs(rng);
    auto result = fresnel(in);
    ASSERT_TRUE(result.ok());
    const FresnelInputs tangent = random_inputs(rng);
    auto dS = result->residual.pushforward(tangent);
    ASSERT_TRUE(dS.ok());
    const double h = 1e-6;
    const auto moved = [&](double t) {
      // Moves all ten flat inputs along the tangent by t.
      std::array<Complex, 10> x = in.flat(), d = tangent.flat();
      for (std::size_t j = 0; j < 10; ++j) x[j] += d[j] * t;
      return std::move(fresnel(FresnelInputs::from_flat(x))->s);
    };
    const SMatrixBlocks plus = moved(h), minus = moved(-h);
    for (std::size_t b = 0; b < 4; ++b)
      for (std::size_t e = 0; e < 4; ++e) {
        // Central difference with h = 1e-6, checked to 1e-7.
        const Complex difference = (plus[b].data()[e] - minus[b].data()[e]) * (0.5 / h);
        EXPECT_TRUE(near((*dS)[b].data()[e], difference, 1e-7));
      }
    // Re <C, dS> = Re <gradient, dx>
    const SMatrixBlocks c = blocks_from(2, [&](std::size_t, std::size_t, std::size_t) { return rng.complex(); });
    auto gradient = result->residual.pullback(c);
    ASSERT_TRUE(gradient.ok());
    double right = 0.0;
    const std::array<Complex, 10> d = tangent.flat();
    // Re sum conj(g_j) d_j over the ten flat inputs.
    for (std::size_t j = 0; j < 10; ++j) right += (numerics::conj((*gradient)[j]) * d[j]).re;
    EXPECT_NEAR(inner(c, *dS), right, 1e-12 * std::max(1.0, std::fabs(right)));
  }
}

TEST(Fresnel, SavedStateRoundTrip) {
  Random rng(5);
  auto result = fresnel(random_inputs(rng));
  ASSERT_TRUE(result.ok());
  auto bytes = result->residual.save_state();
  ASSERT_TRUE(bytes.ok());
  // The saved Fresnel state has a fixed length of 160 bytes.
  ASSERT_EQ(bytes->size(), 160u);
  auto restored = FresnelResidual::from_state(*bytes);
  ASSERT_TRUE(restored.ok());
  EXPECT_EQ(*restored->save_state(), *bytes);
  std::vector<std::uint8_t> short_state(bytes->begin(), bytes->end() - 1);
  EXPECT_EQ(error_of(FresnelResidual::from_state(short_state)).message(), "invalid native derivative state");
  std::vector<std::uint8_t> infinite = *bytes;
  const double inf = std::numeric_limits<double>::infinity();
  // The length is right, but a non-finite value inside the state must still be refused.
  std::memcpy(infinite.data() + 72, &inf, 8);
  EXPECT_EQ(error_of(FresnelResidual::from_state(infinite)).message(), "invalid native derivative state");
}

}  // namespace
}  // namespace quorix_core::smatrix::test
