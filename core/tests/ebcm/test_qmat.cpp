// EBCM Q matrix in the core: the order of the record checks, the wavenumber
// pair of a one-polarization list, the two instances of evaluate_waves, the
// derivative input checks that the binding cannot reach, and the saved state.
// Values and derivatives against independent oracles are tested from Python.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ebcm/qmat.hpp"

namespace quorix_core::ebcm {
namespace {

// Quiet NaN used to poison single entries of the samples and tangents below.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Midpoint rule over the polar range: n angles (i + 0.5)·pi/n, each weighted pi/n, so no sample
// lands on a pole; for n = 5 the angles run 0.1pi, 0.3pi, …, 0.9pi.
Surface prolate(std::size_t n) {
  Surface s;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = (static_cast<double>(i) + 0.5) * pi / static_cast<double>(n);
    s.polar_angles.push_back(t);
    s.weights.push_back(pi / static_cast<double>(n));
    // The radius 1 + 0.2cos²t runs from 1.0 at the equator towards 1.2 near the axis; the slope on
    // the next line is its derivative in t, −0.4 cos t sin t.
    s.radii.push_back(1.0 + 0.2 * std::cos(t) * std::cos(t));
    s.slopes.push_back(-0.4 * std::cos(t) * std::sin(t));
  }
  return s;
}

// A valid record with three destination and two source modes, each given as index, degree l, order
// m and polarization, on the prolate samples; every case below changes one copy of it.
QmatResidual record(std::size_t n = 5) {
  QmatResidual r;
  r.destination = {{0, 1, 0, 0}, {0, 2, 1, 1}, {0, 1, -1, 1}};
  r.source = {{0, 2, 0, 1}, {0, 1, 1, 0}};
  r.samples = prolate(n);
  // ks[0] and ks[1] are the destination pair, as the one-polarization test shows.
  r.ks = {Complex{1.8, 0.02}, Complex{2.1, 0.0}, Complex{1.0, 0.0}, Complex{1.1, 0.0}};
  r.zs = {Complex{0.6, 0.01}, Complex{1.0, 0.0}};
  r.singular = true;
  r.radial_area_factor = true;
  return r;
}

// Maps success to "ok" so that status texts and error texts compare in one EXPECT_EQ.
std::string text_of(const Status& s) { return s.ok() ? std::string("ok") : s.error().text(); }
template <class T>
std::string text_of(const Result<T>& r) {
  return r.ok() ? std::string("ok") : r.error().text();
}

TEST(EbcmQmat, RecordChecksRunInOrder) {
  struct Case {
    const char* name;
    void (*change)(QmatResidual&);
    const char* expected;
  };
  // A case that breaks two things expects the text of the check that runs first: sample columns
  // are checked before modes, so an l = 0 mode or m = 3 at l = 2 stays hidden behind the sample
  // error.
  const Case cases[] = {
      {"valid", [](QmatResidual&) {}, "ok"},
      {"short weight column", [](QmatResidual& r) { r.samples.weights.pop_back(); }, validation_text},
      {"long slope column", [](QmatResidual& r) { r.samples.slopes.push_back(0.0); }, validation_text},
      {"no samples",
       [](QmatResidual& r) {
         r.samples = Surface{};
         r.destination[0].l = 0;
       },
       validation_text},
      {"bad mode after bad sample",
       [](QmatResidual& r) {
         r.samples.polar_angles[1] = nan;
         r.source[0].m = 3;
       },
       validation_text},
      {"negative zero angle", [](QmatResidual& r) { r.samples.polar_angles[0] = -0.0; }, "ok"},
      {"negative angle", [](QmatResidual& r) { r.samples.polar_angles[0] = -1e-300; }, validation_text},
      {"infinite impedance", [](QmatResidual& r) { r.zs[1].im = INFINITY; }, validation_text},
      {"zero wavenumber passes the record check", [](QmatResidual& r) { r.ks[3] = Complex{}; }, "ok"},
      {"source order beyond degree", [](QmatResidual& r) { r.source[1].m = -2; }, "invalid spherical mode"},
      {"destination polarization", [](QmatResidual& r) { r.destination[2].polarization = 2; },
       "invalid spherical mode"},
  };
  // -0.0 passes and -1e-300 fails, so the angle bound admits a signed zero; a zero wavenumber
  // passes here and is rejected only once wave sets are built.
  for (const Case& c : cases) {
    // A fresh record for each case, so one case's change never leaks into the next.
    QmatResidual r = record();
    c.change(r);
    EXPECT_EQ(text_of(r.validate()), c.expected) << c.name;
  }
}

TEST(EbcmQmat, OnePolarizationNeverUsesTheOtherWavenumber) {
  QmatResidual r = record();
  // Both destination modes have polarization 1, so only ks[1] is read and the set's pair is
  // (ks[1], ks[1]); zeroing ks[0] shows it is not checked.
  r.destination = {{0, 1, 0, 1}, {0, 2, 1, 1}};
  r.ks[0] = Complex{};  // unused: every destination mode has polarization 1
  auto sets = r.wave_sets();
  ASSERT_TRUE(sets.ok()) << text_of(sets);
  EXPECT_EQ(sets->first.ks()[0], r.ks[1]);
  EXPECT_EQ(sets->first.ks()[1], r.ks[1]);
  // Destination orders are negated.
  EXPECT_EQ(sets->first.basis().spherical()->modes[1].m, -1);
  // Once the wavenumber that is used is zero, building the sets fails.
  r.ks[1] = Complex{};
  EXPECT_EQ(text_of(r.wave_sets()), "medium wavenumbers must be finite and nonzero");
}

TEST(EbcmQmat, ValueInstanceOfWaveEvaluationMatchesTheDerivativeInstance) {
  const QmatResidual r = record();
  auto sets = r.wave_sets();
  ASSERT_TRUE(sets.ok());
  const Position point{0.3, 0.0, 0.9};
  // The same source set, evaluated by the value instance and by the four-derivative instance of
  // evaluate_waves.
  auto values = evaluate_waves<0>(sets->second, 2, point);
  auto jets = evaluate_waves<4>(sets->second, 2, point);
  ASSERT_TRUE(values.ok() && jets.ok());
  for (std::size_t i = 0; i < 2; ++i) {
    for (std::size_t e = 0; e < 3; ++e) {
      EXPECT_NEAR((*values)[i][e].re, (*jets)[i][e].re, 1e-15);
      EXPECT_NEAR((*values)[i][e].im, (*jets)[i][e].im, 1e-15);
    }
    // The value instance still returns 15 entries per mode; those past the three field components
    // must stay zero.
    for (std::size_t e = 3; e < 15; ++e) EXPECT_EQ((*values)[i][e], Complex{});
  }
}

TEST(EbcmQmat, DerivativeInputsAreChecked) {
  // Each record() call builds an equal copy, so the arguments describe one record; the second
  // member of the result is the residual.
  auto made = qmat(record().destination, record().source, prolate(5), record().ks, record().zs, true, true);
  ASSERT_TRUE(made.ok()) << text_of(made);
  const QmatResidual& r = made->second;
  // Tangent vectors are sized to the five samples; four-long ones fail, as do non-finite entries
  // in any tangent.
  const std::vector<double> five(5, 0.1), four(4, 0.1);
  const MediumWavenumbers dks{};
  const Impedances dzs{};
  EXPECT_EQ(text_of(r.pushforward(five, five, dks, dzs)), "ok");
  EXPECT_EQ(text_of(r.pushforward(four, five, dks, dzs)), tangents_text);
  EXPECT_EQ(text_of(r.pushforward(five, four, dks, dzs)), tangents_text);
  MediumWavenumbers bad_ks{};
  bad_ks[2].im = nan;
  EXPECT_EQ(text_of(r.pushforward(five, five, bad_ks, dzs)), tangents_text);
  Impedances bad_zs{};
  bad_zs[1].im = INFINITY;
  EXPECT_EQ(text_of(r.pushforward(five, five, dks, bad_zs)), tangents_text);
  std::vector<double> nan_radius = five;
  nan_radius[4] = nan;
  EXPECT_EQ(text_of(r.pushforward(nan_radius, five, dks, dzs)), tangents_text);

  // The cotangent must be 3 × 2, destination modes by source modes; the transposed shape and a NaN
  // entry are refused.
  auto g = numerics::memory::zeros(3, 2);
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(text_of(r.pullback(*g)), "ok");
  auto wrong = numerics::memory::zeros(2, 3);
  ASSERT_TRUE(wrong.ok());
  EXPECT_EQ(text_of(r.pullback(*wrong)), cotangent_text);
  (*g)(2, 1) = Complex{0.0, nan};
  EXPECT_EQ(text_of(r.pullback(*g)), cotangent_text);
}

TEST(EbcmQmat, StateRoundTripsAndSizes) {
  const QmatResidual r = record(4);
  // record(4) is saved; both the byte count and a lossless round trip through from_state are
  // checked.
  auto bytes = r.save_state();
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(bytes->size(), 122u + 32u * 4u + 9u * 5u);
  auto restored = QmatResidual::from_state(*bytes);
  ASSERT_TRUE(restored.ok()) << text_of(restored);
  EXPECT_EQ(*restored, r);

  // state_size is checked for small counts and refuses an oversized first count with the state
  // error; a record with no source modes cannot be saved.
  EXPECT_EQ(QmatResidual::state_size(1, 1, 1).value(), 172u);
  EXPECT_EQ(text_of(QmatResidual::state_size(std::uint64_t{1} << 59, 1, 1)), "invalid native derivative state");
  QmatResidual empty = record();
  empty.source.clear();
  EXPECT_EQ(text_of(empty.save_state()), "invalid native derivative state");
}

}  // namespace
}  // namespace quorix_core::ebcm
