/*
 * Checks the derivative kernels of vector_wave. The pushforward, a Jacobian-vector product over
 * the six argument slots, is compared with central differences. The pullback is checked against it
 * through the adjoint identity. Further tests cover the order in which seeds, labels and domains
 * are validated, and the jet-based evaluate. VectorWaveResidual broadcasts per-slot argument lists
 * of length 1 or n into n evaluations, and its lengths, texts, empty case and failure ordering are
 * covered too. Tests pick rows of the cases table by index, so reordering the rows changes what
 * they test.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "pw/polarization.hpp"
#include "vectorwaves/derivatives.hpp"
#include "vectorwaves/vector_wave_array.hpp"

namespace quorix_core::vectorwaves {
namespace {

using Kind = VectorWaveKind;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

template <class T>
std::string message_of(const Result<T>& r) {
  // Returns "ok" on success, so the message comparisons below also distinguish success from
  // failure.
  return r.ok() ? std::string("ok") : r.error().message();
}

// One evaluation point: kind, singular flag, label (l, m, pol), helicity and the six argument
// slots.
struct Case {
  Kind kind;
  bool singular;
  WaveLabel label;
  bool helicity;
  WaveArguments arguments;
};

// Points of every kind and branch: both small-argument sides, m = 0, helicity.
const Case cases[] = {
    {Kind::HarmonicX, false, {3, -2, 0}, false, {{{0.7, 0.1}, {0.4, -0.2}, {}, {}, {}, {}}}},
    {Kind::HarmonicY, false, {2, 0, 0}, false, {{{1.1, -0.05}, {-0.3, 0.1}, {}, {}, {}, {}}}},
    {Kind::HarmonicZ, false, {4, 3, 0}, false, {{{2.2, 0.1}, {1.3, 0.0}, {}, {}, {}, {}}}},
    {Kind::SphericalWave, true, {3, 1, 1}, false, {{{2.5, 0.3}, {0.9, 0.1}, {0.2, -0.1}, {}, {}, {}}}},
    {Kind::SphericalWave, false, {2, -1, 1}, true, {{{0.3, 0.05}, {0.9, 0.1}, {0.2, -0.1}, {}, {}, {}}}},
    {Kind::SphericalWave, false, {1, 0, 0}, false, {{{4.0, -0.2}, {2.0, 0.0}, {1.0, 0.0}, {}, {}, {}}}},
    {Kind::CylindricalWave, true, {0, 2, 1}, true, {{{0.4, 0.1}, {2.0, 0.2}, {0.3, 0.0}, {0.5, -0.1}, {1.5, 0.1}, {}}}},
    {Kind::CylindricalWave, false, {0, -1, 1}, false, {{{0.4, 0.1}, {0.3, 0.1}, {0.3, 0.0}, {0.5, -0.1}, {1.5, 0.1}, {}}}},
    {Kind::CylindricalWave, false, {0, 0, 0}, false, {{{0.4, 0.1}, {3.0, 0.1}, {0.3, 0.0}, {0.5, -0.1}, {0.0, 0.0}, {}}}},
    {Kind::PlaneWave, true, {0, 0, 1}, true, {{{0.6, 0.1}, {-0.3, 0.0}, {0.8, -0.05}, {0.2, 0.0}, {-0.5, 0.1}, {1.0, 0.0}}}},
    {Kind::PlaneWave, true, {0, 0, 0}, false, {{{0.6, 0.1}, {-0.3, 0.0}, {0.8, -0.05}, {0.2, 0.0}, {-0.5, 0.1}, {1.0, 0.0}}}},
};

// If the evaluation fails, a test failure is recorded and a zero vector is returned, so the
// difference check still runs and fails visibly.
WaveVector value_at(const Case& c, const WaveArguments& a) {
  Result<WaveVector> v = vector_wave(c.kind, c.singular, c.label, a, c.helicity);
  EXPECT_TRUE(v.ok()) << message_of(v);
  return v.ok() ? *v : WaveVector{};
}

TEST(VectorWaveDerivatives, PushforwardMatchesCentralDifferencesAndPullbackIsItsAdjoint) {
  const WaveArguments direction{{{0.3, 0.7}, {-0.4, 0.2}, {0.5, -0.1}, {0.2, 0.3}, {-0.6, 0.4}, {0.1, -0.5}}};
  const WaveVector cotangent{{{0.5, -0.2}, {-0.3, 0.8}, {0.7, 0.1}}};
  // The central difference has an error of order h² times the third derivative; with h = 1e-6 that
  // stays well inside the 1e-7 relative bound.
  const double h = 1e-6;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "kind " << int(c.kind) << " l " << c.label.l << " m " << c.label.m);
    // All six slots move together along direction, so a single difference checks the full
    // directional derivative, including slots a kind does not read.
    WaveArguments plus = c.arguments, minus = c.arguments;
    for (std::size_t s = 0; s < 6; ++s) {
      plus[s] = plus[s] + direction[s] * h;
      minus[s] = minus[s] - direction[s] * h;
    }
    const WaveVector up = value_at(c, plus), down = value_at(c, minus);
    Result<WaveVector> forward = vector_wave_pushforward(c.kind, c.singular, c.label, c.arguments, c.helicity, direction);
    ASSERT_TRUE(forward.ok()) << message_of(forward);
    for (std::size_t k = 0; k < 3; ++k) {
      const Complex difference = (up[k] - down[k]) / (2 * h);
      EXPECT_LE(numerics::abs((*forward)[k] - difference), 1e-7 * (1 + numerics::abs(difference))) << "component " << k;
    }
    Result<WaveArguments> gradients =
        vector_wave_pullback(c.kind, c.singular, c.label, c.arguments, c.helicity, cotangent);
    ASSERT_TRUE(gradients.ok()) << message_of(gradients);
    // <c, J t> = <J^H c, t>
    Complex left{}, right{};
    // left is conj(c)·(J t) and right is conj(g)·t, where g is the pullback gradient; they can
    // differ only by rounding, so the bound is 1e-12 relative.
    for (std::size_t k = 0; k < 3; ++k) left = left + numerics::conj(cotangent[k]) * (*forward)[k];
    for (std::size_t s = 0; s < 6; ++s) right = right + numerics::conj((*gradients)[s]) * direction[s];
    EXPECT_LE(numerics::abs(left - right), 1e-12 * (1 + numerics::abs(left)));
  }
}

TEST(VectorWaveDerivatives, SlotsAKindDoesNotReadGetZeroGradients) {
  const WaveVector cotangent{{{0.5, -0.2}, {-0.3, 0.8}, {0.7, 0.1}}};
  const Case& harmonic = cases[0];
  Result<WaveArguments> g = vector_wave_pullback(harmonic.kind, false, harmonic.label, harmonic.arguments, false, cotangent);
  ASSERT_TRUE(g.ok());
  // A harmonic reads only theta and phi, so slots 2 to 5 must get exactly zero gradient.
  for (std::size_t s = 2; s < 6; ++s) EXPECT_TRUE(numerics::is_zero((*g)[s]));
  // A cylindrical M wave never reads k: zero gradient, and k = 0 is allowed.
  const Case& m_wave = cases[8];
  g = vector_wave_pullback(m_wave.kind, false, m_wave.label, m_wave.arguments, false, cotangent);
  ASSERT_TRUE(g.ok()) << message_of(g);
  // Slot 4 is k, which is not read; slot 1 is xrho, which is read.
  EXPECT_TRUE(numerics::is_zero((*g)[4]));
  EXPECT_FALSE(numerics::is_zero((*g)[1]));
}

TEST(VectorWaveDerivatives, TextsInCheckOrder) {
  const Case& harmonic = cases[0];
  WaveArguments tangents{};
  // A NaN in slot 5 is rejected with the tangent text, even though a harmonic never reads that
  // slot.
  tangents[5] = Complex{nan, 0.0};
  EXPECT_EQ(message_of(vector_wave_pushforward(harmonic.kind, false, harmonic.label, harmonic.arguments, false, tangents)),
            wave_tangents_text);
  EXPECT_EQ(message_of(vector_wave_pullback(harmonic.kind, false, harmonic.label, harmonic.arguments, false,
                                            WaveVector{{{0.0, nan}, {}, {}}})),
            wave_cotangent_text);
  // Zero seeds evaluate the wave: its validation, else exact zeros.
  const WaveLabel invalid{129, 0, 0};
  // Zero seeds at an invalid label (l 129) fail with the argument text of the wave itself.
  EXPECT_EQ(message_of(vector_wave_pushforward(harmonic.kind, false, invalid, harmonic.arguments, false, {})),
            wave_arguments_text);
  EXPECT_EQ(message_of(vector_wave_pullback(harmonic.kind, false, invalid, harmonic.arguments, false, {})),
            wave_arguments_text);
  // A valid label with zero tangents gives an exactly zero pushforward in each component.
  Result<WaveVector> zero = vector_wave_pushforward(harmonic.kind, false, harmonic.label, harmonic.arguments, false, {});
  ASSERT_TRUE(zero.ok());
  for (const Complex& c : *zero) EXPECT_TRUE(numerics::is_zero(c));

  const WaveArguments unit{{{1.0, 0.0}, {1.0, 0.0}, {1.0, 0.0}, {1.0, 0.0}, {1.0, 0.0}, {1.0, 0.0}}};
  const WaveVector ones{{{1.0, 0.0}, {1.0, 0.0}, {1.0, 0.0}}};
  // Cylindrical N at k = 0, both kernels.
  WaveArguments at_zero_k = cases[6].arguments;
  at_zero_k[4] = Complex{};
  EXPECT_EQ(message_of(vector_wave_pushforward(Kind::CylindricalWave, true, {0, 2, 1}, at_zero_k, false, unit)),
            cylindrical_zero_k_text);
  EXPECT_EQ(message_of(vector_wave_pullback(Kind::CylindricalWave, true, {0, 2, 1}, at_zero_k, false, ones)),
            cylindrical_zero_k_text);
  // k^2 = kz^2: finite value, undefined derivative.
  WaveArguments on_cone = cases[6].arguments;
  // Setting k equal to kz puts the point on k² = kz². The value there is still finite, but the
  // pullback must fail as non-finite.
  on_cone[4] = on_cone[0];
  ASSERT_TRUE(vector_wave(Kind::CylindricalWave, true, {0, 2, 1}, on_cone, false).ok());
  EXPECT_EQ(message_of(vector_wave_pullback(Kind::CylindricalWave, true, {0, 2, 1}, on_cone, false, ones)),
            non_finite_wave_text);
  // Spherical N at x = 0: the regular wave is differentiable, the singular one fails.
  const WaveArguments origin{{{}, {0.9, 0.0}, {0.2, 0.0}, {}, {}, {}}};
  Result<WaveArguments> regular = vector_wave_pullback(Kind::SphericalWave, false, {1, 0, 1}, origin, false, ones);
  ASSERT_TRUE(regular.ok()) << message_of(regular);
  EXPECT_TRUE(numerics::is_finite((*regular)[0]));
  EXPECT_EQ(message_of(vector_wave_pullback(Kind::SphericalWave, true, {1, 0, 1}, origin, false, ones)),
            "outgoing spherical waves are singular at zero");
  // Plane wave on the polarization axis: values fine, derivatives refused.
  const WaveArguments axis{{{}, {}, {1.0, 0.0}, {0.2, 0.0}, {}, {}}};
  ASSERT_TRUE(vector_wave(Kind::PlaneWave, true, {0, 0, 1}, axis, false).ok());
  // Even a tangent that moves only position slot 3 is refused, so the refusal does not depend on
  // moving k.
  WaveArguments position_only{};
  position_only[3] = Complex{1.0, 0.0};
  EXPECT_EQ(message_of(vector_wave_pushforward(Kind::PlaneWave, true, {0, 0, 1}, axis, false, position_only)),
            pw::polarization::axis_derivative_text);
  EXPECT_EQ(message_of(vector_wave_pullback(Kind::PlaneWave, true, {0, 0, 1}, axis, false, ones)),
            pw::polarization::axis_derivative_text);
}

TEST(VectorWaveDerivatives, JetEvaluationCarriesTheCylindricalJacobian) {
  const Case& c = cases[6];
  const WaveArguments& a = c.arguments;
  // Slots 0 to 4 become the five jet variables and slot 5 is passed as a plain value. Tangent s of
  // each component must match the pushforward along unit direction s, and each value must match
  // the plain wave, both within 1e-14.
  Result<JetVector<5>> wave = evaluate(c.singular, c.label, Jet5::variable(a[0], 0), Jet5::variable(a[1], 1),
                                       Jet5::variable(a[2], 2), Jet5::variable(a[3], 3), Jet5::variable(a[4], 4), a[5],
                                       c.helicity);
  ASSERT_TRUE(wave.ok()) << message_of(wave);
  const WaveVector value = value_at(c, a);
  for (std::size_t s = 0; s < 5; ++s) {
    WaveArguments unit{};
    unit[s] = Complex{1.0, 0.0};
    Result<WaveVector> forward = vector_wave_pushforward(c.kind, c.singular, c.label, a, c.helicity, unit);
    ASSERT_TRUE(forward.ok());
    for (std::size_t k = 0; k < 3; ++k) {
      EXPECT_LE(numerics::abs((*wave)[k].tangents[s] - (*forward)[k]), 1e-14 * (1 + numerics::abs((*forward)[k])));
      EXPECT_LE(numerics::abs((*wave)[k].value - value[k]), 1e-14 * (1 + numerics::abs(value[k])));
    }
  }
  // pol 3 is out of range, so evaluate fails with the argument text even when all jets are zero.
  EXPECT_EQ(message_of(evaluate(false, {0, 0, 3}, Jet5{}, Jet5{}, Jet5{}, Jet5{}, Jet5{}, {}, false)),
            wave_arguments_text);
}

WaveArgumentLists lists(std::array<std::size_t, 6> lengths) {
  WaveArgumentLists out;
  // Each slot is filled with one constant: slot s holds 0.5 + 0.1 s + 0.05i, for example 0.7 +
  // 0.05i in slot 2.
  for (std::size_t s = 0; s < 6; ++s) out[s].assign(lengths[s], Complex{0.5 + 0.1 * double(s), 0.05});
  return out;
}

TEST(VectorWaveResidual, BroadcastLengthsAndArrayTexts) {
  // Length-1 lists broadcast against the length-5 list, giving length 5.
  Result<VectorWaveResidual> five =
      VectorWaveResidual::create(Kind::SphericalWave, false, {{1, 0, 1}}, lists({1, 5, 1, 1, 1, 1}), false);
  ASSERT_TRUE(five.ok());
  EXPECT_EQ(five->length(), 5u);
  // Two labels against lists of length 3 and 1 is rejected with the lengths text.
  EXPECT_EQ(message_of(VectorWaveResidual::create(Kind::SphericalWave, false, {{1, 0, 1}, {1, 0, 1}},
                                                  lists({3, 1, 1, 1, 1, 1}), false)),
            wave_lengths_text);

  Result<VectorWaveResidual> three =
      VectorWaveResidual::create(Kind::SphericalWave, false, {{1, 0, 1}}, lists({3, 3, 1, 1, 1, 1}), false);
  ASSERT_TRUE(three.ok());
  const std::vector<Complex> two(2, Complex{1.0, 0.0}), one(1, Complex{}), three_zeros(3, Complex{});
  // A length-2 tangent list matches neither 1 nor n = 3 and is rejected.
  EXPECT_EQ(message_of(three->pushforward({two, one, one, one, one, one})), array_tangents_text);
  // The cotangent holds 3 components for each of 3 elements, 9 values in all. 10 values are
  // rejected, and so are 9 values containing a NaN, with the same text.
  std::vector<Complex> cotangent(10, Complex{1.0, 0.0});
  EXPECT_EQ(message_of(three->pullback(cotangent)), array_cotangent_text);
  cotangent.resize(9);
  cotangent[4] = Complex{nan, 0.0};
  EXPECT_EQ(message_of(three->pullback(cotangent)), array_cotangent_text);

  // n = 0: empty values; a single zero gradient per length-1 list.
  Result<VectorWaveResidual> empty =
      VectorWaveResidual::create(Kind::SphericalWave, false, {{1, 0, 1}}, lists({0, 1, 1, 1, 1, 1}), false);
  ASSERT_TRUE(empty.ok());
  // With one list of length 0, n is 0. values is empty, that slot's gradient list is empty, and
  // each length-1 slot still gets a single zero gradient.
  EXPECT_EQ(empty->length(), 0u);
  Result<std::vector<Complex>> values = empty->values();
  ASSERT_TRUE(values.ok());
  EXPECT_TRUE(values->empty());
  Result<WaveArgumentLists> gradients = empty->pullback({});
  ASSERT_TRUE(gradients.ok());
  EXPECT_TRUE((*gradients)[0].empty());
  for (std::size_t s = 1; s < 6; ++s) {
    ASSERT_EQ((*gradients)[s].size(), 1u);
    EXPECT_TRUE(numerics::is_zero((*gradients)[s][0]));
  }
}

TEST(VectorWaveResidual, SequentialFailureReportsTheLowestElement) {
  WaveArgumentLists a = lists({4, 1, 1, 1, 1, 1});
  // Element 2 has a NaN argument and element 3 is a singular wave at x = 0. values must report
  // element 2's argument text, so elements are evaluated in order and the lowest failure is
  // reported.
  a[0][2] = Complex{nan, 0.0};
  a[0][3] = Complex{};  // a singular wave at zero: a different error, later
  Result<VectorWaveResidual> r = VectorWaveResidual::create(Kind::SphericalWave, true, {{1, 0, 1}}, std::move(a), false);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(message_of(r->values()), wave_arguments_text);
}

}  // namespace
}  // namespace quorix_core::vectorwaves
