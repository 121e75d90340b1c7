/*
 * Checks the derivatives of an iterative cluster solve recorded as an IterativeResidual. The
 * pushforward is compared with central finite differences of fresh solves, and with the chain rule
 * through the dense cluster record. The pullback is checked against the pushforward through the
 * adjoint identity. record solves random columns and keeps the incident, solution, records,
 * cluster and options. A Tangents value holds one direction over every input, and push hands it to
 * pushforward. Further tests cover exact zeros, the options of the derivative solves, input
 * validation, and bitwise thread independence of the gradients.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include "cluster/iterative/residual.hpp"
#include "cluster/iterative_test_util.hpp"

namespace quorix_core::cluster::iterative {
namespace {

using linalg::testing::bitwise_equal;
using linalg::testing::clone;
using linalg::testing::difference;
using linalg::testing::matrix;
using linalg::testing::norm;
using linalg::testing::random_matrix;
using linalg::testing::real_inner;
using linalg::testing::reference_product;
using linalg::testing::ThreadBudget;
using spheres::testing::Spheres;
using testing::options;

// Used for the forward solves and also as the relative bound the derivative solves must meet.
constexpr double rtol = 1e-12;

// The record of a solve of random columns, as the bindings assemble it.
IterativeResidual record(const Spheres& s, std::size_t columns, double forward_rtol = rtol,
                         double forward_atol = 0.0) {
  SharedCluster c = testing::cluster(s);
  Matrix inc = random_matrix(c->dimension(), columns, 31);
  auto solved = c->solve(view(inc), options(forward_rtol, forward_atol));
  EXPECT_TRUE(solved.ok()) << (solved.ok() ? "" : solved.error().text());
  // The forward options are stored with the record, because the derivative options are derived
  // from them.
  return IterativeResidual(std::move(inc), std::move(solved->x), std::move(solved->convergence), std::move(c),
                           options(forward_rtol, forward_atol));
}

// Tangents of every input of a cluster solve.
struct Tangents {
  // Each tangent has the shape of its input: one value per sphere, and an incident matrix of n
  // rows by the solve's column count.
  double k0 = 0.0;
  std::vector<double> radii;
  std::vector<Complex> epsilon;
  std::vector<Position> positions;
  Matrix incident;
};

// All-zero tangents of the right sizes; tests fill in only the components they need.
Tangents zero_tangents(const Spheres& s, std::size_t columns) {
  const std::size_t count = s.radii.size();
  return {0.0, std::vector<double>(count), std::vector<Complex>(count), std::vector<Position>(count),
          matrix(s.n(), columns)};
}

// Deterministic nonzero tangents. For example, sphere 1 gets radius 0.2, epsilon (0.1, 0.1) and
// position (0.3, -0.2, 0.1).
Tangents random_tangents(const Spheres& s, std::size_t columns) {
  Tangents t = zero_tangents(s, columns);
  t.k0 = 0.3;
  for (std::size_t j = 0; j < s.radii.size(); ++j) {
    t.radii[j] = 0.1 * double(j + 1);
    t.epsilon[j] = {0.2 - 0.1 * double(j), 0.05 * double(j + 1)};
    t.positions[j] = Position{0.3 * double(j), -0.2, 0.1 * double(j * j)};
  }
  t.incident = random_matrix(s.n(), columns, 41);
  return t;
}

// x at inputs + h t, solved to rtol.
Matrix solve_at(const Spheres& s, const Matrix& inc, const Tangents& t, double h) {
  // Every input, the incident included, moves by h times its tangent. A new cluster is built and
  // solved, so geometry changes enter the quotient.
  Spheres moved = s;
  moved.k0 += h * t.k0;
  for (std::size_t j = 0; j < s.radii.size(); ++j) {
    moved.radii[j] += h * t.radii[j];
    moved.epsilon[j] += h * t.epsilon[j];
    for (int a = 0; a < 3; ++a) moved.positions[j][a] += h * t.positions[j][a];
  }
  Matrix at = linalg::testing::perturbed(inc, t.incident, h);
  auto solved = testing::cluster(moved)->solve(view(at), options(rtol));
  EXPECT_TRUE(solved.ok());
  return std::move(solved->x);
}

// Argument order follows pushforward: radii, epsilon, positions, incident, then k0 last.
Result<BatchSolution> push(const IterativeResidual& r, const Tangents& t) {
  return r.pushforward(t.radii, t.epsilon, t.positions, view(t.incident), t.k0);
}

TEST(IterativeDerivatives, PushforwardMatchesCentralDifferencesPerInput) {
  const Spheres s = testing::five_spheres(2);
  const IterativeResidual r = record(s, 2);
  const Tangents all = random_tangents(s, 2);
  // One input at a time, then all together.
  std::vector<Tangents> directions;
  // Directions 0 to 4 each carry one input (k0, radii, epsilon, positions, incident); direction 5
  // carries all of them.
  for (int which = 0; which < 6; ++which) {
    Tangents t = zero_tangents(s, 2);
    if (which == 0 || which == 5) t.k0 = all.k0;
    if (which == 1 || which == 5) t.radii = all.radii;
    if (which == 2 || which == 5) t.epsilon = all.epsilon;
    if (which == 3 || which == 5) t.positions = all.positions;
    // clone gives each direction its own incident matrix instead of sharing the one in all.
    if (which == 4 || which == 5) t.incident = clone(all.incident);
    directions.push_back(std::move(t));
  }
  const double h = 1e-5;
  for (std::size_t d = 0; d < directions.size(); ++d) {
    const Tangents& t = directions[d];
    auto dx = push(r, t);
    ASSERT_TRUE(dx.ok()) << dx.error().text();
    Matrix fd = solve_at(s, r.incident(), t, h);
    const Matrix minus = solve_at(s, r.incident(), t, -h);
    // Central difference (x(h) - x(-h)) / 2h. With h = 1e-5 and each solve accurate to about rtol
    // = 1e-12, dividing by 2e-5 leaves an error near the 1e-7 relative bound used below.
    for (std::size_t e = 0; e < fd.size(); ++e) fd.data()[e] = (fd.data()[e] - minus.data()[e]) * (0.5 / h);
    EXPECT_LE(difference(view(dx->x), view(fd)), 1e-7 * norm(fd)) << "direction " << d;
    // The pushforward's own GMRES solves must meet the same relative tolerance.
    for (const Convergence& c : dx->convergence) EXPECT_LE(c.residual, rtol * c.rhs_norm);
  }
}

TEST(IterativeDerivatives, PushforwardMatchesTheDenseChain) {
  // dx = dX inc + X d inc with dX from the dense cluster record.
  const Spheres s = testing::two_spheres(3);
  const IterativeResidual r = record(s, 2);
  const Tangents t = random_tangents(s, 2);
  auto dx = push(r, t);
  ASSERT_TRUE(dx.ok()) << dx.error().text();
  auto dense = s.record();
  ASSERT_TRUE(dense.ok());
  // chain = dX · incident + X · incident tangent, where X is the dense record's interacting
  // matrix.
  auto dX = dense->pushforward(t.k0, t.radii, t.epsilon, t.positions);
  ASSERT_TRUE(dX.ok());
  Matrix chain = reference_product(view(*dX), view(r.incident()), linalg::Conjugation::None);
  const Matrix second =
      reference_product(view(dense->interaction().interacting()), view(t.incident), linalg::Conjugation::None);
  for (std::size_t e = 0; e < chain.size(); ++e) chain.data()[e] += second.data()[e];
  EXPECT_LE(difference(view(dx->x), view(chain)), 1e-10 * norm(chain));
}

TEST(IterativeDerivatives, PullbackSatisfiesTheAdjointIdentity) {
  const Spheres s = testing::five_spheres(2);
  const IterativeResidual r = record(s, 3);
  const Tangents t = random_tangents(s, 3);
  const Matrix c = random_matrix(s.n(), 3, 53);
  auto dx = push(r, t);
  auto g = r.pullback(view(c));
  ASSERT_TRUE(dx.ok() && g.ok());
  // The identity equates <c, dx> with the sum of each gradient times its tangent. Complex epsilon
  // counts as its real and imaginary parts, and the incident gradient is paired by a real inner
  // product.
  const double left = real_inner(view(c), view(dx->x));
  double right = g->gradient.k0 * t.k0 + real_inner(view(g->incident), view(t.incident));
  for (std::size_t j = 0; j < s.radii.size(); ++j) {
    right += g->gradient.radii[j] * t.radii[j];
    right += g->gradient.epsilon[j].re * t.epsilon[j].re + g->gradient.epsilon[j].im * t.epsilon[j].im;
    for (int a = 0; a < 3; ++a) right += g->gradient.positions[j][a] * t.positions[j][a];
  }
  EXPECT_NEAR(left, right, 1e-8 * std::fabs(left));
  ASSERT_EQ(g->convergence.size(), 3u);
  for (const Convergence& record : g->convergence) EXPECT_LE(record.residual, rtol * record.rhs_norm);
}

TEST(IterativeDerivatives, ZeroAndTranslationTangentsGiveExactZeros) {
  const Spheres s = testing::five_spheres(2);
  const IterativeResidual r = record(s, 2);
  Tangents shift = zero_tangents(s, 2);
  // Giving every sphere the same shift moves the cluster rigidly. The solution must then stay
  // exactly unchanged, not merely to rounding.
  for (Position& p : shift.positions) p = Position{0.3, -1.2, 0.7};
  const Convergence zero{0, 0.0, 0.0};
  for (const Tangents* t : {&shift}) {
    auto dx = push(r, *t);
    ASSERT_TRUE(dx.ok());
    EXPECT_EQ(norm(dx->x), 0.0);
    // An exactly zero right-hand side skips GMRES, which gives the all-zero convergence record.
    for (const Convergence& c : dx->convergence) EXPECT_EQ(c, zero);
  }
  auto none = push(r, zero_tangents(s, 2));
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(norm(none->x), 0.0);
  for (const Convergence& c : none->convergence) EXPECT_EQ(c, zero);

  // A zero cotangent likewise gives zero gradients for every input and no iterations.
  auto g = r.pullback(view(matrix(s.n(), 2)));
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g->gradient.k0, 0.0);
  for (std::size_t j = 0; j < s.radii.size(); ++j) {
    EXPECT_EQ(g->gradient.radii[j], 0.0);
    EXPECT_EQ(g->gradient.epsilon[j], Complex{});
    for (int a = 0; a < 3; ++a) EXPECT_EQ(g->gradient.positions[j][a], 0.0);
  }
  EXPECT_EQ(norm(g->incident), 0.0);
  for (const Convergence& c : g->convergence) EXPECT_EQ(c, zero);
}

TEST(IterativeDerivatives, DerivativeSolvesUseRtolOrTheDefaultAndNoAtol) {
  const Spheres s = testing::two_spheres(2);
  // With a nonzero forward rtol, derivative solves keep that rtol and drop the forward atol (here
  // 1e-3).
  const IterativeResidual plain = record(s, 1, 1e-9, 1e-3);
  EXPECT_EQ(plain.derivative_options().rtol, 1e-9);
  EXPECT_EQ(plain.derivative_options().atol, 0.0);
  // With forward rtol 0, derivative_rtol replaces it, atol stays 0, and restart and the iteration
  // limit are 30 and 300.
  const IterativeResidual absolute = record(s, 1, 0.0, 1e-12);
  const GmresOptions o = absolute.derivative_options();
  EXPECT_EQ(o.rtol, derivative_rtol);
  EXPECT_EQ(o.atol, 0.0);
  EXPECT_EQ(o.restart, 30u);
  EXPECT_EQ(o.max_iterations, 300u);
  auto dx = push(absolute, random_tangents(s, 1));
  ASSERT_TRUE(dx.ok());
  // The derivative solve must then meet a relative bound of 1e-10, even though the forward solve
  // had no relative tolerance.
  EXPECT_LE(dx->convergence[0].residual, 1e-10 * dx->convergence[0].rhs_norm);
}

TEST(IterativeDerivatives, OneSphereHasNoPairGradients) {
  Spheres s = testing::two_spheres(2);
  s.radii.resize(1);
  s.epsilon.resize(1);
  s.positions.resize(1);
  const IterativeResidual r = record(s, 2);
  const Matrix c = random_matrix(s.n(), 2, 3);
  auto g = r.pullback(view(c));
  ASSERT_TRUE(g.ok());
  // A lone sphere has no partner, so its position gradient must be exactly zero.
  EXPECT_EQ(g->gradient.positions[0], (Position{0.0, 0.0, 0.0}));
  // k0 only through the size parameter: k0 g_k0 = r g_r.
  EXPECT_NEAR(s.k0 * g->gradient.k0, s.radii[0] * g->gradient.radii[0], 1e-13 * std::fabs(s.k0 * g->gradient.k0));
}

TEST(IterativeDerivatives, InvalidTangentsAndCotangentsAreRejected) {
  const Spheres s = testing::two_spheres(2);
  const IterativeResidual r = record(s, 2);
  const double nan = std::nan("");
  std::vector<Tangents> bad;
  // Cases in order: NaN k0, a radius missing, an extra epsilon, a position missing, infinite
  // radius, NaN epsilon, NaN coordinate, an incident column missing, and a NaN incident entry.
  // Each must give tangents_text.
  for (int which = 0; which < 9; ++which) {
    Tangents t = zero_tangents(s, 2);
    switch (which) {
      case 0: t.k0 = nan; break;
      case 1: t.radii.pop_back(); break;
      case 2: t.epsilon.push_back({}); break;
      case 3: t.positions.pop_back(); break;
      case 4: t.radii[1] = INFINITY; break;
      case 5: t.epsilon[0].im = nan; break;
      case 6: t.positions[1][2] = nan; break;
      case 7: t.incident = matrix(s.n(), 1); break;
      case 8: t.incident(3, 1) = {nan, 0.0}; break;
    }
    bad.push_back(std::move(t));
  }
  for (std::size_t b = 0; b < bad.size(); ++b) {
    auto dx = push(r, bad[b]);
    ASSERT_FALSE(dx.ok()) << b;
    EXPECT_EQ(dx.error().text(), tangents_text) << b;
  }
  Matrix nan_cotangent = random_matrix(s.n(), 2, 1);
  nan_cotangent(0, 0) = {0.0, INFINITY};
  // An extra row, an extra column, or an infinite entry in the cotangent each give cotangent_text.
  for (const Matrix& c : {matrix(s.n() + 1, 2), matrix(s.n(), 3), std::move(nan_cotangent)}) {
    auto g = r.pullback(view(c));
    ASSERT_FALSE(g.ok());
    EXPECT_EQ(g.error().text(), cotangent_text);
  }
}

TEST(IterativeDerivatives, PairGradientFoldIsThreadIndependent) {
  // 70 spheres: two chunks of destinations.
  const Spheres s = testing::grid(1, 70);
  const IterativeResidual r = record(s, 1, 1e-8);
  const Matrix c = random_matrix(s.n(), 1, 9);
  // Each run is created inside its ThreadBudget scope and kept in an optional for the comparison
  // afterwards.
  std::optional<Result<IterativeGradient>> runs[2];
  {
    ThreadBudget budget(1);
    runs[0].emplace(r.pullback(view(c)));
  }
  {
    ThreadBudget budget(8);
    runs[1].emplace(r.pullback(view(c)));
  }
  ASSERT_TRUE(runs[0]->ok() && runs[1]->ok());
  const IterativeGradient& a = **runs[0];
  const IterativeGradient& b = **runs[1];
  // memcmp demands identical bits. The pair-gradient fold must therefore add its contributions in
  // the same order for any thread count.
  EXPECT_EQ(std::memcmp(&a.gradient.k0, &b.gradient.k0, sizeof(double)), 0);
  EXPECT_EQ(std::memcmp(a.gradient.positions.data(), b.gradient.positions.data(), 70 * sizeof(Position)), 0);
  EXPECT_EQ(std::memcmp(a.gradient.radii.data(), b.gradient.radii.data(), 70 * sizeof(double)), 0);
  EXPECT_TRUE(bitwise_equal(a.incident, b.incident));
  EXPECT_EQ(a.convergence, b.convergence);
}

}  // namespace
}  // namespace quorix_core::cluster::iterative
