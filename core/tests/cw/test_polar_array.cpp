/*
 * Tests the array evaluation of cylindrical-wave jets over per-element orders and four complex
 * arguments (xrho, phi, z, kz), and the PolarTranslationResidual record that carries its
 * derivatives. polar_translation_array returns the values together with a residual. The residual's
 * pushforward maps argument tangents to value tangents, and its pullback maps a value cotangent
 * back to one gradient per argument. Orders and each argument are either length 1 and broadcast,
 * or share a common length n. The tests compare values bit for bit with cylindrical_jet, check
 * derivatives against central differences and the adjoint identity, and require that values and
 * errors stay the same for any thread count.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "cw/polar.hpp"
#include "cw_test_util.hpp"
#include "threads/support.hpp"

namespace quorix_core::cw::polar {
namespace {

using namespace quorix_core::cw::testing;
using quorix_core::testing::ScopedRequest;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Builds a deterministic complex vector of n entries whose real and imaginary parts are uniform in
// [-spread, spread). The same seed always gives the same vector, so tangents and cotangents repeat
// from run to run.
std::vector<Complex> random_vector(std::size_t n, unsigned seed, double spread = 1.0) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> part(-spread, spread);
  std::vector<Complex> v;
  for (std::size_t i = 0; i < n; ++i) v.push_back({part(rng), part(rng)});
  return v;
}

// n elements: orders in [-12, 12], xrho of modulus 0.6..8 near the real axis,
// small complex phi, z and kz; each argument of length 1 when its flag says so.
struct Inputs {
  std::vector<std::int32_t> orders;
  Arguments arguments;
};

// scalar[0] makes the orders length 1, scalar[1] does the same for xrho, and scalar[2..4] for phi,
// z and kz. The xrho real part is 0.6 + 3.7(1 + u); with u in [-1, 1) that is [0.6, 8.0). Draws
// are taken in the order orders, xrho, phi, z, kz, so flipping one flag shifts every later value
// for the same seed.
Inputs random_inputs(std::size_t n, unsigned seed, std::array<bool, 5> scalar = {}) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<int> order(-12, 12);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Inputs in;
  for (std::size_t i = 0; i < (scalar[0] ? 1 : n); ++i) in.orders.push_back(order(rng));
  for (std::size_t i = 0; i < (scalar[1] ? 1 : n); ++i)
    in.arguments[0].push_back({0.6 + 3.7 * (1.0 + u(rng)), 0.3 * u(rng)});
  for (std::size_t a = 1; a < 4; ++a)
    for (std::size_t i = 0; i < (scalar[a + 1] ? 1 : n); ++i) in.arguments[a].push_back({1.5 * u(rng), 0.1 * u(rng)});
  return in;
}

// One element of each argument.
Arguments single(Complex xrho, Complex phi, Complex z, Complex kz) {
  return Arguments{std::vector<Complex>{xrho}, std::vector<Complex>{phi}, std::vector<Complex>{z},
                   std::vector<Complex>{kz}};
}

// Builds only the derivative record, with no value array, passing the singular flag through
// unchanged.
Result<PolarTranslationResidual> record(const Inputs& in, bool singular) {
  return PolarTranslationResidual::create(in.orders, in.arguments, singular);
}

// Conjugates a, not b, and sums conj(a[i]) b[i] over the length of a, so b must be at least that
// long. Both sides of the adjoint identity use it.
Complex inner(std::span<const Complex> a, std::span<const Complex> b) {
  Complex sum;
  for (std::size_t i = 0; i < a.size(); ++i) sum = sum + conj(a[i]) * b[i];
  return sum;
}

// Each row gives the lengths of orders, xrho, phi, z and kz, then the expected output length, or
// nullopt for the lengths error. Length 1 broadcasts and every other length must agree. So {1, 0,
// 1, 1, 1} gives an empty result, while {3, 0, 1, 1, 1} is refused because 0 and 3 differ.
TEST(PolarTranslationArray, LengthRules) {
  const struct {
    std::size_t orders, xrho, phi, z, kz;
    std::optional<std::size_t> length;
  } cases[] = {
      {1, 0, 1, 1, 1, 0},  {3, 3, 1, 3, 1, 3},           {1, 1, 1, 1, 1, 1},
      {1, 4, 1, 1, 1, 4},  {3, 2, 1, 1, 1, std::nullopt}, {3, 0, 1, 1, 1, std::nullopt},
      {0, 0, 0, 0, 0, 0},  {2, 2, 2, 2, 3, std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<std::int32_t> orders(c.orders, 2);
    Arguments arguments{std::vector<Complex>(c.xrho, Complex{1.5, 0.1}), std::vector<Complex>(c.phi, Complex{0.3}),
                        std::vector<Complex>(c.z, Complex{0.2}), std::vector<Complex>(c.kz, Complex{0.1})};
    Result<PolarTranslationArray> got = polar_translation_array(orders, arguments, true);
    if (!c.length) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), lengths_text);
      continue;
    }
    ASSERT_TRUE(got.ok()) << message_of(got);
    EXPECT_EQ(got->values.size(), *c.length);
    EXPECT_EQ(got->residual.length(), *c.length);
  }
  // |order difference| 257 is refused by the record, 256 kept.
  const Arguments one = single(Complex{1.0}, Complex{}, Complex{}, Complex{});
  // INT32_MIN is refused with the same lengths text as 257, and both -256 and 256 are accepted, so
  // the bound on magnitude is inclusive.
  EXPECT_EQ(PolarTranslationResidual::create({0, 257}, one, false).error().text(), lengths_text);
  EXPECT_EQ(PolarTranslationResidual::create({std::numeric_limits<std::int32_t>::min()}, one, false).error().text(),
            lengths_text);
  EXPECT_TRUE(PolarTranslationResidual::create({-256, 256}, one, false).ok());
}

TEST(PolarTranslationArray, ValuesAreTheElementsAndTheSharedPhaseChangesNoBit) {
  for (const bool singular : {false, true}) {
    for (const bool only_xrho_varies : {false, true}) {
      // With only_xrho_varies set, orders, phi, z and kz are length 1, so all 40 elements share
      // one phase input. Either way, every value must equal cylindrical_jet on that element bit
      // for bit.
      const Inputs in = random_inputs(40, 5, {only_xrho_varies, false, only_xrho_varies, only_xrho_varies,
                                              only_xrho_varies});
      Result<PolarTranslationArray> got = polar_translation_array(in.orders, in.arguments, singular);
      ASSERT_TRUE(got.ok()) << message_of(got);
      for (std::size_t i = 0; i < 40; ++i) {
        // Reads index 0 of a length-1 argument and element i otherwise, the same broadcast the
        // array applies.
        const auto at = [&](std::size_t a) { return in.arguments[a][in.arguments[a].size() == 1 ? 0 : i]; };
        const Result<Complex> element =
            cylindrical_jet(in.orders[in.orders.size() == 1 ? 0 : i], at(0), at(1), at(2), at(3), singular);
        ASSERT_TRUE(element.ok());
        EXPECT_TRUE(same_bits(got->values[i], *element)) << i;
      }
    }
  }
}

// Moves every argument along its tangent: f(a + h t).
std::vector<Complex> shifted_values(const Inputs& in, const Arguments& t, double h, bool singular) {
  // Only the arguments move; orders stay fixed. A length-1 argument has a length-1 tangent, so it
  // shifts as one scalar shared by every element. The result is dereferenced unchecked, so both
  // shifted inputs must still evaluate.
  Inputs moved = in;
  for (std::size_t a = 0; a < 4; ++a)
    for (std::size_t i = 0; i < moved.arguments[a].size(); ++i) moved.arguments[a][i] += t[a][i] * h;
  return polar_translation_array(moved.orders, moved.arguments, singular)->values;
}

TEST(PolarTranslationArray, PushforwardMatchesCentralDifferencesAndPullbackIsItsAdjoint) {
  const std::size_t n = 30;
  for (const bool singular : {false, true}) {
    for (const std::array<bool, 5> scalar : {std::array<bool, 5>{}, std::array<bool, 5>{false, true, false, true, true},
                                             std::array<bool, 5>{true, false, true, true, true}}) {
      // The three patterns are: everything full length; xrho, z and kz of length 1; and everything
      // except xrho of length 1.
      const Inputs in = random_inputs(n, 11, scalar);
      Result<PolarTranslationResidual> r = record(in, singular);
      ASSERT_TRUE(r.ok());
      Arguments t;
      // Each tangent takes its argument's length, so a length-1 argument receives a single tangent
      // value.
      for (std::size_t a = 0; a < 4; ++a) t[a] = random_vector(in.arguments[a].size(), 20 + a);
      Result<std::vector<Complex>> jt = r->pushforward(t[0], t[1], t[2], t[3]);
      ASSERT_TRUE(jt.ok()) << message_of(jt);
      // With h = 1e-6, truncation error is of order h^2 = 1e-12 and rounding error is near eps /
      // h, about 2e-10 relative, both well below the 1e-7 tolerance.
      const double h = 1e-6;
      const std::vector<Complex> up = shifted_values(in, t, h, singular);
      const std::vector<Complex> down = shifted_values(in, t, -h, singular);
      for (std::size_t i = 0; i < n; ++i) {
        const Complex difference = (up[i] - down[i]) / (2.0 * h);
        EXPECT_LE(abs((*jt)[i] - difference), 1e-7 * (abs(difference) + abs(up[i])))
            << "singular=" << singular << " i=" << i;
      }
      const std::vector<Complex> c = random_vector(n, 31);
      Result<Arguments> g = r->pullback(c);
      ASSERT_TRUE(g.ok()) << message_of(g);
      // Accumulates the sum over the four arguments of <g_a, t_a>, the pullback side of <c, J t> =
      // <J^H c, t>.
      Complex adjoint{};
      for (std::size_t a = 0; a < 4; ++a) {
        ASSERT_EQ((*g)[a].size(), in.arguments[a].size());
        adjoint = adjoint + inner((*g)[a], t[a]);
      }
      const Complex forward = inner(c, *jt);
      // Checks the real part first, which any real-linear derivative must satisfy.
      EXPECT_LE(std::fabs(forward.re - adjoint.re), 1e-12 * abs(forward));
      EXPECT_LE(abs(forward - adjoint), 1e-12 * abs(forward));  // holomorphic: the whole product agrees
    }
  }
}

TEST(PolarTranslationArray, LengthOneInputsGetSummedGradientsAndBroadcastTangents) {
  const std::size_t n = 9;
  // Orders, phi, z and kz have length 1 with n = 9. full spells the same values out to length 9,
  // so both records evaluate identical elements.
  const Inputs in = random_inputs(n, 3, {true, false, true, true, true});
  // The same record with every input spelled out.
  Inputs full = in;
  full.orders.assign(n, in.orders[0]);
  for (std::size_t a = 1; a < 4; ++a) full.arguments[a].assign(n, in.arguments[a][0]);
  const std::vector<Complex> c = random_vector(n, 4);
  const Result<Arguments> scalar = record(in, true)->pullback(c);
  const Result<Arguments> spelled = record(full, true)->pullback(c);
  ASSERT_TRUE(scalar.ok() && spelled.ok());
  // A length-1 argument's gradient must equal, bit for bit, the spelled-out per-element gradients
  // added in index order starting from zero. Summing in any other order could change the last
  // bits.
  for (std::size_t a = 1; a < 4; ++a) {
    ASSERT_EQ((*scalar)[a].size(), 1u);
    Complex sum{};
    for (const Complex& g : (*spelled)[a]) sum = sum + g;
    EXPECT_TRUE(same_bits((*scalar)[a][0], sum)) << a;
  }
  // xrho is full length in both records, so its gradient needs no summing and must match exactly.
  EXPECT_TRUE(same_bits((*scalar)[0], (*spelled)[0]));
  // A length-1 tangent is broadcast; a length-1 cotangent is not.
  const std::vector<Complex> one{{0.3, -0.2}};
  const std::vector<Complex> spread(n, one[0]);
  EXPECT_TRUE(same_bits(*record(in, true)->pushforward(one, one, one, one),
                        *record(in, true)->pushforward(spread, spread, spread, spread)));
  // A cotangent must have exactly n = 9 entries; a single entry is refused rather than broadcast.
  EXPECT_EQ(record(in, true)->pullback(one).error().text(), cotangent_text);
}

TEST(PolarTranslationArray, DerivativeChecksAndTexts) {
  const std::size_t n = 5;
  Inputs in = random_inputs(n, 8);
  const Result<PolarTranslationResidual> r = record(in, true);
  const std::vector<Complex> good(n, Complex{0.1, 0.2});
  std::vector<Complex> bad = good;
  // A single non-finite entry at index 3 is enough to reject a whole tangent or cotangent, as is a
  // length other than 1 or n.
  bad[3] = Complex{nan, 0.0};
  const std::vector<Complex> short_tangent(2, Complex{0.1});
  EXPECT_EQ(r->pushforward(good, bad, good, good).error().text(), tangent_text);
  EXPECT_EQ(r->pushforward(good, good, short_tangent, good).error().text(), tangent_text);
  EXPECT_EQ(r->pullback(bad).error().text(), cotangent_text);
  EXPECT_EQ(r->pullback(short_tangent).error().text(), cotangent_text);

  // The kernel itself reports a non-finite tangent like a non-finite argument.
  const Tangents nan_tangent{good, good, bad, good};
  EXPECT_EQ(r->element_tangent(nan_tangent, 3).error().text(), element_text);
  // A zero tangent gives zero where the value is finite.
  const std::vector<Complex> zero(1, Complex{});
  // The length-1 zero tangents broadcast over all five elements.
  const Result<std::vector<Complex>> still = r->pushforward(zero, zero, zero, zero);
  ASSERT_TRUE(still.ok());
  for (const Complex& d : *still) EXPECT_TRUE(d == Complex{});

  // An overflowing phase is NonFinite in both directions.
  Inputs huge = in;
  // Makes phi at element 2 equal -400i with order 3. By the phase formula in
  // RegularDerivativesOnTheAxis, the exponent i(n phi + z kz) gains real part 3 * 400 = 1200,
  // beyond the roughly 709 at which exp overflows a double.
  huge.arguments[1][2] = Complex{0.0, -400.0};
  huge.orders[2] = 3;
  const Result<PolarTranslationResidual> h = record(huge, false);
  EXPECT_EQ(h->pushforward(good, good, good, good).error().text(), non_finite_text);
  // The pullback reports the same overflow by error kind NonFinite.
  EXPECT_EQ(h->pullback(good).error().kind(), ErrorKind::NonFinite);
}

TEST(PolarTranslationArray, RegularDerivativesOnTheAxis) {
  // J_0(0) = 1 and J_1'(0) = 1/2: dC = dx Z' E + Z E i (n dphi + dz kz + z dkz).
  const Arguments arguments = single(Complex{}, Complex{0.4}, Complex{0.3}, Complex{0.5});
  const std::vector<Complex> dx{{0.7, 0.1}}, dphi{{0.2}}, dz{{-0.3}}, dkz{{0.25}};
  const Complex e0 = axial_phase(0, Complex{0.4}, Complex{0.3}, Complex{0.5});
  const Complex e1 = axial_phase(1, Complex{0.4}, Complex{0.3}, Complex{0.5});
  const Result<std::vector<Complex>> d0 =
      PolarTranslationResidual::create({0}, arguments, false)->pushforward(dx, dphi, dz, dkz);
  const Result<std::vector<Complex>> d1 =
      PolarTranslationResidual::create({1}, arguments, false)->pushforward(dx, dphi, dz, dkz);
  ASSERT_TRUE(d0.ok() && d1.ok());
  const Complex i{0.0, 1.0};
  // For order 0, Z'(0) = -J_1(0) = 0 removes the dx term. Z = 1 then leaves e0 i (0 * 0.2 +
  // (-0.3)(0.5) + 0.3 * 0.25) = e0 i (-0.075).
  EXPECT_LE(abs((*d0)[0] - e0 * i * (-0.3 * 0.5 + 0.3 * 0.25)), 1e-16);
  // For order 1, J_1(0) = 0 removes the phase term, leaving dx times 1/2 times e1.
  EXPECT_LE(abs((*d1)[0] - Complex{0.7, 0.1} * 0.5 * e1), 1e-16);
  // The singular coefficient at zero fails with the radial function's error.
  const Result<std::vector<Complex>> s =
      PolarTranslationResidual::create({1}, arguments, true)->pushforward(dx, dphi, dz, dkz);
  EXPECT_EQ(s.error().text(), "outgoing cylindrical waves are singular at zero");
}

TEST(PolarTranslationArray, ZeroCotangentStillEvaluatesItsElement) {
  Inputs in = random_inputs(6, 2);
  in.arguments[0][4] = Complex{};  // the singular coefficient is undefined here
  const std::vector<Complex> zeros(6, Complex{});
  const Result<PolarTranslationResidual> singular = record(in, true);
  // Even with an all-zero cotangent, the singular record evaluates element 4 and returns
  // cylindrical_jet's own error there instead of skipping zero-weighted elements.
  const Result<Arguments> failed = singular->pullback(zeros);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), cylindrical_jet(in.orders[4], Complex{}, in.arguments[1][4], in.arguments[2][4],
                                            in.arguments[3][4], true)
                                .error());
  // The regular function is finite at zero, so the same zero cotangent gives exactly zero
  // gradients.
  const Result<Arguments> regular = record(in, false)->pullback(zeros);
  ASSERT_TRUE(regular.ok());
  for (const auto& gradient : *regular)
    for (const Complex& g : gradient) EXPECT_TRUE(same_bits(g, Complex{}));
}

TEST(PolarTranslationArray, ThreadCountAndThresholdsChangeNoBit) {
  for (const bool singular : {false, true}) {
    const std::size_t threshold = singular ? singular_parallel_threshold : regular_parallel_threshold;
    // Taking n 40 above the threshold lets the full call use the pool when four threads are
    // requested.
    const std::size_t n = threshold + 40;
    const Inputs in = random_inputs(n, 17);
    Arguments t;
    for (std::size_t a = 0; a < 4; ++a) t[a] = random_vector(n, 40 + a);
    const std::vector<Complex> c = random_vector(n, 50);
    std::vector<Complex> values[2], tangents[2];
    Arguments gradients[2];
    for (const std::size_t threads : {1, 4}) {
      // The thread request lasts for this iteration only. k is 0 for one thread and 1 for four.
      ScopedRequest request(threads);
      const std::size_t k = threads == 1 ? 0 : 1;
      Result<PolarTranslationArray> got = polar_translation_array(in.orders, in.arguments, singular);
      ASSERT_TRUE(got.ok());
      values[k] = got->values;
      tangents[k] = *got->residual.pushforward(t[0], t[1], t[2], t[3]);
      gradients[k] = *got->residual.pullback(c);
      // Across the threshold: the prefix of threshold - 1 elements runs on the
      // calling thread, the threshold itself on the pool.
      for (const std::size_t m : {threshold - 1, threshold, derivative_parallel_threshold - 1}) {
        Inputs prefix;
        prefix.orders.assign(in.orders.begin(), in.orders.begin() + m);
        for (std::size_t a = 0; a < 4; ++a)
          prefix.arguments[a].assign(in.arguments[a].begin(), in.arguments[a].begin() + m);
        // Each prefix's values and pushforward must equal the first m entries of the full call, so
        // where serial and pooled evaluation split changes no bit.
        Result<PolarTranslationArray> part = polar_translation_array(prefix.orders, prefix.arguments, singular);
        ASSERT_TRUE(part.ok());
        EXPECT_TRUE(same_bits(part->values, std::vector<Complex>(got->values.begin(), got->values.begin() + m)))
            << m;
        std::array<std::span<const Complex>, 4> tp;
        for (std::size_t a = 0; a < 4; ++a) tp[a] = std::span<const Complex>(t[a]).first(m);
        const std::vector<Complex> dm = *part->residual.pushforward(tp[0], tp[1], tp[2], tp[3]);
        EXPECT_TRUE(same_bits(dm, std::vector<Complex>(tangents[k].begin(), tangents[k].begin() + m))) << m;
      }
    }
    EXPECT_TRUE(same_bits(values[0], values[1]));
    EXPECT_TRUE(same_bits(tangents[0], tangents[1]));
    for (std::size_t a = 0; a < 4; ++a) EXPECT_TRUE(same_bits(gradients[0][a], gradients[1][a]));
    // Scalar inputs: summed gradients equal on both paths.
    const Inputs shared = random_inputs(n, 19, {true, false, true, true, true});
    Arguments summed[2];
    for (const std::size_t threads : {1, 4}) {
      ScopedRequest request(threads);
      summed[threads == 1 ? 0 : 1] = *record(shared, singular)->pullback(c);
    }
    for (std::size_t a = 0; a < 4; ++a) EXPECT_TRUE(same_bits(summed[0][a], summed[1][a]));
  }
}

TEST(PolarTranslationArray, PoolReportsTheLowestFailingElement) {
  const std::size_t n = 1000;
  Inputs in = random_inputs(n, 23);
  // Three elements fail: 130 overflows, 700 is singular at zero and 900 has a NaN phi. Whatever
  // element a worker reaches first, the reported error must be element 130's for both thread
  // counts.
  in.arguments[0][700] = Complex{};            // singular at zero
  in.arguments[1][900] = Complex{nan, 0.0};    // non-finite argument
  in.arguments[0][130] = Complex{0.0, -800.0};  // overflows
  // The reference error is computed with singular set, matching the array call below.
  const Result<Complex> lowest =
      cylindrical_jet(in.orders[130], in.arguments[0][130], in.arguments[1][130], in.arguments[2][130],
                      in.arguments[3][130], true);
  ASSERT_FALSE(lowest.ok());
  for (const std::size_t threads : {1, 4}) {
    ScopedRequest request(threads);
    const Result<PolarTranslationArray> got = polar_translation_array(in.orders, in.arguments, true);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), lowest.error()) << threads;
  }
}

}  // namespace
}  // namespace quorix_core::cw::polar
