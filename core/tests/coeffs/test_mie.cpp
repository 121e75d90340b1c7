// Mie coefficients of layered spheres: the mpmath table, the Bohren-Huffman
// parity coefficients, the symmetries of T and the errors in their order.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string_view>

#include "coeffs/mie/residual.hpp"
#include "mie_test_util.hpp"
#include "special/bessel_radial.hpp"

namespace quorix_core::coeffs::mie {
namespace {

using test::max_abs;
using test::max_difference;
using test::mie_cases;
using test::Sphere;
using test::sphere_of;
using test::vacuum;

Block mie_of(std::uint32_t l, const Sphere& s) {
  auto r = mie(l, s.sizes, s.materials);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
  return r.ok() ? r->first : Block{};
}

// The whole table to 1e-13 of the largest |T(p, q)|, and here also entry by
// entry to 1e-13 of each entry: that holds down to the helicity-mixing entries
// of the chiral embedding, nine orders below the diagonal at l = 128, x = 20.
//
// Where it ends: the chiral core under a chiral shell at l = 128, x = 100.
// The core's waves are evanescent there, and the regular amplitudes S_1 it
// leaves in the shell are, column by column, parallel to 3e-5; T = B A^-1
// loses about 3e4 units of rounding to that near-dependence (2e-11 of max |T|,
// T(1, 0) 1e-10 of itself). Carrying correctly rounded transfer matrices
// through the same recursion in doubles already errs by 2e-12 of max |T|.
bool ill_conditioned(const test::MieCase& c) {
  return std::string_view(c.label) == "chiral layers" && c.l == 128 && c.sizes[c.layers - 1] == 100.0;
}

TEST(MieCoefficients, MatchTheMpmathTable) {
  double worst = 0.0;
  const char* worst_label = "";
  for (const auto& c : mie_cases) {
    const Block t = mie_of(c.l, sphere_of(c));
    const Block expected = test::expected_of(c);
    const double error = max_difference(t, expected) / max_abs(expected);
    if (ill_conditioned(c)) {
      EXPECT_LE(error, 5e-11) << c.label;
      continue;
    }
    EXPECT_LE(error, 1e-13) << c.label << " l = " << c.l << " x = " << c.sizes[c.layers - 1];
    for (std::size_t k = 0; k < 4; ++k)
      EXPECT_LE(numerics::abs(t[k] - expected[k]), 1e-13 * numerics::abs(expected[k]))
          << c.label << " l = " << c.l << " x = " << c.sizes[c.layers - 1] << " entry " << k;
    if (error > worst) {
      worst = error;
      worst_label = c.label;
    }
  }
  std::printf("largest error relative to max |T|: %.3g (%s)\n", worst, worst_label);
}

// Bohren-Huffman's a_1, b_1 of a homogeneous sphere, m = sqrt(epsilon):
// T(0, 0) + T(0, 1) = -a_l (N waves), T(0, 0) - T(0, 1) = -b_l (M waves).
TEST(MieCoefficients, GiveTheParityCoefficientsOfAHomogeneousSphere) {
  const Complex m(1.5, 0.1);
  const Sphere s{{1.3}, {{m * m, Complex(1.0), Complex()}, vacuum()}};
  const Block t = mie_of(1, s);
  const Complex minus_a(-0.17713263709979817, 0.28916967316826553);
  const Complex minus_b(-0.044933897785111716, 0.098129800016435569);
  EXPECT_LE(numerics::abs(t[0] + t[2] - minus_a), 1e-15);
  EXPECT_LE(numerics::abs(t[0] - t[2] - minus_b), 1e-15);
}

bool chiral(const test::MieCase& c) {
  for (std::size_t i = 0; i <= c.layers; ++i)
    if (c.materials[i][4] != 0.0 || c.materials[i][5] != 0.0) return true;
  return false;
}

// Achiral layers: T(0, 0) = T(1, 1) and T(0, 1) = T(1, 0). Flipping every
// kappa swaps the helicities: T'(p, q) = T(1 - p, 1 - q).
TEST(MieCoefficients, HoldTheHelicitySymmetries) {
  for (const auto& c : mie_cases) {
    Sphere s = sphere_of(c);
    const Block t = mie_of(c.l, s);
    const double scale = max_abs(t);
    if (!chiral(c)) {
      EXPECT_LE(numerics::abs(t[0] - t[3]), 2e-15 * scale) << c.label << " l = " << c.l;
      EXPECT_LE(numerics::abs(t[1] - t[2]), 2e-15 * scale) << c.label << " l = " << c.l;
      continue;
    }
    for (Material& m : s.materials) m.kappa = -m.kappa;
    const Block mirrored = mie_of(c.l, s);
    const Block swapped{t[3], t[2], t[1], t[0]};
    EXPECT_LE(max_difference(mirrored, swapped), 1e-13 * scale) << c.label << " l = " << c.l;
  }
}

// Equal epsilon and mu everywhere (impedance 1): no helicity coupling at all.
TEST(MieCoefficients, DoNotCoupleHelicitiesAtEqualImpedance) {
  const Complex e0(2.0, 0.1), e1(1.5, 0.0), e2(1.2, 0.0);
  const Sphere s{{0.7, 2.5}, {{e0, e0, Complex(0.3, 0.01)}, {e1, e1, Complex(-0.2)}, {e2, e2, Complex(0.05)}}};
  for (std::uint32_t l : {1u, 4u, 30u}) {
    const Block t = mie_of(l, s);
    EXPECT_EQ(t[1], Complex(0.0)) << l;
    EXPECT_EQ(t[2], Complex(0.0)) << l;
    EXPECT_GT(max_abs(t), 0.0);
  }
}

// A sphere of the embedding material scatters nothing, and an interface
// between equal materials leaves T as it is.
TEST(MieCoefficients, IgnoreInterfacesBetweenEqualMaterials) {
  const Material medium{Complex(1.7, 0.02), Complex(1.1), Complex(0.04)};
  const Material core{Complex(3.0, 0.2), Complex(1.0), Complex(0.1)};
  for (std::uint32_t l : {1u, 2u, 10u, 40u}) {
    for (double x : {0.5, 3.0, 20.0, 80.0}) {
      const Block empty = mie_of(l, Sphere{{x}, {medium, medium}});
      EXPECT_LE(max_abs(empty), 1e-15) << l << " " << x;
      const Block one = mie_of(l, Sphere{{0.5 * x, x}, {core, medium, medium}});
      const Block split = mie_of(l, Sphere{{0.3 * x, 0.5 * x, x}, {core, core, medium, medium}});
      EXPECT_LE(max_difference(one, split), 1e-14 * max_abs(one)) << l << " " << x;
    }
  }
}

// High degree, small size: h_l(x) h_l(1.5 x) overflows, so the core's
// outgoing columns of M are not finite, while |T| ~ x^(2l+1) / ((2l+1)!!)^2 is
// tiny or rounds to 0. The mpmath values (0 where below the smallest normal
// double) hold to 1e-12 of each entry.
struct SmallSphereCase {
  std::uint32_t l;
  double x;
  double minus_a[2];
  double minus_b[2];
};

constexpr SmallSphereCase small_sphere_cases[] = {
#include "coeffs/data/mie_small.inc"
};

TEST(MieCoefficients, StayFiniteAtHighDegreeAndSmallSize) {
  const Material glass{Complex(2.25), Complex(1.0), Complex()};
  constexpr double smallest = std::numeric_limits<double>::min();
  for (const SmallSphereCase& c : small_sphere_cases) {
    const Block t = mie_of(c.l, Sphere{{c.x}, {glass, vacuum()}});
    const Complex minus_a(c.minus_a[0], c.minus_a[1]), minus_b(c.minus_b[0], c.minus_b[1]);
    EXPECT_LE(numerics::abs(t[0] + t[2] - minus_a), 1e-12 * numerics::abs(minus_a) + smallest) << c.l << " " << c.x;
    EXPECT_LE(numerics::abs(t[0] - t[2] - minus_b), 1e-12 * numerics::abs(minus_b) + smallest) << c.l << " " << c.x;
    EXPECT_EQ(t[0], t[3]);
    EXPECT_EQ(t[1], t[2]);
  }
  // A core of the shell's material changes nothing, also where its outgoing
  // columns overflow.
  for (std::uint32_t l : {100u, 128u}) {
    const Block one = mie_of(l, Sphere{{12.0}, {glass, vacuum()}});
    const Block split = mie_of(l, Sphere{{1.0, 12.0}, {glass, glass, vacuum()}});
    ASSERT_GT(max_abs(one), 0.0);
    EXPECT_LE(max_difference(one, split), 1e-13 * max_abs(one)) << l;
  }
}

// Without losses S = I + 2T is unitary; in a chiral embedding the helicity
// wavenumbers k_p = n -/+ kappa weight it: diag(1/k_p) (I + 2T) diag(k_q).
TEST(MieCoefficients, ConserveEnergyWithoutLosses) {
  const Material shell{Complex(2.1), Complex(1.2), Complex(0.15)};
  const Material core{Complex(4.0), Complex(0.8), Complex(-0.3)};
  const Material achiral{Complex(1.44), Complex(1.0), Complex()};
  const Material chiral_medium{Complex(1.5), Complex(1.1), Complex(0.1)};
  for (const Material& medium : {achiral, chiral_medium}) {
    const Complex n = medium.refractive_index();
    const Complex k[2] = {n - medium.kappa, n + medium.kappa};
    for (std::uint32_t l : {1u, 3u, 12u}) {
      for (double x : {0.8, 5.0, 30.0}) {
        const Block t = mie_of(l, Sphere{{0.6 * x, x}, {core, shell, medium}});
        Block s;
        for (std::size_t q = 0; q < 2; ++q)
          for (std::size_t p = 0; p < 2; ++p)
            s[p + 2 * q] = (Complex(p == q ? 1.0 : 0.0) + 2.0 * t[p + 2 * q]) * k[q] / k[p];
        for (std::size_t i = 0; i < 2; ++i)
          for (std::size_t j = 0; j < 2; ++j) {
            Complex g = numerics::conj(s[2 * i]) * s[2 * j] + numerics::conj(s[1 + 2 * i]) * s[1 + 2 * j];
            EXPECT_LE(numerics::abs(g - Complex(i == j ? 1.0 : 0.0)), 1e-13) << l << " " << x;
          }
      }
    }
  }
}

struct ErrorCase {
  const char* what;
  std::uint32_t l;
  std::vector<double> sizes;
  std::vector<Material> materials;
  const char* text;  // nullptr: Singular
};

// The checks in their order, each with its fixed text.
TEST(MieCoefficients, RejectBadInputInOrder) {
  const Material glass{Complex(2.25), Complex(1.0), Complex()};
  const Material air = vacuum();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const char* degree = "require 1 <= l <= 128";
  const char* count = "require one more material than radii";
  const char* radii = "radii and size parameters must be finite, positive and strictly increasing";
  const char* material = "require finite materials with nonzero epsilon and mu";
  const ErrorCase cases[] = {
      {"l = 0", 0, {1.0}, {glass, air}, degree},
      {"l = 129", 129, {1.0}, {glass, air}, degree},
      {"l = 2^32 - 1", 0xFFFFFFFFu, {}, {}, degree},
      {"degree before count", 0, {}, {air}, degree},
      {"no radius", 1, {}, {air}, count},
      {"no radius, no material", 1, {}, {}, count},
      {"one material", 1, {1.0}, {glass}, count},
      {"three materials", 1, {1.0}, {glass, glass, air}, count},
      {"count before radii", 1, {nan}, {air}, count},
      {"equal radii", 1, {1.0, 1.0}, {glass, glass, air}, radii},
      {"decreasing radii", 1, {1.0, 0.5}, {glass, glass, air}, radii},
      {"negative zero", 1, {-0.0}, {glass, air}, radii},
      {"zero", 1, {0.0}, {glass, air}, radii},
      {"negative", 1, {-1.0}, {glass, air}, radii},
      {"NaN", 1, {nan}, {glass, air}, radii},
      {"infinite", 1, {0.5, INFINITY}, {glass, glass, air}, radii},
      {"radii before materials", 1, {nan}, {{Complex(0.0), Complex(1.0), Complex()}, air}, radii},
      {"epsilon 0", 1, {1.0}, {{Complex(0.0), Complex(1.0), Complex()}, air}, material},
      {"epsilon 1e-170", 1, {1.0}, {glass, {Complex(1e-170), Complex(1.0), Complex()}}, material},
      {"mu 0", 1, {1.0}, {{Complex(2.0), Complex(0.0, -0.0), Complex()}, air}, material},
      {"NaN kappa", 1, {1.0}, {glass, {Complex(1.0), Complex(1.0), Complex(0.0, nan)}}, material},
      {"infinite epsilon", 1, {1.0}, {{Complex(INFINITY), Complex(1.0), Complex()}, air}, material},
      {"kappa = n", 2, {1.0}, {{Complex(2.25), Complex(1.0), Complex(1.5)}, air}, "outgoing spherical waves are singular at zero"},
      {"kappa = -n outside", 2, {1.0}, {glass, {Complex(1.0), Complex(1.0), Complex(-1.0)}},
       "outgoing spherical waves are singular at zero"},
      {"argument overflow", 1, {1e300}, {{Complex(1e300), Complex(1e300), Complex()}, air},
       "require finite argument and 0 <= l <= 256"},
      // z = sqrt(mu / epsilon) underflows to 0, rho and so A are NaN.
      {"zero impedance", 1, {1.0}, {{Complex(1e160), Complex(1e-160), Complex()}, air}, nullptr},
  };
  for (const ErrorCase& c : cases) {
    auto r = mie(c.l, c.sizes, c.materials);
    ASSERT_FALSE(r.ok()) << c.what;
    if (c.text == nullptr) {
      EXPECT_EQ(r.error().kind(), ErrorKind::Singular) << c.what << ": " << r.error().text();
    } else {
      EXPECT_EQ(r.error().kind(), ErrorKind::Invalid) << c.what;
      EXPECT_EQ(r.error().message(), c.text) << c.what;
    }
  }
  // Passing edges: l = 1 and 128, kappa = 0, a subnormal size parameter.
  EXPECT_TRUE(mie(128, std::vector<double>{30.0}, std::vector<Material>{glass, air}).ok());
  EXPECT_TRUE(material::validate_layers(std::vector<double>{5e-324}, std::vector<Material>{glass, air}).ok());
}

}  // namespace
}  // namespace quorix_core::coeffs::mie
