/*
 * Exercises the iterative sphere-cluster solver through its public calls. Solutions are checked
 * against a dense product with the cluster matrix and, for a lone sphere, against that sphere's
 * own T-matrix. The local and coupling operators are checked for adjoint consistency. Batched
 * solves are compared with per-column solves and across thread budgets. Every rejected input must
 * return its exact error text. Each test builds a cluster with the helper, then calls solve with a
 * view of an incident matrix and GMRES options; solve returns the solution and one convergence
 * record per column.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "cluster/iterative_test_util.hpp"
#include "text.hpp"
#include "tmatrix/sphere.hpp"

namespace quorix_core::cluster::iterative {
namespace {

using linalg::testing::bitwise_equal;
using linalg::testing::difference;
using linalg::testing::matrix;
using linalg::testing::norm;
using linalg::testing::random_matrix;
using linalg::testing::real_inner;
using linalg::testing::reference_product;
using linalg::testing::ThreadBudget;
using spheres::testing::Spheres;
using testing::cluster;
using testing::options;

// Compared verbatim. The short-rows check below shows this text wins even when the incident is
// also wrong.
constexpr const char* options_text =
    "GMRES needs finite nonnegative tolerances, a positive tolerance, restart and iteration limit";
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Exposes a matrix's whole storage as one flat span, the form local and coupling take. Columns lie
// one after another, as the column copies below rely on.
std::span<const Complex> entries(const Matrix& m) { return {m.data(), m.size()}; }

// Rebuilds a matrix from a flat result, with the column count taken as size / rows. For example,
// 2n entries with rows n give an n×2 matrix; any remainder is dropped by the integer division.
Matrix as_matrix(const std::vector<Complex>& v, std::size_t rows) {
  Matrix m = matrix(rows, v.size() / rows);
  std::copy(v.begin(), v.end(), m.data());
  return m;
}

TEST(IterativeCluster, SolveMatchesTheDenseClusterMatrix) {
  struct Case {
    Spheres spheres;
    std::size_t columns;
  };
  // Both geometries at lmax 2 and 3, each with several right-hand sides so the batch path is used.
  const Case cases[] = {{testing::two_spheres(2), 3}, {testing::two_spheres(3), 2},
                        {testing::five_spheres(2), 3}, {testing::five_spheres(3), 2}};
  const double rtol = 1e-12;
  for (const Case& c : cases) {
    SCOPED_TRACE("lmax " + std::to_string(c.spheres.lmax) + ", spheres " + std::to_string(c.spheres.radii.size()));
    const SharedCluster iterative = cluster(c.spheres);
    ASSERT_TRUE(iterative);
    ASSERT_EQ(iterative->dimension(), c.spheres.n());
    const Matrix inc = random_matrix(c.spheres.n(), c.columns, 17);
    auto solved = iterative->solve(view(inc), options(rtol));
    ASSERT_TRUE(solved.ok()) << solved.error().text();
    const Matrix x = c.spheres.x();
    // The reference is the dense cluster matrix times the incident. Each GMRES column must agree
    // with it to within ten times rtol, relative to that column's norm.
    const Matrix dense = reference_product(view(x), view(inc), linalg::Conjugation::None);
    for (std::size_t col = 0; col < c.columns; ++col) {
      // Wraps column col as an n×1 view so each column is compared on its own.
      const ConstMatrixView a{solved->x.col(col), c.spheres.n(), 1, 1, 1};
      const ConstMatrixView b{dense.col(col), c.spheres.n(), 1, 1, 1};
      EXPECT_LE(difference(a, b), 10 * rtol * norm(b)) << col;
      const Convergence& record = solved->convergence[col];
      EXPECT_LE(record.residual, rtol * record.rhs_norm);
      // With interacting spheres one step cannot reach the answer, so more than one iteration is
      // required.
      EXPECT_GT(record.iterations, 1u);
    }
  }
}

TEST(IterativeCluster, OneSphereIsItsTMatrixAfterOneStep) {
  Spheres s = testing::two_spheres(3);
  // Shrinking every per-sphere vector to one entry leaves a lone sphere, whose cluster response
  // has no coupling term.
  s.radii.resize(1);
  s.epsilon.resize(1);
  s.positions.resize(1);
  const SharedCluster one = cluster(s);
  ASSERT_TRUE(one);
  // The first material carries the sphere's epsilon and the second has unit entries. The
  // single-sphere T-matrix is built from these at the same lmax, k0 and radius.
  const std::array<coeffs::material::Material, 2> materials{
      coeffs::material::Material{s.epsilon[0], {1.0, 0.0}, {}}, coeffs::material::Material{{1.0, 0.0}, {1.0, 0.0}, {}}};
  auto sphere = tmatrix::sphere::sphere(s.lmax, s.k0, s.radii, materials);
  ASSERT_TRUE(sphere.ok());
  const Matrix inc = random_matrix(s.n(), 2, 4);
  auto solved = one->solve(view(inc), options(1e-10));
  ASSERT_TRUE(solved.ok()) << solved.error().text();
  const Matrix expected = reference_product(view(sphere->first), view(inc), linalg::Conjugation::None);
  EXPECT_LE(difference(view(solved->x), view(expected)), 1e-14 * norm(expected));
  // With no coupling, GMRES must finish every column in exactly one step.
  for (const Convergence& record : solved->convergence) EXPECT_EQ(record.iterations, 1u);
}

TEST(IterativeCluster, LocalAndCouplingAdjointsAreConjugateTransposes) {
  // <c, A v> = <A^H c, v> for T and C, with whole columns and a partial one.
  const SharedCluster c5 = cluster(testing::five_spheres(2));
  ASSERT_TRUE(c5);
  const std::size_t n = c5->dimension();
  const Matrix v = random_matrix(n, 2, 1), w = random_matrix(n, 2, 2);
  // T is applied once plainly and once with the adjoint flag. Coupling takes 2 as its second
  // argument in both directions.
  auto tv = c5->local(entries(v), false), thw = c5->local(entries(w), true);
  auto cv = c5->coupling(entries(v), 2, false), chw = c5->coupling(entries(w), 2, true);
  ASSERT_TRUE(tv.ok() && thw.ok() && cv.ok() && chw.ok());
  // Both sides are real parts of inner products, so the tolerance scales with the product of the
  // two input norms.
  const double scale = norm(v) * norm(w);
  EXPECT_NEAR(real_inner(view(w), view(as_matrix(*tv, n))), real_inner(view(as_matrix(*thw, n)), view(v)),
              1e-13 * scale);
  EXPECT_NEAR(real_inner(view(w), view(*cv)), real_inner(view(*chw), view(v)), 1e-13 * scale);

  // n + 3 entries: one whole column plus three stray entries of a second.
  std::vector<Complex> partial(entries(v).begin(), entries(v).begin() + n + 3);
  auto cut = c5->local(partial, false);
  ASSERT_TRUE(cut.ok());
  ASSERT_EQ(cut->size(), n + 3);
  // Whole columns must match the full call exactly. The trailing partial column keeps its length
  // but comes back as zeros.
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ((*cut)[i], (*tv)[i]);
  for (std::size_t i = n; i < n + 3; ++i) EXPECT_EQ((*cut)[i], Complex{});
}

TEST(IterativeCluster, BatchesAgreeWithSingleColumnsAndThreadCounts) {
  const SharedCluster c5 = cluster(testing::five_spheres(2));
  ASSERT_TRUE(c5);
  const std::size_t n = c5->dimension();
  Matrix inc = random_matrix(n, 9, 23);
  // Column 6 is set to all zeros to exercise the zero right-hand-side path inside a batch.
  for (std::size_t i = 0; i < n; ++i) inc(i, 6) = Complex{};
  const double rtol = 1e-11;
  // Each Result is created inside its ThreadBudget scope, so an optional keeps it alive for the
  // comparison afterwards.
  std::optional<Result<BatchSolution>> one_run, eight_run;
  {
    ThreadBudget budget(1);
    one_run.emplace(c5->solve(view(inc), options(rtol)));
  }
  {
    ThreadBudget budget(8);
    eight_run.emplace(c5->solve(view(inc), options(rtol)));
  }
  Result<BatchSolution>& one = *one_run;
  Result<BatchSolution>& eight = *eight_run;
  ASSERT_TRUE(one.ok() && eight.ok());
  // One and eight threads must give bitwise identical solutions and identical records, not merely
  // close ones.
  EXPECT_TRUE(bitwise_equal(one->x, eight->x));
  EXPECT_EQ(one->convergence, eight->convergence);
  ASSERT_EQ(one->convergence.size(), 9u);
  // A zero column is answered without iterating: zero iterations, zero residual, zero
  // right-hand-side norm, and an exact zero solution.
  EXPECT_EQ(one->convergence[6], (Convergence{0, 0.0, 0.0}));
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(one->x(i, 6), Complex{});
  for (std::size_t col = 0; col < 9; ++col) {
    Matrix single = matrix(n, 1);
    std::copy(inc.col(col), inc.col(col) + n, single.data());
    auto alone = c5->solve(view(single), options(rtol));
    ASSERT_TRUE(alone.ok());
    const ConstMatrixView batched{one->x.col(col), n, 1, 1, 1};
    // The 1e-300 floor keeps the bound usable for the zero column, where it demands an essentially
    // exact match.
    EXPECT_LE(difference(batched, view(alone->x)), 10 * rtol * std::max(norm(alone->x), 1e-300)) << col;
    // Equal records mean each column takes the same iterations whether solved alone or inside a
    // batch.
    EXPECT_EQ(one->convergence[col], alone->convergence[0]) << col;
    EXPECT_LE(one->convergence[col].residual, rtol * one->convergence[col].rhs_norm) << col;
  }
}

TEST(IterativeCluster, RtolZeroWithAtolIsAccepted) {
  const SharedCluster c2 = cluster(testing::two_spheres(2));
  ASSERT_TRUE(c2);
  const Matrix inc = random_matrix(c2->dimension(), 1, 8);
  // rtol 0 with atol 1e-9 passes validation, and the residual must then meet the absolute bound
  // alone.
  auto solved = c2->solve(view(inc), options(0.0, 1e-9));
  ASSERT_TRUE(solved.ok()) << solved.error().text();
  EXPECT_LE(solved->convergence[0].residual, 1e-9);
}

TEST(IterativeCluster, InvalidInputsAreRejectedWithTheirTexts) {
  const Spheres s = testing::two_spheres(2);
  const SharedCluster c2 = cluster(s);
  ASSERT_TRUE(c2);
  const std::size_t n = c2->dimension();
  const Matrix good = random_matrix(n, 1, 3);
  // In order: both tolerances zero, negative rtol, NaN rtol, infinite atol, restart 0, and
  // iteration limit 0.
  const GmresOptions bad_options[] = {options(0.0, 0.0),      options(-1e-10),         options(nan),
                                      options(1e-10, inf),    options(1e-10, 0.0, 0),  options(1e-10, 0.0, 30, 0)};
  for (const GmresOptions& o : bad_options) {
    auto solved = c2->solve(view(good), o);
    ASSERT_FALSE(solved.ok());
    EXPECT_EQ(solved.error().text(), options_text);
  }
  // Options are checked before the incident.
  const Matrix short_rows = random_matrix(n - 1, 1, 3);
  EXPECT_EQ(c2->solve(view(short_rows), options(0.0, 0.0)).error().text(), options_text);

  Matrix with_nan = random_matrix(n, 2, 3);
  with_nan(n - 1, 1) = {0.0, nan};
  const Matrix no_columns = matrix(n, 0);
  // A wrong row count, a NaN entry and zero columns all fail with the same incident text.
  for (const Matrix* inc : std::initializer_list<const Matrix*>{&short_rows, &with_nan, &no_columns}) {
    auto solved = c2->solve(view(*inc), options(1e-10));
    ASSERT_FALSE(solved.ok());
    EXPECT_EQ(solved.error().text(), incident_text);
  }

  struct Geometry {
    Spheres spheres;
    const char* text;
  };
  Spheres touching = s;
  // Moving the second centre to 0.9 along x brings the spheres too close for the separation check.
  touching.positions[1] = Position{0.9, 0.0, 0.0};
  Spheres negative_k0 = s;
  negative_k0.k0 = -1.0;
  Spheres nan_position = s;
  nan_position.positions[0][2] = nan;
  Spheres lmax_zero = s;
  lmax_zero.lmax = 0;
  Spheres lmax_large = s;
  lmax_large.lmax = 129;
  // These errors come from create itself, before any solve. lmax must lie in 1..128, so both 0 and
  // 129 fail.
  const Geometry geometries[] = {{touching, spheres::separation_text},
                                 {negative_k0, spheres::inputs_text},
                                 {nan_position, spheres::inputs_text},
                                 {lmax_zero, "require 1 <= lmax <= 128"},
                                 {lmax_large, "require 1 <= lmax <= 128"}};
  for (const Geometry& g : geometries) {
    const Spheres& t = g.spheres;
    auto made = IterativeSphereCluster::create(t.lmax, t.radii, t.epsilon, t.positions, t.k0);
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().text(), g.text);
  }
}

TEST(IterativeCluster, NotConvergedAfterOneIterationNamesItsNumbers) {
  // Two close spheres: one step is not enough at rtol 1e-10.
  Spheres s = testing::two_spheres(2);
  s.positions[1] = Position{0.91, 0.0, 0.0};
  const SharedCluster close = cluster(s);
  ASSERT_TRUE(close);
  Matrix inc = random_matrix(close->dimension(), 1, 6);
  // Arguments are rtol 1e-10, atol 0, restart 30 and an iteration limit of 1.
  auto solved = close->solve(view(inc), options(1e-10, 0.0, 30, 1));
  ASSERT_FALSE(solved.ok());
  EXPECT_EQ(solved.error().kind(), ErrorKind::NotConverged);
  auto b = close->local(entries(inc), false);
  ASSERT_TRUE(b.ok());
  const std::string message = solved.error().text();
  const std::string head = "GMRES did not converge after 1 iterations: residual ";
  // The tolerance in the message is rtol times the norm of T applied to the incident, which is the
  // right-hand side. It is formatted by exponent_text.
  const std::string tail = ", tolerance " + text::exponent_text(1e-10 * linalg::gmres::norm2(*b));
  ASSERT_EQ(message.rfind(head, 0), 0u) << message;
  ASSERT_GE(message.size(), head.size() + tail.size());
  EXPECT_EQ(message.substr(message.size() - tail.size()), tail) << message;
  // Whatever lies between the fixed head and tail is the residual. It must be printed without a
  // plus sign and exceed 1e-10.
  const std::string residual = message.substr(head.size(), message.size() - head.size() - tail.size());
  EXPECT_EQ(residual.find('+'), std::string::npos);
  EXPECT_GT(std::stod(residual), 1e-10);
}

}  // namespace
}  // namespace quorix_core::cluster::iterative
