// Derivatives of the interaction records: central differences, the adjoint
// identity for both records and both local forms, exact zeros for zero
// tangents, the incident cotangent of the bare factor, and the check texts.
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
using linalg::testing::perturbed;
using linalg::testing::real_inner;

// One random direction for each local block, for the coupling and for the incident columns, each
// matching its base matrix in shape.
struct Tangents {
  std::vector<Matrix> local;
  Matrix coupling;
  Matrix incident;

  // Seeds count up from seed, block by block, then the coupling, then the incident columns. The
  // order decides which random matrix each one gets.
  Tangents(const Cluster& cluster, std::size_t columns, std::uint64_t seed) {
    for (const Matrix& b : cluster.blocks) local.push_back(random_matrix(b.rows(), b.cols(), seed++));
    coupling = random_matrix(cluster.n, cluster.n, seed++);
    incident = random_matrix(cluster.n, columns, seed);
  }
};

// The cluster moved h along the tangents.
std::vector<Matrix> moved_blocks(const Cluster& cluster, const Tangents& t, double h) {
  // Each block is moved by h along its own tangent through perturbed. The coupling is moved
  // separately by the caller.
  std::vector<Matrix> out;
  for (std::size_t k = 0; k < t.local.size(); ++k) out.push_back(perturbed(cluster.blocks[k], t.local[k], h));
  return out;
}

// (f(+h) - f(-h)) / 2h, entry by entry. clone of plus gives the result its shape.
Matrix central_difference(const Matrix& plus, const Matrix& minus, double h) {
  Matrix d = clone(plus);
  for (std::size_t e = 0; e < d.size(); ++e) d.data()[e] = (plus.data()[e] - minus.data()[e]) / (2 * h);
  return d;
}

// One dense-sized block, two blocks and four uneven blocks. The totals are n = 6, 7 and 10.
const std::vector<std::vector<std::size_t>> layouts = {{6}, {2, 5}, {3, 1, 4, 2}};

// With h = 1e-6, each pushforward must agree with the central difference to 1e-8 relative to the
// difference's norm.
TEST(ClusterInteractionDerivatives, PushforwardsMatchCentralDifferences) {
  const double h = 1e-6;
  for (const auto& sizes : layouts) {
    const Cluster cluster(sizes, 100);
    const Tangents t(cluster, 2, 200);
    const Matrix incident = random_matrix(cluster.n, 2, 300);

    // Rebuilds the interacting matrix with the blocks and the coupling moved by step together.
    const auto x_at = [&](double step) {
      return clone(interaction_blocks(moved_blocks(cluster, t, step), perturbed(cluster.coupling, t.coupling, step))
                       ->interacting());
    };
    // The directional derivative along the local and coupling tangents, from the unmoved record.
    auto dx = cluster.interacting().pushforward_blocks(t.local, view(t.coupling));
    ASSERT_TRUE(dx.ok());
    const Matrix fx = central_difference(x_at(h), x_at(-h), h);
    EXPECT_LT(difference(view(*dx), view(fx)), 1e-8 * norm(fx));

    // Rebuilds the factor from the moved blocks and coupling, then illuminates the moved incident
    // columns. The difference therefore covers all three tangents.
    const auto y_at = [&](double step) {
      auto local = LocalMatrix::from_blocks(moved_blocks(cluster, t, step));
      auto f = InteractionFactor::factorize(std::move(*local), perturbed(cluster.coupling, t.coupling, step));
      return clone(illuminate(*InteractionFactor::share(std::move(*f)), perturbed(incident, t.incident, step))
                       .scattered());
    };
    // The pushforward takes the incident tangent too, matching y_at.
    auto dy = illuminate(cluster.factor(), incident).pushforward(t.local, view(t.coupling), view(t.incident));
    ASSERT_TRUE(dy.ok());
    const Matrix fy = central_difference(y_at(h), y_at(-h), h);
    EXPECT_LT(difference(view(*dy), view(fy)), 1e-8 * norm(fy));
  }
}

// Sums real_inner over corresponding blocks. This is the inner product on a list of blocks.
double block_inner(const std::vector<Matrix>& a, const std::vector<Matrix>& b) {
  double s = 0;
  for (std::size_t k = 0; k < a.size(); ++k) s += real_inner(view(a[k]), view(b[k]));
  return s;
}

