/*
 * Checks the array forms of the upper incomplete gamma function and the Kambe integral, and the
 * residual objects that carry their derivatives. The array results must equal the element
 * functions `gamma::upper_gamma` and `kambe::kambe` bit for bit, both on one thread and on four,
 * with the thread count set by `ScopedRequest`. The inputs are reference tables tiled past
 * `integral_parallel_threshold`, so the parallel path runs. Invalid elements, lengths and tangents
 * produce `ErrorKind::Invalid` with fixed texts; derivatives that do not exist produce
 * `ErrorKind::SpecialFunction`. `pushforward` results are checked against central differences,
 * `pullback` results against the adjoint identity, and both are checked for how a length-1 input
 * broadcasts or sums.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "special/integrals/gamma.hpp"
#include "special/integrals/integral_arrays.hpp"
#include "special/integrals/kambe.hpp"
#include "threads/support.hpp"

namespace quorix_core::special::integrals {
namespace {

using quorix_core::testing::ScopedRequest;

// The field order must match the brace initializers in the included table.
struct GammaCase {
  double s, x, y, re, im;
};
constexpr GammaCase gamma_table[] = {
#include "special/data/upper_gamma_table.inc"
};

// The field order must match the brace initializers in the included table.
struct KambeCase {
  int n;
  double zx, zy, ex, ey, re, im;
};
constexpr KambeCase kambe_table[] = {
#include "special/data/kambe_table.inc"
};

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Compares object bytes, so the sign of a zero and NaN payloads count as differences.
bool same_bits(Complex a, Complex b) { return std::memcmp(&a, &b, sizeof a) == 0; }
bool same_bits(const std::vector<Complex>& a, const std::vector<Complex>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!same_bits(a[i], b[i])) return false;
  }
  return true;
}

double relative_error(Complex got, Complex want) {
  // std::hypot avoids overflow when squaring large components.
  return std::hypot(got.re - want.re, got.im - want.im) / std::hypot(want.re, want.im);
}

// The Kambe table's tolerance: at small eta the even closed forms amplify
// erfc's rounding about |h|-fold, h = 1/(2 eta^2).
double kambe_tolerance(Complex eta) {
  const Complex eta2 = eta * eta;
  const double h = 0.5 / std::hypot(eta2.re, eta2.im);
  // Example: eta = 0.1 gives |eta^2| = 0.01 and h = 50, so the tolerance is 1e-12 * 12.5 =
  // 1.25e-11; eta = 0.5 gives h = 2, which keeps it at 1e-12.
  return 1e-12 * std::max(1.0, h / 4.0);
}

// Inner product <a, b> = sum conj(a_i) b_i.
Complex inner(const std::vector<Complex>& a, const std::vector<Complex>& b) {
  Complex sum;
  for (std::size_t i = 0; i < a.size(); ++i) sum = sum + conj(a[i]) * b[i];
  return sum;
}

// Requires the message to match exactly, not just the error kind.
void expect_error(const Error& error, ErrorKind kind, const std::string& message) {
  EXPECT_EQ(error.kind(), kind);
  EXPECT_EQ(error.message(), message);
}

// The gamma table (both sides of the cut), tiled past the parallel threshold.
struct GammaInputs {
  std::vector<double> degrees;
  std::vector<Complex> arguments;
  std::vector<Complex> want;
};
// Appends the whole table copies times, keeping degrees, arguments and expected values aligned by
// index.
GammaInputs gamma_inputs(std::size_t copies) {
  GammaInputs in;
  for (std::size_t c = 0; c < copies; ++c) {
    for (const GammaCase& g : gamma_table) {
      in.degrees.push_back(g.s);
      in.arguments.push_back({g.x, g.y});
      in.want.push_back({g.re, g.im});
    }
  }
  return in;
}

TEST(IncgammaArray, MatchesMpmathAndTheElementFunctionOnEveryThreadCount) {
  const GammaInputs in = gamma_inputs(4);
  // Below the threshold the parallel split would never run, and the thread-count comparison would
  // prove nothing.
  ASSERT_GE(in.degrees.size(), integral_parallel_threshold);
  std::vector<Complex> elementwise;
  // The serial element results form the bitwise baseline for every thread count.
  for (std::size_t i = 0; i < in.degrees.size(); ++i) {
    elementwise.push_back(gamma::upper_gamma(in.degrees[i], in.arguments[i]));
    EXPECT_LE(relative_error(elementwise.back(), in.want[i]), 1e-12) << in.degrees[i];
  }
  for (const std::size_t threads : {1u, 4u}) {
    ScopedRequest request(threads);
    const Result<IncgammaArray> got = incgamma_array(in.degrees, in.arguments);
    ASSERT_TRUE(got.ok());
    EXPECT_TRUE(same_bits(got->values, elementwise)) << threads;
    EXPECT_EQ(got->residual.length(), in.degrees.size());
  }
}

TEST(IntkambeArray, MatchesTheKambeTableAndTheElementFunctionOnEveryThreadCount) {
  std::vector<std::int32_t> orders;
  std::vector<Complex> z, eta, elementwise;
  // Appends whole passes over the table, skipping orders outside the limit, until the count
  // reaches the threshold; the last pass can overshoot it.
  while (orders.size() < integral_parallel_threshold) {
    for (const KambeCase& k : kambe_table) {
      if (k.n < -kambe_order_limit || k.n > kambe_order_limit) continue;
      orders.push_back(k.n);
      z.push_back({k.zx, k.zy});
      eta.push_back({k.ex, k.ey});
      elementwise.push_back(kambe::kambe(k.n, z.back(), eta.back()));
      EXPECT_LE(relative_error(elementwise.back(), {k.re, k.im}), kambe_tolerance(eta.back())) << k.n;
    }
  }
  for (const std::size_t threads : {1u, 4u}) {
    ScopedRequest request(threads);
    const Result<IntkambeArray> got = intkambe_array(orders, z, eta);
    ASSERT_TRUE(got.ok());
    EXPECT_TRUE(same_bits(got->values, elementwise)) << threads;
  }
}

TEST(IncgammaArray, ElementChecks) {
  struct Case {
    double s;
    Complex z;
    bool valid;
  };
  // The cases accept 0.5, -3, 128 and -128 and reject 0.25, 0.3 and 128.5. Any infinite or NaN
  // part in s or z is also rejected.
  const Case cases[] = {
      {0.5, {2.0, 0.0}, true},     {-3.0, {1.0, 1.0}, true},  {128.0, {3.0, 0.0}, true},
      {-128.0, {1.0, 1.0}, true},  {0.25, {1.0, 0.0}, false}, {128.5, {1.0, 0.0}, false},
      {0.3, {1.0, 0.0}, false},    {nan, {1.0, 0.0}, false},  {inf, {1.0, 0.0}, false},
      {1.0, {inf, 0.0}, false},    {1.0, {0.0, nan}, false},  {2.5, {1.0, -inf}, false},
  };
  for (const Case& c : cases) {
    const Result<IncgammaArray> got = incgamma_array({c.s}, {c.z});
    ASSERT_EQ(got.ok(), c.valid) << c.s;
    if (!c.valid) expect_error(got.error(), ErrorKind::Invalid, gamma_element_text);
  }
  // +inf at z = 0 for s <= 0 is a value; the principal branch at real z < 0.
  const Result<IncgammaArray> zero = incgamma_array({0.0}, {Complex{}});
  ASSERT_TRUE(zero.ok());
  // The imaginary part must be +0, not merely a zero of either sign.
  EXPECT_TRUE(same_bits(zero->values[0], Complex{inf, 0.0}));
  const Result<IncgammaArray> cut = incgamma_array({0.0}, {Complex{-50.0, 0.0}});
  ASSERT_TRUE(cut.ok());
  // Complex{-50, 0} carries +0 in its imaginary part, yet the imaginary part of the result must be
  // exactly -pi.
  EXPECT_EQ(cut->values[0].im, -std::numbers::pi);
}

TEST(IntkambeArray, ElementChecks) {
  struct Case {
    std::int32_t n;
    Complex z, eta;
    bool valid;
  };
  // Orders of magnitude 260 pass and 261 fail; an infinite or NaN part in z or eta fails at any
  // order.
  const Case cases[] = {
      {260, {1.0, 0.5}, {1.0, 0.0}, true},    {-260, {1.0, 0.5}, {1.0, 0.0}, true},
      {261, {1.0, 0.5}, {1.0, 0.0}, false},   {-261, {1.0, 0.5}, {1.0, 0.0}, false},
      {3, {inf, 0.0}, {1.0, 0.0}, false},     {-2, {1.0, 0.0}, {nan, 0.0}, false},
      {0, {1.0, 0.0}, {1.0, -inf}, false},    {0, {0.0, nan}, {1.0, 0.0}, false},
  };
  for (const Case& c : cases) {
    const Result<IntkambeArray> got = intkambe_array({c.n}, {c.z}, {c.eta});
    ASSERT_EQ(got.ok(), c.valid) << c.n;
    if (!c.valid) expect_error(got.error(), ErrorKind::Invalid, kambe_element_text);
  }
  // eta = 0 diverges for every valid order: +inf, not an error.
  for (const std::int32_t n : {-260, -3, 0, 1, 260}) {
    const Result<IntkambeArray> got = intkambe_array({n}, {Complex{0.7, 0.1}}, {Complex{}});
    ASSERT_TRUE(got.ok());
    EXPECT_TRUE(same_bits(got->values[0], Complex{inf, 0.0})) << n;
  }
}

TEST(IntegralArrays, LengthsBroadcastOrFail) {
  // Degrees of length 3 with one argument give n = 3; an empty input gives n = 0.
  ASSERT_EQ(IncgammaResidual::create({0.5, 1.0, 2.0}, {Complex{1.0, 0.0}})->length(), 3u);
  ASSERT_EQ(IncgammaResidual::create({}, {Complex{1.0, 0.0}})->length(), 0u);
  ASSERT_EQ(IncgammaResidual::create({}, {})->length(), 0u);
  ASSERT_EQ(IntkambeResidual::create({1}, std::vector<Complex>(4, Complex{1.0, 0.0}), {Complex{1.0, 0.0}})->length(),
            4u);
  // Lengths 2 and 3 cannot be reconciled; the residual factory and the array function reject them
  // with the same text.
  expect_error(IncgammaResidual::create({0.5, 1.0}, std::vector<Complex>(3)).error(), ErrorKind::Invalid,
               integral_array_text);
  expect_error(incgamma_array({0.5, 1.0}, std::vector<Complex>(3)).error(), ErrorKind::Invalid,
               integral_array_text);
  expect_error(IntkambeResidual::create({1, 2}, std::vector<Complex>(3), {Complex{}}).error(), ErrorKind::Invalid,
               integral_array_text);
  expect_error(intkambe_array({1}, std::vector<Complex>(2), std::vector<Complex>(3)).error(), ErrorKind::Invalid,
               integral_array_text);
  // An empty input with others of length 2 breaks the rule.
  expect_error(IncgammaResidual::create({}, std::vector<Complex>(2)).error(), ErrorKind::Invalid,
               integral_array_text);
}

TEST(IntegralArrays, TangentAndCotangentLengthsAndFiniteness) {
  const IncgammaResidual gamma = *IncgammaResidual::create({0.5, 1.0, 2.0}, {Complex{1.0, 0.0}});
  const IntkambeResidual kambe = *IntkambeResidual::create({1}, std::vector<Complex>(3, Complex{1.0, 0.5}),
                                                           {Complex{0.8, 0.0}});
  // n is 3 for both residuals, so a tangent of length 1 broadcasts, length 2 fails, and an empty
  // tangent fails.
  const std::vector<Complex> one{Complex{1.0, 0.0}}, two(2, Complex{1.0, 0.0}), three(3, Complex{1.0, 0.0});
  std::vector<Complex> with_nan = three;
  with_nan[1] = Complex{0.0, nan};
  // Each bad tangent must fail in either Kambe slot, whatever the other slot holds.
  for (const auto& bad : {two, with_nan, std::vector<Complex>{}}) {
    expect_error(gamma.pushforward(bad).error(), ErrorKind::Invalid, gamma_tangent_text);
    expect_error(kambe.pushforward(bad, one).error(), ErrorKind::Invalid, kambe_tangent_text);
    expect_error(kambe.pushforward(one, bad).error(), ErrorKind::Invalid, kambe_tangent_text);
  }
  EXPECT_TRUE(gamma.pushforward(one).ok());
  EXPECT_TRUE(kambe.pushforward(three, one).ok());
  // Cotangents never broadcast: exactly n finite values.
  for (const auto& bad : {one, two, with_nan, std::vector<Complex>(4)}) {
    expect_error(gamma.pullback(bad).error(), ErrorKind::Invalid, integral_cotangent_text);
    expect_error(kambe.pullback(bad).error(), ErrorKind::Invalid, integral_cotangent_text);
  }
}

// Central differences of f along direction t at step h.
template <class F>
Complex central(F f, Complex z, Complex t, double h) {
  // Steps along complex direction t, so for an analytic f the quotient approaches f'(z) * t.
  const Complex step = t * h;
  return (f(z + step) - f(z - step)) / (2.0 * h);
}

TEST(IncgammaResidual, ForwardDerivativeMatchesCentralDifferences) {
  const double degrees[] = {-3.0, -0.5, 0.5, 1.0, 2.5, 7.0};
  const Complex points[] = {{0.7, 0.2}, {2.5, -1.5}, {-3.0, 0.8}, {0.3, -2.0}, {9.0, 4.0}};
  // t has modulus 1, so errors are on the scale of the derivative itself.
  const Complex t{0.6, -0.8};
  for (const double s : degrees) {
    for (const Complex z : points) {
      const IncgammaResidual r = *IncgammaResidual::create({s}, {z});
      const Complex got = (*r.pushforward({&t, 1}))[0];
      const Complex want = central([&](Complex x) { return gamma::upper_gamma(s, x); }, z, t, 1e-5);
      // Differences of a large value lose its rounding divided by the step.
      const double tolerance = 1e-8 * abs(want) + 1e-10 * abs(gamma::upper_gamma(s, z));
      EXPECT_LE(abs(got - want), tolerance) << s << " " << z.re << " " << z.im;
    }
  }
}

TEST(IntkambeResidual, ForwardDerivativesMatchCentralDifferences) {
  const std::int32_t orders[] = {-5, -4, -2, -1, 0, 1, 2, 3};
  const Complex zs[] = {{0.9, 0.1}, {1.7, -0.4}};
  const Complex etas[] = {{0.6, 0.05}, {1.1, 0.0}};
  const Complex t{0.6, -0.8};
  const Complex zero{};
  for (const std::int32_t n : orders) {
    for (const Complex z : zs) {
      for (const Complex eta : etas) {
        const IntkambeResidual r = *IntkambeResidual::create({n}, {z}, {eta});
        // A zero tangent in one slot isolates the derivative with respect to the other input.
        const Complex dz = (*r.pushforward({&t, 1}, {&zero, 1}))[0];
        const Complex deta = (*r.pushforward({&zero, 1}, {&t, 1}))[0];
        const Complex both = (*r.pushforward({&t, 1}, {&t, 1}))[0];
        const Complex want_z = central([&](Complex x) { return kambe::kambe(n, x, eta); }, z, t, 1e-5);
        const Complex want_eta = central([&](Complex x) { return kambe::kambe(n, z, x); }, eta, t, 1e-5);
        EXPECT_LE(relative_error(dz, want_z), 1e-7) << n;
        EXPECT_LE(relative_error(deta, want_eta), 1e-7) << n;
        // The combined pushforward must equal the exact sum dz + deta, computed in that order.
        EXPECT_TRUE(same_bits(both, dz + deta)) << n;
      }
    }
  }
}

// <c, J t> = <J^H c, t> over broadcast inputs, one summed argument included.
TEST(IntegralResiduals, PullbackIsTheAdjointAndSumsScalarInputsInElementOrder) {
  const std::size_t n = 7;
  std::vector<double> degrees;
  std::vector<std::int32_t> orders;
  std::vector<Complex> zs, cotangent, tangent;
  // Seven elements with degrees -2 to 1 in halves and orders -3 to 3, all distinct.
  for (std::size_t i = 0; i < n; ++i) {
    degrees.push_back(-2.0 + 0.5 * double(i));
    orders.push_back(std::int32_t(i) - 3);
    zs.push_back({0.4 + 0.3 * double(i), 0.2 - 0.1 * double(i)});
    cotangent.push_back({0.3 * double(i) - 1.0, 0.5});
    tangent.push_back({0.2, 0.1 * double(i)});
  }
  const Complex scalar{1.3, -0.4};

  const IncgammaResidual g = *IncgammaResidual::create(degrees, zs);
  const std::vector<Complex> jt = *g.pushforward(tangent);
  const std::vector<Complex> jhc = *g.pullback(cotangent);
  // A relative mismatch of 1e-12 between the two inner products allows only rounding.
  EXPECT_LE(abs(inner(cotangent, jt) - inner(jhc, tangent)), 1e-12 * abs(inner(cotangent, jt)));

  // Scalar argument: the one gradient is the element-order sum of the per-element ones.
  const IncgammaResidual gs = *IncgammaResidual::create(degrees, {scalar});
  const std::vector<Complex> summed = *gs.pullback(cotangent);
  ASSERT_EQ(summed.size(), 1u);
  Complex want{};
  // Adds the single-element gradients from index 0 upward; floating addition is not associative,
  // so bitwise equality checks that order too.
  for (std::size_t i = 0; i < n; ++i) {
    const IncgammaResidual one = *IncgammaResidual::create({degrees[i]}, {scalar});
    want = want + (*one.pullback({&cotangent[i], 1}))[0];
  }
  EXPECT_TRUE(same_bits(summed[0], want));

  // Kambe: four z gradients and one eta gradient summed (orders and eta scalars).
  const std::vector<Complex> z4(zs.begin(), zs.begin() + 4);
  const std::vector<Complex> c4(cotangent.begin(), cotangent.begin() + 4);
  // Orders {1} and eta of length 1 both broadcast to the four z values, so the pullback returns
  // four z gradients and one summed eta gradient.
  const IntkambeResidual k = *IntkambeResidual::create({1}, z4, {scalar});
  const auto grads = *k.pullback(c4);
  ASSERT_EQ(grads[0].size(), 4u);
  ASSERT_EQ(grads[1].size(), 1u);
  Complex eta_sum{};
  for (std::size_t i = 0; i < 4; ++i) {
    const IntkambeResidual one = *IntkambeResidual::create({1}, {z4[i]}, {scalar});
    const auto g1 = *one.pullback({&c4[i], 1});
    EXPECT_TRUE(same_bits(grads[0][i], g1[0][0]));
    eta_sum = eta_sum + g1[1][0];
  }
  EXPECT_TRUE(same_bits(grads[1][0], eta_sum));
  // Adjoint of the Kambe pair.
  const std::vector<Complex> t4(tangent.begin(), tangent.begin() + 4);
  const Complex teta{0.3, -0.7};
  const std::vector<Complex> jk = *k.pushforward(t4, {&teta, 1});
  const Complex lhs = inner(c4, jk);
  // inner conjugates its first argument, so the scalar eta term enters as conj(grad) * teta.
  const Complex rhs = inner(grads[0], t4) + conj(grads[1][0]) * teta;
  EXPECT_LE(abs(lhs - rhs), 1e-12 * abs(lhs));

  // n = 0 with a scalar argument: one zero gradient.
  const IncgammaResidual empty = *IncgammaResidual::create({}, {scalar});
  const std::vector<Complex> none = *empty.pullback({});
  ASSERT_EQ(none.size(), 1u);
  EXPECT_TRUE(same_bits(none[0], Complex{}));
}

TEST(IncgammaResidual, DerivativeAtZeroArgument) {
  const Complex zero{};
  const Complex one{1.0, 0.0};
  struct Case {
    double s;
    bool finite;
    Complex derivative;
  };
  // dGamma(s, z)/dz = -z^(s-1) e^-z. At z = 0 this is -1 for s = 1, 0 for s > 1, and infinite for
  // s below 1.
  const Case cases[] = {{1.0, true, {-1.0, 0.0}}, {2.0, true, {0.0, 0.0}}, {3.5, true, {0.0, 0.0}},
                        {0.5, false, {}},         {0.0, false, {}},         {-2.0, false, {}}};
  for (const Case& c : cases) {
    const IncgammaResidual r = *IncgammaResidual::create({c.s}, {zero});
    const Result<std::vector<Complex>> forward = r.pushforward({&one, 1});
    const Result<std::vector<Complex>> reverse = r.pullback({&one, 1});
    // Both directions must fail or succeed together; for real data the reverse value equals the
    // forward one.
    ASSERT_EQ(forward.ok(), c.finite) << c.s;
    ASSERT_EQ(reverse.ok(), c.finite) << c.s;
    if (c.finite) {
      EXPECT_EQ((*forward)[0], c.derivative);
      EXPECT_EQ((*reverse)[0], c.derivative);
    } else {
      expect_error(forward.error(), ErrorKind::SpecialFunction, gamma_derivative_text);
      expect_error(reverse.error(), ErrorKind::SpecialFunction, gamma_derivative_text);
      // Zero tangents and cotangents form no derivative.
      EXPECT_EQ((*r.pushforward({&zero, 1}))[0], zero);
      EXPECT_EQ((*r.pullback({&zero, 1}))[0], zero);
    }
  }
  // incgamma_array([0], [0]) is +inf; its tangent (1, 0) fails, (0, 0) gives 0.
  const IncgammaArray a = *incgamma_array({0.0}, {zero});
  // The value +inf is accepted, but a nonzero tangent at the same point still fails.
  expect_error(a.residual.pushforward({&one, 1}).error(), ErrorKind::SpecialFunction, gamma_derivative_text);
  EXPECT_EQ((*a.residual.pushforward({&zero, 1}))[0], zero);
}

TEST(IntkambeResidual, DerivativesAtZeroArgument) {
  const Complex zero{};
  const Complex one{1.0, 0.0};
  const Complex eta{0.8, 0.1};
  // n = 0 at z = 0: an eta tangent alone is finite, a z tangent fails.
  const IntkambeResidual r0 = *IntkambeResidual::create({0}, {zero}, {eta});
  const Result<std::vector<Complex>> eta_only = r0.pushforward({&zero, 1}, {&one, 1});
  ASSERT_TRUE(eta_only.ok());
  EXPECT_TRUE(same_bits((*eta_only)[0], kambe_eta_derivative(0, zero, eta)));
  expect_error(r0.pushforward({&one, 1}, {&zero, 1}).error(), ErrorKind::SpecialFunction, kambe_derivative_text);
  // The pullback forms both gradients from a nonzero cotangent, so the undefined z part makes it
  // fail.
  expect_error(r0.pullback({&one, 1}).error(), ErrorKind::SpecialFunction, kambe_derivative_text);
  const auto quiet = *r0.pullback({&zero, 1});
  EXPECT_TRUE(same_bits(quiet[0][0], zero) && same_bits(quiet[1][0], zero));
  EXPECT_TRUE(same_bits((*r0.pushforward({&zero, 1}, {&zero, 1}))[0], zero));
  // n = -4 (and -3, whose I_(n+2) at 0 is +inf) at z = 0: dI/dz = 0.
  for (const std::int32_t n : {-4, -3}) {
    const IntkambeResidual r = *IntkambeResidual::create({n}, {zero}, {eta});
    // z_derivative takes the element index.
    EXPECT_EQ(r.z_derivative(0), zero);
    const auto g = *r.pullback({&one, 1});
    EXPECT_EQ(g[0][0], zero) << n;
    // The reverse eta gradient is the conjugate of the forward eta derivative, as the adjoint
    // requires.
    EXPECT_TRUE(same_bits(g[1][0], conj(kambe_eta_derivative(n, zero, eta)))) << n;
  }
}

TEST(IntegralResiduals, DerivativesDoNotDependOnTheThreadCount) {
  const std::size_t n = 3000;
  std::vector<double> degrees;
  std::vector<std::int32_t> orders;
  std::vector<Complex> zs, etas, w;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = double(i) / double(n);
    // Degrees run from -10 to 10 in halves and orders from -6 to 6, so the 3000 elements mix many
    // branches.
    degrees.push_back(double(int(i % 41) - 20) / 2.0);
    orders.push_back(std::int32_t(i % 13) - 6);
    zs.push_back({0.2 + 4.0 * x, std::sin(7.0 * x)});
    etas.push_back({0.5 + x, 0.1 * x});
    w.push_back({std::cos(3.0 * x), x - 0.5});
  }
  const Complex scalar{0.9, 0.2};
  // Slots hold, in order: gamma pushforward, scalar-argument gamma pullback, Kambe pushforward,
  // and the Kambe z and eta gradients.
  std::vector<Complex> reference[5];
  for (const std::size_t threads : {1u, 4u}) {
    ScopedRequest request(threads);
    const IncgammaResidual g = *IncgammaResidual::create(degrees, zs);
    const IncgammaResidual gs = *IncgammaResidual::create(degrees, {scalar});
    const IntkambeResidual k = *IntkambeResidual::create(orders, zs, {scalar});
    const auto kg = *k.pullback(w);
    std::vector<Complex> got[5] = {*g.pushforward(w), *gs.pullback(w), *k.pushforward(w, w), kg[0], kg[1]};
    for (int j = 0; j < 5; ++j) {
      // The single-thread run fills the reference, and the four-thread run must reproduce it bit
      // for bit.
      if (threads == 1) {
        reference[j] = got[j];
      } else {
        EXPECT_TRUE(same_bits(got[j], reference[j])) << j;
      }
    }
  }
}

TEST(KambeEtaDerivative, IsMinusEtaPowerTimesExponential) {
  const Complex z{1.2, -0.3}, eta{0.7, 0.2};
  for (const std::int32_t n : {-7, 0, 5}) {
    const Complex eta2 = eta * eta;
    // The exponent is (1/eta^2 - eta^2 z^2) / 2, built independently from the module's `numerics`
    // helpers.
    const Complex e = (Complex{1.0, 0.0} / eta2 - eta2 * (z * z)) * 0.5;
    const Complex want = -(numerics::powi(eta, n) * numerics::exp(e));
    EXPECT_LE(relative_error(kambe_eta_derivative(n, z, eta), want), 1e-14) << n;
  }
}

}  // namespace
}  // namespace quorix_core::special::integrals
