/*
 * Tests plane-wave field evaluation and its derivatives. Field values are checked against a
 * long-double sum of polarized plane waves, and phases against exp(i k·r). The tests also cover
 * error kinds and messages, pushforwards against central differences, and pullbacks as adjoints of
 * the pushforward. Further cases compare point-block and wave-block pullbacks, fixed wavevectors,
 * waves on the axis, empty point sets and different thread counts. The usual flow builds a seeded
 * random Problem, calls run to get a FieldValue, and passes tangents to its residual's pushforward
 * or cotangents to its pullback. Bitwise checks use memcmp through same_bits.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "pw/field.hpp"
#include "pw/pw_test_util.hpp"
#include "threads/support.hpp"

namespace quorix_core::pw::field {
namespace {

using quorix_core::testing::ScopedRequest;
using test::Cx;
using test::cx;
using test::from_cx;
using test::near;
using test::Random;

// NaN and infinity are only used to build invalid inputs and cotangents in the failure cases.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Inputs of one field call. Without coefficients the result has one column per wave; with them it
// has a single weighted column. Either way it has three rows per point.
struct Problem {
  std::vector<Vector> vectors;
  std::vector<std::uint8_t> polarizations;
  std::vector<Position> points;
  std::optional<std::vector<Complex>> coefficients;
  bool helicity = true;
  bool fixed_vectors = false;
};

// Draws every wave first, then every point, then the weights, so the weights are the last draws.
// Seed parity picks the helicity: seed 2 gives true and seed 3 gives false.
Problem random_problem(std::size_t points, std::size_t waves, bool weighted, unsigned seed) {
  Random random(seed);
  Problem p;
  for (std::size_t j = 0; j < waves; ++j) {
    p.vectors.push_back(random.wavevector(0.2));
    // Labels alternate 0, 1, 0, ...; a label of 2 is rejected with polarization::label_text in the
    // failure tests.
    p.polarizations.push_back(static_cast<std::uint8_t>(j % 2));
  }
  for (std::size_t i = 0; i < points; ++i)
    p.points.push_back({random.real(-2, 2), random.real(-2, 2), random.real(-2, 2)});
  if (weighted) {
    p.coefficients.emplace();
    for (std::size_t j = 0; j < waves; ++j) p.coefficients->push_back(random.complex());
  }
  p.helicity = seed % 2 == 0;
  return p;
}

// Forwards every Problem field to field in declaration order, so fixed_vectors reaches the
// residual that pushforward and pullback use.
Result<FieldValue> run(const Problem& p) {
  return field(p.vectors, p.polarizations, p.points, p.coefficients, p.helicity, p.fixed_vectors);
}

// A tangent of every input of a problem.
struct Tangent {
  // Left empty when the problem has no coefficients, because the failure cases show a residual
  // without weights rejects a non-empty weight tangent.
  std::vector<Complex> weights;
  std::vector<Position> points;
  std::vector<Vector> vectors;
};

// Builds one weight per wave only when coefficients exist, one real 3-vector per point and one
// complex 3-vector per wave, so the sizes match what pushforward accepts.
Tangent random_tangent(const Problem& p, unsigned seed) {
  Random random(seed);
  Tangent t;
  if (p.coefficients)
    for (std::size_t j = 0; j < p.vectors.size(); ++j) t.weights.push_back(random.complex());
  for (std::size_t i = 0; i < p.points.size(); ++i) t.points.push_back({random.real(), random.real(), random.real()});
  for (std::size_t j = 0; j < p.vectors.size(); ++j) t.vectors.push_back(random.vector());
  return t;
}

// Takes the problem by value and returns it shifted by h times the tangent. Calling it with +h and
// -h gives the two ends of a central difference. Unweighted problems have no tangent weights, so
// the first loop does nothing.
Problem moved(Problem p, const Tangent& t, double h) {
  if (p.coefficients)
    for (std::size_t j = 0; j < t.weights.size(); ++j) (*p.coefficients)[j] += t.weights[j] * h;
  for (std::size_t i = 0; i < p.points.size(); ++i)
    for (int a = 0; a < 3; ++a) p.points[i][a] += t.points[i][a] * h;
  for (std::size_t j = 0; j < p.vectors.size(); ++j) p.vectors[j] = test::add(p.vectors[j], t.vectors[j], h);
  return p;
}

// Starts from a zeros matrix and overwrites all m.size() entries in storage order, so equal seeds
// and shapes give identical matrices.
Matrix random_matrix(std::size_t rows, std::size_t cols, unsigned seed) {
  Random random(seed);
  Matrix m = *numerics::memory::zeros(rows, cols);
  for (std::size_t k = 0; k < m.size(); ++k) m.data()[k] = random.complex();
  return m;
}

// Stricter than ==: the shapes must agree and then the raw bytes of a.size() contiguous entries,
// so signed zeros and NaN bit patterns count.
bool same_bits(const Matrix& a, const Matrix& b) {
  return a.rows() == b.rows() && a.cols() == b.cols() &&
         std::memcmp(a.data(), b.data(), a.size() * sizeof(Complex)) == 0;
}

// Byte comparison for vectors of plain values; a size mismatch returns false before memcmp runs.
template <class T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

// Re <G, J t> against sum Re <gradient, tangent>, relative to the terms' size.
void expect_adjoint(const Matrix& g, const Matrix& jt, const FieldGradient& grad, const Tangent& t) {
  // The left side is Re<G, J t> and the right side is the sum over inputs of Re<gradient,
  // tangent>. scale sums |term| instead of |lhs|, so cancellation in lhs does not shrink the
  // tolerance below the size of the terms.
  long double lhs = 0, rhs = 0, scale = 0;
  for (std::size_t k = 0; k < g.size(); ++k) {
    const Cx term = std::conj(cx(g.data()[k])) * cx(jt.data()[k]);
    lhs += term.real();
    scale += std::abs(term);
  }
  // Weight and vector gradients are complex, so their pairing with the tangent takes the real part
  // of conj(gradient) times tangent.
  for (std::size_t j = 0; j < grad.weights.size(); ++j)
    rhs += (std::conj(cx(grad.weights[j])) * cx(t.weights[j])).real();
  // Point gradients and tangents are real, so their pairing is a plain dot product, carried in
  // long double.
  for (std::size_t i = 0; i < grad.points.size(); ++i)
    for (int a = 0; a < 3; ++a) rhs += static_cast<long double>(grad.points[i][a]) * t.points[i][a];
  for (std::size_t j = 0; j < grad.vectors.size(); ++j)
    for (int a = 0; a < 3; ++a) rhs += (std::conj(cx(grad.vectors[j][a])) * cx(t.vectors[j][a])).real();
  // The tolerance is 1e-12 times the summed term magnitudes.
  EXPECT_NEAR(static_cast<double>(lhs), static_cast<double>(rhs), 1e-12 * static_cast<double>(scale));
}

TEST(PlaneField, ValuesMatchTheSumOfPlaneWaves) {
  for (bool weighted : {true, false}) {
    // Seeds 2 and 3 exercise both helicities. With 7 points the value has 21 rows, and it has 1 or
    // 5 columns.
    const Problem p = random_problem(7, 5, weighted, weighted ? 2 : 3);
    Result<FieldValue> f = run(p);
    ASSERT_TRUE(f.ok());
    ASSERT_EQ(f->value.rows(), 21u);
    ASSERT_EQ(f->value.cols(), weighted ? 1u : 5u);
    for (std::size_t i = 0; i < p.points.size(); ++i) {
      Cx sums[3] = {};
      for (std::size_t j = 0; j < p.vectors.size(); ++j) {
        const Vector e = *polarization::polarization(p.vectors[j], p.polarizations[j], p.helicity);
        const Position& r = p.points[i];
        const Cx kr = cx(p.vectors[j][0]) * (long double)r[0] + cx(p.vectors[j][1]) * (long double)r[1] +
                      cx(p.vectors[j][2]) * (long double)r[2];
        const Cx phi = std::exp(Cx{0.0L, 1.0L} * kr);
        for (int a = 0; a < 3; ++a) {
          // The unweighted reference uses weight 1, so each entry is e_j,a times the phase and
          // sits in column j at row 3i+a.
          const Cx term = cx(e[a]) * phi * (weighted ? cx((*p.coefficients)[j]) : Cx{1.0L});
          if (weighted) {
            sums[a] += term;
          } else {
            EXPECT_TRUE(near(f->value(3 * i + a, j), from_cx(term), 1e-14));
          }
        }
      }
      if (weighted) {
        // The weighted column holds the wave sum, so its tolerance is looser than the per-entry
        // check above.
        for (int a = 0; a < 3; ++a) EXPECT_TRUE(near(f->value(3 * i + a, 0), from_cx(sums[a]), 1e-13));
      }
    }
  }
  // Bitwise: the weight times the phase first, then times each component,
  // summed from zero in wave order; the operator's entries e_j,a phi_ij.
  const Problem p = random_problem(4, 6, true, 5);
  // The same problem without weights gives the operator form, whose entries are compared exactly
  // below.
  Problem op_p = p;
  op_p.coefficients.reset();
  const Matrix sum_value = std::move(run(p)->value), op_value = std::move(run(op_p)->value);
  for (std::size_t i = 0; i < p.points.size(); ++i) {
    Complex sums[3] = {};
    for (std::size_t j = 0; j < p.vectors.size(); ++j) {
      const Vector e = *polarization::polarization(p.vectors[j], p.polarizations[j], p.helicity);
      const Complex phi = *translate(p.vectors[j], p.points[i]);
      for (int a = 0; a < 3; ++a) {
        sums[a] += e[a] * ((*p.coefficients)[j] * phi);
        EXPECT_EQ(op_value(3 * i + a, j), e[a] * phi);
      }
    }
    for (int a = 0; a < 3; ++a) EXPECT_EQ(sum_value(3 * i + a, 0), sums[a]);
  }
  // One wave of weight 1 at one point is the operator's column.
  Problem one = random_problem(1, 1, true, 4);
  // A weight of exactly 1 makes weight times phase exact, so the weighted column must equal the
  // operator column bit for bit.
  one.coefficients = std::vector<Complex>{Complex{1.0}};
  Problem op = one;
  op.coefficients.reset();
  const Matrix a = std::move(run(one)->value), b = std::move(run(op)->value);
  for (int r = 0; r < 3; ++r) EXPECT_EQ(a(r, 0), b(r, 0));
}

TEST(PlaneField, PhasesAndTranslationsMatchExp) {
  Random random(9);
  std::vector<Position> points;
  std::vector<Vector> vectors;
  for (int i = 0; i < 6; ++i) points.push_back({random.real(-3, 3), random.real(-3, 3), random.real(-3, 3)});
  for (int j = 0; j < 4; ++j) vectors.push_back(random.wavevector(0.5));
  // phases returns a points-by-waves matrix. translate must reproduce each entry exactly, not just
  // closely.
  Result<PhasesValue> ph = phases(points, vectors);
  ASSERT_TRUE(ph.ok());
  for (std::size_t i = 0; i < points.size(); ++i) {
    for (std::size_t j = 0; j < vectors.size(); ++j) {
      const Cx kr = cx(vectors[j][0]) * (long double)points[i][0] + cx(vectors[j][1]) * (long double)points[i][1] +
                    cx(vectors[j][2]) * (long double)points[i][2];
      EXPECT_TRUE(near(ph->value(i, j), from_cx(std::exp(Cx{0.0L, 1.0L} * kr)), 1e-14));
      EXPECT_EQ(*translate(vectors[j], points[i]), ph->value(i, j));
    }
  }
  // Bitwise exp(-B) (cos A + i sin A), both dot products summed x, y, z.
  for (const Vector& k : vectors) {
    const Position& r = points[1];
    // a is Re k·r and b is Im k·r, each summed x, y, z in the order the bitwise check requires.
    const double a = k[0].re * r[0] + k[1].re * r[1] + k[2].re * r[2];
    const double b = k[0].im * r[0] + k[1].im * r[1] + k[2].im * r[2];
    EXPECT_EQ(*translate(k, r), (Complex{std::exp(-b) * std::cos(a), std::exp(-b) * std::sin(a)}));
  }
  // A positive imaginary part damps along its direction; a strong one underflows to 0.
  const Vector damped{Complex{}, Complex{0.0, 2.0}, Complex{1.0}};
  EXPECT_NEAR(test::modulus(*translate(damped, {0.0, 1.5, 0.3})), std::exp(-3.0), 1e-15);
  // Im k·r = 800, and exp(-800) is below the smallest double, so the result is exactly zero and
  // not an error.
  EXPECT_EQ(*translate({Complex{0.0, 800.0}, Complex{}, Complex{}}, {1.0, 0.0, 0.0}), Complex{});
}

TEST(PlaneField, FailuresCarryTheirKindsAndTexts) {
  const Problem good = random_problem(3, 2, true, 6);
  Result<FieldValue> weighted = run(good);
  ASSERT_TRUE(weighted.ok());
  // rec is the weighted residual; op, built from the same problem without weights, is the operator
  // residual; ph comes from phases on the same points and waves.
  const FieldResidual& rec = weighted->residual;
  Problem op_problem = good;
  op_problem.coefficients.reset();
  const FieldResidual op = std::move(run(op_problem)->residual);
  const PhasesResidual ph = std::move(phases(good.points, good.vectors)->residual);
  const Tangent t = random_tangent(good, 1);

  // Copies the valid problem, applies one edit and returns the error from run, so each case
  // changes a single input.
  auto with = [&](std::function<void(Problem&)> edit) {
    Problem p = good;
    edit(p);
    return test::error_of(run(p));
  };
  // At r = (0, 0, 1), Im k·r = -800, and exp(800) overflows, which turns into ErrorKind::NonFinite
  // rather than Invalid.
  const Vector far_damped{Complex{}, Complex{}, Complex{0.0, -800.0}};
  // The good problem has 3 points, so the weighted value is 9 by 1 and the operator value is 9 by
  // 2. Each matrix here matches one of these shapes, and g_nan carries a NaN in an otherwise valid
  // weighted shape.
  const Matrix g_weighted = random_matrix(9, 1, 2), g_op_shape = random_matrix(9, 2, 3);
  Matrix g_nan = random_matrix(9, 1, 4);
  g_nan(4, 0).im = nan;

  struct Case {
    const char* name;
    std::function<Error()> run;
    ErrorKind kind;
    const char* text;
  };
  const Case cases[] = {
      {"translate infinite coordinate", [&] { return test::error_of(translate(good.vectors[0], {0.0, inf, 0.0})); },
       ErrorKind::Invalid, translate_arguments_text},
      {"translate nan wavevector", [&] { return test::error_of(translate({Complex{nan}, Complex{}, Complex{}}, {})); },
       ErrorKind::Invalid, translate_arguments_text},
      {"translate far from the origin", [&] { return test::error_of(translate(far_damped, {0.0, 0.0, 1.0})); },
       ErrorKind::NonFinite, translate_overflow_text},
      {"field without waves",
       [&] {
         // Waves and labels are cleared together so the only fault is having no waves.
         return with([](Problem& p) {
           p.vectors.clear();
           p.polarizations.clear();
         });
       },
       ErrorKind::Invalid, field_arguments_text},
      {"field polarization count", [&] { return with([](Problem& p) { p.polarizations.pop_back(); }); },
       ErrorKind::Invalid, field_arguments_text},
      {"field nan point", [&] { return with([](Problem& p) { p.points[2][1] = nan; }); }, ErrorKind::Invalid,
       field_arguments_text},
      {"field weight count", [&] { return with([](Problem& p) { p.coefficients->push_back(Complex{}); }); },
       ErrorKind::Invalid, field_arguments_text},
      {"field nan weight", [&] { return with([](Problem& p) { (*p.coefficients)[1].im = nan; }); }, ErrorKind::Invalid,
       field_arguments_text},
      {"field polarization byte 2", [&] { return with([](Problem& p) { p.polarizations[1] = 2; }); },
       ErrorKind::Invalid, polarization::label_text},
      {"field null wavevector",
       [&] { return with([](Problem& p) { p.vectors[0] = {Complex{1.0}, Complex{}, Complex{0.0, 1.0}}; }); },
       ErrorKind::Invalid, polarization::null_norm_text},
      {"field overflow",
       [&] {
         return with([&](Problem& p) {
           // The third component's imaginary part -800 at the point (0, 0, 1) makes exp(-Im k·r)
           // overflow inside field.
           p.vectors[0] = {Complex{0.1}, Complex{}, Complex{1.0, -800.0}};
           p.points[0] = {0.0, 0.0, 1.0};
         });
       },
       ErrorKind::NonFinite, field_overflow_text},
      {"phases without waves", [&] { return test::error_of(phases(good.points, {})); }, ErrorKind::Invalid,
       phases_arguments_text},
      {"phases nan wavevector",
       [&] { return test::error_of(phases(good.points, {{Complex{}, Complex{0.0, nan}, Complex{}}})); },
       ErrorKind::Invalid, phases_arguments_text},
      {"phases nan point", [&] { return test::error_of(phases({{0.0, nan, 0.0}}, good.vectors)); }, ErrorKind::Invalid,
       phases_arguments_text},
      {"phases overflow", [&] { return test::error_of(phases({{0.0, 0.0, 1.0}}, {far_damped})); }, ErrorKind::NonFinite,
       phases_overflow_text},
      {"tangent weight count", [&] { return test::error_of(rec.pushforward({}, t.points, t.vectors)); },
       ErrorKind::Invalid, field_tangents_text},
      {"operator given a weight tangent",
       [&] { return test::error_of(op.pushforward(std::vector<Complex>{Complex{}, Complex{}}, t.points, t.vectors)); },
       ErrorKind::Invalid, field_tangents_text},
      {"tangent point count",
       [&] { return test::error_of(rec.pushforward(t.weights, std::span(t.points).first(2), t.vectors)); },
       ErrorKind::Invalid, field_tangents_text},
      {"tangent nan wavevector",
       [&] {
         // Only one component of one vector tangent is NaN; the counts stay valid.
         std::vector<Vector> dk = t.vectors;
         dk[1][2].re = nan;
         return test::error_of(rec.pushforward(t.weights, t.points, dk));
       },
       ErrorKind::Invalid, field_tangents_text},
      {"tangent overflow",
       [&] {
         // k.dr = 3e308 overflows.
         const FieldValue one = *field({{Complex{1.0}, Complex{1.0}, Complex{1.0}}}, {1}, {{1.0, 1.0, 1.0}},
                                       std::vector<Complex>{Complex{1.0}}, true, false);
         // The weight and vector tangents are zero, so only the point tangent feeds the
         // overflowing product.
         return test::error_of(one.residual.pushforward(std::vector<Complex>{Complex{}},
                                                        std::vector<Position>{{1e308, 1e308, 1e308}},
                                                        std::vector<Vector>{Vector{}}));
       },
       ErrorKind::NonFinite, field_tangent_overflow_text},
      {"cotangent of the operator's shape", [&] { return test::error_of(rec.pullback(g_op_shape)); },
       ErrorKind::Invalid, field_cotangent_text},
      {"cotangent rows", [&] { return test::error_of(op.pullback(g_weighted)); }, ErrorKind::Invalid,
       field_cotangent_text},
      {"nan cotangent", [&] { return test::error_of(rec.pullback(g_nan)); }, ErrorKind::Invalid, field_cotangent_text},
      {"phase tangent count", [&] { return test::error_of(ph.pushforward(t.points, std::span(t.vectors).first(1))); },
       ErrorKind::Invalid, phase_tangents_text},
      {"phase tangent nan point",
       [&] {
         // An infinite component is rejected under the same text as a NaN.
         std::vector<Position> dr = t.points;
         dr[1][0] = inf;
         return test::error_of(ph.pushforward(dr, t.vectors));
       },
       ErrorKind::Invalid, phase_tangents_text},
      {"phase cotangent shape", [&] { return test::error_of(ph.pullback(random_matrix(2, 3, 1))); }, ErrorKind::Invalid,
       phase_cotangent_text},
      {"phase cotangent nan",
       [&] {
         Matrix g = random_matrix(3, 2, 1);
         g(2, 1).re = nan;
         return test::error_of(ph.pullback(g));
       },
       ErrorKind::Invalid, phase_cotangent_text},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE labels any failure with the case name, since all cases share one loop.
    SCOPED_TRACE(c.name);
    const Error error = c.run();
    EXPECT_EQ(error.kind(), c.kind);
    EXPECT_EQ(error.message(), c.text);
  }
}

TEST(PlaneField, PushforwardMatchesCentralDifferences) {
  // With h = 1e-6 the central difference has error of order h squared, which fits under the 1e-8
  // tolerance.
  const double h = 1e-6;
  for (bool weighted : {true, false}) {
    // Seeds 21 and 22 cover both helicities, and the tangent seeds differ from the problem seeds.
    for (unsigned seed : {21u, 22u}) {
      const Problem p = random_problem(5, 4, weighted, seed);
      const Tangent t = random_tangent(p, seed + 100);
      Result<FieldValue> f = run(p);
      ASSERT_TRUE(f.ok());
      Result<Matrix> jt = f->residual.pushforward(t.weights, t.points, t.vectors);
      ASSERT_TRUE(jt.ok());
      // Both shifted problems keep the original labels and helicity, so the difference isolates
      // the tangent direction.
      const Matrix up = std::move(run(moved(p, t, h))->value), down = std::move(run(moved(p, t, -h))->value);
      for (std::size_t r = 0; r < up.rows(); ++r)
        for (std::size_t c = 0; c < up.cols(); ++c)
          EXPECT_TRUE(near((*jt)(r, c), (up(r, c) - down(r, c)) / (2 * h), 1e-8)) << r << " " << c;
    }
  }
}

TEST(PlaneField, PullbackIsTheAdjointOfThePushforward) {
  for (bool weighted : {true, false}) {
    // Points in blocks (P > W), waves in blocks (W >= P).
    for (auto [points, waves] : {std::pair{9, 4}, std::pair{4, 9}, std::pair{6, 6}}) {
      // The seeds depend on the point count, so each size pair uses a different problem.
      const Problem p = random_problem(points, waves, weighted, 30 + points);
      const Tangent t = random_tangent(p, 40 + points);
      Result<FieldValue> f = run(p);
      ASSERT_TRUE(f.ok());
      const Matrix jt = *f->residual.pushforward(t.weights, t.points, t.vectors);
      const Matrix g = random_matrix(jt.rows(), jt.cols(), 50 + points);
      Result<FieldGradient> grad = f->residual.pullback(g);
      ASSERT_TRUE(grad.ok());
      // The operator form has no weights, so its weight gradient is empty.
      EXPECT_EQ(grad->weights.size(), weighted ? p.vectors.size() : 0u);
      expect_adjoint(g, jt, *grad, t);
    }
  }
}

TEST(PlaneField, PointBlocksAndWaveBlocksGiveTheSameGradients) {
  for (bool weighted : {true, false}) {
    for (auto [points, waves] : {std::pair{100, 40}, std::pair{40, 40}}) {
      const Problem p = random_problem(points, waves, weighted, 60 + waves);
      Result<FieldValue> f = run(p);
      ASSERT_TRUE(f.ok());
      const Matrix g = random_matrix(f->value.rows(), f->value.cols(), 61);
      // Split forces one blocking; the default pullback picks one by shape.
      const FieldGradient by_points = *f->residual.pullback(g, Split::points);
      const FieldGradient by_waves = *f->residual.pullback(g, Split::waves);
      const FieldGradient chosen = *f->residual.pullback(g);
      // 100 x 40 takes the point blocks, 40 x 40 the wave blocks.
      const FieldGradient& expected = points > waves ? by_points : by_waves;
      // The default must match the forced split it chooses bit for bit.
      EXPECT_TRUE(same_bits(chosen.points, expected.points));
      EXPECT_TRUE(same_bits(chosen.vectors, expected.vectors));
      for (std::size_t i = 0; i < by_points.points.size(); ++i)
        for (int a = 0; a < 3; ++a) EXPECT_NEAR(by_points.points[i][a], by_waves.points[i][a], 1e-12 * waves);
      for (std::size_t j = 0; j < by_points.vectors.size(); ++j) {
        EXPECT_TRUE(near(by_points.vectors[j], by_waves.vectors[j], 1e-12 * points));
        if (weighted) {
          EXPECT_TRUE(near(by_points.weights[j], by_waves.weights[j], 1e-12 * points));
        }
      }
    }
  }
}

TEST(PlaneField, FixedVectorsHoldTheWavevectorsConstant) {
  for (bool weighted : {true, false}) {
    Problem p = random_problem(6, 5, weighted, 70);
    const Tangent t = random_tangent(p, 71);
    // Recorded before the problem is edited, so it keeps the original wave 2, which is used again
    // below.
    const FieldResidual free = std::move(run(p)->residual);
    p.fixed_vectors = true;
    // A wave on the axis: the fixed record never evaluates its derivative.
    p.vectors[2] = {Complex{}, Complex{}, Complex{1.3, 0.1}};
    Problem free_axis = p;
    free_axis.fixed_vectors = false;
    const FieldResidual fixed = std::move(run(p)->residual);
    const FieldResidual free_on_axis = std::move(run(free_axis)->residual);

    Tangent still = t;
    // Zero vector tangents, keeping the weight and point tangents.
    for (Vector& dk : still.vectors) dk = Vector{};
    const Matrix moving = *fixed.pushforward(t.weights, t.points, t.vectors);
    // With fixed vectors the vector tangent has no effect, so moving and zero vector tangents give
    // identical bits. A free record with zero vector tangent on the same axis wave matches as
    // well.
    EXPECT_TRUE(same_bits(moving, *fixed.pushforward(still.weights, still.points, still.vectors)));
    EXPECT_TRUE(same_bits(moving, *free_on_axis.pushforward(still.weights, still.points, still.vectors)));
    // Checked but ignored.
    Tangent bad = t;
    // An infinite vector tangent still fails, and so does a count of 4 for 5 waves.
    bad.vectors[0][0].im = inf;
    EXPECT_EQ(test::error_of(fixed.pushforward(bad.weights, bad.points, bad.vectors)).message(), field_tangents_text);
    EXPECT_EQ(test::error_of(fixed.pushforward(t.weights, t.points, std::span(t.vectors).first(4))).message(),
              field_tangents_text);

    const Matrix g = random_matrix(moving.rows(), moving.cols(), 72);
    for (Split split : {Split::points, Split::waves}) {
      Result<FieldGradient> grad = fixed.pullback(g, split);
      ASSERT_TRUE(grad.ok());
      // The fixed record reports zero wavevector gradients under both splits, while the free one
      // fails on the axis wave.
      for (const Vector& v : grad->vectors) EXPECT_EQ(v, Vector{});
      EXPECT_EQ(test::error_of(free_on_axis.pullback(g, split)).message(), polarization::axis_derivative_text);
    }
    // Off the axis the point and weight gradients agree with a free record.
    Problem off = p;
    // Restores the original off-axis wave 2 while keeping fixed_vectors true, so only the vector
    // gradient should differ from the free record.
    off.vectors[2] = free.vectors()[2];
    const FieldGradient fixed_off = *run(off)->residual.pullback(g);
    const FieldGradient free_off = *free.pullback(g);
    EXPECT_TRUE(same_bits(fixed_off.points, free_off.points));
    EXPECT_TRUE(same_bits(fixed_off.weights, free_off.weights));
  }
}

TEST(PlaneField, AxisWavesDifferentiateOnlyWithoutDirectionChange) {
  Problem p = random_problem(3, 2, true, 80);
  // Wave 0 lies on the z axis; a zero direction tangent for it lets the pushforward succeed.
  p.vectors[0] = {Complex{}, Complex{}, Complex{1.1, 0.05}};
  const FieldResidual rec = std::move(run(p)->residual);
  Tangent t = random_tangent(p, 81);
  t.vectors[0] = Vector{};
  Result<Matrix> jt = rec.pushforward(t.weights, t.points, t.vectors);
  ASSERT_TRUE(jt.ok());
  // Still the derivative: central differences with the axis wave fixed.
  const double h = 1e-6;
  // moved leaves wave 0 unchanged because its tangent is zero, so the differences match the
  // computed pushforward.
  const Matrix up = std::move(run(moved(p, t, h))->value), down = std::move(run(moved(p, t, -h))->value);
  for (std::size_t r = 0; r < up.rows(); ++r) EXPECT_TRUE(near((*jt)(r, 0), (up(r, 0) - down(r, 0)) / (2 * h), 1e-8));

  t.vectors[0][2] = Complex{0.1};  // along the axis: still a direction derivative
  EXPECT_EQ(test::error_of(rec.pushforward(t.weights, t.points, t.vectors)).message(),
            polarization::axis_derivative_text);
  // 3 points and a weighted problem give a 9 by 1 cotangent. The pullback fails on the axis wave
  // under both splits.
  const Matrix g = random_matrix(9, 1, 82);
  for (Split split : {Split::points, Split::waves})
    EXPECT_EQ(test::error_of(rec.pullback(g, split)).message(), polarization::axis_derivative_text);
}

TEST(PlaneField, NoPointsGiveEmptyValuesAfterCheckingTheWaves) {
  for (bool weighted : {true, false}) {
    Problem p = random_problem(0, 3, weighted, 90);
    // An axis wave is allowed when there are no points, because nothing differentiates it.
    p.vectors[1] = {Complex{}, Complex{}, Complex{2.0}};  // on the axis
    Result<FieldValue> f = run(p);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f->value.rows(), 0u);
    // With no points, rows are zero but columns still follow the weighting: 1 or 3.
    EXPECT_EQ(f->value.cols(), weighted ? 1u : 3u);
    const Tangent t = random_tangent(p, 91);
    Result<Matrix> jt = f->residual.pushforward(t.weights, t.points, t.vectors);
    ASSERT_TRUE(jt.ok());
    EXPECT_EQ(jt->rows(), 0u);
    EXPECT_EQ(jt->cols(), weighted ? 1u : 3u);
    // The empty value serves as a zero-row cotangent. The weight and vector gradients come back as
    // zero vectors of full length, and the point gradient is empty.
    Result<FieldGradient> grad = f->residual.pullback(f->value);
    ASSERT_TRUE(grad.ok());
    EXPECT_TRUE(grad->points.empty());
    EXPECT_EQ(grad->weights, std::vector<Complex>(weighted ? 3 : 0));
    EXPECT_EQ(grad->vectors, std::vector<Vector>(3));

    Problem bad = p;
    // The waves are still validated with no points: a label of 2 and an all-zero vector both fail.
    bad.polarizations[2] = 2;
    EXPECT_EQ(test::error_of(run(bad)).message(), polarization::label_text);
    bad = p;
    bad.vectors[0] = {Complex{}, Complex{}, Complex{}};
    EXPECT_EQ(test::error_of(run(bad)).message(), polarization::null_norm_text);
  }
  // phases with no points and one wave gives a 0 by 1 value and one zero vector gradient.
  Result<PhasesValue> ph = phases({}, {{Complex{1.0}, Complex{}, Complex{}}});
  ASSERT_TRUE(ph.ok());
  EXPECT_EQ(ph->value.rows(), 0u);
  EXPECT_EQ(ph->value.cols(), 1u);
  Result<PhasesGradient> grad = ph->residual.pullback(ph->value);
  ASSERT_TRUE(grad.ok());
  EXPECT_EQ(grad->vectors, std::vector<Vector>(1));
}

TEST(PlanePhases, PullbackEqualsItsClosedForms) {
  // Waves in blocks (P < W) and points in blocks (P >= W), with several blocks.
  for (auto [points, waves] : {std::pair{5, 70}, std::pair{70, 5}, std::pair{33, 33}}) {
    Random random(100 + points);
    std::vector<Position> r;
    std::vector<Vector> k;
    for (int i = 0; i < points; ++i) r.push_back({random.real(-2, 2), random.real(-2, 2), random.real(-2, 2)});
    for (int j = 0; j < waves; ++j) k.push_back(random.wavevector(0.3));
    const PhasesResidual rec = std::move(phases(r, k)->residual);
    // q is a random points-by-waves cotangent covering every phase entry.
    const Matrix q = random_matrix(points, waves, 101);
    Result<PhasesGradient> grad = rec.pullback(q);
    ASSERT_TRUE(grad.ok());
    for (int i = 0; i < points; ++i) {
      for (int a = 0; a < 3; ++a) {
        long double sum = 0;
        for (int j = 0; j < waves; ++j) {
          // w = conj(phase) times cotangent. The point gradient is the sum over waves of
          // Im(conj(k_a) w), written out as k.re*w.im - k.im*w.re.
          const Cx w = std::conj(cx(*translate(k[j], r[i]))) * cx(q(i, j));
          sum += (long double)k[j][a].re * w.imag() - (long double)k[j][a].im * w.real();
        }
        EXPECT_NEAR(grad->points[i][a], static_cast<double>(sum), 1e-13 * waves);
      }
    }
    for (int j = 0; j < waves; ++j) {
      for (int a = 0; a < 3; ++a) {
        Cx sum{};
        for (int i = 0; i < points; ++i) {
          const Cx w = std::conj(cx(*translate(k[j], r[i]))) * cx(q(i, j));
          // The wave gradient is the sum over points of -i r_a w, built as r_a (Im w, -Re w). The
          // tolerance scales with the number of points summed.
          sum += (long double)r[i][a] * Cx{w.imag(), -w.real()};
        }
        EXPECT_TRUE(near(grad->vectors[j][a], from_cx(sum), 1e-13 * points));
      }
    }
  }
}

TEST(PlanePhases, PushforwardMatchesCentralDifferencesAndThePullback) {
  // Unweighted, so the tangent has no weights and fits phases, which takes only points and
  // vectors.
  Problem p = random_problem(6, 5, false, 110);
  const Tangent t = random_tangent(p, 111);
  const PhasesValue ph = *phases(p.points, p.vectors);
  const Matrix jt = *ph.residual.pushforward(t.points, t.vectors);
  const double h = 1e-6;
  const Problem up = moved(p, t, h), down = moved(p, t, -h);
  const Matrix vu = std::move(phases(up.points, up.vectors)->value),
               vd = std::move(phases(down.points, down.vectors)->value);
  for (std::size_t i = 0; i < jt.rows(); ++i)
    for (std::size_t j = 0; j < jt.cols(); ++j) EXPECT_TRUE(near(jt(i, j), (vu(i, j) - vd(i, j)) / (2 * h), 1e-8));
  const Matrix g = random_matrix(6, 5, 112);
  const PhasesGradient grad = *ph.residual.pullback(g);
  // Reuses the field adjoint check with empty weights, which matches the empty weight tangent.
  expect_adjoint(g, jt, FieldGradient{{}, grad.points, grad.vectors}, t);

  // Any strides: the transpose of a row-major buffer.
  std::vector<Complex> row_major(30);
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t j = 0; j < 5; ++j) row_major[i * 5 + j] = g(i, j);
  // Strides 5 and 1 place entry (i, j) at i*5+j, matching how the buffer was filled.
  const ConstMatrixView strided{row_major.data(), 6, 5, 5, 1};
  const PhasesGradient again = *ph.residual.pullback(strided);
  // A strided view must give the same bits as the contiguous matrix.
  EXPECT_TRUE(same_bits(again.points, grad.points));
  EXPECT_TRUE(same_bits(again.vectors, grad.vectors));
}

// Everything one problem computes, on the current thread count.
struct Outputs {
  Matrix value;
  Matrix tangent;
  FieldGradient gradient;
};

// EXPECT rather than ASSERT because the helper returns a value; the results are then dereferenced
// directly.
Outputs field_outputs(const Problem& p, const Tangent& t, const Matrix& g) {
  Result<FieldValue> f = run(p);
  EXPECT_TRUE(f.ok());
  Outputs out{std::move(f->value), *f->residual.pushforward(t.weights, t.points, t.vectors), {}};
  out.gradient = *f->residual.pullback(g);
  return out;
}

// Phases have no weights, so the weight gradient stays empty.
Outputs phase_outputs(const Problem& p, const Tangent& t, const Matrix& g) {
  Result<PhasesValue> ph = phases(p.points, p.vectors);
  EXPECT_TRUE(ph.ok());
  Outputs out{std::move(ph->value), *ph->residual.pushforward(t.points, t.vectors), {}};
  const PhasesGradient grad = *ph->residual.pullback(g);
  out.gradient.points = grad.points;
  out.gradient.vectors = grad.vectors;
  return out;
}

TEST(PlaneField, ResultsDoNotDependOnTheThreadCount) {
  // P < W, P = W, P > W, and P W = 4095 (sequential) and 4096 (parallel).
  const std::pair<std::size_t, std::size_t> sizes[] = {{20, 300}, {64, 64}, {300, 20}, {63, 65}, {128, 32}, {45, 91}};
  for (auto [points, waves] : sizes) {
    for (int kind = 0; kind < 3; ++kind) {
      SCOPED_TRACE(::testing::Message() << points << " x " << waves << " kind " << kind);
      // Kind 0 is the weighted field, 1 the operator field and 2 the phases. The cotangent shape
      // follows: P or 3P rows, and 1 or W columns.
      const Problem p = random_problem(points, waves, kind == 0, 120 + kind);
      const Tangent t = random_tangent(p, 121);
      const std::size_t rows = kind == 2 ? points : 3 * points, cols = kind == 0 ? 1 : waves;
      const Matrix g = random_matrix(rows, cols, 122);
      auto compute = [&](std::size_t threads) {
        // The requested thread count is held only while this one computation runs.
        ScopedRequest request(threads);
        return kind == 2 ? phase_outputs(p, t, g) : field_outputs(p, t, g);
      };
      // Every output must agree bit for bit between 1 and 4 threads, not just within a tolerance.
      const Outputs one = compute(1), four = compute(4);
      EXPECT_TRUE(same_bits(one.value, four.value));
      EXPECT_TRUE(same_bits(one.tangent, four.tangent));
      EXPECT_TRUE(same_bits(one.gradient.weights, four.gradient.weights));
      EXPECT_TRUE(same_bits(one.gradient.points, four.gradient.points));
      EXPECT_TRUE(same_bits(one.gradient.vectors, four.gradient.vectors));
    }
  }
}

TEST(PlaneField, ReverseModeReportsTheLowestFailingWave) {
  // Records with bad waves, as a restored state could hold them.
  Random random(130);
  for (auto [points, waves, low, high] : {std::tuple{5, 1000, 40, 900}, std::tuple{200, 30, 3, 20}}) {
    std::vector<Vector> k;
    for (int j = 0; j < waves; ++j) k.push_back(random.wavevector(0.1));
    // Every label is 1 except index low, which gets label 2. Index high, above low, gets a NaN
    // wavevector.
    std::vector<std::uint8_t> pol(waves, 1);
    pol[low] = 2;
    k[high][0].re = nan;
    std::vector<Position> r(points, Position{0.1, 0.2, 0.3});
    // The residual is constructed directly, skipping the argument checks in field. It has no
    // weights, helicity true and free vectors.
    const FieldResidual rec(k, pol, r, std::nullopt, true, false);
    const Matrix g = random_matrix(3 * points, waves, 131);
    // Repeated with 4 threads so that varying scheduling must still report the label error of the
    // lower wave.
    for (int repeat = 0; repeat < 5; ++repeat) {
      ScopedRequest request(4);
      EXPECT_EQ(test::error_of(rec.pullback(g)).message(), polarization::label_text);
    }
  }
}

}  // namespace
}  // namespace quorix_core::pw::field
