/*
 * Checks the real-space lattice summand against tabulated reference values. Its tangents are
 * checked against central differences of the value, and its split derivative against a five-point
 * difference along real eta. The small-split mode is checked for its rounding bound, which must
 * exceed the error divided by eps in the value and every slot. The early accuracy test is driven
 * through RealSplitState with a counting reference stub. This covers when the test stays silent,
 * when it asks for the reference (once per sum), which wording it fails with, and how an absent
 * reference or a cleared check stops further testing.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>

#include "lattice/real.hpp"
#include "lattice/term_test_util.hpp"

namespace quorix_core::lattice {
namespace {

using accuracy::AccuracyTests;
using accuracy::eps;
using accuracy::Rounding;
using inputs::Inputs;
using numerics::jet::Jet;
using real::KambeKind;
using real::RealSplitState;
using test::RawInputs;
using test::TermCase;

// Reference rows come from generated tables. Each row gives the wave kind, l, m, d, the lattice
// data, n, eta and a value, and small-split rows also give expected tangents.
const TermCase summand_cases[] = {
#include "lattice/data/real_summand_table.inc"
};
const TermCase outgoing_cases[] = {
#include "lattice/data/real_outgoing_table.inc"
};
const TermCase small_split_cases[] = {
#include "lattice/data/real_small_split_table.inc"
};

// Table kind 0 is spherical; any other code is cylindrical.
WaveKind kind_of(const TermCase& c) { return c.kind == 0 ? WaveKind::spherical : WaveKind::cylindrical; }
real::Wave wave_of(const TermCase& c) { return {kind_of(c), c.l, c.m}; }
std::array<double, 3> point_of(const TermCase& c) { return {c.n[0], c.n[1], c.n[2]}; }
Complex eta_of(const TermCase& c) { return {c.eta[0], c.eta[1]}; }
Complex value_of(const TermCase& c) { return {c.value[0], c.value[1]}; }

std::string describe(const TermCase& c) {
  // snprintf truncates at the 160-byte buffer instead of writing past it.
  char text[160];
  std::snprintf(text, sizeof text, "kind %d l %u m %d d %llu n (%g, %g, %g) eta %g%+gi", c.kind, c.l, c.m,
                static_cast<unsigned long long>(c.d), c.n[0], c.n[1], c.n[2], c.eta[0], c.eta[1]);
  return text;
}

// Evaluates one summand with no split state, by default in the plain mode. The expectations
// require success and no rounding, and on failure the zero jet is returned after the failure is
// recorded.
template <std::size_t N>
Jet<N> evaluate(const TermCase& c, const RawInputs& raw, Complex eta, KambeKind kind = KambeKind::plain,
                SumPart part = SumPart::whole) {
  const Inputs<N> in = raw.build<N>(kind_of(c), part);
  Rounding<N> rounding;
  Result<Jet<N>> t = real::summand<N>(wave_of(c), in, point_of(c), eta, kind, nullptr, rounding);
  EXPECT_TRUE(t.ok());
  EXPECT_TRUE(rounding.is_zero());
  return t.ok() ? *t : Jet<N>{};
}

double relative_error(Complex got, Complex want) { return numerics::abs(got - want) / numerics::abs(want); }

TEST(LatticeRealTerm, SummandMatchesQuadratureAndSphericalHarmonics) {
  for (const TermCase& c : summand_cases) {
    const RawInputs raw = RawInputs::of(c);
    const Jet<0> t = evaluate<0>(c, raw, eta_of(c));
    // Requires 1e-13 relative agreement with the table, and width 1 must give the same value bit
    // for bit.
    EXPECT_LE(relative_error(t.value, value_of(c)), 1e-13) << describe(c);
    EXPECT_EQ(evaluate<1>(c, raw, eta_of(c)).value, t.value) << describe(c);
  }
}

TEST(LatticeRealTerm, SummandAtAVanishingSplitIsTheOutgoingWave) {
  // Along eta = 0.1 e^(-0.45 pi i) the integrand vanishes as t -> 0, so the
  // piece from 0 to eta (< 1e-19) is all that the Kambe integral leaves out.
  // There the series in 1/(2 eta^2) of the odd orders cancels by about 1e42.
  for (const TermCase& c : outgoing_cases) {
    // Requires 1e-12 relative agreement with the table here.
    const Jet<0> t = evaluate<0>(c, RawInputs::of(c), eta_of(c));
    EXPECT_LE(relative_error(t.value, value_of(c)), 1e-12) << describe(c);
  }
}

template <std::size_t N>
void expect_slots_are_differences(const TermCase& c) {
  const RawInputs raw = RawInputs::of(c);
  const Jet<N> t = evaluate<N>(c, raw, eta_of(c));
  const Jet<1> one = evaluate<1>(c, raw, eta_of(c));
  // The full-width value must equal the width-0 value, and slot 0 must be the same at width 1 and
  // width N.
  EXPECT_EQ(t.value, evaluate<0>(c, raw, eta_of(c)).value) << describe(c);
  EXPECT_EQ(one.tangents[0], t.tangents[0]) << describe(c);
  const double h = 1e-6;
  // The tolerance scales with the norm of the whole jet, so a slot near zero is measured against
  // the jet's size rather than its own.
  const double scale = numerics::jet::norm(t);
  for (std::size_t s = 0; s < N; ++s) {
    // Each slot moves its raw input by plus and minus h and evaluates at width 0.
    const Complex plus = evaluate<0>(c, raw.moved(s, h), eta_of(c)).value;
    const Complex minus = evaluate<0>(c, raw.moved(s, -h), eta_of(c)).value;
    const Complex diff = (plus - minus) / (2.0 * h);
    EXPECT_LE(numerics::abs(t.tangents[s] - diff), 1e-7 * scale) << describe(c) << " slot " << s;
  }
}

TEST(LatticeRealTerm, EverySlotIsTheCentralDifferenceOfTheValue) {
  for (const TermCase& c : summand_cases) {
    // The widths match the slot counts: 6, 10 and 16 for d = 1, 2 and 3.
    if (c.d == 1) expect_slots_are_differences<6>(c);
    if (c.d == 2) expect_slots_are_differences<10>(c);
    if (c.d == 3) expect_slots_are_differences<16>(c);
  }
}

TEST(LatticeRealTerm, SplitDerivativeIsTheDifferenceInTheSplit) {
  // Five-point difference along real eta (the summand is holomorphic in eta).
  const double h = 1e-3;
  for (const TermCase& c : summand_cases) {
    const RawInputs raw = RawInputs::of(c);
    // In the split-derivative mode the value is zero and slot 0 carries dT/d eta.
    const Jet<1> t = evaluate<1>(c, raw, eta_of(c), KambeKind::split_derivative, SumPart::split_derivative);
    EXPECT_EQ(t.value, Complex{});
    const auto at = [&](double step) { return evaluate<0>(c, raw, eta_of(c) + Complex{step, 0.0}).value; };
    // The stencil is (8 (f(h) - f(-h)) - (f(2h) - f(-2h))) / 12h, whose truncation error is of
    // order h^4 = 1e-12 at h = 1e-3.
    const Complex diff = ((at(h) - at(-h)) * 8.0 - (at(2.0 * h) - at(-2.0 * h))) / (12.0 * h);
    const double size = numerics::abs(at(0.0));
    // The absolute term 1e-11 |T| allows for a derivative that is small next to the summand
    // itself.
    EXPECT_LE(numerics::abs(t.tangents[0] - diff), 1e-7 * numerics::abs(diff) + 1e-11 * size)
        << describe(c) << " |T| " << size;
  }
}

TEST(LatticeRealTerm, PointAtTheEvaluationPointIsDroppedAndAccumulatesNothing) {
  TermCase c = small_split_cases[0];
  c.shift[0] = 0.0;
  c.shift[1] = 0.0;
  c.shift[2] = -c.lattice[0][0];  // v = -r - R = 0 at n = (1, 0, 0)
  c.n[0] = 1.0;
  const RawInputs raw = RawInputs::of(c);
  // The coincident point gives the zero jet in the plain mode.
  EXPECT_TRUE(numerics::jet::is_zero(evaluate<6>(c, raw, eta_of(c))));

  // Repeats the case in the small-split mode with the value test on; the skipped point must add
  // nothing to the rounding, the largest summand or the lost accumulator.
  AccuracyTests<6> tests;
  tests.value = true;
  RealSplitState<6> state;
  state.table = special::integrals::kambe::SmallSplitKambe::create(eta_of(c));
  state.tests = &tests;
  Rounding<6> rounding;
  const Result<Jet<6>> t = real::summand<6>(wave_of(c), raw.build<6>(kind_of(c)), point_of(c), eta_of(c),
                                            KambeKind::small_split, &state, rounding);
  ASSERT_TRUE(t.ok());
  EXPECT_TRUE(numerics::jet::is_zero(*t));
  EXPECT_TRUE(rounding.is_zero());
  EXPECT_TRUE(state.largest.is_zero());
  EXPECT_TRUE(state.lost.is_zero());
}

// The small-split summand of case c with `largest` preset; returns the
// summand and the bound added to the rounding accumulator.
template <std::size_t N>
std::pair<Jet<N>, Rounding<N>> small_split(const TermCase& c, double largest) {
  // check = false keeps the early test from running, so only the summand and its bound come back.
  RealSplitState<N> state;
  state.table = special::integrals::kambe::SmallSplitKambe::create(eta_of(c));
  state.check = false;
  // largest is preset in the value and in every tangent slot.
  state.largest.value = largest;
  state.largest.tangents.fill(largest);
  Rounding<N> rounding;
  const Result<Jet<N>> t = real::summand<N>(wave_of(c), RawInputs::of(c).build<N>(kind_of(c)), point_of(c),
                                            eta_of(c), KambeKind::small_split, &state, rounding);
  EXPECT_TRUE(t.ok());
  // largest is nonzero after the call, even when it was preset to zero.
  EXPECT_FALSE(state.largest.is_zero());
  return {t.ok() ? *t : Jet<N>{}, rounding};
}

// Error against mpmath over eps times the bound, worst over the components.
template <std::size_t N>
double error_ratio(const TermCase& c, const Jet<N>& t, const Rounding<N>& bound) {
  // Compares the value with the table value and each slot with its tabulated tangent; a result
  // below 1 means the bound covers the error.
  double worst = numerics::abs(t.value - value_of(c)) / (eps * bound.value);
  for (std::size_t s = 0; s < N; ++s) {
    const Complex want{c.tangents[s][0], c.tangents[s][1]};
    worst = std::fmax(worst, numerics::abs(t.tangents[s] - want) / (eps * bound.tangents[s]));
  }
  return worst;
}

template <std::size_t N>
void check_small_split(const TermCase& c, double& worst, int& series_taken) {
  // No summands yet: the closed form must be good on its own; a huge largest
  // summand makes its estimate acceptable whatever it is.
  const auto [fresh, fresh_bound] = small_split<N>(c, 0.0);
  const auto [closed, closed_bound] = small_split<N>(c, 1e300);
  // The width-0 run checks the value bound on its own.
  const auto [value, value_bound] = small_split<0>(c, 0.0);
  for (double ratio : {error_ratio<N>(c, fresh, fresh_bound), error_ratio<N>(c, closed, closed_bound),
                       error_ratio<0>(c, value, value_bound)}) {
    EXPECT_LT(ratio, 1.0) << describe(c);
    worst = std::fmax(worst, ratio);
  }
  // When the fresh value differs from the huge-largest value, the closed form was not the result
  // with largest 0, and the case counts as taking the series.
  if (!(fresh.value == closed.value)) ++series_taken;
}

TEST(LatticeRealTerm, SmallSplitBoundCoversTheErrorInEverySlot) {
  double worst = 0.0;
  int series_taken = 0;
  for (const TermCase& c : small_split_cases) {
    if (c.d == 1) check_small_split<6>(c, worst, series_taken);
    if (c.d == 2) check_small_split<10>(c, worst, series_taken);
    if (c.d == 3) check_small_split<16>(c, worst, series_taken);
  }
  // At least one case must take the series, so the bound is not only checked on the closed form.
  EXPECT_GT(series_taken, 0);
  // The worst ratio is recorded as a test property and printed, showing how close the error comes
  // to the bound.
  RecordProperty("worst_error_over_bound", std::to_string(worst));
  std::printf("small split: worst error / (eps bound) = %.3g, series taken in %d of %zu cases\n", worst,
              series_taken, std::size(small_split_cases));
}

TEST(LatticeRealTerm, SmallSplitWithoutATableIsThePlainMode) {
  const TermCase& c = summand_cases[3];
  const RawInputs raw = RawInputs::of(c);
  RealSplitState<6> state;  // no table
  Rounding<6> rounding;
  const Result<Jet<6>> t = real::summand<6>(wave_of(c), raw.build<6>(kind_of(c)), point_of(c), eta_of(c),
                                            KambeKind::small_split, &state, rounding);
  ASSERT_TRUE(t.ok());
  const Jet<6> plain = evaluate<6>(c, raw, eta_of(c));
  // Without a table the small-split mode gives exactly the plain result: the same value and
  // tangents, no rounding and no lost accuracy.
  EXPECT_EQ(t->value, plain.value);
  EXPECT_EQ(t->tangents, plain.tangents);
  EXPECT_TRUE(rounding.is_zero());
  EXPECT_TRUE(state.lost.is_zero());
}

TEST(LatticeRealTerm, SmallSplitWithZeroPrefactorTakesAFiniteClosedForm) {
  namespace kambe = special::integrals::kambe;
  const kambe::SmallSplitKambe table = kambe::SmallSplitKambe::create({0.05, 0.0});
  const Jet<0> z = Jet<0>::constant({2.5, 0.3});
  // Passes a default Rounding and a zero jet as the last two arguments. The result must equal the
  // table's closed form at the scale |w^2 z^2 / 2| + 32, with the bound being the closed bound
  // times zero.
  const real::SmallSplitValue<0> r = real::small_split_kambe<0>(3, z, table, Rounding<0>{}, Jet<0>{});
  const Complex w = table.eta();
  const double scale = numerics::abs(w * (w * ((z.value * z.value) / 2.0))) + 32.0;
  const kambe::BoundedValue closed = table.closed(3, z.value, scale);
  ASSERT_TRUE(is_finite(closed.value));
  EXPECT_EQ(r.value, closed.value);
  // 0.0 * closed.bound is 0 only for a finite bound, so this also requires the closed bound to be
  // finite.
  EXPECT_EQ(r.bound.value, 0.0 * closed.bound);
}

// A reference stub that counts its calls.
template <std::size_t N>
struct CountingReference {
  // calls counts the times the callback runs; an empty result means the reference is absent.
  int calls = 0;
  std::optional<Jet<N>> result;
  // The returned callback captures this, so the stub has to outlive any ReferenceCell that holds
  // it.
  typename real::ReferenceCell<N>::Compute callback() {
    return [this] {
      ++calls;
      return result;
    };
  }
};

// The largest double x with x eps <= limit.
double largest_silent(double limit) {
  // Starts at limit / eps and walks one ulp at a time: down while x eps exceeds limit, then up
  // while the next double still fits, which leaves x exactly at the edge.
  double x = limit / eps;
  while (x * eps > limit) x = std::nextafter(x, 0.0);
  while (std::nextafter(x, INFINITY) * eps <= limit) x = std::nextafter(x, INFINITY);
  return x;
}

TEST(LatticeRealTerm, EarlyTestIsSilentUpToTwiceTheTolerance) {
  AccuracyTests<2> tests;
  tests.value = true;
  // Slot 1 is tested with scale 0.5, so its edge is 0.002 * 0.5 = 0.001, matching the tangent
  // preset below.
  tests.derivatives[1] = 0.5;
  CountingReference<2> reference;
  reference.result = Jet<2>::constant({1.0, 0.0});
  RealSplitState<2> state;
  state.tests = &tests;
  state.reference = real::ReferenceCell<2>(reference.callback());
  // Puts the value loss exactly at 0.002, the edge past which the test asks for the reference.
  state.lost.value = largest_silent(0.002);
  state.lost.tangents = {1e300, largest_silent(0.001)};  // slot 0 is not tested
  EXPECT_TRUE(real::early_test(state).ok());
  // No edge is passed, so the reference is never computed.
  EXPECT_EQ(reference.calls, 0);

  // Due, but the reference is large enough: still silent; one call per sum.
  reference.result->value = {0.0, 10.0};
  // One ulp past the edge makes the test due. With |S| = 10 the failure limit is 0.002 * 10 =
  // 0.02, so the test stays silent, and the second call reuses the first reference.
  state.lost.value = std::nextafter(state.lost.value, INFINITY);
  EXPECT_TRUE(real::early_test(state).ok());
  EXPECT_TRUE(real::early_test(state).ok());
  EXPECT_EQ(reference.calls, 1);
  // check stays on after a silent test.
  EXPECT_TRUE(state.check);
}

TEST(LatticeRealTerm, EarlyTestFiresWithTheValueOrDerivativeWording) {
  AccuracyTests<2> tests;
  tests.value = true;
  tests.derivatives[1] = 0.5;
  CountingReference<2> reference;
  Jet<2> s;
  s.value = {3.0, 4.0};
  s.tangents[1] = {0.0, 3.0};
  // |S| = 5, |dS_1| = 3, and the scale s_1 is 0.5.
  reference.result = s;

  RealSplitState<2> value_state;
  value_state.tests = &tests;
  value_state.reference = real::ReferenceCell<2>(reference.callback());
  // A loss of 0.0125 against |S| = 5 exceeds 0.002 * 5 = 0.01. The message reports 0.0125 / 5 =
  // 2.5e-3, shown as 3e-3.
  value_state.lost.value = 0.0125 / eps;
  const Result<void> value = real::early_test(value_state);
  ASSERT_FALSE(value.ok());
  EXPECT_EQ(value.error().kind(), ErrorKind::NotConverged);
  EXPECT_EQ(value.error().text(),
            "Ewald split too small: its cancelling parts lose about 3e-3 of max(|S|, 1); use a larger split (eta = 0 "
            "selects one)");

  // Slot 1 is due past 0.002 s_1 = 0.001 and fails past 0.002 (|dS_1| + Q s_1) = 0.002 (3 + 2.5).
  RealSplitState<2> slot_state;
  slot_state.tests = &tests;
  slot_state.reference = real::ReferenceCell<2>(reference.callback());
  // 0.01 is past the edge of 0.001 but below 0.002 (3 + 2.5) = 0.011, so the test is due but
  // silent.
  slot_state.lost.tangents[1] = 0.01 / eps;
  EXPECT_TRUE(real::early_test(slot_state).ok());
  // 0.0125 exceeds 0.011. The message divides by 3 + 2.5 = 5.5, giving about 2.3e-3, shown as
  // 2e-3.
  slot_state.lost.tangents[1] = 0.0125 / eps;
  const Result<void> slot = real::early_test(slot_state);
  ASSERT_FALSE(slot.ok());
  EXPECT_EQ(slot.error().text(), accuracy::too_small(true, slot_state.lost.tangents[1] * eps / 5.5).text());
  EXPECT_EQ(slot.error().text(),
            "Ewald split too small: its cancelling parts lose about 2e-3 of |dS| + max(|S|, 1) s in a derivative; use "
            "a larger split (eta = 0 selects one)");
}

TEST(LatticeRealTerm, SmallSplitSumStopsAtTheEarlyTest) {
  const TermCase& c = small_split_cases[0];  // eta = 0.05: |T| ~ 1e82
  AccuracyTests<6> tests;
  tests.value = true;
  CountingReference<6> reference;
  reference.result = Jet<6>::constant({1.0, 0.0});
  RealSplitState<6> state;
  state.table = special::integrals::kambe::SmallSplitKambe::create(eta_of(c));
  state.tests = &tests;
  state.reference = real::ReferenceCell<6>(reference.callback());
  Rounding<6> rounding;
  const Inputs<6> in = RawInputs::of(c).build<6>(kind_of(c));
  const Result<Jet<6>> t =
      real::summand<6>(wave_of(c), in, point_of(c), eta_of(c), KambeKind::small_split, &state, rounding);
  // The huge summands lose more than the allowed share, so the call fails with the value wording
  // and the loss lost * eps. The reference is asked once, and the rounding has already grown.
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().text(), accuracy::too_small(false, state.lost.value * eps).text());
  EXPECT_EQ(reference.calls, 1);
  EXPECT_GT(rounding.value, 0.0);

  // An absent reference stops testing: no error, nothing more accumulated.
  CountingReference<6> absent;
  RealSplitState<6> quiet;
  quiet.table = special::integrals::kambe::SmallSplitKambe::create(eta_of(c));
  quiet.tests = &tests;
  // absent.result stays empty, so this reference is absent.
  quiet.reference = real::ReferenceCell<6>(absent.callback());
  for (int pass = 0; pass < 3; ++pass) {
    const Rounding<6> lost = quiet.lost;
    ASSERT_TRUE((real::summand<6>(wave_of(c), in, point_of(c), eta_of(c), KambeKind::small_split, &quiet, rounding)).ok());
    // From the second pass on lost no longer grows: the absent reference was asked once and turned
    // check off.
    if (pass > 0) {
      EXPECT_EQ(quiet.lost.value, lost.value);
    }
  }
  EXPECT_EQ(absent.calls, 1);
  EXPECT_FALSE(quiet.check);
}

TEST(LatticeRealTerm, GuardClearNeverAsksForTheReference) {
  // Part codes 1 and 4 or an ordinary split: the bound still reaches the
  // shell's rounding, but no loss is kept and no reference computed.
  const TermCase& c = small_split_cases[0];
  AccuracyTests<6> tests;
  tests.value = true;
  CountingReference<6> reference;
  reference.result = Jet<6>::constant({1.0, 0.0});
  RealSplitState<6> state;
  state.table = special::integrals::kambe::SmallSplitKambe::create(eta_of(c));
  state.tests = &tests;
  state.reference = real::ReferenceCell<6>(reference.callback());
  // check is off from the start, so across three passes the reference is never asked and lost
  // stays zero while the rounding still grows.
  state.check = false;
  Rounding<6> rounding;
  const Inputs<6> in = RawInputs::of(c).build<6>(kind_of(c));
  for (int pass = 0; pass < 3; ++pass)
    ASSERT_TRUE((real::summand<6>(wave_of(c), in, point_of(c), eta_of(c), KambeKind::small_split, &state, rounding)).ok());
  EXPECT_EQ(reference.calls, 0);
  EXPECT_TRUE(state.lost.is_zero());
  EXPECT_GT(rounding.value, 0.0);
}

}  // namespace
}  // namespace quorix_core::lattice
