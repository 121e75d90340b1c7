/*
 * Tests the half-integer order coefficient rules, the sum built from them, and the exponential
 * kernel. Spherical and cylindrical coefficients are checked three ways: against a generated table
 * at jet widths 0 and 1, against central finite differences for their tangents, and against a few
 * hand-known values. The sum tests use half_integer_orders with a Reduced state and an optional
 * PlaneCache: an empty result for a negative a, which cache slots get filled, a term-by-term
 * rebuild through get, and a second call after the state switches to its single form. The kernel
 * test checks its value and tangents, and that it is not finite at zero.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "lattice/reciprocal/exponential_kernel.hpp"
#include "lattice/reciprocal/half_integer_orders.hpp"

namespace quorix_core::lattice::reciprocal {
namespace {

using reduced::ReducedValues;
using reduced::SheetMode;

// One row of the generated table: kind picks the rule, d is the coefficient index, and re and im
// give the expected coefficient. The cylindrical branch reads only m.
struct CoefficientCase {
  int kind;  // 0 spherical, 1 cylindrical
  int l, m, d;
  int w;  // spherical: 1 for W = 5/8 - 3/8 i, 0 for W = 0
  double re, im;
};

// Rows come from a generated include, and each row is checked at jet widths 0 and 1.
const CoefficientCase coefficient_cases[] = {
#include "lattice/data/half_integer_table.inc"
};

// Fixed parameters shared by the helpers and every test. A table row can replace W with zero
// through its w flag.
const Complex w_value{0.625, -0.375};
const Complex s_value{1.125, 0.25};
const Complex p_value{-0.375, 0.875};
const Complex r_value{0.5, -0.75};
const Complex u_value{1.25, 0.125};

// Builds a rule with values only. Tangents keep their defaults, so each caller chooses which slot
// a parameter drives.
template <std::size_t N>
SphericalRule<N> spherical(int l, int m, Complex w) {
  SphericalRule<N> rule;
  rule.l = static_cast<std::uint32_t>(l);
  rule.m = m;
  rule.w.value = w;
  rule.s.value = s_value;
  rule.p.value = p_value;
  return rule;
}

template <std::size_t N>
CylindricalRule<N> cylindrical(int m) {
  CylindricalRule<N> rule;
  rule.m = m;
  rule.r.value = r_value;
  rule.u.value = u_value;
  return rule;
}

TEST(LatticeHalfIntegerOrders, CoefficientsMatchExactSums) {
  for (const CoefficientCase& c : coefficient_cases) {
    const Complex want{c.re, c.im};
    Complex got;
    Complex wide;
    if (c.kind == 0) {
      const Complex w = c.w ? w_value : Complex{};
      // Both widths must match the table, so extra tangent slots must not change the value.
      got = spherical<0>(c.l, c.m, w).coefficient(c.d).value;
      wide = spherical<1>(c.l, c.m, w).coefficient(c.d).value;
    } else {
      got = cylindrical<0>(c.m).coefficient(c.d).value;
      wide = cylindrical<1>(c.m).coefficient(c.d).value;
    }
    // Relative bound of 1e-13. The 1e-300 floor keeps the bound positive, so a zero entry demands
    // an essentially exact zero.
    const double tolerance = 1e-13 * std::fmax(numerics::abs(want), 1e-300);
    EXPECT_LE(numerics::abs(got - want), tolerance) << c.kind << " l " << c.l << " m " << c.m << " d " << c.d;
    EXPECT_LE(numerics::abs(wide - want), tolerance) << c.kind << " l " << c.l << " m " << c.m << " d " << c.d;
  }
}

TEST(LatticeHalfIntegerOrders, CoefficientTangentsAreDifferences) {
  // Central difference (f(x+h) - f(x-h)) / 2h. Its error is of order h squared, about 1e-12, well
  // under the 1e-8 bound.
  const double h = 1e-6;
  // The spherical rule at W = 0: the terms linear in W keep their tangents.
  for (Complex w : {Complex{}, w_value}) {
    for (auto [l, m, d] : {std::tuple{5, 2, 1}, {6, -1, 2}, {4, 0, 1}, {7, 3, 2}}) {
      SphericalRule<3> rule = spherical<3>(l, m, w);
      // Slot 0 follows W, slot 1 follows S and slot 2 follows P, so tangents[i] is the derivative
      // with respect to the i-th parameter.
      rule.w.tangents[0] = {1.0, 0.0};
      rule.s.tangents[1] = {1.0, 0.0};
      rule.p.tangents[2] = {1.0, 0.0};
      const Jet<3> c = rule.coefficient(d);
      const auto at = [&](Complex dw, Complex ds, Complex dp) {
        SphericalRule<0> r = spherical<0>(l, m, w + dw);
        r.s.value = s_value + ds;
        r.p.value = p_value + dp;
        return r.coefficient(d).value;
      };
      const Complex diffs[3] = {(at({h, 0}, {}, {}) - at({-h, 0}, {}, {})) / (2 * h),
                                (at({}, {h, 0}, {}) - at({}, {-h, 0}, {})) / (2 * h),
                                (at({}, {}, {h, 0}) - at({}, {}, {-h, 0})) / (2 * h)};
      for (int i = 0; i < 3; ++i)
        EXPECT_LE(numerics::abs(c.tangents[i] - diffs[i]), 1e-8 * (1.0 + numerics::abs(diffs[i])))
            << l << " " << m << " " << d << " slot " << i;
    }
  }
  // Cylindrical check: slot 0 follows R, slot 1 follows U, and b covers 0 to 5 for m = 5.
  CylindricalRule<2> rule = cylindrical<2>(5);
  rule.r.tangents[0] = {1.0, 0.0};
  rule.u.tangents[1] = {1.0, 0.0};
  for (int b = 0; b <= 5; ++b) {
    const Jet<2> c = rule.coefficient(b);
    const auto at = [&](Complex dr, Complex du) {
      CylindricalRule<0> r = cylindrical<0>(5);
      r.r.value = r_value + dr;
      r.u.value = u_value + du;
      return r.coefficient(b).value;
    };
    EXPECT_LE(numerics::abs(c.tangents[0] - (at({h, 0}, {}) - at({-h, 0}, {})) / (2 * h)), 1e-8);
    EXPECT_LE(numerics::abs(c.tangents[1] - (at({}, {h, 0}) - at({}, {-h, 0})) / (2 * h)), 1e-8);
  }
}

TEST(LatticeHalfIntegerOrders, SmallCases) {
  EXPECT_EQ(spherical<0>(0, 0, w_value).coefficient(0).value, (Complex{1.0, 0.0}));
  EXPECT_EQ(cylindrical<0>(0).coefficient(0).value, (Complex{1.0, 0.0}));
  // For m = 0 the d = 1 coefficient vanishes, tangents included.
  EXPECT_TRUE(numerics::jet::is_zero(cylindrical<1>(0).coefficient(1)));
  const Complex c1 = cylindrical<0>(2).coefficient(1).value;
  // Worked value: R U = (0.5 - 0.75i)(1.25 + 0.125i) = 0.71875 - 0.875i, so want = -0.21875 +
  // 0.875i.
  const Complex want = Complex{0.5, 0.0} - r_value * u_value;
  EXPECT_NEAR(c1.re, want.re, 1e-15);
  EXPECT_NEAR(c1.im, want.im, 1e-15);
  // W = 0 at N = 0 with l - |m| odd: every coefficient is zero.
  for (int d = 0; d < 4; ++d) EXPECT_EQ(spherical<0>(5, 2, {}).coefficient(d).value, Complex{});
}

TEST(LatticeHalfIntegerOrders, SumWeighsAndAsksTheOddOrders) {
  const SheetRule plain_rule;
  const Complex c0{0.7, -0.2};
  const Complex e{0.4, 0.3};
  // a < 0: zero, the state untouched.
  {
    PlaneCache plane;
    Reduced<0> state = Reduced<0>::create(Jet<0>::constant({0.9, -0.4}), Jet<0>::constant({0.3, 0.1}),
                                          SheetMode::Zero, 0.0);
    const CylindricalRule<0> rule = cylindrical<0>(3);
    // With a = -1 the result is the zero jet and the cache stays empty.
    EXPECT_TRUE(numerics::jet::is_zero(half_integer_orders<0>(-1, c0, e, rule, plain_rule, &plane)(state)));
    EXPECT_TRUE(plane.empty());
  }
  // Cylindrical m = 0 asks only R_1.
  {
    PlaneCache plane;
    Reduced<0> state = Reduced<0>::create(Jet<0>::constant({0.9, -0.4}), Jet<0>::constant({0.3, 0.1}),
                                          SheetMode::Zero, 0.0);
    const CylindricalRule<0> rule = cylindrical<0>(0);
    const Jet<0> total = half_integer_orders<0>(3, c0, e, rule, plain_rule, &plane)(state);
    // The cache gets one slot per order index up to 1. Slot 0 stays empty, slot 1 holds the value
    // used for R_1, and the total is the d = 0 coefficient times that value times c0.
    ASSERT_EQ(plane.size(), 2u);
    EXPECT_FALSE(plane[0].has_value());
    EXPECT_EQ(total.value, (Complex{1.0, 0.0} * (*plane[1] * c0)));
  }
  // The whole sum against its definition, through get.
  const SphericalRule<1> rule = [] {
    // A W tangent of 0.5 gives the coefficients a derivative in slot 0, next to the state's own
    // tangent there.
    SphericalRule<1> r = spherical<1>(6, 2, w_value);
    r.w.tangents[0] = {0.5, 0.0};
    return r;
  }();
  Reduced<1> state = Reduced<1>::create(Jet<1>::variable({0.9, -0.4}, 0), Jet<1>::variable({0.3, 0.1}, 0),
                                        SheetMode::Zero, 0.0);
  const Jet<1> total = half_integer_orders<1>(4, c0, e, rule, plain_rule, nullptr)(state);
  // A separate state, so the reference calls get on a state the sum has not already filled.
  Reduced<1> fresh = Reduced<1>::create(Jet<1>::variable({0.9, -0.4}, 0), Jet<1>::variable({0.3, 0.1}, 0),
                                        SheetMode::Zero, 0.0);
  Jet<1> want;
  // The weight starts at c0 and gains a factor of 2e^2 per step, so term d pairs c0 (2e^2)^d with
  // order 1 - 2d. For example, d = 1 uses get(-1).
  Complex c = c0;
  for (int d = 0; d <= 4; ++d) {
    const Jet<1> coefficient = rule.coefficient(d);
    // Zero coefficients are skipped, so the reference never asks for their orders.
    if (!numerics::jet::is_zero(coefficient)) want = want + coefficient * (fresh.get(1 - 2 * d).value * c);
    c = c * (e * (e * 2.0));
  }
  // Exact equality: the sum is expected to do the same operations in the same order.
  EXPECT_EQ(total.value, want.value);
  EXPECT_EQ(total.tangents[0], want.tangents[0]);
}

TEST(LatticeHalfIntegerOrders, SecondPassAfterTheSwitch) {
  SheetRule small;
  // small_split lets the state come to prefer its single form.
  small.small_split = true;
  const CylindricalRule<0> rule = cylindrical<0>(12);
  bool switched = false;
  // A grid of magnitudes along two fixed directions, (0.8, 0.6) and (0.6, 0.8).
  for (double xm : {0.05, 0.2, 1.0, 5.0, 20.0}) {
    for (double ya : {1.05, 2.0, 6.0}) {
      Reduced<0> state = Reduced<0>::create(Jet<0>::constant({xm * 0.8, xm * 0.6}),
                                            Jet<0>::constant({ya * 0.6, ya * 0.8}), SheetMode::Zero, 0.0);
      const auto sum = half_integer_orders<0>(12, {1.0, 0.0}, {0.5, 0.0}, rule, small, nullptr);
      const Jet<0> first = sum(state);
      // Only states that prefer the single form after the first pass get a second pass.
      if (!state.prefers_single()) continue;
      switched = true;
      const Jet<0> second = sum(state);
      EXPECT_TRUE(state.values().single());
      // The single form gives different bits but stays within 1e-6 relative of the first pass.
      EXPECT_NE(second.value, first.value);
      EXPECT_LE(numerics::abs(second.value - first.value), 1e-6 * numerics::abs(second.value));
    }
  }
  // At least one grid point must switch, or the check above never runs.
  EXPECT_TRUE(switched);
}

TEST(LatticeExponentialKernel, ValueAndTangents) {
  // At x = 1 the value is -e^-1 and the derivative is 2e^-1.
  const Jet<1> one = exponential_kernel<1>(Jet<1>::variable({1.0, 0.0}, 0));
  EXPECT_DOUBLE_EQ(one.value.re, -std::exp(-1.0));
  EXPECT_EQ(one.value.im, 0.0);
  EXPECT_DOUBLE_EQ(one.tangents[0].re, 2.0 * std::exp(-1.0));
  const double h = 1e-6;
  for (Complex v : {Complex{0.7, -1.3}, Complex{-2.0, 0.5}, Complex{3.0, 4.0}}) {
    Jet<2> x = Jet<2>::variable(v, 0);
    // Slot 1 is seeded with 2i, so by the chain rule its tangent is 2i times the derivative.
    x.tangents[1] = {0.0, 2.0};
    const Jet<2> k = exponential_kernel<2>(x);
    const auto at = [](Complex z) { return exponential_kernel<0>(Jet<0>::constant(z)).value; };
    const Complex d = (at(v + Complex{h, 0.0}) - at(v - Complex{h, 0.0})) / (2.0 * h);
    EXPECT_LE(numerics::abs(k.tangents[0] - d), 1e-8 * numerics::abs(d));
    EXPECT_LE(numerics::abs(k.tangents[1] - d * Complex{0.0, 2.0}), 1e-8 * numerics::abs(d));
  }
  // At zero the kernel's result is not finite.
  EXPECT_FALSE(numerics::jet::finite(exponential_kernel<1>(Jet<1>::variable({0.0, 0.0}, 0))));
}

}  // namespace
}  // namespace quorix_core::lattice::reciprocal
