// Layer materials: the derived quantities' tangents against central
// differences, the zero gradient and the 48-byte saved material.
#include <gtest/gtest.h>

#include "coeffs/material.hpp"

namespace quorix_core::coeffs::material {
namespace {

// (n, z) of a material.
std::pair<Complex, Complex> derived(const Material& m) { return {m.refractive_index(), m.impedance()}; }

// Checks the tangents of n and z by central differences with h = 1e-6, for three materials times
// three tangents, to 1e-8 absolute. The kappa tangent passes through unchanged, and a tangent in
// kappa alone must leave dn and dz exactly zero.
TEST(Material, PushforwardMatchesCentralDifferences) {
  const Material materials[] = {{Complex(2.25, 0.3), Complex(1.2, -0.1), Complex(0.1)},
                                {Complex(-3.0, 0.5), Complex(1.0), Complex()},
                                {Complex(0.2, 4.0), Complex(0.7, 0.7), Complex(-0.3, 0.02)}};
  const Material tangents[] = {{Complex(1.0), Complex(), Complex()},
                               {Complex(), Complex(0.0, 1.0), Complex()},
                               {Complex(0.3, -0.7), Complex(-0.2, 0.4), Complex(0.5, 0.5)}};
  const double h = 1e-6;
  for (const Material& m : materials) {
    for (const Material& t : tangents) {
      const MaterialTangent d = Material::pushforward(m, t);
      const Material plus{m.epsilon + h * t.epsilon, m.mu + h * t.mu, m.kappa + h * t.kappa};
      const Material minus{m.epsilon - h * t.epsilon, m.mu - h * t.mu, m.kappa - h * t.kappa};
      const auto [np, zp] = derived(plus);
      const auto [nm, zm] = derived(minus);
      EXPECT_LE(numerics::abs(d.dn - (np - nm) / (2 * h)), 1e-8);
      EXPECT_LE(numerics::abs(d.dz - (zp - zm) / (2 * h)), 1e-8);
      EXPECT_EQ(d.dkappa, t.kappa);
    }
    const MaterialTangent only_kappa = Material::pushforward(m, {Complex(), Complex(), Complex(0.25, -1.0)});
    EXPECT_EQ(only_kappa.dn, Complex(0.0));
    EXPECT_EQ(only_kappa.dz, Complex(0.0));
    EXPECT_EQ(only_kappa.dkappa, Complex(0.25, -1.0));
  }
}

TEST(Material, ZeroGradientHasTheLayerShape) {
  // Three radii take four entries in each material field, one more than the radii.
  const LayerGradient g = LayerGradient::zeros(3);
  EXPECT_EQ(g.radii, std::vector<double>(3, 0.0));
  EXPECT_EQ(g.epsilon, std::vector<Complex>(4));
  EXPECT_EQ(g.mu, std::vector<Complex>(4));
  EXPECT_EQ(g.kappa, std::vector<Complex>(4));
}

// Six f64 as they stand, NaN included; fewer than 48 bytes is the framing error.
TEST(Material, SavedFormIs48Bytes) {
  // Uses negative zero, a NaN, an infinity and the smallest subnormal. Comparing bytes rather than
  // values lets the NaN round trip be checked, since a NaN never equals itself.
  const Material m{Complex(1.5, -0.0), Complex(NAN, 2.0), Complex(INFINITY, 5e-324)};
  saved::Bytes bytes;
  write_material(bytes, m);
  ASSERT_EQ(bytes.size(), 48u);
  saved::Reader reader(bytes);
  auto back = read_material(reader);
  ASSERT_TRUE(back.ok());
  saved::Bytes again;
  write_material(again, *back);
  EXPECT_EQ(again, bytes);
  // Zero remaining shows the reader consumed exactly 48 bytes.
  EXPECT_EQ(reader.remaining(), 0u);
  // Cut to 47 bytes, the read fails with the framing text.
  saved::Reader short_reader(std::span<const std::uint8_t>(bytes.data(), 47));
  auto short_read = read_material(short_reader);
  ASSERT_FALSE(short_read.ok());
  EXPECT_EQ(short_read.error().message(), "invalid native derivative state");
}

}  // namespace
}  // namespace quorix_core::coeffs::material
