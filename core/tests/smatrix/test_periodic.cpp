// Transfer matrix of one period and the Bloch bands: closed forms at n = 1, the
// dispersion relation of a two-layer stack, multipliers and their wavenumbers,
// derivatives against central differences, the adjoint identity and states.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

#include "numerics/memory.hpp"
#include "smatrix/compose.hpp"
#include "smatrix/interface/fresnel.hpp"
#include "smatrix/periodic/periodic.hpp"
#include "smatrix_test_util.hpp"

namespace quorix_core::smatrix::test {
namespace {

using periodic::bands;
using periodic::BandsResidual;
using periodic::periodic;
using periodic::PeriodicResidual;

// Shared non-finite values, and the exact message every malformed state must yield.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
const std::string invalid_state = "invalid native derivative state";

// Deep-copies all four blocks: periodic and bands consume their blocks, and the tests reuse the
// originals for differences and comparisons.
SMatrixBlocks copy(const SMatrixBlocks& s) {
  SMatrixBlocks out;
  for (std::size_t b = 0; b < 4; ++b) out[b] = std::move(*s[b].try_clone());
  return out;
}

// A well-conditioned random period: small reflections, S11 near a unitary diagonal.
SMatrixBlocks random_period(std::size_t n, Random& rng) {
  // Blocks 0 and 3 get a diagonal near 0.9 plus noise of scale 0.2, and blocks 1 and 2 get only
  // the noise. This keeps block 3 far from singular, which the transfer needs (see the Singular
  // case below).
  return blocks_from(n, [&](std::size_t b, std::size_t i, std::size_t j) {
    const bool transmission = b == 0 || b == 3;
    return (transmission && i == j ? Complex{0.9, 0.3 * rng.real()} : Complex{}) + rng.complex(0.2);
  });
}

SMatrixBlocks scalar_blocks(Complex s00, Complex s01, Complex s10, Complex s11) {
  return blocks_from(1, [&](std::size_t b, std::size_t, std::size_t) {
    // The block index b selects s00, s01, s10 or s11, and each block is 1 x 1.
    const Complex v[4] = {s00, s01, s10, s11};
    return v[b];
  });
}

// Free propagation over d in a medium of wavenumber k at normal incidence.
SMatrixBlocks propagation(Complex k, double d) {
  const Complex phase = numerics::exp(numerics::times_i(k * d));
  // Two polarizations, each with phase exp(i k d) on the diagonal of blocks 0 and 3, and no
  // reflection.
  return blocks_from(2, [&](std::size_t b, std::size_t i, std::size_t j) {
    return (b == 0 || b == 3) && i == j ? phase : Complex{};
  });
}

// Normal incidence from medium (k0, z0) below into (k1, z1) above.
SMatrixBlocks boundary(Complex k0, Complex z0, Complex k1, Complex z1) {
  return std::move(interface::fresnel({{{{k0, k0}, {k1, k1}}}, {{{k0, k0}, {k1, k1}}}, {z0, z1}})->s);
}

SMatrixBlocks stack(SMatrixBlocks lower, SMatrixBlocks upper) {
  return std::move(compose::add(std::move(lower), std::move(upper))->s);
}

// For 1 x 1 blocks the transfer is [[s00, s01], [-s10 s00 / s11, (1 - s10 s01) / s11]], checked
// entry by entry to 1e-15.
TEST(Periodic, ScalarPeriodHasTheClosedForm) {
  const Complex s00{0.8, 0.1}, s01{0.2, -0.3}, s10{-0.1, 0.25}, s11{0.7, -0.2};
  auto result = periodic(scalar_blocks(s00, s01, s10, s11));
  ASSERT_TRUE(result.ok());
  const Matrix& t = result->transfer;
  EXPECT_TRUE(near(t(0, 0), s00, 1e-15));
  EXPECT_TRUE(near(t(0, 1), s01, 1e-15));
  EXPECT_TRUE(near(t(1, 0), numerics::ratio(-(s10 * s00), s11), 1e-15));
  EXPECT_TRUE(near(t(1, 1), numerics::ratio(Complex{1.0} - s10 * s01, s11), 1e-15));
}

// With block 3 set to the identity, the lower half of T needs no division: it is -s10 times [s00 |
// s01], plus the identity on the right-hand block.
TEST(Periodic, IdentityAndZeroLowerTransmission) {
  Random rng(1);
  SMatrixBlocks s = random_period(3, rng);
  for (std::size_t j = 0; j < 3; ++j)
    for (std::size_t i = 0; i < 3; ++i) s[3](i, j) = Complex{i == j ? 1.0 : 0.0};
  auto result = periodic(copy(s));
  ASSERT_TRUE(result.ok());
  // Columns 0 to 2 come from s00, and columns 3 to 5 come from s01.
  for (std::size_t j = 0; j < 6; ++j)
    for (std::size_t i = 0; i < 3; ++i) {
      Complex p{};
      for (std::size_t k = 0; k < 3; ++k) p -= s[2](i, k) * (j < 3 ? s[0](k, j) : s[1](k, j - 3));
      if (j == i + 3) p.re += 1.0;
      EXPECT_TRUE(near(result->transfer(3 + i, j), p, 1e-15));
    }
  // A zero block 3 cannot be inverted, so the transfer fails as Singular.
  for (Complex& v : std::span(s[3].data(), s[3].size())) v = Complex{};
  EXPECT_EQ(error_of(periodic(std::move(s))).kind(), ErrorKind::Singular);
}

// Each of these is refused: a size-3 tangent against a size-2 period, a NaN tangent entry, a 4 x 3
// cotangent and a NaN cotangent entry. The cotangent must have the 4 x 4 shape of T.
TEST(Periodic, TangentAndCotangentChecks) {
  Random rng(2);
  auto result = periodic(random_period(2, rng));
  ASSERT_TRUE(result.ok());
  const PeriodicResidual& r = result->residual;
  EXPECT_EQ(error_of(r.pushforward(random_period(3, rng))).message(), periodic::transfer_tangent_text);
  SMatrixBlocks bad = random_period(2, rng);
  bad[2](1, 1).im = nan;
  EXPECT_EQ(error_of(r.pushforward(bad)).message(), blocks_text);
  EXPECT_EQ(error_of(r.pullback(*numerics::memory::zeros(4, 3))).message(), periodic::transfer_cotangent_text);
  Matrix g = *numerics::memory::zeros(4, 4);
  g(2, 3).re = nan;
  EXPECT_EQ(error_of(r.pullback(std::move(g))).message(), periodic::transfer_cotangent_text);
}

// Re <G, dT> = Re <pullback(G), dS>, and dT against central differences.
TEST(Periodic, DerivativesMatchDifferencesAndEachOther) {
  Random rng(3);
  const SMatrixBlocks s = random_period(3, rng);
  const SMatrixBlocks ds = random_period(3, rng);
  auto result = periodic(copy(s));
  ASSERT_TRUE(result.ok());
  auto dt = result->residual.pushforward(ds);
  ASSERT_TRUE(dt.ok());
  const double h = 1e-6;
  // Gives the transfer at s + t ds, used for the central difference (T(h) - T(-h)) / 2h with h =
  // 1e-6.
  const auto moved = [&](double t) {
    SMatrixBlocks x = copy(s);
    for (std::size_t b = 0; b < 4; ++b)
      for (std::size_t e = 0; e < x[b].size(); ++e) x[b].data()[e] += ds[b].data()[e] * t;
    return std::move(periodic(std::move(x))->transfer);
  };
  const Matrix plus = moved(h), minus = moved(-h);
  for (std::size_t e = 0; e < dt->size(); ++e)
    EXPECT_TRUE(near(dt->data()[e], (plus.data()[e] - minus.data()[e]) * (0.5 / h), 1e-7));
  // The matrix is six by six because n = 3 gives a 2n x 2n transfer.
  Matrix g = *numerics::memory::zeros(6, 6);
  double left = 0.0;
  for (std::size_t e = 0; e < g.size(); ++e) {
    g.data()[e] = rng.complex();
    left += (numerics::conj(g.data()[e]) * dt->data()[e]).re;
  }
  auto gradient = result->residual.pullback(std::move(g));
  ASSERT_TRUE(gradient.ok());
  // The adjoint identity must hold to a tolerance relative to the size of left.
  EXPECT_NEAR(left, inner(*gradient, ds), 1e-12 * std::fabs(left));
}

TEST(Periodic, StateSizesRoundTripAndMalformedStates) {
  Random rng(4);
  // The three sizes fit 24 + 24 n + 96 n^2 bytes.
  const std::uint64_t sizes[] = {144, 456, 960};
  for (std::uint64_t n = 1; n <= 3; ++n) {
    EXPECT_EQ(*PeriodicResidual::state_size(n), sizes[n - 1]);
    auto result = periodic(random_period(n, rng));
    ASSERT_TRUE(result.ok());
    auto bytes = result->residual.save_state();
    ASSERT_TRUE(bytes.ok());
    ASSERT_EQ(bytes->size(), sizes[n - 1]);
    auto restored = PeriodicResidual::from_state(*bytes);
    ASSERT_TRUE(restored.ok());
    EXPECT_EQ(*restored->save_state(), *bytes);
    // One byte over and one byte under are both refused.
    std::vector<std::uint8_t> longer = *bytes;
    longer.push_back(0);
    EXPECT_EQ(error_of(PeriodicResidual::from_state(longer)).message(), invalid_state);
    longer.resize(bytes->size() - 1);
    EXPECT_EQ(error_of(PeriodicResidual::from_state(longer)).message(), invalid_state);
    std::vector<std::uint8_t> infinite = *bytes;
    // A non-finite entry is refused even though the length is right.
    std::memcpy(infinite.data() + 8, &inf, 8);  // M(0, 0)
    EXPECT_EQ(error_of(PeriodicResidual::from_state(infinite)).message(), invalid_state);
  }
  // A size that cannot be represented in 64 bits fails instead of wrapping.
  EXPECT_EQ(error_of(PeriodicResidual::state_size(std::uint64_t{1} << 62)).message(), invalid_state);
}

// ---- Bands ----------------------------------------------------------------------------------

TEST(Bands, MultipliersAreTheTransferEigenvalues) {
  Random rng(5);
  const SMatrixBlocks s = random_period(3, rng);
  const double period = 0.7;
  auto transfer = periodic(copy(s));
  auto result = bands(copy(s), period);
  ASSERT_TRUE(result.ok() && transfer.ok());
  // The multipliers are the eigenvalues of T, and the j-th wavenumber must satisfy exp(i k_j L) =
  // lambda_j, with L the period.
  const auto& values = result->eig().values();
  const Matrix& v = result->vectors();
  for (std::size_t j = 0; j < 6; ++j) {
    const Complex k = result->wavenumbers()[j];
    EXPECT_TRUE(near(numerics::exp(numerics::times_i(k * period)), values[j], 1e-13));
    for (std::size_t i = 0; i < 6; ++i) {
      Complex tv{};
      // Computes (T v)_i for eigenvector column j, which must equal lambda_j v_ij.
      for (std::size_t l = 0; l < 6; ++l) tv += transfer->transfer(i, l) * v(l, j);
      EXPECT_TRUE(near(tv, v(i, j) * values[j], 1e-12));
    }
    // |lambda| > 1 decays downward: Im k < 0, and conversely.
    EXPECT_EQ(numerics::abs(values[j]) > 1.0, k.im < 0.0);
  }
  // Doubling the period halves every wavenumber to 1e-15. So each wavenumber is a fixed function
  // of its multiplier divided by the period, with no branch that depends on L.
  auto doubled = bands(copy(s), 2 * period);
  ASSERT_TRUE(doubled.ok());
  for (std::size_t j = 0; j < 6; ++j)
    EXPECT_TRUE(near(doubled->wavenumbers()[j] * 2.0, result->wavenumbers()[j], 1e-15));
}

// A pure propagation period has multipliers exp(i k d) and exp(-i k d). Wavenumbers are known only
// modulo 2 pi / d, so each is reduced before comparison; two must match +k and two must match -k.
TEST(Bands, PropagationPeriodGivesPlusAndMinusKz) {
  const double d = 0.9;
  const Complex k{1.7, 0.0};
  auto result = bands(propagation(k, d), d);
  ASSERT_TRUE(result.ok());
  int up = 0, down = 0;
  const double turn = 2 * std::numbers::pi / d;
  for (const Complex& kj : result->wavenumbers()) {
    EXPECT_LT(std::fabs(kj.im), 1e-14);
    // std::remainder maps the difference into [-turn/2, turn/2], so a match differs from zero only
    // by rounding.
    const double reduced = std::remainder(kj.re - k.re, turn), opposite = std::remainder(kj.re + k.re, turn);
    up += std::fabs(reduced) < 1e-13;
    down += std::fabs(opposite) < 1e-13;
  }
  EXPECT_EQ(up, 2);
  EXPECT_EQ(down, 2);
}

// cos(k L) = cos(k1 d1) cos(k2 d2) - (z1/z2 + z2/z1)/2 sin(k1 d1) sin(k2 d2).
TEST(Bands, TwoLayerPeriodObeysTheDispersionRelation) {
  // n2 = 1 gives a uniform medium, 2.3 a real contrast and 2.3 + 0.15i a complex index, each tried
  // at three k0.
  const double d1 = 0.4, d2 = 0.65;
  for (const Complex n2 : {Complex{1.0}, Complex{2.3, 0.0}, Complex{2.3, 0.15}}) {
    for (const double k0 : {0.5, 1.9, 4.2}) {
      const Complex n1{1.45, 0.0};
      const Complex k1 = n1 * k0, k2 = n2 * k0;
      // Since z = 1 / n, the mix term below equals (n1/n2 + n2/n1) / 2.
      const Complex z1 = numerics::ratio(Complex{1.0}, n1), z2 = numerics::ratio(Complex{1.0}, n2);
      // One period, built bottom up: layer 1, its boundary into layer 2, layer 2, then the
      // boundary back into layer 1.
      SMatrixBlocks period = stack(stack(stack(propagation(k1, d1), boundary(k1, z1, k2, z2)), propagation(k2, d2)),
                                   boundary(k2, z2, k1, z1));
      auto result = bands(std::move(period), d1 + d2);
      ASSERT_TRUE(result.ok());
      // Uses cos(a + ib) = cos a cosh b - i sin a sinh b and sin(a + ib) = sin a cosh b + i cos a
      // sinh b.
      const auto cosine = [](Complex x) { return Complex{std::cos(x.re) * std::cosh(x.im), -std::sin(x.re) * std::sinh(x.im)}; };
      const auto sine = [](Complex x) { return Complex{std::sin(x.re) * std::cosh(x.im), std::cos(x.re) * std::sinh(x.im)}; };
      const Complex a = k1 * d1, b = k2 * d2;
      const Complex mix = (numerics::ratio(z1, z2) + numerics::ratio(z2, z1)) * 0.5;
      const Complex want = cosine(a) * cosine(b) - mix * sine(a) * sine(b);
      // Comparing cos(k L) rather than k avoids choosing among wavenumbers that differ in sign or
      // by multiples of 2 pi / L.
      for (const Complex& k : result->wavenumbers()) EXPECT_TRUE(near(cosine(k * (d1 + d2)), want, 1e-11));
    }
  }
}

TEST(Bands, NegativeMultipliersPeriodChecksAndOverflow) {
  // T = diag(s00, 1/s11): multipliers -2 and 0.5.
  auto result = bands(scalar_blocks(Complex{-2.0}, Complex{}, Complex{}, Complex{2.0}), 1.5);
  ASSERT_TRUE(result.ok());
  for (std::size_t j = 0; j < 2; ++j) {
    const Complex lambda = result->eig().values()[j];
    // Only the negative multiplier -2 is checked; 0.5 is skipped.
    if (lambda.re > 0) continue;
    // A negative multiplier has phase pi, so Re k = pi / 1.5 (about 2.094). Its sign is taken from
    // the sign bit of Im lambda, and the value is compared exactly.
    EXPECT_EQ(result->wavenumbers()[j].re, std::copysign(std::numbers::pi, lambda.im) / 1.5);
  }
  // Zero, negative, infinite and NaN periods are all refused with the period message.
  for (const double period : {0.0, -1.0, inf, nan}) {
    auto failed = bands(scalar_blocks(Complex{-2.0}, Complex{}, Complex{}, Complex{2.0}), period);
    EXPECT_EQ(error_of(std::move(failed)).message(), periodic::period_text);
  }
  // 5e-324 is the smallest positive subnormal double, so wavenumbers of order 1 / 5e-324 exceed
  // the largest double; this is reported as NonFinite.
  auto tiny = bands(scalar_blocks(Complex{-2.0}, Complex{}, Complex{}, Complex{2.0}), 5e-324);
  const Error error = error_of(std::move(tiny));
  EXPECT_EQ(error.kind(), ErrorKind::NonFinite);
  EXPECT_EQ(error.message(), periodic::multiplier_text);
}

TEST(Bands, DerivativesMatchDifferencesAndEachOther) {
  Random rng(6);
  const SMatrixBlocks s = random_period(2, rng);
  const SMatrixBlocks ds = random_period(2, rng);
  // The period also moves, by dp = 0.3 per unit t, so the tangent combines both inputs.
  const double period = 0.8, dp = 0.3;
  auto result = bands(copy(s), period);
  ASSERT_TRUE(result.ok());
  auto tangent = result->pushforward(ds, dp);
  ASSERT_TRUE(tangent.ok());
  const double h = 1e-6;
  const auto moved = [&](double t) {
    SMatrixBlocks x = copy(s);
    for (std::size_t b = 0; b < 4; ++b)
      for (std::size_t e = 0; e < x[b].size(); ++e) x[b].data()[e] += ds[b].data()[e] * t;
    // Gives the bands at s + t ds with period 0.8 + 0.3 t.
    return std::move(*bands(std::move(x), period + dp * t));
  };
  const BandsResidual plus = moved(h), minus = moved(-h);
  for (std::size_t j = 0; j < 4; ++j) {
    const Complex difference = (plus.wavenumbers()[j] - minus.wavenumbers()[j]) * (0.5 / h);
    EXPECT_TRUE(near(tangent->first[j], difference, 1e-7));
    for (std::size_t i = 0; i < 4; ++i) {
      const Complex dv = (plus.vectors()(i, j) - minus.vectors()(i, j)) * (0.5 / h);
      EXPECT_TRUE(near(tangent->second(i, j), dv, 1e-6));
    }
  }
  std::vector<Complex> gk(4);
  for (Complex& g : gk) g = rng.complex();
  Matrix gv = *numerics::memory::zeros(4, 4);
  double left = 0.0;
  // Builds left = Re <gk, dk> + Re <gv, dV>, the pairing the pullback must reproduce.
  for (std::size_t j = 0; j < 4; ++j) left += (numerics::conj(gk[j]) * tangent->first[j]).re;
  for (std::size_t e = 0; e < gv.size(); ++e) {
    gv.data()[e] = rng.complex();
    left += (numerics::conj(gv.data()[e]) * tangent->second.data()[e]).re;
  }
  auto gradient = result->pullback(gk, std::move(gv));
  ASSERT_TRUE(gradient.ok());
  // gradient->second is the real period gradient, paired with the real dp.
  EXPECT_NEAR(left, inner(gradient->first, ds) + gradient->second * dp, 1e-12 * std::fabs(left));
  // The period gradient alone: -sum Re(conj(k) g) / period.
  double s_k = 0.0;
  // Each k_j is a fixed function of lambda_j divided by L, so dk_j/dL = -k_j / L. With a zero
  // vector cotangent, the period gradient is therefore Re sum conj(g_j) (-k_j / L), which has the
  // same real part as the formula above.
  for (std::size_t j = 0; j < 4; ++j) s_k += (numerics::conj(result->wavenumbers()[j]) * gk[j]).re;
  auto only_k = result->pullback(gk, *numerics::memory::zeros(4, 4));
  ASSERT_TRUE(only_k.ok());
  EXPECT_DOUBLE_EQ(only_k->second, -s_k / period);

  // A NaN period tangent is refused, and so is a cotangent with 3 wavenumbers instead of 4.
  EXPECT_EQ(error_of(result->pushforward(ds, nan)).message(), periodic::period_tangent_text);
  EXPECT_EQ(error_of(result->pullback(std::span(gk).first(3), *numerics::memory::zeros(4, 4))).message(),
            periodic::wavenumber_cotangent_text);
}

TEST(Bands, StateSizesRoundTripAndMalformedStates) {
  Random rng(8);
  // The three sizes fit 57 + 152 n + 224 n^2 bytes.
  const std::uint64_t sizes[] = {433, 1257, 2529};
  for (std::uint64_t n = 1; n <= 3; ++n) {
    EXPECT_EQ(*BandsResidual::state_size(n), sizes[n - 1]);
    auto result = bands(random_period(n, rng), 1.25);
    ASSERT_TRUE(result.ok());
    auto bytes = result->save_state();
    ASSERT_TRUE(bytes.ok());
    ASSERT_EQ(bytes->size(), sizes[n - 1]);
    auto restored = BandsResidual::from_state(*bytes);
    ASSERT_TRUE(restored.ok());
    EXPECT_EQ(*restored->save_state(), *bytes);
    std::vector<std::uint8_t> wrong = *bytes;
    wrong.push_back(0);
    EXPECT_EQ(error_of(BandsResidual::from_state(wrong)).message(), invalid_state);
    wrong.resize(bytes->size() - 1);
    EXPECT_EQ(error_of(BandsResidual::from_state(wrong)).message(), invalid_state);
    // A zero period and a NaN wavenumber, each written at its offset, are refused even though the
    // length is correct.
    for (const auto& [offset, value] : {std::pair{8, 0.0}, std::pair{16, nan}}) {  // period, Re k_0
      std::vector<std::uint8_t> bad = *bytes;
      std::memcpy(bad.data() + offset, &value, 8);
      EXPECT_EQ(error_of(BandsResidual::from_state(bad)).message(), invalid_state);
    }
  }
  // Eight zero bytes are far shorter than the 433 bytes of the smallest valid state.
  std::vector<std::uint8_t> empty_period(8, 0);
  EXPECT_EQ(error_of(BandsResidual::from_state(empty_period)).message(), invalid_state);
}

}  // namespace
}  // namespace quorix_core::smatrix::test
