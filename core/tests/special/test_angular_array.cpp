/*
 * Tests angular_array and the AngularResidual record it returns, which is built from degree, order
 * and argument vectors for kind_legendre, kind_pi or kind_tau; AngularResidual::create builds the
 * same record without values. The tests check the length rules both entry points share, and that
 * pushforward and pullback are the elementwise derivative products and adjoint to each other. They
 * also check how one argument or tangent broadcasts and how its gradient sums, which seeds are
 * refused, that zero seeds skip elements whose derivative fails, and that every result is bitwise
 * the same on one and on four threads.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "special/angular_array.hpp"
#include "special/legendre.hpp"
#include "threads/support.hpp"

namespace quorix_core::special::legendre {
namespace {

using quorix_core::testing::ScopedRequest;

// Compares raw bytes, so 0.0 and -0.0 or two NaN bit patterns count as different; the thread and
// zero-seed tests need this strictness.
bool same_bits(const std::vector<Complex>& a, const std::vector<Complex>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(Complex)) == 0;
}

// <a, b> = sum conj(a_i) b_i.
Complex inner(const std::vector<Complex>& a, const std::vector<Complex>& b) {
  Complex sum;
  // Iterates over a's length only, so callers pass vectors of equal length; terms are added in
  // index order.
  for (std::size_t i = 0; i < a.size(); ++i) sum = sum + conj(a[i]) * b[i];
  return sum;
}

// A fixed seed makes every call reproducible; list-initialisation evaluates left to right, so each
// entry draws its real part first, then its imaginary part, both in [-1, 1).
std::vector<Complex> random_vector(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> part(-1.0, 1.0);
  std::vector<Complex> v;
  for (std::size_t i = 0; i < n; ++i) v.push_back({part(rng), part(rng)});
  return v;
}

// Three parallel vectors of equal length, so inputs built this way never broadcast.
struct Inputs {
  std::vector<double> degrees;
  std::vector<double> orders;
  std::vector<Complex> arguments;
};

// Integer degrees up to 30 with orders of either sign (some above the degree),
// arguments in and beyond the unit disc.
Inputs random_inputs(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<int> degree(0, 30);
  std::uniform_real_distribution<double> part(-1.5, 1.5);
  Inputs in;
  for (std::size_t i = 0; i < n; ++i) {
    const int l = degree(rng);
    // The order range depends on the degree just drawn: for l = 3 orders run from -4 to 4, so |m|
    // can exceed l by one.
    std::uniform_int_distribution<int> order(-l - 1, l + 1);
    in.degrees.push_back(l);
    in.orders.push_back(order(rng));
    in.arguments.push_back({part(rng), part(rng)});
  }
  return in;
}

// Checks both the error category and the exact message text.
void expect_error(const Error& error, ErrorKind kind, const std::string& text) {
  EXPECT_EQ(error.kind(), kind);
  EXPECT_EQ(error.text(), text);
}

TEST(AngularArray, LengthRules) {
  // Each vector must have length 1 or the common length: {1, 0, 0} gives length 0, so a length-1
  // input broadcasts even to an empty result, while {3, 0, 1} and {3, 2, 3} fail on conflicting
  // lengths.
  const struct {
    std::size_t degrees, orders, arguments;
    std::optional<std::size_t> length;
  } cases[] = {
      {3, 1, 3, 3}, {1, 1, 4, 4}, {1, 1, 1, 1}, {0, 1, 1, 0}, {1, 0, 0, 0},
      {3, 2, 3, std::nullopt}, {3, 0, 1, std::nullopt}, {2, 1, 3, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::vector<double> degrees(c.degrees, 3.0);
    const std::vector<double> orders(c.orders, 1.0);
    const std::vector<Complex> arguments(c.arguments, Complex{0.3, 0.1});
    const Result<AngularArray> got = angular_array(degrees, orders, arguments, kind_tau);
    // The record alone must follow the same length rules and give the same error text as
    // angular_array.
    const Result<AngularResidual> record = AngularResidual::create(degrees, orders, arguments, kind_tau);
    if (!c.length) {
      ASSERT_FALSE(got.ok());
      ASSERT_FALSE(record.ok());
      expect_error(got.error(), ErrorKind::Invalid, angular_array_text);
      expect_error(record.error(), ErrorKind::Invalid, angular_array_text);
      continue;
    }
    ASSERT_TRUE(got.ok() && record.ok());
    EXPECT_EQ(got->values.size(), *c.length);
    EXPECT_EQ(got->residual.length(), *c.length);
    EXPECT_EQ(record->length(), *c.length);
    // Every element has the same inputs, so each value must equal the scalar angular_value
    // exactly.
    for (const Complex& v : got->values) EXPECT_EQ(v, *angular_value(kind_tau, 3.0, 1.0, {0.3, 0.1}));
  }
}

TEST(AngularArray, ElementErrorDropsTheValues) {
  // Some of these degrees are rejected; the whole call then fails with the domain error and
  // returns no values, even for the elements that are fine.
  const std::vector<double> degrees = {2.0, 3.0, 129.0, 0.5};
  const Result<AngularArray> got = angular_array(degrees, std::vector<double>{0.0}, std::vector<Complex>{{0.3, 0.0}},
                                                 kind_legendre);
  ASSERT_FALSE(got.ok());
  expect_error(got.error(), ErrorKind::Invalid, angular_domain_text);
}

// Compares argument_derivative with (f(z + h) - f(z - h)) / 2h for a step along each axis; the
// bound 1e-6 (1 + |d|) is absolute for small derivatives and relative for large ones.
TEST(AngularArray, DerivativesMatchCentralDifferences) {
  const Inputs in = random_inputs(200, 3);
  for (const std::uint8_t kind : {kind_legendre, kind_pi, kind_tau}) {
    const Result<AngularArray> a = angular_array(in.degrees, in.orders, in.arguments, kind);
    ASSERT_TRUE(a.ok());
    for (std::size_t i = 0; i < in.degrees.size(); ++i) {
      const Result<Complex> d = a->residual.argument_derivative(i);
      ASSERT_TRUE(d.ok()) << i;
      // Along the real and the imaginary direction alike (f is analytic).
      for (const Complex h : {Complex{1e-6, 0.0}, Complex{0.0, 1e-6}}) {
        const Complex up = *angular_value(kind, in.degrees[i], in.orders[i], in.arguments[i] + h);
        const Complex down = *angular_value(kind, in.degrees[i], in.orders[i], in.arguments[i] - h);
        // h * 2.0 stays complex, so the imaginary step divides by 2i·1e-6 and the quotient
        // estimates the same complex derivative.
        const Complex slope = (up - down) / (h * 2.0);
        EXPECT_LT(abs(slope - *d), 1e-6 * (1.0 + abs(*d))) << int(kind) << " " << i;
      }
    }
  }
}

// Checks <c, J t> = <J^H c, t> to 1e-12 relative, then that each output entry is exactly d_i t_i
// and d_i* c_i, so the Jacobian is diagonal in the element index.
TEST(AngularArray, PushforwardAndPullbackAreAdjoint) {
  const Inputs in = random_inputs(300, 5);
  for (const std::uint8_t kind : {kind_legendre, kind_pi, kind_tau}) {
    const Result<AngularArray> a = angular_array(in.degrees, in.orders, in.arguments, kind);
    ASSERT_TRUE(a.ok());
    const std::vector<Complex> t = random_vector(300, 7);
    const std::vector<Complex> c = random_vector(300, 8);
    const Result<std::vector<Complex>> jt = a->residual.pushforward(t);
    const Result<std::vector<Complex>> jc = a->residual.pullback(c);
    ASSERT_TRUE(jt.ok() && jc.ok());
    const Complex left = inner(c, *jt);
    const Complex right = inner(*jc, t);
    EXPECT_LT(abs(left - right), 1e-12 * (abs(left) + 1.0)) << int(kind);
    for (std::size_t i = 0; i < 300; ++i) {
      const Complex d = *a->residual.argument_derivative(i);
      EXPECT_EQ((*jt)[i], d * t[i]);
      EXPECT_EQ((*jc)[i], conj(d) * c[i]);
    }
  }
}

TEST(AngularArray, BroadcastTangentsAndSummedGradients) {
  const std::vector<double> degrees = {1.0, 2.0, 3.0, 4.0, 5.0};
  const std::vector<Complex> one_argument = {{0.4, 0.2}};
  // Five degrees with one order and one argument give five outputs that share that argument.
  const Result<AngularArray> a = angular_array(degrees, std::vector<double>{1.0}, one_argument, kind_legendre);
  ASSERT_TRUE(a.ok());
  // One tangent applies to every element.
  const Complex t{0.5, -2.0};
  // A tangent of length 1 matches the single argument and is applied to all five elements.
  const Result<std::vector<Complex>> jt = a->residual.pushforward(std::vector<Complex>{t});
  ASSERT_TRUE(jt.ok());
  ASSERT_EQ(jt->size(), 5u);
  // One argument for five outputs: the ordered sum of the five products.
  const std::vector<Complex> w = random_vector(5, 11);
  // Pullback returns one entry per argument, so the single argument's gradient is the sum over all
  // five outputs.
  const Result<std::vector<Complex>> g = a->residual.pullback(w);
  ASSERT_TRUE(g.ok());
  ASSERT_EQ(g->size(), 1u);
  Complex sum{};
  for (std::size_t i = 0; i < 5; ++i) {
    const Complex d = *a->residual.argument_derivative(i);
    EXPECT_EQ((*jt)[i], d * t);
    // The terms are added in index order, because the EXPECT_EQ below compares the sum bit for
    // bit.
    sum = sum + conj(d) * w[i];
  }
  EXPECT_EQ((*g)[0], sum);
  // Five arguments get five entries.
  const Result<AngularArray> b =
      angular_array(degrees, std::vector<double>{1.0}, std::vector<Complex>(5, one_argument[0]), kind_legendre);
  ASSERT_TRUE(b.ok());
  // With five arguments there is no reduction: one gradient entry per output.
  EXPECT_EQ(b->residual.pullback(w)->size(), 5u);
  // An empty output with a scalar argument gives [0].
  const Result<AngularArray> empty =
      angular_array(std::vector<double>{}, std::vector<double>{1.0}, one_argument, kind_pi);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->values.empty());
  // Even with no outputs, the pullback keeps one entry for the single argument.
  const Result<std::vector<Complex>> zero = empty->residual.pullback(std::vector<Complex>{});
  ASSERT_TRUE(zero.ok());
  ASSERT_EQ(zero->size(), 1u);
  EXPECT_EQ((*zero)[0], Complex{});
  EXPECT_TRUE(empty->residual.pushforward(std::vector<Complex>{t})->empty());
}

TEST(AngularArray, SeedChecks) {
  const Result<AngularArray> a = angular_array(std::vector<double>{2.0, 3.0, 4.0}, std::vector<double>{1.0},
                                               std::vector<Complex>(3, Complex{0.2, 0.0}), kind_pi);
  ASSERT_TRUE(a.ok());
  const double inf = std::numeric_limits<double>::infinity();
  // Tangents of the wrong length and tangents holding infinity or NaN all fail with the same
  // tangent text.
  for (const std::vector<Complex>& t : {std::vector<Complex>(2), std::vector<Complex>{}, std::vector<Complex>{{inf, 0.0}},
                                        std::vector<Complex>{{0.0, 0.0}, {0.0, NAN}, {1.0, 0.0}}}) {
    const Result<std::vector<Complex>> r = a->residual.pushforward(t);
    ASSERT_FALSE(r.ok());
    expect_error(r.error(), ErrorKind::Invalid, angular_tangent_text);
  }
  // A cotangent is never broadcast.
  for (const std::vector<Complex>& w :
       {std::vector<Complex>(1), std::vector<Complex>(4), std::vector<Complex>{{0.0, 0.0}, {inf, 0.0}, {1.0, 0.0}}}) {
    const Result<std::vector<Complex>> r = a->residual.pullback(w);
    ASSERT_FALSE(r.ok());
    expect_error(r.error(), ErrorKind::Invalid, angular_cotangent_text);
  }
}

TEST(AngularArray, ZeroSeedsSkipFailingElements) {
  // tau with m = 2 at x = 1 has no derivative; element 1 is fine.
  const std::vector<double> degrees = {3.0, 3.0, 3.5};
  const std::vector<double> orders = {2.0, 1.0, 1.0};
  const std::vector<Complex> arguments = {{1.0, 0.0}, {0.3, 0.0}, {1.0, 0.0}};
  const Result<AngularArray> tau = angular_array(degrees, orders, arguments, kind_tau);
  ASSERT_FALSE(tau.ok());  // the non-integer degree refuses tau
  // create does not evaluate the values, so it succeeds on inputs that angular_array refuses.
  const Result<AngularResidual> r = AngularResidual::create(degrees, orders, arguments, kind_tau);
  ASSERT_TRUE(r.ok());
  // Zeros of both signs sit at the failing elements 0 and 2; only element 1 gets a nonzero seed.
  const std::vector<Complex> seed = {{0.0, 0.0}, {2.0, 1.0}, {-0.0, 0.0}};
  const Result<std::vector<Complex>> jt = r->pushforward(seed);
  ASSERT_TRUE(jt.ok());
  // The zero seeds come back bit for bit, sign of -0.0 included, so neither failing element's
  // derivative entered these outputs.
  EXPECT_TRUE(same_bits({(*jt)[0], (*jt)[2]}, {seed[0], seed[2]}));
  const Result<std::vector<Complex>> jc = r->pullback(seed);
  ASSERT_TRUE(jc.ok());
  EXPECT_TRUE(same_bits({(*jc)[0], (*jc)[2]}, {seed[0], seed[2]}));
  // A non-zero seed reaches the failing elements, lowest index first.
  const std::vector<Complex> full = {{1.0, 0.0}, {1.0, 0.0}, {1.0, 0.0}};
  const std::string undefined =
      "special-function evaluation failed: angular argument derivative is undefined or non-finite";
  // Both elements 0 and 2 fail, but element 0 comes first, so its SpecialFunction error is the one
  // returned.
  expect_error(r->pushforward(full).error(), ErrorKind::SpecialFunction, undefined);
  expect_error(r->pullback(full).error(), ErrorKind::SpecialFunction, undefined);
  const std::vector<Complex> last = {{0.0, 0.0}, {0.0, 0.0}, {1.0, 0.0}};
  // With only element 2 seeded, its own refusal at the non-integer degree surfaces as an Invalid
  // error.
  expect_error(r->pullback(last).error(), ErrorKind::Invalid, noninteger_argument_text);
  // The record is unchanged by the failures.
  EXPECT_TRUE(r->pushforward(seed).ok());
}

TEST(AngularArray, ResultsDoNotDependOnTheThreadCount) {
  constexpr std::size_t n = 200000;
  Inputs in = random_inputs(n, 17);
  // Non-integer degrees on real arguments for a quarter of the elements.
  std::mt19937_64 rng(19);
  std::uniform_real_distribution<double> unit(-0.99, 0.99);
  // Every fourth element gets degree 0.37 + (i mod 23) and order (i mod 5) - 2 on a real argument;
  // for example, i = 4 gives degree 4.37 and order 2.
  for (std::size_t i = 0; i < n; i += 4) {
    in.degrees[i] = 0.37 + double(i % 23);
    in.orders[i] = double(int(i % 5) - 2);
    in.arguments[i] = {unit(rng), 0.0};
  }
  const std::vector<Complex> t = random_vector(n, 23);
  const std::vector<Complex> w = random_vector(n, 29);
  std::vector<Complex> values[2], tangents[2], summed[2], gradients[2];
  const std::size_t counts[2] = {1, 4};
  for (int k = 0; k < 2; ++k) {
    // Each pass runs under a different requested thread count, 1 and then 4, and keeps its outputs
    // for the bitwise comparison below.
    ScopedRequest request(counts[k]);
    const Result<AngularArray> a = angular_array(in.degrees, in.orders, in.arguments, kind_legendre);
    ASSERT_TRUE(a.ok());
    values[k] = a->values;
    tangents[k] = *a->residual.pushforward(t);
    gradients[k] = *a->residual.pullback(w);
    // A single-argument record whose pullback reduces all 200000 cotangents into one entry, so its
    // summation order must not depend on the threads.
    const Result<AngularResidual> scalar =
        AngularResidual::create(in.degrees, in.orders, {Complex{0.3, 0.0}}, kind_legendre);
    ASSERT_TRUE(scalar.ok());
    const Result<std::vector<Complex>> sum = scalar->pullback(w);
    ASSERT_TRUE(sum.ok());
    summed[k] = *sum;
  }
  EXPECT_TRUE(same_bits(values[0], values[1]));
  EXPECT_TRUE(same_bits(tangents[0], tangents[1]));
  EXPECT_TRUE(same_bits(gradients[0], gradients[1]));
  ASSERT_EQ(summed[0].size(), 1u);
  EXPECT_TRUE(same_bits(summed[0], summed[1]));
}

}  // namespace
}  // namespace quorix_core::special::legendre
