// Cylindrical-to-spherical amplitudes against mpmath, and the element checks.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "cw/to_sw.hpp"
#include "cw_test_util.hpp"

namespace quorix_core::cw::testing {
namespace {

// One row of the included reference table: spherical label (l, m, q), cylindrical polarization p,
// basis choice, kz, wavenumber k and the expected amplitude.
struct CoefficientCase {
  std::uint32_t l;
  std::int32_t m;
  std::uint8_t q, p;
  bool helicity;
  double kz;
  Complex k, value;
};

#include "cw/data/cw_to_sw_table.inc"

using to_sw::CylindricalLabel;
using to_sw::SphericalLabel;

TEST(CwToSw, CoefficientMatchesMpmathTable) {
  for (const CoefficientCase& c : coefficient_cases) {
    SCOPED_TRACE("l=" + std::to_string(c.l) + " m=" + std::to_string(c.m) + " kz=" + std::to_string(c.kz));
    const Complex a = to_sw::coefficient({c.l, c.m, c.q}, c.p, c.helicity, c.kz, c.k);
    EXPECT_LE(relative(a, c.value, abs(c.value)), 1e-13) << a.re << " " << a.im;
    // Passing m for both labels makes the orders match, so the element must reproduce coefficient
    // bit for bit.
    Result<Complex> element = to_sw::to_sw({c.l, c.m, c.q}, {c.kz, c.m, c.p}, c.helicity, c.k);
    ASSERT_TRUE(element.ok());
    EXPECT_TRUE(same_bits(*element, a));
  }
}

TEST(CwToSw, EvanescentSineIsPositiveImaginary) {
  // kz = 2.5 > k = 1.5: sin theta = +4i/3, so a(2, 2, 0) = 3.52295759787201 i.
  const Complex a = to_sw::coefficient({2, 2, 0}, 0, true, 2.5, {1.5, 0.0});
  // The real part must be exactly zero, not merely small, showing the evanescent sine is taken as
  // a pure imaginary root.
  EXPECT_EQ(a.re, 0.0);
  EXPECT_NEAR(a.im, 3.52295759787201, 1e-13);
}

TEST(CwToSw, ElementSelectionRules) {
  const Complex k{1.5, 0.2};
  // Unequal orders couple to nothing.
  EXPECT_TRUE(same_bits(*to_sw::to_sw({3, 1, 0}, {0.6, 2, 0}, true, k), Complex{}));
  EXPECT_TRUE(same_bits(*to_sw::to_sw({3, 1, 0}, {0.6, 2, 0}, false, k), Complex{}));
  // Helicity: only equal polarizations; parity: both pairs in general.
  EXPECT_TRUE(same_bits(*to_sw::to_sw({3, 1, 1}, {0.6, 1, 0}, true, k), Complex{}));
  // In the parity basis, polarization 1 couples to 0 and 0 couples to 0, each here with modulus
  // above 0.1.
  EXPECT_GT(abs(*to_sw::to_sw({3, 1, 1}, {0.6, 1, 0}, false, k)), 0.1);
  EXPECT_GT(abs(*to_sw::to_sw({3, 1, 0}, {0.6, 1, 0}, false, k)), 0.1);
  // kz = k is the finite limit sin theta = 0.
  Result<Complex> cutoff = to_sw::to_sw({2, 1, 0}, {1.5, 1, 0}, true, {1.5, 0.0});
  ASSERT_TRUE(cutoff.ok());
  EXPECT_TRUE(numerics::is_finite(*cutoff));
}

TEST(CwToSw, ElementErrorsInOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::string spherical = "invalid spherical mode";
  const std::string cylindrical = "require finite kz, |m| <= 128 and polarization 0 or 1";
  const std::string wavenumber = "finite nonzero wavenumber required";
  struct Case {
    SphericalLabel s;
    CylindricalLabel c;
    Complex k;
    std::string text;
  };
  // Rows follow check order. An invalid spherical label wins even with NaN kz and zero k, and an
  // invalid cylindrical label wins over a zero k; only valid labels reach the wavenumber check. l
  // = 0, l = 129, |m| > l, q = 2 and an INT32_MIN order are all spherical failures, and -0 counts
  // as zero.
  const Case cases[] = {
      {{0, 0, 0}, {0.5, 0, 0}, {1.0, 0.0}, spherical},
      {{2, 3, 0}, {0.5, 3, 0}, {1.0, 0.0}, spherical},
      {{2, -3, 0}, {0.5, -3, 0}, {1.0, 0.0}, spherical},
      {{129, 0, 0}, {0.5, 0, 0}, {1.0, 0.0}, spherical},
      {{2, 1, 2}, {0.5, 1, 0}, {1.0, 0.0}, spherical},
      {{2, std::numeric_limits<std::int32_t>::min(), 0}, {0.5, 0, 0}, {1.0, 0.0}, spherical},
      {{0, 0, 0}, {nan, 0, 0}, {0.0, 0.0}, spherical},
      {{2, 1, 0}, {nan, 1, 0}, {1.0, 0.0}, cylindrical},
      {{2, 1, 0}, {inf, 1, 0}, {1.0, 0.0}, cylindrical},
      {{2, 1, 0}, {0.5, 129, 0}, {1.0, 0.0}, cylindrical},
      {{2, 1, 0}, {0.5, -129, 0}, {1.0, 0.0}, cylindrical},
      {{2, 1, 0}, {0.5, 1, 2}, {1.0, 0.0}, cylindrical},
      {{2, 1, 0}, {0.5, 1, 2}, {0.0, 0.0}, cylindrical},
      {{2, 1, 0}, {0.5, 1, 0}, {0.0, 0.0}, wavenumber},
      {{2, 1, 0}, {0.5, 1, 0}, {-0.0, -0.0}, wavenumber},
      {{2, 1, 0}, {0.5, 1, 0}, {nan, 1.0}, wavenumber},
      {{2, 1, 0}, {0.5, 1, 0}, {1.0, inf}, wavenumber},
  };
  for (const Case& c : cases) {
    // Helicity and parity must report the same error for every row.
    for (const bool helicity : {true, false}) {
      EXPECT_EQ(message_of(to_sw::to_sw(c.s, c.c, helicity, c.k)), c.text)
          << "l=" << c.s.l << " m=" << c.s.m << " mu=" << c.c.m;
    }
  }
}

}  // namespace
}  // namespace quorix_core::cw::testing