// Checks <g, J t> = <J^T g, t> for random g and t. The tolerance is 1e-12 relative to the left
// side.
TEST(ClusterInteractionDerivatives, PullbacksAreAdjointToPushforwards) {
  for (const auto& sizes : layouts) {
    const Cluster cluster(sizes, 400);
    const Tangents t(cluster, 3, 500);
    const Matrix incident = random_matrix(cluster.n, 3, 600);

    // Interacting matrix, block form.
    const InteractionResidual x = cluster.interacting();
    const Matrix gx = random_matrix(cluster.n, cluster.n, 700);
    // The block-form pushforward and pullback of the interacting record.
    auto dx = x.pushforward_blocks(t.local, view(t.coupling));
    auto bx = x.pullback_blocks(view(gx));
    ASSERT_TRUE(dx.ok() && bx.ok());
    const double lhs_x = real_inner(view(gx), view(*dx));
    EXPECT_NEAR(lhs_x, block_inner(bx->local, t.local) + real_inner(view(bx->coupling), view(t.coupling)),
                1e-12 * std::abs(lhs_x));

    // The dense form: its diagonal blocks are the block form's, the coupling
    // cotangent is the same.
    auto wx = x.pullback(view(gx));
    // The dense pullback gives one n by n local cotangent.
    ASSERT_TRUE(wx.ok());
    ASSERT_EQ(wx->local.rows(), cluster.n);
    std::size_t offset = 0;
    for (const Matrix& block : bx->local) {
      // Walks the diagonal: the block at offset has the size of the next block, and offset then
      // advances by that size.
      const ConstMatrixView diagonal = view(wx->local).block(offset, offset, block.rows(), block.cols());
      EXPECT_LT(difference(diagonal, view(block)), 1e-14 * norm(block));
      offset += block.rows();
    }
    // The coupling cotangent must be bitwise the one of the block form.
    EXPECT_TRUE(bitwise_equal(wx->coupling, bx->coupling));

    // Illuminations.
    const IlluminateResidual y = illuminate(cluster.factor(), incident);
    const Matrix gy = random_matrix(cluster.n, 3, 800);
    auto dy = y.pushforward(t.local, view(t.coupling), view(t.incident));
    auto by = y.pullback(view(gy));
    ASSERT_TRUE(dy.ok() && by.ok());
    const double lhs_y = real_inner(view(gy), view(*dy));
    EXPECT_NEAR(lhs_y,
                block_inner(by->local, t.local) + real_inner(view(by->coupling), view(t.coupling)) +
                    real_inner(view(by->incident), view(t.incident)),
                1e-12 * std::abs(lhs_y));
  }
}

// With one 6 by 6 block, a dense local tangent is the single block tangent. Both pullback forms
// must then agree bitwise.
TEST(ClusterInteractionDerivatives, DenseFormIsAdjointToADenseLocalTangent) {
  const Cluster cluster({6}, 900);
  const Tangents t(cluster, 1, 910);
  auto x = solve_interacting(*LocalMatrix::from_dense(clone(cluster.blocks[0])), clone(cluster.coupling));
  const Matrix g = random_matrix(6, 6, 920);
  auto dx = x->pushforward_blocks(t.local, view(t.coupling));
  auto dense = x->pullback(view(g));
  auto blocks = x->pullback_blocks(view(g));
  ASSERT_TRUE(dx.ok() && dense.ok() && blocks.ok());
  const double lhs = real_inner(view(g), view(*dx));
  EXPECT_NEAR(lhs, real_inner(view(dense->local), view(t.local[0])) + real_inner(view(dense->coupling), view(t.coupling)),
              1e-12 * std::abs(lhs));
  // The dense local cotangent equals the only block cotangent, bit for bit.
  EXPECT_TRUE(bitwise_equal(dense->local, blocks->local[0]));
  EXPECT_TRUE(bitwise_equal(dense->coupling, blocks->coupling));
}

// Compares real and imaginary parts with zero. -0.0 counts as zero here.
bool all_zero(const Matrix& m) {
  for (std::size_t e = 0; e < m.size(); ++e) {
    if (m.data()[e].re != 0.0 || m.data()[e].im != 0.0) return false;
  }
  return true;
}

// Zero tangents must give exact zeros, not just small values, for both records.
TEST(ClusterInteractionDerivatives, ZeroTangentsGiveExactZeros) {
  const Cluster cluster({2, 3}, 1000);
  std::vector<Matrix> zero_local;
  for (const Matrix& b : cluster.blocks) zero_local.push_back(matrix(b.rows(), b.cols()));
  const Matrix zero_coupling = matrix(5, 5), zero_incident = matrix(5, 2);
  auto dx = cluster.interacting().pushforward_blocks(zero_local, view(zero_coupling));
  auto dy = illuminate(cluster.factor(), random_matrix(5, 2, 1001))
                .pushforward(zero_local, view(zero_coupling), view(zero_incident));
  ASSERT_TRUE(dx.ok() && dy.ok());
  EXPECT_TRUE(all_zero(*dx));
  EXPECT_TRUE(all_zero(*dy));
}

