/*
 * Tests cartesian_translation, the coefficient that carries one cylindrical mode to another across
 * a displacement (x, y, z), together with the regular_harmonic series it uses near the axis. Each
 * result holds a value and five tangents in the slot order x, y, z, k, kz, which part reads as six
 * numbers with the value first. Values are checked against the reference tables and the polar
 * element, and tangents against central differences. The switch between the series and the radial
 * Bessel path at |k_rho rho| = 0.5 is checked for continuity. Other tests pin error texts, exact
 * zeros, behaviour on the axis, the mirror symmetry of negative orders and NaN or extreme orders.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "cw/cartesian.hpp"
#include "cw/polar.hpp"
#include "cw/transverse.hpp"
#include "cw_test_util.hpp"
#include "special/bessel_radial.hpp"
#include "special/factorial.hpp"

namespace quorix_core::cw::cartesian {
namespace {

using namespace quorix_core::cw::testing;
using numerics::jet::Jet;

// Returned by the difference lambda after a failed evaluation, so any difference built from it
// turns NaN and its tolerance check fails too.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Every mode sits at position 0, and polarization is 1 unless a case asks for another; the tests
// give both labels the same kz, so the coupling depends on the two orders.
Mode label(double kz, std::int32_t m, std::uint8_t polarization = 1) { return Mode{0, kz, m, polarization}; }

// The six numbers of a result.
Complex part(const CartesianTranslation& c, std::size_t j) { return j == 0 ? c.value : c.tangents[j - 1]; }

// Each table row is checked twice within 2e-13 of its amplitude: against the reference value, and
// against polar::cylindrical_jet with order source_m - destination_m, radial argument rho k_rho
// and angle atan2(y, x).
TEST(CartesianTranslation, ValuesMatchMpmath) {
  for (const CartesianCase& c : cartesian_cases) {
    const Result<CartesianTranslation> got = cartesian_translation(
        label(c.kz, c.destination_m), label(c.kz, c.source_m), c.x, c.y, c.z, c.singular, c.k);
    ASSERT_TRUE(got.ok()) << message_of(got);
    if (c.amplitude == 0.0) {  // on the axis, |n| >= 1
      EXPECT_TRUE(got->value == Complex{});
      continue;
    }
    EXPECT_LE(relative(got->value, c.value, c.amplitude), 2e-13)
        << c.destination_m << " <- " << c.source_m << " singular=" << c.singular;
    // The polar element gives the same coefficient.
    const Complex k_rho = transverse_wavenumber(c.k, c.kz);
    // E.g. destination 2 and source -1 give polar order -3.
    const Result<Complex> polar = polar::cylindrical_jet(
        c.source_m - c.destination_m, std::hypot(c.x, c.y) * k_rho, Complex{std::atan2(c.y, c.x)}, Complex{c.z},
        Complex{c.kz}, c.singular);
    ASSERT_TRUE(polar.ok());
    EXPECT_LE(relative(got->value, *polar, c.amplitude), 2e-13);
  }
}

// Central differences of the five derivatives: x, y, z, k (a real and an
// imaginary step) and kz (moved in both labels).
TEST(CartesianTranslation, DerivativesMatchCentralDifferences) {
  const struct {
    int destination_m, source_m;
    double kz, x, y, z;
    Complex k;
    bool singular;
  } cases[] = {
      {2, -1, 0.5, 0.3, 0.2, 0.5, {1.0, 0.0}, false},    // series
      {0, 0, 0.5, -0.1, 0.25, 0.5, {1.0, 0.1}, false},   // series, complex k
      {-3, 4, 0.2, 1.1, -2.0, 0.7, {1.3, 0.05}, false},  // Bessel
      {-3, 4, 0.2, 1.1, -2.0, 0.7, {1.3, 0.05}, true},
      {6, 1, 2.5, -3.0, -1.0, 0.5, {1.7, 0.0}, true},  // evanescent
      {1, 2, 0.0, 0.0, 0.0, 2.0, {1.2, 0.0}, false},   // on the axis
  };
  // With h = 1e-6 a central difference has a truncation error of order h^2 and a rounding error of
  // order 1e-16 / h, both well below the 1e-7 relative tolerance.
  const double h = 1e-6;
  for (const auto& c : cases) {
    // Evaluates only the value at moved inputs; kz moves in both labels together so the pair keeps
    // matching.
    const auto at = [&](double x, double y, double z, Complex k, double kz) {
      const Result<CartesianTranslation> r =
          cartesian_translation(label(kz, c.destination_m), label(kz, c.source_m), x, y, z, c.singular, k);
      EXPECT_TRUE(r.ok()) << message_of(r);
      return r.ok() ? r->value : Complex{nan};
    };
    const Result<CartesianTranslation> got = cartesian_translation(
        label(c.kz, c.destination_m), label(c.kz, c.source_m), c.x, c.y, c.z, c.singular, c.k);
    ASSERT_TRUE(got.ok()) << message_of(got);
    // The rows follow the tangent slots: x, y, z, a real step in k, then kz.
    const Complex differences[] = {
        (at(c.x + h, c.y, c.z, c.k, c.kz) - at(c.x - h, c.y, c.z, c.k, c.kz)) / (2.0 * h),
        (at(c.x, c.y + h, c.z, c.k, c.kz) - at(c.x, c.y - h, c.z, c.k, c.kz)) / (2.0 * h),
        (at(c.x, c.y, c.z + h, c.k, c.kz) - at(c.x, c.y, c.z - h, c.k, c.kz)) / (2.0 * h),
        (at(c.x, c.y, c.z, c.k + h, c.kz) - at(c.x, c.y, c.z, c.k - h, c.kz)) / (2.0 * h),
        (at(c.x, c.y, c.z, c.k, c.kz + h) - at(c.x, c.y, c.z, c.k, c.kz - h)) / (2.0 * h),
    };
    // The tolerance scales with the norm of the unmoved jet.
    const double scale = numerics::jet::norm(*got);
    for (std::size_t j = 0; j < 5; ++j)
      EXPECT_LE(abs(got->tangents[j] - differences[j]), 1e-7 * scale) << "slot " << j << " m=" << c.source_m;
    // An imaginary step in k: the coefficient is holomorphic in k off real
    // k > |kz|, where the branch Im k_rho >= 0 turns k_rho over.
    if (c.k.im == 0.0 && std::fabs(c.k.re) > std::fabs(c.kz)) continue;
    const Complex imaginary_step =
        (at(c.x, c.y, c.z, c.k + Complex{0.0, h}, c.kz) - at(c.x, c.y, c.z, c.k - Complex{0.0, h}, c.kz)) / (2.0 * h);
    // For a holomorphic function a step i h changes the value by i h dF/dk, so the imaginary
    // difference must equal i times the k tangent.
    EXPECT_LE(abs(Complex{0.0, 1.0} * got->tangents[3] - imaginary_step), 1e-7 * scale)
        << "m=" << c.source_m << " singular=" << c.singular << " " << got->tangents[3].re << "," << got->tangents[3].im
        << " " << imaginary_step.re << "," << imaginary_step.im;
  }
}

// The point s (cx, cy) whose |k_rho rho| is the smallest at or above 0.5.
double boundary_scale(double cx, double cy, Complex k_rho) {
  // Starts from the real estimate 0.5 / (|c| |k_rho|), which rounding can leave a few ulps off the
  // true boundary.
  double s = 0.5 / (std::hypot(cx, cy) * abs(k_rho));
  const auto modulus = [&](double t) {
    const Complex xrho = std::hypot(t * cx, t * cy) * k_rho;
    return std::hypot(xrho.re, xrho.im);
  };
  while (modulus(s) < 0.5) s = std::nextafter(s, INFINITY);
  while (modulus(std::nextafter(s, 0.0)) >= 0.5) s = std::nextafter(s, 0.0);
  // The first loop climbs until the modulus reaches 0.5, the second descends while the predecessor
  // still reaches it, so s is the smallest such double and nextafter(s, 0) falls below 0.5.
  return s;
}

// Places the displacement at the first point of the Bessel path and the last of the series path,
// for orders -20..20 and a real and a lossy k. Each side must equal its own formula bit for bit,
// and the two sides must agree within 1e-14.
TEST(CartesianTranslation, SeriesAndBesselPathsMeetAtHalf) {
  for (const Complex k : {Complex{1.25, 0.0}, Complex{1.0, 0.3}}) {
    const double kz = 0.75;
    const Complex k_rho = transverse_wavenumber(k, kz);
    const double cx = 0.6, cy = -0.45, z = 0.8;
    const double s = boundary_scale(cx, cy, k_rho);
    const double below = std::nextafter(s, 0.0);
    // Destination m = 3 and source m = 3 + n give the order n used below for the radial function.
    for (int n = -20; n <= 20; ++n) {
      const Mode destination = label(kz, 3);
      const Mode source = label(kz, 3 + n);
      const Result<CartesianTranslation> bessel =
          cartesian_translation(destination, source, s * cx, s * cy, z, false, k);
      const Result<CartesianTranslation> series =
          cartesian_translation(destination, source, below * cx, below * cy, z, false, k);
      ASSERT_TRUE(bessel.ok() && series.ok());
      // The paths taken: at 0.5 the radial function, just below the series.
      const Complex xrho = std::hypot(s * cx, s * cy) * k_rho;
      // The regular radial function of order n at the same argument as the translation.
      const Complex radial = special::bessel::cylindrical_radial(n, false, xrho)->value;
      const double theta = n * std::atan2(s * cy, s * cx) + kz * z;
      EXPECT_TRUE(same_bits(bessel->value, radial * numerics::exp(Complex{0.0 * theta, theta}))) << n;
      // Jet slots 0..4 are x, y, z, k and kz, matching the translation's tangents, so the series
      // value can be compared bit for bit.
      const Jet<5> kj = Jet<5>::variable(k, 3), kzj = Jet<5>::variable(Complex{kz}, 4);
      const Jet<5> direct =
          regular_harmonic(n, transverse(kj, kzj), Jet<5>::variable(Complex{below * cx}, 0),
                           Jet<5>::variable(Complex{below * cy}, 1), Jet<5>::variable(Complex{z}, 2), kzj);
      EXPECT_TRUE(same_bits(series->value, direct.value)) << n;
      // Across the one-ulp step the value and all five tangents move by under 1e-14 relative, so
      // any jump between the paths is caught.
      for (std::size_t j = 0; j < 6; ++j) {
        const Complex a = part(*bessel, j), b = part(*series, j);
        EXPECT_LE(abs(a - b), 1e-14 * std::max(abs(a), abs(b))) << "n=" << n << " slot " << j;
      }
    }
  }
}

// Every case is evaluated when the array is built; text is the expected error, and nullptr asks
// for all six numbers to be bit-identical to +0.
TEST(CartesianTranslation, ChecksZerosAndCutoff) {
  struct Case {
    const char* name;
    Result<CartesianTranslation> got;
    const char* text;  // nullptr: the zero result
  };
  const Complex k{2.0, 0.0};
  // Unlike kz, unlike polarizations and a singular wave at zero displacement give zeros without
  // error, the last even where kz = k would otherwise fail with the cutoff. On the axis at nonzero
  // z the singular wave fails instead.
  const Case cases[] = {
      {"destination kz NaN", cartesian_translation(label(nan, 0), label(0.5, 0), 1, 0, 0, false, k), label_text},
      {"source |m| = 129", cartesian_translation(label(0.5, 0), label(0.5, 129), 1, 0, 0, false, k), label_text},
      {"polarization 2", cartesian_translation(label(0.5, 0, 2), label(0.5, 0, 2), 1, 0, 0, false, k), label_text},
      {"k = 0", cartesian_translation(label(0.5, 0), label(0.5, 0), 1, 0, 0, false, Complex{}), argument_text},
      {"k underflows", cartesian_translation(label(0.5, 0), label(0.5, 0), 1, 0, 0, false, Complex{1e-170, 1e-170}),
       argument_text},
      {"k NaN", cartesian_translation(label(0.5, 0), label(0.5, 0), 1, 0, 0, false, Complex{nan}), argument_text},
      {"z infinite", cartesian_translation(label(0.5, 0), label(0.5, 0), 1, 0, INFINITY, true, k), argument_text},
      {"k = kz = 2", cartesian_translation(label(2.0, 1), label(2.0, 3), 1, 0, 0, false, k), cutoff_text},
      {"k = kz = 2, singular", cartesian_translation(label(2.0, 1), label(2.0, 3), 1, 2, 0, true, k), cutoff_text},
      {"kz 1 vs 1.0000000001 at k = kz", cartesian_translation(label(1.0, 0), label(1.0000000001, 0), 1, 0, 0, false,
                                                               Complex{1.0}),
       nullptr},
      {"unlike polarizations at k = kz", cartesian_translation(label(2.0, 0, 0), label(2.0, 0, 1), 1, 0, 0, true, k),
       nullptr},
      {"singular at zero displacement", cartesian_translation(label(0.5, 4), label(0.5, -1), 0, 0, 0, true, k),
       nullptr},
      {"singular at zero displacement, k = kz",
       cartesian_translation(label(2.0, 4), label(2.0, -1), 0, 0, 0, true, k), nullptr},
      {"singular on the axis", cartesian_translation(label(0.5, 4), label(0.5, -1), 0, 0, 1, true, k),
       special::bessel::cylindrical_singular_text},
  };
  for (const Case& c : cases) {
    if (c.text == nullptr) {
      ASSERT_TRUE(c.got.ok()) << c.name << ": " << message_of(c.got);
      // same_bits against Complex{} also rejects a -0 part.
      for (std::size_t j = 0; j < 6; ++j) EXPECT_TRUE(same_bits(part(*c.got, j), Complex{})) << c.name;
    } else {
      ASSERT_FALSE(c.got.ok()) << c.name;
      EXPECT_EQ(c.got.error().text(), c.text) << c.name;
    }
  }
}

// On the axis x = y = 0 with z = 2, order 0 reduces to e^(i kz z). Orders +-1 vanish but keep an x
// or y tangent, and higher orders vanish with all their tangents.
TEST(CartesianTranslation, RegularCoefficientOnTheAxis) {
  const double kz = 0.4;
  const Complex k{1.1, 0.05};
  for (int n : {0, 1, -1, 2, -5}) {
    const Result<CartesianTranslation> c = cartesian_translation(label(kz, 2), label(kz, 2 + n), 0, 0, 2, false, k);
    ASSERT_TRUE(c.ok());
    const bool x_or_y = !(c->tangents[0] == Complex{}) || !(c->tangents[1] == Complex{});
    if (n == 0) {
      // E.g. kz = 0.4 and z = 2 give e^(0.8 i).
      EXPECT_LE(abs(c->value - numerics::exp(Complex{0.0, kz * 2.0})), 1e-16);
      EXPECT_FALSE(x_or_y);
    } else if (std::abs(n) == 1) {
      EXPECT_TRUE(c->value == Complex{});
      EXPECT_TRUE(x_or_y);
    } else {
      for (std::size_t j = 0; j < 6; ++j) EXPECT_TRUE(part(*c, j) == Complex{}) << n << " " << j;
    }
  }
}

TEST(RegularHarmonic, SeriesMatchesMpmathWithinTheFactorialRounding) {
  for (const HarmonicCase& c : harmonic_cases) {
    const Complex got = regular_harmonic(c.n, c.k_rho, Complex{c.x}, Complex{c.y}, Complex{c.z}, c.kz);
    ASSERT_TRUE(is_finite(got)) << c.n;
    if (c.tiny) {
      EXPECT_LE(abs(got), 1e-280) << c.n;  // order 300 (lgamma): 1/300! underflows
      continue;
    }
    const double a = std::abs(c.n);
    // The tolerance grows with log(|n|!); e.g. n = 0 gives 2^-50, about 8.9e-16.
    const double tolerance = (1.0 + special::log_factorial(static_cast<std::int32_t>(a))) * std::ldexp(1.0, -50);
    EXPECT_LE(relative(got, c.value, abs(c.value)), tolerance) << "n=" << c.n << " x=" << c.x << " y=" << c.y;
    // Jets of any width carry the same value.
    const Jet<4> j4 = regular_harmonic(c.n, Jet<4>::variable(c.k_rho, 0), Jet<4>::variable(Complex{c.x}, 1),
                                       Jet<4>::variable(Complex{c.y}, 2), Jet<4>::constant(Complex{c.z}),
                                       Jet<4>::variable(c.kz, 3));
    // The jet width, and which inputs are variables, must not change the value bits.
    EXPECT_TRUE(same_bits(j4.value, got)) << c.n;
  }
}

TEST(RegularHarmonic, NegativeOrdersMirrorY) {
  // psi_(-3)(x, y) = -psi_3(x, -y), tangents included.
  const Jet<5> k_rho = Jet<5>::variable(Complex{0.9, 0.2}, 3);
  const Jet<5> x = Jet<5>::variable(Complex{0.21}, 0), y = Jet<5>::variable(Complex{-0.13}, 1);
  const Jet<5> z = Jet<5>::variable(Complex{0.6}, 2), kz = Jet<5>::variable(Complex{0.35}, 4);
  const Jet<5> negative = regular_harmonic(-3, k_rho, x, y, z, kz);
  const Jet<5> mirrored = -regular_harmonic(3, k_rho, x, -y, z, kz);
  // Exact equality: the mirror must hold bit for bit, not merely closely.
  EXPECT_TRUE(negative.value == mirrored.value);
  for (std::size_t j = 0; j < 5; ++j) EXPECT_TRUE(negative.tangents[j] == mirrored.tangents[j]) << j;
}

TEST(RegularHarmonic, OnTheAxis) {
  const Complex k_rho{1.4, 0.1}, kz{0.3, 0.0};
  const double z = 0.9;
  const Complex e = numerics::exp(Complex{0.0, 1.0} * (z * kz));
  // x and y start at 0 with unit tangents in slots 0 and 1, slot 2 moves them together, and z is
  // slot 3.
  Jet<4> x = Jet<4>::variable(Complex{}, 0), y = Jet<4>::variable(Complex{}, 1);
  x.tangents[2] = Complex{0.5, 0.0};  // a direction that moves x and y together
  y.tangents[2] = Complex{-0.25, 0.0};
  const Jet<4> kj = Jet<4>::constant(k_rho), zj = Jet<4>::variable(Complex{z}, 3), kzj = Jet<4>::constant(kz);
  // The three orders come back in the order of the list, so three[0] is n = -1 and three[2] is n =
  // 1.
  const std::array<Jet<4>, 3> three = regular_harmonics({-1, 0, 1}, kj, x, y, zj, kzj);
  // psi_0 = e^(i kz z) with the z tangent i kz e.
  EXPECT_LE(abs(three[1].value - e), 1e-16);
  EXPECT_LE(abs(three[1].tangents[3] - Complex{0.0, 1.0} * kz * e), 1e-15);
  EXPECT_TRUE(three[1].tangents[0] == Complex{} && three[1].tangents[1] == Complex{});
  // a = 1: value 0, tangents s (k_rho / 2)(dx +- i dy) e.
  for (const int index : {0, 2}) {
    const double sign = index == 0 ? -1.0 : 1.0;  // s for n = -1, and the direction of u
    EXPECT_TRUE(three[index].value == Complex{});
    // Only the position slots 0..2 are checked here. E.g. n = 1, slot 2: du = 0.5 + i(-0.25) = 0.5
    // - 0.25i, expected (k_rho / 2) du e; for n = -1 the sign flips and du = 0.5 + 0.25i.
    for (std::size_t j = 0; j < 3; ++j) {
      const Complex du = x.tangents[j] + sign * (Complex{0.0, 1.0} * y.tangents[j]);
      const Complex expected = sign * (k_rho * 0.5) * du * e;
      EXPECT_LE(abs(three[index].tangents[j] - expected), 1e-15) << index << " " << j;
    }
  }
  // a >= 2: all zero.
  for (const int n : {2, -2, 7}) {
    const Jet<4> h = regular_harmonic(n, kj, x, y, zj, kzj);
    EXPECT_TRUE(h.value == Complex{});
    for (const Complex& t : h.tangents) EXPECT_TRUE(t == Complex{}) << n;
  }
  // The plain three-order form agrees with the jets' values.
  const std::array<Complex, 3> plain =
      regular_harmonics<Complex>({-1, 0, 1}, k_rho, Complex{}, Complex{}, Complex{z}, kz);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(same_bits(plain[i], three[i].value));
}

TEST(RegularHarmonic, NaNInputsNeverStopTheSeriesEarly) {
  // A NaN k_rho must carry through to a NaN result.
  const Complex got = regular_harmonic(2, Complex{nan}, Complex{0.1}, Complex{0.2}, Complex{0.0}, Complex{0.1});
  EXPECT_TRUE(is_nan(got));
  // The most negative order: |n| taken unsigned, 1/|n|! underflows to 0.
  const Complex extreme =
      regular_harmonic(std::numeric_limits<std::int32_t>::min(), Complex{0.5}, Complex{0.1}, Complex{0.2},
                       Complex{0.0}, Complex{0.1});
  // Exactly zero, with no NaN and no error.
  EXPECT_TRUE(extreme == Complex{});
}

}  // namespace
}  // namespace quorix_core::cw::cartesian
