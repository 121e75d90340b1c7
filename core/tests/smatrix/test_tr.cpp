// Transmittance and reflectance: Fresnel values, energy conservation of
// lossless stacks, the film powers of an independent transfer-matrix code,
// coherence within a group, basis invariance and the failure texts.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "tr_test_util.hpp"

namespace quorix_core::smatrix::test {
namespace {

using tr::TrPorts;

// Infinity used by the infinite-impedance failure case below.
constexpr double inf = std::numeric_limits<double>::infinity();

// One row of the reference table: media holds a count stored as a double; stack holds three values
// per medium (real and imaginary refractive index, then thickness), so fifteen entries allow five
// media; side 0 picks illumination from the first medium and any other value from the last; the
// last four are the reference powers of polarizations s and p.
struct FilmCase {
  double media;
  double stack[15];
  double wavelength, angle, side;
  double t_s, r_s, t_p, r_p;
};
constexpr FilmCase film_cases[] = {
#include "data/tr_films_table.inc"
};

// Runs tr_value on the transmission and reflection blocks of ports.direction; the result holds two
// numbers per incident column, transmitted then reflected. On failure it records a non-fatal
// failure with the error text and returns 2 × columns NaNs, so the callers' index loops stay in
// range and their comparisons fail.
std::vector<double> powers_of(const SMatrixBlocks& s, const TrPorts& ports, const Matrix& incident) {
  auto powers = tr::tr_value(illuminated_blocks(s, ports.direction), incident, ports);
  EXPECT_TRUE(powers.ok()) << (powers.ok() ? "" : powers.error().text());
  return powers.ok() ? *powers : std::vector<double>(2 * incident.cols(), NAN);
}

// At normal incidence R = ((1.5 - 1) / (1.5 + 1))^2 = 0.2^2 = 0.04 and T = 1 - R = 0.96, for
// either polarization and either basis.
TEST(Powers, SingleInterfaceAtNormalIncidenceGivesTheFresnelPowers) {
  // Vacuum below, n = 1.5 above; the ports list the top medium first.
  const Medium vacuum = achiral(1.0, 1.0), glass = achiral(1.5, 1.0);
  const SMatrixBlocks s = stack_smatrix({vacuum, glass}, 0.0);
  for (bool helicity : {true, false}) {
    TrPorts ports = channel_ports(glass, vacuum, 0.0, 0, helicity);
    ports.ks = {{{Complex{1.5}, Complex{1.5}}, {Complex{1.0}, Complex{1.0}}}};
    ports.zs = {Complex{1.0 / 1.5}, Complex{1.0}};
    // The identity illuminates each polarization alone, one per column, which gives four powers.
    const std::vector<double> p = powers_of(in_basis(s, helicity), ports, identity(2));
    for (std::size_t j = 0; j < 2; ++j) {
      EXPECT_NEAR(p[2 * j], 0.96, 1e-14) << helicity;
      EXPECT_NEAR(p[2 * j + 1], 0.04, 1e-14) << helicity;
    }
  }
}

// Without loss T + R must be 1 for every column, whichever medium is illuminated and whichever
// basis the blocks and ports use.
TEST(Powers, LosslessStacksConserveEnergyInBothBasesAndDirections) {
  const double k0 = 2.0;
  // Achiral films, and a chiral layer between achiral half-spaces (helicity basis only).
  const std::vector<Medium> films = {achiral(1.2, k0), achiral(2.1, k0, 0.31), achiral(1.4, k0, 0.77),
                                     achiral(1.0, k0)};
  Medium chiral = achiral(1.6, k0, 0.45);
  // Different wavenumbers per helicity make this layer chiral, which the parity basis refuses,
  // hence the skip below.
  chiral.k = {Complex{1.45 * k0}, Complex{1.75 * k0}};
  const std::vector<Medium> chiral_stack = {achiral(1.3, k0), chiral, achiral(1.0, k0)};
  for (double q : {0.0, 0.9, 2.2}) {
    for (const auto* media : {&films, &chiral_stack}) {
      const SMatrixBlocks s = stack_smatrix(*media, q);
      for (std::uint64_t d : {0u, 1u}) {
        const Medium& incident_medium = d == 0 ? media->front() : media->back();
        // Example: q = 2.2 ≥ 2.0 = Re k of the last medium of both stacks, so d = 1 is skipped at
        // that q, while the first media (2.4 and 2.6) still carry an incident wave.
        if (q >= incident_medium.k[0].re || q >= incident_medium.k[1].re) continue;  // no incident wave
        for (bool helicity : {true, false}) {
          if (!helicity && media == &chiral_stack) continue;
          // Ports list the top medium first and the stacks list it last, hence back before front.
          const TrPorts ports = channel_ports(media->back(), media->front(), q, d, helicity);
          const std::vector<double> p = powers_of(in_basis(s, helicity), ports, identity(2));
          for (std::size_t j = 0; j < 2; ++j)
            EXPECT_NEAR(p[2 * j] + p[2 * j + 1], 1.0, 1e-13) << q << " " << d << " " << helicity << " " << j;
        }
      }
    }
  }
}

TEST(Powers, ParityPowersOfAchiralFilmsMatchATransferMatrixCode) {
  for (const FilmCase& c : film_cases) {
    const double k0 = 2.0 * M_PI / c.wavelength;
    std::vector<Medium> media;
    // The count is a double in the table; each medium consumes three consecutive stack entries.
    for (std::size_t m = 0; m < static_cast<std::size_t>(c.media); ++m)
      media.push_back(achiral({c.stack[3 * m], c.stack[3 * m + 1]}, k0, c.stack[3 * m + 2]));
    // side chooses the incident medium, which fixes the direction passed to the ports.
    const std::uint64_t d = c.side == 0.0 ? 0 : 1;
    const Medium& incident_medium = d == 0 ? media.front() : media.back();
    // q = Re k sin(angle) in the incident medium; both helicity wavenumbers of an achiral medium
    // are equal, so k[0] suffices.
    const double q = incident_medium.k[0].re * std::sin(c.angle);
    // stack_smatrix gives helicity blocks; the parity form makes column 0 comparable with the
    // table's s values and column 1 with its p values.
    const SMatrixBlocks s = to_parity(stack_smatrix(media, q));
    const TrPorts ports = channel_ports(media.back(), media.front(), q, d, false);
    const std::vector<double> p = powers_of(s, ports, identity(2));
    const std::string where = std::to_string(c.media) + " media, side " + std::to_string(d);
    EXPECT_NEAR(p[0], c.t_s, 1e-12) << where;
    EXPECT_NEAR(p[1], c.r_s, 1e-12) << where;
    EXPECT_NEAR(p[2], c.t_p, 1e-12) << where;
    EXPECT_NEAR(p[3], c.r_p, 1e-12) << where;
  }
}

// A non-physical S-matrix with a lossy transmitted medium and a lossless
// incident one: one group of two polarizations, or the same two modes in two
// groups. The blocks are diagonal, so each mode keeps its own amplitude.
struct Coherence {
  SMatrixBlocks s;
  Matrix incident;  // columns e0, e1, e0 + e1
};
// Seed 7 fixes the diagonal entries, so several tests share one reproducible case.
Coherence coherence_case() {
  Random rng(7);
  Coherence c{blocks_from(2, [&](std::size_t, std::size_t i, std::size_t j) {
                return i == j ? rng.complex(0.7) : Complex{};
              }),
              *numerics::memory::zeros(2, 3)};
  // Column 2 is the sum of columns 0 and 1, so its fluxes can be compared with theirs; the factor
  // i on the second mode sets the phase between the two.
  c.incident(0, 0) = c.incident(0, 2) = Complex{1.0, 0.0};
  c.incident(1, 1) = c.incident(1, 2) = Complex{0.0, 1.0};
  return c;
}
// Top medium lossy with n = 1.3 + 0.3i, bottom lossless with n = 1.1, q = 0.3, direction 0,
// helicity basis.
TrPorts coherence_ports(bool two_groups) {
  TrPorts ports = channel_ports(achiral({1.3, 0.3}, 1.0), achiral(1.1, 1.0), 0.3, 0, true);
  if (two_groups) {
    // Two distinct transverse wavevectors, each holding one mode: mode 0 is group 0 polarization
    // 0, mode 1 is group 1 polarization 1.
    ports.q = {{0.3, 0.0}, {0.0, 0.3}};
    ports.modes = {{0, 0}, {1, 1}};
  }
  return ports;
}

TEST(Powers, PolarizationsOfOneGroupInterfereAndSeparateGroupsAdd) {
  const Coherence c = coherence_case();
  for (bool two_groups : {false, true}) {
    // Cloned because tr takes the incident matrix by value and c is const; false leaves the
    // transverse wavevectors free.
    auto record = tr::tr(illuminated_blocks(c.s, 0), *c.incident.try_clone(), coherence_ports(two_groups), false);
    ASSERT_TRUE(record.ok()) << record.error().text();
    // p holds T and R per column and flux the incident flux per column; their products are the
    // outgoing fluxes.
    const auto& p = record->powers();
    const auto& flux = record->incident_power();
    // Fluxes P_t = T P_inc, P_r = R P_inc of the three columns.
    double pt[3], pr[3];
    for (std::size_t j = 0; j < 3; ++j) {
      pt[j] = p[2 * j] * flux[j];
      pr[j] = p[2 * j + 1] * flux[j];
    }
    // Each gap measures how far the superposed column departs from the sum of the separate
    // columns.
    const double gap_t = std::fabs(pt[2] - (pt[0] + pt[1])), gap_r = std::fabs(pr[2] - (pr[0] + pr[1]));
    const double gap_i = std::fabs(flux[2] - (flux[0] + flux[1]));
    // Different transverse wavevectors do not interfere in the flux, so all three gaps vanish to
    // rounding.
    if (two_groups) {
      EXPECT_LE(gap_t, 1e-14);
      EXPECT_LE(gap_r, 1e-14);
      EXPECT_LE(gap_i, 1e-14);
    } else {
      // The two transmitted waves interfere in the lossy medium.
      EXPECT_GT(gap_t, 1e-3);
    }
  }
}

TEST(Powers, DoNotDependOnThePolarizationBasisOfAchiralPorts) {
  // Helicity amplitudes a_h = C a_p and S_p = C S_h C describe the same fields.
  const Coherence c = coherence_case();
  TrPorts helicity = coherence_ports(false);
  TrPorts parity = helicity;
  // Only the basis flag changes; the coherence media are achiral, so the parity basis accepts
  // them.
  parity.helicity = false;
  // C is its own inverse (C C = I), so a_p = C a_h; column e0 = (1, 0) becomes (-h, h) in parity.
  const double h = 1.0 / std::sqrt(2.0);
  Matrix incident_parity = *numerics::memory::zeros(2, 3);
  for (std::size_t j = 0; j < 3; ++j) {
    incident_parity(0, j) = (c.incident(1, j) - c.incident(0, j)) * h;
    incident_parity(1, j) = (c.incident(0, j) + c.incident(1, j)) * h;
  }
  const std::vector<double> a = powers_of(c.s, helicity, c.incident);
  const std::vector<double> b = powers_of(to_parity(c.s), parity, incident_parity);
  // Every T and R entry must agree to 1e-13.
  for (std::size_t k = 0; k < a.size(); ++k) EXPECT_NEAR(a[k], b[k], 1e-13) << k;
}

TEST(Powers, EvanescentIncidentMediumCarriesFluxOnlyThroughInterference) {
  // Above the incident medium's wavenumber the incident wave alone carries no
  // flux; its interference with the reflected wave is linear in R = r I, so r
  // and -r give opposite incident fluxes: one is accepted, the other refused.
  Random rng(3);
  // The incident medium has k = 1.0, below q = 1.4, so its wave is evanescent; direction 0 uses
  // block 0 as T and block 2 as R.
  const TrPorts ports = channel_ports(achiral(2.0, 1.0), achiral(1.0, 1.0), 1.4, 0, true);
  int accepted = 0;
  for (double sign : {1.0, -1.0}) {
    SMatrixBlocks s = blocks_from(2, [&](std::size_t b, std::size_t i, std::size_t j) {
      if (b == 2) return i == j ? Complex{0.0, 0.5 * sign} : Complex{};
      return rng.complex(0.5);
    });
    Matrix incident = *numerics::memory::zeros(2, 1);
    incident(0, 0) = Complex{1.0, 0.0};
    auto record = tr::tr(illuminated_blocks(s, 0), std::move(incident), ports, false);
    if (record.ok()) {
      ++accepted;
      // The accepted sign must give a clearly positive incident flux.
      EXPECT_GT(record->incident_power()[0], 1e-3);
    } else {
      EXPECT_EQ(record.error().message(), tr::flux_text);
    }
  }
  // Exactly one of the two signs passes.
  EXPECT_EQ(accepted, 1);
}

TEST(Powers, RefuseBadInputsWithTheirTexts) {
  const Coherence c = coherence_case();
  // Each call rebuilds ports and blocks from the shared coherence case, applies the edit, runs tr
  // and returns its error.
  const auto failure = [&](auto edit, Matrix incident) {
    TrPorts ports = coherence_ports(false);
    // Copies the blocks entry by entry, so an edit in one case never reaches the next.
    SMatrixBlocks s = blocks_from(2, [&](std::size_t b, std::size_t i, std::size_t j) { return c.s[b](i, j); });
    edit(ports, s);
    auto result = tr::tr(illuminated_blocks(s, ports.direction), std::move(incident), std::move(ports), false);
    return error_of(std::move(result));
  };
  const auto no_edit = [](TrPorts&, SMatrixBlocks&) {};
  // tr consumes the incident matrix, so each case gets a fresh clone.
  const auto clone = [&] { return *c.incident.try_clone(); };
  struct Case {
    const char* what;
    std::function<void(TrPorts&, SMatrixBlocks&)> edit;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"zero wavenumber", [](TrPorts& p, SMatrixBlocks&) { p.ks[1][0] = Complex{0.0, 0.0}; }, tr::input_text},
      {"zero impedance", [](TrPorts& p, SMatrixBlocks&) { p.zs[0] = Complex{-0.0, 0.0}; }, tr::input_text},
      {"infinite impedance", [](TrPorts& p, SMatrixBlocks&) { p.zs[1] = Complex{inf, 0.0}; }, tr::input_text},
      {"polarization 2", [](TrPorts& p, SMatrixBlocks&) { p.modes[1].polarization = 2; }, tr::input_text},
      {"group out of range", [](TrPorts& p, SMatrixBlocks&) { p.modes[1].group = 1; }, tr::input_text},
      {"axis 3", [](TrPorts& p, SMatrixBlocks&) { p.axis = 3; }, tr::input_text},
      {"non-finite q", [](TrPorts& p, SMatrixBlocks&) { p.q[0][1] = NAN; }, tr::input_text},
      {"NaN in the transmission block", [](TrPorts&, SMatrixBlocks& s) { s[0](1, 0).im = NAN; }, tr::input_text},
      {"parity with chiral media",
       [](TrPorts& p, SMatrixBlocks&) {
         // Parity basis with the helicity wavenumbers of medium 0 made unequal by 1 percent, that
         // is a chiral port medium.
         p.helicity = false;
         p.ks[0][1] = p.ks[0][1] * 1.01;
       },
       tr::parity_text},
      {"signed zero groups",
       [](TrPorts& p, SMatrixBlocks&) {
         // -0.0 equals 0.0, so the two groups share one transverse wavevector even though their
         // bits differ.
         p.q = {{0.0, 0.0}, {-0.0, 0.0}};
         p.modes[1].group = 1;
       },
       tr::groups_text},
      {"repeated plane mode", [](TrPorts& p, SMatrixBlocks&) { p.modes[1].polarization = 0; }, tr::modes_text},
      // Groups are checked before modes.
      {"repeated group and mode",
       [](TrPorts& p, SMatrixBlocks&) {
         // Appends a third group equal to group 0 and repeats mode 0, so both a group and a mode
         // are duplicated.
         p.q.push_back(p.q[0]);
         p.modes[1].polarization = 0;
       },
       tr::groups_text},
  };
  for (const Case& k : cases) EXPECT_EQ(failure(k.edit, clone()).message(), k.text) << k.what;
  // Helicity accepts chiral port media.
  TrPorts chiral = coherence_ports(false);
  // The same 1 percent chirality as the parity case, accepted here.
  chiral.ks[0][1] = chiral.ks[0][1] * 1.01;
  EXPECT_TRUE(tr::tr_value(illuminated_blocks(c.s, 0), c.incident, chiral).ok());
  // Shapes: no columns, wrong rows, blocks of another size.
  EXPECT_EQ(failure(no_edit, *numerics::memory::zeros(2, 0)).message(), tr::input_text);
  EXPECT_EQ(failure(no_edit, *numerics::memory::zeros(3, 1)).message(), tr::input_text);
  Matrix nan_incident = clone();
  // A NaN real part in column 2 is refused as input, not as a flux failure.
  nan_incident(0, 2).re = NAN;
  EXPECT_EQ(failure(no_edit, std::move(nan_incident)).message(), tr::input_text);
  // An all-zero column: zero incident flux.
  Matrix zero_column = clone();
  zero_column(0, 1) = zero_column(1, 1) = Complex{};
  // Column 1 carries no field, so its incident flux is zero and the powers, ratios to that flux,
  // cannot be formed.
  const Error flux = failure(no_edit, std::move(zero_column));
  EXPECT_EQ(flux.kind(), ErrorKind::Invalid);
  EXPECT_EQ(flux.message(), tr::flux_text);
  // Powers that overflow: NonFinite.
  const Error overflow = failure([](TrPorts&, SMatrixBlocks& s) { s[0](0, 0) = Complex{1e300, 0.0}; },
                                 [&] {
                                   Matrix m = clone();
                                   m(0, 0) = Complex{1e10, 0.0};
                                   return m;
                                 }());
  EXPECT_EQ(overflow.kind(), ErrorKind::NonFinite);
  EXPECT_EQ(overflow.message(), tr::non_finite_text);
}

// An extra group that no mode refers to must leave every power exactly the same.
TEST(Powers, GroupsWithoutModesContributeNothing) {
  const Coherence c = coherence_case();
  TrPorts extra = coherence_ports(false);
  extra.q.push_back({0.7, -0.2});
  const std::vector<double> a = powers_of(c.s, coherence_ports(false), c.incident);
  const std::vector<double> b = powers_of(c.s, extra, c.incident);
  for (std::size_t k = 0; k < a.size(); ++k) EXPECT_EQ(a[k], b[k]);
}

}  // namespace
}  // namespace quorix_core::smatrix::test
