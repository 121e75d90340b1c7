#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <numbers>
#include <vector>

#include "lattice/reduced/reduced.hpp"

namespace quorix_core::lattice::reduced {
namespace {

constexpr double eps = 2.220446049250313e-16;

struct ReducedCase {
  int n;
  double x_re, x_im, y_re, y_im;
  int sheet;
  double re, im;
};

const ReducedCase reduced_cases[] = {
#include "lattice/data/reduced_table.inc"
};

struct PrincipalCase {
  int n;
  double x_re, x_im, y_re, y_im, re, im;
};
const PrincipalCase principal_cases[] = {
#include "lattice/data/reduced_principal_table.inc"
};

// The phase that puts x on sheet m.
double phase_of(Complex x, int m) { return std::atan2(below_axis(x).im, x.re) + two_pi * m; }

std::string describe(const ReducedCase& c) {
  char text[160];
  std::snprintf(text, sizeof text, "n %d x %g%+gi y %g%+gi sheet %d", c.n, c.x_re, c.x_im, c.y_re, c.y_im, c.sheet);
  return text;
}

TEST(LatticeReduced, ValuesMatchTheSeriesOnTheirSheets) {
  double worst = 0.0;
  int through_cache = 0;
  for (const ReducedCase& c : reduced_cases) {
    const Complex x{c.x_re, c.x_im};
    const Complex y{c.y_re, c.y_im};
    const Complex want{c.re, c.im};
    // Zero serves x away from the negative real axis (the term takes it for
    // evanescent orders); on that axis the even Kambe form's side of the cut
    // follows the rounding of its arguments, which FollowPhase corrects.
    std::vector<SheetMode> modes{SheetMode::FollowPhase};
    if (c.sheet == 0 && !(c.x_im == 0.0 && c.x_re < 0.0)) modes.push_back(SheetMode::Zero);
    for (SheetMode mode : modes) {
      ReducedValues r(x, y, mode, phase_of(x, c.sheet));
      const BoundedValue got = r.value(c.n);
      double tolerance = 1e-12 * std::fmax(numerics::abs(want), got.bound);
      const double a = numerics::abs(y);
      if (c.n % 2 != 0 && c.n < -5 && a > 1.0) {
        // The Kambe cache's downward recurrence: its own bound for a unit weight.
        ASSERT_TRUE(r.kambe_cache().has_value());
        std::vector<Complex> unit(static_cast<std::size_t>((1 - c.n) / 2) + 1);
        unit.back() = {1.0, 0.0};
        const double bound = r.kambe_cache()->sum_bounds(unit).bound;
        tolerance += eps * numerics::abs(numerics::powi(polar_sqrt(y), c.n)) * 2.0 * bound;
        ++through_cache;
      }
      const double error = numerics::abs(got.value - want);
      worst = std::fmax(worst, error / tolerance);
      EXPECT_LE(error, tolerance) << describe(c) << (mode == SheetMode::Zero ? " Zero" : " FollowPhase") << " got "
                                  << got.value.re << " " << got.value.im << " want " << want.re << " " << want.im;
    }
  }
  EXPECT_GT(through_cache, 0);
  std::printf("reduced values: worst error / tolerance = %.3g\n", worst);
}

TEST(LatticeReduced, PrincipalOddOrdersContinueTheSeries) {
  // Past |y| = 1 the odd closed form: above the real axis the principal values
  // are the negatives of sheet 0's, below they are sheet 0's.
  for (const PrincipalCase& c : principal_cases) {
    const Complex x{c.x_re, c.x_im};
    const Complex want{c.re, c.im};
    ReducedValues r(x, {c.y_re, c.y_im}, SheetMode::Principal, 0.0);
    const Complex got = r.value(c.n).value;
    EXPECT_LE(numerics::abs(got - want), 1e-12 * numerics::abs(want))
        << "n " << c.n << " x " << c.x_re << c.x_im << "i y " << c.y_re << c.y_im << "i";
  }
}

TEST(LatticeReduced, FailedBesselCorrectionGivesNaN) {
  // x = 1.25e5, y = 4: r = 1000i exactly, where J_0(r) = I_0(1000) overflows.
  // One turn away from the phase (FollowPhase, m = 1) asks for it; sheet 0
  // does not and stays finite.
  const Complex x{1.25e5, 0.0};
  const Complex w{2.0, 0.0};
  const KambeArguments args = kambe_arguments(x, w);
  EXPECT_EQ(args.r.re, 0.0);
  EXPECT_EQ(args.r.im, 1000.0);
  const BoundedValue turned = reduced_kambe(0, SheetMode::FollowPhase, x, w, two_pi);
  EXPECT_TRUE(std::isnan(turned.value.re) && std::isnan(turned.value.im));
  const BoundedValue plain = reduced_kambe(0, SheetMode::FollowPhase, x, w, 0.0);
  EXPECT_TRUE(numerics::is_finite(plain.value));
}

TEST(LatticeReduced, GetTangentsAreDifferencesOfTheValue) {
  const double h = 1e-6;
  for (auto [n, y] : {std::pair{0, Complex{0.004, 0.002}}, {-2, Complex{0.3, -0.2}}, {-6, Complex{0.5, 0.4}},
                      {1, Complex{0.2, 0.1}}, {-3, Complex{1.7, -0.9}}, {-1, Complex{3.0, 1.0}}}) {
    const Complex x{0.9, -0.4};
    Jet<2> xj = Jet<2>::variable(x, 0);
    Jet<2> yj = Jet<2>::variable(y, 1);
    Reduced<2> r = Reduced<2>::create(xj, yj, SheetMode::Zero, 0.0);
    const ReducedJet<2> got = r.get(n);
    const auto at = [&](Complex dx, Complex dy) { return ReducedValues(x + dx, y + dy, SheetMode::Zero, 0.0).value(n).value; };
    const Complex dx = (at({h, 0.0}, {}) - at({-h, 0.0}, {})) / (2.0 * h);
    const Complex dy = (at({}, {h, 0.0}) - at({}, {-h, 0.0})) / (2.0 * h);
    const double scale = numerics::abs(got.value.value);
    EXPECT_LE(numerics::abs(got.value.tangents[0] - dx), 1e-7 * (scale + numerics::abs(dx))) << n;
    EXPECT_LE(numerics::abs(got.value.tangents[1] - dy), 1e-7 * (scale + numerics::abs(dy))) << n;
    EXPECT_EQ(got.value.value, r.value(n).value);
  }
}

TEST(LatticeReduced, WithoutAYTangentOrderNMinusTwoIsNeverComputed) {
  Reduced<1> r = Reduced<1>::create(Jet<1>::variable({0.9, -0.4}, 0), Jet<1>::constant({0.3, 0.2}), SheetMode::Zero,
                                    0.0);
  r.get(-2);
  EXPECT_TRUE(r.values().cached(0));
  EXPECT_TRUE(r.values().cached(-2));
  Reduced<1> varying = Reduced<1>::create(Jet<1>::variable({0.9, -0.4}, 0), Jet<1>::variable({0.3, 0.2}, 0),
                                          SheetMode::Zero, 0.0);
  varying.get(-2);
  EXPECT_FALSE(varying.values().cached(0));
  EXPECT_TRUE(varying.values().cached(-4));
}

TEST(LatticeReduced, DownwardWalkComputesEachGammaValueOnce) {
  Reduced<1> r = Reduced<1>::create(Jet<1>::variable({0.9, -0.4}, 0), Jet<1>::variable({0.005, 0.002}, 0),
                                    SheetMode::Zero, 0.0);
  for (std::int32_t n = 0; n >= -40; n -= 2) r.get(n);
  EXPECT_EQ(r.values().gamma_values(), r.values().gamma_orders());
  EXPECT_GT(r.values().gamma_orders(), 20u);
}

TEST(LatticeReduced, TwoSlotValueCache) {
  ReducedValues r({0.9, -0.4}, {0.5, 0.2}, SheetMode::Zero, 0.0);  // even orders n >= -2 by the Kambe form
  const BoundedValue a = r.value(0);
  r.value(-2);
  EXPECT_TRUE(r.cached(0));
  EXPECT_EQ(r.value(0).value, a.value);  // a hit does not reorder
  r.value(2);
  EXPECT_FALSE(r.cached(0));  // the older slot went
  EXPECT_TRUE(r.cached(-2));
  EXPECT_TRUE(r.cached(2));
}

TEST(LatticeReduced, OrdersAboveTheFirstSeriesBypassTheOrderCache) {
  ReducedValues r({0.9, -0.4}, {1e-4, 0.0}, SheetMode::Zero, 0.0);
  r.value(1);
  const std::uint64_t before = r.gamma_values();
  const std::size_t orders = r.gamma_orders();
  r.value(3);
  EXPECT_EQ(r.gamma_values(), before + 1);
  EXPECT_EQ(r.gamma_orders(), orders);
}

TEST(LatticeReduced, ZeroSecondArgumentIsTheInPlaneValue) {
  for (int n : {-5, -2, 0, 1, 4}) {
    ReducedValues r({0.9, -0.4}, {0.0, -0.0}, SheetMode::Zero, 0.0);
    const BoundedValue v = r.value(n);
    EXPECT_EQ(v.value, gamma_limit(n, 0.0, {0.9, -0.4}));
    EXPECT_EQ(v.bound, 0.0);
    EXPECT_EQ(r.gamma_orders(), 0u);
    EXPECT_FALSE(r.kambe_cache().has_value());
  }
}

TEST(LatticeReduced, RoutesAgreeAtTheirSwitches) {
  // |y| = 0.01 (n >= -2: series below, Kambe form above) and |y| = 1 (n <= -4
  // and odd orders).
  for (SheetMode mode : {SheetMode::Zero, SheetMode::FollowPhase, SheetMode::Principal}) {
    for (Complex x : {Complex{0.9, -0.4}, Complex{-1.2, 0.7}, Complex{0.3, 1.1}}) {
      for (auto [n, modulus] : {std::pair{0, 0.01}, {-2, 0.01}, {2, 0.01}, {-4, 1.0}, {-10, 1.0}, {1, 1.0},
                                {-1, 1.0}, {-5, 1.0}}) {
        for (double angle : {0.3, -2.0}) {
          const Complex y{modulus * std::cos(angle), modulus * std::sin(angle)};
          const double phase = std::atan2(below_axis(x).im, x.re);
          const Complex below = ReducedValues(x, y * (1.0 - 1e-14), mode, phase).value(n).value;
          const Complex above = ReducedValues(x, y * (1.0 + 1e-14), mode, phase).value(n).value;
          EXPECT_LE(numerics::abs(below - above), 1e-11 * numerics::abs(below))
              << "n " << n << " x " << x.re << " " << x.im << " angle " << angle;
        }
      }
    }
  }
}

TEST(LatticeReduced, OddClosedFormSign) {
  // Re(v r zeta) < 0 flips the second argument; Principal takes the choice of
  // Zero and negates e above the real axis (principal half-integer values).
  int flipped = 0;
  for (Complex x : {Complex{0.9, -0.4}, Complex{-1.2, 0.7}, Complex{0.3, 1.1}, Complex{-0.5, -2.0}})
    for (Complex y : {Complex{2.0, 1.0}, Complex{-3.0, 0.5}, Complex{0.2, -1.5}}) {
      ReducedValues r(x, y, SheetMode::Zero, 0.0);
      r.value(-1);
      ReducedValues principal(x, y, SheetMode::Principal, 0.0);
      principal.value(-1);
      EXPECT_EQ(principal.kambe_sign(), x.im > 0.0 ? -r.kambe_sign() : r.kambe_sign());
      EXPECT_EQ(principal.kambe_cache()->lower_limit(), r.kambe_cache()->lower_limit());
      const KambeArguments args = kambe_arguments(x, polar_sqrt(y));
      const Complex zeta = numerics::conj(numerics::complex_sqrt(below_axis(x)));
      const Complex p = args.v * args.r;
      const double expected = (p.re * zeta.re < p.im * zeta.im) ? -2.0 : 2.0;
      EXPECT_EQ(r.kambe_sign(), expected);
      flipped += expected < 0;
    }
  EXPECT_GT(flipped, 0);
}

TEST(LatticeReduced, PreferSingleOnlyWithWeightedOddOrders) {
  ReducedValues fresh({0.9, -0.4}, {3.0, 1.0}, SheetMode::Zero, 0.0);
  EXPECT_FALSE(fresh.prefers_single());
  fresh.value(-2);
  fresh.value(-4);
  EXPECT_FALSE(fresh.prefers_single());
  fresh.value(-1);  // the Kambe cache exists, no weights
  EXPECT_FALSE(fresh.prefers_single());
  EXPECT_FALSE(fresh.single());
  EXPECT_TRUE(fresh.cached(-1));
}

// Odd orders 1, -1, ..., 1 - 2(count - 1) weighed with unit weights, then the switch.
struct Walk {
  std::vector<Complex> values;
  bool switched;
};
Walk walk(ReducedValues& r, int count) {
  Walk w;
  for (int i = 0; i < count; ++i) {
    r.weigh(1 - 2 * i, {1.0, 0.0});
    w.values.push_back(r.value(1 - 2 * i).value);
  }
  w.switched = r.prefers_single();
  return w;
}

TEST(LatticeReduced, PreferSingleSwitchesWhenTheRecurrenceLosesMore) {
  // |y| just above 1 and small |x|: the downward recurrence of the even Kambe
  // cache loses digits that single evaluations keep.
  bool found = false;
  double worst = 0.0;
  for (double xm : {0.05, 0.2, 1.0, 5.0, 20.0}) {
    for (double ya : {1.05, 2.0, 6.0}) {
      ReducedValues r({xm * 0.8, xm * 0.6}, {ya * 0.6, ya * 0.8}, SheetMode::Zero, 0.0);
      const Walk first = walk(r, 12);
      if (!first.switched) continue;
      found = true;
      EXPECT_TRUE(r.single());
      EXPECT_FALSE(r.cached(1 - 2 * 11));  // the value cache was emptied
      // The weighted sums of both passes within the bounds that decided the
      // switch: the recurrence's B_rec and the table's B_tab.
      const Complex w = polar_sqrt(Complex{ya * 0.6, ya * 0.8});
      std::vector<Complex> scaled;
      Complex first_sum;
      Complex second_sum;
      double single = 0.0;
      for (int i = 0; i < 12; ++i) {
        scaled.push_back(numerics::powi(w, 1 - 2 * i) * r.kambe_sign());
        first_sum = first_sum + first.values[static_cast<std::size_t>(i)];
        second_sum = second_sum + r.value(1 - 2 * i).value;
        single += accuracy::magnitude(scaled.back()) *
                  special::integrals::kambe::kambe_with_bound(-2 * i, r.kambe_cache()->argument(),
                                                              r.kambe_cache()->lower_limit())
                      .bound;
      }
      const double bound = eps * (r.kambe_cache()->sum_bounds(scaled).bound + single);
      const double difference = numerics::abs(second_sum - first_sum);
      worst = std::fmax(worst, difference / bound);
      // Against mpmath the single values hold ~4e-15 here; at |x| = 20, |y| = 2
      // the recurrence's error comes from the rounding of e^E.
      EXPECT_LE(difference, bound) << xm << " " << ya;
      EXPECT_FALSE(r.prefers_single());  // permanent
      r.weigh(-1, {5.0, 0.0});           // ignored once switched
      // Beyond the table: kambe_with_bound of that order.
      const Complex beyond = r.value(-31).value;
      const Complex k = special::integrals::kambe::kambe_with_bound(-32, r.kambe_cache()->argument(),
                                                                    r.kambe_cache()->lower_limit())
                            .value;
      EXPECT_EQ(beyond, (k * r.kambe_sign()) * numerics::powi(w, -31));
    }
  }
  EXPECT_TRUE(found);
  std::printf("second pass: worst difference / bounds = %.3g\n", worst);
}

TEST(LatticeReduced, PlaneCacheIndexAndSharing) {
  Reduced<1> r = Reduced<1>::create(Jet<1>::variable({0.9, -0.4}, 0), Jet<1>::constant({0.3, 0.0}), SheetMode::Zero,
                                    0.0);
  PlaneCache cache;
  const Jet<1> one = r.get_plane_cached(1, cache);
  EXPECT_EQ(cache.size(), 2u);  // orders 3 (index 0) and 1 (index 1)
  EXPECT_EQ(one.value, gamma_limit(1, 0.0, {0.9, -0.4}));
  EXPECT_EQ(one.tangents[0], gamma_limit(3, 0.0, {0.9, -0.4}));
  // n = 2 shares index 0 with n = 3: the caller keeps one parity per cache.
  Reduced<0> plain = Reduced<0>::create(Jet<0>::constant({0.9, -0.4}), Jet<0>::constant({0.3, 0.0}),
                                        SheetMode::Zero, 0.0);
  EXPECT_EQ(plain.get_plane_cached(2, cache).value, gamma_limit(3, 0.0, {0.9, -0.4}));
}

TEST(LatticeReduced, PolarSquareRoot) {
  EXPECT_EQ(polar_sqrt({4.0, 0.0}), (Complex{2.0, 0.0}));
  EXPECT_EQ(polar_sqrt({4.0, -0.0}).im, -0.0);
  EXPECT_EQ(polar_sqrt({-4.0, 0.0}), (Complex{0.0, 2.0}));
  EXPECT_EQ(polar_sqrt({-4.0, -0.0}), (Complex{0.0, -2.0}));
  EXPECT_EQ(polar_sqrt({-0.0, 0.0}), (Complex{0.0, 0.0}));
  EXPECT_EQ(polar_sqrt({0.0, -8.0}), (Complex{2.0, -2.0}));
  const Complex z = polar_sqrt({3.0, 4.0});
  EXPECT_NEAR(z.re, 2.0, 1e-15);
  EXPECT_NEAR(z.im, 1.0, 1e-15);
}

}  // namespace
}  // namespace quorix_core::lattice::reduced
