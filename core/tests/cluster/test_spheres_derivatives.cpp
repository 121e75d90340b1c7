// Derivatives of the sphere-cluster T-matrix: central differences along each
// input, the adjoint identity, translation invariance, a lone sphere against
// the sphere's own derivatives, thread independence and the tangent checks.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "cluster/spheres.hpp"
#include "sphere_cluster_test_util.hpp"
#include "threads/support.hpp"

namespace quorix_core::cluster::spheres {
namespace {

using namespace testing;
using linalg::testing::bitwise_equal;
using linalg::testing::random_matrix;
using linalg::testing::real_inner;

// A direction in the cluster's input space, with the same fields as the inputs: k0, then for each
// sphere a radius, a complex epsilon and a position. One tangent feeds the record's pushforward,
// shifts the inputs for finite differences in moved, and pairs with a pullback gradient in dot.
struct Tangent {
  double k0 = 0.0;
  std::vector<double> radii;
  std::vector<Complex> epsilon;
  std::vector<Position> positions;

  // Every entry is zero for count spheres. The single-input cases start from this and set one
  // component to 1.
  static Tangent zero(std::size_t count) {
    return Tangent{0.0, std::vector<double>(count, 0.0), std::vector<Complex>(count, Complex{0.0, 0.0}),
                   std::vector<Position>(count, Position{0.0, 0.0, 0.0})};
  }
  // Deterministic for a seed. k0 is drawn first, then for each sphere its radius, the real and
  // imaginary parts of epsilon and three coordinates. Each comes from [-1, 1) except the radii,
  // which are scaled to [-0.1, 0.1).
  static Tangent random(std::size_t count, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Tangent t = zero(count);
    t.k0 = u(rng);
    for (std::size_t i = 0; i < count; ++i) {
      t.radii[i] = 0.1 * u(rng);
      // Taking the real part in its own statement fixes which draw it gets.
      const double re = u(rng);
      t.epsilon[i] = {re, u(rng)};
      for (double& c : t.positions[i]) c = u(rng);
    }
    return t;
  }

