// The interaction factor and its solves: NumPy's solve(I - T C, T) and
// solve(I - T C, T a), the identities Y = T E and C = 0, one dense matrix
// against the same matrix as one block, the error texts and thread counts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "cluster/interaction/factor.hpp"
#include "cluster/interaction/residuals.hpp"
#include "interaction_test_util.hpp"

namespace quorix_core::cluster::interaction {
namespace {

using namespace testing;
using linalg::testing::bitwise_equal;
using linalg::testing::difference;
using linalg::testing::matrix;
using linalg::testing::norm;
using linalg::testing::ThreadBudget;

// One row of reference data. sizes gives the square block sizes, columns gives the number of
// incident columns, and each matrix is a flat column-major list.
struct TableCase {
  const char* name;
  std::vector<std::size_t> sizes;
  std::size_t columns;
  std::vector<std::vector<Complex>> blocks;
  std::vector<Complex> coupling, incident, interacting, scattered, exciting;
};

// The rows come from an included data file, one brace initializer per TableCase.
const TableCase table[] = {
#include "data/interaction_table.inc"
};

// Copies values into storage in index order. This gives a column-major matrix only if data() is
// laid out column by column. A size mismatch fails the test.
Matrix from_column_major(std::size_t rows, std::size_t cols, const std::vector<Complex>& values) {
  Matrix m = matrix(rows, cols);
  EXPECT_EQ(values.size(), rows * cols);
  for (std::size_t e = 0; e < m.size(); ++e) m.data()[e] = values[e];
  return m;
}

// Relative error is the linalg difference measure divided by the reference's norm.
double relative(const Matrix& ours, const Matrix& reference) {
  return difference(view(ours), view(reference)) / norm(reference);
}

// For every table row, the interacting matrix, the scattered fields and the exciting fields must
// each agree with the reference to 1e-13 relative.
TEST(ClusterInteraction, SolvesMatchNumPy) {
  for (const TableCase& c : table) {
    SCOPED_TRACE(c.name);
    std::size_t n = 0;
    std::vector<Matrix> blocks;
    // n is the sum of the block sizes. It sets the size of the coupling matrix and the row count
    // of the incident matrix.
    for (std::size_t k = 0; k < c.sizes.size(); ++k) {
      blocks.push_back(from_column_major(c.sizes[k], c.sizes[k], c.blocks[k]));
      n += c.sizes[k];
    }
    const Matrix coupling = from_column_major(n, n, c.coupling);
    const Matrix incident = from_column_major(n, c.columns, c.incident);

    // Both paths are checked from the same inputs: the interaction_blocks record, and an explicit
    // factorize, share and illuminate.
    auto record = interaction_blocks(clones(blocks), clone(coupling));
    ASSERT_TRUE(record.ok());
    EXPECT_LT(relative(record->interacting(), from_column_major(n, n, c.interacting)), 1e-13);

    // The local operator and the coupling are rebuilt from clones, because factorize takes them by
    // value.
    auto factor = InteractionFactor::factorize(std::move(*LocalMatrix::from_blocks(clones(blocks))), clone(coupling));
    ASSERT_TRUE(factor.ok());
    // share produces the handle that record needs, so the illumination below is tied to this
    // factor.
    const SharedFactor shared = *InteractionFactor::share(std::move(*factor));
    const IlluminateResidual lit = illuminate(shared, incident);
    EXPECT_LT(relative(lit.scattered(), from_column_major(n, c.columns, c.scattered)), 1e-13);
    EXPECT_LT(relative(lit.exciting(), from_column_major(n, c.columns, c.exciting)), 1e-13);
    // Y = T E.
    auto te = shared->local().apply(view(lit.exciting()), false);
    ASSERT_TRUE(te.ok());
    EXPECT_LT(relative(*te, lit.scattered()), 1e-13);
    // A count of two means the illumination record holds exactly one reference to the factor, next
    // to the test's own handle.
    EXPECT_EQ(shared.use_count(), 2);
  }
}

// With C = 0 the system I - T C is the identity. The interacting matrix must therefore equal T,
// the scattered fields T a and the exciting fields a, exactly.
TEST(ClusterInteraction, ZeroCouplingLeavesTheLocalResponse) {
  const Cluster cluster({2, 3}, 11);
  const Matrix incident = random_matrix(5, 2, 12);
  // A 5 by 5 zero coupling. T is recovered by applying the local operator to the identity.
  auto record = interaction_blocks(clones(cluster.blocks), matrix(5, 5));
  ASSERT_TRUE(record.ok());
  auto t = record->factor().local().apply(view(linalg::testing::identity(5)), false);
  // Equal values (signs of zeros aside).
  EXPECT_EQ(difference(view(record->interacting()), view(*t)), 0.0);

  // The same zero coupling, now through the explicit factor path.
  auto factor = InteractionFactor::factorize(cluster.local(), matrix(5, 5));
  const SharedFactor shared = *InteractionFactor::share(std::move(*factor));
  const IlluminateResidual lit = illuminate(shared, incident);
  auto ta = shared->local().apply(view(incident), false);
  EXPECT_EQ(difference(view(lit.scattered()), view(*ta)), 0.0);
  // The exciting fields must be the incident columns themselves, with no rounding.
  EXPECT_EQ(difference(view(lit.exciting()), view(incident)), 0.0);
}

// A single 7 by 7 block given densely or as one block must give bitwise equal LU factors, solves,
// records and saved states.
TEST(ClusterInteraction, DenseMatrixEqualsOneBlock) {
  const Cluster cluster({7}, 21);
  const Matrix incident = random_matrix(7, 3, 22);
  auto dense = InteractionFactor::factorize(*LocalMatrix::from_dense(clone(cluster.blocks[0])), clone(cluster.coupling));
  auto block = InteractionFactor::factorize(cluster.local(), clone(cluster.coupling));
  ASSERT_TRUE(dense.ok() && block.ok());
  // The equality is bitwise, not a tolerance, so both forms must perform the same arithmetic in
  // the same order.
  EXPECT_TRUE(bitwise_equal(dense->lu().factors(), block->lu().factors()));
  const SharedFactor a = *InteractionFactor::share(std::move(*dense));
  const SharedFactor b = *InteractionFactor::share(std::move(*block));
  // Each factor applies its own local operator to the incident columns and solves with the result.
  // The two solves must not differ in any bit.
  auto ya = a->solve_system(*a->local().apply(view(incident), false));
  auto yb = b->solve_system(*b->local().apply(view(incident), false));
  EXPECT_TRUE(bitwise_equal(*ya, *yb));
  const IlluminateResidual ra = illuminate(a, incident), rb = illuminate(b, incident);
  EXPECT_TRUE(bitwise_equal(ra.scattered(), rb.scattered()));
  EXPECT_TRUE(bitwise_equal(ra.exciting(), rb.exciting()));
  // The saved byte states must also be identical, so the state does not record which form was
  // used.
  EXPECT_EQ(*ra.save_state(), *rb.save_state());

  // The same comparison for the interacting record built by solve_interacting from a dense local
  // matrix.
  auto xa = solve_interacting(*LocalMatrix::from_dense(clone(cluster.blocks[0])), clone(cluster.coupling));
  const InteractionResidual xb = cluster.interacting();
  EXPECT_TRUE(bitwise_equal(xa->interacting(), xb.interacting()));
  EXPECT_EQ(*xa->save_state(), *xb.save_state());
}

// Puts a NaN into the top-right entry.
Matrix with_nan(Matrix m) {
  m(0, m.cols() - 1) = Complex(std::numeric_limits<double>::quiet_NaN(), 0.0);
  return m;
}

// Checks both the error kind and the exact message.
void expect_invalid(const Error& e, const std::string& message) {
  EXPECT_EQ(e.kind(), ErrorKind::Invalid);
  EXPECT_EQ(e.message(), message);
}

// Empty, non-square and non-finite dense matrices all share one message. Block lists share a
// second message.
TEST(ClusterInteraction, LocalMatricesAreChecked) {
  const std::string dense_text = "local matrix must be finite, square and nonempty";
  const std::string blocks_text = "local blocks must be finite nonempty square matrices";
  expect_invalid(LocalMatrix::from_dense(Matrix()).error(), dense_text);
  expect_invalid(LocalMatrix::from_dense(matrix(2, 3)).error(), dense_text);
  expect_invalid(LocalMatrix::from_dense(with_nan(matrix(2, 2))).error(), dense_text);

  // The lambda fills a fresh block list through make and returns the error from from_blocks.
  const auto blocks_error = [](auto make) {
    std::vector<Matrix> blocks;
    make(blocks);
    return LocalMatrix::from_blocks(std::move(blocks)).error();
  };
  // An empty list is refused. So are an empty block, a non-square block and a NaN block after a
  // valid one.
  expect_invalid(blocks_error([](auto&) {}), blocks_text);
  expect_invalid(blocks_error([](auto& b) { b.push_back(matrix(2, 2)); b.push_back(Matrix()); }), blocks_text);
  expect_invalid(blocks_error([](auto& b) { b.push_back(matrix(2, 2)); b.push_back(matrix(1, 2)); }), blocks_text);
  expect_invalid(blocks_error([](auto& b) { b.push_back(with_nan(matrix(3, 3))); }), blocks_text);
  // interaction_blocks refuses an empty block list with the block message.
  expect_invalid(interaction_blocks({}, matrix(1, 1)).error(), blocks_text);
}

// The coupling must be n by n, here 5 by 5, and finite. 5 by 4, 4 by 4 and NaN couplings share one
// message.
TEST(ClusterInteraction, CouplingAndIncidentColumnsAreChecked) {
  const Cluster cluster({2, 3}, 31);
  const std::string coupling_text = "invalid cluster coupling matrix";
  // factorize and solve_interacting check the coupling in the same way.
  expect_invalid(InteractionFactor::factorize(cluster.local(), matrix(5, 4)).error(), coupling_text);
  expect_invalid(InteractionFactor::factorize(cluster.local(), matrix(4, 4)).error(), coupling_text);
  expect_invalid(solve_interacting(cluster.local(), with_nan(matrix(5, 5))).error(), coupling_text);
  // Diagonal coupling blocks are allowed.
  EXPECT_TRUE(InteractionFactor::factorize(cluster.local(), random_matrix(5, 5, 1)).ok());

  // Three bad column sets: no columns, six rows instead of five, and a NaN entry.
  const std::string columns_text = "require finite channel-by-illumination columns matching the factorization";
  const SharedFactor factor = cluster.factor();
  // validate, pullback_incident and record all refuse each bad set with the same text.
  std::vector<Matrix> bad;
  bad.push_back(matrix(5, 0));
  bad.push_back(matrix(6, 1));
  bad.push_back(with_nan(matrix(5, 2)));
  for (const Matrix& columns : bad) {
    expect_invalid(factor->validate(view(columns)).error(), columns_text);
    expect_invalid(factor->pullback_incident(view(columns)).error(), columns_text);
    expect_invalid(InteractionFactor::record(factor, clone(columns)).error(), columns_text);
  }
  // After every refused record, the test's handle is still the only owner of the factor, so a
  // failed record keeps no reference.
  EXPECT_EQ(factor.use_count(), 1);
}

// A singular system is refused with the Singular kind and its own text.
TEST(ClusterInteraction, SingularSystemsFail) {
  const auto one = [] { return linalg::testing::identity(1); };
  // I - T C = 0.
  auto singular = solve_interacting(*LocalMatrix::from_dense(one()), one());
  // The 1 by 1 identity for both T and C makes I - T C exactly zero.
  ASSERT_FALSE(singular.ok());
  EXPECT_EQ(singular.error().kind(), ErrorKind::Singular);
  EXPECT_EQ(singular.error().text(), "singular linear system");

  // I - T C = 2^-52: X = 2^1000 2^52 overflows.
  Matrix t = one(), c = one();
  // T C = (1 - 2^-52) exactly, since the exponents 1000 and -1000 cancel.
  t(0, 0) = std::ldexp(1.0, 1000);
  c(0, 0) = std::ldexp(1.0 - std::ldexp(1.0, -52), -1000);
  auto overflow = solve_interacting(*LocalMatrix::from_dense(std::move(t)), std::move(c));
  ASSERT_FALSE(overflow.ok());
  // The overflow case reports the Singular kind as well.
  EXPECT_EQ(overflow.error().kind(), ErrorKind::Singular);
}

// The sizes add up to 200. Every output must be bitwise equal between one and four threads.
TEST(ClusterInteraction, ResultsDoNotDependOnTheThreadCount) {
  const Cluster cluster({40, 70, 50, 40}, 41);
  const Matrix incident = random_matrix(cluster.n, 3, 42);
  // run builds every output under its own ThreadBudget. The budget lives for the whole body, so
  // all calls inside see the same thread count.
  const auto run = [&](std::size_t threads) {
    ThreadBudget budget(threads);
    const InteractionResidual x = cluster.interacting();
    const IlluminateResidual y = illuminate(cluster.factor(), incident);
    // The pullback uses a fixed random cotangent, so both runs differentiate the same thing. Its
    // local and coupling parts are moved into the output.
    auto gx = x.pullback(view(random_matrix(cluster.n, cluster.n, 43)));
    std::vector<Matrix> out;
    out.push_back(clone(x.interacting()));
    out.push_back(clone(y.scattered()));
    out.push_back(clone(y.exciting()));
    out.push_back(std::move(gx->local));
    out.push_back(std::move(gx->coupling));
    return out;
  };
  // Outputs are compared in the same order they were pushed.
  const auto one = run(1), four = run(4);
  // The index is streamed so that a failure names which output differs.
  for (std::size_t i = 0; i < one.size(); ++i) EXPECT_TRUE(bitwise_equal(one[i], four[i])) << i;
}

}  // namespace
}  // namespace quorix_core::cluster::interaction
