/*
 * Tests the cylindrical-wave translation elements. cylindrical_jet is checked against the
 * reference values in polar_cases, one call at a time and as one batch through
 * polar_translation_array. Compositions of two steps are checked against the direct step using
 * Graf's addition theorem. The tests also pin down argument checks, exact zeros, how tl_vcw and
 * translate forward to cylindrical_jet, and the branch and derivatives of transverse_wavenumber.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "cw/polar.hpp"
#include "cw/transverse.hpp"
#include "cw_test_util.hpp"
#include "special/bessel_radial.hpp"

namespace quorix_core::cw::polar {
namespace {

using namespace quorix_core::cw::testing;

// coefficient returns this on failure, so a failed element also makes the Graf comparison fail: a
// NaN sum never compares less-or-equal.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double value_tolerance = 2e-13;  // of the local amplitude

// Cases marked overflows only need to fail; every other case must succeed and stay within
// value_tolerance. The largest error seen is recorded as the "worst" property.
TEST(PolarTranslation, ElementsMatchMpmathRelativeToLocalAmplitude) {
  double worst = 0.0;
  for (const PolarCase& c : polar_cases) {
    const Result<Complex> got = cylindrical_jet(c.n, c.xrho, c.phi, c.z, c.kz, c.singular);
    if (c.overflows) {
      EXPECT_FALSE(got.ok()) << c.n << " " << c.xrho.re << "," << c.xrho.im;
      continue;
    }
    // ASSERT leaves the test here, so *got is never read from a failed result.
    ASSERT_TRUE(got.ok()) << message_of(got) << " n=" << c.n << " xrho=" << c.xrho.re << "," << c.xrho.im;
    const double error = relative(*got, c.value, c.amplitude);
    worst = std::max(worst, error);
    EXPECT_LE(error, value_tolerance) << "n=" << c.n << " singular=" << c.singular << " xrho=" << c.xrho.re << ","
                                      << c.xrho.im;
  }
  RecordProperty("worst", std::to_string(worst));
}

// For each kind, all non-overflowing cases go into one batch so that the whole call is expected to
// succeed. values[i] is then matched to rows[i].
TEST(PolarTranslation, ArrayPathMatchesMpmathWithComplexArguments) {
  for (const bool singular : {false, true}) {
    std::vector<std::int32_t> orders;
    Arguments arguments;
    std::vector<const PolarCase*> rows;
    for (const PolarCase& c : polar_cases) {
      if (c.singular != singular || c.overflows) continue;
      orders.push_back(c.n);
      // The columns hold xrho, phi, z and kz, in the same order as cylindrical_jet's parameters.
      for (std::size_t a = 0; a < 4; ++a) arguments[a].push_back(a == 0 ? c.xrho : a == 1 ? c.phi : a == 2 ? c.z : c.kz);
      rows.push_back(&c);
    }
    Result<PolarTranslationArray> got = polar_translation_array(orders, arguments, singular);
    ASSERT_TRUE(got.ok()) << message_of(got);
    // This must match before the loop, or values[i] would be read past its end.
    ASSERT_EQ(got->values.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
      EXPECT_LE(relative(got->values[i], rows[i]->value, rows[i]->amplitude), value_tolerance) << i;
  }
}

// C(mu <- m; d) = Z_(m - mu)(k_rho rho_d) e^(i ((m - mu) phi_d + kz z_d)).
Complex coefficient(int mu, int m, const double (&d)[3], Complex k_rho, double kz, bool singular) {
  // Converts the Cartesian step to polar form; for d1 = {2, -1, 0.3}, rho = sqrt(5) ≈ 2.236 and
  // phi = atan2(-1, 2) ≈ -0.464.
  const double rho = std::hypot(d[0], d[1]);
  const Result<Complex> c = cylindrical_jet(m - mu, k_rho * rho, Complex{std::atan2(d[1], d[0])}, Complex{d[2]},
                                            Complex{kz}, singular);
  EXPECT_TRUE(c.ok()) << message_of(c);
  return c.ok() ? *c : Complex{nan, nan};
}

// Graf's addition theorem: two steps d1 then d2 compose to d1 + d2, for two
// regular steps and for a singular step followed by a shorter regular one.
TEST(PolarTranslation, GrafAdditionComposesTwoSteps) {
  const double d1[3] = {2.0, -1.0, 0.3};
  const double d2[3] = {0.7, 0.5, -0.2};
  const double d[3] = {d1[0] + d2[0], d1[1] + d2[1], d1[2] + d2[2]};
  const double kz = 0.3;
  // The sum over nu is cut at |nu| = 60. With |k_rho * rho| near 2.9 for d1, terms of such order
  // are negligible.
  constexpr int largest_order = 60;
  for (const Complex k_rho : {Complex{1.3, 0.0}, Complex{0.9, 0.2}}) {
    // Only the first, longer step may be singular. The second step d2 (rho ≈ 0.86) is always
    // regular and shorter than d1 (rho ≈ 2.24), which the singular composition requires.
    for (const bool singular : {false, true}) {
      for (const auto& [mu, m] : {std::pair{0, 0}, std::pair{2, -3}, std::pair{-5, 4}}) {
        Complex sum{};
        double largest = 0.0;
        for (int nu = -largest_order; nu <= largest_order; ++nu) {
          const Complex term =
              coefficient(mu, nu, d2, k_rho, kz, false) * coefficient(nu, m, d1, k_rho, kz, singular);
          // The tolerance scales with the largest term rather than the sum, since terms can
          // cancel.
          largest = std::max(largest, abs(term));
          sum = sum + term;
        }
        const Complex direct = coefficient(mu, m, d, k_rho, kz, singular);
        EXPECT_LE(abs(sum - direct), 1e-12 * largest)
            << "k_rho=" << k_rho.re << "," << k_rho.im << " singular=" << singular << " mu=" << mu << " m=" << m;
      }
    }
  }
}

TEST(PolarTranslation, ElementChecksAndZeros) {
  const Complex x{2.0, 0.1}, phi{0.4}, z{0.3}, kz{0.7};
  struct Case {
    const char* name;
    Result<Complex> got;
    const char* text;  // nullptr: the value 0
  };
  // The calls run when the table is built. Entries with text must fail with that error text;
  // entries with nullptr must return an exact zero.
  const Case cases[] = {
      {"|n| = 257", cylindrical_jet(257, x, phi, z, kz, true), element_text},
      {"n = -2^31", cylindrical_jet(std::numeric_limits<std::int32_t>::min(), x, phi, z, kz, false), element_text},
      {"NaN argument", cylindrical_jet(3, x, Complex{0.0, nan}, z, kz, false), element_text},
      {"infinite kz", cylindrical_jet(3, x, phi, z, Complex{INFINITY}, false), element_text},
      {"|m| = 129", tl_vcw(0, 129, x, phi, z, true, 0.7, 0.7), labels_text},
      {"|mu| = 129", tl_vcw(-129, 0, x, phi, z, true, 0.7, 0.7), labels_text},
      {"NaN kz2", tl_vcw(0, 1, x, phi, z, true, 0.7, nan), labels_text},
      {"kz1 != kz2 at xrho = 0", tl_vcw(2, 5, Complex{}, phi, z, true, 0.7, 0.70000001), nullptr},
      {"pol = qol = 2", translate(0, 2, 0, 2, x, phi, z, false, 0.7, 0.7), polarization_text},
      {"qol = 2", translate(0, 0, 0, 2, x, phi, z, false, 0.7, 0.7), polarization_text},
      {"pol != qol, orders beyond 128", translate(500, 0, -700, 1, x, phi, z, true, 0.7, 0.7), nullptr},
      {"singular, no step", translate(1, 1, 3, 1, Complex{}, phi, Complex{}, true, 0.7, 0.7), nullptr},
      {"overflowing phase", cylindrical_jet(2, x, Complex{0.0, -400.0}, z, kz, false), non_finite_text},
  };
  // Zero cases are compared with same_bits against Complex{} rather than by tolerance.
  for (const Case& c : cases) {
    if (c.text == nullptr) {
      ASSERT_TRUE(c.got.ok()) << c.name << ": " << message_of(c.got);
      EXPECT_TRUE(same_bits(*c.got, Complex{})) << c.name;
    } else {
      ASSERT_FALSE(c.got.ok()) << c.name;
      EXPECT_EQ(c.got.error().text(), c.text) << c.name;
    }
  }
  // With n = 2 and phi = -400i, the exponent i*n*phi is 800, and e^800 exceeds the largest double
  // (about e^709.8).
  EXPECT_EQ(cylindrical_jet(2, x, Complex{0.0, -400.0}, z, kz, false).error().kind(), ErrorKind::NonFinite);
  // |n| = 256 is accepted; a singular step on the axis with an axial offset fails.
  EXPECT_TRUE(cylindrical_jet(-256, Complex{300.0, 1.0}, phi, z, kz, true).ok());
  // With z = 0 the same call gives zero in the table; an axial offset of 1 turns it into a
  // failure.
  EXPECT_FALSE(translate(1, 1, 3, 1, Complex{}, phi, Complex{1.0}, true, 0.7, 0.7).ok());
  // The singular function of order 0 at zero argument is rejected.
  EXPECT_FALSE(cylindrical_jet(0, Complex{}, phi, z, kz, true).ok());
  // Here mu = m gives order 0, so the radial factor is J_0(0) = 1 and only the axial phase
  // remains.
  const Result<Complex> regular_on_axis = translate(1, 1, 1, 1, Complex{}, phi, Complex{1.0}, false, 0.7, 0.7);
  ASSERT_TRUE(regular_on_axis.ok());
  EXPECT_EQ(*regular_on_axis, axial_phase(0, phi, Complex{1.0}, kz));
}

TEST(PolarTranslation, ElementsAgreeWithTheArgumentsTheyForward) {
  // tl_vcw forwards m - mu with kz1 + 0i; translate forwards to tl_vcw; a
  // given phase replaces the computed one.
  const Complex x{5.5, -0.2}, phi{-1.1}, z{0.8};
  const Result<Complex> direct = cylindrical_jet(7, x, phi, z, Complex{0.25}, true);
  ASSERT_TRUE(direct.ok());
  // Order m - mu = 4 - (-3) = 7, matching the direct call.
  EXPECT_TRUE(same_bits(*tl_vcw(-3, 4, x, phi, z, true, 0.25, 0.25), *direct));
  EXPECT_TRUE(same_bits(*translate(-3, 1, 4, 1, x, phi, z, true, 0.25, 0.25), *direct));
  const Complex phase{0.5, -2.0};
  // The regular case with an explicit phase must equal the kind-j radial value of order 7 times
  // that phase, bit for bit.
  const Result<Complex> phased = cylindrical_jet(7, x, phi, z, Complex{0.25}, false, phase);
  const Result<Complex> radial = special::bessel::bessel(special::bessel::Kind::j, false, 0, 7.0, x);
  EXPECT_TRUE(same_bits(*phased, *radial * phase));
}

// Expected values are the square root of k^2 - kz^2 with the imaginary part kept non-negative. For
// k = 1 - 0.5i, kz = 0: k^2 = 0.75 - i, whose principal root 1 - 0.5i is negated to -1 + 0.5i.
TEST(TransverseWavenumber, BranchWithNonNegativeImaginaryPart) {
  const struct {
    Complex k;
    double kz;
    Complex expected;
  } cases[] = {
      {{2.0, 0.0}, 1.0, {std::sqrt(3.0), 0.0}},   // propagating: positive real
      {{1.0, 0.0}, 2.0, {0.0, std::sqrt(3.0)}},   // evanescent: positive imaginary
      {{1.0, -0.5}, 0.0, {-1.0, 0.5}},            // Im s < 0 flips the root
      {{1.0, 0.5}, 0.0, {1.0, 0.5}},
      {{0.0, 3.0}, 4.0, {0.0, 5.0}},
  };
  for (const auto& c : cases) {
    const Complex got = transverse_wavenumber(c.k, c.kz);
    EXPECT_NEAR(got.re, c.expected.re, 1e-15) << c.k.re << "," << c.k.im << " " << c.kz;
    EXPECT_NEAR(got.im, c.expected.im, 1e-15) << c.k.re << "," << c.k.im << " " << c.kz;
    EXPECT_GE(got.im, 0.0);
  }
  // A negative zero imaginary part keeps the root: k^2 - kz^2 = 3 - 0i.
  const Complex kept = transverse_wavenumber(Complex{2.0, -0.0}, 1.0);
  // Checked exactly, not by tolerance.
  EXPECT_EQ(kept.re, std::sqrt(3.0));
  EXPECT_TRUE(std::signbit(kept.im));
}

TEST(TransverseWavenumber, JetCarriesTangentsOfKAndKz) {
  using numerics::jet::Jet;
  for (const auto& [k, kz] : {std::pair{Complex{1.7, 0.2}, 0.9}, std::pair{Complex{0.6, 0.01}, 1.4},
                              std::pair{Complex{2.0, -0.3}, -0.5}}) {
    // Tangent 3 carries d/dk and tangent 4 carries d/dkz. Tangent 0 then must equal dk times 0.3 -
    // 0.2i by the chain rule.
    Jet<5> kj = Jet<5>::variable(k, 3);
    kj.tangents[0] = Complex{0.3, -0.2};  // a second direction moves k as well
    const Jet<5> kzj = Jet<5>::variable(Complex{kz}, 4);
    const Jet<5> got = transverse(kj, kzj);
    EXPECT_TRUE(same_bits(got.value, transverse_wavenumber(k, kz)));
    // With central differences at h = 1e-6 the truncation error is of order h^2, well inside the
    // 1e-8 relative bound. A real step suffices because the root is analytic at these points.
    const double h = 1e-6;
    const Complex dk = (transverse_wavenumber(k + h, kz) - transverse_wavenumber(k - h, kz)) / (2.0 * h);
    const Complex dkz = (transverse_wavenumber(k, kz + h) - transverse_wavenumber(k, kz - h)) / (2.0 * h);
    EXPECT_LE(abs(got.tangents[3] - dk), 1e-8 * abs(dk));
    EXPECT_LE(abs(got.tangents[4] - dkz), 1e-8 * abs(dkz));
    EXPECT_LE(abs(got.tangents[0] - dk * Complex{0.3, -0.2}), 1e-8 * abs(dk));
  }
}

}  // namespace
}  // namespace quorix_core::cw::polar
