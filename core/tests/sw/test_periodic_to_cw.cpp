// The periodic spherical-to-cylindrical conversion: entry rules, the scalar's
// checks, the matrix's checks and cutoff behaviour, and the jet entries
// against central differences of the value entries.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "cw/to_sw.hpp"
#include "sw/periodic_to_cw.hpp"

namespace quorix_core::sw::periodic_to_cw {
namespace {

using basis::CwBasis;
using basis::SwBasis;

// Failure text of the value form, scalar entry or matrix, when a cutoff mode (kz equal to a real
// k) meets a nonzero displacement.
const std::string cutoff_text = "cylindrical cutoff requires a limiting formulation";
// Failure text of the jet form for a cutoff mode, given at any displacement where no zero rule
// applies first, coinciding positions included.
const std::string conversion_cutoff_text = "cylindrical conversion cutoff requires a limiting formulation";
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Compares raw bytes, so it tells -0.0 from 0.0 and matches identical NaN patterns, where == would
// do neither; used to demand exact zeros and identical results.
bool same_bits(Complex a, Complex b) { return std::memcmp(&a, &b, sizeof a) == 0; }

template <class T>
std::string message_of(const Result<T>& r) {
  // Gives assertion messages the error text, or "<ok>" for a result that succeeded.
  return r.ok() ? std::string("<ok>") : r.error().text();
}

// Records a test failure on error and returns NaN in both parts, so any comparison with the result
// also fails instead of reading an empty result.
Complex value_entry(const CylindricalLabel& c, const SphericalLabel& s, const Position& d, bool helicity, Complex k,
                    double a) {
  Result<Complex> r = periodic_entry<Complex>(c, s, d, helicity, k, a);
  EXPECT_TRUE(r.ok()) << message_of(r);
  return r.ok() ? *r : Complex{nan, nan};
}

// Its nonzero imaginary part keeps every real kz from equalling k, so tests using it never meet
// the cutoff case.
const Complex lossy_k{1.0, 0.35};

TEST(PeriodicToCwEntry, CoincidingPositionsGiveSignedAmplitudeOverFourAK) {
  // E = (-1)^(l - mu) C / (4 a k): the sign flips with the parity of l - mu.
  const double a = 1.7;
  for (bool helicity : {true, false}) {
    for (std::uint32_t l = 1; l <= 4; ++l) {
      for (std::int32_t mu = -std::int32_t(l); mu <= std::int32_t(l); ++mu) {
        for (std::uint8_t p = 0; p < 2; ++p) {
          // With helicity the unlike pairing is exactly zero (next test), so like polarizations
          // are paired; the parity case pairs p with 1 - p.
          const std::uint8_t q = helicity ? p : std::uint8_t(1 - p);
          const CylindricalLabel c{0.45, mu, p};
          const SphericalLabel s{l, mu, q};
          const Complex amplitude = cw::to_sw::coefficient(s, p, helicity, c.kz, lossy_k);
          // l - mu is never negative here, so % gives 0 or 1: l = 3, mu = 1 gives +1; l = 2, mu =
          // -1 gives -1.
          const double sign = (std::int32_t(l) - mu) % 2 == 0 ? 1.0 : -1.0;
          const Complex expected = amplitude * sign / (lossy_k * (4.0 * a));
          const Complex entry = value_entry(c, s, Position{}, helicity, lossy_k, a);
          // The 1e-300 floor keeps the bound from demanding bit-exact equality should the expected
          // amplitude be zero.
          EXPECT_LE(abs(entry - expected), 1e-15 * abs(expected) + 1e-300) << l << " " << mu;
          // The jet's value is the value form's.
          Result<EntryJet> jet = periodic_entry<EntryJet>(c, s, Position{}, helicity, lossy_k, a);
          ASSERT_TRUE(jet.ok()) << message_of(jet);
          EXPECT_LE(abs(jet->value - entry), 1e-15 * abs(entry)) << l << " " << mu;
        }
      }
    }
  }
}

TEST(PeriodicToCwEntry, HelicityAndAxisRulesGiveExactZeros) {
  const Position off_axis{0.3, -0.4, 0.2};
  // The -0.0 checks that a negative zero still counts as lying on the axis.
  const Position on_axis{0.0, -0.0, 0.6};
  // Unlike helicities: zero at any displacement, value and jet.
  for (const Position& d : {off_axis, on_axis, Position{}}) {
    const CylindricalLabel c{0.3, 1, 0};
    const SphericalLabel s{2, 1, 1};
    EXPECT_TRUE(same_bits(value_entry(c, s, d, true, lossy_k, 1.0), Complex{}));
    Result<EntryJet> jet = periodic_entry<EntryJet>(c, s, d, true, lossy_k, 1.0);
    ASSERT_TRUE(jet.ok());
    EXPECT_TRUE(numerics::jet::is_zero(*jet));
  }
  // On the axis the value is zero for m != mu and nonzero for m = mu.
  for (std::int32_t m = -3; m <= 3; ++m) {
    const CylindricalLabel c{0.3, m, 1};
    const SphericalLabel s{3, 1, 1};
    const Complex value = value_entry(c, s, on_axis, false, lossy_k, 1.0);
    // Here mu = 1, so only m = 1 couples on the axis.
    if (m == 1)
      EXPECT_GT(abs(value), 1e-3);
    else
      EXPECT_TRUE(same_bits(value, Complex{})) << m;
    // The jet: exactly zero for |m - mu| > 1; at |m - mu| = 1 a zero value
    // with nonzero x, y slopes.
    Result<EntryJet> jet = periodic_entry<EntryJet>(c, s, on_axis, false, lossy_k, 1.0);
    ASSERT_TRUE(jet.ok()) << message_of(jet);
    if (std::abs(m - 1) > 1) {
      EXPECT_TRUE(numerics::jet::is_zero(*jet)) << m;
    } else if (std::abs(m - 1) == 1) {
      EXPECT_EQ(abs(jet->value), 0.0) << m;
      EXPECT_GT(abs(jet->tangents[entry_dx]), 1e-3) << m;
      EXPECT_GT(abs(jet->tangents[entry_dx + 1]), 1e-3) << m;
    }
  }
  // Off the axis unlike orders couple.
  EXPECT_GT(abs(value_entry({0.3, -2, 1}, {3, 1, 1}, off_axis, false, lossy_k, 1.0)), 1e-4);
}

TEST(PeriodicToCwEntry, JetTangentsMatchCentralDifferencesOfValues) {
  // Off the axis, and on it for |m - mu| = 1 (slopes in x, y only).
  struct Case {
    CylindricalLabel c;
    SphericalLabel s;
    Position d;
    bool helicity;
  };
  // The third case lies on the axis with m - mu = 1, the fourth has zero z displacement, and kz
  // takes both signs.
  const Case cases[] = {
      {{0.35, 2, 1}, {3, 1, 1}, {0.4, -0.3, 0.25}, true},
      {{-0.8, -1, 0}, {2, 0, 1}, {-0.6, 0.2, -0.5}, false},
      {{0.1, 0, 1}, {4, -1, 1}, {0.0, 0.0, 0.3}, false},
      {{1.4, 3, 0}, {3, 3, 0}, {0.7, 0.1, 0.0}, true},
  };
  const double a = 1.3;
  // Central-difference truncation is of order h^2 and rounding of order 1e-16 / h, both well below
  // the 1e-7 tolerance.
  const double h = 1e-6;
  for (const Case& t : cases) {
    Result<EntryJet> jet = periodic_entry<EntryJet>(t.c, t.s, t.d, t.helicity, lossy_k, a);
    ASSERT_TRUE(jet.ok()) << message_of(jet);
    EXPECT_LE(abs(jet->value - value_entry(t.c, t.s, t.d, t.helicity, lossy_k, a)), 1e-14 * abs(jet->value));
    // Tolerances scale with the jet's norm rather than each tangent, so a tangent near zero is not
    // held to a relative bound.
    const double scale = numerics::jet::norm(*jet);
    // Tangents for x, y and z sit at entry_dx, entry_dx + 1 and entry_dx + 2, matching the index
    // into Position.
    for (std::size_t axis = 0; axis < 3; ++axis) {
      Position plus = t.d, minus = t.d;
      plus[axis] += h;
      minus[axis] -= h;
      const Complex difference = (value_entry(t.c, t.s, plus, t.helicity, lossy_k, a) -
                                  value_entry(t.c, t.s, minus, t.helicity, lossy_k, a)) /
                                 (2.0 * h);
      EXPECT_LE(abs(jet->tangents[entry_dx + axis] - difference), 1e-7 * scale) << axis;
    }
    // The complex derivative in k along the real direction.
    const Complex dk = (value_entry(t.c, t.s, t.d, t.helicity, lossy_k + Complex{h, 0.0}, a) -
                        value_entry(t.c, t.s, t.d, t.helicity, lossy_k - Complex{h, 0.0}, a)) /
                       (2.0 * h);
    EXPECT_LE(abs(jet->tangents[entry_dk] - dk), 1e-7 * scale);
    // kz belongs to the cylindrical label, so its derivative is taken by perturbing the label
    // rather than the displacement.
    CylindricalLabel plus = t.c, minus = t.c;
    plus.kz += h;
    minus.kz -= h;
    const Complex dkz = (value_entry(plus, t.s, t.d, t.helicity, lossy_k, a) -
                         value_entry(minus, t.s, t.d, t.helicity, lossy_k, a)) /
                        (2.0 * h);
    EXPECT_LE(abs(jet->tangents[entry_dkz] - dkz), 1e-7 * scale);
  }
}

TEST(PeriodicToCwEntry, CutoffModeIsFiniteAtCoincidingPositionsAndFailsElsewhere) {
  // kz = 1.2 equals the real k = 1.2: the cutoff mode.
  const Complex k{1.2, 0.0};
  const CylindricalLabel cutoff{1.2, 1, 1};
  const SphericalLabel s{2, 1, 1};
  const Complex at_origin = value_entry(cutoff, s, Position{}, true, k, 1.0);
  EXPECT_TRUE(numerics::is_finite(at_origin));
  Result<Complex> off = periodic_entry<Complex>(cutoff, s, {0.2, 0.1, 0.0}, true, k, 1.0);
  ASSERT_FALSE(off.ok());
  EXPECT_EQ(off.error().text(), cutoff_text);
  // The jet fails unless a rule gave zero first.
  for (const Position& d : {Position{}, Position{0.2, 0.1, 0.3}, Position{0.0, 0.0, 0.3}}) {
    Result<EntryJet> jet = periodic_entry<EntryJet>(cutoff, s, d, true, k, 1.0);
    ASSERT_FALSE(jet.ok());
    EXPECT_EQ(jet.error().text(), conversion_cutoff_text);
  }
  // Unlike helicities (q = 0 against p = 1) give zero before the cutoff check, even off the axis.
  EXPECT_TRUE(periodic_entry<EntryJet>(cutoff, {2, 1, 0}, {0.2, 0.1, 0.3}, true, k, 1.0).ok());
  // On the axis m = -1 and mu = 1 differ by two, so the axis rule gives a zero jet first.
  EXPECT_TRUE(periodic_entry<EntryJet>({1.2, -1, 1}, s, {0.0, 0.0, 0.3}, true, k, 1.0).ok());
}

TEST(PeriodicToCwScalar, NegativePeriodEqualsItsAbsoluteValueAndChecksRunInOrder) {
  const CylindricalLabel c{0.3, -2, 0};
  const SphericalLabel s{3, -2, 0};
  Result<Complex> positive = periodic_to_cw(c, s, false, lossy_k, 2.0);
  Result<Complex> negative = periodic_to_cw(c, s, false, lossy_k, -2.0);
  ASSERT_TRUE(positive.ok() && negative.ok());
  EXPECT_TRUE(same_bits(*positive, *negative));
  EXPECT_TRUE(same_bits(*positive, value_entry(c, s, Position{}, false, lossy_k, 2.0)));
  // Labels where the conversion couples nothing still pass.
  Result<Complex> unlike = periodic_to_cw({0.3, 1, 0}, {3, 1, 1}, true, lossy_k, 1.0);
  ASSERT_TRUE(unlike.ok());
  EXPECT_TRUE(same_bits(*unlike, Complex{}));

  const std::string label = "require finite kz, |m| <= 128 and polarization 0 or 1";
  const std::string spherical = "invalid spherical mode";
  const std::string numbers = "finite nonzero wavenumber and period required";
  struct Case {
    CylindricalLabel c;
    SphericalLabel s;
    Complex k;
    double period;
    std::string text;
  };
  // Cases that also hold later faults show the order: cylindrical label first, then spherical
  // label, then wavenumber and period; a negative nonzero period passes here, but -0.0 fails like
  // 0.0.
  const Case cases[] = {
      {{nan, 0, 0}, {1, 0, 0}, Complex{0.0, 0.0}, 0.0, label},
      {{0.1, 129, 0}, {0, 0, 0}, lossy_k, 1.0, label},
      {{0.1, 0, 2}, {1, 0, 0}, lossy_k, 1.0, label},
      {{0.1, 0, 0}, {0, 0, 0}, Complex{0.0, 0.0}, 0.0, spherical},
      {{0.1, 0, 0}, {129, 0, 0}, lossy_k, 1.0, spherical},
      {{0.1, 0, 0}, {2, 3, 0}, lossy_k, 1.0, spherical},
      {{0.1, 0, 0}, {2, 0, 2}, lossy_k, 1.0, spherical},
      {{0.1, 0, 0}, {2, 0, 0}, lossy_k, 0.0, numbers},
      {{0.1, 0, 0}, {2, 0, 0}, lossy_k, -0.0, numbers},
      {{0.1, 0, 0}, {2, 0, 0}, lossy_k, inf, numbers},
      {{0.1, 0, 0}, {2, 0, 0}, lossy_k, nan, numbers},
      {{0.1, 0, 0}, {2, 0, 0}, Complex{0.0, 0.0}, 1.0, numbers},
      {{0.1, 0, 0}, {2, 0, 0}, Complex{inf, 0.0}, 1.0, numbers},
      {{0.1, 0, 0}, {2, 0, 0}, Complex{1.0, nan}, 1.0, numbers},
  };
  for (const Case& t : cases) {
    Result<Complex> r = periodic_to_cw(t.c, t.s, true, t.k, t.period);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), t.text) << t.c.kz << " " << t.c.m << " " << t.s.l << " " << t.period;
  }
}

