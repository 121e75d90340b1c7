/*
 * Tests the plane-wave axis permutation: the single-wave pair and its jet, the per-entry
 * `permute_xyz`, and the batched `permutation` with its residual pushforward and pullback. A
 * closed-form oracle built here rotates the M parity wave of k cyclically and projects it onto the
 * parity waves of the rotated wavevector. The library pair is compared with that oracle for
 * random, on-axis and extreme-scale wavevectors. Other tests check that one and two turns compose
 * to the identity, that derivatives match central differences, that pullback is the adjoint of
 * pushforward, the exact error texts, and bitwise equality between one and four threads.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "pw/permute.hpp"
#include "pw/pw_test_util.hpp"
#include "threads/support.hpp"

namespace quorix_core::pw::permute {
namespace {

using quorix_core::testing::ScopedRequest;
using test::Cx;
using test::cx;
using test::error_of;
using test::from_cx;
using test::near;
using test::Random;

// Quiet NaN used to build non-finite wavevectors, tangents and cotangents for the validation
// checks.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
// Exact message expected whenever a derivative is asked for at a wave on the polarization axis.
const std::string axis_text =
    "plane-wave direction derivative is undefined on the polarization axis; fix the wavevectors";

using CxVector = std::array<Cx, 3>;

// Cyclic rotation of the components: turns == 1 gives (v2, v0, v1), and any other value gives (v1,
// v2, v0), the two-turn rotation. For example, (x, y, z) after one turn is (z, x, y), which
// matches k1 in the identity test.
CxVector turned(const CxVector& v, int turns) {
  if (turns == 1) return {v[2], v[0], v[1]};
  return {v[1], v[2], v[0]};
}

// M(k) and N(k) in closed form (long double), phi = 0 on the z axis.
void parity_vectors(const CxVector& k, CxVector& m, CxVector& n) {
  // Complex square roots, so kt and kk are algebraic magnitudes with no conjugation. For k = (0,
  // 0, 0.8): kt = 0, so c = 1, s = 0, kk = 0.8, ct = 1, st = 0, m = (0, -i, 0) and n = (-1, 0, 0).
  const Cx kt = std::sqrt(k[0] * k[0] + k[1] * k[1]);
  const Cx kk = std::sqrt(k[0] * k[0] + k[1] * k[1] + k[2] * k[2]);
  // Only an exactly zero kt takes the axis branch; near-axis waves such as a tilt of 1e-75 still
  // divide by a tiny kt.
  const Cx c = kt == Cx(0) ? Cx(1) : k[0] / kt, s = kt == Cx(0) ? Cx(0) : k[1] / kt;
  const Cx ct = k[2] / kk, st = kt / kk;
  const Cx i(0, 1);
  m = {i * s, -i * c, Cx(0)};
  n = {-ct * c, -ct * s, st};
}

// Bilinear product with no conjugate, so complex wavevectors project algebraically.
Cx dot(const CxVector& u, const CxVector& v) { return u[0] * v[0] + u[1] * v[1] + u[2] * v[2]; }

// (a, b) as the projection of the permuted M wave onto the parity waves of k'.
std::pair<Cx, Cx> projection(const Vector& k, int turns) {
  const CxVector kk{cx(k[0]), cx(k[1]), cx(k[2])};
  CxVector m, n, mp, np;
  parity_vectors(kk, m, n);
  parity_vectors(turned(kk, turns), mp, np);
  const CxVector moved = turned(m, turns);
  // a = -M'·R(M) and b = N'·R(M), where R is the same rotation applied to the wave. The tests
  // expect a² − b² = 1 for this pair.
  return {-dot(mp, moved), dot(np, moved)};
}

// Forty seeded trials alternate the wavevector argument between 0.4 and 0.0, and each trial checks
// both turn counts.
TEST(PlanePermutation, PairIsTheProjectionOfThePermutedWave) {
  Random random(1);
  for (int trial = 0; trial < 40; ++trial) {
    const Vector k = random.wavevector(trial % 2 ? 0.4 : 0.0);
    for (int turns = 1; turns <= 2; ++turns) {
      Result<Pair<Complex>> pair = permutation_pair(k, turns);
      ASSERT_TRUE(pair.ok());
      const auto [a, b] = projection(k, turns);
      EXPECT_TRUE(near(pair->a, from_cx(a), 1e-14));
      EXPECT_TRUE(near(pair->b, from_cx(b), 1e-14));
      EXPECT_TRUE(near(pair->a * pair->a - pair->b * pair->b, Complex{1.0}, 1e-14));
    }
  }
}

// k1 is k after one turn. Two turns taken at k1 after one turn at k return to the starting frame,
// so summing over the intermediate polarization r must give the 2×2 identity.
TEST(PlanePermutation, OneTurnThenTwoTurnsIsTheIdentity) {
  Random random(2);
  for (int trial = 0; trial < 20; ++trial) {
    const Vector k = random.wavevector(trial % 2 ? 0.3 : 0.0);
    const Vector k1{k[2], k[0], k[1]};
    for (const bool helicity : {false, true}) {
      for (std::uint8_t p = 0; p < 2; ++p)
        for (std::uint8_t q = 0; q < 2; ++q) {
          Complex sum{};
          for (std::uint8_t r = 0; r < 2; ++r) sum += *permute_xyz(k1, p, r, 2, helicity) * *permute_xyz(k, r, q, 1, helicity);
          EXPECT_TRUE(near(sum, Complex{p == q ? 1.0 : 0.0}, 1e-14));
        }
      // In the helicity basis one turn is diagonal: the off-diagonal entries must be exactly zero
      // and the diagonal entries must multiply to one.
      if (helicity) {
        const Complex t00 = *permute_xyz(k, 0, 0, 1, true), t11 = *permute_xyz(k, 1, 1, 1, true);
        EXPECT_TRUE(near(t00 * t11, Complex{1.0}, 1e-14));
        for (const auto& [p, q] : {std::pair{0, 1}, std::pair{1, 0}}) {
          const Complex off = *permute_xyz(k, p, q, 1, true);
          EXPECT_EQ(off.re, 0.0);
          EXPECT_EQ(off.im, 0.0);
        }
      } else if (trial % 2 == 0) {
        // Checked only on even trials, where the wavevector argument was 0.0: each column of the
        // two-turn matrix must have unit squared norm.
        for (std::uint8_t q = 0; q < 2; ++q) {
          const double norm = numerics::norm_sqr(*permute_xyz(k, 0, q, 2, false)) +
                              numerics::norm_sqr(*permute_xyz(k, 1, q, 2, false));
          EXPECT_NEAR(norm, 1.0, 1e-14);
        }
      }
    }
  }
}

// Turn counts that are multiples of three reduce to no rotation, so the entries form the identity.
// A zero wavevector is still rejected.
TEST(PlanePermutation, ZeroTurnsIsTheIdentityAndStillValidates) {
  const Vector k{Complex{0.3, 0.1}, Complex{-0.2, 0.0}, Complex{0.9, 0.0}};
  for (const std::uint64_t turns : {0u, 3u, 6u}) {
    EXPECT_EQ(permute_xyz(k, 0, 0, turns, false)->re, 1.0);
    EXPECT_TRUE(numerics::is_zero(*permute_xyz(k, 0, 1, turns, false)));
    EXPECT_EQ(error_of(permute_xyz(Vector{}, 0, 0, turns, true)).message(), "wavevector must have nonzero algebraic norm");
  }
  // Three turns leave a residual with zero turns, whose pushforward and pullback return all zeros
  // even for a nonzero tangent or cotangent.
  Result<PermutationValue> value = permutation({k, k}, {0, 1}, 3, true);
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(value->residual.turns(), 0u);
  Result<Matrix> t = value->residual.pushforward(std::vector<Vector>{{Complex{1.0}, Complex{}, Complex{}}, {}});
  for (std::size_t i = 0; i < t->size(); ++i) EXPECT_TRUE(numerics::is_zero(t->data()[i]));
  Matrix g = *numerics::memory::zeros(2, 2);
  g(0, 0) = {1.0, 2.0};
  const std::vector<Vector> gradient = *value->residual.pullback(g);
  for (const Vector& v : gradient)
    for (const Complex& c : v) EXPECT_TRUE(numerics::is_zero(c));
}

// Each tuple holds a wavevector, a turn count and whether the jet must fail. The x axis (1.1, 0,
// 0) after two turns becomes (0, 0, 1.1), which lies on the z axis, so it is singular; after one
// turn it is (0, 1.1, 0), which is not. The jet fails when either k or the turned k lies on the z
// axis, while the plain pair still matches the oracle.
TEST(PlanePermutation, AxisWavesTakeTheProjectionFormWithoutDerivatives) {
  const Vector z_axis{Complex{}, Complex{}, Complex{0.8, 0.0}};
  const Vector x_axis{Complex{1.1, 0.0}, Complex{}, Complex{}};
  for (const auto& [k, turns, singular] :
       {std::tuple{z_axis, 1, true}, std::tuple{z_axis, 2, true}, std::tuple{x_axis, 1, false}, std::tuple{x_axis, 2, true}}) {
    Result<Pair<Complex>> pair = permutation_pair(k, turns);
    ASSERT_TRUE(pair.ok());
    const auto [a, b] = projection(k, turns);
    EXPECT_TRUE(near(pair->a, from_cx(a), 1e-15));
    EXPECT_TRUE(near(pair->b, from_cx(b), 1e-15));
    Result<Pair<Jet3>> jet = permutation_pair_jet(k, turns);
    EXPECT_EQ(jet.ok(), !singular) << turns;
    if (singular) {
      EXPECT_EQ(jet.error().message(), axis_text);
    }
  }
  // A zero tangent for the axis wave passes; the pullback fails even for a zero cotangent.
  const Vector off{Complex{0.3, 0.0}, Complex{0.4, 0.0}, Complex{0.5, 0.0}};
  // The z-axis wave comes first, so the tangent slot that matters in the next two calls is slot 0.
  Result<PermutationValue> value = permutation({z_axis, off}, {0, 1}, 1, false);
  ASSERT_TRUE(value.ok());
  // Only the off-axis wave moves here, so no derivative at the axis is needed.
  EXPECT_TRUE(value->residual.pushforward(std::vector<Vector>{{}, {Complex{1.0}, Complex{}, Complex{}}}).ok());
  EXPECT_EQ(error_of(value->residual.pushforward(std::vector<Vector>{{Complex{}, Complex{0.0, 1.0}, Complex{}}, {}}))
                .message(),
            axis_text);
  EXPECT_EQ(error_of(value->residual.pullback(*numerics::memory::zeros(2, 2))).message(), axis_text);
}

// The pair depends only on the direction, so scaled copies are compared with the oracle at the
// unscaled direction. The scales 0.5e±70 and 2e±70 bracket the closed form's limits, and 1e±300
// lie far beyond them.
TEST(PlanePermutation, ClosedFormRangeLimitsAgreeWithTheOracle) {
  const Vector direction{Complex{0.3, 0.05}, Complex{-0.7, 0.0}, Complex{0.5, -0.1}};
  for (const double scale : {0.5e-70, 2e-70, 0.5e70, 2e70, 1e-300, 1e300}) {
    const Vector k{direction[0] * scale, direction[1] * scale, direction[2] * scale};
    for (int turns = 1; turns <= 2; ++turns) {
      const Pair<Complex> pair = *permutation_pair(k, turns);
      const auto [a, b] = projection(direction, turns);  // (a, b) depend on the direction only
      EXPECT_TRUE(near(pair.a, from_cx(a), 1e-14)) << scale;
      EXPECT_TRUE(near(pair.b, from_cx(b), 1e-14)) << scale;
    }
  }
  // |D|^2 near its lower limit 1e-140: a wave close to the z axis.
  for (const double tilt : {0.5e-70, 2e-70, 1e-75}) {
    // kz is fixed at 1 while kx and ky shrink together, which moves the wave toward the z axis.
    const Vector k{Complex{tilt, 0.0}, Complex{0.6 * tilt, 0.0}, Complex{1.0, 0.0}};
    for (int turns = 1; turns <= 2; ++turns) {
      const Pair<Complex> pair = *permutation_pair(k, turns);
      const auto [a, b] = projection(k, turns);
      EXPECT_TRUE(near(pair.a, from_cx(a), 1e-14)) << tilt;
      EXPECT_TRUE(near(pair.b, from_cx(b), 1e-14)) << tilt;
    }
  }
  // |D|^2 = 1e140 falls between the first two sizes (for either turn); the
  // last two straddle the component limit 1e70.
  for (const double size : {0.6e35, 1.2e35, 0.7e70, 1.4e70}) {
    const Vector k{Complex{size, 0.0}, Complex{0.8 * size, 0.0}, Complex{0.6 * size, 0.0}};
    for (int turns = 1; turns <= 2; ++turns) {
      const Pair<Complex> pair = *permutation_pair(k, turns);
      // This direction is not normalized; parity_vectors divides by kt and kk, so any positive
      // multiple gives the same pair.
      const Vector unit{Complex{1.0}, Complex{0.8}, Complex{0.6}};
      const auto [a, b] = projection(unit, turns);
      EXPECT_TRUE(near(pair.a, from_cx(a), 1e-14)) << size;
      EXPECT_TRUE(near(pair.b, from_cx(b), 1e-14)) << size;
    }
  }
}

// Each jet is contracted with a random complex direction dk and compared with a central difference
// of step h = 1e-6·scale. Both sides are multiplied by scale because the derivative grows like
// 1/scale. For example, at scale 1e-72, h = 1e-78 and a derivative near 1e72 becomes about 1
// before the 1e-8 test.
TEST(PlanePermutation, JetPartialsMatchCentralDifferencesAlongComplexDirections) {
  Random random(4);
  for (int trial = 0; trial < 10; ++trial) {
    const Vector k = random.wavevector(0.3);
    const Vector dk = random.vector();
    for (int turns = 1; turns <= 2; ++turns) {
      // Also the angle form, at a scale outside the closed form's range.
      for (const double scale : {1.0, 1e-72}) {
        const Vector ks{k[0] * scale, k[1] * scale, k[2] * scale};
        const Pair<Jet3> jet = *permutation_pair_jet(ks, turns);
        const double h = 1e-6 * scale;
        const Pair<Complex> plus = *permutation_pair(test::add(ks, dk, h), turns);
        const Pair<Complex> minus = *permutation_pair(test::add(ks, dk, -h), turns);
        Complex da{}, db{};
        for (int c = 0; c < 3; ++c) {
          da += jet.a.tangents[c] * dk[c];
          db += jet.b.tangents[c] * dk[c];
        }
        EXPECT_TRUE(near(da * scale, (plus.a - minus.a) * (0.5 / h) * scale, 1e-8));
        EXPECT_TRUE(near(db * scale, (plus.b - minus.b) * (0.5 / h) * scale, 1e-8));
      }
    }
  }
}

// The check is the adjoint identity ⟨g, J t⟩ = ⟨Jᵀ g, t⟩ under the real inner product re·re +
// im·im. Wave 4 repeats wave 3 and tangent 6 is zero, which covers duplicated wavevectors and a
// zero tangent.
TEST(PlanePermutation, PullbackIsTheAdjointOfThePushforward) {
  Random random(6);
  std::vector<Vector> vectors, tangents;
  std::vector<std::uint8_t> pols;
  for (int j = 0; j < 9; ++j) {
    vectors.push_back(j == 4 ? vectors[3] : random.wavevector(0.2));
    pols.push_back(std::uint8_t(j % 2));
    tangents.push_back(j == 6 ? Vector{} : random.vector());
  }
  for (const bool helicity : {false, true})
    for (const std::uint64_t turns : {1u, 2u}) {
      Result<PermutationValue> value = permutation(vectors, pols, turns, helicity);
      ASSERT_TRUE(value.ok());
      Result<Matrix> jt = value->residual.pushforward(tangents);
      // The cotangent has two rows per wave, and the loop below indexes the pushforward result
      // with the same flat indices.
      Matrix g = *numerics::memory::zeros(2, vectors.size());
      for (std::size_t k = 0; k < g.size(); ++k) g.data()[k] = random.complex();
      Result<std::vector<Vector>> grad = value->residual.pullback(g);
      ASSERT_TRUE(jt.ok() && grad.ok());
      double lhs = 0, rhs = 0, scale = 0;
      for (std::size_t k = 0; k < g.size(); ++k) {
        lhs += g.data()[k].re * jt->data()[k].re + g.data()[k].im * jt->data()[k].im;
        scale += test::modulus(g.data()[k]) * test::modulus(jt->data()[k]);
      }
      for (std::size_t j = 0; j < vectors.size(); ++j)
        for (int c = 0; c < 3; ++c) rhs += (*grad)[j][c].re * tangents[j][c].re + (*grad)[j][c].im * tangents[j][c].im;
      // The tolerance is relative to the sum of the entry modulus products, so large random
      // entries do not inflate the error.
      EXPECT_LE(std::fabs(lhs - rhs), 1e-12 * scale);
    }
}

TEST(PlanePermutation, ErrorsAndTexts) {
  const Vector k{Complex{0.3}, Complex{0.4}, Complex{0.5}};
  // A zero wavevector with a bad polarization reports the polarization error, not the norm error
  // seen elsewhere, so polarization is checked first.
  EXPECT_EQ(error_of(permute_xyz(Vector{}, 2, 0, 1, true)).message(), "polarization must be 0 or 1");
  EXPECT_EQ(error_of(permute_xyz(k, 0, 2, 1, true)).message(), "polarization must be 0 or 1");
  EXPECT_EQ(error_of(permute_xyz({Complex{nan}, Complex{}, Complex{}}, 0, 0, 1, true)).message(),
            "wavevector must be finite");
  // Here kx² + ky² = 1 + i² = 0, so the transverse vector is null.
  EXPECT_EQ(error_of(permute_xyz({Complex{1.0}, Complex{0.0, 1.0}, Complex{1.0}}, 0, 0, 1, true)).message(),
            "undefined polarization for a null transverse vector");
  // k' = (kz, kx, ky) = (1, i, 2) after one turn: its transverse vector is null.
  EXPECT_EQ(error_of(permute_xyz({Complex{0.0, 1.0}, Complex{2.0}, Complex{1.0}}, 0, 0, 1, true)).message(),
            "undefined polarization for a null transverse vector");
  // An empty input, mismatched lengths and an out-of-range polarization all share one message.
  const std::string arguments = "require matching nonempty vectors and polarizations";
  EXPECT_EQ(error_of(permutation({}, {}, 1, true)).message(), arguments);
  EXPECT_EQ(error_of(permutation({k}, {0, 1}, 1, true)).message(), arguments);
  EXPECT_EQ(error_of(permutation({Vector{}}, {2}, 1, true)).message(), arguments);
  // Wave 1 has zero norm and wave 2 is NaN; the zero-norm message comes back, so the earlier
  // failing wave wins.
  EXPECT_EQ(error_of(permutation({k, Vector{}, {Complex{nan}, Complex{}, Complex{}}}, {0, 1, 0}, 1, true)).message(),
            "wavevector must have nonzero algebraic norm");
  Result<PermutationValue> value = permutation({k, k}, {0, 1}, 1, true);
  ASSERT_TRUE(value.ok());
  // One tangent is given for two waves, so the length check fails.
  EXPECT_EQ(error_of(value->residual.pushforward(std::vector<Vector>{{}})).message(), "invalid plane-permutation tangent");
  EXPECT_EQ(error_of(value->residual.pushforward(std::vector<Vector>{{}, {Complex{0.0, nan}, Complex{}, Complex{}}}))
                .message(),
            "invalid plane-permutation tangent");
  // Three rows do not match the two rows required per wave.
  EXPECT_EQ(error_of(value->residual.pullback(*numerics::memory::zeros(3, 2))).message(),
            "invalid plane-permutation cotangent");
  Matrix g = *numerics::memory::zeros(2, 2);
  g(1, 1) = {nan, 0.0};
  EXPECT_EQ(error_of(value->residual.pullback(g)).message(), "invalid plane-permutation cotangent");
}

// Of the 2001 waves, every seventh repeats the previous one, and polarization 1 is used on
// multiples of three. memcmp demands identical bits, not a tolerance.
TEST(PlanePermutation, ResultsAreBitwiseEqualOnOneAndFourThreads) {
  Random random(8);
  std::vector<Vector> vectors, tangents;
  std::vector<std::uint8_t> pols;
  for (int j = 0; j < 2001; ++j) {
    vectors.push_back(j % 7 == 3 ? vectors.back() : random.wavevector(0.2));
    pols.push_back(std::uint8_t(j % 3 == 0));
    tangents.push_back(random.vector());
  }
  Matrix values[2], pushed[2];
  std::vector<Vector> pulled[2];
  for (int run = 0; run < 2; ++run) {
    ScopedRequest threads(run == 0 ? 1 : 4);
    Result<PermutationValue> value = permutation(vectors, pols, 2, false);
    ASSERT_TRUE(value.ok());
    pushed[run] = std::move(*value->residual.pushforward(tangents));
    Matrix g = *numerics::memory::zeros(2, vectors.size());
    // The cotangent is a fixed function of the index; drawing from random here would give each run
    // a different g, because the generator keeps advancing.
    for (std::size_t k = 0; k < g.size(); ++k) g.data()[k] = {std::sin(0.1 * k), 0.5};
    pulled[run] = std::move(*value->residual.pullback(g));
    values[run] = std::move(value->value);
  }
  EXPECT_EQ(std::memcmp(values[0].data(), values[1].data(), values[0].size() * sizeof(Complex)), 0);
  EXPECT_EQ(std::memcmp(pushed[0].data(), pushed[1].data(), pushed[0].size() * sizeof(Complex)), 0);
  EXPECT_EQ(std::memcmp(pulled[0].data(), pulled[1].data(), pulled[0].size() * sizeof(Vector)), 0);
  // The lowest failing wave is reported on both paths.
  vectors[1500] = {Complex{1.0}, Complex{0.0, 1.0}, Complex{1.0}};
  // This wave would fail with the zero-norm message, so getting the null-transverse text shows
  // that wave 1500 is the one reported.
  vectors[1700] = {};
  for (const std::size_t count : {1u, 4u}) {
    ScopedRequest threads(count);
    EXPECT_EQ(error_of(permutation(vectors, pols, 1, true)).message(),
              "undefined polarization for a null transverse vector");
  }
}

}  // namespace
}  // namespace quorix_core::pw::permute