// pullback_incident on the bare factor must match, bitwise, the incident part of each record's
// pullback.
TEST(ClusterInteractionDerivatives, FactorIncidentCotangentEqualsTheRecords) {
  const Cluster cluster({3, 4}, 1100);
  const SharedFactor factor = cluster.factor();
  const Matrix g = random_matrix(7, 2, 1101);
  auto bare = factor->pullback_incident(view(g));
  ASSERT_TRUE(bare.ok());
  for (std::uint64_t seed : {1102u, 1103u}) {
    // Two records with different incident columns give the same incident cotangent, so it depends
    // only on the factor and g.
    auto gradient = illuminate(factor, random_matrix(7, 2, seed)).pullback(view(g));
    ASSERT_TRUE(gradient.ok());
    EXPECT_TRUE(bitwise_equal(*bare, gradient->incident));
  }
  // Any column count: the factor records none.
  EXPECT_TRUE(factor->pullback_incident(view(random_matrix(7, 5, 1104))).ok());
}

// Puts v into the bottom-left entry.
Matrix with_value(Matrix m, double v) {
  m(m.rows() - 1, 0) = Complex(v, 0.0);
  return m;
}

// Checks the kind and the exact message.
void expect_invalid(const Error& e, const std::string& message) {
  EXPECT_EQ(e.kind(), ErrorKind::Invalid);
  EXPECT_EQ(e.message(), message);
}

// The case list also fixes the order of the checks: local blocks come before the coupling, and the
// coupling comes before the incident columns.
TEST(ClusterInteractionDerivatives, TangentsAndCotangentsAreChecked) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  const Cluster cluster({2, 3}, 1200);
  const Tangents t(cluster, 2, 1201);
  const InteractionResidual x = cluster.interacting();
  const IlluminateResidual y = illuminate(cluster.factor(), random_matrix(5, 2, 1202));
  const std::string local_text = "local tangent blocks must be finite and match the local matrices";
  const std::string coupling_text = "coupling tangent must be finite and match the coupling matrix";
  const std::string incident_text = "incident tangent must be finite and match the incident fields";

  struct TangentCase {
    const char* name;
    std::vector<Matrix> local;
    Matrix coupling, incident;
    std::string message;
  };
  // Each case names the check expected to fail first. Both pushforwards must give its message.
  std::vector<TangentCase> cases;
  const auto add = [&](const char* name, std::vector<Matrix> local, Matrix coupling, Matrix incident,
                       const std::string& message) {
    cases.push_back({name, std::move(local), std::move(coupling), std::move(incident), message});
  };
  std::vector<Matrix> too_few;
  too_few.push_back(clone(t.local[0]));
  // Both the block count and the coupling are wrong, and the local message wins.
  add("one block too few, coupling also wrong", std::move(too_few), matrix(4, 4), clone(t.incident), local_text);
  std::vector<Matrix> wrong_size = clones(t.local);
  wrong_size[1] = matrix(2, 2);
  add("block of the wrong size, coupling also wrong", std::move(wrong_size), with_value(clone(t.coupling), nan),
      clone(t.incident), local_text);
  std::vector<Matrix> nan_block = clones(t.local);
  nan_block[0] = with_value(std::move(nan_block[0]), nan);
  add("NaN block", std::move(nan_block), clone(t.coupling), clone(t.incident), local_text);
  add("coupling of the wrong shape", clones(t.local), matrix(5, 4), clone(t.incident), coupling_text);
  // The incident tangent is 1 by 1, yet the coupling message wins.
  add("infinite coupling", clones(t.local), with_value(clone(t.coupling), inf), matrix(1, 1), coupling_text);
  for (const TangentCase& c : cases) {
    SCOPED_TRACE(c.name);
    expect_invalid(x.pushforward_blocks(c.local, view(c.coupling)).error(), c.message);
    expect_invalid(y.pushforward(c.local, view(c.coupling), view(c.incident)).error(), c.message);
  }
  // With valid local and coupling tangents, a wrong column count or a NaN reaches the incident
  // check.
  expect_invalid(y.pushforward(t.local, view(t.coupling), view(matrix(5, 3))).error(), incident_text);
  expect_invalid(y.pushforward(t.local, view(t.coupling), view(with_value(clone(t.incident), nan))).error(),
                 incident_text);

  const std::string columns_text = "require finite channel-by-illumination columns matching the factorization";
  // A 5 by 3 cotangent has the wrong column count and gets its own text. A NaN or six rows give
  // the columns text instead.
  expect_invalid(y.pullback(view(matrix(5, 3))).error(), "cotangent shape must match scattered fields");
  expect_invalid(y.pullback(view(with_value(matrix(5, 2), nan))).error(), columns_text);
  expect_invalid(y.pullback(view(matrix(6, 2))).error(), columns_text);

  const std::string cotangent_text = "invalid interacting-matrix cotangent";
  // The interacting cotangent must be 5 by 5 and finite. Both pullback forms use one message.
  for (const Matrix& g : {matrix(5, 4), matrix(4, 5), with_value(matrix(5, 5), inf)}) {
    expect_invalid(x.pullback(view(g)).error(), cotangent_text);
    expect_invalid(x.pullback_blocks(view(g)).error(), cotangent_text);
  }
}

}  // namespace
}  // namespace quorix_core::cluster::interaction