// Builds position-major cylindrical modes: per position two kz of opposite sign, m from -2 to 2
// and both polarizations, 20 modes each.
CwBasis cylindrical_basis(std::vector<Position> positions) {
  CwBasis b;
  b.positions = std::move(positions);
  for (std::uint64_t p = 0; p < b.positions.size(); ++p)
    for (double kz : {0.3, -1.1})
      for (std::int32_t m = -2; m <= 2; ++m)
        for (std::uint8_t pol = 0; pol < 2; ++pol) b.modes.push_back({p, kz, m, pol});
  return b;
}

// Builds position-major spherical modes up to degree 2: 6 + 10 = 16 per position, polarization
// varying fastest.
SwBasis spherical_basis(std::vector<Position> positions) {
  SwBasis b;
  b.positions = std::move(positions);
  for (std::uint64_t p = 0; p < b.positions.size(); ++p)
    for (std::uint32_t l = 1; l <= 2; ++l)
      for (std::int32_t m = -std::int32_t(l); m <= std::int32_t(l); ++m)
        for (std::uint8_t q = 0; q < 2; ++q) b.modes.push_back({p, l, m, q});
  return b;
}

TEST(PeriodicToCwMatrix, EntriesAreTheValueFormWithColumnWavenumbers) {
  const CwBasis destination = cylindrical_basis({{0.1, 0.2, 0.3}, {-0.4, 0.5, 0.0}});
  const SwBasis source = spherical_basis({{0.1, 0.2, -0.5}, {0.3, -0.2, 0.1}});
  // Indexed by polarization: each column takes the wavenumber of its own source mode's
  // polarization.
  const Wavenumbers ks{Complex{1.0, 0.2}, Complex{1.6, 0.1}};
  Result<PeriodicToCwMatrix> r = periodic_to_cw_matrix(destination, source, ks, true, 1.4);
  ASSERT_TRUE(r.ok()) << message_of(r);
  for (std::size_t j = 0; j < source.modes.size(); ++j) {
    const sw::Mode& col = source.modes[j];
    for (std::size_t i = 0; i < destination.modes.size(); ++i) {
      const cw::Mode& row = destination.modes[i];
      const Position& pd = destination.positions[row.index];
      const Position& ps = source.positions[col.index];
      // Rows are destination modes, columns source modes; the displacement is destination position
      // minus source position.
      const Complex expected = value_entry({row.kz, row.m, row.polarization}, {col.l, col.m, col.polarization},
                                           {pd[0] - ps[0], pd[1] - ps[1], pd[2] - ps[2]}, true,
                                           ks[col.polarization], 1.4);
      EXPECT_TRUE(same_bits(r->value(i, j), expected)) << i << " " << j;
    }
  }
  // The residual reports the same bases and period the matrix was built from.
  EXPECT_EQ(r->residual.destination(), destination);
  EXPECT_EQ(r->residual.source(), source);
  EXPECT_EQ(r->residual.period(), 1.4);
}

