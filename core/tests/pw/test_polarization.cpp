/*
 * Checks the polarization module against independent references: closed forms in long double,
 * built either from the algebraic k and k_t or from polar angles, and the algebraic identities a
 * complex basis must keep. It also covers the z-axis convention, invariance when k is scaled to
 * tiny or huge sizes, the kind and text of each failure, and first derivatives (jets) against
 * central differences. The oracle helpers and the small unconjugated vector algebra near the top
 * feed these tests. in_basis builds helicity vectors from the parity pair N (p = 1) and M (p = 0).
 * Where a jet and a plain call are expected to share one computation, values are compared bit for
 * bit with EXPECT_EQ rather than near.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cfenv>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>

#include "pw/polarization.hpp"
#include "pw/pw_test_util.hpp"

namespace quorix_core::pw::polarization {
namespace {

using numerics::jet::Jet;
using test::Cx;
using test::cx;
using test::from_cx;
using test::near;
using test::Random;

constexpr double inf = std::numeric_limits<double>::infinity();
// NaN and infinity feed the failure table and the reach-proof edge cases.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Parity pair in the order in_basis reads it: n is the vector chosen for p = 1 and m the one for p
// = 0.
struct ParityPair {
  Vector n;
  Vector m;
};

// N and M from the algebraic k and k_t in long double.
ParityPair algebraic_oracle(const Vector& k) {
  // Each component is widened to long double complex, so the oracle rounds less than the double
  // code under test. std::sqrt takes the principal root, which fixes the sign of k and k_t for
  // complex and evanescent vectors.
  const Cx kx = cx(k[0]), ky = cx(k[1]), kz = cx(k[2]);
  const Cx kk = std::sqrt(kx * kx + ky * ky + kz * kz);
  const Cx kt = std::sqrt(kx * kx + ky * ky);
  // Angle cosines and sines are written as ratios so they stay defined for complex k. Dividing by
  // kt requires a nonzero transverse part, so only off-axis vectors are passed here, and the axis
  // gets its own test.
  const Cx cp = kx / kt, sp = ky / kt, ct = kz / kk, st = kt / kk;
  const Cx i{0.0L, 1.0L};
  return {{from_cx(-ct * cp), from_cx(-ct * sp), from_cx(st)}, {from_cx(i * sp), from_cx(-i * cp), Complex{}}};
}

// N and M of a real wavevector from its polar angles.
ParityPair angle_oracle(const Vector& k) {
  // Only the real parts are read, so this oracle suits real_wavevectors alone; atan2(k_t, kz) puts
  // theta in [0, pi]. For k = (5, 0, 0), theta = pi/2 and phi = 0, so N is about (0, 0, 1) and M =
  // (0, -i, 0).
  const double theta = std::atan2(std::hypot(k[0].re, k[1].re), k[2].re);
  const double phi = std::atan2(k[1].re, k[0].re);
  return {
      {Complex{-std::cos(theta) * std::cos(phi)}, Complex{-std::cos(theta) * std::sin(phi)}, Complex{std::sin(theta)}},
      {Complex{0.0, std::sin(phi)}, Complex{0.0, -std::cos(phi)}, Complex{}}};
}

// In the parity basis p = 1 gives N and any other p gives M. In the helicity basis s = 2p - 1, so
// p = 1 gives (N + M)/sqrt 2 and p = 0 gives (N - M)/sqrt 2.
Vector in_basis(const ParityPair& v, int p, bool helicity) {
  if (!helicity) return p == 1 ? v.n : v.m;
  const double s = 2.0 * p - 1.0;
  Vector e;
  // The sum and the division by sqrt 2 stay in long double, so the reference is rounded only once,
  // in from_cx.
  for (int c = 0; c < 3; ++c) e[c] = from_cx((cx(v.n[c]) + cx(v.m[c]) * static_cast<long double>(s)) / std::sqrt(2.0L));
  return e;
}

// Multiplies every component by one real factor, used to push components toward underflow and
// overflow without changing direction.
Vector scaled(const Vector& k, double s) { return {k[0] * s, k[1] * s, k[2] * s}; }

// Bilinear and unconjugated, the form in which N.N = 1 and M.M = -1 hold for complex k.
Complex dot(const Vector& a, const Vector& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// Unconjugated cross product, matching dot for complex vectors.
Vector cross(const Vector& a, const Vector& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// Real directions including the x axis (5, 0, 0), the xy plane (1, 1, 0) and kx = 0. Each has a
// nonzero transverse part, so both oracles are defined.
const Vector real_wavevectors[] = {
    {Complex{1.0}, Complex{2.0}, Complex{3.0}}, {Complex{-0.3}, Complex{0.4}, Complex{-2.0}},
    {Complex{5.0}, Complex{0.0}, Complex{0.0}}, {Complex{0.0}, Complex{-1.0}, Complex{0.5}},
    {Complex{1.0}, Complex{1.0}, Complex{0.0}}, {Complex{-2.0}, Complex{-0.5}, Complex{0.25}},
};

// Complex vectors with nonzero k_t. In the evanescent one, k^2 = 2.25 + (1.118 i)^2 = 2.25 -
// 1.2499 ≈ 1.0001, so k is near 1 while kt = 1.5.
const Vector complex_wavevectors[] = {
    {Complex{1.0, 0.2}, Complex{-0.5, 0.1}, Complex{0.7, -0.3}},
    {Complex{0.0, 0.3}, Complex{1.0}, Complex{2.0}},
    {Complex{2.0, 1.0}, Complex{1.0, -0.5}, Complex{0.5, 0.5}},
    // Evanescent: a real transverse part longer than k, kz imaginary.
    {Complex{1.5}, Complex{0.0}, Complex{0.0, 1.118}},
    {Complex{-0.4, 0.05}, Complex{0.9, -0.02}, Complex{-1.3, 0.01}},
};

// Every basis, label and wavevector is compared with an oracle to 1e-14. Real vectors use the
// angle form and complex ones the algebraic form, so the two references check each other's
// conventions.
TEST(Polarization, ParityAndHelicityVectorsMatchTheirClosedForms) {
  for (bool helicity : {false, true}) {
    for (int p : {0, 1}) {
      for (const Vector& k : real_wavevectors) {
        // The label is passed as the uint8_t the API takes; only 0 and 1 appear in this loop.
        Result<Vector> e = polarization(k, static_cast<std::uint8_t>(p), helicity);
        ASSERT_TRUE(e.ok());
        EXPECT_TRUE(near(*e, in_basis(angle_oracle(k), p, helicity), 1e-14));
      }
      for (const Vector& k : complex_wavevectors) {
        Result<Vector> e = polarization(k, static_cast<std::uint8_t>(p), helicity);
        ASSERT_TRUE(e.ok());
        EXPECT_TRUE(near(*e, in_basis(algebraic_oracle(k), p, helicity), 1e-14));
      }
    }
  }
}

// Oracle-free checks on random complex k. k is orthogonal to N and M, N.N = 1, M.M = -1 and M.N =
// 0. Each helicity vector is an eigenvector of i k_hat x with eigenvalue 2p - 1.
TEST(Polarization, ComplexWavevectorsKeepTheAlgebraicIdentities) {
  // Fixed seed, so the 40 trials draw the same wavevectors on every run.
  Random random(11);
  const Complex i{0.0, 1.0};
  for (int trial = 0; trial < 40; ++trial) {
    const Vector k = random.wavevector(0.8);
    Result<Wavenumbers> parts = wavenumbers(k);
    ASSERT_TRUE(parts.ok());
    const Vector n = *polarization(k, 1, false);
    const Vector m = *polarization(k, 0, false);
    EXPECT_TRUE(near(dot(k, n), Complex{}, 1e-14));
    EXPECT_TRUE(near(dot(k, m), Complex{}, 1e-14));
    EXPECT_TRUE(near(dot(n, n), Complex{1.0}, 1e-14));
    EXPECT_TRUE(near(dot(m, m), Complex{-1.0}, 1e-14));
    EXPECT_TRUE(near(dot(m, n), Complex{}, 1e-14));
    // Helicity vectors: i k_hat x e_p = (2p - 1) e_p.
    const Vector k_hat{k[0] / parts->k, k[1] / parts->k, k[2] / parts->k};
    for (int p : {0, 1}) {
      const Vector e = *polarization(k, static_cast<std::uint8_t>(p), true);
      // Applies k_hat x to e_p; the loop below compares i times this rotated vector with e_p
      // scaled by 2p - 1.
      const Vector rotated = cross(k_hat, e);
      const double s = 2.0 * p - 1.0;
      for (int c = 0; c < 3; ++c) EXPECT_TRUE(near(i * rotated[c], e[c] * s, 1e-14));
      EXPECT_TRUE(near(dot(k, e), Complex{}, 1e-14));
    }
  }
}

// On the z axis phi is undefined and the module uses phi = 0, so N = (-kz/k, 0, 0) and M = (0, -i,
// 0). For kz = -3, k = sqrt(9) = 3 and -kz/k = 1. For kz = -1 + 0.1i the principal root is 1 -
// 0.1i, so again -kz/k = 1.
TEST(Polarization, AxisUsesAzimuthZero) {
  struct AxisCase {
    Complex kz;
    double n_x;  // -kz / k
  };
  const AxisCase cases[] = {
      {Complex{2.0}, -1.0}, {Complex{-3.0}, 1.0}, {Complex{2.0, 0.5}, -1.0}, {Complex{-1.0, 0.1}, 1.0}};
  for (const AxisCase& c : cases) {
    const Vector k{Complex{}, Complex{}, c.kz};
    const Vector n = *polarization(k, 1, false);
    const Vector m = *polarization(k, 0, false);
    // The 1e-15 tolerance allows for rounding in -kz/k when kz is complex.
    EXPECT_TRUE(near(n, Vector{Complex{c.n_x}, Complex{}, Complex{}}, 1e-15));
    // EXPECT_EQ treats -0.0 and 0.0 as equal. The signbit checks therefore pin the signed zeros:
    // -0.0 in the real part of the y entry and +0.0 in the real part of the x entry.
    EXPECT_EQ(m, (Vector{Complex{}, Complex{0.0, -1.0}, Complex{}}));
    EXPECT_TRUE(std::signbit(m[1].re));
    EXPECT_FALSE(std::signbit(m[0].re));
    for (int p : {0, 1}) {
      const Vector e = *polarization(k, static_cast<std::uint8_t>(p), true);
      const double s = 2.0 * p - 1.0;
      // On the axis the helicity vectors must equal (N + s M) times helicity_factor bit for bit,
      // with s = 2p - 1.
      EXPECT_EQ(e[0], (n[0] + m[0] * s) * helicity_factor);
      EXPECT_EQ(e[1], (n[1] + m[1] * s) * helicity_factor);
    }
  }
  // The transverse values vanish without error there.
  Result<Transverse> t = transverse_values(Complex{}, Complex{});
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->k_t, Complex{});
  EXPECT_EQ(t->cos_phi, Complex{});
  EXPECT_EQ(t->sin_phi, Complex{});
}

// For components in ordinary range, the wavenumbers and N must equal, bit for bit, the direct
// formulas built from complex_sqrt and ratio, so no rescaling step may alter them.
TEST(Polarization, InRangeComponentsUseTheAlgebraicFormsUnscaled) {
  using numerics::complex_sqrt;
  using numerics::ratio;
  for (const Vector& k : complex_wavevectors) {
    const Wavenumbers parts = *wavenumbers(k);
    const Complex kt = complex_sqrt(k[0] * k[0] + k[1] * k[1]);
    const Complex kk = complex_sqrt(k[0] * k[0] + k[1] * k[1] + k[2] * k[2]);
    EXPECT_EQ(parts.k, kk);
    EXPECT_EQ(parts.k_t, kt);
    EXPECT_EQ(parts.cos_phi, ratio(k[0], kt));
    EXPECT_EQ(parts.sin_phi, ratio(k[1], kt));
    const Vector n = *polarization(k, 1, false);
    EXPECT_EQ(n[2], ratio(kt, kk));
    EXPECT_EQ(n[0], -(ratio(k[2], kk) * ratio(k[0], kt)));
  }
}

// Scaling k by a real factor must leave each polarization vector unchanged and scale k and k_t by
// the same factor. Components of 1e200 and 1e300 have squares that overflow and 1e-200 squares
// underflow, yet every call must succeed.
TEST(Polarization, TinyAndHugeComponentsGiveTheSameVectors) {
  for (double s : {1e-200, 1e200, 1e-310, 1e300}) {
    for (const Vector& k : complex_wavevectors) {
      for (int p : {0, 1}) {
        Result<Vector> big = polarization(scaled(k, s), static_cast<std::uint8_t>(p), true);
        ASSERT_TRUE(big.ok()) << s;
        // 1e-310 is subnormal and carries fewer significant bits, hence the looser 1e-12 tolerance
        // for that scale.
        EXPECT_TRUE(near(*big, *polarization(k, static_cast<std::uint8_t>(p), true), s < 1e-300 ? 1e-12 : 1e-15));
      }
      Result<Wavenumbers> parts = wavenumbers(scaled(k, s));
      ASSERT_TRUE(parts.ok());
      const Wavenumbers plain = *wavenumbers(k);
      // k and k_t are compared only at normal scales; dividing a subnormal result by s would
      // magnify its lost precision.
      if (s >= 1e-300) {
        EXPECT_TRUE(near(parts->k / s, plain.k, 1e-15));
        EXPECT_TRUE(near(parts->k_t / s, plain.k_t, 1e-15));
      }
      EXPECT_TRUE(near(parts->cos_phi, plain.cos_phi, s < 1e-300 ? 1e-12 : 1e-15));
    }
  }
}

// The messages of the polarization module with their kinds and byte lengths.
TEST(Polarization, FailuresCarryTheirKindsAndTexts) {
  // Each case runs one failing call and lists the expected kind, message constant and byte length.
  // The length check makes any change to a message text show up here.
  struct Case {
    const char* name;
    std::function<Error()> run;
    ErrorKind kind;
    const char* text;
    std::size_t bytes;
  };
  // Runs polarization in the parity basis and returns its Error through test::error_of.
  auto pol_error = [](Vector k, std::uint8_t p) { return test::error_of(polarization(k, p, false)); };
  const Complex one{1.0}, i{0.0, 1.0}, zero{};
  // (1, i, 0) has kx^2 + ky^2 = 0, a null transverse vector. (1, 0, i) has k^2 = 1 - 1 = 0, a null
  // norm. The p = 2 cases pair the bad label with a NaN or zero k, so the label must be checked
  // before the wavevector.
  const Case cases[] = {
      {"nan component", [&] { return pol_error({Complex{nan}, one, one}, 0); }, ErrorKind::Invalid,
       nonfinite_wavevector_text, 25},
      {"infinite imaginary part", [&] { return pol_error({one, one, Complex{0.0, inf}}, 1); }, ErrorKind::Invalid,
       nonfinite_wavevector_text, 25},
      {"(1, i, 0)", [&] { return pol_error({one, i, zero}, 0); }, ErrorKind::Invalid, null_transverse_text, 51},
      {"(1, i, 1)", [&] { return pol_error({one, i, one}, 1); }, ErrorKind::Invalid, null_transverse_text, 51},
      {"transverse values of (1, i)", [&] { return test::error_of(transverse_values(one, i)); }, ErrorKind::Invalid,
       null_transverse_text, 51},
      {"(0, 0, 0)", [&] { return pol_error({zero, zero, zero}, 0); }, ErrorKind::Invalid, null_norm_text, 43},
      {"(1, 0, i)", [&] { return pol_error({one, zero, i}, 1); }, ErrorKind::Invalid, null_norm_text, 43},
      {"p = 2 before k", [&] { return pol_error({Complex{nan}, zero, zero}, 2); }, ErrorKind::Invalid, label_text, 27},
      {"derivative form p = 2 before k",
       [&] { return test::error_of(polarization_jet<Jet3>({zero, zero, zero}, 2, true)); }, ErrorKind::Invalid,
       label_text, 27},
      {"derivative on the axis", [&] { return test::error_of(polarization_jet<Jet3>({zero, zero, one}, 0, true)); },
       ErrorKind::Invalid, axis_derivative_text, 90},
      {"direction record on the axis",
       [&] {
         const Vector k{zero, zero, Complex{2.0}};
         // A derivative record built on the axis fails with the same axis-derivative error that
         // polarization_jet gives there.
         return test::error_of(Direction<Jet3>::from_parts(k, *wavenumbers(k)));
       },
       ErrorKind::Invalid, axis_derivative_text, 90},
      {"non-finite position",
       [&] {
         // A NaN imaginary part in the position is reported with position_text, separately from
         // the wavevector checks.
         return test::error_of(field_value({one, zero, zero}, {zero, zero, one}, {zero, Complex{0.0, nan}, zero}));
       },
       ErrorKind::Invalid, position_text, 29},
      {"field overflow",
       [&] {
         // k.r = -800i, so exp(i k.r) = exp(800), beyond the largest double (about exp(709.78)).
         // The field overflows and the kind is NonFinite rather than Invalid.
         return test::error_of(field_value({one, zero, zero}, {zero, zero, Complex{0.0, -800.0}}, {zero, zero, one}));
       },
       ErrorKind::NonFinite, nonfinite_field_text, 27},
  };
  for (const Case& c : cases) {
    // Labels any failing expectation below with the case name.
    SCOPED_TRACE(c.name);
    const Error error = c.run();
    EXPECT_EQ(error.kind(), c.kind);
    EXPECT_EQ(error.message(), c.text);
    EXPECT_EQ(std::strlen(c.text), c.bytes);
  }
}

// Direction<Complex>::create must match wavenumbers exactly and fail on a zero vector with the
// null-norm text. Direction<Jet3> partials must match central differences along random complex
// directions.
TEST(Polarization, DirectionRecordsAgree) {
  const Vector k = complex_wavevectors[0];
  Result<Direction<Complex>> plain = Direction<Complex>::create(k);
  ASSERT_TRUE(plain.ok());
  const Wavenumbers parts = *wavenumbers(k);
  EXPECT_EQ(plain->k, parts.k);
  EXPECT_EQ(plain->k_t, parts.k_t);
  EXPECT_EQ(plain->cos_phi, parts.cos_phi);
  EXPECT_EQ(plain->sin_phi, parts.sin_phi);
  EXPECT_EQ(test::error_of(Direction<Complex>::create({Complex{}, Complex{}, Complex{}})).message(), null_norm_text);

  // Partials against central differences along complex directions.
  Result<Direction<Jet3>> d = Direction<Jet3>::from_parts(k, parts);
  ASSERT_TRUE(d.ok());
  Random random(3);
  // With h = 1e-6 the truncation error is about h^2 = 1e-12 and the rounding error about 1e-16/h =
  // 1e-10, both below the 1e-8 tolerance.
  const double h = 1e-6;
  for (int trial = 0; trial < 4; ++trial) {
    const Vector dir = random.vector();
    const Wavenumbers up = *wavenumbers(test::add(k, dir, h)), down = *wavenumbers(test::add(k, dir, -h));
    // The three tangents are partials with respect to kx, ky and kz. Contracting them with dir
    // gives the directional derivative that the central difference estimates.
    auto directional = [&](const Jet3& j) {
      return j.tangents[0] * dir[0] + j.tangents[1] * dir[1] + j.tangents[2] * dir[2];
    };
    EXPECT_TRUE(near(directional(d->k), (up.k - down.k) / (2 * h), 1e-8));
    EXPECT_TRUE(near(directional(d->k_t), (up.k_t - down.k_t) / (2 * h), 1e-8));
    EXPECT_TRUE(near(directional(d->cos_phi), (up.cos_phi - down.cos_phi) / (2 * h), 1e-8));
    EXPECT_TRUE(near(directional(d->sin_phi), (up.sin_phi - down.sin_phi) / (2 * h), 1e-8));
  }
}

// The first five trials use the fixed complex vectors and the other seven are random. Every label
// and basis is covered, and jet values must equal plain polarization values exactly.
TEST(Polarization, JacobianMatchesCentralDifferences) {
  Random random(5);
  const double h = 1e-6;
  for (int trial = 0; trial < 12; ++trial) {
    const Vector k = trial < 5 ? complex_wavevectors[trial] : random.wavevector(0.5);
    for (bool helicity : {false, true}) {
      for (std::uint8_t p : {0, 1}) {
        Result<VectorJet> jet = polarization_jet<Jet3>(k, p, helicity);
        ASSERT_TRUE(jet.ok());
        const Vector value = *polarization(k, p, helicity);
        // A fresh random direction for each label and basis, so the tangents are probed along
        // several directions per wavevector.
        const Vector dir = random.vector();
        const Vector up = *polarization(test::add(k, dir, h), p, helicity);
        const Vector down = *polarization(test::add(k, dir, -h), p, helicity);
        for (int c = 0; c < 3; ++c) {
          const Jet3& e = (*jet)[c];
          EXPECT_EQ(e.value, value[c]);
          const Complex directional = e.tangents[0] * dir[0] + e.tangents[1] * dir[1] + e.tangents[2] * dir[2];
          EXPECT_TRUE(near(directional, (up[c] - down[c]) / (2 * h), 1e-8)) << trial << " " << c;
        }
      }
    }
  }
}

// Helicity jets must be the N and M jets combined entry by entry with the same constant, so every
// value and tangent matches bit for bit.
TEST(Polarization, HelicityJetsCombineParityJetsEntryByEntry) {
  for (const Vector& k : complex_wavevectors) {
    const VectorJet n = *polarization_jet<Jet3>(k, 1, false);
    const VectorJet m = *polarization_jet<Jet3>(k, 0, false);
    for (std::uint8_t p : {0, 1}) {
      const VectorJet e = *polarization_jet<Jet3>(k, p, true);
      for (int c = 0; c < 3; ++c) {
        // (N + M) and (N - M) times 0.7071067811865476, not 1 / sqrt(2.0).
        const auto combined = [&](Complex a, Complex b) {
          return p == 1 ? (a + b) * 0.7071067811865476 : (a - b) * 0.7071067811865476;
        };
        EXPECT_EQ(e[c].value, combined(n[c].value, m[c].value));
        for (int b = 0; b < 3; ++b) EXPECT_EQ(e[c].tangents[b], combined(n[c].tangents[b], m[c].tangents[b]));
      }
    }
  }
  // The literal constant and 1/sqrt(2.0) differ, so the bitwise comparisons above can tell which
  // one the module multiplies by.
  EXPECT_NE(helicity_factor, 1.0 / std::sqrt(2.0));
}

// Gives each input component a random complex tangent in each of N slots. polarization_from_inputs
// (helicity basis) must then match central differences of polarization along each slot's
// direction, which is the chain rule through the module.
template <std::size_t N>
void check_from_inputs(unsigned seed) {
  Random random(seed);
  const double h = 1e-6;
  for (int trial = 0; trial < 6; ++trial) {
    std::array<Jet<N>, 3> k;
    const Vector value = random.wavevector(0.4);
    for (int c = 0; c < 3; ++c) {
      k[c].value = value[c];
      // Random complex tangents make the slot directions generic, so all three input partials
      // affect each output tangent.
      for (std::size_t n = 0; n < N; ++n) k[c].tangents[n] = random.complex();
    }
    for (std::uint8_t p : {0, 1}) {
      Result<std::array<Jet<N>, 3>> e = polarization_from_inputs<N>(k, p);
      ASSERT_TRUE(e.ok());
      const Vector plain = *polarization(value, p, true);
      for (std::size_t n = 0; n < N; ++n) {
        const Vector dir{k[0].tangents[n], k[1].tangents[n], k[2].tangents[n]};
        const Vector up = *polarization(test::add(value, dir, h), p, true);
        const Vector down = *polarization(test::add(value, dir, -h), p, true);
        for (int c = 0; c < 3; ++c) {
          EXPECT_EQ((*e)[c].value, plain[c]);
          EXPECT_TRUE(near((*e)[c].tangents[n], (up[c] - down[c]) / (2 * h), 1e-8)) << n << " " << c;
        }
      }
    }
  }
}

// Widths 1 and 6 are exercised. Identity seeding of the first three slots must then reproduce
// polarization_jet partials exactly and leave slots 3 to 5 zero.
TEST(Polarization, FromInputsFollowsTheChainRule) {
  check_from_inputs<1>(7);
  check_from_inputs<6>(8);

  // Identity outer jets reproduce the partials in the first three directions.
  const Vector k = complex_wavevectors[2];
  std::array<Jet<6>, 3> identity;
  // Seeds slot c with component c, so the tangents in slot n are the partials with respect to k_n.
  for (std::size_t c = 0; c < 3; ++c) identity[c] = Jet<6>::variable(k[c], c);
  const std::array<Jet<6>, 3> e = *polarization_from_inputs<6>(identity, 1);
  const VectorJet partials = *polarization_jet<Jet3>(k, 1, true);
  for (int c = 0; c < 3; ++c) {
    for (int n = 0; n < 3; ++n) EXPECT_EQ(e[c].tangents[n], partials[c].tangents[n]);
    for (int n = 3; n < 6; ++n) EXPECT_EQ(e[c].tangents[n], Complex{});
  }
}

// Only k[2] carries a value and a tangent (slot 4), and every transverse tangent is zero, so the
// wave stays on the axis. Values must equal the axis polarization and every tangent must be zero,
// with no axis error.
TEST(Polarization, FromInputsKeepsAWaveOnTheAxisUsable) {
  std::array<Jet<6>, 3> k;
  k[2] = Jet<6>::variable(Complex{1.5, 0.1}, 4);
  for (std::uint8_t p : {0, 1}) {
    Result<std::array<Jet<6>, 3>> e = polarization_from_inputs<6>(k, p);
    ASSERT_TRUE(e.ok());
    const Vector axis = *polarization({Complex{}, Complex{}, k[2].value}, p, true);
    for (int c = 0; c < 3; ++c) {
      EXPECT_EQ((*e)[c].value, axis[c]);
      // The value is replaced by zero, so is_zero checks only the tangents.
      EXPECT_TRUE(numerics::jet::is_zero(Jet<6>{Complex{}, (*e)[c].tangents}));
    }
  }
  // A transverse tangent moves the wave off the axis: the derivative is undefined.
  k[0].tangents[1] = Complex{1.0};
  EXPECT_EQ(test::error_of(polarization_from_inputs<6>(k, 0)).message(), axis_derivative_text);
  // The label is checked on the shortcut too.
  k[0].tangents[1] = Complex{};
  EXPECT_EQ(test::error_of(polarization_from_inputs<6>(k, 2)).message(), label_text);
}

// field_value must be e times exp(i k.r) with complex k and r; the reference phase is computed in
// long double.
TEST(Polarization, FieldValueMultipliesByTheComplexPhase) {
  const Vector e = *polarization(complex_wavevectors[0], 1, true);
  const Vector k = complex_wavevectors[0];
  const Vector r{Complex{0.3, -0.2}, Complex{-1.1, 0.05}, Complex{2.0, 0.4}};
  Result<Vector> f = field_value(e, k, r);
  ASSERT_TRUE(f.ok());
  const Cx phase = std::exp(Cx{0.0L, 1.0L} * (cx(k[0]) * cx(r[0]) + cx(k[1]) * cx(r[1]) + cx(k[2]) * cx(r[2])));
  for (int c = 0; c < 3; ++c) EXPECT_TRUE(near((*f)[c], from_cx(cx(e[c]) * phase), 1e-14));

  // A strongly evanescent wave underflows to zeros.
  Result<Vector> damped =
      field_value(e, {Complex{}, Complex{}, Complex{0.0, 1e3}}, {Complex{}, Complex{}, Complex{10.0}});
  // kz = 1000i at z = 10 gives exp(-10000), which underflows. The call still succeeds and every
  // component is an exact zero rather than a NonFinite error.
  ASSERT_TRUE(damped.ok());
  for (const Complex& c : *damped) EXPECT_EQ(c, Complex{});
}

// The reach proof: its bound at the edges (tight cases from the formula),
// and soundness: wherever it holds, field_value succeeds at every corner of
// the box of real points, where |Im k.r| is largest, even with the exponent
// driven up to the bound; it raises no exception flag on the way.
TEST(Polarization, ReachProofIsSoundAndStopsAtItsBound) {
  const Complex one{1.0}, zero{};
  const Vector z_axis_lossy{zero, zero, Complex{0.0, 1.0}};
  // The case table probes just below and just above this largest accepted factor.
  const double big = proof_largest_factor;
  struct Case {
    const char* what;
    Vector e, k;
    std::array<double, 3> reach;
    bool proven;
  };
  // With z_axis_lossy, |Im kz| = 1, so a z reach of 700 gives exponent 700. That is accepted, and
  // the next double above it is refused. An e entry of 8 lowers the allowance by ln 8 ≈ 2.079 to
  // about 697.92, so 697.9 passes and 698.0 does not. An e of 1e-3 still gets the full 700.
  const Case cases[] = {
      {"exponent at 700", {one, zero, zero}, z_axis_lossy, {0.0, 0.0, 700.0}, true},
      {"exponent above 700", {one, zero, zero}, z_axis_lossy, {0.0, 0.0, std::nextafter(700.0, inf)}, false},
      {"small e keeps 700", {Complex{0.0, 1e-3}, zero, zero}, z_axis_lossy, {5.0, 5.0, 700.0}, true},
      {"e of 8 takes ln 8", {zero, Complex{0.0, -8.0}, zero}, z_axis_lossy, {0.0, 0.0, 697.9}, true},
      {"e of 8 above", {zero, Complex{0.0, -8.0}, zero}, z_axis_lossy, {0.0, 0.0, 698.0}, false},
      {"real k, reach 2^500", {one, one, one}, {Complex{big}, Complex{-big}, one}, {big, big, big}, true},
      {"reach above 2^500", {one, zero, zero}, {one, one, one}, {0.0, std::nextafter(big, inf), 0.0}, false},
      {"k above 2^500", {one, zero, zero}, {one, Complex{0.0, 2 * big}, one}, {0.0, 0.0, 0.0}, false},
      {"NaN reach", {one, zero, zero}, {one, one, one}, {0.0, nan, 0.0}, false},
      {"infinite reach", {one, zero, zero}, {one, one, one}, {inf, 0.0, 0.0}, false},
      {"NaN in e", {one, Complex{nan, 0.0}, zero}, {one, one, one}, {1.0, 1.0, 1.0}, false},
      {"infinite e", {one, zero, Complex{0.0, -inf}}, {one, one, one}, {1.0, 1.0, 1.0}, false},
      {"tiny factors", {one, zero, zero}, {Complex{0.0, 1e-300}, one, one}, {1e-300, 0.0, 0.0}, true},
  };
  for (const Case& c : cases) {
    // Flags are cleared per case, so the test below sees only exceptions raised by this call,
    // including on NaN and infinite inputs.
    std::feclearexcept(FE_ALL_EXCEPT);
    EXPECT_EQ(field_value_succeeds_within(c.e, c.k, c.reach), c.proven) << c.what;
    EXPECT_EQ(std::fetestexcept(FE_INVALID | FE_OVERFLOW | FE_UNDERFLOW | FE_DIVBYZERO), 0) << c.what;
  }
  // Just past the proven exponent a corner does fail.
  EXPECT_FALSE(field_value({one, zero, zero}, z_axis_lossy, {zero, zero, Complex{-720.0}}).ok());

  Random rng(105);
  // Counts the trials the proof accepts; the final check requires enough of them for the search to
  // mean something.
  int proven = 0;
  for (int trial = 0; trial < 2000; ++trial) {
    const double scale = std::pow(10.0, rng.real(-3.0, 3.0));
    const Vector e = rng.vector(scale);
    // Every seventh trial also zeroes one imaginary part, giving that axis no contribution to the
    // exponent.
    Vector k = rng.wavevector(trial % 4 == 0 ? 0.0 : 2.0);
    if (trial % 7 == 0) k[trial % 3].im = 0.0;
    // Starts at 1, so an e smaller than 1 still gets the full exponent, as in the small-e case
    // above.
    double largest_e = 1.0;
    for (const Complex& part : e) largest_e = std::max({largest_e, std::fabs(part.re), std::fabs(part.im)});
    // Reaches whose exponent lands within a few ulps either side of the bound.
    std::array<double, 3> reach{rng.real(0.0, 50.0), rng.real(0.0, 50.0), rng.real(0.0, 50.0)};
    double exponent = 0.0;
    // Sum of |Im k_j| times reach_j: the largest |Im k.r| over the box of real positions, reached
    // at a corner.
    for (std::size_t j = 0; j < 3; ++j) exponent += std::fabs(k[j].im) * reach[j];
    if (exponent > 0.0) {
      // Rescales the reach so its exponent equals proof_largest_exponent minus ln(largest_e), then
      // nudges it by a relative amount of order 4e-16. The cases then fall a few ulps on either
      // side of the bound.
      const double stretch = (proof_largest_exponent - std::log(largest_e)) / exponent * (1.0 + 4e-16 * rng.real());
      for (double& r : reach) r *= stretch;
    }
    // Only reaches the proof accepts are checked; refused ones are skipped, since the proof makes
    // no claim about them.
    if (!field_value_succeeds_within(e, k, reach)) continue;
    ++proven;
    for (int corner = 0; corner < 8; ++corner) {
      Vector r;
      // Bit j of corner picks +reach_j or -reach_j, covering all 8 sign combinations.
      for (std::size_t j = 0; j < 3; ++j) r[j] = Complex{(corner >> j & 1) != 0 ? reach[j] : -reach[j]};
      ASSERT_TRUE(field_value(e, k, r).ok()) << "trial " << trial << " corner " << corner;
    }
  }
  // More than 800 of 2000 trials must be proven, so the stretch really places most reaches at the
  // bound rather than past it.
  EXPECT_GT(proven, 800);
}

// A frame made once for (kx, ky) gives the failures of the record made per
// wavevector and its values and partials to rounding, for several kz sharing it.
TEST(Polarization, SharedTransverseFrameGivesThePerVectorJets) {
  // Each (kx, ky) gets one TransverseFrame. Four kz values, labels 0 to 2 and both bases must then
  // give the same success or failure, and the same message, as polarization_jet.
  struct Case {
    Complex kx, ky;
  };
  const Case cases[] = {
      {0.3, -0.4},                                // real, oblique
      {Complex{0.3, 0.2}, Complex{0.1, -0.4}},    // complex
      {-0.35, -0.0},                              // one component, a signed zero
      {0.0, 0.0},                                 // the axis: no derivative
      {Complex{0.5, 0.0}, Complex{0.0, 0.5}},     // null transverse vector
      {3e-201, -1e-201},                          // rescaled squares
  };
  // kz = 0 and kz = infinity, and label 2, make some calls fail, and the frame path must report
  // the same error.
  const Complex kzs[] = {Complex{1.2, 0.1}, Complex{-1.2, -0.1}, Complex{0.0, 0.0}, Complex{INFINITY, 0.0}};
  for (const Case& c : cases) {
    const TransverseFrame frame = TransverseFrame::create(c.kx, c.ky);
    for (const Complex& kz : kzs)
      for (std::uint8_t p = 0; p < 3; ++p)
        for (bool helicity : {true, false}) {
          const Vector k{c.kx, c.ky, kz};
          auto shared = polarization_jet_in_frame(k, p, helicity, frame);
          auto alone = polarization_jet<Jet3>(k, p, helicity);
          // The frame path must succeed exactly when the per-vector path does.
          ASSERT_EQ(shared.ok(), alone.ok());
          if (!alone.ok()) {
            EXPECT_EQ(shared.error().message(), alone.error().message());
            continue;
          }
          // Partials scale as 1 / |k|.
          const double scale = std::max({test::modulus(c.kx), test::modulus(c.ky), test::modulus(kz)});
          for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_TRUE(near((*shared)[i].value, (*alone)[i].value, 1e-15));
            for (std::size_t t = 0; t < 3; ++t)
              EXPECT_TRUE(near((*shared)[i].tangents[t] * scale, (*alone)[i].tangents[t] * scale, 1e-15));
          }
        }
  }
}

}  // namespace
}  // namespace quorix_core::pw::polarization
