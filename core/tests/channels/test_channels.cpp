// Channel records and channel arrays: validation texts, thresholds and the
// coupling rules of single entries.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "channel_test_util.hpp"

namespace quorix_core::channels::test {
namespace {

const double inf = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();

// Every bad channel set must fail with the same text for the sphere and the cylinder arrays.
TEST(Channels, ValidationTexts) {
  EXPECT_EQ(std::string(channels_text).size(), 113u);
  const basis::SwBasis b = sphere_basis(1, {{0.0, 0.0, 0.0}});
  struct Case {
    const char* name;
    Wavenumbers ks;
    std::vector<Transverse> q;
    std::vector<std::uint8_t> pols;
    double measure;
    bool helicity;
    const char* text;
  };
  const Wavenumbers ks{1.0, 1.0};
  // The last case differs from equal ks only by an imaginary 1e-300, yet in the parity basis it
  // still fails.
  const Case cases[] = {
      {"no channels", ks, {}, {}, 1.0, true, channels_text},
      {"count mismatch", ks, {{0.1, 0.2}}, {0, 1}, 1.0, true, channels_text},
      {"non-finite q", ks, {{nan, 0.2}}, {0}, 1.0, true, channels_text},
      {"infinite q", ks, {{0.1, inf}}, {0}, 1.0, true, channels_text},
      {"polarization 2", ks, {{0.1, 0.2}}, {2}, 1.0, true, channels_text},
      {"zero wavenumber", {Complex{0.0, 0.0}, 1.0}, {{0.1, 0.2}}, {0}, 1.0, true, channels_text},
      {"non-finite wavenumber", {1.0, Complex{1.0, nan}}, {{0.1, 0.2}}, {0}, 1.0, true, channels_text},
      {"measure 0", ks, {{0.1, 0.2}}, {0}, 0.0, true, channels_text},
      {"measure -0", ks, {{0.1, 0.2}}, {0}, -0.0, true, channels_text},
      {"negative measure", ks, {{0.1, 0.2}}, {0}, -1.0, true, channels_text},
      {"infinite measure", ks, {{0.1, 0.2}}, {0}, inf, true, channels_text},
      {"chiral parity", {1.0, Complex{1.0, 1e-300}}, {{0.1, 0.2}}, {0}, 1.0, false, parity_text},
  };
  for (const Case& c : cases) {
    auto s = spherical_channels(b, c.ks, c.q, c.pols, c.measure, c.helicity, false);
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_TRUE(error_is(s.error(), ErrorKind::Invalid, c.text)) << c.name;
    auto y = cylindrical_channels(cylinder_basis(0.0, 1, {{0.0, 0.0, 0.0}}), c.ks, c.q, c.pols, c.measure,
                                  c.helicity, false);
    ASSERT_FALSE(y.ok()) << c.name;
    EXPECT_TRUE(error_is(y.error(), ErrorKind::Invalid, c.text)) << c.name;
  }
  // A positive subnormal measure passes; chiral media pass in the helicity basis.
  const std::vector<Transverse> q{{0.1, 0.2}};
  const std::vector<std::uint8_t> pol{0};
  // The smallest positive subnormal counts as a positive measure.
  EXPECT_TRUE(validate_channels(ks, q, pol, true, 5e-324).ok());
  EXPECT_TRUE(spherical_channels(b, {1.0, 1.5}, {{0.1, 0.2}}, {1}, 1.0, true, false).ok());
  // Basis errors pass through unchanged and come first.
  auto empty = spherical_channels(basis::SwBasis{}, ks, {}, {}, 0.0, true, false);
  EXPECT_TRUE(error_is(empty.error(), ErrorKind::Invalid, "basis must be nonempty with finite positions"));
}

TEST(Channels, Thresholds) {
  // kz = 0 exactly: k = 5, q = (3, 4).
  auto s = spherical_channels(sphere_basis(1, {{0.0, 0.0, 0.0}}), {5.0, 5.0}, {{0.5, 0.5}, {3.0, 4.0}}, {0, 0}, 1.0,
                              true, false);
  EXPECT_TRUE(error_is(s.error(), ErrorKind::Invalid, sphere_threshold_text));
  // Basis kz = 3 is used with channel axial component 3.
  const basis::CwBasis cb = cylinder_basis(3.0, 1, {{0.0, 0.0, 0.0}});
  // krho = 0 (and ky = 0) is the cutoff; ky = 0 alone the plane threshold.
  auto cut = cylindrical_channels(cb, {3.0, 3.0}, {{3.0, 0.0}}, {0}, 1.0, true, false);
  EXPECT_TRUE(error_is(cut.error(), ErrorKind::Invalid, cutoff_text));
  // k = 5 gives krho = sqrt(25 - 9) = 4, but ky = sqrt(25 - 9 - 16) = 0, so only the plane
  // threshold is hit.
  auto plane = cylindrical_channels(cb, {5.0, 5.0}, {{3.0, 4.0}}, {0}, 1.0, true, false);
  EXPECT_TRUE(error_is(plane.error(), ErrorKind::Invalid, plane_threshold_text));
  // Non-finite coefficients: an evanescent channel far from the array plane.
  auto far = spherical_channels(sphere_basis(1, {{0.0, 0.0, 400.0}}), {1.0, 1.0}, {{3.0, 0.0}}, {0}, 1.0, true, false);
  EXPECT_TRUE(error_is(far.error(), ErrorKind::NonFinite, sphere_nonfinite_text));
  auto far_cyl = cylindrical_channels(cylinder_basis(0.0, 1, {{0.0, 400.0, 0.0}}), {1.0, 1.0}, {{0.0, 3.0}}, {0}, 1.0,
                                      true, false);
  EXPECT_TRUE(error_is(far_cyl.error(), ErrorKind::NonFinite, cylinder_nonfinite_text));
}

TEST(Channels, NormalIncidence) {
  const basis::SwBasis b = sphere_basis(4, {{0.1, -0.3, 0.2}});
  auto r = spherical_channels(b, {1.3, 1.3}, {{0.0, 0.0}}, {1}, 1.0, true, false);
  ASSERT_TRUE(r.ok());
  const std::size_t n = b.modes.size();
  std::size_t coupled = 0;
  // The rows cover all four blocks, with the mode given by row % n.
  for (std::size_t row = 0; row < 4 * n; ++row) {
    const sw::Mode& mode = b.modes[row % n];
    const Complex v = r->first(row, 0);
    if (mode.m != 1 && mode.m != -1) {
      EXPECT_EQ(v, Complex{}) << row;
    } else if (modulus(v) > 0.0) {
      ++coupled;
    }
  }
  // Positive helicity carries one of m = +-1 per direction and degree.
  EXPECT_EQ(coupled, 4u * 4u);
  // The value channel builds; the jet channel needs the vector held fixed.
  auto value = SphericalChannel<Complex>::create(0, false, {1.3, 0.0}, 0.0, 0.0, 1.0);
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(value->sin_theta, Complex{});
  EXPECT_EQ(value->azimuth, Complex(1.0));
  auto free_jet = SphericalChannel<SphereJet>::create(0, false, {1.3, 0.0}, 0.0, 0.0, 1.0);
  EXPECT_TRUE(error_is(free_jet.error(), ErrorKind::Invalid, normal_incidence_text));
  auto fixed_jet = SphericalChannel<SphereJet>::create(1, true, {1.3, 0.0}, 0.0, 0.0, 1.0);
  ASSERT_TRUE(fixed_jet.ok());
  EXPECT_TRUE(numerics::jet::is_zero(fixed_jet->sin_theta));
}

TEST(Channels, PolarizationCoupling) {
  const double r[3] = {0.1, 0.2, -0.1};
  auto c = SphericalChannel<Complex>::create(0, false, {1.2, 0.0}, 0.4, -0.3, 1.0);
  ASSERT_TRUE(c.ok());
  for (std::uint8_t p = 0; p < 2; ++p)
    for (std::uint8_t sigma = 0; sigma < 2; ++sigma) {
      // Mode (position 0, l = 3, m = -2, sigma) against channel polarization p in the helicity
      // basis. The parity call below uses the same mode.
      const Coupling<Complex> h = c->entry({0, 3, -2, sigma}, p, r, true);
      const Coupling<Complex> parity = c->entry({0, 3, -2, sigma}, p, r, false);
      if (sigma != p) {
        EXPECT_EQ(h.expansion, Complex{});
        EXPECT_EQ(h.radiation, Complex{});
      } else {
        EXPECT_GT(modulus(h.expansion), 0.0);
      }
      EXPECT_GT(modulus(parity.expansion), 0.0);
      EXPECT_GT(modulus(parity.radiation), 0.0);
    }
  // Upward and downward data differ only in kz_signed and cos_theta.
  auto d = SphericalChannel<Complex>::create(1, false, {1.2, 0.0}, 0.4, -0.3, 1.0);
  EXPECT_EQ(d->kz, c->kz);
  EXPECT_EQ(d->kz_signed, -c->kz_signed);
  EXPECT_EQ(d->sin_theta, c->sin_theta);
  EXPECT_EQ(d->azimuth, c->azimuth);
}

TEST(Channels, CylinderAxialMatch) {
  const double kz = 0.7;
  const double r[3] = {0.0, 0.0, 0.0};
  auto c = CylindricalChannel<Complex>::create(0, false, {1.5, 0.0}, kz, 0.3, 1.0);
  ASSERT_TRUE(c.ok());
  // The entry's axial match tolerates a relative difference of 2^-50 but not 2^-46, unlike the
  // exact match of the kernel.
  const double near_kz = kz * (1.0 + 0x1p-50);
  const double far_kz = kz * (1.0 + 0x1p-46);
  EXPECT_GT(modulus(c->entry({0, near_kz, 2, 1}, 1, r).expansion), 0.0);
  EXPECT_EQ(c->entry({0, far_kz, 2, 1}, 1, r).expansion, Complex{});
  EXPECT_EQ(c->entry({0, far_kz, 2, 1}, 1, r).radiation, Complex{});
  // Only the channel's own polarization couples, in either basis.
  EXPECT_EQ(c->entry({0, kz, 2, 0}, 1, r).expansion, Complex{});
  // m = 0: u^0 = v^0 = 1.
  EXPECT_EQ(c->entry({0, kz, 0, 1}, 1, r).expansion, Complex(1.0));
  // Whole columns: a mode of another kz gives zero rows.
  basis::CwBasis b = cylinder_basis(kz, 2, {{0.1, 0.2, 0.3}});
  // The appended mode is the last column, n - 1. Its kz misses the channel, so every block must
  // hold zero in that row.
  b.modes.push_back({0, far_kz, 1, 0});
  auto a = cylindrical_channels(b, {1.5, 1.5}, {{kz, 0.3}}, {0}, 1.0, false, false);
  ASSERT_TRUE(a.ok());
  const std::size_t n = b.modes.size();
  for (std::size_t block = 0; block < 4; ++block) EXPECT_EQ(a->first(block * n + n - 1, 0), Complex{});
}

}  // namespace
}  // namespace quorix_core::channels::test
