#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "linalg/gmres_batch.hpp"
#include "linalg/linalg_test_util.hpp"
#include "text.hpp"

namespace quorix_core::linalg::gmres {
namespace {

using testing::matrix;
using testing::random_matrix;

// A = I + s R with a random R: well conditioned for small s. Counts its
// applications and the columns of each.
struct Operator {
  Matrix a;
  std::vector<std::size_t> widths;

  explicit Operator(std::size_t n, double s, std::uint64_t seed) : a(random_matrix(n, n, seed)) {
    for (std::size_t e = 0; e < a.size(); ++e) a.data()[e] = a.data()[e] * s;
    for (std::size_t i = 0; i < n; ++i) a(i, i) += 1.0;
  }
  std::size_t n() const { return a.rows(); }
  Status operator()(std::span<const Complex> in, std::size_t p, std::span<Complex> out) {
    widths.push_back(p);
    for (std::size_t c = 0; c < p; ++c) {
      for (std::size_t i = 0; i < n(); ++i) {
        Complex sum;
        for (std::size_t j = 0; j < n(); ++j) sum += a(i, j) * in[c * n() + j];
        out[c * n() + i] = sum;
      }
    }
    return {};
  }
};

GmresOptions options(double rtol, double atol, std::uint64_t restart, std::uint64_t max_iterations) {
  GmresOptions o;
  o.rtol = rtol;
  o.atol = atol;
  o.restart = restart;
  o.max_iterations = max_iterations;
  return o;
}

TEST(GmresBatch, NineColumnsRunAsEightPlusOneAndMatchSingleSolves) {
  const std::size_t n = 20;
  Operator op(n, 0.15, 3);
  Matrix b = random_matrix(n, 9, 11);
  for (std::size_t i = 0; i < n; ++i) b(i, 4) = Complex{};  // a zero column
  const GmresOptions o = options(1e-12, 0.0, 5, 200);

  auto solved = gmres_batch(view(b), o, op);
  ASSERT_TRUE(solved.ok()) << solved.error().text();
  ASSERT_EQ(solved->convergence.size(), 9u);
  // The first batch applies the operator to its 7 unconverged columns at
  // once (the zero column is never started); the ninth runs alone after it.
  EXPECT_EQ(op.widths.front(), 7u);
  std::size_t widest = 0;
  for (std::size_t w : op.widths) widest = std::max(widest, w);
  EXPECT_EQ(widest, 7u);
  EXPECT_EQ(op.widths.back(), 1u);

  for (std::size_t c = 0; c < 9; ++c) {
    std::vector<Complex> column(b.col(c), b.col(c) + n);
    Operator single(n, 0.15, 3);
    auto alone = solve(column, o, [&](std::span<const Complex> in, std::span<Complex> out) {
      return single(in, 1, out);
    });
    ASSERT_TRUE(alone.ok());
    const Convergence& record = solved->convergence[c];
    EXPECT_EQ(record.iterations, alone->iterations) << c;
    EXPECT_EQ(record.residual, alone->residual_norm) << c;
    EXPECT_EQ(record.rhs_norm, norm2(column)) << c;
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(solved->x(i, c), alone->x[i]) << c;
    // Converged: the true residual is within max(atol, rtol ||b||).
    EXPECT_LE(record.residual, 1e-12 * record.rhs_norm) << c;
    // Independent check of the solution: ||A x - b|| from the dense product.
    std::vector<Complex> ax(n);
    std::vector<Complex> x(solved->x.col(c), solved->x.col(c) + n);
    ASSERT_TRUE(op(x, 1, ax).ok());
    for (std::size_t i = 0; i < n; ++i) ax[i] -= b(i, c);
    EXPECT_LE(norm2(ax), 2e-12 * std::max(record.rhs_norm, 1.0)) << c;
  }
  const Convergence zero{0, 0.0, 0.0};
  EXPECT_EQ(solved->convergence[4], zero);
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(solved->x(i, 4), Complex{});
}

TEST(GmresBatch, CycleNeverLongerThanTheDimension) {
  // rtol far below reach: the solve runs to max_iterations = 3n in cycles of n
  // steps (restart 1000 > n), each closed by one residual application.
  const std::size_t n = 4;
  Operator op(n, 0.5, 7);
  Matrix b = random_matrix(n, 1, 5);
  auto solved = gmres_batch(view(b), options(1e-300, 0.0, 1000, 3 * n), op);
  ASSERT_FALSE(solved.ok());
  EXPECT_EQ(solved.error().kind(), ErrorKind::NotConverged);
  EXPECT_EQ(solved.error().text().rfind("GMRES did not converge after 12 iterations: residual ", 0), 0u)
      << solved.error().text();
  EXPECT_EQ(op.widths.size(), 3 * n + 3);
}

TEST(GmresBatch, FirstUnconvergedColumnOfTheBatchFailsTheSolve) {
  // Column 0 is zero (converged at once); column 1 needs more than one step.
  const std::size_t n = 6;
  Operator op(n, 0.4, 9);
  Matrix b = random_matrix(n, 3, 2);
  for (std::size_t i = 0; i < n; ++i) b(i, 0) = Complex{};
  auto solved = gmres_batch(view(b), options(1e-12, 0.0, 10, 1), op);
  ASSERT_FALSE(solved.ok());
  const std::vector<Complex> second(b.col(1), b.col(1) + n);
  const std::string tolerance = text::exponent_text(1e-12 * norm2(second));
  const std::string message = solved.error().text();
  EXPECT_EQ(message.rfind("GMRES did not converge after 1 iterations: residual ", 0), 0u) << message;
  EXPECT_EQ(message.substr(message.size() - tolerance.size() - 12), ", tolerance " + tolerance) << message;
}

TEST(GmresBatch, OperatorErrorsAndBreakdownsEndTheSolve) {
  Matrix b = random_matrix(3, 2, 1);
  auto failing = [](std::span<const Complex>, std::size_t, std::span<Complex>) -> Status {
    return Error::invalid("radial function overflow");
  };
  auto solved = gmres_batch(view(b), options(1e-10, 0.0, 3, 10), failing);
  ASSERT_FALSE(solved.ok());
  EXPECT_EQ(solved.error().text(), "radial function overflow");

  // A = 0: the first Arnoldi step has nothing to rotate.
  auto zero = [](std::span<const Complex>, std::size_t, std::span<Complex> out) -> Status {
    for (Complex& z : out) z = Complex{};
    return {};
  };
  auto broken = gmres_batch(view(b), options(1e-10, 0.0, 3, 10), zero);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().kind(), ErrorKind::NotConverged);
  EXPECT_EQ(broken.error().text(), "GMRES Arnoldi breakdown before convergence");
}

}  // namespace
}  // namespace quorix_core::linalg::gmres
