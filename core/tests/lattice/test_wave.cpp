/*
 * Checks wave::solid_jet and wave::azimuthal on jets, which carry a value plus tangent slots.
 * solid_jet must reproduce special::harmonics::solid with SolidOrder::first, its tangents being
 * the gradient chained through the argument tangents. azimuthal must form x + i y or x - i y by
 * the sign of m.
 */
#include <gtest/gtest.h>

#include "lattice/wave.hpp"

namespace quorix_core::lattice {
namespace {

using numerics::jet::Jet;

// Seeds x, y and z as variables in tangent slots 0, 1 and 2, so a result's tangents are its
// partial derivatives.
std::array<Jet<3>, 3> unit_vectors(Complex x, Complex y, Complex z) {
  return {Jet<3>::variable(x, 0), Jet<3>::variable(y, 1), Jet<3>::variable(z, 2)};
}

TEST(LatticeWave, SolidJetTangentsAreTheGradientAlongTheArgumentTangents) {
  for (auto [l, m] : {std::pair{1u, 0}, {1u, 1}, {3u, -2}, {6u, 5}}) {
    const std::array<double, 3> p{0.3, -0.7, 0.5};
    const auto h = special::harmonics::solid(static_cast<std::int32_t>(l), m, p, special::harmonics::SolidOrder::first);
    // With unit seeds the chain rule reduces to the gradient itself, so each tangent must equal
    // the matching gradient component exactly.
    const Jet<3> s = wave::solid_jet<3>(l, m, unit_vectors(p[0], p[1], p[2]));
    EXPECT_EQ(s.value, h.value);
    for (std::size_t c = 0; c < 3; ++c) EXPECT_EQ(s.tangents[c], h.gradient[c]) << l << " " << m << " " << c;
  }
  // (1, 0, 0) with dx = 1 in slot s: the tangent is R_x there.
  std::array<Jet<6>, 3> v{Jet<6>::variable({1.0, 0.0}, 4), Jet<6>::constant({0.0, 0.0}), Jet<6>::constant({0.0, 0.0})};
  const Jet<6> s = wave::solid_jet<6>(2, 1, v);
  const auto h = special::harmonics::solid(2, 1, {1.0, 0.0, 0.0}, special::harmonics::SolidOrder::first);
  EXPECT_EQ(s.tangents[4], h.gradient[0]);
  EXPECT_EQ(s.tangents[0], Complex{});
}

TEST(LatticeWave, SolidJetOfAnOrderAboveTheDegreeIsZero) {
  // Order -3 has modulus above degree 2, so the value and every tangent must be zero.
  const Jet<3> s = wave::solid_jet<3>(2, -3, unit_vectors(0.3, 0.4, 0.5));
  EXPECT_TRUE(numerics::jet::is_zero(s));
}

TEST(LatticeWave, SolidJetIgnoresImaginaryPartsOfTheValuesButNotOfTheTangents) {
  std::array<Jet<3>, 3> v = unit_vectors({0.3, 5.0}, {0.4, -2.0}, {0.5, 1.0});
  v[0].tangents[1] = {0.0, 2.0};
  // The imaginary parts 5, -2 and 1 of the values are dropped, so the value matches the harmonic
  // at the real point; the 2i in x's slot-1 tangent still enters, giving slot 1 the sum grad_x *
  // 2i + grad_y * 1.
  const Jet<3> s = wave::solid_jet<3>(3, 1, v);
  const auto h = special::harmonics::solid(3, 1, {0.3, 0.4, 0.5}, special::harmonics::SolidOrder::first);
  EXPECT_EQ(s.value, h.value);
  EXPECT_EQ(s.tangents[1], (Complex{} + h.gradient[0] * Complex{0.0, 2.0}) + h.gradient[1]);
}

TEST(LatticeWave, AzimuthalIsXPlusOrMinusIY) {
  const Jet<3> x = Jet<3>::constant({3.0, 0.0});
  const Jet<3> y = Jet<3>::variable({4.0, 0.0}, 2);
  for (auto [m, sign] : {std::pair{2, 1.0}, {0, 1.0}, {-2, -1.0}, {-1, -1.0}}) {
    // m >= 0, including m = 0, gives sign +1 and m < 0 gives -1: with x = 3 and y = 4 the value is
    // 3 + 4i or 3 - 4i, and y's slot-2 tangent is +i or -i.
    const Jet<3> w = wave::azimuthal<3>(x, y, m);
    EXPECT_EQ(w.value, (Complex{3.0, 4.0 * sign})) << m;
    EXPECT_EQ(w.tangents[2], (Complex{0.0, sign})) << m;
    EXPECT_EQ(w.tangents[0], Complex{}) << m;
  }
  // Complex values are kept: (1 + 2i) + i (3 - i) = 2 + 5i.
  const Jet<3> w = wave::azimuthal<3>(Jet<3>::variable({1.0, 2.0}, 0), Jet<3>::variable({3.0, -1.0}, 1), 1);
  EXPECT_EQ(w.value, (Complex{2.0, 5.0}));
  EXPECT_EQ(w.tangents[0], (Complex{1.0, 0.0}));
  EXPECT_EQ(w.tangents[1], (Complex{0.0, 1.0}));
}

}  // namespace
}  // namespace quorix_core::lattice