TEST(PeriodicToCwMatrix, ChecksRunInOrderAndCutoffFailsOnlyOffCoincidence) {
  const CwBasis destination = cylindrical_basis({{0.0, 0.0, 0.0}});
  const SwBasis source = spherical_basis({{0.0, 0.0, 0.0}});
  const Wavenumbers ks{Complex{1.0, 0.1}, Complex{1.0, 0.1}};
  // The matrix, unlike the scalar, rejects any period that is not positive and finite, -1.0
  // included.
  const std::string period_message = "period must be positive and finite";
  CwBasis bad_destination = destination;
  bad_destination.modes[0].m = 200;
  SwBasis bad_source = source;
  bad_source.modes[0].l = 0;
  const Wavenumbers zero_ks{Complex{}, Complex{}};
  struct Case {
    const CwBasis& d;
    const SwBasis& s;
    Wavenumbers ks;
    double period;
    std::string text;
  };
  // Each case leaves every later check failing too, so the texts fix the order: destination
  // labels, source labels, period, wavenumbers, then the parity rule.
  const Case cases[] = {
      {bad_destination, bad_source, zero_ks, 0.0, "require finite kz, |m| <= 128 and polarization 0 or 1"},
      {destination, bad_source, zero_ks, 0.0, "invalid spherical mode"},
      {destination, source, zero_ks, 0.0, period_message},
      {destination, source, zero_ks, -0.0, period_message},
      {destination, source, zero_ks, -1.0, period_message},
      {destination, source, zero_ks, nan, period_message},
      {destination, source, zero_ks, inf, period_message},
      {destination, source, zero_ks, 1.0, "medium wavenumbers must be finite and nonzero"},
      {destination, source, {Complex{1.0, 0.1}, Complex{1.1, 0.1}}, 1.0,
       "parity polarization requires equal wavenumbers (an achiral medium)"},
  };
  for (const Case& t : cases) {
    // false selects the parity basis, where the final case's unequal wavenumbers are refused.
    Result<PeriodicToCwMatrix> r = periodic_to_cw_matrix(t.d, t.s, t.ks, false, t.period);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), t.text) << t.period;
  }
  // A subnormal period is accepted.
  EXPECT_TRUE(periodic_to_cw_matrix(destination, source, ks, false, std::numeric_limits<double>::denorm_min()).ok());

  // The cutoff mode kz = k (real k): finite at coinciding positions, the
  // translation's failure at another position.
  CwBasis cutoff;
  cutoff.positions = {{0.0, 0.0, 0.0}};
  // kz = 1.5 equals the real k = 1.5, the cutoff mode, coupled to a like-polarized spherical mode
  // of the same order.
  cutoff.modes = {{0, 1.5, 1, 1}};
  SwBasis sphere;
  sphere.positions = {{0.0, 0.0, 0.0}};
  sphere.modes = {{0, 2, 1, 1}};
  const Wavenumbers real_ks{Complex{1.5, 0.0}, Complex{1.5, 0.0}};
  Result<PeriodicToCwMatrix> coinciding = periodic_to_cw_matrix(cutoff, sphere, real_ks, true, 1.0);
  ASSERT_TRUE(coinciding.ok()) << message_of(coinciding);
  EXPECT_TRUE(numerics::is_finite(coinciding->value(0, 0)));
  // Moving only the source gives a nonzero displacement, where the cutoff translation fails and
  // the matrix reports that failure.
  sphere.positions[0] = {0.3, -0.1, 0.2};
  Result<PeriodicToCwMatrix> apart = periodic_to_cw_matrix(cutoff, sphere, real_ks, true, 1.0);
  ASSERT_FALSE(apart.ok());
  EXPECT_EQ(apart.error().text(), cutoff_text);
}

}  // namespace
}  // namespace quorix_core::sw::periodic_to_cw
