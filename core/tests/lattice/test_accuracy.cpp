/*
 * Tests the accuracy checks of the lattice sums: the one-digit loss text, the two wordings of the
 * split-too-small error, the product rule of a Rounding bound, and the cancellation check. Each
 * cancellation call gets a list of parts (a partial sum with its own rounding bound), a jet q, an
 * extra loss x, a jet f, the sum S and the tests to run. Each test then reads either the returned
 * bound or the error text. Expected numbers are traced from eps, so a loss passes at 2.2e-4 and
 * fails once it reaches about 1e-3.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "lattice/accuracy.hpp"

namespace quorix_core::lattice::accuracy {
namespace {

using numerics::jet::Jet;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

TEST(LatticeAccuracy, LossIsWrittenWithOneSignificantDigit) {
  // The mantissa rounds to one digit and carries into the exponent, so 9.6 becomes 1e1 and 0.00096
  // becomes 1e-3; zero, NaN and infinity keep their own texts.
  const std::pair<double, const char*> cases[] = {
      {0.00149, "1e-3"}, {0.0031, "3e-3"}, {12.5, "1e1"},   {0.00096, "1e-3"}, {1.0, "1e0"},
      {9.6, "1e1"},      {0.0, "0e0"},     {2.5e-300, "2e-300"}, {nan, "NaN"}, {inf, "inf"},
  };
  for (auto [loss, text] : cases) EXPECT_EQ(loss_text(loss), text) << loss;
}

TEST(LatticeAccuracy, TooSmallTexts) {
  // The flag picks the derivative wording, which measures the loss against |dS| + max(|S|, 1) s
  // instead of max(|S|, 1).
  const Error value = too_small(false, 0.0031);
  EXPECT_EQ(value.kind(), ErrorKind::NotConverged);
  EXPECT_EQ(value.text(),
            "Ewald split too small: its cancelling parts lose about 3e-3 of max(|S|, 1); use a larger split (eta = 0 "
            "selects one)");
  EXPECT_EQ(too_small(true, 12.5).text(),
            "Ewald split too small: its cancelling parts lose about 1e1 of |dS| + max(|S|, 1) s in a derivative; use "
            "a larger split (eta = 0 selects one)");
}

TEST(LatticeAccuracy, RoundingTimesIsTheProductRule) {
  Rounding<2> b;
  // A zero bound stays zero even when the factor holds a NaN.
  EXPECT_TRUE(Rounding<2>::times(b, Jet<2>::constant({nan, 1.0})).is_zero());
  b.value = 2.0;
  b.tangents = {3.0, 0.0};
  Jet<2> f;
  f.value = {1.0, -2.0};
  f.tangents = {Complex{0.5, 0.5}, Complex{-4.0, 0.0}};
  // Magnitudes count |re| + |im|: |1 - 2i| = 3 gives 2 * 3 = 6; slot 0 adds 3 * 3 from b's tangent
  // and 2 * (0.5 + 0.5) from f's; slot 1 gets only 2 * 4.
  const Rounding<2> r = Rounding<2>::times(b, f);
  EXPECT_EQ(r.value, 6.0);
  EXPECT_EQ(r.tangents[0], 3.0 * 3.0 + 2.0 * 1.0);
  EXPECT_EQ(r.tangents[1], 0.0 + 2.0 * 4.0);
}

// Pairs each partial sum with its rounding bound by index, so the two vectors must have equal
// length.
struct Sum {
  std::vector<Jet<2>> sums;
  std::vector<Rounding<2>> roundings;
  std::vector<Part<2>> parts() const {
    std::vector<Part<2>> p;
    for (std::size_t i = 0; i < sums.size(); ++i) p.push_back({sums[i], roundings[i]});
    return p;
  }
};

Jet<2> jet(Complex v, Complex t0, Complex t1) {
  Jet<2> j;
  j.value = v;
  j.tangents = {t0, t1};
  return j;
}

// Turns on the value test and both slot tests, with scales s0 and s1.
AccuracyTests<2> all_tests(double s0, double s1) {
  AccuracyTests<2> t;
  t.value = true;
  t.derivatives = {s0, s1};
  return t;
}

TEST(LatticeAccuracy, NothingToCancelPassesWithAZeroBound) {
  const Result<Rounding<2>> r = cancellation<2>({}, Jet<2>{}, 0.0, Jet<2>{}, Jet<2>{}, all_tests(1.0, 1.0));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->is_zero());
}

TEST(LatticeAccuracy, BoundSumsTermsPartsAndTheirRoundings) {
  Sum sum;
  sum.sums = {jet({1.0, -2.0}, {0.0, 1.0}, {3.0, 0.0}), jet({-4.0, 0.0}, {1.0, 1.0}, {0.0, 0.0})};
  Rounding<2> own;
  own.value = 0.5;
  own.tangents = {0.25, 0.0};
  sum.roundings = {own, Rounding<2>{}};
  const Jet<2> q = jet({0.5, 0.0}, {0.0, 0.0}, {0.0, -1.0});
  const Jet<2> f = jet({9.0, 9.0}, {3.0, 4.0}, {0.0, 0.0});
  const std::vector<Part<2>> parts = sum.parts();
  const Result<Rounding<2>> r = cancellation<2>(parts, q, 0.0, f, Jet<2>{}, AccuracyTests<2>{});
  ASSERT_TRUE(r.ok());
  // Value bound is 8 |q| + own rounding + |S_0| + |S_1|, counting |re| + |im|: 4 + 0.5 + 3 + 4 =
  // 11.5.
  const double value = ((8 * 0.5 + 0.5) + 3.0) + 4.0;
  EXPECT_EQ(r->value, value);
  // Slot 0 expects 5 times the value bound (from f's slot-0 tangent 3 + 4i), plus the rounding
  // tangent 0.25 and the part tangents 1 and 2. Slot 1 has 8 |q_1| = 8 and part tangent 3, and
  // nothing from f, whose tangent there is zero.
  EXPECT_EQ(r->tangents[0], 5.0 * value + ((0.0 + 0.25) + 1.0 + 2.0));
  EXPECT_EQ(r->tangents[1], ((8.0 + 0.0) + 3.0) + 0.0);
}

TEST(LatticeAccuracy, ValueTestDividesByMaxOfTheSumAndOne) {
  Sum sum;
  sum.sums = {jet({1e12, 0.0}, {}, {})};
  sum.roundings = {Rounding<2>{}};
  const std::vector<Part<2>> parts = sum.parts();
  AccuracyTests<2> value_only;
  value_only.value = true;
  // loss = 1e12 eps / max(|S|, 1): with S = 0 it is 2.2e-4, passes; x pushes it past 1e-3.
  EXPECT_TRUE((cancellation<2>(parts, {}, 0.0, {}, Jet<2>{}, value_only)).ok());
  const Result<Rounding<2>> past = cancellation<2>(parts, {}, 8e-4, {}, Jet<2>{}, value_only);
  ASSERT_FALSE(past.ok());
  // x adds after the eps scaling: the fma gives about 1.02e-3, written as 1e-3.
  EXPECT_EQ(past.error().text(), too_small(false, std::fma(1e12, eps, 8e-4)).text());
  EXPECT_EQ(past.error().text(),
            "Ewald split too small: its cancelling parts lose about 1e-3 of max(|S|, 1); use a larger split (eta = 0 "
            "selects one)");
  // A NaN sum value divides by 1; a large one passes.
  EXPECT_FALSE((cancellation<2>(parts, {}, 8e-4, {}, Jet<2>::constant({nan, 0.0}), value_only)).ok());
  EXPECT_TRUE((cancellation<2>(parts, {}, 8e-4, {}, Jet<2>::constant({3.0, 4.0}), value_only)).ok());
  // A NaN loss fails.
  sum.sums[0].value = {nan, 0.0};
  const std::vector<Part<2>> nan_parts = sum.parts();
  // A NaN partial sum makes the bound, and so the loss, NaN, and the check fails instead of
  // passing it.
  const Result<Rounding<2>> lost = cancellation<2>(nan_parts, {}, 0.0, {}, Jet<2>::constant({3.0, 4.0}), value_only);
  ASSERT_FALSE(lost.ok());
  EXPECT_NE(lost.error().text().find("about NaN of max"), std::string::npos);
}

TEST(LatticeAccuracy, SlotTestsInOrderAfterTheValue) {
  Sum sum;
  sum.sums = {jet({1.0, 0.0}, {1e13, 0.0}, {1e14, 0.0})};
  sum.roundings = {Rounding<2>{}};
  const std::vector<Part<2>> parts = sum.parts();
  // Slot 0: 1e13 eps / (Q s_0 + |dS_0|) = 2.2e-3 / (1 s_0 + 0) with Q = 1.
  const Result<Rounding<2>> first = cancellation<2>(parts, {}, 0.0, {}, Jet<2>{}, all_tests(1.0, 1e3));
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().text(), too_small(true, 1e13 * eps / 1.0).text());
  // Slot 0 passes with a larger scale, slot 1 then fails.
  const Result<Rounding<2>> second = cancellation<2>(parts, {}, 0.0, {}, Jet<2>{}, all_tests(10.0, 1.0));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text(), too_small(true, 1e14 * eps).text());
  // |dS_j| counts in the divisor; the value test off leaves Q = 1 even for a large S.
  AccuracyTests<2> slot1;
  slot1.derivatives[1] = 1.0;
  const Jet<2> big = jet({1e20, 0.0}, {0.0, 0.0}, {0.0, 3.0});
  const Result<Rounding<2>> with_ds = cancellation<2>(parts, {}, 0.0, {}, big, slot1);
  ASSERT_FALSE(with_ds.ok());
  EXPECT_EQ(with_ds.error().text(), too_small(true, 1e14 * eps / 4.0).text());
  // The value test fails first even when a slot fails too.
  sum.sums[0].value = {1e14, 0.0};
  const std::vector<Part<2>> both = sum.parts();
  // With S zero the value divisor is 1, so 1e14 eps, about 2.2e-2, fails before any slot is looked
  // at.
  const Result<Rounding<2>> value_first = cancellation<2>(both, {}, 0.0, {}, Jet<2>{}, all_tests(1.0, 1.0));
  ASSERT_FALSE(value_first.ok());
  EXPECT_EQ(value_first.error().text(), too_small(false, 1e14 * eps).text());
}

TEST(LatticeAccuracy, EveryWidthIsChecked) {
  // With no test switched on, even a large q passes.
  EXPECT_TRUE((cancellation<0>({}, Jet<0>::constant({1e13, 0.0}), 0.0, {}, Jet<0>{}, AccuracyTests<0>{})).ok());
  AccuracyTests<0> value;
  value.value = true;
  const Jet<0> q = Jet<0>::constant({1e13, 0.0});
  const Result<Rounding<0>> r = cancellation<0>({}, q, 0.0, {}, Jet<0>{}, value);
  ASSERT_FALSE(r.ok());
  // The empty part list leaves only 8 |q| = 8e13 as the bound.
  EXPECT_EQ(r.error().text(), too_small(false, 8e13 * eps).text());
}

}  // namespace
}  // namespace quorix_core::lattice::accuracy
