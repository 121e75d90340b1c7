/*
 * Tests building spherical (kind 0) and cylindrical (kind 1) vector-wave sets from a basis, and
 * evaluating them at points through `waves_at<N>`. N = 0 gives three-component values; N = 4 and N
 * = 5 give 18-entry jets holding the value, the point Jacobian, the wavenumber derivative and a kz
 * slot. Results are checked against reference tables, direct `spherical_wave` calls, the curl
 * relations and central differences. Other tests cover how modes are grouped into table or
 * Hankel-run routes, behaviour at a wave's own origin, axis and cutoff, the `scaled_radial`
 * routes, the order in which input errors are reported, and normalization and helicity pairs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "fields/wave_set.hpp"
#include "fields_test_util.hpp"
#include "special/bessel_radial.hpp"

namespace quorix_core::fields {
namespace {

using testing::basis_of;
using testing::complete_modes;
using testing::message_of;
using testing::ModeRow;
using testing::same_bits;
using testing::waves_at;

// Every reference wave through the value and both derivative instances,
// relative to the wave's largest component.
template <std::size_t N>
void check_references(const testing::WaveCase& c) {
  // Each reference case builds its own set from its kind, modes, positions, wavenumbers and flags.
  auto set = WaveSet::create(basis_of(c.kind, c.modes, c.positions), testing::ks_of(c.ks), c.helicity, c.singular);
  ASSERT_TRUE(set.ok()) << c.name << ": " << message_of(set);
  // The degree 99–100 reference case must take the table route in group 0.
  if (std::string(c.name) == "degrees_99_100_table") EXPECT_TRUE(set->tables()[0].has_value());
  for (std::size_t p = 0; p < c.points.size(); ++p) {
    auto waves = waves_at<N>(*set, c.points[p]);
    ASSERT_TRUE(waves.ok()) << c.name << ": " << message_of(waves);
    for (std::size_t i = 0; i < c.modes.size(); ++i) {
      // `expected` holds six doubles per (point, mode), the real and imaginary parts of three
      // components, ordered point-major.
      const double* e = &c.expected[6 * (p * c.modes.size() + i)];
      double scale = 0.0;
      // The tolerance is relative to the largest component magnitude, so small components are not
      // held to an absolute bound.
      for (int comp = 0; comp < 3; ++comp) scale = std::max(scale, std::hypot(e[2 * comp], e[2 * comp + 1]));
      // Spherical modes of degree above 40 get a 1e-10 bound; all others get 1e-12.
      const double tolerance = (c.kind == 0 && c.modes[i].label > 40) ? 1e-10 : 1e-12;
      for (std::size_t comp = 0; comp < 3; ++comp) {
        const Complex want{e[2 * comp], e[2 * comp + 1]};
        EXPECT_LE(abs(testing::value_component((*waves)[i], comp) - want), tolerance * scale)
            << c.name << " N=" << N << " point " << p << " mode " << i << " (" << c.modes[i].label << ", "
            << c.modes[i].m << ", " << c.modes[i].polarization << ") component " << comp;
      }
    }
  }
}

TEST(WaveSet, WavesMatchReferences) {
  for (const auto& c : testing::wave_cases) {
    // All three instances must reproduce the same reference values.
    check_references<0>(c);
    check_references<4>(c);
    check_references<5>(c);
  }
}

TEST(WaveSet, PlansTablesRangesAndGroups) {
  struct Case {
    const char* name;
    std::vector<ModeRow> modes;
    std::size_t positions;
    Wavenumbers ks;
    bool helicity;
    std::vector<bool> tables;
    std::vector<std::optional<std::pair<std::uint32_t, std::uint32_t>>> ranges;
  };
  const Complex k{1.5, 0.0};
  std::vector<ModeRow> repeated = complete_modes(1, 2, 0);
  for (const ModeRow& r : complete_modes(1, 2, 0)) repeated.push_back(r);  // counts once: 13 < 18
  // This builds degrees 1–4 at position 0, one degree-1 mode at position 1, then degree 5 at
  // position 0. Position 0's degrees then span 1–5 without forming one complete run.
  std::vector<ModeRow> two_runs = complete_modes(1, 4, 0);
  two_runs.push_back({1, 1.0, 0, 1});
  for (const ModeRow& r : complete_modes(5, 5, 0)) two_runs.push_back(r);
  // In every non-split case, `tables` and `degree_ranges` have two entries per position, and the
  // second entry of each pair stays empty.
  const std::vector<Case> cases = {
      {"complete lmax 3", complete_modes(1, 3, 0), 1, {k, k}, false, {true, false}, {std::pair{1u, 3u}, std::nullopt}},
      {"complete lmax 2", complete_modes(1, 2, 0), 1, {k, k}, false, {false, false}, {std::pair{1u, 2u}, std::nullopt}},
      {"repeated pairs", repeated, 1, {k, k}, false, {false, false}, {std::pair{1u, 2u}, std::nullopt}},
      {"degrees 1 3 5", {{0, 1, 0, 0}, {0, 3, 1, 0}, {0, 5, -2, 1}}, 1, {k, k}, false, {false, false},
       {std::pair{1u, 5u}, std::nullopt}},
      {"degrees 1 4", {{0, 1, 0, 0}, {0, 4, 1, 0}}, 1, {k, k}, false, {false, false}, {std::nullopt, std::nullopt}},
      {"two runs at position 0", two_runs, 2, {k, k}, false, {false, false, false, false},
       {std::pair{1u, 5u}, std::nullopt, std::pair{1u, 1u}, std::nullopt}},
      {"split helicity", complete_modes(1, 3, 0), 1, {k, Complex{1.7, 0.0}}, true, {true, true},
       {std::pair{1u, 3u}, std::pair{1u, 3u}}},
  };
  for (const Case& c : cases) {
    // All positions are placed at the origin; only the mode pattern decides the grouping.
    std::vector<Position> positions(c.positions, Position{0.0, 0.0, 0.0});
    auto set = WaveSet::create(basis_of(0, c.modes, positions), c.ks, c.helicity, true);
    ASSERT_TRUE(set.ok()) << c.name << ": " << message_of(set);
    ASSERT_EQ(set->tables().size(), c.tables.size()) << c.name;
    for (std::size_t g = 0; g < c.tables.size(); ++g) {
      EXPECT_EQ(set->tables()[g].has_value(), c.tables[g]) << c.name << " group " << g;
      EXPECT_EQ(set->degree_ranges()[g], c.ranges[g]) << c.name << " group " << g;
    }
    // Spherical sets keep one normalization per mode, including repeated modes.
    EXPECT_EQ(set->normalizations().size(), c.modes.size());
  }
  // Split complete lmax 3 groups: one table per polarization.
  auto split = WaveSet::create(basis_of(0, complete_modes(1, 4, 0), {Position{}}), {k, Complex{1.7, 0.1}}, true, true);
  ASSERT_TRUE(split.ok());
  EXPECT_TRUE(split->split());
  EXPECT_TRUE(split->tables()[0].has_value() && split->tables()[1].has_value());
  EXPECT_EQ(split->radial_len(), 7u);
  // A cylindrical set has no normalizations, tables, degree ranges or radial storage.
  auto cylindrical = WaveSet::create(basis_of(1, {{0, 0.5, 2, 0}}, {Position{}}), {k, k}, false, true);
  ASSERT_TRUE(cylindrical.ok());
  EXPECT_TRUE(cylindrical->normalizations().empty() && cylindrical->tables().empty() &&
              cylindrical->degree_ranges().empty());
  EXPECT_EQ(cylindrical->radial_len(), 0u);
}

// Table and Hankel-run routes against single modes (solid harmonic and radial
// functions per degree), values and derivatives; and modes in two runs.
TEST(WaveSet, RoutesAgree) {
  const Wavenumbers ks{Complex{1.3, 0.02}, Complex{1.7, 0.01}};
  const std::vector<Position> positions = {{0.0, 0.0, 0.0}, {0.4, -0.3, 0.5}};
  const std::vector<Position> points = {{1.1, 0.7, -0.9}, {-2.5, 1.2, 3.1}};
  std::vector<ModeRow> one_run = complete_modes(1, 6, 0);
  // Degrees 1–3 and 4–6 at position 0 are separated by a degree-2 mode at position 1, so group 0
  // gets no table.
  std::vector<ModeRow> two_runs = complete_modes(1, 3, 0);
  two_runs.push_back({1, 2.0, 1, 0});
  for (const ModeRow& r : complete_modes(4, 6, 0)) two_runs.push_back(r);
  for (bool singular : {true, false}) {
    for (bool split : {true, false}) {
      // Without a split, both polarizations use the first wavenumber.
      const Wavenumbers set_ks = split ? ks : Wavenumbers{ks[0], ks[0]};
      auto table = WaveSet::create(basis_of(0, one_run, positions), set_ks, true, singular);
      auto none = WaveSet::create(basis_of(0, two_runs, positions), set_ks, true, singular);
      ASSERT_TRUE(table.ok() && none.ok());
      EXPECT_TRUE(table->tables()[0].has_value());
      EXPECT_FALSE(none->tables()[0].has_value());
      for (const Position& point : points) {
        auto a = waves_at<4>(*table, point);
        auto b = waves_at<4>(*none, point);
        auto values = waves_at<0>(*table, point);
        auto axial = waves_at<5>(*table, point);
        ASSERT_TRUE(a.ok() && b.ok() && values.ok()) << message_of(a) << message_of(b);
        // Finds the same mode (index, label, m, polarization) in `two_runs`, or returns its size
        // if absent.
        auto find = [&](const ModeRow& r) {
          for (std::size_t j = 0; j < two_runs.size(); ++j)
            if (two_runs[j].index == r.index && two_runs[j].label == r.label && two_runs[j].m == r.m &&
                two_runs[j].polarization == r.polarization)
              return j;
          return two_runs.size();
        };
        for (std::size_t i = 0; i < one_run.size(); ++i) {
          const ModeRow& r = one_run[i];
          // The reference single-mode call uses the polarization's own wavenumber when split, and
          // the first wavenumber otherwise.
          auto single = spherical_wave(static_cast<std::uint32_t>(r.label), r.m, static_cast<std::uint8_t>(r.polarization),
                                       point, true, singular, set_ks[split ? r.polarization : 0]);
          ASSERT_TRUE(single.ok());
          double scale = 0.0;
          // Entries 0–14 hold the value, the 3×3 Jacobian and the wavenumber derivative; the scale
          // is their largest magnitude.
          for (std::size_t e = 0; e < 15; ++e) scale = std::max(scale, abs((*single)[e]));
          const std::size_t j = find(r);
          for (std::size_t e = 0; e < 15; ++e) {
            EXPECT_LE(abs((*a)[i].entries[e] - (*single)[e]), 1e-13 * scale) << "mode " << i << " entry " << e;
            if (j < two_runs.size()) {
              EXPECT_LE(abs((*a)[i].entries[e] - (*b)[j].entries[e]), 1e-13 * scale) << "mode " << i << " entry " << e;
            }
          }
          // For spherical waves the kz slot (entries 15–17) is exactly zero in both jet instances.
          for (std::size_t e = 15; e < 18; ++e) EXPECT_TRUE(same_bits((*a)[i].entries[e], Complex{}));
          for (std::size_t e = 15; e < 18; ++e) EXPECT_TRUE(same_bits((*axial)[i].entries[e], Complex{}));
          // The value-only instance must agree with the jet's value part.
          for (std::size_t comp = 0; comp < 3; ++comp)
            EXPECT_LE(abs((*values)[i][comp] - (*a)[i].value(comp)), 1e-14 * scale);
        }
      }
    }
  }
}

// Values of a parity set at x + h e_j, for the curl by central differences.
std::vector<WaveValue> shifted(const WaveSet& set, Position x, std::size_t j, double h) {
  // `x` is taken by value, so the caller's point is left unchanged.
  x[j] += h;
  return *waves_at<0>(set, x);
}

// curl M = k N and curl N = k M for parity pairs (N at index 2i, M at 2i + 1).
TEST(WaveSet, MaxwellByCentralDifferences) {
  const Complex k{1.4, 0.3};
  const double h = 1e-5;
  const std::vector<std::pair<int, std::vector<ModeRow>>> bases = {
      {0, {{0, 1, 0, 1}, {0, 1, 0, 0}, {0, 3, -2, 1}, {0, 3, -2, 0}, {0, 6, 5, 1}, {0, 6, 5, 0}}},
      {1, {{0, 0.4, 0, 1}, {0, 0.4, 0, 0}, {0, -0.9, 3, 1}, {0, -0.9, 3, 0}, {0, 2.0, -2, 1}, {0, 2.0, -2, 0}}}};
  for (const auto& [kind, modes] : bases) {
    for (bool singular : {false, true}) {
      // Parity sets (helicity false) with equal wavenumbers, built once as outgoing and once as
      // regular waves.
      auto set = WaveSet::create(basis_of(kind, modes, {Position{0.1, -0.2, 0.3}}), {k, k}, false, singular);
      ASSERT_TRUE(set.ok());
      const Position x{1.2, 0.8, -0.7};
      std::array<std::vector<WaveValue>, 3> plus, minus;
      for (std::size_t j = 0; j < 3; ++j) {
        plus[j] = shifted(*set, x, j, h);
        minus[j] = shifted(*set, x, j, -h);
      }
      auto at = *waves_at<0>(*set, x);
      auto derivative = [&](std::size_t mode, std::size_t comp, std::size_t j) {
        // This estimates ∂F_comp/∂x_j from the shifted evaluations, with error of order h².
        return (plus[j][mode][comp] - minus[j][mode][comp]) / (2.0 * h);
      };
      for (std::size_t i = 0; i < modes.size(); ++i) {
        // Curl components: (∂y Fz − ∂z Fy, ∂z Fx − ∂x Fz, ∂x Fy − ∂y Fx).
        const std::array<Complex, 3> curl = {derivative(i, 2, 1) - derivative(i, 1, 2),
                                             derivative(i, 0, 2) - derivative(i, 2, 0),
                                             derivative(i, 1, 0) - derivative(i, 0, 1)};
        // XOR with 1 pairs modes 0↔1, 2↔3 and 4↔5; for example 3 ^ 1 = 2.
        const std::size_t partner = i ^ 1u;
        double scale = 0.0;
        for (std::size_t c = 0; c < 3; ++c) scale = std::max(scale, abs(k * at[partner][c]));
        for (std::size_t c = 0; c < 3; ++c)
          EXPECT_LE(abs(curl[c] - k * at[partner][c]), 1e-7 * scale)
              << "kind " << kind << " singular " << singular << " mode " << i << " component " << c;
      }
    }
  }
}

// The jet's point, wavenumber and kz derivatives against central differences;
// a position shift moves the wave opposite to a point shift.
TEST(WaveSet, DerivativesMatchCentralDifferences) {
  const double h = 1e-6;
  const Complex k0{1.4, 0.2};
  const Complex k1{1.9, 0.05};
  struct Case {
    int kind;
    std::vector<ModeRow> modes;
    Position point;
  };
  const std::vector<Case> cases = {
      {0, {{0, 1, 1, 1}, {0, 4, -3, 0}, {0, 7, 2, 1}}, {1.3, -0.6, 0.9}},
      {0, {{0, 2, 0, 0}, {0, 5, 4, 1}}, {0.05, 0.02, -0.03}},  // regular series near the origin
      {1, {{0, 0.5, 1, 1}, {0, -1.1, -4, 0}, {0, 2.3, 0, 1}}, {1.3, -0.6, 0.9}},
      {1, {{0, 0.5, 2, 1}, {0, 1.2, -1, 0}}, {0.05, 0.02, -0.03}},  // near the axis
  };
  for (const Case& c : cases) {
    for (bool singular : {false, true}) {
      const Position origin{0.1, 0.2, -0.1};
      auto make = [&](Complex a, Complex b, std::vector<ModeRow> modes, Position o) {
        // Rebuilds a helicity set with the given wavenumbers, modes and origin, so each parameter
        // can be shifted on its own.
        return *WaveSet::create(basis_of(c.kind, modes, {o}), {a, b}, true, singular);
      };
      const WaveSet set = make(k0, k1, c.modes, origin);
      auto jets = waves_at<5>(set, c.point);
      // Spherical cases use instance 4 instead of 5.
      if (c.kind == 0) jets = [&] {
        auto plain = waves_at<4>(set, c.point);
        return plain;
      }();
      ASSERT_TRUE(jets.ok()) << message_of(jets);
      for (std::size_t i = 0; i < c.modes.size(); ++i) {
        const WaveJet& jet = (*jets)[i];
        double scale = 0.0;
        for (const Complex& e : jet.entries) scale = std::max(scale, abs(e));
        auto diff = [&](const WaveSet& plus, const WaveSet& minus, const Position& pp, const Position& pm) {
          auto a = *waves_at<0>(plus, pp);
          auto b = *waves_at<0>(minus, pm);
          std::array<Complex, 3> out;
          for (std::size_t comp = 0; comp < 3; ++comp) out[comp] = (a[i][comp] - b[i][comp]) / (2.0 * h);
          return out;
        };
        for (std::size_t j = 0; j < 3; ++j) {
          // The point and the origin are shifted along the same axis j by ±h.
          Position pp = c.point, pm = c.point, op = origin, om = origin;
          pp[j] += h;
          pm[j] -= h;
          op[j] += h;
          om[j] -= h;
          const auto d_point = diff(set, set, pp, pm);
          const auto d_position = diff(make(k0, k1, c.modes, op), make(k0, k1, c.modes, om), c.point, c.point);
          for (std::size_t comp = 0; comp < 3; ++comp) {
            // `jacobian(comp, j)` is ∂ component comp / ∂ x_j.
            EXPECT_LE(abs(jet.jacobian(comp, j) - d_point[comp]), 1e-7 * scale) << i << " x" << j;
            EXPECT_LE(abs(jet.jacobian(comp, j) + d_position[comp]), 1e-7 * scale) << i << " position " << j;
          }
        }
        // With helicity and split wavenumbers, polarization 1 depends on k1 and polarization 0 on
        // k0, so only that one is shifted.
        const bool second = c.modes[i].polarization == 1;
        const Complex dk{h, 0.0};
        const auto d_k = second ? diff(make(k0, k1 + dk, c.modes, origin), make(k0, k1 - dk, c.modes, origin), c.point, c.point)
                                : diff(make(k0 + dk, k1, c.modes, origin), make(k0 - dk, k1, c.modes, origin), c.point, c.point);
        for (std::size_t comp = 0; comp < 3; ++comp) EXPECT_LE(abs(jet.dk(comp) - d_k[comp]), 1e-7 * scale) << i << " k";
        if (c.kind == 1) {
          auto plus = c.modes, minus = c.modes;
          // For cylindrical modes the label holds kz, so shifting it gives the kz derivative.
          plus[i].label += h;
          minus[i].label -= h;
          const auto d_kz = diff(make(k0, k1, plus, origin), make(k0, k1, minus, origin), c.point, c.point);
          for (std::size_t comp = 0; comp < 3; ++comp)
            EXPECT_LE(abs(jet.dkz(comp) - d_kz[comp]), 1e-7 * scale) << i << " kz";
          // the plain instance: same value and derivatives, no kz slot
          auto plain = *waves_at<4>(set, c.point);
          // Instance 4 matches instance 5 in the first 15 entries, within 1e-15 relative.
          for (std::size_t e = 0; e < 15; ++e) EXPECT_LE(abs(plain[i].entries[e] - jet.entries[e]), 1e-15 * scale);
          for (std::size_t e = 15; e < 18; ++e) EXPECT_TRUE(same_bits(plain[i].entries[e], Complex{}));
        }
      }
    }
  }
}

TEST(WaveSet, WavesAtTheirOrigin) {
  const Complex k{1.3, 0.4};
  // N_{1,0} = i sqrt(1/(6 pi)) z^ and M_{1,0} = 0 at the origin of a regular set.
  auto regular = WaveSet::create(basis_of(0, {{0, 1, 0, 1}, {0, 1, 0, 0}}, {Position{0.5, 0.5, 0.5}}), {k, k}, false, false);
  ASSERT_TRUE(regular.ok());
  auto at = waves_at<4>(*regular, {0.5, 0.5, 0.5});
  ASSERT_TRUE(at.ok()) << message_of(at);
  const double n10 = std::sqrt(1.0 / (6.0 * M_PI));
  EXPECT_LE(abs((*at)[0].value(2) - Complex{0.0, n10}), 1e-16);
  EXPECT_LE(abs((*at)[0].value(0)) + abs((*at)[0].value(1)), 1e-16);
  for (std::size_t c = 0; c < 3; ++c) EXPECT_LE(abs((*at)[1].value(c)), 1e-16);
  // Every jet entry, derivatives included, stays finite at the origin.
  for (const Complex& e : (*at)[0].entries) EXPECT_TRUE(numerics::is_finite(e));
  // The same degree-1 mode as an outgoing wave fails at its origin.
  auto outgoing = WaveSet::create(basis_of(0, {{0, 1, 0, 1}}, {Position{0.5, 0.5, 0.5}}), {k, k}, false, true);
  auto fail = waves_at<0>(*outgoing, {0.5, 0.5, 0.5});
  ASSERT_FALSE(fail.ok());
  EXPECT_EQ(fail.error().message(), "outgoing spherical waves are singular at zero");

  // Cylindrical waves on their axis: regular finite with M_z = 0, outgoing NonFinite.
  for (std::int32_t m : {-3, -1, 0, 1, 2}) {
    auto cyl = WaveSet::create(basis_of(1, {{0, 0.7, m, 0}, {0, 0.7, m, 1}}, {Position{}}), {k, k}, false, false);
    // The point (0, 0, 1.5) lies on the z axis of a cylinder at the origin.
    auto on_axis = waves_at<5>(*cyl, {0.0, 0.0, 1.5});
    ASSERT_TRUE(on_axis.ok()) << message_of(on_axis);
    for (const WaveJet& w : *on_axis)
      for (const Complex& e : w.entries) EXPECT_TRUE(numerics::is_finite(e)) << m;
    // M_z is accepted as either bitwise zero or a zero of either sign.
    EXPECT_TRUE(same_bits((*on_axis)[0].value(2), Complex{}) || abs((*on_axis)[0].value(2)) == 0.0);
    auto singular = WaveSet::create(basis_of(1, {{0, 0.7, m, 0}}, {Position{}}), {k, k}, false, true);
    auto fails = waves_at<0>(*singular, {0.0, 0.0, 1.5});
    ASSERT_FALSE(fails.ok());
    EXPECT_EQ(fails.error().kind(), ErrorKind::NonFinite);
    EXPECT_EQ(fails.error().message(), "outgoing cylindrical wave is singular on the axis");
  }
  // kz = k is the cutoff.
  auto cutoff = WaveSet::create(basis_of(1, {{0, 2.0, 1, 0}}, {Position{}}), {Complex{2.0}, Complex{2.0}}, false, true);
  auto cut = waves_at<4>(*cutoff, {1.0, 0.0, 0.0});
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().message(), "cylindrical cutoff requires a limiting formulation");
  // k^2 - kz^2 real and negative: k_rho on the positive imaginary axis, so the
  // regular wave grows like I_m and the outgoing one decays like K_m away from the axis.
  auto evanescent = WaveSet::create(basis_of(1, {{0, 2.0, 0, 1}}, {Position{}}), {Complex{1.0}, Complex{1.0}}, false, false);
  // Here k² − kz² = 1 − 4 = −3, so k_rho = i√3. At ρ = 4 the expected N_z is i√3 I_0(4√3).
  auto near = waves_at<0>(*evanescent, {0.5, 0.0, 0.0});
  auto far = waves_at<0>(*evanescent, {4.0, 0.0, 0.0});
  ASSERT_TRUE(near.ok() && far.ok());
  // N_z = (k_rho / k) J_0(i sqrt 3 rho) = i sqrt 3 I_0(sqrt 3 rho)
  EXPECT_LE(abs((*far)[0][2] - Complex{0.0, std::sqrt(3.0) * std::cyl_bessel_i(0.0, 4.0 * std::sqrt(3.0))}),
            1e-12 * abs((*far)[0][2]));
}

TEST(WaveSet, ScaledRadialRoutes) {
  const Complex k{0.8, 0.3};
  for (std::uint32_t l : {0u, 1u, 5u, 40u}) {
    // At r = 0 the scaled radial value is kˡ / (2l+1)!!; for l = 1 that is k / 3.
    auto origin = scaled_radial(l, false, k, 0.0);
    ASSERT_TRUE(origin.ok());
    double double_factorial = 1.0;
    // Product of (2i+1) for i = 0..l; for l = 1 this is 1·3 = 3.
    for (std::uint32_t i = 0; i <= l; ++i) double_factorial *= 2.0 * i + 1.0;
    EXPECT_TRUE(same_bits(*origin, numerics::powu(k, l) * (1.0 / double_factorial))) << l;
    // |k r| = 0.5 exactly: the Bessel route.
    const Complex half{0.3, 0.4};
    auto edge = scaled_radial(l, false, half, 1.0);
    // The Bessel-route result is divided by rˡ with r = 1, and must match bit for bit.
    auto bessel = special::bessel::bessel(special::bessel::Kind::j, true, 0, static_cast<double>(l), half);
    ASSERT_TRUE(edge.ok() && bessel.ok());
    EXPECT_TRUE(same_bits(*edge, *bessel / 1.0)) << l;
    // Just inside: the series agrees with the Bessel route.
    auto inside = scaled_radial(l, false, half, 0.999999);
    auto outside = special::bessel::bessel(special::bessel::Kind::j, true, 0, static_cast<double>(l), half * 0.999999);
    // Just inside |kr| = 0.5, the result must equal the Bessel value divided by 0.999999ˡ within
    // 1e-14 relative.
    EXPECT_LE(abs(*inside - *outside / std::pow(0.999999, l)), 1e-14 * abs(*inside)) << l;
  }
  // Both zero and the subnormal 1e-320 count as zero distance for an outgoing wave.
  for (double r : {0.0, 1e-320}) {
    auto singular = scaled_radial(3, true, Complex{1e-10, 0.0}, r);
    ASSERT_FALSE(singular.ok());
    EXPECT_EQ(singular.error().message(), "outgoing spherical waves are singular at zero");
  }
}

TEST(WaveSet, ChecksInOrder) {
  const Complex k{1.0};
  const Complex nan{std::nan(""), 0.0};
  const std::vector<Position> bad_points = {{0.0, std::nan(""), 0.0}};
  const std::vector<Position> good_points = {{1.0, 0.0, 0.0}};
  const MultipoleBasis valid = basis_of(0, {{0, 1, 0, 0}}, {Position{}});
  // m = 2 exceeds degree 1, so the mode is invalid.
  const MultipoleBasis invalid = basis_of(0, {{0, 1, 2, 0}}, {Position{}});
  struct Case {
    const char* name;
    Result<SampledWaves> got;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"basis first", sampled_waves(invalid, bad_points, {Complex{}, k}, false, true), "invalid spherical mode"},
      {"then points", sampled_waves(valid, bad_points, {Complex{}, k}, false, true), "field points must be finite"},
      {"zero wavenumber", sampled_waves(valid, good_points, {Complex{}, Complex{}}, true, true),
       "medium wavenumbers must be finite and nonzero"},
      {"nan wavenumber", sampled_waves(valid, good_points, {nan, k}, true, true),
       "medium wavenumbers must be finite and nonzero"},
      {"parity unequal", sampled_waves(valid, good_points, {k, Complex{1.0, 1e-300}}, false, true),
       "parity polarization requires equal wavenumbers (an achiral medium)"},
      {"empty basis", sampled_waves(basis::SwBasis{}, good_points, {k, k}, false, true),
       "basis must be nonempty with finite positions"},
      {"cylindrical label", sampled_waves(basis_of(1, {{0, 0.5, 129, 0}}, {Position{}}), good_points, {k, k}, false, true),
       "require finite kz, |m| <= 128 and polarization 0 or 1"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.got.ok()) << c.name;
    EXPECT_EQ(c.got.error().message(), c.text) << c.name;
  }
  EXPECT_TRUE(validate_points(good_points).ok());
  EXPECT_EQ(validate_points(std::vector<Position>{{INFINITY, 0.0, 0.0}}).error().message(), "field points must be finite");

  // A non-finite point at evaluation: the mode's argument text.
  auto set = WaveSet::create(valid, {k, k}, false, true);
  auto sw_fail = waves_at<0>(*set, {std::nan(""), 0.0, 0.0});
  EXPECT_EQ(sw_fail.error().message(), "require a finite nonzero wavenumber and finite position");
  auto cyl = WaveSet::create(basis_of(1, {{0, 0.5, 1, 0}}, {Position{}}), {k, k}, false, true);
  auto cyl_fail = waves_at<4>(*cyl, {INFINITY, 0.0, 0.0});
  EXPECT_EQ(cyl_fail.error().message(), "require a finite nonzero wavenumber and finite field position");

  // spherical_wave: the mode first, then the arguments.
  EXPECT_EQ(spherical_wave(0, 0, 0, {1.0, 0.0, 0.0}, false, true, Complex{}).error().message(), "invalid spherical mode");
  // These two calls use m = 3 above degree 2, then polarization 2.
  EXPECT_EQ(spherical_wave(2, 3, 0, {1.0, 0.0, 0.0}, false, true, k).error().message(), "invalid spherical mode");
  EXPECT_EQ(spherical_wave(2, 1, 2, {1.0, 0.0, 0.0}, false, true, k).error().message(), "invalid spherical mode");
  EXPECT_EQ(spherical_wave(2, 1, 0, {1.0, 0.0, 0.0}, false, true, Complex{}).error().message(),
            "require a finite nonzero wavenumber and finite position");
  EXPECT_EQ(spherical_wave(2, 1, 0, {INFINITY, 0.0, 0.0}, false, true, k).error().message(),
            "require a finite nonzero wavenumber and finite position");
  EXPECT_EQ(spherical_wave(2, 1, 0, {0.0, 0.0, 0.0}, false, true, k).error().message(),
            "outgoing spherical waves are singular at zero");

  // A Hankel run that overflows at a tiny distance: its SpecialFunction error passes through.
  auto high = WaveSet::create(basis_of(0, complete_modes(120, 121, 0), {Position{}}), {k, k}, false, true);
  auto overflow = waves_at<0>(*high, {1e-9, 0.0, 0.0});
  ASSERT_FALSE(overflow.ok());
  EXPECT_EQ(overflow.error().kind(), ErrorKind::SpecialFunction) << overflow.error().text();
}

TEST(WaveSet, NormalizationAndPolarizationPairs) {
  const Complex n = normalization(3, -2);
  EXPECT_EQ(n.re, 0.0);
  // 12.566… is 4π. The expected value is sqrt((2l+1)/(4π·l(l+1))·(l−m)!/(l+m)!) with l = 3, m =
  // −2, which is sqrt(7/(4π·12))·sqrt(120/1).
  EXPECT_LE(std::fabs(n.im - std::sqrt(7.0 / (12.566370614359172 * 12.0)) * std::sqrt(120.0 / 1.0)), 1e-15);
  // Helicity pairs are (N +- M)/sqrt 2 of the parity pair from one parts evaluation.
  const Complex k{1.1, 0.1};
  const std::vector<ModeRow> modes = {{0, 3, 1, 1}, {0, 3, 1, 0}};
  auto parity = WaveSet::create(basis_of(0, modes, {Position{}}), {k, k}, false, true);
  auto helicity = WaveSet::create(basis_of(0, modes, {Position{}}), {k, k}, true, true);
  auto p = *waves_at<0>(*parity, {0.7, -0.4, 1.1});
  auto h = *waves_at<0>(*helicity, {0.7, -0.4, 1.1});
  for (std::size_t c = 0; c < 3; ++c) {
    // 0.7071067811865476 is 1/√2. p[0] is the polarization-1 mode and p[1] the polarization-0
    // mode; the 1e-300 term keeps the bound positive when p[0][c] is zero.
    EXPECT_LE(abs(h[0][c] - (p[0][c] + p[1][c]) * 0.7071067811865476), 1e-15 * abs(p[0][c]) + 1e-300);
    EXPECT_LE(abs(h[1][c] - (p[0][c] - p[1][c]) * 0.7071067811865476), 1e-15 * abs(p[0][c]) + 1e-300);
  }
}

}  // namespace
}  // namespace quorix_core::fields
