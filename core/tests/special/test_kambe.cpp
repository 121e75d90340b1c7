/*
 * Checks the kambe integral evaluators against reference rows compiled in from included data files
 * and against their own identities. The identities are evenness in z, the three-term recurrence,
 * closed forms at z = 0, and agreement between the series and Hankel routes. Bounds returned
 * beside values are checked by measuring the actual error in units of 2^-53 times the bound. The
 * SmallSplitKambe tests cover table length, coefficients and which route get takes. The EvenKambe
 * tests cover cache contents and sum_bounds. The tests share only the constant tables and the
 * small helpers defined before them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "special/faddeeva.hpp"
#include "special/integrals/kambe.hpp"

namespace quorix_core::special::integrals::kambe {
namespace {

// One reference row: order n, argument z = zx + i zy, parameter eta = ex + i ey, and the expected
// value re + i im; both kambe_table and pairs_table use this layout.
struct KambeCase {
  int n;
  double zx, zy, ex, ey, re, im;
};
constexpr KambeCase kambe_table[] = {
#include "special/data/kambe_table.inc"
};
constexpr KambeCase pairs_table[] = {
#include "special/data/kambe_pairs_table.inc"
};

// Reference row for the odd-order test, with the KambeCase fields plus a by_quadrature flag.
struct OddCase {
  int n;
  double zx, zy, ex, ey, re, im;
  int by_quadrature;
};
constexpr OddCase odd_table[] = {
#include "special/data/kambe_odd_table.inc"
};

// Expected entry k of the SmallSplitKambe coefficient table for eta = ex + i ey.
struct CoefficientCase {
  double ex, ey;
  int k;
  double re, im;
};
constexpr CoefficientCase coefficient_table[] = {
#include "special/data/kambe_coefficients.inc"
};

// Euclidean distance divided by |want|, so rows with a zero reference would give infinity or NaN;
// every comparison here uses nonzero references.
double relative_error(Complex got, Complex want) {
  return std::hypot(got.re - want.re, got.im - want.im) / std::hypot(want.re, want.im);
}

// Compares object representations, so +0.0 and -0.0 differ; used wherever two routes must give
// bit-identical results, not merely close ones.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }
bool same_bits(Complex a, Complex b) { return same_bits(a.re, b.re) && same_bits(a.im, b.im); }
bool same_record(const BoundedValue& a, const BoundedValue& b) {
  return same_bits(a.value, b.value) && same_bits(a.bound, b.bound);
}

// Reflects z through the origin when Re z < 0, giving the representative with Re z >= 0 whose
// product with eta is tested for the other sheet.
Complex right_half(Complex z) { return z.re < 0.0 ? Complex{-z.re, -z.im} : z; }

// At small eta the even closed forms amplify erfc's rounding about |h|-fold.
double tolerance(Complex eta) {
  const Complex eta2 = eta * eta;
  // h is |1/(2 eta^2)|, the size of the exponent at z = 0.
  const double h = 0.5 / std::hypot(eta2.re, eta2.im);
  // Example: eta = 0.1 gives h = 50 and a tolerance of 1e-12 * 12.5 = 1.25e-11; for |eta| >= about
  // 0.354 (h <= 4) the floor of 1e-12 applies.
  return 1e-12 * std::max(1.0, h / 4.0);
}

// Every table row must meet the eta-dependent tolerance; the streamed message identifies the
// failing row.
TEST(Kambe, MatchesMpmathTable) {
  for (const KambeCase& c : kambe_table) {
    const Complex eta{c.ex, c.ey};
    const Complex got = kambe(c.n, {c.zx, c.zy}, eta);
    EXPECT_LE(relative_error(got, {c.re, c.im}), tolerance(eta))
        << "n = " << c.n << ", z = " << c.zx << " + " << c.zy << "i, eta = " << c.ex << " + " << c.ey << "i";
  }
}

TEST(Kambe, BoundCoversTheErrorOfKambeWithBound) {
  double worst = 0.0;
  for (const KambeCase& c : kambe_table) {
    const BoundedValue got = kambe_with_bound(c.n, {c.zx, c.zy}, {c.ex, c.ey});
    const double error = std::hypot(got.value.re - c.re, got.value.im - c.im);
    // Error expressed in units of 2^-53 times the bound; an error of 1e-14 against a bound of 1
    // gives a factor of about 90.
    const double factor = error / (0x1p-53 * got.bound);
    worst = std::max(worst, factor);
    EXPECT_LE(factor, 1024.0) << "n = " << c.n << ", z = " << c.zx << " + " << c.zy << "i, eta = " << c.ex
                           << " + " << c.ey << "i";
  }
  // The worst factor is only printed; the per-row limit of 1024 is what is asserted.
  std::cout << "worst |I - ref| / (2^-53 B) on the table: " << worst << "\n";
}

TEST(Kambe, OddOrdersWhereTheSeriesCancels) {
  // G = |h| - Re h from 2.3 to ~130: the Hankel route. kambe holds 1e-12
  // wherever the bound of kambe_with_bound promises it; that bound covers the
  // error everywhere up to a factor (76 at worst on this table, 337 on the
  // other).
  double worst = 0.0;
  // Counts rows where the bound is tight enough that kambe must also meet 1e-12 relative error.
  int strict = 0;
  for (const OddCase& c : odd_table) {
    const Complex z{c.zx, c.zy};
    const Complex eta{c.ex, c.ey};
    const Complex want{c.re, c.im};
    const BoundedValue bounded = kambe_with_bound(c.n, z, eta);
    const double error = std::hypot(bounded.value.re - want.re, bounded.value.im - want.im);
    worst = std::max(worst, error / (0x1p-53 * bounded.bound));
    const std::string where = "n = " + std::to_string(c.n) + ", z = " + std::to_string(c.zx) + " + " +
                              std::to_string(c.zy) + "i, eta = " + std::to_string(c.ex) + " + " +
                              std::to_string(c.ey) + "i";
    // On every row the bound must cover the error within a factor of 128.
    EXPECT_LE(error, 128.0 * 0x1p-53 * bounded.bound) << where;
    // The strict check applies only where 2^-52 B is at most 1e-13 |want|, that is, where the
    // bound itself promises roughly 1e-13 relative accuracy.
    if (0x1p-52 * bounded.bound <= 1e-13 * std::hypot(want.re, want.im)) {
      ++strict;
      EXPECT_LE(relative_error(kambe(c.n, z, eta), want), 1e-12) << where;
    }
  }
  // At least three quarters of the rows must qualify, with integer division: 100 rows would
  // require 75.
  EXPECT_GE(strict, static_cast<int>(std::size(odd_table)) * 3 / 4);
  std::cout << "odd orders: " << strict << " of " << std::size(odd_table)
            << " held to 1e-12; worst |I - ref| / (2^-53 B) = " << worst << "\n";
}

TEST(Kambe, HankelRouteContinuesTheSeries) {
  // Where the series does not cancel both routes serve: they agree, also
  // where t^2 z^2 crosses the negative real axis on the path (the series'
  // principal branch is kept) and for Re eta < 0.
  for (const Complex eta : {Complex{0.6, 0.5}, Complex{0.7, -0.6}, Complex{-0.5, 0.6}, Complex{-0.6, -0.4}})
    for (const Complex z : {Complex{1.3, 0.2}, Complex{0.8, -0.7}, Complex{-2.1, 0.9}})
      for (int n : {-9, -3, -1, 1, 7}) {
        // The second argument takes an optional coefficient table, as the SmallSplitKambe tests
        // pass one; here the series runs without it.
        const BoundedValue series = kambe_series_with(n, std::nullopt, z, eta);
        const BoundedValue hankel = kambe_hankel(n, z, eta);
        // The routes must agree within 8 units of 2^-53 on the sum of their two bounds.
        EXPECT_LE(std::hypot(series.value.re - hankel.value.re, series.value.im - hankel.value.im),
                  0x1p-50 * (series.bound + hankel.bound))
            << n << " z " << z.re << " " << z.im << " eta " << eta.re << " " << eta.im;
      }
  // No Hankel function at z = 0 or for non-finite input.
  EXPECT_TRUE(std::isinf(kambe_hankel(-3, {0.0, 0.0}, {0.1, 0.1}).bound));
  // An infinite bound is how kambe_hankel reports that it gives no result.
  EXPECT_TRUE(std::isinf(kambe_hankel(-3, {NAN, 0.0}, {0.1, 0.1}).bound));
}

TEST(Kambe, RecurrenceHoldsOnComputedValues) {
  // z^2 I_(m+1) = m I_(m-1) - I_(m-3) + eta^m e^E
  const Complex cases[][2] = {{{0.8, 0.3}, {0.9, 0.0}}, {{-1.4, 0.2}, {0.4, 0.1}}, {{2.0, -0.5}, {1.7, -0.2}}};
  for (const auto& [z, eta] : cases) {
    const Complex z2 = z * z;
    // E = (1/eta^2 - eta^2 z^2)/2, the exponent in the recurrence stated above.
    const Complex e = (Complex{1.0, 0.0} / (eta * eta) - eta * eta * z2) / 2.0;
    const Complex exp_e = numerics::exp(e);
    // m from -30 to 30 evaluates orders -33 through 31, so negative and positive orders both enter
    // the identity.
    for (int m = -30; m <= 30; ++m) {
      const Complex left = z2 * kambe(m + 1, z, eta);
      const Complex a = static_cast<double>(m) * kambe(m - 1, z, eta);
      const Complex b = kambe(m - 3, z, eta);
      const Complex c = exp_e * numerics::powi(eta, m);
      const Complex right = a - b + c;
      // The residual is measured against the largest of the four terms, so cancellation among them
      // does not demand more accuracy than the terms carry.
      const double scale = std::max({std::hypot(left.re, left.im), std::hypot(a.re, a.im), std::hypot(b.re, b.im),
                                     std::hypot(c.re, c.im)});
      EXPECT_LE(std::hypot(left.re - right.re, left.im - right.im), 1e-12 * scale) << "m = " << m;
    }
  }
}

TEST(Kambe, EvenInTheArgument) {
  for (int n : {-9, -6, -3, -2, -1, 0, 1, 2, 5, 8})
    for (const Complex z : {Complex{0.8, 0.3}, Complex{1.5, -0.6}}) {
      const Complex eta{0.6, 0.05};
      // Evenness is required bit for bit, so z and -z must lead to identical arithmetic.
      EXPECT_TRUE(same_bits(kambe(n, z, eta), kambe(n, {-z.re, -z.im}, eta))) << n;
    }
}

TEST(Kambe, ZeroArgumentsAndDivergentCases) {
  // With eta = 0, every listed order, including 260, returns (inf, 0).
  for (int n : {-7, -2, -1, 0, 3, 260}) EXPECT_EQ(kambe(n, {0.5, 0.1}, {0.0, 0.0}), Complex(INFINITY, 0.0));
  // Negative zeros in eta are treated like eta = 0.
  EXPECT_EQ(kambe(2, {0.5, 0.1}, {-0.0, -0.0}), Complex(INFINITY, 0.0));
  // At z = 0 these orders, from -1 upward, diverge and return (inf, 0).
  for (int n : {-1, 0, 1, 6}) EXPECT_EQ(kambe(n, {0.0, 0.0}, {0.7, 0.0}), Complex(INFINITY, 0.0));

  // At z = 0: I_(-3) = e^h - 1, I_(-2) = sqrt(pi/2) erfi(1/(eta sqrt 2)), I_(-4) = e^h/eta - I_(-2).
  const struct {
    double eta, erfi_term;  // sqrt(pi/2) erfi(1/(eta sqrt 2)) from mpmath
  } cases[] = {{0.7, 2.10793096091335}, {1.3, 0.8523279871631111}};
  for (const auto& c : cases) {
    // At z = 0, E reduces to h = 1/(2 eta^2); eta = 0.7 gives h of about 1.0204.
    const double h = 0.5 / (c.eta * c.eta);
    const Complex eta{c.eta, 0.0};
    EXPECT_LE(relative_error(kambe(-3, {0.0, 0.0}, eta), {std::expm1(h), 0.0}), 1e-14);
    EXPECT_LE(relative_error(kambe(-2, {0.0, 0.0}, eta), {c.erfi_term, 0.0}), 1e-14);
    const Complex minus4 = kambe(-4, {0.0, 0.0}, eta);
    // From the recurrence with m = -1 at z = 0: 0 = -I_(-2) - I_(-4) + e^h/eta, so I_(-4) =
    // e^h/eta - I_(-2).
    EXPECT_LE(relative_error(minus4, {std::exp(h) / c.eta - c.erfi_term, 0.0}), 1e-14);
    // The downward recurrence at z = 0 uses the lower base record alone.
    const BoundedValue even = kambe_downward(-4, base_pair(Parity::Even, {0.0, 0.0}, eta), {0.0, 0.0}, eta);
    EXPECT_LE(relative_error(even.value, {std::exp(h) / c.eta - c.erfi_term, 0.0}), 1e-14);
    const BoundedValue odd = kambe_downward(-5, base_pair(Parity::Odd, {0.0, 0.0}, eta), {0.0, 0.0}, eta);
    // From the recurrence with m = -2 at z = 0: 0 = -2 I_(-3) - I_(-5) + e^h/eta^2, so I_(-5) =
    // -2(e^h - 1) + e^h/eta^2.
    EXPECT_LE(relative_error(odd.value, {-2.0 * std::expm1(h) + std::exp(h) / (c.eta * c.eta), 0.0}), 1e-14);
  }
}

TEST(Kambe, EvenClosedFormsAndBasePairs) {
  const Complex z{0.9, -0.4};
  const Complex eta{0.7, 0.1};
  const EvenTerms terms = even_terms(z, eta);
  const PairRecord even = base_pair(Parity::Even, z, eta);
  const Complex diff = terms.p - terms.q;
  // I_(-2) is -i sqrt(pi/8) (p - q): multiplying a + ib by -i gives b - ia, which is the pair
  // built here.
  EXPECT_TRUE(same_bits(even.first.value, Complex{sqrt_pi_over_8 * diff.im, -(sqrt_pi_over_8 * diff.re)}));
  EXPECT_TRUE(same_bits(kambe(-2, z, eta), even.first.value));
  EXPECT_TRUE(same_bits(kambe(0, z, eta), even.second.value));
  // Exact equality, so the bound must be computed as sqrt(pi/8) (|p| + |q|) in this order.
  EXPECT_EQ(even.first.bound, sqrt_pi_over_8 * (std::hypot(terms.p.re, terms.p.im) + std::hypot(terms.q.re, terms.q.im)));
  // The odd base pair is the series of (-3, -1); I_1 = (e^E - I_(-3))/z^2.
  const PairRecord odd = base_pair(Parity::Odd, z, eta);
  const PairRecord series = kambe_series_with(OrderPair::of(-3, -1), std::nullopt, z, eta);
  EXPECT_TRUE(same_record(odd.first, series.first) && same_record(odd.second, series.second));
  EXPECT_LE(relative_error(odd.first.value, kambe_series_with(-3, std::nullopt, z, eta).value), 1e-14);
  const Complex z2 = z * z;
  const Complex exp_e = numerics::exp((Complex{1.0, 0.0} / (eta * eta) - eta * eta * z2) / 2.0);
  // From the recurrence with m = 0: z^2 I_1 = -I_(-3) + e^E.
  EXPECT_LE(relative_error(kambe(1, z, eta), (exp_e - odd.first.value) / z2), 1e-13);
  // kambe_upward compares k > n as unsigned: n = 0 of the even pair is its second record.
  EXPECT_TRUE(same_record(kambe_upward(0, even, z, eta, 1.0), even.second));
  // The first order sits in the low 32 bits and the second in the high 32 bits, each in two's
  // complement: -3 is FFFFFFFD and -1 is FFFFFFFF.
  EXPECT_EQ(OrderPair::of(-3, -1).packed, 0xFFFFFFFFFFFFFFFDull);
  EXPECT_EQ(OrderPair::of(5, 7).first(), 5);
  EXPECT_EQ(OrderPair::of(-3, -1).second(), -1);
}

TEST(Kambe, EvenSeriesOnTheOtherSheet) {
  // Complex eta with Re(w eta) < 0: the principal root of eta^2 w^2 is -w eta.
  int checked = 0;
  for (const KambeCase& c : pairs_table) {
    const Complex z{c.zx, c.zy};
    const Complex eta{c.ex, c.ey};
    // Only rows on the other sheet, where Re(right_half(z) eta) < 0, are checked here.
    if ((right_half(z) * eta).re >= 0.0) continue;
    ++checked;
    EXPECT_LE(relative_error(kambe(c.n, z, eta), {c.re, c.im}), 1e-12) << c.n;
    EXPECT_LE(relative_error(kambe_series_with(c.n, std::nullopt, z, eta).value, {c.re, c.im}), 1e-12) << c.n;
  }
  // At least five rows must take that branch, so the test cannot pass vacuously.
  EXPECT_GE(checked, 5);
}

TEST(SmallSplitKambe, TableLengthAndCoefficients) {
  const auto expected_length = [](double eta) {
    const double h = 0.5 / (eta * eta);
    // Length is trunc(3 min(h, 1000) + 200) + 1; eta = 0.3 gives h = 5.56, so 216 + 1 = 217.
    return static_cast<std::size_t>(std::trunc(std::min(h, 1000.0) * 3.0 + 200.0)) + 1;
  };
  for (double eta : {3.0, 0.3, 0.05, 0.0224})
    EXPECT_EQ(SmallSplitKambe::create({eta, 0.0}).table().size(), expected_length(eta)) << eta;
  // eta = 0.02 gives h = 1250, capped at 1000: 3000 + 200 + 1 = 3201.
  EXPECT_EQ(SmallSplitKambe::create({0.02, 0.0}).table().size(), 3201u);
  EXPECT_EQ(SmallSplitKambe::create({0.0, 0.0}).table().size(), 3201u);  // NaN |h| counts as 1000
  EXPECT_EQ(SmallSplitKambe::create({0.37, 0.0}).tail(), 0.0);

  int compared = 0;
  for (const CoefficientCase& c : coefficient_table) {
    const SmallSplitKambe evaluator = SmallSplitKambe::create({c.ex, c.ey});
    ASSERT_LT(static_cast<std::size_t>(c.k), evaluator.table().size());
    const Complex got = evaluator.table()[c.k];
    // Accepts an exact match or a value one representable step above or below the reference.
    const auto within_ulp = [](double a, double b) {
      return a == b || std::nextafter(b, INFINITY) == a || std::nextafter(b, -INFINITY) == a;
    };
    EXPECT_TRUE(within_ulp(got.re, c.re) && within_ulp(got.im, c.im))
        << "eta = " << c.ex << " + " << c.ey << "i, k = " << c.k << ": " << got.re << " " << got.im;
    ++compared;
  }
  // More than 100 coefficient rows must have been compared.
  EXPECT_GT(compared, 100);
}

TEST(SmallSplitKambe, ClosedRecordsByOrder) {
  const Complex eta{0.12, 0.0};
  const SmallSplitKambe evaluator = SmallSplitKambe::create(eta);
  const Complex z{1.1, 0.3};
  const double scale = 40.0;
  const std::span<const Complex> table(evaluator.table());
  const PairRecord series = kambe_series_with(OrderPair::of(-3, -1), table, z, eta);
  // Odd orders come from the table-backed series, with its bound multiplied by the given scale.
  const BoundedValue minus3 = evaluator.closed(-3, z, scale);
  const BoundedValue minus1 = evaluator.closed(-1, z, scale);
  EXPECT_TRUE(same_bits(minus3.value, series.first.value));
  EXPECT_EQ(minus3.bound, series.first.bound * scale);
  EXPECT_TRUE(same_bits(minus1.value, series.second.value));
  EXPECT_EQ(minus1.bound, series.second.bound * scale);
  // Even orders: the closed forms, with bounds that do not depend on the scale.
  EXPECT_TRUE(same_bits(evaluator.closed(-2, z, scale).value, kambe(-2, z, eta)));
  EXPECT_TRUE(same_bits(evaluator.closed(0, z, scale).value, kambe(0, z, eta)));
  // The bounds of the even closed forms are the same at scale 40, 3 and 1.
  EXPECT_EQ(evaluator.closed(0, z, scale).bound, evaluator.closed(0, z, 1.0).bound);
  EXPECT_EQ(evaluator.closed(-2, z, 3.0).bound, evaluator.closed(-2, z, 1.0).bound);
  EXPECT_GT(evaluator.closed(-2, z, 1.0).bound, 0.0);
}

TEST(SmallSplitKambe, GetMatchesReferencesFromOneRoute) {
  int pairs = 0;
  for (const KambeCase& lo : pairs_table)
    for (const KambeCase& hi : pairs_table) {
      // Pairs rows (n, n + 2) that share z and eta, with n >= -3.
      if (hi.n != lo.n + 2 || lo.n < -3 || hi.zx != lo.zx || hi.zy != lo.zy || hi.ex != lo.ex || hi.ey != lo.ey)
        continue;
      const Complex z{lo.zx, lo.zy};
      const Complex eta{lo.ex, lo.ey};
      if ((right_half(z) * eta).re < 0.0) continue;  // other-sheet cases are not small splits
      const SmallSplitKambe evaluator = SmallSplitKambe::create(eta);
      const OrderPair orders = OrderPair::of(lo.n, hi.n);
      const PairRecord got = evaluator.get(orders, z, 0.0);
      EXPECT_LE(relative_error(got.first.value, {lo.re, lo.im}), tolerance(eta)) << lo.n << " " << eta.re;
      EXPECT_LE(relative_error(got.second.value, {hi.re, hi.im}), tolerance(eta)) << hi.n << " " << eta.re;
      // Both orders from the closed route or both from the table series.
      const Complex x = eta * (eta * ((z * z) / 2.0));
      // Scale |eta^2 z^2 / 2| + 32, the value under which closed() must reproduce get's values on
      // the closed route.
      const double scale = std::hypot(x.re, x.im) + 32.0;
      const bool closed_route = same_bits(got.first.value, evaluator.closed(lo.n, z, scale).value) &&
                                same_bits(got.second.value, evaluator.closed(hi.n, z, scale).value);
      const PairRecord series = kambe_series_with(orders, std::span<const Complex>(evaluator.table()), z, eta);
      const bool series_route =
          same_bits(got.first.value, series.first.value) && same_bits(got.second.value, series.second.value);
      // get must not mix routes: both orders come from closed() or both from the table series.
      EXPECT_TRUE(closed_route || series_route) << lo.n << " " << eta.re;
      ++pairs;
    }
  // At least 30 pairs must be found in the table.
  EXPECT_GE(pairs, 30);
}

TEST(EvenKambe, CachedOrdersDoNotDependOnCallOrder) {
  const Complex z{0.8, -0.3};
  const Complex eta{0.6, 0.05};
  EvenKambe increasing = EvenKambe::create(z, eta);
  EvenKambe jumping = EvenKambe::create(z, eta);
  const Complex deep = jumping.get(-20);
  // get(-20) fills orders 0, -2, ..., -20 at once: 11 values.
  EXPECT_EQ(jumping.values().size(), 11u);
  for (int n = 0; n >= -20; n -= 2) {
    const Complex a = increasing.get(n);
    EXPECT_TRUE(same_bits(a, jumping.get(n))) << n;
    // A repeated get returns the stored value unchanged.
    EXPECT_TRUE(same_bits(a, increasing.get(n))) << n;
  }
  EXPECT_TRUE(same_bits(deep, increasing.get(-20)));
  EXPECT_EQ(increasing.values().size(), 11u);
  // Order 2 by one upward step, not cached.
  const std::size_t size = jumping.values().size();
  EXPECT_LE(relative_error(jumping.get(2), kambe(2, z, eta)), 1e-12);
  // Order 2 is computed on demand and does not grow the cache.
  EXPECT_EQ(jumping.values().size(), size);
}

TEST(EvenKambe, SumBoundsCoverTheRecurrenceError) {
  // The downward recurrence loses digits with depth; sum_bounds with a unit
  // weight on order -2k bounds the error of that cached value.
  for (const auto& [z, eta] : {std::pair{Complex{0.8, -0.3}, Complex{0.6, 0.05}},
                               std::pair{Complex{1.7, 0.2}, Complex{0.3, 0.0}}}) {
    EvenKambe cache = EvenKambe::create(z, eta);
    cache.get(-24);
    for (std::size_t k = 0; k < cache.values().size(); ++k) {
      // Unit weight on index k only, so the bound concerns the cached order -2k alone.
      std::vector<Complex> weights(k + 1, Complex{0.0, 0.0});
      weights[k] = {1.0, 0.0};
      const EvenKambe::SumBounds b = cache.sum_bounds(weights);
      const BoundedValue reference = kambe_with_bound(-2 * static_cast<int>(k), z, eta);
      const Complex got = cache.values()[k];
      EXPECT_LE(std::hypot(got.re - reference.value.re, got.im - reference.value.im),
                4.0 * 0x1p-53 * (b.bound + reference.bound))
          << "k = " << k;
    }
  }
}

TEST(EvenKambe, SumBoundsOfOneWeight) {
  const Complex z{1.2, 0.4};
  const Complex eta{0.5, 0.0};
  const EvenKambe cache = EvenKambe::create(z, eta);
  const Complex weight{0.3, -2.0};
  const EvenKambe::SumBounds b = cache.sum_bounds(std::span<const Complex>(&weight, 1));
  const Complex i0 = cache.values()[0];
  // Magnitude is the product of 1-norms: the weight (0.3, -2.0) gives 2.3 times |Re I_0| + |Im
  // I_0|.
  EXPECT_EQ(b.magnitude, (0.3 + 2.0) * (std::fabs(i0.re) + std::fabs(i0.im)));
  const EvenTerms terms = even_terms(z, eta);
  const Complex over_w = weight / terms.w;
  // Expected bound: sqrt(pi/8) times the 1-norm of weight / w times (|p| + |q|), the I_0 bound
  // scaled by the weight.
  const double want = sqrt_pi_over_8 * (std::fabs(over_w.re) + std::fabs(over_w.im)) *
                      (std::hypot(terms.p.re, terms.p.im) + std::hypot(terms.q.re, terms.q.im));
  EXPECT_LE(std::fabs(b.bound - want), 1e-15 * want);
  // With no weights the bound is 0 and the magnitude has its sign bit set.
  const EvenKambe::SumBounds none = cache.sum_bounds({});
  EXPECT_EQ(none.bound, 0.0);
  EXPECT_TRUE(std::signbit(none.magnitude));
}

TEST(EvenKambe, SumBoundsCoverTheRoundingOfAWeightedSum) {
  // Weighted sum of cached orders against the same sum from mpmath-checked values.
  const Complex z{0.9, 0.2};
  const Complex eta{0.35, 0.0};
  EvenKambe cache = EvenKambe::create(z, eta);
  cache.get(-12);
  std::vector<Complex> weights;
  // Weights 1/(k+1) + (0.5 - 0.1k) i for k = 0..6, covering orders 0 through -12.
  for (int k = 0; k <= 6; ++k) weights.push_back({1.0 / (k + 1), 0.5 - 0.1 * k});
  const EvenKambe::SumBounds b = cache.sum_bounds(weights);
  // The references come from the series route, with bounds of their own.
  Complex sum{0.0, 0.0};
  Complex reference{0.0, 0.0};
  double reference_bound = 0.0;
  for (int k = 0; k <= 6; ++k) {
    sum += weights[k] * cache.values()[k];
    const BoundedValue r = kambe_with_bound(-2 * k, z, eta);
    reference += weights[k] * r.value;
    // The reference error bound accumulates |w_k| B_k.
    reference_bound += std::hypot(weights[k].re, weights[k].im) * r.bound;
  }
  EXPECT_GT(b.magnitude, 0.0);
  EXPECT_LE(std::hypot(sum.re - reference.re, sum.im - reference.im),
            4.0 * 0x1p-53 * (b.bound + reference_bound) + 1e-15 * b.magnitude);
}

}  // namespace
}  // namespace quorix_core::special::integrals::kambe
