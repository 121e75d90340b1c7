/*
 * Checks vector_wave, which evaluates harmonic, spherical, cylindrical and plane vector waves,
 * against the reference tables of the test header and against edge cases and failure texts. The
 * local wave helper packs l, m and pol into a WaveLabel, so each test can vary them as plain
 * arguments. Table rows are compared within the tolerance for their degree or order. Branch and
 * identity checks instead demand identical bits through same_bits. The failure table pairs each
 * bad input with the ErrorKind and the exact message it must return, so any change to the order of
 * checks or to their wording shows up here.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "special/bessel_radial.hpp"
#include "vector_wave_test_util.hpp"
#include "vectorwaves/harmonics.hpp"
#include "vectorwaves/vector_wave.hpp"

namespace quorix_core::vectorwaves {
namespace {

using namespace quorix_core::vectorwaves::testing;
using Kind = VectorWaveKind;

// Quiet NaN placed into single argument slots to build invalid inputs in the failure table.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// With helicity false, pol chooses the parity wave, 0 for M and 1 for N, which is how
// expect_polarizations pairs them with the table columns.
Result<WaveVector> wave(Kind kind, bool singular, std::uint32_t l, std::int32_t m, std::uint8_t pol,
                        const WaveArguments& a, bool helicity = false) {
  return vector_wave(kind, singular, WaveLabel{l, m, pol}, a, helicity);
}

// The parity waves (pol 0, 1) and both helicity waves against their references.
void expect_polarizations(Kind kind, bool singular, std::uint32_t l, std::int32_t m, const WaveArguments& a,
                          const Vector3& m_wave, const Vector3& n_wave, double tolerance) {
  // Each row pairs one pol/helicity request with its expected vector. The helicity rows come from
  // the same M and N references: pol 1 adds M and pol 0 subtracts it inside helicity_wave.
  const struct {
    std::uint8_t pol;
    bool helicity;
    Vector3 want;
  } waves[] = {{0, false, m_wave},
               {1, false, n_wave},
               {1, true, helicity_wave(m_wave, n_wave, 1)},
               {0, true, helicity_wave(m_wave, n_wave, 0)}};
  for (const auto& w : waves) {
    const Result<WaveVector> got = wave(kind, singular, l, m, w.pol, a, w.helicity);
    // ASSERT ends this case on a failed call, so *got is never read from an error result.
    ASSERT_TRUE(got.ok()) << message_of(got) << " pol=" << int(w.pol) << " helicity=" << w.helicity;
    // relative divides by |want| unless want is exactly zero, in which case it uses the plain
    // difference.
    EXPECT_LE(relative(*got, w.want), tolerance) << "pol=" << int(w.pol) << " helicity=" << w.helicity;
  }
}

TEST(VectorWave, HarmonicsMatchTheTable) {
  for (const HarmonicCase& c : harmonic_cases) {
    SCOPED_TRACE(::testing::Message() << "l=" << c.l << " m=" << c.m);
    // Harmonics take theta and phi from the first two slots; the other four stay zero.
    const WaveArguments a{c.theta, c.phi, {}, {}, {}, {}};
    // Each row supplies y, pi and tau at one (theta, phi). The three kinds must place them as (0,
    // -pi, -i tau), (0, i tau, -pi) and (i y, 0, 0).
    const Vector3 want[] = {{Complex{}, -c.pi, -times_i(c.tau)},   // X
                            {Complex{}, times_i(c.tau), -c.pi},    // Y
                            {times_i(c.y), Complex{}, Complex{}}};  // Z
    // Kind(k) is compared with want[k], so k = 0, 1, 2 must select the X, Y and Z kinds in the
    // order of the rows above.
    for (int k = 0; k < 3; ++k) {
      const Result<WaveVector> got = wave(Kind(k), false, std::uint32_t(c.l), c.m, 0, a);
      // Rows with |m| above 128 are not compared; they must fail validation with the shared
      // argument text.
      if (std::abs(c.m) > 128) {  // beyond the orders of a wave
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().message(), wave_arguments_text);
        continue;
      }
      ASSERT_TRUE(got.ok()) << message_of(got);
      EXPECT_LE(relative(*got, want[k]), tolerance(c.l)) << "kind " << k;
      // singular, helicity and the polarization play no part
      for (int flags = 1; flags < 8; ++flags) {
        const Result<WaveVector> other =
            wave(Kind(k), flags & 1, std::uint32_t(c.l), c.m, std::uint8_t((flags >> 2) & 1), a, flags & 2);
        ASSERT_TRUE(other.ok());
        EXPECT_TRUE(same_bits(*other, *got)) << "kind " << k << " flags " << flags;
      }
    }
  }
}

TEST(VectorWave, HarmonicOfDegreeZero) {
  // Even with complex theta and phi, the degree-0 Z harmonic must be exactly this constant in its
  // first component. The X and Y harmonics of degree 0 must have zero norm.
  const Result<WaveVector> z = wave(Kind::HarmonicZ, false, 0, 0, 0, {Complex{2.1, -0.3}, Complex{-4.0, 0.7}});
  ASSERT_TRUE(z.ok());
  EXPECT_TRUE(same_bits(*z, Vector3{Complex{0.0, 0.28209479177387814}, Complex{}, Complex{}}));
  for (Kind k : {Kind::HarmonicX, Kind::HarmonicY}) {
    const Result<WaveVector> v = wave(k, false, 0, 0, 0, {Complex{2.1}, Complex{0.5}});
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(norm(*v), 0.0);
  }
}

TEST(VectorWave, SphericalWavesMatchTheTable) {
  for (const SphericalCase& c : spherical_cases) {
    SCOPED_TRACE(::testing::Message() << "l=" << c.l << " m=" << c.m << " singular=" << c.singular << " x=" << c.x.re
                                      << "+" << c.x.im << "i theta.im=" << c.theta.im);
    // Spherical slots are (x, theta, phi). Each row checks M, N and both helicity waves at the
    // tolerance for its degree.
    expect_polarizations(Kind::SphericalWave, c.singular, std::uint32_t(c.l), c.m, {c.x, c.theta, c.phi}, c.m_wave,
                         c.n_wave, tolerance(c.l));
  }
}

TEST(VectorWave, CylindricalWavesMatchTheTable) {
  // Cylindrical slots are (kz, xrho, phi, z, k). There is no degree, so the tolerance follows the
  // order m.
  for (const CylindricalCase& c : cylindrical_cases) {
    SCOPED_TRACE(::testing::Message() << "m=" << c.m << " singular=" << c.singular << " xrho=" << c.xrho.re << "+"
                                      << c.xrho.im << "i kz=" << c.kz.re);
    // l is ignored by the cylindrical kind (but validated)
    expect_polarizations(Kind::CylindricalWave, c.singular, 17, c.m, {c.kz, c.xrho, c.phi, c.z, c.k}, c.m_wave,
                         c.n_wave, tolerance(c.m));
  }
}

TEST(VectorWave, PlaneWavesMatchTheTable) {
  for (const PlaneCase& c : plane_cases) {
    SCOPED_TRACE(::testing::Message() << "k=(" << c.k[0].re << ", " << c.k[1].re << ", " << c.k[2].re << ")");
    // Plane slots hold the wavevector k in 0 to 2 and the position r in 3 to 5.
    const WaveArguments a{c.k[0], c.k[1], c.k[2], c.r[0], c.r[1], c.r[2]};
    // singular plays no part; l and m are ignored
    expect_polarizations(Kind::PlaneWave, true, 128, -128, a, c.m_wave, c.n_wave, 1e-14);
  }
}

// The helicity wave is (N + s M) times the literal 0.7071067811865476 (one ulp
// above 1/std::sqrt(2.0)), component by component.
TEST(VectorWave, HelicityWavesUseTheLiteralFactor) {
  // Singular cylindrical M and N of order 3 are evaluated separately. For each pol the helicity
  // wave must equal helicity_wave built from them bit for bit, which fixes the arithmetic order of
  // (N + s M) times the factor.
  const WaveArguments cylindrical{Complex{0.4}, Complex{2.5, 0.3}, Complex{0.7}, Complex{1.3}, Complex{1.2}};
  const Result<WaveVector> m_wave = wave(Kind::CylindricalWave, true, 0, 3, 0, cylindrical);
  const Result<WaveVector> n_wave = wave(Kind::CylindricalWave, true, 0, 3, 1, cylindrical);
  ASSERT_TRUE(m_wave.ok() && n_wave.ok());
  for (std::uint8_t pol : {0, 1}) {
    const Result<WaveVector> a = wave(Kind::CylindricalWave, true, 0, 3, pol, cylindrical, true);
    ASSERT_TRUE(a.ok());
    EXPECT_TRUE(same_bits(*a, helicity_wave(*m_wave, *n_wave, pol))) << int(pol);
  }
}

// ---- edge cases -----------------------------------------------------------------------

TEST(VectorWave, ZeroWavesReturnBeforeAnyRadialFunction) {
  // Each combination of singular, x (including x = 0, where a singular wave fails at l = 1 or
  // above), pol and helicity must give an exact zero vector. All labels have l = 0 or |m| > l, for
  // example (2, -3) and (5, 128).
  for (bool singular : {false, true}) {
    for (Complex x : {Complex{0.0}, Complex{3.0, 1.0}}) {
      for (std::uint8_t pol : {0, 1}) {
        for (bool helicity : {false, true}) {
          const struct {
            std::uint32_t l;
            std::int32_t m;
          } labels[] = {{0, 0}, {0, 1}, {2, -3}, {5, 128}};
          for (const auto& lm : labels) {
            const Result<WaveVector> got =
                wave(Kind::SphericalWave, singular, lm.l, lm.m, pol, {x, Complex{0.5}, Complex{0.2}}, helicity);
            ASSERT_TRUE(got.ok()) << message_of(got) << " l=" << lm.l << " m=" << lm.m;
            EXPECT_TRUE(same_bits(*got, Vector3{}));
          }
        }
      }
    }
  }
}

TEST(VectorWave, RegularWavesAtTheOrigin) {
  // N of degree 1 at x = 0: z/x -> (j_0(0) + j_2(0))/3 = 1/3, D = 2/3.
  const Result<WaveVector> n = wave(Kind::SphericalWave, false, 1, 0, 1, {Complex{0.0}, Complex{0.7}, Complex{0.0}});
  ASSERT_TRUE(n.ok()) << message_of(n);
  const Vector3 want{Complex{0.0, 0.17616566731710018}, Complex{0.0, -0.14838229461771793}, Complex{}};
  EXPECT_LE(distance(*n, want), 1e-15);
  // M of any degree vanishes there; so does N above degree 1.
  for (std::uint8_t pol : {0, 1}) {
    // Degree 3 at x = 0 must give an exactly zero vector for both pols, not just a small one.
    const Result<WaveVector> w = wave(Kind::SphericalWave, false, 3, 1, pol, {Complex{0.0}, Complex{0.7}, Complex{0.1}});
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(norm(*w), 0.0);
  }
}

// Below |x| = 0.5 a regular wave takes z_l/x from the neighbours, from 0.5 on
// the quotient; the r component of N is sqrt(l(l+1)) (z_l/x) i y.
TEST(VectorWave, SmallArgumentBranchSwitchesAtOneHalf) {
  const std::uint32_t l = 3;
  const std::int32_t m = 1;
  const Complex theta{0.9}, phi{0.3};
  const Complex y = harmonics(l, m, false, theta, phi)->y;
  // For l = 3, sqrt(l(l+1)) = sqrt(12).
  const double root = std::sqrt(12.0);
  // 0.4999 takes the neighbour branch (j_2 + j_4)/7 and 0.5 takes the quotient j_3(x)/x. Both
  // sides of the switch are therefore pinned bit for bit.
  for (double x : {0.4999, 0.5}) {
    Complex quotient;
    if (x < 0.5) {
      quotient = (special::bessel::spherical_radial(l - 1, false, Complex{x})->value +
                  special::bessel::spherical_radial(l + 1, false, Complex{x})->value) /
                 double(2 * l + 1);
    } else {
      quotient = numerics::ratio(special::bessel::spherical_radial(l, false, Complex{x})->value, Complex{x});
    }
    const Result<WaveVector> n = wave(Kind::SphericalWave, false, l, m, 1, {Complex{x}, theta, phi});
    ASSERT_TRUE(n.ok());
    const Complex want = (quotient * root) * times_i(y);
    // Only the r component is compared; the other components are set to zero on both sides.
    EXPECT_TRUE(same_bits(Vector3{(*n)[0], {}, {}}, Vector3{want, {}, {}})) << x;
  }
  // The cylindrical term m J_m/xrho likewise: (J_(m-1) + J_(m+1))/2 below 0.5.
  for (double x : {0.4999, 0.5}) {
    Complex term;
    if (x < 0.5) {
      term = (special::bessel::cylindrical_radial(m - 1, false, Complex{x})->value +
              special::bessel::cylindrical_radial(m + 1, false, Complex{x})->value) /
             2.0;
    } else {
      term = numerics::ratio(double(m) * special::bessel::cylindrical_radial(m, false, Complex{x})->value,
                             Complex{x});
    }
    const Result<WaveVector> mw =
        wave(Kind::CylindricalWave, false, 0, m, 0, {Complex{0.0}, Complex{x}, Complex{0.0}, Complex{0.0}});
    ASSERT_TRUE(mw.ok());
    // The first component of M must be exactly i times the reference term.
    EXPECT_TRUE(same_bits(Vector3{(*mw)[0], {}, {}}, Vector3{times_i(term), {}, {}})) << x;
  }
}

// At order 0, both regular and singular, and for real and complex xrho, M must be exactly zero in
// components 0 and 2 and N in component 1. N's component 2 must stay nonzero, so the zeros are not
// caused by a vanishing wave.
TEST(VectorWave, CylindricalOrderZeroHasExactZeros) {
  for (bool singular : {false, true}) {
    for (Complex xrho : {Complex{0.3}, Complex{4.0, -0.5}}) {
      const WaveArguments a{Complex{0.4, 0.1}, xrho, Complex{-2.6}, Complex{0.7, 0.2}, Complex{1.1, 0.05}};
      const Result<WaveVector> mw = wave(Kind::CylindricalWave, singular, 0, 0, 0, a);
      const Result<WaveVector> nw = wave(Kind::CylindricalWave, singular, 0, 0, 1, a);
      ASSERT_TRUE(mw.ok() && nw.ok());
      EXPECT_EQ((*mw)[0], Complex{});
      EXPECT_EQ((*mw)[2], Complex{});
      EXPECT_EQ((*nw)[1], Complex{});
      EXPECT_GT(abs((*nw)[2]), 0.0);
    }
  }
}

// ---- failures -------------------------------------------------------------------------

struct FailureCase {
  const char* name;
  Kind kind;
  bool singular;
  std::uint32_t l;
  std::int32_t m;
  std::uint8_t pol;
  WaveArguments arguments;
  bool helicity;
  ErrorKind error;
  const char* text;
};

// Valid base points. cylinder_k0 sets k to zero, and cylinder_origin_k0 also sets xrho to zero.
const WaveArguments angles{Complex{0.5}, Complex{0.2}};
const WaveArguments sphere{Complex{1.5}, Complex{0.5}, Complex{0.2}};
const WaveArguments cylinder{Complex{0.4}, Complex{1.5}, Complex{0.3}, Complex{0.2}, Complex{1.2}};
const WaveArguments cylinder_k0{Complex{0.4}, Complex{1.5}, Complex{0.3}, Complex{0.2}, Complex{}};
const WaveArguments cylinder_origin_k0{Complex{0.4}, Complex{}, Complex{0.3}, Complex{0.2}, Complex{}};
const WaveArguments plane{Complex{0.3}, Complex{0.4}, Complex{0.5}, Complex{1.0}, Complex{-1.0}, Complex{0.5}};

// Returns a copy of a with one slot replaced, so each failure row differs from a valid base in one
// place; nested calls replace several slots.
WaveArguments with(WaveArguments a, std::size_t slot, Complex v) {
  a[slot] = v;
  return a;
}

constexpr const char* arguments_text =
    "require finite wave arguments, 0 <= l <= 128, |m| <= 128 and polarization 0 or 1";

// Slot 5 of a harmonic and slot 3 of a spherical wave are not read, yet non-finite values there
// must still be rejected. The overflow rows use finite input that yields a non-finite result and
// must report NonFinite. With k = (1, 0, i) and k = (1, i, 0), k·k is 1 + i² = 0 in both, yet the
// second row expects the polarization text, so that check is expected to report first in that
// case. Also, singular cylindrical N at xrho = 0 and k = 0 reports the singular text rather than
// the k text.
const FailureCase failure_cases[] = {
    {"pol 2", Kind::HarmonicX, false, 1, 0, 2, angles, false, ErrorKind::Invalid, arguments_text},
    {"l 129", Kind::HarmonicZ, false, 129, 0, 0, angles, false, ErrorKind::Invalid, arguments_text},
    {"m -129", Kind::CylindricalWave, false, 0, -129, 0, cylinder, false, ErrorKind::Invalid, arguments_text},
    {"m INT_MIN", Kind::PlaneWave, false, 0, INT_MIN, 0, plane, false, ErrorKind::Invalid, arguments_text},
    {"NaN in slot 5 of a harmonic", Kind::HarmonicY, false, 2, 1, 0, with(angles, 5, Complex{0.0, nan}), false,
     ErrorKind::Invalid, arguments_text},
    {"infinite unused slot of a spherical wave", Kind::SphericalWave, true, 0, 0, 0,
     with(sphere, 3, Complex{INFINITY}), false, ErrorKind::Invalid, arguments_text},
    {"NaN k of a cylindrical M wave", Kind::CylindricalWave, false, 0, 1, 0, with(cylinder, 4, Complex{nan}), false,
     ErrorKind::Invalid, arguments_text},
    {"harmonic overflow", Kind::HarmonicX, false, 2, -2, 0, {Complex{0.5}, Complex{0.1, 400.0}}, false,
     ErrorKind::NonFinite, "non-finite vector wave or undefined derivative"},
    {"spherical overflow", Kind::SphericalWave, false, 2, -2, 1, {Complex{1.0}, Complex{0.5}, Complex{0.1, 400.0}},
     false, ErrorKind::NonFinite, "non-finite vector wave or undefined derivative"},
    {"cylindrical overflow", Kind::CylindricalWave, false, 0, 2, 0, with(cylinder, 2, Complex{0.0, -400.0}), false,
     ErrorKind::NonFinite, "non-finite vector wave or undefined derivative"},
    {"singular N at x = 0", Kind::SphericalWave, true, 1, 0, 1, with(sphere, 0, Complex{}), false,
     ErrorKind::Invalid, "outgoing spherical waves are singular at zero"},
    {"singular A at x = 0", Kind::SphericalWave, true, 3, -1, 0, with(sphere, 0, Complex{}), true,
     ErrorKind::Invalid, "outgoing spherical waves are singular at zero"},
    {"cylindrical N at k = 0", Kind::CylindricalWave, false, 0, 1, 1, cylinder_k0, false, ErrorKind::Invalid,
     "cylindrical N waves require nonzero k"},
    {"cylindrical A at k = 0", Kind::CylindricalWave, true, 0, -2, 0, cylinder_k0, true, ErrorKind::Invalid,
     "cylindrical N waves require nonzero k"},
    {"singular cylindrical N at xrho = 0 and k = 0", Kind::CylindricalWave, true, 0, 1, 1, cylinder_origin_k0, false,
     ErrorKind::Invalid, "outgoing cylindrical waves are singular at zero"},
    {"singular cylindrical M at xrho = 0", Kind::CylindricalWave, true, 0, 0, 0, cylinder_origin_k0, false,
     ErrorKind::Invalid, "outgoing cylindrical waves are singular at zero"},
    {"plane k = 0", Kind::PlaneWave, false, 0, 0, 1, with(with(with(plane, 0, {}), 1, {}), 2, {}), false,
     ErrorKind::Invalid, "wavevector must have nonzero algebraic norm"},
    {"plane k = (1, 0, i)", Kind::PlaneWave, false, 0, 0, 0,
     with(with(with(plane, 0, Complex{1.0}), 1, {}), 2, Complex{0.0, 1.0}), true, ErrorKind::Invalid,
     "wavevector must have nonzero algebraic norm"},
    {"plane k = (1, i, 0)", Kind::PlaneWave, false, 0, 0, 1,
     with(with(with(plane, 0, Complex{1.0}), 1, Complex{0.0, 1.0}), 2, {}), false, ErrorKind::Invalid,
     "undefined polarization for a null transverse vector"},
    {"plane overflow", Kind::PlaneWave, false, 0, 0, 1, with(plane, 3, Complex{0.0, -3000.0}), false,
     ErrorKind::NonFinite, "non-finite plane-wave field"},
};

// Both the kind and the exact message are compared, so rewording any text means updating the
// table.
TEST(VectorWave, FailuresCarryTheirTexts) {
  for (const FailureCase& c : failure_cases) {
    const Result<WaveVector> got = wave(c.kind, c.singular, c.l, c.m, c.pol, c.arguments, c.helicity);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().kind(), c.error) << c.name;
    EXPECT_EQ(got.error().message(), c.text) << c.name;
  }
}

// The cylindrical M wave never reads k; a singular spherical M wave at x = 0
// fails in its radial function.
TEST(VectorWave, WhatTheMWavesRead) {
  // Regular and singular M waves must both succeed with k = 0.
  EXPECT_TRUE(wave(Kind::CylindricalWave, false, 0, 1, 0, cylinder_k0).ok());
  EXPECT_TRUE(wave(Kind::CylindricalWave, true, 0, -3, 0, cylinder_k0).ok());
  const Result<WaveVector> m = wave(Kind::SphericalWave, true, 2, 1, 0, with(sphere, 0, Complex{}));
  ASSERT_FALSE(m.ok());
  // Only requires the kind not to be NonFinite; the exact text is left to the radial function.
  EXPECT_NE(m.error().kind(), ErrorKind::NonFinite) << message_of(m);
}

}  // namespace
}  // namespace quorix_core::vectorwaves
