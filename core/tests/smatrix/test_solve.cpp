// The junction solve (I - A B) X = R: the choice between the dense factor and
// GMRES, backward errors on every path, re-solves and the saved state.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <numbers>
#include <vector>

#include "smatrix/solve.hpp"
#include "smatrix_test_util.hpp"

namespace quorix_core::smatrix::test {
namespace {

using numerics::ConstMatrixView;
using numerics::memory::Matrix;
using solve::FactorKind;
using solve::InternalSolve;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Seeds 1, 2 and 3 are used for A, B and R throughout, so every test sees the same blocks.
Matrix random(std::size_t rows, std::size_t cols, unsigned seed, double scale = 1.0) {
  Random rng(seed);
  Matrix m = *numerics::memory::zeros(rows, cols);
  for (std::size_t k = 0; k < m.size(); ++k) m.data()[k] = rng.complex(scale);
  return m;
}

// The solver takes its right-hand side by value. Passing a clone keeps r available for
// backward_error.
Matrix clone(const Matrix& m) { return *m.try_clone(); }

// max |op(I - A B) X - R| / ((1 + |A| |B|) |X| + |R|) with max-row-sum norms,
// op(I - A B) X = X - A (B X) or X - B^H (A^H X), in long double.
double backward_error(const Matrix& a, const Matrix& b, const Matrix& x, const Matrix& r, bool adjoint) {
  using Cl = std::complex<long double>;
  const std::size_t n = a.rows(), m = x.cols();
  const auto c = [](Complex z) { return Cl{z.re, z.im}; };
  // y = op(P) v for P = A or B: P v, or P^H v.
  const auto apply = [&](const Matrix& p, const std::vector<Cl>& v) {
    // y is column-major: entry (i, j) sits at i + n j.
    std::vector<Cl> y(n * m);
    for (std::size_t j = 0; j < m; ++j)
      for (std::size_t k = 0; k < n; ++k)
        for (std::size_t i = 0; i < n; ++i) {
          // conj(p(k, i)) is entry (i, k) of P^H, so the adjoint branch applies P^H without
          // forming it.
          if (adjoint) y[i + n * j] += std::conj(c(p(k, i))) * v[k + n * j];
          else y[i + n * j] += c(p(i, k)) * v[k + n * j];
        }
    return y;
  };
  // In adjoint mode the sum runs down a column of P, which is a row of P^H.
  const auto row_norm = [&](const Matrix& p) {
    long double worst = 0;
    for (std::size_t i = 0; i < n; ++i) {
      long double sum = 0;
      for (std::size_t k = 0; k < n; ++k) sum += std::abs(c(adjoint ? p(k, i) : p(i, k)));
      worst = std::max(worst, sum);
    }
    return worst;
  };
  std::vector<Cl> v(n * m);
  for (std::size_t k = 0; k < v.size(); ++k) v[k] = c(x.data()[k]);
  // The adjoint branch applies A^H first and then B^H, giving B^H A^H v = (A B)^H v.
  const std::vector<Cl> reflected = adjoint ? apply(b, apply(a, v)) : apply(a, apply(b, v));
  long double worst = 0, x_norm = 0, r_norm = 0;
  for (std::size_t i = 0; i < n; ++i) {
    long double residual = 0, xi = 0, ri = 0;
    for (std::size_t j = 0; j < m; ++j) {
      // Each component is a maximum over columns per row and then over rows. For X and R this
      // amounts to the largest entry modulus, not a row sum.
      residual = std::max(residual, std::abs(v[i + n * j] - reflected[i + n * j] - c(r(i, j))));
      xi = std::max(xi, std::abs(v[i + n * j]));
      ri = std::max(ri, std::abs(c(r(i, j))));
    }
    worst = std::max(worst, residual);
    x_norm = std::max(x_norm, xi);
    r_norm = std::max(r_norm, ri);
  }
  return static_cast<double>(worst / ((1 + row_norm(a) * row_norm(b)) * x_norm + r_norm));
}

// up gives the next double toward +inf. Below 1 the spacing is eps/2, so -1 moves to -(1 - eps/2).
// Both zeros go to the smallest subnormal, and infinity and NaN map to themselves.
TEST(JunctionSolve, UpRoundsTowardPlusInfinity) {
  EXPECT_EQ(solve::up(0.0), std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(solve::up(-0.0), std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(solve::up(1.0), 1.0 + std::numeric_limits<double>::epsilon());
  EXPECT_EQ(solve::up(-1.0), -(1.0 - std::numeric_limits<double>::epsilon() / 2));
  EXPECT_EQ(solve::up(INFINITY), INFINITY);
  EXPECT_TRUE(std::isnan(solve::up(nan)));
}

struct PathCase {
  const char* name;
  std::size_t n, m;
  double scale;  // entries of A and B are uniform in [-scale, scale] (both parts)
  FactorKind kind;
};

// With n = 512, the comment's estimates give these bounds. At s = 0.0015, |A||B| is about 0.15, so
// the path is matrix-free. At s = 0.005, |A||B| is about 1.6 but |AB| is about 0.14, so the
// product is formed. At s = 0.05, |AB| is about 14, so the path is LU. The first two cases show
// that 511 rows or 9 columns force LU whatever the scale.
TEST(JunctionSolve, EveryPathSolvesWithASmallBackwardError) {
  // n = 512 random blocks: |A| |B| row sums ~ n^2 s^2 / 4, |A B| row sums ~ n^1.5 s^2 / 2.
  const PathCase cases[] = {
      {"below the iterative size", 511, 4, 0.001, FactorKind::Lu},
      {"too many columns", 512, 9, 0.001, FactorKind::Lu},
      {"cheap bound below 1", 512, 8, 0.0015, FactorKind::MatrixFree},
      {"only the exact bound below 1", 512, 8, 0.005, FactorKind::Formed},
      {"no bound below 1", 512, 8, 0.05, FactorKind::Lu},
  };
  for (const PathCase& c : cases) {
    const Matrix a = random(c.n, c.n, 1, c.scale), b = random(c.n, c.n, 2, c.scale), r = random(c.n, c.m, 3);
    auto solved = InternalSolve::with_threshold(a, b, clone(r));
    ASSERT_TRUE(solved.ok()) << c.name;
    EXPECT_EQ(solved->kind(), c.kind) << c.name;
    EXPECT_LE(backward_error(a, b, solved->solution(), r, false), 1e-13) << c.name;

    // Re-solves with another right-hand side, both directions.
    const Matrix r2 = random(c.n, 3, 4);
    for (bool adjoint : {false, true}) {
      auto y = solved->solve_rhs(a, b, clone(r2), adjoint);
      ASSERT_TRUE(y.ok()) << c.name;
      EXPECT_LE(backward_error(a, b, *y, r2, adjoint), 1e-13) << c.name << " adjoint " << adjoint;
    }
  }
}

// Diagonal blocks with s2_i = up(up(0.5 up(alpha))) = 1.0 exactly, where
// s1_i = up(up(up(beta))) = 0.5; one ulp less of beta passes.
TEST(JunctionSolve, TheBoundIsStrict) {
  const std::size_t n = 512;
  const double alpha = 2.0 - 3.0 * std::ldexp(1.0, -52);
  const double beta = 0.5 - 3.0 * std::ldexp(1.0, -54);
  // beta gives s[7] exactly 1.0 and is refused by the strict bound. One ulp toward zero takes the
  // matrix-free path.
  for (const auto& [b_value, kind] : {std::pair{beta, FactorKind::Lu},
                                       std::pair{std::nextafter(beta, 0.0), FactorKind::MatrixFree}}) {
    Matrix a = *numerics::memory::zeros(n, n), b = *numerics::memory::zeros(n, n);
    for (std::size_t i = 0; i < n; ++i) {
      a(i, i) = alpha;
      b(i, i) = i == 7 ? b_value : 0.25;
    }
    const std::vector<double> ones(n, 1.0);
    const std::vector<double> s = solve::absolute_row_sums(a, solve::absolute_row_sums(b, ones));
    if (kind == FactorKind::Lu) EXPECT_EQ(s[7], 1.0);
    // A zero right-hand side: the iterative path returns zeros at once, the dense one factors.
    auto solved = InternalSolve::with_threshold(a, b, *numerics::memory::zeros(n, 2));
    ASSERT_TRUE(solved.ok());
    EXPECT_EQ(solved->kind(), kind);
  }
}

// B = I, so each row sum of |A||B| is 0.97, below 1, and an iterative path is allowed. An LU
// result here can therefore only come from the fallback.
TEST(JunctionSolve, SlowGmresFallsBackToTheDenseFactor) {
  // M = I - diag(0.97 e^{i theta}) with phases around the circle: 16 steps are not enough.
  const std::size_t n = 512;
  Matrix a = *numerics::memory::zeros(n, n), b = *numerics::memory::zeros(n, n);
  for (std::size_t i = 0; i < n; ++i) {
    const double theta = 2.0 * std::numbers::pi * double(i) / double(n);
    a(i, i) = Complex{0.97 * std::cos(theta), 0.97 * std::sin(theta)};
    b(i, i) = 1.0;
  }
  const Matrix r = random(n, 4, 5);
  auto solved = InternalSolve::with_threshold(a, b, clone(r));
  ASSERT_TRUE(solved.ok());
  EXPECT_EQ(solved->kind(), FactorKind::Lu);
  EXPECT_LE(backward_error(a, b, solved->solution(), r, false), 1e-13);
}

TEST(JunctionSolve, ZeroAndNonFiniteRightHandSides) {
  const std::size_t n = 512;
  const Matrix a = random(n, n, 1, 0.0015), b = random(n, n, 2, 0.0015);
  auto zero = InternalSolve::with_threshold(a, b, *numerics::memory::zeros(n, 3));
  ASSERT_TRUE(zero.ok());
  // A zero right-hand side returns exact zeros on the matrix-free path. An adjoint re-solve of
  // zeros also returns exact zeros.
  EXPECT_EQ(zero->kind(), FactorKind::MatrixFree);
  for (std::size_t k = 0; k < zero->solution().size(); ++k) EXPECT_EQ(zero->solution().data()[k], Complex{});
  auto again = zero->solve_rhs(a, b, *numerics::memory::zeros(n, 2), true);
  ASSERT_TRUE(again.ok());
  for (std::size_t k = 0; k < again->size(); ++k) EXPECT_EQ(again->data()[k], Complex{});

  Matrix r = random(n, 3, 3);
  r(17, 2) = Complex{0.0, nan};
  // A non-finite right-hand side is reported as Singular, not Invalid.
  EXPECT_EQ(error_of(InternalSolve::with_threshold(a, b, std::move(r))).kind(), ErrorKind::Singular);
}

TEST(JunctionSolve, StatesOfEveryKindRoundTripAndMalformedStatesAreRefused) {
  struct Case {
    std::size_t n;
    double scale;
    FactorKind kind;
  };
  for (const Case& c : {Case{6, 0.3, FactorKind::Lu}, Case{512, 0.0015, FactorKind::MatrixFree},
                        Case{512, 0.005, FactorKind::Formed}}) {
    const std::size_t m = 2;
    const Matrix a = random(c.n, c.n, 1, c.scale), b = random(c.n, c.n, 2, c.scale);
    auto solved = InternalSolve::with_threshold(a, b, random(c.n, m, 3));
    ASSERT_TRUE(solved.ok());
    ASSERT_EQ(solved->kind(), c.kind);
    auto state = solved->save_state();
    ASSERT_TRUE(state.ok());
    // The same size formula holds for all three kinds, so matrix-free and formed states also
    // reserve the 16 n^2 bytes.
    ASSERT_EQ(state->size(), 17 + 16 * c.n * m + 16 * c.n * c.n + 24 * c.n);
    auto restored = InternalSolve::from_state(*state);
    ASSERT_TRUE(restored.ok());
    EXPECT_EQ(*restored->save_state(), *state);
    const Matrix r2 = random(c.n, 1, 8);
    auto y1 = solved->solve_rhs(a, b, clone(r2), true);
    auto y2 = restored->solve_rhs(a, b, clone(r2), true);
    // The restored state must give a byte-identical adjoint re-solve, not just a close one.
    EXPECT_EQ(std::memcmp(y1->data(), y2->data(), c.n * sizeof(Complex)), 0);

    std::vector<std::vector<std::uint8_t>> bad;
    bad.emplace_back(state->begin(), state->end() - 1);
    bad.push_back(*state);
    bad.back().push_back(0);
    bad.push_back(*state);
    // Byte 16 follows the 16-byte header. The value 3 written there must be refused.
    bad.back()[16] = 3;
    if (c.kind != FactorKind::Lu) {
      bad.push_back(*state);
      bad.back().back() = 1;  // padding
    }
    bad.push_back(*state);
    // This writes a NaN into the imaginary part of the first complex value after the 17-byte head.
    std::memcpy(bad.back().data() + 17 + 8, &nan, 8);
    bad.emplace_back(state->begin(), state->begin() + 16);
    for (const auto& s : bad) EXPECT_EQ(error_of(InternalSolve::from_state(s)).message(), "invalid native derivative state");
  }
  // For n = 3 and m = 2: 17 + 96 + 144 + 72 = 329.
  EXPECT_EQ(*InternalSolve::state_size(3, 2), 17u + 96 + 144 + 72);
  // Each size must be refused. n or m equal to zero is refused. n = 2^30 makes 16 n^2 = 2^64,
  // which wraps to 0. n just below 2^30 with m = 2^40 makes 16 n m about 2^74, which also
  // overflows.
  for (const auto& [n, m] : {std::pair<std::uint64_t, std::uint64_t>{0, 1}, {1, 0}, {std::uint64_t{1} << 30, 1},
                             {(std::uint64_t{1} << 30) - 1, std::uint64_t{1} << 40}}) {
    EXPECT_EQ(error_of(InternalSolve::state_size(n, m)).message(), "invalid native derivative state") << n << " " << m;
  }
}

}  // namespace
}  // namespace quorix_core::smatrix::test
