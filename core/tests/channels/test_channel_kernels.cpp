// The periodic-to-plane-wave kernels against the radiation rows of channel
// arrays at the origin, and their input rules.
#include <gtest/gtest.h>

#include <cmath>

#include "channel_test_util.hpp"
#include "channels/kernels.hpp"

namespace quorix_core::channels::test {
namespace {

// The same sphere kernel must equal every radiation row of a channel array built at the origin.
// Row (2 + s) * n + i holds mode i, with s = 0 for +kz (upward) and s = 1 for -kz (downward). Both
// signs of the area give the entry of the array built with area 0.9, so only |area| enters.
TEST(ChannelKernels, SphereKernelIsRadiationEntry) {
  const basis::SwBasis b = sphere_basis(5, {{0.0, 0.0, 0.0}});
  const std::size_t n = b.modes.size();
  const Complex k{1.4, 0.2};
  const Transverse q{0.5, -0.7};
  for (bool helicity : {true, false})
    for (std::uint8_t p = 0; p < 2; ++p) {
      auto a = spherical_channels(b, {k, k}, {q}, {p}, 0.9, helicity, false);
      ASSERT_TRUE(a.ok());
      // kz is recomputed here with the same complex square root the array uses, so the kernel sees
      // the identical upward branch.
      const Complex kz = numerics::complex_sqrt(k * k - Complex(q[0] * q[0] + q[1] * q[1]));
      for (std::uint8_t s = 0; s < 2; ++s)
        for (std::size_t i = 0; i < n; ++i) {
          const Complex kzs = s == 0 ? kz : -kz;
          for (double area : {0.9, -0.9}) {
            auto v = sw_periodic_to_pw(b.modes[i], q[0], q[1], kzs, p, helicity, area);
            ASSERT_TRUE(v.ok()) << v.error().message();
            EXPECT_TRUE(near(*v, a->first((2 + s) * n + i, 0), 1e-13)) << int(s) << " " << i;
          }
        }
    }
  // Real kz < 0 is the downward wave.
  auto down = sw_periodic_to_pw({0, 2, 1, 1}, 0.3, 0.4, -1.0, 1, true, 1.0);
  auto a = spherical_channels(sphere_basis(2, {{0.0, 0.0, 0.0}}), {std::sqrt(1.25), std::sqrt(1.25)}, {{0.3, 0.4}},
                              {1}, 1.0, true, false);
  ASSERT_TRUE(down.ok() && a.ok());
  // Row 3 * n2 + 13 is the downward radiation block; with two polarizations inner, l = 1 fills
  // modes 0 to 5 and (2, 1, 1) lands on 12 + 1 = 13.
  const std::size_t n2 = 16, row = 3 * n2 + 13;  // (l, m, sigma) = (2, 1, 1) is mode 13
  EXPECT_TRUE(near(*down, a->first(row, 0), 1e-13));
}

TEST(ChannelKernels, SphereKernelRules) {
  const sw::Mode mode{0, 2, -1, 0};
  // Each call breaks one input rule: polarization 2, complex qx, complex qy, NaN in kz, zero area
  // and infinite area. All six give the same kernel text.
  const Result<Complex> bad[] = {
      sw_periodic_to_pw(mode, 0.3, 0.2, 1.0, 2, true, 1.0),
      sw_periodic_to_pw(mode, Complex{0.3, 0.1}, 0.2, 1.0, 0, true, 1.0),
      sw_periodic_to_pw(mode, 0.3, Complex{0.2, -0.1}, 1.0, 0, true, 1.0),
      sw_periodic_to_pw(mode, 0.3, 0.2, Complex{1.0, std::nan("")}, 0, true, 1.0),
      sw_periodic_to_pw(mode, 0.3, 0.2, 1.0, 0, true, 0.0),
      sw_periodic_to_pw(mode, 0.3, 0.2, 1.0, 0, true, INFINITY),
  };
  for (const auto& r : bad) EXPECT_TRUE(error_is(r.error(), ErrorKind::Invalid, sw_kernel_text));
  // l = 0 is rejected with the mode text rather than the kernel text.
  EXPECT_TRUE(error_is(sw_periodic_to_pw({0, 0, 0, 0}, 0.3, 0.2, 1.0, 0, true, 1.0).error(), ErrorKind::Invalid,
                       "invalid spherical mode"));
  // kz = 0 is the threshold here, with q = (3, 4) on the circle |q| = 5.
  EXPECT_TRUE(error_is(sw_periodic_to_pw(mode, 3.0, 4.0, 0.0, 0, true, 1.0).error(), ErrorKind::Invalid,
                       sphere_threshold_text));
  // Also where k^2 - q^2 would not round to exactly zero.
  EXPECT_TRUE(error_is(sw_periodic_to_pw(mode, 0.3, 0.2, 0.0, 0, true, 1.0).error(), ErrorKind::Invalid,
                       sphere_threshold_text));
  // The check uses the kz argument itself, so kz = 0 fails even with q = 0.
  EXPECT_TRUE(error_is(sw_periodic_to_pw(mode, 0.0, 0.0, 0.0, 0, true, 1.0).error(), ErrorKind::Invalid,
                       sphere_threshold_text));
  // sigma != p in the helicity basis gives zero; the parity basis couples.
  EXPECT_EQ(*sw_periodic_to_pw(mode, 0.3, 0.2, 1.0, 1, true, 1.0), Complex{});
  EXPECT_GT(modulus(*sw_periodic_to_pw(mode, 0.3, 0.2, 1.0, 1, false, 1.0)), 0.0);
}

// The cylinder kernel matches the radiation rows of the array in the same way. Here ky plays the
// role of the signed normal component, and both signs of the period give the entry built with 1.3.
TEST(ChannelKernels, CylinderKernelIsRadiationEntry) {
  const double kz = 0.35;
  const basis::CwBasis b = cylinder_basis(kz, 4, {{0.0, 0.0, 0.0}});
  const std::size_t n = b.modes.size();
  const Complex k{1.4, 0.2};
  const double kx = -0.6;
  for (std::uint8_t p = 0; p < 2; ++p) {
    auto a = cylindrical_channels(b, {k, k}, {{kz, kx}}, {p}, 1.3, true, false);
    ASSERT_TRUE(a.ok());
    // ky = sqrt(k^2 - kz^2 - kx^2) on the same branch the array uses. The downward rows use -ky.
    const Complex ky = numerics::complex_sqrt(k * k - Complex(kz * kz) - Complex(kx * kx));
    for (std::uint8_t s = 0; s < 2; ++s)
      for (std::size_t i = 0; i < n; ++i)
        for (double period : {1.3, -1.3}) {
          auto v = cw_periodic_to_pw(b.modes[i], kx, s == 0 ? ky : -ky, kz, p, period);
          ASSERT_TRUE(v.ok()) << v.error().message();
          EXPECT_TRUE(near(*v, a->first((2 + s) * n + i, 0), 1e-13)) << int(s) << " " << i;
        }
  }
}

TEST(ChannelKernels, CylinderKernelRules) {
  const cw::Mode mode{0, 0.5, 2, 1};
  // One broken rule per call: polarization 2, complex kx, complex kz, an infinite imaginary part
  // in ky, zero period and NaN period.
  const Result<Complex> bad[] = {
      cw_periodic_to_pw(mode, 0.3, 0.2, 0.5, 2, 1.0),
      cw_periodic_to_pw(mode, Complex{0.3, 0.1}, 0.2, 0.5, 1, 1.0),
      cw_periodic_to_pw(mode, 0.3, 0.2, Complex{0.5, 0.1}, 1, 1.0),
      cw_periodic_to_pw(mode, 0.3, Complex{0.2, INFINITY}, 0.5, 1, 1.0),
      cw_periodic_to_pw(mode, 0.3, 0.2, 0.5, 1, 0.0),
      cw_periodic_to_pw(mode, 0.3, 0.2, 0.5, 1, std::nan("")),
  };
  for (const auto& r : bad) EXPECT_TRUE(error_is(r.error(), ErrorKind::Invalid, cw_kernel_text));
  // |m| = 200 exceeds the limit of 128 and gets its own text.
  EXPECT_TRUE(error_is(cw_periodic_to_pw({0, 0.5, 200, 1}, 0.3, 0.2, 0.5, 1, 1.0).error(), ErrorKind::Invalid,
                       "require finite kz, |m| <= 128 and polarization 0 or 1"));
  // Exact axial match and equal polarization, else zero.
  EXPECT_EQ(*cw_periodic_to_pw(mode, 0.3, 0.2, std::nextafter(0.5, 1.0), 1, 1.0), Complex{});
  EXPECT_EQ(*cw_periodic_to_pw(mode, 0.3, 0.2, 0.5, 0, 1.0), Complex{});
  EXPECT_GT(modulus(*cw_periodic_to_pw(mode, 0.3, 0.2, 0.5, 1, 1.0)), 0.0);
  // ky = 0 is the plane threshold.
  EXPECT_TRUE(error_is(cw_periodic_to_pw(mode, 0.3, 0.0, 0.5, 1, 1.0).error(), ErrorKind::Invalid,
                       plane_threshold_text));
  // kx^2 + ky^2 = 0 with ky != 0: v = -i, so 2 (-i)^m / (|d| ky).
  auto null = cw_periodic_to_pw(mode, 1.0, Complex{0.0, 1.0}, 0.5, 1, -2.0);
  ASSERT_TRUE(null.ok());
  EXPECT_TRUE(near(*null, numerics::ratio(Complex{-2.0, 0.0}, Complex{0.0, 2.0}), 1e-15));
}

}  // namespace
}  // namespace quorix_core::channels::test
