/*
 * Tests the Wigner small-d function, the full D function, and the array form with its residual
 * record, which gives forward (pushforward) and reverse (pullback) derivatives. Small helpers
 * compare results bit for bit, measure complex distance, form conjugate dot products, and unwrap a
 * small-d Result while recording any failure. The tests check closed forms, exact zeros for orders
 * beyond the degree, error texts and their precedence, tabulated rows and Legendre values, and the
 * outer-angle phase. They also check array length and broadcast rules, derivatives, overflow, the
 * adjoint identity and independence from thread count. The random helpers are seeded, so every run
 * sees the same inputs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <random>
#include <vector>

#include "special/wigner/rotation.hpp"
#include "special/wigner/rotation_array.hpp"
#include "threads/support.hpp"

namespace quorix_core::special::wigner {
namespace {

// One tabulated row of d^l_{m,k}(beta) for k = -l..l. The value for k sits at
// small_d_values[offset + k + l], so with l = 2 and offset 10, k = -2 is at 10 and k = 2 at 14.
struct SmallDRow {
  int l, m;
  double beta_re, beta_im;
  int offset;
};
// Degree, real beta and expected value that wigner_d with both orders zero must reproduce.
struct LegendreCase {
  int l;
  double beta, value;
};
#include "special/data/wigner_d_table.inc"

using quorix_core::testing::ScopedRequest;

// memcmp compares bytes, so -0.0 differs from 0.0 and NaNs compare equal only with identical
// payloads, which is stricter than ==.
bool same_bits(Complex a, Complex b) { return std::memcmp(&a, &b, sizeof a) == 0; }
// Vectors of different lengths never match.
bool same_bits(const std::vector<Complex>& a, const std::vector<Complex>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!same_bits(a[i], b[i])) return false;
  return true;
}
double distance(Complex a, Complex b) { return abs(a - b); }
// <a, b> = sum conj(a_i) b_i
Complex vdot(const std::vector<Complex>& a, const std::vector<Complex>& b) {
  Complex sum;
  // The first argument is conjugated, so vdot(a, a) is the sum of |a_i|^2; the adjoint test
  // depends on this order.
  for (std::size_t i = 0; i < a.size(); ++i) sum = sum + conj(a[i]) * b[i];
  return sum;
}

// Returns NaN on failure so later distance checks also fail, since comparisons with NaN are false;
// EXPECT rather than ASSERT lets the helper still return a value.
Complex small(std::uint32_t l, std::int32_t m, std::int32_t k, Complex beta) {
  const Result<Complex> d = wigner_small_d(l, m, k, beta);
  EXPECT_TRUE(d.ok()) << l << " " << m << " " << k;
  return d.ok() ? *d : Complex{NAN, NAN};
}

TEST(WignerSmallD, DegreeOneAndZero) {
  // Negative beta and pi cover the sign of sin and the endpoint of the range.
  for (double beta : {0.0, 0.4, 1.9, -2.7, std::numbers::pi}) {
    const double s = std::sin(beta), c = std::cos(beta);
    // Closed forms for degree one; for example, beta = 0 gives d^1_{1,1} = 1 and d^1_{-1,1} = 0.
    EXPECT_LT(distance(small(1, 1, 0, beta), Complex(-s / std::sqrt(2.0))), 1e-15) << beta;
    EXPECT_LT(distance(small(1, 0, 1, beta), Complex(s / std::sqrt(2.0))), 1e-15) << beta;
    EXPECT_LT(distance(small(1, 1, 1, beta), Complex((1 + c) / 2)), 1e-15) << beta;
    EXPECT_LT(distance(small(1, -1, 1, beta), Complex((1 - c) / 2)), 1e-15) << beta;
    EXPECT_EQ(small(0, 0, 0, beta), Complex(1.0));
  }
}

TEST(WignerSmallD, OrdersAboveTheDegreeAreExactlyZero) {
  // Cases put m, k or both beyond l, including INT32_MIN and INT32_MAX, whose negation does not
  // fit in int32.
  for (auto [l, m, k] : {std::tuple{0u, 1, 0}, {3u, 0, -4}, {3u, 4, 4}, {128u, INT32_MIN, 0}, {5u, 2, INT32_MAX}}) {
    const Complex d = small(l, m, k, Complex{0.3, 0.2});
    // The value must be bitwise zero, so even -0.0 would fail.
    EXPECT_TRUE(same_bits(d, Complex{})) << l << " " << m << " " << k;
    const Result<Complex> big = wigner_d(l, m, k, {Complex{0.1, 0.2}, Complex{0.3, 0.2}, Complex{-0.4, 0.1}});
    ASSERT_TRUE(big.ok());
    EXPECT_EQ(*big, Complex{});
  }
  // Also where the phase exp(-i(m alpha + k gamma)) overflows, with zero derivatives.
  const std::array<Complex, 3> lifted{Complex{0.1, 0.2}, Complex{0.3, 0.2}, Complex{-0.4, 0.1}};
  const Result<Complex> big = wigner_d(5, 2, INT32_MAX, lifted);
  ASSERT_TRUE(big.ok());
  EXPECT_TRUE(same_bits(*big, Complex{}));
  // The array form of the same single element; its tangent and all three gradient parts must also
  // be zero.
  const Result<WignerDArray> array = wigner_d_array(std::vector<WignerLabels>{{5, 2, INT32_MAX}}, {lifted[0]},
                                                    {lifted[1]}, {lifted[2]});
  ASSERT_TRUE(array.ok());
  const std::vector<Complex> one{Complex{1.0}};
  const Result<std::vector<Complex>> t = array->residual.pushforward(one, one, one);
  const auto g = array->residual.pullback(one);
  ASSERT_TRUE(t.ok() && g.ok());
  EXPECT_EQ((*t)[0], Complex{});
  for (const auto& part : *g) EXPECT_EQ(part[0], Complex{});
}

TEST(WignerSmallD, DegreeAndAngleErrors) {
  // Degrees from 129 upward, up to UINT32_MAX, are rejected with the combined degree-and-angle
  // message.
  for (std::uint32_t l : {129u, 1000u, UINT32_MAX}) {
    const Result<Complex> d = wigner_small_d(l, 200, 0, 0.5);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().text(), "require 0 <= l <= 128 and finite Wigner angle");
  }
  // A NaN real part and an infinite imaginary part are both refused.
  for (Complex beta : {Complex{NAN, 0.0}, Complex{0.0, INFINITY}}) {
    const Result<Complex> d = wigner_small_d(2, 0, 0, beta);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().text(), "require 0 <= l <= 128 and finite Wigner angle");
  }
  // The angles are examined before the degree.
  for (int which = 0; which < 3; ++which) {
    std::array<Complex, 3> angles{Complex{0.1}, Complex{0.2}, Complex{0.3}};
    // Beta gets an infinite imaginary part; alpha or gamma gets a NaN real part.
    angles[which] = which == 1 ? Complex{0.2, -INFINITY} : Complex{NAN, 0.0};
    const Result<Complex> d = wigner_d(129, 0, 0, angles);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().text(), "Wigner angles must be finite");
  }
  // With finite angles the same degree gives the degree message, so the order of the checks
  // decides which text appears.
  const Result<Complex> degree = wigner_d(129, 0, 0, {Complex{0.1}, Complex{0.2}, Complex{0.3}});
  ASSERT_FALSE(degree.ok());
  EXPECT_EQ(degree.error().text(), "require 0 <= l <= 128 and finite Wigner angle");
}

// Rows of Wigner's explicit sum (mpmath) within 1e-12 relative, or of the
// row's RMS near zeros; real angles give unit rows.
TEST(WignerSmallD, RowsMatchExplicitSum) {
  // The RMS comes from the expected row, so near zeros the tolerance follows the row's size rather
  // than a tiny entry.
  for (const SmallDRow& row : small_d_rows) {
    const Complex beta{row.beta_re, row.beta_im};
    double rms = 0.0;
    for (int k = -row.l; k <= row.l; ++k) rms += norm_sqr(small_d_values[row.offset + k + row.l]);
    // For example, l = 1 with entries 0.6, 0, 0.8 gives rms = sqrt(1/3).
    rms = std::sqrt(rms / (2 * row.l + 1));
    double unit = 0.0;
    for (int k = -row.l; k <= row.l; ++k) {
      const Complex want = small_d_values[row.offset + k + row.l];
      const Complex got = small(row.l, row.m, k, beta);
      EXPECT_LE(distance(got, want), 1e-12 * std::fmax(abs(want), rms))
          << row.l << " " << row.m << " " << k << " beta " << row.beta_re << "+" << row.beta_im << "i";
      unit += norm_sqr(got);
    }
    // For real beta each small-d row has unit norm; rows with complex beta are not checked for
    // this.
    if (row.beta_im == 0.0) EXPECT_NEAR(unit, 1.0, 1e-13) << row.l << " " << row.m;
  }
}

TEST(WignerD, ZeroOrdersGiveLegendrePolynomials) {
  for (const LegendreCase& c : legendre_cases) {
    // Alpha and gamma are arbitrary because with m = k = 0 the phase is one.
    const Result<Complex> d = wigner_d(c.l, 0, 0, {Complex{0.7}, Complex{c.beta}, Complex{-1.1}});
    ASSERT_TRUE(d.ok());
    // Relative tolerance plus an absolute floor of 1e-14 for values near a zero of the polynomial.
    EXPECT_LE(distance(*d, Complex(c.value)), 1e-13 * std::fabs(c.value) + 1e-14) << c.l << " " << c.beta;
  }
}

TEST(WignerD, PhaseOfTheOuterAngles) {
  const Complex beta{0.9, 0.0};
  for (auto [alpha, gamma] : {std::pair{Complex{0.4}, Complex{-1.3}}, {Complex{0.4, 0.6}, Complex{-1.3, -0.2}}}) {
    const Result<Complex> d = wigner_d(2, 1, -1, {alpha, beta, gamma});
    ASSERT_TRUE(d.ok());
    // exp(-i(m alpha + k gamma)) with m = 1, k = -1 becomes exp(-i(alpha - gamma)); the second
    // pair uses complex outer angles.
    const Complex phase = numerics::exp(Complex{0.0, -1.0} * (alpha - gamma));
    EXPECT_LT(distance(*d, phase * small(2, 1, -1, beta)), 1e-15);
  }
  // A positive imaginary part of alpha scales D by exp(m Im alpha).
  const Result<Complex> real = wigner_d(3, 2, 1, {Complex{0.4}, Complex{1.2}, Complex{0.3}});
  const Result<Complex> lifted = wigner_d(3, 2, 1, {Complex{0.4, 0.75}, Complex{1.2}, Complex{0.3}});
  ASSERT_TRUE(real.ok() && lifted.ok());
  // m = 2 and Im alpha = 0.75 give a factor of exp(1.5), about 4.48.
  EXPECT_LT(distance(*lifted, *real * std::exp(2 * 0.75)), 1e-14);
}

std::vector<WignerLabels> random_labels(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<WignerLabels> labels;
  for (std::size_t i = 0; i < n; ++i) {
    // l is drawn from [0, 40] and m from [-l-1, l], so some labels have |m| > l and a zero
    // element; k stays within range.
    const int l = std::uniform_int_distribution<int>(0, 40)(rng);
    labels.push_back({static_cast<std::uint32_t>(l), std::uniform_int_distribution<int>(-l - 1, l)(rng),
                      std::uniform_int_distribution<int>(-l, l)(rng)});
  }
  return labels;
}

std::vector<Complex> random_angles(std::size_t n, unsigned seed, double imaginary) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> part(-3.0, 3.0);
  std::vector<Complex> v;
  // Real part in [-3, 3); imaginary part in [-imaginary, imaginary).
  for (std::size_t i = 0; i < n; ++i) v.push_back({part(rng), imaginary * part(rng) / 3.0});
  return v;
}

TEST(WignerDArray, LengthRulesAndElementValues) {
  const auto labels = random_labels(3, 1);
  const auto angles3 = random_angles(3, 2, 0.5);
  const std::vector<Complex> one{Complex{0.3, 0.1}};
  // Two labels against three gammas conflict; length-one inputs broadcast, so only unequal lengths
  // above one fail.
  const Result<WignerDArray> bad = wigner_d_array(std::vector<WignerLabels>(2), one, one, angles3);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "Wigner arrays must have equal lengths or scalar inputs");
  // create applies the same length rule; an empty alpha list is neither scalar nor matching.
  const Result<WignerDResidual> bad_record = WignerDResidual::create(std::vector<WignerLabels>(2), {}, one, one);
  ASSERT_FALSE(bad_record.ok());
  EXPECT_EQ(bad_record.error().text(), "Wigner arrays must have equal lengths or scalar inputs");

  // No labels with scalar angles succeeds and gives no values and a zero-length record.
  const Result<WignerDArray> empty = wigner_d_array({}, one, one, one);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->values.empty());
  EXPECT_EQ(empty->residual.length(), 0u);

  // Alpha and gamma broadcast while beta varies by element; each entry must equal the scalar
  // wigner_d bit for bit.
  const Result<WignerDArray> got = wigner_d_array(labels, one, angles3, one);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->values.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const Result<Complex> d = wigner_d(labels[i].l, labels[i].m, labels[i].k, {one[0], angles3[i], one[0]});
    ASSERT_TRUE(d.ok());
    EXPECT_TRUE(same_bits(got->values[i], *d)) << i;
  }

  std::vector<WignerLabels> high = labels;
  high[1].l = 129;
  // One out-of-range element makes the whole array fail.
  const Result<WignerDArray> failed = wigner_d_array(high, one, angles3, one);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "require 0 <= l <= 128 and finite Wigner angle");
}

// Forward derivative against central differences (beta) and the analytic
// phase derivatives (alpha, gamma); zero seeds are not evaluated.
TEST(WignerDResidual, PushforwardMatchesDifferences) {
  // Includes a label with |m| > l ({2, 3, 0}) and the top degree 128.
  const std::vector<WignerLabels> labels{{3, 2, -1}, {7, -5, 4}, {40, 12, 31}, {2, 3, 0}, {128, 100, -77}};
  const std::vector<Complex> alpha{Complex{0.4, 0.1}};
  const std::vector<Complex> beta{{0.8, 0.0}, {2.1, 0.3}, {1.3, -0.2}, {0.5, 0.0}, {1.9, 0.05}};
  const std::vector<Complex> gamma{Complex{-0.6, 0.05}};
  const Result<WignerDArray> array = wigner_d_array(labels, alpha, beta, gamma);
  ASSERT_TRUE(array.ok());
  const WignerDResidual& record = array->residual;
  const std::size_t n = labels.size();
  // Each pushforward seeds one angle with ones and leaves the other two zero.
  const std::vector<Complex> zero(n), unit(n, Complex{1.0});
  const Result<std::vector<Complex>> along_alpha = record.pushforward(unit, zero, zero);
  const Result<std::vector<Complex>> along_beta = record.pushforward(zero, unit, zero);
  const Result<std::vector<Complex>> along_gamma = record.pushforward(zero, zero, unit);
  ASSERT_TRUE(along_alpha.ok() && along_beta.ok() && along_gamma.ok());
  constexpr double h = 1e-6;
  for (std::size_t i = 0; i < n; ++i) {
    const WignerLabels& lab = labels[i];
    const Complex d = array->values[i];
    // dD/dalpha = -i m D. The bound scales by 128|D| for the largest order, and 1e-300 keeps it
    // positive when D is zero.
    EXPECT_LT(distance((*along_alpha)[i], Complex{0.0, -static_cast<double>(lab.m)} * d), 1e-13 * (abs(d) * 128 + 1e-300));
    EXPECT_LT(distance((*along_gamma)[i], Complex{0.0, -static_cast<double>(lab.k)} * d), 1e-13 * (abs(d) * 128 + 1e-300));
    const Result<Complex> up = wigner_d(lab.l, lab.m, lab.k, {alpha[0], beta[i] + h, gamma[0]});
    const Result<Complex> down = wigner_d(lab.l, lab.m, lab.k, {alpha[0], beta[i] - h, gamma[0]});
    ASSERT_TRUE(up.ok() && down.ok());
    // Central difference with h = 1e-6. Its truncation and rounding errors call for a 1e-6
    // relative bound, scaled by at least l|D|.
    const Complex slope = (*up - *down) / (2 * h);
    const double scale = std::fmax(abs(slope), static_cast<double>(lab.l) * abs(d)) + 1e-300;
    EXPECT_LT(distance((*along_beta)[i], slope), 1e-6 * scale) << i;
  }
  EXPECT_TRUE(same_bits((*along_alpha)[3], Complex{}));  // |m| > l

  // Zero seeds are skipped: a record rebuilt with a degree beyond 128.
  std::vector<WignerLabels> high = labels;
  // create accepts degree 129; the error appears only when a derivative of that element is
  // evaluated.
  high[2].l = 129;
  const Result<WignerDResidual> rebuilt = WignerDResidual::create(high, alpha, beta, gamma);
  ASSERT_TRUE(rebuilt.ok());
  std::vector<Complex> seeded = unit;
  seeded[2] = Complex{};
  // Element 2 has zero seeds in all three angles, here with gamma as a one-value broadcast, so it
  // is skipped and returns bitwise zero.
  const Result<std::vector<Complex>> skipped = rebuilt->pushforward(zero, seeded, std::vector<Complex>{Complex{}});
  ASSERT_TRUE(skipped.ok());
  EXPECT_TRUE(same_bits((*skipped)[2], Complex{}));
  // A unit beta seed reaches element 2 and returns the degree error.
  const Result<std::vector<Complex>> reached = rebuilt->pushforward(zero, unit, zero);
  ASSERT_FALSE(reached.ok());
  EXPECT_EQ(reached.error().text(), "require 0 <= l <= 128 and finite Wigner angle");
  // Pullback likewise skips the bad element only while its cotangent is zero.
  std::vector<Complex> w(n, Complex{0.5, -0.25});
  w[2] = Complex{};
  EXPECT_TRUE(rebuilt->pullback(w).ok());
  w[2] = Complex{1.0};
  EXPECT_FALSE(rebuilt->pullback(w).ok());
}

TEST(WignerDResidual, TangentAndCotangentChecks) {
  const auto labels = random_labels(4, 3);
  const auto angles = random_angles(4, 4, 0.2);
  const Result<WignerDArray> array = wigner_d_array(labels, angles, angles, angles);
  ASSERT_TRUE(array.ok());
  const WignerDResidual& r = array->residual;
  // three has the wrong length, one broadcasts, and four matches the output.
  const std::vector<Complex> four(4, Complex{0.1}), one{Complex{0.2}}, three(3);
  std::vector<Complex> nan = four;
  nan[1].im = NAN;
  // Rejected cases: a length-3 alpha, NaN in beta, and an empty gamma list.
  for (auto [ta, tb, tg] : {std::tuple{three, four, four}, {four, nan, one}, {one, one, std::vector<Complex>{}}}) {
    const Result<std::vector<Complex>> t = r.pushforward(ta, tb, tg);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().text(), "Wigner tangents must be finite and broadcast to output");
  }
  // Cotangents must match the output length exactly; a one-value cotangent does not broadcast.
  for (const auto& w : {one, three, nan}) {
    const auto g = r.pullback(w);
    ASSERT_FALSE(g.ok());
    EXPECT_EQ(g.error().text(), "Wigner cotangent must be finite and match output");
  }
}

TEST(WignerDResidual, NonFiniteResultsAndDerivatives) {
  // |d^128_{128,0}(pi/2)| lets |D| be placed precisely through exp(128 Im alpha).
  const double d = abs(small(128, 128, 0, std::numbers::pi / 2));
  // |D| = exp(128 Im alpha) |d| just below the double limit: the value is
  // finite, its alpha derivative (a factor 128) is not.
  const double near_limit = (std::log(5e306) - std::log(d)) / 128.0;
  const std::vector<WignerLabels> labels{{128, 128, 0}};
  const std::vector<Complex> beta{Complex{std::numbers::pi / 2}}, gamma{Complex{0.0}};
  const Result<WignerDArray> array = wigner_d_array(labels, std::vector<Complex>{Complex{0.3, near_limit}}, beta, gamma);
  ASSERT_TRUE(array.ok());
  // Only alpha is seeded, and the non-finite derivative is still reported.
  const Result<std::vector<Complex>> t = array->residual.pushforward(std::vector<Complex>{Complex{1.0}},
                                                                     std::vector<Complex>{Complex{}},
                                                                     std::vector<Complex>{Complex{}});
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().text(), "special-function evaluation failed: non-finite Wigner derivative");
  const auto g = array->residual.pullback(std::vector<Complex>{Complex{1.0}});
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error().text(), "special-function evaluation failed: non-finite Wigner derivative");

  // exp(128 beyond)|d| = 1e309, so the value itself overflows and the array call fails.
  const double beyond = (std::log(1e308) - std::log(d) + std::log(10.0)) / 128.0;
  const Result<WignerDArray> over = wigner_d_array(labels, std::vector<Complex>{Complex{0.3, beyond}}, beta, gamma);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().text(), "special-function evaluation failed: non-finite Wigner result");
}

// <c, J t> = <J^H c, t> with a one-value alpha, and the one-value gradient as
// the ordered sum of the per-element contributions.
TEST(WignerDResidual, AdjointIdentityAndScalarSums) {
  const std::size_t n = 4;
  const std::vector<WignerLabels> labels{{5, 2, -3}, {9, -9, 4}, {1, 0, 1}, {60, 33, -12}};
  const std::vector<Complex> alpha{Complex{0.7, 0.2}};
  const auto beta = random_angles(n, 5, 0.3);
  const auto gamma = random_angles(n, 6, 0.3);
  const Result<WignerDArray> array = wigner_d_array(labels, alpha, beta, gamma);
  ASSERT_TRUE(array.ok());
  // ta has one entry to match the one-value alpha; the alpha gradient likewise has one entry.
  const auto ta = random_angles(1, 7, 1.0), tb = random_angles(n, 8, 1.0), tg = random_angles(n, 9, 1.0);
  const auto c = random_angles(n, 10, 1.0);
  const Result<std::vector<Complex>> jt = array->residual.pushforward(ta, tb, tg);
  const auto g = array->residual.pullback(c);
  ASSERT_TRUE(jt.ok() && g.ok());
  ASSERT_EQ((*g)[0].size(), 1u);
  ASSERT_EQ((*g)[1].size(), n);
  ASSERT_EQ((*g)[2].size(), n);
  // Left is <c, J t>; right adds <g_a, t_a> over the three angles.
  const Complex left = vdot(c, *jt);
  const Complex right = vdot((*g)[0], ta) + vdot((*g)[1], tb) + vdot((*g)[2], tg);
  EXPECT_LT(distance(left, right), 1e-12 * abs(left));

  // Rebuilds the alpha gradient from one-hot cotangents and adds them in index order; bitwise
  // equality pins the reduction order.
  Complex sum;
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<Complex> only(n);
    only[i] = c[i];
    const auto part = array->residual.pullback(only);
    ASSERT_TRUE(part.ok());
    sum = sum + (*part)[0][0];
  }
  EXPECT_TRUE(same_bits((*g)[0][0], sum));
}

TEST(WignerDResidual, ResultsIndependentOfThreadCount) {
  // Enough elements for the work to be split across threads.
  const std::size_t n = 5000;
  const auto labels = random_labels(n, 11);
  const auto alpha = random_angles(n, 12, 0.2);
  const std::vector<Complex> beta{Complex{1.1, 0.1}};
  const auto gamma = random_angles(n, 13, 0.2);
  const auto t = random_angles(n, 14, 1.0);
  const auto w = random_angles(n, 15, 1.0);
  std::vector<Complex> values[2], tangents[2];
  std::array<std::vector<Complex>, 3> gradients[2];
  for (int run = 0; run < 2; ++run) {
    // Run 0 requests one thread and run 1 four; each request lasts for its loop body.
    ScopedRequest threads(run == 0 ? 1 : 4);
    Result<WignerDArray> array = wigner_d_array(labels, alpha, beta, gamma);
    ASSERT_TRUE(array.ok());
    const Result<std::vector<Complex>> jt = array->residual.pushforward(t, std::vector<Complex>{Complex{0.3}}, t);
    const auto g = array->residual.pullback(w);
    ASSERT_TRUE(jt.ok() && g.ok());
    values[run] = std::move(array->values);
    tangents[run] = *jt;
    gradients[run] = *g;
  }
  // Bitwise equality requires every result, including the reduced gradients, to be the same
  // however the work is split.
  EXPECT_TRUE(same_bits(values[0], values[1]));
  EXPECT_TRUE(same_bits(tangents[0], tangents[1]));
  ASSERT_EQ(gradients[0][1].size(), 1u);
  for (int a = 0; a < 3; ++a) EXPECT_TRUE(same_bits(gradients[0][a], gradients[1][a])) << a;
}

}  // namespace
}  // namespace quorix_core::special::wigner
