// Blocks of layered cylinders: the classical cylinder of scipy, an
// independent parity-basis matching by mpmath, the chiral identities
// (unitarity, mirror symmetries) and the errors in their order.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include "coeffs/mie_cyl/residual.hpp"
#include "mie_cyl_test_util.hpp"

namespace quorix_core::coeffs::mie_cyl {
namespace {

using test::block_of;
using test::Cylinder;
using test::max_abs;
using test::max_difference;
using test::vacuum;

struct ClassicalCase {
  std::int32_t m;
  double k0, radius;
  double epsilon[2];
  double minus_b[2], minus_a[2];
};

// Rows come from the included data table, and the range-for below runs over all of them, so adding
// a row needs no other change.
constexpr ClassicalCase classical_cases[] = {
#include "coeffs/data/mie_cyl_classical.inc"
};

// One row of the reference table. Up to three radii are used (the first `layers` entries), and the
// first layers + 1 rows of materials are used, each as epsilon, mu and kappa in (re, im) pairs.
// The field t holds the expected block in the parity basis as four (re, im) pairs in Block order.
struct ParityCase {
  const char* label;
  std::int32_t m;
  double kz, k0;
  std::size_t layers;
  double radii[3];
  double materials[4][6];
  double t[8];
};

constexpr ParityCase parity_cases[] = {
#include "coeffs/data/mie_cyl_parity.inc"
};

// kz = 0, one homogeneous layer in vacuum: T00 + T01 = -b_m (TM, E along the
// axis), T00 - T01 = -a_m (TE), with T00 = T11 and T01 = T10.
TEST(MieCylCoefficients, MatchTheClassicalCylinder) {
  // Each case is one homogeneous layer with mu 1 and kappa 0 in vacuum. kz = 0 is passed below
  // because the classical coefficients assume normal incidence.
  for (const ClassicalCase& c : classical_cases) {
    const Cylinder cyl{{c.radius}, {{Complex(c.epsilon[0], c.epsilon[1]), Complex(1.0), Complex()}, vacuum()}};
    const Block t = block_of(c.m, cyl, 0.0, c.k0);
    const Complex minus_b(c.minus_b[0], c.minus_b[1]), minus_a(c.minus_a[0], c.minus_a[1]);
    // The tolerance scales with the larger classical coefficient, so it stays relative when both
    // are small at high order.
    const double scale = std::max(numerics::abs(minus_b), numerics::abs(minus_a));
    // A Block is column-major (index row + 2 * column), as mul in parity_of shows. So t[0] is T00,
    // t[1] is T10, t[2] is T01 and t[3] is T11, and t[0] + t[2] is T00 + T01.
    EXPECT_LE(numerics::abs(t[0] + t[2] - minus_b), 1e-13 * scale) << "m = " << c.m << " k0 = " << c.k0;
    EXPECT_LE(numerics::abs(t[0] - t[2] - minus_a), 1e-13 * scale) << "m = " << c.m << " k0 = " << c.k0;
    EXPECT_LE(numerics::abs(t[0] - t[3]), 1e-13 * scale);
    EXPECT_LE(numerics::abs(t[1] - t[2]), 1e-13 * scale);
  }
  // The worked example: m = 1, k0 = 1, radius 1, epsilon 2.25 in vacuum.
  const Block t = block_of(1, {{1.0}, {{Complex(2.25), Complex(1.0), Complex()}, vacuum()}}, 0.0, 1.0);
  // The expected values are near 0.1, so a fixed bound of 1e-14 is about 1e-13 relative.
  EXPECT_LE(numerics::abs(t[0] + t[2] - Complex(-0.018493273264554, 0.134726657007872)), 1e-14);
  EXPECT_LE(numerics::abs(t[0] - t[2] - Complex(-0.059531401428906, 0.236616596359631)), 1e-14);
}

// T_par = U T U, U = [[-1, 1], [1, 1]] / sqrt 2 (rows helicity 0, 1; columns M, N).
Block parity_of(const Block& t) {
  // U squared is [[2, 0], [0, 2]] / 2 = I, so U is its own inverse and U T U is a change of basis
  // in both indices.
  const double h = 1.0 / std::sqrt(2.0);
  const Block u{Complex(-h), Complex(h), Complex(h), Complex(h)};
  // This is a column-major 2x2 product: entry (r, c) at index r + 2c sums a(r, k) b(k, c).
  auto mul = [](const Block& a, const Block& b) {
    return Block{a[0] * b[0] + a[2] * b[1], a[1] * b[0] + a[3] * b[1], a[0] * b[2] + a[2] * b[3],
                 a[1] * b[2] + a[3] * b[3]};
  };
  return mul(mul(u, t), u);
}

TEST(MieCylCoefficients, MatchTheParityBasisMatching) {
  for (const ParityCase& c : parity_cases) {
    Cylinder cyl;
    // Only `layers` radii are copied. The loop below takes layers + 1 materials, the last being
    // the surrounding medium.
    cyl.radii.assign(c.radii, c.radii + c.layers);
    for (std::size_t i = 0; i <= c.layers; ++i) {
      const double* m = c.materials[i];
      cyl.materials.push_back({Complex(m[0], m[1]), Complex(m[2], m[3]), Complex(m[4], m[5])});
    }
    const Block expected{Complex(c.t[0], c.t[1]), Complex(c.t[2], c.t[3]), Complex(c.t[4], c.t[5]),
                         Complex(c.t[6], c.t[7])};
    // The stored values are in the parity basis, so the helicity block is converted before
    // comparing.
    const Block t = parity_of(block_of(c.m, cyl, c.kz, c.k0));
    EXPECT_LE(max_difference(t, expected), 1e-12 * max_abs(expected)) << c.label;
  }
}

// A lossless chiral cylinder in vacuum with |kz| < k0: S = I + 2T is unitary.
TEST(MieCylCoefficients, LosslessChiralScatteringIsUnitary) {
  // Every epsilon, mu and kappa is real, so no layer absorbs. With k0 = 1.3, each kz in the loop
  // (0, 0.45, -0.9) has |kz| < k0, so the outgoing wave in vacuum propagates.
  const Cylinder cyl{{0.6, 1.3},
                     {{Complex(3.0), Complex(1.2), Complex(0.3)}, {Complex(2.0), Complex(1.0), Complex(-0.2)}, vacuum()}};
  for (std::int32_t m : {-4, -1, 0, 2, 7})
    for (double kz : {0.0, 0.45, -0.9}) {
      const Block t = block_of(m, cyl, kz, 1.3);
      // S = I + 2T in the same column-major order: s[0] and s[3] get the added 1.
      const Block s{Complex(1.0) + 2.0 * t[0], 2.0 * t[1], 2.0 * t[2], Complex(1.0) + 2.0 * t[3]};
      for (std::size_t i = 0; i < 2; ++i)
        for (std::size_t j = 0; j < 2; ++j) {
          // Columns i and j of S are (s[2i], s[2i + 1]) and (s[2j], s[2j + 1]). Their conjugate
          // dot product must be the identity entry, which is S^H S = I.
          const Complex dot = numerics::conj(s[2 * i]) * s[2 * j] + numerics::conj(s[1 + 2 * i]) * s[1 + 2 * j];
          EXPECT_LE(numerics::abs(dot - Complex(i == j ? 1.0 : 0.0)), 1e-13) << "m = " << m << " kz = " << kz;
        }
    }
}

// Mirroring every kappa swaps the helicities of order -m; (kz, m) -> (-kz, -m)
// leaves the block unchanged.
TEST(MieCylCoefficients, ObeyTheMirrorSymmetries) {
  const Cylinder cyl = test::layered_chiral();
  Cylinder mirrored = cyl;
  // The sign of kappa flips in every material, the medium included.
  for (Material& m : mirrored.materials) m.kappa = -m.kappa;
  for (std::int32_t m : {-3, 0, 1, 5})
    for (double kz : {0.0, 0.7, -1.9}) {
      const Block t = block_of(m, cyl, kz, 1.2);
      const Block swapped = block_of(-m, mirrored, kz, 1.2);
      // The helicity indices are swapped on both sides: T00 with T11 and T01 with T10.
      const Block reordered{swapped[3], swapped[2], swapped[1], swapped[0]};
      EXPECT_LE(max_difference(t, reordered), 1e-13 * max_abs(t)) << "m = " << m << " kz = " << kz;
      // The second identity uses the unmirrored cylinder with both kz and m negated.
      EXPECT_LE(max_difference(t, block_of(-m, cyl, -kz, 1.2)), 1e-13 * max_abs(t)) << "m = " << m << " kz = " << kz;
    }
}

TEST(MieCylCoefficients, RecordTheInterfaces) {
  const Cylinder cyl = test::layered_chiral();
  // Two radii give two interfaces. The record keeps m, kz and k0 exactly as passed, so the checks
  // below can compare them with ==.
  const MieCylResidual r = test::record_of(2, cyl, 0.4, 1.1);
  ASSERT_EQ(r.interfaces.size(), 2u);
  // Only the inner side of interface 0 touches the core.
  EXPECT_TRUE(r.interfaces[0].inner.core());
  EXPECT_FALSE(r.interfaces[0].outer.core());
  EXPECT_FALSE(r.interfaces[1].inner.core());
  EXPECT_EQ(r.m, 2);
  EXPECT_EQ(r.kz, 0.4);
  EXPECT_EQ(r.k0, 1.1);
  // M_out^-1 M_out = I from the closed-form adjugate.
  for (const Interface& face : r.interfaces) {
    // Both the field matrix and outer_inverse are read as 4x4 column-major (index row + 4 *
    // column).
    const FieldMatrix m = face.outer.matrix(r.m, r.kz);
    for (std::size_t i = 0; i < 4; ++i)
      for (std::size_t j = 0; j < 4; ++j) {
        Complex sum;
        // sum is entry (i, j) of outer_inverse times M.
        for (std::size_t k = 0; k < 4; ++k) sum += face.outer_inverse[i + 4 * k] * m[k + 4 * j];
        EXPECT_LE(numerics::abs(sum - Complex(i == j ? 1.0 : 0.0)), 1e-13);
      }
  }
  // A homogeneous interface (the same material on both sides) leaves T unchanged.
  Cylinder split = cyl;
  // A new radius 0.8 is inserted at index 1, together with a copy of material 1, so that
  // material's layer is split by an interface with the same material on both sides.
  split.radii.insert(split.radii.begin() + 1, 0.8);
  split.materials.insert(split.materials.begin() + 1, split.materials[1]);
  // The split cylinder is compared with the coefficients of the unsplit record made above.
  EXPECT_LE(max_difference(test::block_of(2, split, 0.4, 1.1), r.coefficients), 1e-13 * max_abs(r.coefficients));
}

TEST(MieCylCoefficients, RejectInputsInOrder) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Material glass{Complex(2.25), Complex(1.0), Complex()};
  const Cylinder cyl{{1.0}, {glass, vacuum()}};
  // With radius 100, order 128 stays finite. The same order on radius 1 overflows, as checked
  // after the table.
  const Cylinder wide{{100.0}, {glass, vacuum()}};
  const Cylinder bad_radius{{-1.0}, {glass, vacuum()}};
  // The core index is n = sqrt(2.25 * 1) = 1.5, so kappa = 1.5 equals n and the cylinder hits the
  // cutoff text even at kz = 0.2.
  const Cylinder chiral_cutoff{{1.0}, {{Complex(2.25), Complex(1.0), Complex(1.5)}, vacuum()}};
  struct Case {
    const char* what;
    std::int32_t m;
    const Cylinder* cyl;
    double kz, k0;
    const char* text;  // nullptr: accepted
  };
  const char* args = "require finite kz, positive k0 and |m| <= 128";
  const char* cutoff = "cylindrical cutoff k_rho=0 is not supported";
  // Row order shows which check wins. m = ±128 is accepted and 129 is not. kz = 1.5 equals k0
  // times the core index 1.5, and kz = -1 equals -k0 in vacuum, so both make k_rho zero. A
  // subnormal k0 passes the positivity check yet lands on the cutoff text. |kz| above every k is
  // accepted as evanescent. A negative radius is reported even with k0 = 0, or with m = 200 and kz
  // NaN, so layers are checked before the other arguments.
  const Case cases[] = {
      {"|m| = 128", 128, &wide, 0.3, 1.0, nullptr},
      {"m = -128", -128, &wide, 0.3, 1.0, nullptr},
      {"m = 129", 129, &cyl, 0.3, 1.0, args},
      {"m = -129", -129, &cyl, 0.3, 1.0, args},
      {"m = INT_MIN", std::numeric_limits<std::int32_t>::min(), &cyl, 0.3, 1.0, args},
      {"k0 = 0", 1, &cyl, 0.3, 0.0, args},
      {"k0 < 0", 1, &cyl, 0.3, -1.0, args},
      {"k0 = inf", 1, &cyl, 0.3, inf, args},
      {"k0 = NaN", 1, &cyl, 0.3, nan, args},
      {"kz = inf", 1, &cyl, inf, 1.0, args},
      {"kz = NaN", 1, &cyl, nan, 1.0, args},
      {"kz = k0 n in the core", 1, &cyl, 1.5, 1.0, cutoff},
      {"kz = -k0 in the medium", 0, &cyl, -1.0, 1.0, cutoff},
      {"kappa = n", 1, &chiral_cutoff, 0.2, 1.0, cutoff},
      {"subnormal k0", 1, &cyl, 0.0, 5e-324, cutoff},
      {"|kz| > k", 2, &cyl, 3.0, 1.0, nullptr},
      {"layers before k0", 1, &bad_radius, 0.3, 0.0, material::radii_text},
      {"layers before m", 200, &bad_radius, nan, 1.0, material::radii_text},
  };
  for (const Case& c : cases) {
    auto r = mie_cyl(c.m, c.cyl->radii, c.cyl->materials, c.kz, c.k0);
    if (c.text == nullptr) {
      EXPECT_TRUE(r.ok()) << c.what << ": " << (r.ok() ? "" : r.error().text());
      if (r.ok()) {
        // An accepted input must also yield four finite coefficients.
        EXPECT_TRUE(numerics::all_finite(std::span<const Complex>(r->coefficients))) << c.what;
      }
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.what;
    // Every rejection in the table is of kind Invalid. Only the message tells the checks apart.
    EXPECT_EQ(r.error().kind(), ErrorKind::Invalid) << c.what;
    EXPECT_EQ(r.error().message(), c.text) << c.what;
  }
  // Order 128 on a thin cylinder: the amplitudes overflow and T is not finite.
  auto thin = mie_cyl(128, cyl.radii, cyl.materials, 0.3, 1.0);
  ASSERT_FALSE(thin.ok());
  EXPECT_EQ(thin.error().kind(), ErrorKind::Singular);
  // One radius needs two materials. This call passes one, with k0 = 0, and gets the count text, so
  // the material count is checked before k0.
  auto count = mie_cyl(0, std::vector<double>{1.0}, std::vector<Material>{glass}, 0.0, 0.0);
  ASSERT_FALSE(count.ok());
  EXPECT_EQ(count.error().message(), material::material_count_text);
}

TEST(MieCylCoefficients, PolarRootOfTheRadialWavenumber) {
  struct Case {
    Complex w, root;
  };
  // The root takes the sign of its imaginary part from the input's imaginary part. On the negative
  // real axis the signed zero picks the branch: -4 + 0i gives 2i and -4 - 0i gives -2i.
  const Case cases[] = {
      {Complex(4.0, 0.0), Complex(2.0, 0.0)},
      {Complex(4.0, -0.0), Complex(2.0, -0.0)},
      {Complex(-4.0, 0.0), Complex(0.0, 2.0)},
      {Complex(-4.0, -0.0), Complex(0.0, -2.0)},
      {Complex(0.0, 8.0), Complex(2.0, 2.0)},
      {Complex(-0.0, -8.0), Complex(2.0, -2.0)},
      {Complex(0.0, 0.0), Complex(0.0, 0.0)},
  };
  for (const Case& c : cases) {
    const Complex r = radial_root(c.w);
    // Every expected root is exact in floating point, so equality is exact.
    EXPECT_EQ(r.re, c.root.re);
    EXPECT_EQ(r.im, c.root.im);
    // EXPECT_EQ treats 0.0 and -0.0 as equal, so the sign bit is checked on its own.
    EXPECT_EQ(std::signbit(r.im), std::signbit(c.root.im)) << c.w.re << " " << c.w.im;
  }
  const Complex w(-3.0, 4.0);
  const Complex r = radial_root(w);
  // The root of -3 + 4i is 1 + 2i, since (1 + 2i)^2 = -3 + 4i. The bound is 1e-15 times |w| = 5.
  EXPECT_LE(numerics::abs(r * r - w), 1e-15 * 5.0);
  EXPECT_GT(r.re, 0.0);
}

}  // namespace
}  // namespace quorix_core::coeffs::mie_cyl
