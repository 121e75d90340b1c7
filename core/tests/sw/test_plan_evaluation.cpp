/*
 * Tests a plan that is built with `TranslationPlan::between` from destination and source mode
 * lists. Its `values` and `table` calls produce per-slot data at a displacement and wavenumber,
 * and `evaluate_table` contracts that data into one coefficient per pair. Every pair is checked
 * against `cartesian::cartesian_translation`, and included reference tables are checked slot by
 * slot. The derivatives are checked in two ways: `pushforward` against central differences, and
 * `pullback` against `pushforward` through the adjoint identity. Zero, tiny, huge and non-finite
 * inputs, radial edge cases and the matrix products of `apply_table` are also covered.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "special/bessel_radial.hpp"
#include "sw/cartesian.hpp"
#include "sw/modes.hpp"
#include "sw/plan.hpp"

namespace quorix_core::sw::plan {
namespace {

using Point = std::array<double, 3>;

// One reference row for `radials`: a run of `degree + 1` triples is computed at `x`, and entry `l`
// must match `value`, `first` and `second`.
struct RadialCase {
  std::uint32_t degree;
  bool singular;
  double x_re, x_im;
  std::uint32_t l;
  Complex value, first, second;
};
// One reference slot: `l` and `q` select slot l(l+1)+q of a plan whose `lmax` is `l`, evaluated at
// `r` and `k`, and `h` is the expected slot value.
struct SlotCase {
  std::int32_t l, q;
  Point r;
  bool singular;
  double k_re, k_im;
  Complex h;
};
#include "sw/data/plan_table.inc"

// One reference coefficient for a single destination (`lam`, `mu`, `pol`) and source (`l`, `m`,
// `qol`) pair; `t` is the expected value and `size` scales its tolerance.
struct CartesianCase {
  int lam, mu, pol, l, m, qol;
  Point displacement;
  bool helicity, singular;
  double k_re, k_im, t_re, t_im, size;
};
#include "sw/data/cartesian_table.inc"

// Builds a `Mode` whose leading field is 0, with degree `l`, order `m` and polarization `p`.
Mode mode(std::uint32_t l, std::int32_t m, std::uint8_t p) { return Mode{0, l, m, p}; }

// Absolute error between two complex numbers, compared below against tolerances scaled by a
// magnitude.
double distance(Complex a, Complex b) { return numerics::abs(a - b); }

// The seed fixes the sequence, so a failing run repeats exactly; real and imaginary parts are
// uniform in [-1, 1).
std::vector<Complex> random_vector(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<Complex> v(n);
  for (Complex& c : v) c = Complex{u(rng), u(rng)};
  return v;
}

// Sum over a pair's terms of |c| |data[slot]|: the scale of its cancellation.
double magnitude(const TranslationPlan& plan, std::size_t pair, const std::vector<Complex>& data) {
  double size = 0.0;
  // Each term reads `data[t.slot]`, so `data` must have an entry for every slot the pair uses.
  // Tolerances are scaled by this sum rather than by the result, because a coefficient that
  // cancels to near zero would otherwise need an impossible relative accuracy.
  for (const Term& t : plan.pair_terms(pair)) size += numerics::abs(t.coefficient) * numerics::abs(data[t.slot]);
  return size;
}

// Picks column `j` of every table entry. Column 0 is compared like the plain values, and columns 1
// to 4 are compared with the four Cartesian tangents.
std::vector<Complex> component(const std::vector<TableEntry>& table, int j) {
  std::vector<Complex> out;
  for (const TableEntry& e : table) out.push_back(e[static_cast<std::size_t>(j)]);
  return out;
}

// Covers both bases, regular and singular waves, a real and a complex `k`, and displacements on
// the axis, off the axis, tiny, huge and zero.
TEST(PlanEvaluation, ContractionMatchesTheCartesianTranslationOfEveryPair) {
  const std::vector<Mode> list = *sw::modes(4);
  // The 1e-300 point drives the singular radials to overflow, and the 3e4 point combined with
  // complex `k` does the same for the regular ones; the origin exercises the zero case.
  const Point displacements[] = {{0.0, 0.0, 1.3},     {0.0, 0.0, -0.9},  {0.4, -0.7, -1.1},
                                 {1e-300, 2e-300, 0.0}, {3e4, -6e4, 7e4}, {0.0, 0.0, 0.0}};
  const Complex ks[] = {{1.7, 0.0}, {1.7, 0.4}};
  for (bool helicity : {true, false}) {
    const Result<TranslationPlan> plan = TranslationPlan::between(list, list, helicity);
    ASSERT_TRUE(plan.ok());
    for (bool singular : {false, true}) {
      for (const Complex k : ks) {
        for (const Point& r : displacements) {
          const std::string where = std::to_string(helicity) + std::to_string(singular) + " k " +
                                    std::to_string(k.im) + " r " + std::to_string(r[0]) + "," +
                                    std::to_string(r[2]);
          const Result<std::vector<Complex>> values = plan->values(r, singular, k);
          const Result<std::vector<TableEntry>> table = plan->table(r, singular, k);
          // `values` and `table` must fail together, and only in the two overflow cases, so every
          // other combination must evaluate.
          if (!values.ok() || !table.ok()) {
            // h_8 at k r ~ 4e-300 overflows, and so does j_l at Im(k r) ~ 4e4;
            // the single coefficients fail there too.
            EXPECT_FALSE(values.ok()) << where;
            EXPECT_FALSE(table.ok()) << where;
            EXPECT_TRUE((singular && r[0] == 1e-300) || (!singular && r[0] == 3e4 && k.im != 0.0)) << where;
            // The highest mode pair has the largest degrees, so its single Cartesian coefficient
            // must fail as well; this shows that the plan fails where the direct evaluation does.
            const Result<cartesian::Translation> last =
                cartesian::cartesian_translation(list.back(), list.back(), r, helicity, singular, k);
            EXPECT_FALSE(last.ok()) << where;
            continue;
          }
          ASSERT_TRUE(values.ok()) << where << " " << values.error().text();
          ASSERT_TRUE(table.ok()) << where;
          const std::vector<Complex> coefficients = plan->evaluate_table(*values);
          std::vector<std::vector<Complex>> parts;
          for (int j = 0; j < 5; ++j) parts.push_back(component(*table, j));
          std::vector<std::vector<Complex>> contracted;
          // Contracting each table column separately gives the coefficient (column 0) and its four
          // derivatives as per-pair vectors.
          for (int j = 0; j < 5; ++j) contracted.push_back(plan->evaluate_table(parts[j]));
          for (std::size_t s = 0; s < list.size(); ++s) {
            for (std::size_t d = 0; d < list.size(); ++d) {
              // Pairs are source-major with the destination varying fastest. With n modes, pair 1
              // is source 0, destination 1, and `cartesian_translation` takes the destination
              // first.
              const std::size_t pair = s * list.size() + d;
              const Result<cartesian::Translation> t =
                  cartesian::cartesian_translation(list[d], list[s], r, helicity, singular, k);
              ASSERT_TRUE(t.ok()) << where;
              const double size = magnitude(*plan, pair, *values);
              ASSERT_LE(distance(coefficients[pair], t->value), 1e-12 * size) << where << " pair " << pair;
              ASSERT_LE(distance(contracted[0][pair], t->value), 1e-12 * size) << where;
              for (int j = 0; j < 4; ++j) {
                // Each tangent gets its own scale from the column it was contracted from, since
                // derivative columns can differ greatly in size from the values.
                const double scale = magnitude(*plan, pair, parts[j + 1]);
                ASSERT_LE(distance(contracted[j + 1][pair], t->tangents[j]), 1e-12 * scale)
                    << where << " pair " << pair << " derivative " << j;
              }
            }
          }
        }
      }
    }
  }
}

// Each row becomes a one-pair plan, so index 0 of the contraction is the only coefficient, and it
// is compared through both `values` and table column 0.
TEST(PlanEvaluation, MatchesTheMpmathCoefficientsOfTheCartesianTable) {
  // Among them the modes(45) pairs of orders -45 -> 45: slots of degree 90 and
  // order -90, whose solid-table factor lies below the normal range.
  for (const CartesianCase& c : cartesian_cases) {
    const Mode destination{0, static_cast<std::uint32_t>(c.lam), c.mu, static_cast<std::uint8_t>(c.pol)};
    const Mode source{0, static_cast<std::uint32_t>(c.l), c.m, static_cast<std::uint8_t>(c.qol)};
    const Result<TranslationPlan> plan =
        TranslationPlan::between(std::vector<Mode>{destination}, std::vector<Mode>{source}, c.helicity);
    ASSERT_TRUE(plan.ok());
    const Complex k{c.k_re, c.k_im};
    const Result<std::vector<Complex>> values = plan->values(c.displacement, c.singular, k);
    ASSERT_TRUE(values.ok());
    const Result<std::vector<TableEntry>> table = plan->table(c.displacement, c.singular, k);
    ASSERT_TRUE(table.ok());
    const Complex expected{c.t_re, c.t_im};
    // Where |k r| is large, the rounding of k r itself.
    const Point& r = c.displacement;
    // The second term grows with |k||r|. For example, |k| = 2 and |r| = 1000 add 4e-16 * 2000 =
    // 8e-13, giving 1.8e-12 * size in all.
    const double tolerance =
        c.size * (1e-12 + 4e-16 * numerics::abs(k) * std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]));
    EXPECT_LE(distance(plan->evaluate_table(*values)[0], expected), tolerance) << c.lam << " " << c.l;
    EXPECT_LE(distance(plan->evaluate_table(component(*table, 0))[0], expected), tolerance);
  }
}

TEST(PlanEvaluation, ZeroDisplacement) {
  const std::vector<Mode> list = *sw::modes(2);
  const Result<TranslationPlan> plan = TranslationPlan::between(list, list, true);
  ASSERT_TRUE(plan.ok());
  const Point origin{0.0, 0.0, 0.0};
  const Complex k{1.3, 0.2};
  // Singular: everything zero, no error.
  const Result<std::vector<Complex>> s = plan->values(origin, true, k);
  ASSERT_TRUE(s.ok());
  for (const Complex& v : *s) EXPECT_TRUE(is_zero(v));
  // A displacement with subnormal components is given the same all-zero table as the origin.
  const Result<std::vector<TableEntry>> st = plan->table(Point{1e-310, 0.0, -1e-309}, true, k);
  ASSERT_TRUE(st.ok());
  for (const TableEntry& e : *st)
    for (const Complex& v : e) EXPECT_TRUE(is_zero(v));
  const Result<std::vector<Complex>> push = plan->pushforward(origin, true, k, {1.0, 2.0, 3.0}, {0.5, 0.5});
  ASSERT_TRUE(push.ok());
  for (const Complex& v : *push) EXPECT_TRUE(is_zero(v));
  // Even a nonzero cotangent gives a default `PlanGradient`, so every gradient at the origin is
  // zero.
  const Result<PlanGradient> pull = plan->pullback(origin, true, k, random_vector(plan->pairs(), 3));
  ASSERT_TRUE(pull.ok());
  EXPECT_EQ(*pull, PlanGradient{});
  // Regular: j_0(0) = 1 at slot 0 only.
  const Result<std::vector<Complex>> r = plan->values(origin, false, k);
  ASSERT_TRUE(r.ok());
  // The regular value at the origin is exactly 1 at slot 0; every other slot must be exactly zero,
  // not just small.
  EXPECT_EQ((*r)[0], (Complex{1.0, 0.0}));
  for (std::size_t i = 1; i < r->size(); ++i) EXPECT_TRUE(is_zero((*r)[i]));
}

TEST(PlanEvaluation, RadialsMatchMpmath) {
  for (const RadialCase& c : radial_cases) {
    const Complex x{c.x_re, c.x_im};
    const Result<std::vector<RadialTriple>> run = TranslationPlan::radials(c.degree, c.singular, x);
    ASSERT_TRUE(run.ok()) << c.x_re << " " << c.x_im;
    // A run holds entries 0 through `degree`, so `c.l` must not exceed `c.degree`.
    ASSERT_EQ(run->size(), c.degree + 1u);
    const RadialTriple& t = (*run)[c.l];
    const std::string where = std::to_string(c.singular) + " x " + std::to_string(c.x_re) + "," +
                              std::to_string(c.x_im) + " l " + std::to_string(c.l);
    EXPECT_LE(distance(t.value, c.value), 1e-13 * numerics::abs(c.value)) << where;
    EXPECT_LE(distance(t.first, c.first), 1e-13 * numerics::abs(c.first)) << where;
    EXPECT_LE(distance(t.second, c.second), 1e-13 * numerics::abs(c.second)) << where;
  }
}

TEST(PlanEvaluation, RadialEdgeCases) {
  // At x = 0 the regular run gives exactly 1 at degree 0 and zero at higher degrees.
  const Result<std::vector<RadialTriple>> zero = TranslationPlan::radials(3, false, Complex{});
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ((*zero)[0].value, (Complex{1.0, 0.0}));
  EXPECT_TRUE(is_zero((*zero)[2].value));
  const auto expect_error = [](const Result<std::vector<RadialTriple>>& r, const char* text) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::Invalid);
    EXPECT_EQ(r.error().message(), text);
  };
  expect_error(TranslationPlan::radials(3, true, Complex{}), "outgoing spherical waves are singular at zero");
  // Degree 257 is just past the accepted bound of 256, in both regular and singular form, and it
  // fails with the same text as a NaN argument.
  expect_error(TranslationPlan::radials(257, false, Complex{1.0, 0.0}), "require finite argument and 0 <= l <= 256");
  expect_error(TranslationPlan::radials(257, true, Complex{1.0, 0.0}), "require finite argument and 0 <= l <= 256");
  expect_error(TranslationPlan::radials(3, false, Complex{NAN, 0.0}), "require finite argument and 0 <= l <= 256");
  // 2^31 fails earlier, with its own "invalid lmax" message rather than the range message.
  expect_error(TranslationPlan::radials(std::uint64_t{1} << 31, false, Complex{1.0, 0.0}), "invalid lmax");
  // The top accepted degree 256 must still evaluate at a large argument, both regular and
  // singular.
  EXPECT_TRUE(TranslationPlan::radials(256, false, Complex{300.0, 0.0}).ok());
  EXPECT_TRUE(TranslationPlan::radials(256, true, Complex{300.0, 1.0}).ok());
  // j_l is even or odd: both sides of the cut on the negative axis.
  for (const double a : {2.0, 7.5, 0.3}) {
    const Result<std::vector<RadialTriple>> plus = TranslationPlan::radials(40, false, Complex{a, 0.0});
    ASSERT_TRUE(plus.ok());
    for (const double im : {0.0, -0.0}) {
      const Result<std::vector<RadialTriple>> minus = TranslationPlan::radials(40, false, Complex{-a, im});
      ASSERT_TRUE(minus.ok());
      for (std::size_t l = 0; l <= 40; ++l) {
        const Complex expected = (l % 2 ? -1.0 : 1.0) * (*plus)[l].value;
        EXPECT_LE(distance((*minus)[l].value, expected), 1e-13 * numerics::abs(expected)) << a << " " << l;
      }
    }
  }
}

// In slot l(l+1)+q, slots 10 and 14 are degree 3 with orders -2 and 2, and slots 11 and 13 are
// degree 3 with orders -1 and 1. At real `k` each negative order must equal the conjugate of its
// positive partner scaled as written.
TEST(PlanEvaluation, NegativeOrdersAreConjugatesAtRealWavenumbers) {
  const Result<TranslationPlan> plan =
      TranslationPlan::between(std::vector<Mode>{mode(2, 1, 1)}, std::vector<Mode>{mode(2, -1, 1)}, true);
  ASSERT_TRUE(plan.ok());
  const Result<std::vector<Complex>> v = plan->values({0.4, -0.7, -1.1}, false, {1.7, 0.0});
  ASSERT_TRUE(v.ok());
  const std::vector<Complex>& h = *v;
  EXPECT_LE(distance(h[10], conj(h[14]) / 120.0), 1e-15 * numerics::abs(h[10]));
  EXPECT_LE(distance(h[11], -(conj(h[13]) / 12.0)), 1e-15 * numerics::abs(h[11]));
}

TEST(PlanEvaluation, HighDegreeSlotsMatchMpmath) {
  for (const SlotCase& c : slot_cases) {
    // Splitting `c.l` between two degree modes makes the plan's `lmax` equal `c.l`: for l = 7,
    // `half` is 4 and the other degree is 3.
    const auto half = static_cast<std::uint32_t>((c.l + 1) / 2);
    const Result<TranslationPlan> plan = TranslationPlan::between(
        std::vector<Mode>{mode(half, 0, 1)}, std::vector<Mode>{mode(static_cast<std::uint32_t>(c.l) - half, 0, 1)}, true);
    ASSERT_TRUE(plan.ok());
    ASSERT_EQ(plan->lmax(), static_cast<std::uint32_t>(c.l));
    const Complex k{c.k_re, c.k_im};
    const std::size_t slot = static_cast<std::size_t>(c.l * (c.l + 1) + c.q);
    const Result<std::vector<Complex>> v = plan->values(c.r, c.singular, k);
    ASSERT_TRUE(v.ok());
    EXPECT_LE(distance((*v)[slot], c.h), 1e-12 * numerics::abs(c.h)) << c.l << " " << c.q;
    const Result<std::vector<TableEntry>> t = plan->table(c.r, c.singular, k);
    ASSERT_TRUE(t.ok());
    EXPECT_LE(distance((*t)[slot][0], c.h), 1e-12 * numerics::abs(c.h)) << c.l << " " << c.q;
  }
}

// Two degree 20 modes give `lmax` 40. At displacements near 1e-12 the singular radials of that
// degree leave the double range, and the plan must return an error of kind `SpecialFunction`.
TEST(PlanEvaluation, SingularOverflowNearZeroIsAnError) {
  const Result<TranslationPlan> plan =
      TranslationPlan::between(std::vector<Mode>{mode(20, 0, 1)}, std::vector<Mode>{mode(20, 3, 1)}, true);
  ASSERT_TRUE(plan.ok());
  ASSERT_EQ(plan->lmax(), 40u);
  for (const Point& r : {Point{1e-12, 0.0, 0.0}, Point{0.0, -6e-13, 8e-13}}) {
    // Either the overflow check or the Hankel routine's own error.
    const std::string hankel = "overflow: result magnitude exceeds representable range";
    const Result<std::vector<Complex>> v = plan->values(r, true, {1.7, 0.0});
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().kind(), ErrorKind::SpecialFunction);
    EXPECT_TRUE(v.error().message() == "radial function overflow" || v.error().message() == hankel)
        << v.error().message();
    const Result<std::vector<TableEntry>> t = plan->table(r, true, {1.7, 0.0});
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().kind(), ErrorKind::SpecialFunction);
    EXPECT_TRUE(t.error().message() == "radial function or derivative overflow" || t.error().message() == hankel)
        << t.error().message();
  }
  // A non-finite displacement or wavenumber is refused, never evaluated.
  for (const Point& r : {Point{NAN, NAN, NAN}, Point{1.0, INFINITY, 0.0}}) {
    EXPECT_FALSE(plan->values(r, false, {1.0, 0.0}).ok());
    EXPECT_FALSE(plan->table(r, true, {1.0, 0.0}).ok());
  }
  EXPECT_FALSE(plan->values({1.0, 0.0, 0.0}, true, {NAN, 0.0}).ok());
}

// A plan between unequal lists with mixed polarizations, and a point away from
// the axes.
struct Fixture {
  // The destination and source lists differ in length, so the pair count is not a square and any
  // transposed pair index would show up.
  std::vector<Mode> destination = *sw::modes(2);
  std::vector<Mode> source = *sw::modes(3);
  Point r{0.4, -0.7, -1.1};
};

// A central difference with step h = 1e-5 has an error of order h^2, about 1e-10. The tolerance of
// 1e-7 times the largest pushforward component leaves room for rounding in the difference.
TEST(PlanDerivatives, PushforwardMatchesCentralDifferences) {
  const Fixture f;
  const Point dr{0.3, -0.5, 0.2};
  const Complex dk{0.4, -0.3};
  for (bool helicity : {true, false}) {
    const Result<TranslationPlan> plan = TranslationPlan::between(f.destination, f.source, helicity);
    ASSERT_TRUE(plan.ok());
    for (bool singular : {false, true}) {
      const Complex k{1.7, 0.4};
      const Result<std::vector<Complex>> push = plan->pushforward(f.r, singular, k, dr, dk);
      ASSERT_TRUE(push.ok());
      const double h = 1e-5;
      // Moves `r` and `k` together by s times the same tangent (`dr`, `dk`) that the pushforward
      // receives.
      const auto at = [&](double s) {
        const Point moved{f.r[0] + s * dr[0], f.r[1] + s * dr[1], f.r[2] + s * dr[2]};
        return plan->evaluate_table(*plan->values(moved, singular, k + s * dk));
      };
      const std::vector<Complex> up = at(h), down = at(-h);
      double scale = 0.0;
      for (const Complex& v : *push) scale = std::max(scale, numerics::abs(v));
      for (std::size_t p = 0; p < push->size(); ++p) {
        const Complex difference = (up[p] - down[p]) / (2.0 * h);
        EXPECT_LE(distance((*push)[p], difference), 1e-7 * scale) << helicity << singular << " pair " << p;
      }
      // A zero tangent must give an exactly zero pushforward.
      const Result<std::vector<Complex>> none = plan->pushforward(f.r, singular, k, {0.0, 0.0, 0.0}, {});
      ASSERT_TRUE(none.ok());
      for (const Complex& v : *none) EXPECT_TRUE(is_zero(v));
    }
  }
}

// Checks Re<g, J t> = <pullback.displacement, dr> + Re(conj(pullback.k) dk) for a random cotangent
// `g`, with a tolerance of 1e-12 times the sum of |g_p||push_p|.
TEST(PlanDerivatives, PullbackIsTheAdjointOfThePushforward) {
  const Fixture f;
  const Point dr{0.3, -0.5, 0.2};
  const Complex dk{0.4, -0.3};
  for (bool helicity : {true, false}) {
    const Result<TranslationPlan> plan = TranslationPlan::between(f.destination, f.source, helicity);
    ASSERT_TRUE(plan.ok());
    for (bool singular : {false, true}) {
      const Complex k{1.7, 0.4};
      const std::vector<Complex> g = random_vector(plan->pairs(), 11);
      const Result<std::vector<Complex>> push = plan->pushforward(f.r, singular, k, dr, dk);
      const Result<PlanGradient> pull = plan->pullback(f.r, singular, k, g);
      ASSERT_TRUE(push.ok() && pull.ok());
      double left = 0.0, size = 0.0;
      for (std::size_t p = 0; p < g.size(); ++p) {
        left += (conj(g[p]) * (*push)[p]).re;
        size += numerics::abs(g[p]) * numerics::abs((*push)[p]);
      }
      const double right = pull->displacement[0] * dr[0] + pull->displacement[1] * dr[1] +
                           pull->displacement[2] * dr[2] + (conj(pull->k) * dk).re;
      EXPECT_LE(std::fabs(left - right), 1e-12 * size) << helicity << singular;

      // pullback_table is the exact adjoint of evaluate_table.
      const std::vector<Complex> data = random_vector(plan->slots(), 5);
      const std::vector<Complex> forward = plan->evaluate_table(data);
      std::vector<Complex> back(plan->slots());
      // `back` must be sized to `plan->slots()` beforehand; `pullback_table` writes the cotangent
      // of `g` over the slots into it.
      plan->pullback_table(g, back);
      Complex a, b;
      double scale = 0.0;
      for (std::size_t p = 0; p < g.size(); ++p) {
        a += conj(g[p]) * forward[p];
        scale += numerics::abs(g[p]) * numerics::abs(forward[p]);
      }
      for (std::size_t i = 0; i < data.size(); ++i) b += conj(back[i]) * data[i];
      // <g, T data> must equal <T^H g, data> within 1e-12 of the summed term sizes.
      EXPECT_LE(distance(a, b), 1e-12 * scale);

      // A short cotangent counts as zero beyond its end; a long one is cut.
      std::vector<Complex> short_g(g.begin(), g.begin() + static_cast<std::ptrdiff_t>(g.size() / 3));
      // Zero-padding the short cotangent to full length must give the same gradient as the short
      // one itself.
      std::vector<Complex> padded = short_g;
      padded.resize(g.size());
      std::vector<Complex> long_g = g;
      long_g.push_back({1e3, 1e3});
      const Result<PlanGradient> from_short = plan->pullback(f.r, singular, k, short_g);
      const Result<PlanGradient> from_padded = plan->pullback(f.r, singular, k, padded);
      const Result<PlanGradient> from_long = plan->pullback(f.r, singular, k, long_g);
      ASSERT_TRUE(from_short.ok() && from_padded.ok() && from_long.ok());
      EXPECT_EQ(*from_short, *from_padded);
      // The extra entry past the pair count must be ignored, so the long cotangent gives the
      // original gradient; the short one must differ, since real entries were dropped.
      EXPECT_EQ(*from_long, *pull);
      EXPECT_NE(*from_short, *pull);
    }
  }
}

// `apply_table` adds T x or T^H x into y, where T is the D x S matrix from `evaluate_table`,
// stored column-major so that entry (i, j) is `t[j * dn + i]`.
TEST(PlanEvaluation, ApplyTableAddsTheMatrixOrItsAdjointTimesColumns) {
  const Fixture f;
  const std::size_t dn = f.destination.size(), sn = f.source.size(), columns = 3;
  for (bool helicity : {true, false}) {
    const Result<TranslationPlan> plan = TranslationPlan::between(f.destination, f.source, helicity);
    ASSERT_TRUE(plan.ok());
    const Result<std::vector<Complex>> data = plan->values(f.r, true, {1.7, 0.4});
    ASSERT_TRUE(data.ok());
    const std::vector<Complex> t = plan->evaluate_table(*data);  // D x S, column-major
    for (bool adjoint : {false, true}) {
      // Without the adjoint, x has S rows and y has D rows; with it, the two are swapped.
      const std::size_t xr = adjoint ? dn : sn, yr = adjoint ? sn : dn;
      // X row-major, Y column-major with a padded leading dimension.
      std::vector<Complex> xs = random_vector(xr * columns, 7);
      std::vector<Complex> ys = random_vector((yr + 2) * columns, 9);
      const std::vector<Complex> y0 = ys;
      // The fourth and fifth view arguments are the row and column strides, as the row-major `x`
      // and the column-major `y` with leading dimension yr + 2 show.
      const ConstMatrixView x{xs.data(), xr, columns, static_cast<std::ptrdiff_t>(columns), 1};
      const MatrixView y{ys.data(), yr, columns, 1, static_cast<std::ptrdiff_t>(yr + 2)};
      plan->apply_table(*data, x, y, adjoint);
      for (std::size_t l = 0; l < columns; ++l) {
        for (std::size_t i = 0; i < yr; ++i) {
          Complex expected = y0[i + l * (yr + 2)];
          double scale = numerics::abs(expected);
          for (std::size_t j = 0; j < xr; ++j) {
            // The adjoint entry (i, j) is the conjugate of T(j, i), which is stored at `t[i * dn +
            // j]`.
            const Complex c = adjoint ? conj(t[i * dn + j]) : t[j * dn + i];
            expected += c * x(j, l);
            scale += numerics::abs(c) * numerics::abs(x(j, l));
          }
          EXPECT_LE(distance(y(i, l), expected), 1e-14 * scale) << adjoint << " " << i << " " << l;
        }
        // The padding rows are untouched.
        EXPECT_EQ(ys[yr + l * (yr + 2)], y0[yr + l * (yr + 2)]);
      }
      // No columns: nothing changes.
      const std::vector<Complex> before = ys;
      // With zero columns the call must leave `ys` unchanged, padding included.
      plan->apply_table(*data, ConstMatrixView{xs.data(), xr, 0, 1, 1}, MatrixView{ys.data(), yr, 0, 1, 1}, adjoint);
      EXPECT_EQ(ys, before);
    }
  }
}

}  // namespace
}  // namespace quorix_core::sw::plan