  // Forward derivative of the recorded interacting matrix along this tangent. A tangent of the
  // wrong length or with a non-finite entry comes back as an error, as the last test shows.
  Result<Matrix> apply(const SphereClusterResidual& record) const {
    return record.pushforward(k0, radii, epsilon, positions);
  }
  // The inputs moved h along this tangent.
  Spheres moved(const Spheres& s, double h) const {
    // Each input becomes s + h * tangent, so h and -h give the two points of the central
    // difference.
    Spheres out = s;
    out.k0 += h * k0;
    for (std::size_t i = 0; i < s.radii.size(); ++i) {
      out.radii[i] += h * radii[i];
      out.epsilon[i] += epsilon[i] * h;
      for (int a = 0; a < 3; ++a) out.positions[i][a] += h * positions[i][a];
    }
    return out;
  }
  // <gradient, tangent> with complex inputs taken as pairs of reals.
  double dot(const SphereClusterGradient& g) const {
    // Each complex epsilon counts as two real coordinates. This matches the real inner product
    // taken on the matrix side of the adjoint check.
    double out = g.k0 * k0;
    for (std::size_t i = 0; i < radii.size(); ++i) {
      out += g.radii[i] * radii[i] + g.epsilon[i].re * epsilon[i].re + g.epsilon[i].im * epsilon[i].im;
      for (int a = 0; a < 3; ++a) out += g.positions[i][a] * positions[i][a];
    }
    return out;
  }
};

// Elementwise (x(s + h t) - x(s - h t)) / 2h, rebuilding the matrix at both points; the truncation
// error shrinks as h squared. clone only supplies the shape of the result.
Matrix central_difference(const Spheres& s, const Tangent& t, double h) {
  const Matrix plus = t.moved(s, h).x();
  const Matrix minus = t.moved(s, -h).x();
  Matrix d = clone(plus);
  for (std::size_t e = 0; e < d.size(); ++e) d.data()[e] = (plus.data()[e] - minus.data()[e]) / (2 * h);
  return d;
}

TEST(SphereClusterDerivatives, PushforwardMatchesCentralDifferencesAlongEachInput) {
  const Spheres spheres = three_spheres(2);
  auto record = spheres.record();
  ASSERT_TRUE(record.ok());
  const std::size_t count = spheres.radii.size();
  struct Case {
    const char* name;
    Tangent tangent;
  };
  std::vector<Case> cases;
  cases.push_back({"k0", Tangent::zero(count)});
  cases.back().tangent.k0 = 1.0;
  cases.push_back({"radius 1", Tangent::zero(count)});
  cases.back().tangent.radii[1] = 1.0;
  cases.push_back({"epsilon 2 real", Tangent::zero(count)});
  cases.back().tangent.epsilon[2] = {1.0, 0.0};
  cases.push_back({"epsilon 0 imaginary", Tangent::zero(count)});
  cases.back().tangent.epsilon[0] = {0.0, 1.0};
  // The three axis cases share one name, so a failure message does not tell which axis failed.
  for (int axis = 0; axis < 3; ++axis) {
    cases.push_back({"position 0 along one axis", Tangent::zero(count)});
    cases.back().tangent.positions[0][axis] = 1.0;
  }
  cases.push_back({"all at once", Tangent::random(count, 7)});

  for (const Case& c : cases) {
    auto dx = c.tangent.apply(*record);
    ASSERT_TRUE(dx.ok()) << c.name << ": " << dx.error().text();
    const Matrix fd = central_difference(spheres, c.tangent, 1e-5);
    // The bound is 1e-7 of the largest entry of the difference quotient, floored at 1e-3. For
    // example, a derivative of size 1e-6 still gets the bound 1e-10 rather than 1e-13.
    EXPECT_LE(max_difference(*dx, fd), 1e-7 * std::max(max_abs(fd), 1e-3)) << c.name;
  }
}

// Checks <g, J t> = <J^T g, t> for random t and g, at lmax 1 and 3, to 1e-12 of the forward value.
// The matrix seed is offset by 100 so it differs from the tangent's seed.
TEST(SphereClusterDerivatives, PullbackIsTheAdjointOfThePushforward) {
  for (std::uint32_t lmax : {1u, 3u}) {
    const Spheres spheres = three_spheres(lmax);
    auto record = spheres.record();
    ASSERT_TRUE(record.ok());
    for (std::uint64_t seed : {11u, 12u}) {
      const Tangent t = Tangent::random(3, seed);
      const Matrix g = random_matrix(spheres.n(), spheres.n(), seed + 100);
      auto dx = t.apply(*record);
      auto gradient = record->pullback(view(g));
      ASSERT_TRUE(dx.ok() && gradient.ok());
      const double forward = real_inner(view(g), view(*dx));
      EXPECT_NEAR(t.dot(*gradient), forward, 1e-12 * std::abs(forward)) << lmax << " " << seed;
    }
  }
}

// A zero tangent, and a shift of every position by the same vector, must both give exactly zero
// rather than merely small values. Dually, on each axis the position gradients summed over the
// spheres must cancel to 1e-12 of their largest entry.
TEST(SphereClusterDerivatives, OnlyDifferencesOfPositionsEnter) {
  const Spheres spheres = three_spheres(2);
  auto record = spheres.record();
  ASSERT_TRUE(record.ok());

  auto zero = Tangent::zero(3).apply(*record);
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(max_abs(*zero), 0.0);

  Tangent common = Tangent::zero(3);
  for (Position& p : common.positions) p = {0.3, -1.2, 0.7};
  auto dx = common.apply(*record);
  ASSERT_TRUE(dx.ok());
  EXPECT_EQ(max_abs(*dx), 0.0);

  auto gradient = record->pullback(view(random_matrix(spheres.n(), spheres.n(), 5)));
  ASSERT_TRUE(gradient.ok());
  double scale = 0.0;
  for (int axis = 0; axis < 3; ++axis) {
    double sum = 0.0;
    for (const Position& p : gradient->positions) {
      sum += p[axis];
      scale = std::max(scale, std::abs(p[axis]));
    }
    EXPECT_LE(std::abs(sum), 1e-12 * scale) << axis;
  }
}

// A lone sphere has no position differences, so its position gradient must be exactly zero. Its
// other derivatives must equal the sphere's own.
TEST(SphereClusterDerivatives, OneSphereHasTheSpheresOwnDerivatives) {
  const Spheres one{3, 1.3, {0.7}, {{3.0, 0.2}}, {Position{0.5, -1.0, 2.0}}};
  auto record = one.record();
  ASSERT_TRUE(record.ok());
  const SphereResidual& sphere = record->spheres()[0];
  const Tangent t = Tangent::random(1, 3);
  // Material tangents in layer order: first the sphere's, carrying only the epsilon tangent, then
  // an all-zero one for the outside, because the cluster has no input for it.
  const coeffs::material::Material materials[] = {{t.epsilon[0], {0.0, 0.0}, {0.0, 0.0}},
                                                  {{0.0, 0.0}, {0.0, 0.0}, {0.0, 0.0}}};
  auto own = sphere.pushforward(t.radii, materials, t.k0);
  auto dx = t.apply(*record);
  ASSERT_TRUE(own.ok() && dx.ok());
  EXPECT_LE(max_difference(*dx, *own), 1e-14 * max_abs(*own));

  const Matrix g = random_matrix(one.n(), one.n(), 9);
  auto own_gradient = sphere.pullback(view(g));
  auto gradient = record->pullback(view(g));
  ASSERT_TRUE(own_gradient.ok() && gradient.ok());
  EXPECT_NEAR(gradient->k0, own_gradient->k0, 1e-13 * std::abs(own_gradient->k0));
  EXPECT_NEAR(gradient->radii[0], own_gradient->radii[0], 1e-13 * std::abs(own_gradient->radii[0]));
  EXPECT_LE(numerics::abs(gradient->epsilon[0] - own_gradient->epsilon[0]),
            1e-13 * numerics::abs(own_gradient->epsilon[0]));
  EXPECT_TRUE((gradient->positions[0] == Position{0.0, 0.0, 0.0}));
}

// Builds the record, its pushforward and its pullback once on one thread and once with four
// requested, and requires identical bits. A fourth sphere is added, and the record is rebuilt
// inside the loop so that construction also runs under each thread count.
TEST(SphereClusterDerivatives, ResultsDoNotDependOnTheThreadCount) {
  Spheres spheres = three_spheres(3);
  spheres.radii.push_back(0.4);
  spheres.epsilon.push_back({2.0, 0.4});
  spheres.positions.push_back({1.5, 1.5, -1.0});
  const Tangent t = Tangent::random(4, 21);
  const Matrix g = random_matrix(spheres.n(), spheres.n(), 22);
  Matrix x[2], dx[2];
  SphereClusterGradient gradient[2];
  for (int run = 0; run < 2; ++run) {
    quorix_core::testing::ScopedRequest request(run == 0 ? 1 : 4);
    auto record = spheres.record();
    ASSERT_TRUE(record.ok());
    x[run] = clone(record->interaction().interacting());
    auto d = t.apply(*record);
    auto p = record->pullback(view(g));
    ASSERT_TRUE(d.ok() && p.ok());
    dx[run] = std::move(*d);
    gradient[run] = std::move(*p);
  }
  EXPECT_TRUE(bitwise_equal(x[0], x[1]));
  EXPECT_TRUE(bitwise_equal(dx[0], dx[1]));
  // memcmp compares k0 bit for bit, so a sign of zero or a NaN must also agree.
  EXPECT_EQ(std::memcmp(&gradient[0].k0, &gradient[1].k0, sizeof(double)), 0);
  EXPECT_EQ(gradient[0].radii, gradient[1].radii);
  EXPECT_EQ(gradient[0].positions, gradient[1].positions);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(gradient[0].epsilon[i] == gradient[1].epsilon[i]);
}

TEST(SphereClusterDerivatives, BadTangentsAndCotangentsAreRejected) {
  const Spheres spheres = three_spheres(1);
  auto record = spheres.record();
  ASSERT_TRUE(record.ok());
  const double inf = std::numeric_limits<double>::infinity();
  // Each bad tangent differs from zero in one way: an infinite k0, one entry short in radii,
  // epsilon or positions, or a NaN coordinate. All of them must give the same text.
  std::vector<Tangent> bad(5, Tangent::zero(3));
  bad[0].k0 = inf;
  bad[1].radii.pop_back();
  bad[2].epsilon.pop_back();
  bad[3].positions.pop_back();
  bad[4].positions[2][1] = std::numeric_limits<double>::quiet_NaN();
  for (std::size_t c = 0; c < bad.size(); ++c) {
    auto dx = bad[c].apply(*record);
    ASSERT_FALSE(dx.ok()) << c;
    EXPECT_EQ(dx.error().message(), tangents_text) << c;
  }
  // A cotangent one column short of n by n is rejected with its own text.
  auto wrong = record->pullback(view(random_matrix(spheres.n(), spheres.n() - 1, 1)));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(), "invalid interacting-matrix cotangent");
}

}  // namespace
}  // namespace quorix_core::cluster::spheres
