/*
 * Checks the plane-wave expansion into spherical and cylindrical multipole bases. Single
 * amplitudes (`to_sw`, `to_cw`) are compared with a reference table and with analytic identities:
 * normalisation, axis coupling, the Jacobi-Anger sum. The `expansion` matrix is checked against
 * those single amplitudes times the positional phase. Errors are checked for a fixed order of
 * precedence, so each message names the first violated rule. The residual's `pushforward` is
 * compared with central differences and `pullback` with its adjoint. Finally, values, tangents and
 * gradients must be bitwise equal on one and four threads, with the lowest failing column
 * reported.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "pw/expand.hpp"
#include "pw/pw_test_util.hpp"
#include "threads/support.hpp"

namespace quorix_core::pw::expand {
namespace {

using quorix_core::testing::ScopedRequest;
using test::error_of;
using test::near;
using test::Random;

// NaN and infinity build non-finite inputs; i_unit lets exact powers of i be compared bit for bit.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr Complex i_unit{0.0, 1.0};

// One reference row: the wavevector as re/im pairs for x, y and z, then the mode (l, m, q), the
// plane-wave polarization p, the basis flag, and the expected amplitude.
struct TableRow {
  double k[6];
  int l, m, q, p, helicity;
  double re, im;
};

const TableRow table[] = {
#include "data/plane_expansion_table.inc"
};

// Pairs k[0],k[1] / k[2],k[3] / k[4],k[5] are the real and imaginary parts of the x, y and z
// components.
Vector vector_of(const double* k) { return {Complex{k[0], k[1]}, Complex{k[2], k[3]}, Complex{k[4], k[5]}}; }

// Every spherical mode of degree <= lmax, both polarizations, at each position.
basis::SwBasis spherical_basis(std::uint32_t lmax, std::vector<Position> positions) {
  // Modes are ordered by position, then l, m and q, so each position's modes are contiguous. That
  // is 2 (L^2 + 2L) modes per position: 48 for L = 4.
  basis::SwBasis b;
  for (std::uint64_t t = 0; t < positions.size(); ++t)
    for (std::uint32_t l = 1; l <= lmax; ++l)
      for (std::int32_t m = -std::int32_t(l); m <= std::int32_t(l); ++m)
        for (std::uint8_t q = 0; q < 2; ++q) b.modes.push_back({t, l, m, q});
  b.positions = std::move(positions);
  return b;
}

// Orders |m| <= mmax at the given axial wavenumbers, both polarizations, at each position.
basis::CwBasis cylindrical_basis(std::int32_t mmax, std::vector<double> kzs, std::vector<Position> positions) {
  // Modes are ordered by position, then kz label, m and q. For mmax = 2 and one kz, index 1 is (m
  // = -2, q = 1) and index 5 is (m = 0, q = 1).
  basis::CwBasis b;
  for (std::uint64_t t = 0; t < positions.size(); ++t)
    for (double kz : kzs)
      for (std::int32_t m = -mmax; m <= mmax; ++m)
        for (std::uint8_t q = 0; q < 2; ++q) b.modes.push_back({t, kz, m, q});
  b.positions = std::move(positions);
  return b;
}

// Defaults to the helicity basis with non-fixed wavevectors, the setting most tests use.
Result<ExpansionValue> run(const MultipoleBasis& basis, std::vector<Vector> vectors,
                           std::vector<std::uint8_t> polarizations, bool helicity = true, bool fixed = false) {
  return expansion(basis, std::move(vectors), std::move(polarizations), helicity, fixed);
}

// memcmp compares raw bytes, so a sign-of-zero or last-bit difference fails; the shapes must match
// too.
bool same_bits(const Matrix& a, const Matrix& b) {
  return a.rows() == b.rows() && a.cols() == b.cols() &&
         std::memcmp(a.data(), b.data(), a.size() * sizeof(Complex)) == 0;
}

template <class T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

// The oracle phase exp(i k·r) is computed in long double complex, independently of the code under
// test.
Complex phase(const Vector& k, const Position& r) {
  const test::Cx s = test::cx(k[0]) * (long double)r[0] + test::cx(k[1]) * (long double)r[1] +
                     test::cx(k[2]) * (long double)r[2];
  return test::from_cx(std::exp(test::Cx(0, 1) * s));
}

// Both the kind and the exact message must match, which is how the tests tell which check failed
// first.
void expect_error(const Error& e, ErrorKind kind, const std::string& text) {
  EXPECT_EQ(e.kind(), kind) << e.message();
  EXPECT_EQ(e.message(), text);
}

// ------------------------------------------------------------------ values

TEST(PlaneExpansion, SphericalAmplitudesMatchTheReferenceTable) {
  // One basis of every mode l <= 20 at the origin: its columns are the table's amplitudes too.
  const MultipoleBasis sw = spherical_basis(20, {{0.0, 0.0, 0.0}});
  const AngularLabels labels = AngularLabels::of(sw);
  // Each table amplitude from `to_sw` must agree to 1e-13 relative to max(1, |want|).
  for (const TableRow& row : table) {
    const Vector k = vector_of(row.k);
    const Complex want{row.re, row.im};
    Result<Complex> a = to_sw(row.l, row.m, row.q, k, row.p, row.helicity != 0);
    ASSERT_TRUE(a.ok());
    EXPECT_TRUE(near(*a, want, 1e-13)) << row.l << " " << row.m << " " << row.q << " " << row.p << " " << row.helicity;
  }
  // The matrix path must give exactly the single-amplitude value, because the origin's phase is
  // exactly 1.
  for (const bool helicity : {true, false}) {
    for (std::uint8_t p = 0; p < 2; ++p) {
      const Vector k = vector_of(table[0].k);
      Result<ExpansionValue> value = run(sw, {k}, {p}, helicity);
      ASSERT_TRUE(value.ok());
      const basis::SwBasis& b = *sw.spherical();
      for (std::size_t i = 0; i < b.modes.size(); ++i) {
        const sw::Mode& mode = b.modes[i];
        const Complex entry = value->value(i, 0);
        // In the helicity basis, a mode of the other helicity is zero, not merely small.
        if (helicity && mode.polarization != p) {
          EXPECT_EQ(entry.re, 0.0);  // the other helicity gets exactly 0
          EXPECT_EQ(entry.im, 0.0);
        } else {
          const Complex single = *to_sw(mode.l, mode.m, mode.polarization, k, p, helicity);
          EXPECT_EQ(entry.re, single.re);  // times the unit phase of the origin
          EXPECT_EQ(entry.im, single.im);
        }
      }
    }
  }
}

// The amplitude normalisation must be i^l times 2 sqrt(pi (2l + 1) / (l (l + 1)) (l - m)! / (l +
// m)!).
TEST(PlaneExpansion, NormalisationIsTheRealFactorTimesExactPowersOfI) {
  for (std::uint32_t l = 1; l <= 8; ++l) {
    for (std::int32_t m = -std::int32_t(l); m <= std::int32_t(l); ++m) {
      const Complex n = spherical_normalisation(l, m);
      long double ratio = 1;  // (l - m)! / (l + m)!
      // For m > 0 this divides by (l - m + 1) ... (l + m); for l = 2, m = 1 the ratio is 1/6.
      for (std::int32_t f = l - m + 1; f <= std::int32_t(l) + m; ++f) ratio /= f;
      // For m < 0 this multiplies by (l + m + 1) ... (l - m) instead, so each m takes only one of
      // the two loops.
      for (std::int32_t f = l + m + 1; f <= std::int32_t(l) - m; ++f) ratio *= f;
      const double real = double(2 * std::sqrt(3.14159265358979323846L * (2 * l + 1) / (l * (l + 1)) * ratio));
      // Exactly one part is nonzero: i^l.
      const double on = l % 2 == 0 ? n.re : n.im, off = l % 2 == 0 ? n.im : n.re;
      EXPECT_EQ(std::fabs(off), 0.0);
      // i^l cycles through +1, +i, -1, -i, so l % 4 < 2 gives a positive sign on whichever part is
      // nonzero.
      EXPECT_NEAR(on, (l % 4 < 2 ? 1.0 : -1.0) * real, 4e-15 * real) << l << " " << m;
    }
  }
}

// A wave exactly along ±z has no azimuth, and only m = ±1 may couple to it, with every other
// amplitude exactly zero.
TEST(PlaneExpansion, AxisWavesCoupleOnlyToOrdersPlusMinusOne) {
  const MultipoleBasis sw = spherical_basis(6, {{0.0, 0.0, 0.0}});
  const basis::SwBasis& b = *sw.spherical();
  for (const double sign : {1.0, -1.0}) {
    const Vector k{Complex{}, Complex{}, Complex{1.3 * sign, 0.0}};
    for (const bool helicity : {true, false}) {
      Result<ExpansionValue> value = run(sw, {k}, {1}, helicity);
      ASSERT_TRUE(value.ok());
      for (std::size_t i = 0; i < b.modes.size(); ++i) {
        const Complex a = value->value(i, 0);
        if (b.modes[i].m != 1 && b.modes[i].m != -1) {
          EXPECT_EQ(a.re, 0.0);
          EXPECT_EQ(a.im, 0.0);
        }
      }
      // The limit of a slightly tilted wave (cos theta = +-1 exactly on the axis).
      const Vector tilted{Complex{1e-9, 0.0}, Complex{}, Complex{1.3 * sign, 0.0}};
      for (std::size_t i = 0; i < b.modes.size(); ++i) {
        const sw::Mode& mode = b.modes[i];
        // The other orders are already checked as exactly zero above.
        if (std::abs(mode.m) != 1) continue;
        Result<Complex> limit = to_sw(mode.l, mode.m, mode.polarization, tilted, 1, helicity);
        EXPECT_TRUE(near(value->value(i, 0), *limit, 1e-7)) << mode.l << " " << mode.m;
      }
    }
  }
}

// Each mode at the second position must be its twin at the origin times exp(i k·r) of that
// position.
TEST(PlaneExpansion, PositionsContributeTheirPhase) {
  const MultipoleBasis sw = spherical_basis(4, {{0.0, 0.0, 0.0}, {0.4, -1.2, 0.7}});
  // Both positions have the same number of modes, so mode i and mode i + half are the same (l, m,
  // q).
  const std::size_t half = sw.mode_count() / 2;
  Random random(3);
  const Vector k = random.wavevector(0.2);
  Result<ExpansionValue> value = run(sw, {k}, {0}, false);
  ASSERT_TRUE(value.ok());
  const Complex ratio_want = phase(k, {0.4, -1.2, 0.7});
  for (std::size_t i = 0; i < half; ++i) {
    const Complex a = value->value(i, 0), b = value->value(i + half, 0);
    EXPECT_TRUE(near(b, a * ratio_want, 1e-14));
  }
}

// With a matching kz label and polarization 1, the amplitude is (i e^{-i phi})^m; polarization 0
// gives zero there.
TEST(PlaneExpansion, CylindricalAmplitudesAreIToTheMTimesTheAzimuth) {
  Random random(5);
  for (int trial = 0; trial < 6; ++trial) {
    Vector k = random.wavevector(0.2);
    // `to_cw` requires a real kz, so the random imaginary part is dropped.
    k[2].im = 0.0;
    const test::Cx kx = test::cx(k[0]), ky = test::cx(k[1]);
    const test::Cx kt = std::sqrt(kx * kx + ky * ky);
    // kt is the principal square root of kx^2 + ky^2, so phi is also defined for the lossy,
    // complex transverse components.
    const test::Cx e = (kx - test::Cx(0, 1) * ky) / kt;  // e^{-i phi}
    for (std::int32_t m = -25; m <= 25; ++m) {
      Result<Complex> a = to_cw(k[2].re, m, 1, k, 1);
      ASSERT_TRUE(a.ok());
      EXPECT_TRUE(near(*a, test::from_cx(std::pow(test::Cx(0, 1) * e, m)), 1e-13)) << m;
      EXPECT_EQ(to_cw(k[2].re, m, 0, k, 1)->re, 0.0);  // the other polarization
    }
  }
  // Along z: exactly i^m.
  const Vector axis{Complex{}, Complex{}, Complex{0.8, 0.0}};
  for (std::int32_t m = -6; m <= 6; ++m) {
    const Complex want = numerics::powi(i_unit, m);
    Result<Complex> a = to_cw(0.8, m, 0, axis, 0);
    EXPECT_EQ(a->re, want.re);
    EXPECT_EQ(a->im, want.im);
  }
}

// Summing the amplitude times J_m(kt rho) e^{i m phi + i kz z} over |m| <= 25 must rebuild exp(i
// k·r). kt rho stays below about 3, so the truncated terms are negligible.
TEST(PlaneExpansion, JacobiAngerSumGivesThePlaneWave) {
  Random random(7);
  const MultipoleBasis cw = cylindrical_basis(25, {0.35}, {{0.0, 0.0, 0.0}});
  for (int trial = 0; trial < 4; ++trial) {
    const Vector k{Complex{random.real(-1, 1), 0.0}, Complex{random.real(-1, 1), 0.0}, Complex{0.35, 0.0}};
    const Position r{random.real(-1.5, 1.5), random.real(-1.5, 1.5), random.real(-1.5, 1.5)};
    // Even trials use the helicity basis and odd trials the parity basis.
    Result<ExpansionValue> value = run(cw, {k}, {1}, trial % 2 == 0);
    ASSERT_TRUE(value.ok());
    const double kt = std::hypot(k[0].re, k[1].re), rho = std::hypot(r[0], r[1]);
    const double azimuth = std::atan2(r[1], r[0]);
    test::Cx sum = 0;
    const basis::CwBasis& b = *cw.cylindrical();
    for (std::size_t i = 0; i < b.modes.size(); ++i) {
      // Only polarization 1 is summed, because the wave is polarization 1.
      if (b.modes[i].polarization != 1) continue;
      const int m = b.modes[i].m;
      // J_{-m} = (-1)^m J_m, so negative odd orders flip sign.
      const long double jm = (m < 0 && m % 2 != 0 ? -1.0L : 1.0L) * std::cyl_bessel_j(std::abs(m), kt * rho);
      sum += test::cx(value->value(i, 0)) * jm * std::exp(test::Cx(0, m * azimuth + 0.35 * r[2]));
    }
    EXPECT_TRUE(near(test::from_cx(sum), phase(k, r), 1e-13));
  }
}

// For cylindrical bases the helicity flag is ignored, so both runs must agree to the bit.
TEST(PlaneExpansion, CylindricalHelicityFlagChangesNothing) {
  Random random(9);
  const MultipoleBasis cw = cylindrical_basis(4, {0.5, -0.2}, {{0.0, 0.1, 0.0}, {1.0, 0.0, -0.5}});
  std::vector<Vector> vectors;
  for (int j = 0; j < 4; ++j) {
    Vector k = random.wavevector(0.2);
    k[2] = {j % 2 ? 0.5 : -0.2, 0.0};
    vectors.push_back(k);
  }
  Result<ExpansionValue> a = run(cw, vectors, {0, 1, 1, 0}, true);
  Result<ExpansionValue> b = run(cw, vectors, {0, 1, 1, 0}, false);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(same_bits(a->value, b->value));
}

// In the matrix, a kz within about 1e-15 relative of a label still couples and 1e-13 does not. A
// lone `to_cw` needs an exact match.
TEST(PlaneExpansion, AxialWavenumbersMatchRelativelyInTheMatrixAndExactlyAlone) {
  const Vector base{Complex{0.3, 0.0}, Complex{-0.4, 0.0}, Complex{1.0, 0.0}};
  const MultipoleBasis cw = cylindrical_basis(2, {1.0}, {{0.0, 0.0, 0.0}});
  for (const auto& [offset, couples] : {std::pair{1e-15, true}, std::pair{1e-13, false}}) {
    Vector k = base;
    k[2].re = 1.0 + offset;
    Result<ExpansionValue> value = run(cw, {k}, {1});
    ASSERT_TRUE(value.ok());
    // Mode index 1 is (m = -2, q = 1).
    EXPECT_EQ(numerics::is_zero(value->value(1, 0)), !couples) << offset;  // (m = -2, q = 1)
  }
  Vector next = base;
  next[2].re = std::nextafter(1.0, 2.0);
  // Even one ulp above the label gives zero from `to_cw` alone.
  EXPECT_TRUE(numerics::is_zero(*to_cw(1.0, 1, 1, next, 1)));
  Result<ExpansionValue> matrix = run(cw, {next}, {1});
  // The same ulp-off wave in the matrix equals `to_cw` at the exact label, so the matrix evaluates
  // at the label's kz.
  EXPECT_TRUE(near(matrix->value(5, 0), *to_cw(1.0, 0, 1, base, 1), 1e-15));  // (m = 0, q = 1)
  // 0.0 and -0.0: two labels, equal values; to_cw takes them as equal.
  basis::CwBasis zeros;
  // Labels 0.0 and -0.0 count as two distinct labels, but both match a wave with kz = -0.0.
  zeros.modes = {{0, 0.0, 2, 1}, {0, -0.0, 2, 1}};
  zeros.positions = {{0.0, 0.0, 0.0}};
  const MultipoleBasis zb(zeros);
  EXPECT_EQ(AngularLabels::of(zb).size(), 2u);
  Vector flat = base;
  flat[2] = {-0.0, 0.0};
  Result<ExpansionValue> both = run(zb, {flat}, {1});
  ASSERT_TRUE(both.ok());
  // The two columns' entries must be bitwise identical and nonzero.
  EXPECT_EQ(std::memcmp(&both->value(0, 0), &both->value(1, 0), sizeof(Complex)), 0);
  EXPECT_FALSE(numerics::is_zero(both->value(0, 0)));
  EXPECT_FALSE(numerics::is_zero(*to_cw(0.0, 2, 1, flat, 1)));
}

// Labels ignore the position index. Modes 0 and 2 share (2, 1, 0), modes 1 and 3 share (1, 0, 1),
// and mode 4 is new. Each representative is the first mode carrying that label.
TEST(PlaneExpansion, LabelsKeepTheOrderOfFirstAppearance) {
  basis::SwBasis b;
  b.modes = {{1, 2, 1, 0}, {0, 1, 0, 1}, {0, 2, 1, 0}, {1, 1, 0, 1}, {0, 2, 1, 1}};
  b.positions = {{0, 0, 0}, {1, 0, 0}};
  const AngularLabels labels = AngularLabels::of(MultipoleBasis(b));
  EXPECT_EQ(labels.mode_labels, (std::vector<std::uint64_t>{0, 1, 0, 1, 2}));
  ASSERT_EQ(labels.size(), 3u);
  EXPECT_EQ(labels.labels[0].representative, 0u);
  EXPECT_EQ(labels.labels[1].representative, 1u);
  EXPECT_EQ(labels.labels[2].representative, 4u);
}

// ------------------------------------------------------------------ errors

TEST(PlaneExpansion, ErrorsComeInTheirOrderOfPrecedence) {
  const Vector good{Complex{0.3, 0.0}, Complex{0.2, 0.0}, Complex{0.5, 0.0}};
  const Vector zero{};
  const Vector null_transverse{Complex{1.0, 0.0}, Complex{0.0, 1.0}, Complex{0.5, 0.0}};
  const Vector bad{Complex{nan, 0.0}, Complex{}, Complex{1.0, 0.0}};
  const std::string invalid_mode = "invalid spherical mode";
  const std::string cw_mode = "require finite kz, |m| <= 128 and polarization 0 or 1";
  // to_sw: mode, then polarization, then the wavenumbers.
  expect_error(error_of(to_sw(0, 0, 0, bad, 2, true)), ErrorKind::Invalid, invalid_mode);
  expect_error(error_of(to_sw(2, 3, 0, good, 0, true)), ErrorKind::Invalid, invalid_mode);
  expect_error(error_of(to_sw(2, 1, 2, good, 0, true)), ErrorKind::Invalid, invalid_mode);
  expect_error(error_of(to_sw(129, 1, 0, good, 0, true)), ErrorKind::Invalid, invalid_mode);
  // Polarization 2 is rejected before the NaN wavevector is examined.
  expect_error(error_of(to_sw(2, 1, 1, bad, 2, true)), ErrorKind::Invalid, "polarization must be 0 or 1");
  expect_error(error_of(to_sw(2, 1, 1, bad, 1, true)), ErrorKind::Invalid, "wavevector must be finite");
  // kx = 1, ky = i gives kx^2 + ky^2 = 0, so the transverse direction has zero algebraic norm.
  expect_error(error_of(to_sw(2, 1, 1, null_transverse, 1, false)), ErrorKind::Invalid,
               "undefined polarization for a null transverse vector");
  // The zero vector also has a null transverse part, yet the norm error is reported, so the norm
  // check comes first.
  expect_error(error_of(to_sw(2, 1, 1, zero, 1, false)), ErrorKind::Invalid,
               "wavevector must have nonzero algebraic norm");
  // to_cw: mode, then wave; the direction only for a matching label.
  expect_error(error_of(to_cw(inf, 0, 0, bad, 2)), ErrorKind::Invalid, cw_mode);
  // |m| = 129 exceeds the limit in the mode message.
  expect_error(error_of(to_cw(0.5, 129, 0, bad, 2)), ErrorKind::Invalid, cw_mode);
  const std::string wave = "finite wavevector, real axial component and polarization 0/1 required";
  expect_error(error_of(to_cw(0.5, 1, 0, good, 2)), ErrorKind::Invalid, wave);
  expect_error(error_of(to_cw(0.5, 1, 0, bad, 0)), ErrorKind::Invalid, wave);
  Vector lossy_kz = good;
  lossy_kz[2].im = 1e-300;
  // An imaginary kz even as small as 1e-300 is rejected: the axial component must be exactly real.
  expect_error(error_of(to_cw(0.5, 1, 0, lossy_kz, 0)), ErrorKind::Invalid, wave);
  // Label 1.0 does not match kz = 0, so the zero vector yields zero without its norm being
  // checked.
  EXPECT_TRUE(numerics::is_zero(*to_cw(1.0, 0, 0, zero, 0)));
  // A matching label with matching polarization reaches the direction check, which fails on the
  // zero norm.
  expect_error(error_of(to_cw(0.0, 0, 0, zero, 0)), ErrorKind::Invalid, "wavevector must have nonzero algebraic norm");
  // A mode polarization that differs from the wave's gives zero before any direction check.
  EXPECT_TRUE(numerics::is_zero(*to_cw(0.0, 0, 1, zero, 0)));
  Vector null_cw = null_transverse;
  null_cw[2] = {0.5, 0.0};
  // Matching label and polarization reach the transverse check, which fails on the null direction.
  expect_error(error_of(to_cw(0.5, 0, 0, null_cw, 0)), ErrorKind::Invalid,
               "undefined polarization for a null transverse vector");

  // expansion: basis, arguments, columns (lowest first), overflow.
  const std::string arguments =
      "require nonempty plane vectors and matching polarizations 0/1; cylindrical axial labels must be real";
  const MultipoleBasis sw = spherical_basis(2, {{0, 0, 0}});
  const MultipoleBasis cw = cylindrical_basis(2, {0.5}, {{0, 0, 0}});
  basis::SwBasis broken = *sw.spherical();
  // l = 0 makes the basis invalid, and that is reported before the empty argument lists.
  broken.modes[0].l = 0;
  expect_error(error_of(run(MultipoleBasis(broken), {}, {})), ErrorKind::Invalid, invalid_mode);
  basis::CwBasis unplaced = *cw.cylindrical();
  // Position index 4 points outside the single position.
  unplaced.modes[1].index = 4;
  expect_error(error_of(run(MultipoleBasis(unplaced), {}, {})), ErrorKind::Invalid,
               "basis position index outside positions");
  expect_error(error_of(run(sw, {}, {})), ErrorKind::Invalid, arguments);
  expect_error(error_of(run(sw, {good}, {0, 1})), ErrorKind::Invalid, arguments);
  // Polarization 2 in column 1 is an argument error even though column 0 is non-finite, so
  // arguments are checked for all columns before any wave.
  expect_error(error_of(run(sw, {bad, good}, {0, 2})), ErrorKind::Invalid, arguments);
  expect_error(error_of(run(cw, {bad, lossy_kz}, {0, 0})), ErrorKind::Invalid, arguments);
  Vector nan_kz = good;
  nan_kz[2].im = nan;
  expect_error(error_of(run(cw, {nan_kz}, {0})), ErrorKind::Invalid, arguments);
  EXPECT_TRUE(run(sw, {lossy_kz}, {0}).ok());
  // Columns 1, 2 and 3 all fail; the lowest, column 1 with its null transverse vector, is
  // reported.
  expect_error(error_of(run(sw, {good, null_transverse, bad, zero}, {0, 1, 0, 1})), ErrorKind::Invalid,
               "undefined polarization for a null transverse vector");
  expect_error(error_of(run(cw, {good, zero, bad}, {0, 1, 0})), ErrorKind::Invalid,
               "wavevector must have nonzero algebraic norm");
  // A finite wave whose phase overflows at a far position.
  const MultipoleBasis far = spherical_basis(1, {{0, 0, 0}, {0, 0, -1e5}});
  Vector damped = good;
  damped[2].im = 0.01;
  // The bad column is reported rather than the overflow, so every column is validated before any
  // phase is evaluated.
  expect_error(error_of(run(far, {damped, bad}, {0, 0})), ErrorKind::Invalid, "wavevector must be finite");
  // With every column valid, the damped column's far-position phase overflows and is reported as
  // NonFinite.
  expect_error(error_of(run(far, {good, damped}, {0, 0})), ErrorKind::NonFinite, "plane expansion overflow");
}

// ------------------------------------------------------------------ derivatives

struct Problem {
  MultipoleBasis basis;
  std::vector<Vector> vectors;
  std::vector<std::uint8_t> polarizations;
  bool helicity = true;
  bool fixed = false;
};

// The basis has l <= 3 at two positions. Wave polarizations alternate 0, 1, and seed parity
// chooses the helicity or parity basis.
Problem spherical_problem(std::size_t waves, unsigned seed) {
  Random random(seed);
  Problem p{spherical_basis(3, {{0.1, -0.3, 0.2}, {0.8, 0.5, -0.6}}), {}, {}, seed % 2 == 0, false};
  for (std::size_t j = 0; j < waves; ++j) {
    p.vectors.push_back(random.wavevector(0.2));
    p.polarizations.push_back(static_cast<std::uint8_t>(j % 2));
  }
  return p;
}

// kz is set exactly to one of the labels, 0.4 or -0.7, so every wave couples. Polarizations run 0,
// 0, 1, 1, ...
Problem cylindrical_problem(std::size_t waves, unsigned seed) {
  Random random(seed);
  Problem p{cylindrical_basis(3, {0.4, -0.7}, {{0.1, -0.3, 0.2}, {0.8, 0.5, -0.6}}), {}, {}, true, false};
  for (std::size_t j = 0; j < waves; ++j) {
    Vector k = random.wavevector(0.2);
    k[2] = {j % 2 ? 0.4 : -0.7, 0.0};
    p.vectors.push_back(k);
    p.polarizations.push_back(static_cast<std::uint8_t>((j / 2) % 2));
  }
  return p;
}

// One direction per basis position and one complex direction per wave, matching what `pushforward`
// takes.
struct Tangent {
  std::vector<Position> positions;
  std::vector<Vector> vectors;
};

Tangent random_tangent(const Problem& p, unsigned seed) {
  Random random(seed);
  Tangent t;
  for (std::size_t i = 0; i < p.basis.positions().size(); ++i)
    t.positions.push_back({random.real(), random.real(), random.real()});
  for (std::size_t j = 0; j < p.vectors.size(); ++j) t.vectors.push_back(random.vector());
  return t;
}

// `visit` hands over a copy of the basis alternative, which is shifted by h times dr and
// rewrapped.
MultipoleBasis moved_basis(const MultipoleBasis& basis, const std::vector<Position>& dr, double h) {
  return basis.visit([&](auto b) {
    for (std::size_t t = 0; t < b.positions.size(); ++t)
      for (int a = 0; a < 3; ++a) b.positions[t][a] += dr[t][a] * h;
    return MultipoleBasis(std::move(b));
  });
}

// Central difference of the value along a tangent; kz stays a label of a cylindrical basis.
Matrix central_difference(const Problem& p, const Tangent& t, double h) {
  // For a cylindrical basis kz is a label, so its tangent is dropped; moving it off the label
  // would decouple the wave.
  const bool cylindrical = !p.basis.is_spherical();
  auto at = [&](double s) {
    std::vector<Vector> vectors = p.vectors;
    for (std::size_t j = 0; j < vectors.size(); ++j) {
      Vector dk = t.vectors[j];
      if (cylindrical) dk[2] = {};
      // With fixed wavevectors only the positions move, matching a pushforward that must ignore
      // vector tangents.
      if (!p.fixed) vectors[j] = test::add(vectors[j], dk, s);
    }
    return std::move(run(moved_basis(p.basis, t.positions, s), vectors, p.polarizations, p.helicity)->value);
  };
  Matrix plus = at(h), minus = at(-h);
  Matrix out = std::move(plus);
  // (f(h) - f(-h)) / 2h has error of order h^2, well inside the 1e-8 tolerance used with h = 1e-5.
  for (std::size_t k = 0; k < out.size(); ++k) out.data()[k] = (out.data()[k] - minus.data()[k]) * (0.5 / h);
  return out;
}

// `pushforward` must match central differences for both spherical problems and the cylindrical
// one, with wavevectors free or fixed.
TEST(PlaneExpansionDerivatives, PushforwardMatchesCentralDifferences) {
  for (const Problem& base : {spherical_problem(3, 2), spherical_problem(3, 5), cylindrical_problem(4, 7)}) {
    for (const bool fixed : {false, true}) {
      Problem p = base;
      p.fixed = fixed;
      Result<ExpansionValue> value = run(p.basis, p.vectors, p.polarizations, p.helicity, fixed);
      ASSERT_TRUE(value.ok());
      const Tangent t = random_tangent(p, 11);
      Result<Matrix> tangent = value->residual.pushforward(t.positions, t.vectors);
      ASSERT_TRUE(tangent.ok()) << tangent.error().message();
      const Matrix fd = central_difference(p, t, 1e-5);
      for (std::size_t k = 0; k < fd.size(); ++k) EXPECT_TRUE(near(tangent->data()[k], fd.data()[k], 1e-8)) << k;
    }
  }
}

// <g, J t> = <J^H g, t> with the real pairing of the positions.
TEST(PlaneExpansionDerivatives, PullbackIsTheAdjointOfThePushforward) {
  // 70 waves push the spherical case past 64 columns, and the pullback must be the exact adjoint
  // there as well.
  for (const Problem& base : {spherical_problem(5, 4), spherical_problem(70, 3), cylindrical_problem(6, 8)}) {
    for (const bool fixed : {false, true}) {
      Problem p = base;
      p.fixed = fixed;
      Result<ExpansionValue> value = run(p.basis, p.vectors, p.polarizations, p.helicity, fixed);
      ASSERT_TRUE(value.ok());
      const Tangent t = random_tangent(p, 21);
      Result<Matrix> jt = value->residual.pushforward(t.positions, t.vectors);
      Matrix g = *numerics::memory::zeros(jt->rows(), jt->cols());
      Random random(31);
      for (std::size_t k = 0; k < g.size(); ++k) g.data()[k] = random.complex();
      Result<PlaneExpansionGradient> grad = value->residual.pullback(g);
      ASSERT_TRUE(grad.ok());
      long double lhs = 0, rhs = 0, scale = 0;
      for (std::size_t k = 0; k < g.size(); ++k) {
        const Complex a = g.data()[k], b = jt->data()[k];
        // lhs is the real part of sum conj(g) J t, computed in long double.
        lhs += (long double)a.re * b.re + (long double)a.im * b.im;
        // The tolerance scales with sum |g| |J t|, so cancellation in lhs cannot make the check
        // too strict.
        scale += std::hypot(a.re, a.im) * std::hypot(b.re, b.im);
      }
      for (std::size_t i = 0; i < t.positions.size(); ++i)
        for (int a = 0; a < 3; ++a) rhs += (long double)grad->positions[i][a] * t.positions[i][a];
      for (std::size_t j = 0; j < t.vectors.size(); ++j)
        for (int a = 0; a < 3; ++a) {
          const Complex c = grad->vectors[j][a], d = t.vectors[j][a];
          rhs += (long double)c.re * d.re + (long double)c.im * d.im;
          if (fixed) {
            // With fixed wavevectors the vector cotangents are exactly zero, not just small.
            EXPECT_TRUE(numerics::is_zero(c));
          }
        }
      EXPECT_LE(std::fabs(double(lhs - rhs)), 1e-12 * double(scale));
      if (!p.basis.is_spherical()) {
        // The kz cotangent of a cylindrical wave is exactly zero.
        for (const Vector& v : grad->vectors) EXPECT_TRUE(numerics::is_zero(v[2]));  // kz is a label
      }
    }
  }
}

// With zero vector tangents, including signed zeros, each entry's tangent is i (k·dr) times its
// value. dr is the tangent of the mode's own position.
TEST(PlaneExpansionDerivatives, ZeroVectorTangentsAndAxialTangentsTakeThePlainPath) {
  for (const Problem& p : {spherical_problem(3, 6), cylindrical_problem(4, 9)}) {
    Result<ExpansionValue> value = run(p.basis, p.vectors, p.polarizations, p.helicity);
    ASSERT_TRUE(value.ok());
    Tangent t = random_tangent(p, 41);
    for (Vector& v : t.vectors) v = {Complex{-0.0, 0.0}, Complex{0.0, -0.0}, Complex{}};
    if (!p.basis.is_spherical())
      for (Vector& v : t.vectors) v[2] = {0.7, -0.3};  // a kz tangent changes nothing
    Result<Matrix> tangent = value->residual.pushforward(t.positions, t.vectors);
    ASSERT_TRUE(tangent.ok());
    const std::vector<Position>& positions = p.basis.positions();
    p.basis.visit([&](const auto& b) {
      for (std::size_t j = 0; j < p.vectors.size(); ++j)
        for (std::size_t i = 0; i < b.modes.size(); ++i) {
          const Position& dr = t.positions[b.modes[i].index];
          const Vector& k = p.vectors[j];
          const Complex s = (k[0] * dr[0] + k[1] * dr[1]) + k[2] * dr[2];
          EXPECT_TRUE(near((*tangent)(i, j), i_unit * s * value->value(i, j), 1e-13));
        }
    });
    (void)positions;
  }
}

// Wave 1 points along z (with loss), where the polarization direction has no derivative.
TEST(PlaneExpansionDerivatives, AxisWavesNeedZeroTangentsOrFixedVectors) {
  Problem p = spherical_problem(3, 2);
  p.vectors[1] = {Complex{}, Complex{}, Complex{0.9, 0.1}};
  const std::string axis = "plane-wave direction derivative is undefined on the polarization axis; fix the wavevectors";
  for (const bool fixed : {false, true}) {
    Result<ExpansionValue> value = run(p.basis, p.vectors, p.polarizations, p.helicity, fixed);
    ASSERT_TRUE(value.ok());
    Tangent t = random_tangent(p, 3);
    Matrix g = *numerics::memory::zeros(value->value.rows(), value->value.cols());
    Result<Matrix> moving = value->residual.pushforward(t.positions, t.vectors);
    t.vectors[1] = {};
    Result<Matrix> resting = value->residual.pushforward(t.positions, t.vectors);
    // A zero tangent on the axis wave needs no direction derivative and succeeds even when not
    // fixed.
    EXPECT_TRUE(resting.ok());
    Result<PlaneExpansionGradient> pulled = value->residual.pullback(g);
    if (fixed) {
      EXPECT_TRUE(moving.ok());
      EXPECT_TRUE(pulled.ok());
    } else {
      expect_error(error_of(std::move(moving)), ErrorKind::Invalid, axis);
      // The pullback fails for a non-fixed axis wave even though the cotangent is all zero.
      expect_error(error_of(std::move(pulled)), ErrorKind::Invalid, axis);  // even for a zero cotangent
    }
  }
}

// Each rejected input gets the same message: too few positions, an extra vector, a NaN position or
// an infinite vector.
TEST(PlaneExpansionDerivatives, TangentsAndCotangentsAreCheckedFirst) {
  const Problem p = spherical_problem(2, 2);
  Result<ExpansionValue> value = run(p.basis, p.vectors, p.polarizations, p.helicity);
  ASSERT_TRUE(value.ok());
  const ExpansionResidual& r = value->residual;
  const Tangent t = random_tangent(p, 1);
  const std::string tangents = "invalid plane-expansion tangents";
  Tangent few = t;
  few.positions.pop_back();
  expect_error(error_of(r.pushforward(few.positions, few.vectors)), ErrorKind::Invalid, tangents);
  few = t;
  few.vectors.push_back({});
  expect_error(error_of(r.pushforward(few.positions, few.vectors)), ErrorKind::Invalid, tangents);
  few = t;
  few.positions[1][2] = nan;
  expect_error(error_of(r.pushforward(few.positions, few.vectors)), ErrorKind::Invalid, tangents);
  few = t;
  few.vectors[0][1].im = inf;
  expect_error(error_of(r.pushforward(few.positions, few.vectors)), ErrorKind::Invalid, tangents);
  const std::string cotangent = "invalid plane-expansion cotangent";
  Matrix g = *numerics::memory::zeros(value->value.rows(), 3);
  // Three cotangent columns for a two-wave value is a shape error.
  expect_error(error_of(r.pullback(g)), ErrorKind::Invalid, cotangent);
  Matrix h = *numerics::memory::zeros(value->value.rows(), 2);
  h(3, 1) = {0.0, nan};
  expect_error(error_of(r.pullback(h)), ErrorKind::Invalid, cotangent);
  // A tangent that overflows the output.
  Tangent huge = t;
  // Positions near ±1e308 make i (k·dr) times the value overflow; this is reported as NonFinite
  // and not as an invalid tangent.
  huge.positions[0] = {1e308, -1e308, 1e308};
  expect_error(error_of(r.pushforward(huge.positions, huge.vectors)), ErrorKind::NonFinite,
               "plane expansion tangent overflow");
}

// ------------------------------------------------------------------ threads

TEST(PlaneExpansionThreads, ResultsAreBitwiseEqualOnOneAndFourThreads) {
  // Wave counts of 1, 64, 65 and 200 straddle 64 columns, and every output must be bitwise equal
  // on one and four threads.
  for (const std::size_t waves : {1u, 64u, 65u, 200u}) {
    for (const Problem& p : {spherical_problem(waves, 12), cylindrical_problem(waves, 13)}) {
      const Tangent t = random_tangent(p, 5);
      Matrix values[2], tangents[2];
      PlaneExpansionGradient grads[2];
      for (int run_index = 0; run_index < 2; ++run_index) {
        ScopedRequest threads(run_index == 0 ? 1 : 4);
        Result<ExpansionValue> value = run(p.basis, p.vectors, p.polarizations, p.helicity);
        ASSERT_TRUE(value.ok());
        tangents[run_index] = std::move(*value->residual.pushforward(t.positions, t.vectors));
        Matrix g = *numerics::memory::zeros(value->value.rows(), value->value.cols());
        // The cotangent is a fixed function of k, so both runs pull back the same cotangent.
        for (std::size_t k = 0; k < g.size(); ++k) g.data()[k] = {std::sin(0.3 * k), std::cos(0.7 * k)};
        grads[run_index] = std::move(*value->residual.pullback(g));
        values[run_index] = std::move(value->value);
      }
      EXPECT_TRUE(same_bits(values[0], values[1])) << waves;
      EXPECT_TRUE(same_bits(tangents[0], tangents[1])) << waves;
      EXPECT_TRUE(same_bits(grads[0].positions, grads[1].positions)) << waves;
      EXPECT_TRUE(same_bits(grads[0].vectors, grads[1].vectors)) << waves;
    }
  }
}

TEST(PlaneExpansionThreads, LowestFailingColumnIsReportedAndColumnsStandAlone) {
  Problem p = spherical_problem(200, 4);
  // Wave 150 has zero norm and wave 90 a null transverse part. Column 90 is lower, so its error
  // wins on either thread count.
  p.vectors[150] = {};                                                       // zero norm
  p.vectors[90] = {Complex{1.0, 0.0}, Complex{0.0, 1.0}, Complex{0.5, 0.0}};  // null transverse
  for (const std::size_t count : {1u, 4u}) {
    ScopedRequest threads(count);
    expect_error(error_of(run(p.basis, p.vectors, p.polarizations, p.helicity)), ErrorKind::Invalid,
                 "undefined polarization for a null transverse vector");
  }
  const Problem q = spherical_problem(65, 8);
  ScopedRequest threads(4);
  Result<ExpansionValue> all = run(q.basis, q.vectors, q.polarizations, q.helicity);
  ASSERT_TRUE(all.ok());
  for (const std::size_t j : {0u, 37u, 64u}) {
    Result<ExpansionValue> one = run(q.basis, {q.vectors[j]}, {q.polarizations[j]}, q.helicity);
    ASSERT_TRUE(one.ok());
    // A wave expanded alone must equal its column in the 65-wave matrix byte for byte, so columns
    // do not depend on their neighbours.
    EXPECT_EQ(std::memcmp(one->value.data(), all->value.col(j), one->value.size() * sizeof(Complex)), 0);
  }
  // The pullback's chunks: a failing wave in a late chunk is found with any cotangent.
  Problem r = spherical_problem(130, 6);
  // Waves 7 and 129 lie on the axis; 129 falls in the last chunk of the pullback.
  r.vectors[129] = {Complex{}, Complex{}, Complex{1.0, 0.0}};
  r.vectors[7] = {Complex{}, Complex{}, Complex{-1.0, 0.0}};
  Result<ExpansionValue> axis = run(r.basis, r.vectors, r.polarizations, r.helicity);
  ASSERT_TRUE(axis.ok());
  Matrix g = *numerics::memory::zeros(axis->value.rows(), axis->value.cols());
  // Even with a zero cotangent, the axis waves must make the pullback fail.
  EXPECT_FALSE(axis->residual.pullback(g).ok());
}

}  // namespace
}  // namespace quorix_core::pw::expand
