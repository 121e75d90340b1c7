// Rotation matrices of spherical and cylindrical bases: coupling, the Wigner D
// entries, unitarity, inverse rotations, the theta = 0 and identity cases, the
// cylindrical element kernel and the error texts.
#include <cmath>
#include <limits>
#include <numbers>

#include "rotation/cylindrical_kernel.hpp"
#include "rotation_test_util.hpp"
#include "special/wigner/rotation.hpp"

namespace quorix_core::rotation {
namespace {

using test::all_modes;
using test::sw;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Each entry must equal the Wigner D value of its orders when the row and column modes share
// degree and polarization, and be exactly zero otherwise, because `want` stays a default (zero)
// Complex.
TEST(SphericalRotation, EntriesAreWignerDOnCoupledPairs) {
  const basis::SwBasis b = all_modes(4);
  const Angles angles{0.7, 1.9, -2.3};
  const RotationResidual r = sw(b, b, angles);
  double worst = 0.0;
  for (std::size_t i = 0; i < b.modes.size(); ++i)
    for (std::size_t j = 0; j < b.modes.size(); ++j) {
      const sw::Mode &out = b.modes[i], &in = b.modes[j];
      Complex want;
      if (out.l == in.l && out.polarization == in.polarization)
        want = *special::wigner::wigner_d(out.l, out.m, in.m, {Complex(angles[0]), Complex(angles[1]),
                                                                Complex(angles[2])});
      worst = std::fmax(worst, abs(r.matrix()(i, j) - want));
    }
  EXPECT_LT(worst, 1e-14);
  // all_modes(4) puts every mode at position index 0, so each degree l couples all its 2l + 1
  // orders both ways: 9 + 25 + 49 + 81 pairs for degrees 1 to 4, twice for the two polarizations,
  // 328 in all.
  EXPECT_EQ(r.pairs().size(), 2u * (9 + 25 + 49 + 81));
  // Pairs by column, then row.
  for (std::size_t k = 1; k < r.pairs().size(); ++k) {
    // Every pair must sort strictly after the previous one by column first and then by row, so
    // duplicates also fail.
    const IndexPair a = r.pairs()[k - 1], c = r.pairs()[k];
    EXPECT_TRUE(a.column < c.column || (a.column == c.column && a.row < c.row));
  }
}

TEST(SphericalRotation, UnitaryAndUndoneByTheInverseAngles) {
  const basis::SwBasis b = all_modes(6);
  const RotationResidual forward = sw(b, b, {0.4, 2.2, 1.3});
  // Reversing and negating the angles gives the inverse rotation, so forward times back must be
  // the identity; u is forward times its own conjugate transpose, which checks unitarity.
  const RotationResidual back = sw(b, b, {-1.3, -2.2, -0.4});
  const std::size_t n = b.modes.size();
  double product_error = 0.0, unitary_error = 0.0;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k < n; ++k) {
      Complex p, u;
      for (std::size_t j = 0; j < n; ++j) {
        p += forward.matrix()(i, j) * back.matrix()(j, k);
        u += forward.matrix()(i, j) * conj(forward.matrix()(k, j));
      }
      const Complex identity(i == k ? 1.0 : 0.0);
      product_error = std::fmax(product_error, abs(p - identity));
      unitary_error = std::fmax(unitary_error, abs(u - identity));
    }
  EXPECT_LT(product_error, 1e-13);
  EXPECT_LT(unitary_error, 1e-13);
}

// With theta zero, only equal orders couple, and the entry is exp(-i m (phi + psi)). For m = 2 the
// phase is -(2 * 0.55) = -1.1. Both +0.0 and -0.0 must take this path.
TEST(SphericalRotation, ThetaZeroIsTheCylindricalRule) {
  const basis::SwBasis b = all_modes(3, 1);
  for (double zero : {0.0, -0.0}) {
    const RotationResidual r = sw(b, b, {0.9, zero, -0.35});
    for (const IndexPair& p : r.pairs()) {
      const std::int32_t m_out = b.modes[p.row].m, m_in = b.modes[p.column].m;
      const Complex z = r.matrix()(p.row, p.column);
      if (m_out != m_in) {
        // Off-diagonal entries must be exactly zero, not merely small.
        EXPECT_EQ(z, Complex());
        continue;
      }
      const double a = -(m_out * (0.9 + -0.35));
      EXPECT_LT(abs(z - Complex(std::cos(a), std::sin(a))), 1e-15);
    }
  }
  // All-zero angles must give the identity bit for bit.
  const RotationResidual still = sw(b, b, {0.0, 0.0, 0.0});
  for (std::size_t i = 0; i < b.modes.size(); ++i)
    for (std::size_t j = 0; j < b.modes.size(); ++j) EXPECT_EQ(still.matrix()(i, j), Complex(i == j ? 1.0 : 0.0));
}

TEST(SphericalRotation, CouplingFollowsPositionIndexDegreeAndPolarization) {
  basis::SwBasis destination;
  // Coupling goes by position index, not by coordinates: the two positions hold equal vectors, yet
  // index 0 and index 1 modes do not couple.
  destination.positions = {{1, 2, 3}, {1, 2, 3}};  // equal vectors, different indices
  destination.modes = {{0, 1, 0, 0}, {0, 1, 0, 0}, {1, 1, 1, 0}, {0, 2, 0, 0}};
  basis::SwBasis source = destination;
  // Mode fields are index, degree, order and polarization. Source 2 has the other polarization and
  // source 3 has degree 3, which no destination mode shares.
  source.modes = {{0, 1, 1, 0}, {1, 1, -1, 0}, {0, 1, 0, 1}, {0, 3, 0, 0}};
  const RotationResidual r = sw(destination, source, {0.3, 0.8, 0.1});
  // Source 0 couples to the two identical destination modes, source 1 to the
  // one at index 1; the other polarization and degree 3 give zero columns, and
  // the degree-2 destination row stays zero.
  const std::vector<IndexPair> want{{0, 0}, {1, 0}, {2, 1}};
  EXPECT_EQ(std::vector<IndexPair>(r.pairs().begin(), r.pairs().end()), want);
  // The two identical destination modes get identical rows.
  EXPECT_EQ(r.matrix()(0, 0), r.matrix()(1, 0));
  EXPECT_NE(r.matrix()(0, 0), Complex());
  for (std::size_t j = 0; j < 4; ++j) EXPECT_EQ(r.matrix()(3, j), Complex());
  // Tables follow destination degrees, so the source degree 3 adds none.
  EXPECT_EQ(r.spherical()->tables.size(), 2u);  // degrees 1 and 2 of the destination only
}

TEST(SphericalRotation, ErrorTexts) {
  const basis::SwBasis good = all_modes(1, 1);
  basis::SwBasis bad_mode = good, bad_position = good, empty;
  bad_mode.modes[0].m = 2;
  bad_position.modes[0].index = 1;
  const auto text = [](const Result<RotationResidual>& r) { return r.ok() ? std::string("ok") : r.error().text(); };
  EXPECT_EQ(text(sw_rotation(empty, bad_mode, {0, 0, 0})), "basis must be nonempty with finite positions");
  EXPECT_EQ(text(sw_rotation(good, bad_mode, {0, 0, 0})), "invalid spherical mode");
  EXPECT_EQ(text(sw_rotation(bad_position, good, {nan, 0, 0})), "basis position index outside positions");
  for (const Angles& angles : {Angles{nan, 0, 0}, Angles{0, INFINITY, 0}, Angles{0, 0, -INFINITY}})
    EXPECT_EQ(text(sw_rotation(good, good, angles)), "rotation angles must be finite");
}

TEST(CylindricalRotation, IdenticalModesCoupleWithSignedZeroKz) {
  basis::CwBasis destination, source;
  destination.positions = source.positions = {{0, 0, 0}, {0, 0, 0}};
  // Cylindrical fields are index, kz, order and polarization. Destination 0 with kz -0.0 still
  // couples to source 0 with kz 0.0, because kz values compare as numbers. Destinations 1 and 2
  // differ in kz or index, and source 2 matches no destination polarization.
  destination.modes = {{0, -0.0, 2, 0}, {0, 0.5, 2, 0}, {1, 0.0, 2, 0}, {0, 0.0, -1, 1}};
  source.modes = {{0, 0.0, 2, 0}, {0, 0.0, -1, 1}, {0, 0.0, -1, 0}};
  const RotationResidual r = test::ok(cw_rotation(destination, source, {0.3, -0.0, 0.2}));
  const std::vector<IndexPair> want{{0, 0}, {3, 1}};
  EXPECT_EQ(std::vector<IndexPair>(r.pairs().begin(), r.pairs().end()), want);
  // Entries are exact phases exp(-i m (phi + psi)): for m = 2 the phase is -1.0, and for m = -1 it
  // is 0.5.
  const double a = -(2 * (0.3 + 0.2)), b = -(-1 * (0.3 + 0.2));
  EXPECT_EQ(r.matrix()(0, 0), Complex(std::cos(a), std::sin(a)));
  EXPECT_EQ(r.matrix()(3, 1), Complex(std::cos(b), std::sin(b)));
  EXPECT_FALSE(r.spherical().has_value());
  const auto text = [](const Result<RotationResidual>& r) { return r.ok() ? std::string("ok") : r.error().text(); };
  // Theta must be exactly zero: even 1e-300 is refused.
  for (const Angles& angles : {Angles{0, 1e-300, 0}, Angles{nan, 0, 0}, Angles{0, 0, INFINITY}})
    EXPECT_EQ(text(cw_rotation(destination, source, angles)), "cylindrical rotation requires finite angles and theta=0");
  basis::CwBasis bad = source;
  bad.modes[0].kz = nan;
  EXPECT_EQ(text(cw_rotation(destination, bad, {0, 0, 0})), "require finite kz, |m| <= 128 and polarization 0 or 1");
}

TEST(CylindricalKernel, CoefficientCases) {
  const auto value = [](Result<Complex> r) { return r.ok() ? *r : Complex(nan, nan); };
  const auto text = [](Result<Complex> r) { return r.ok() ? std::string("ok") : r.error().text(); };
  // The same order and kz with a zero angle give exactly 1.
  EXPECT_EQ(value(cw_rotate(3, 1, 3, 1, 0.5, 0.5, 0.0)), Complex(1.0));
  const double quarter = -(3 * (std::numbers::pi / 2));
  EXPECT_EQ(value(cw_rotate(3, 0, 3, 0, 1.0, 1.0, std::numbers::pi / 2)),
            Complex(std::cos(quarter), std::sin(quarter)));
  EXPECT_LT(abs(value(cw_rotate(3, 0, 3, 0, 1.0, 1.0, std::numbers::pi / 2)) - Complex(0, 1)), 1e-15);
  EXPECT_EQ(value(cw_rotate(1, 0, 1, 0, 1.0, 1.0 + 0x1p-52, 0.4)), Complex());
  EXPECT_EQ(value(cw_rotate(1, 0, 2, 0, 1.0, 1.0, 0.4)), Complex());
  EXPECT_EQ(value(cw_rotate(1, 0, 1, 1, 1.0, 1.0, 0.4)), Complex());
  EXPECT_EQ(text(cw_rotate(1, 1, 2, 2, 0, 0, 0)), "polarization must be 0 or 1");
  // The polarization error wins over the NaN kz in the same call, so polarization is checked
  // first.
  EXPECT_EQ(text(cw_rotate(1, -1, 1, 0, nan, 0, 0)), "polarization must be 0 or 1");
  const std::string labels = "finite axial/angle arguments and |orders| <= 128 required";
  EXPECT_EQ(text(cw_rotate(200, 0, 1, 0, 0, 0, 0)), labels);
  EXPECT_EQ(text(cw_rotate(1, 0, -129, 0, 0, 0, 0)), labels);
  EXPECT_EQ(text(cw_rotate(1, 0, 1, 0, 0, INFINITY, 0)), labels);
  EXPECT_EQ(text(cw_rotate(1, 0, 1, 0, 0, 0, nan)), labels);
}

}  // namespace
}  // namespace quorix_core::rotation
