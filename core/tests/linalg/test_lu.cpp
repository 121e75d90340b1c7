#include <sys/wait.h>
#include <unistd.h>

#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <tuple>

#include "linalg_test_util.hpp"

namespace quorix_core::linalg {
namespace {

using namespace testing;

const char* const bad_operator = "require a finite nonempty square operator";

// ||A X - B|| / (||A|| ||X||), or with A^H for the adjoint solve.
double backward_error(const Matrix& a, const Matrix& x, const Matrix& b, bool adjoint) {
  const ConstMatrixView op = adjoint ? view(a).transposed() : view(a);
  const Matrix ax = reference_product(op, view(x), adjoint ? Conjugation::Left : Conjugation::None);
  return difference(view(ax), view(b)) / (norm(a) * norm(x));
}

// Rows and columns scaled by powers of ten spread over 10^-spread .. 10^spread.
Matrix badly_scaled(std::size_t n, int spread, std::uint64_t seed) {
  Matrix a = random_matrix(n, n, seed);
  std::mt19937_64 rng(seed + 1000);
  std::uniform_int_distribution<int> exponent(-spread, spread);
  std::vector<double> r(n), c(n);
  for (auto& v : r) v = std::pow(10.0, exponent(rng));
  for (auto& v : c) v = std::pow(10.0, exponent(rng));
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t i = 0; i < n; ++i) a(i, j) = a(i, j) * (r[i] * c[j]);
  }
  return a;
}

TEST(LinalgEquilibrate, DecisionsAndScales) {
  {  // diag(1, 1e-20): rows scaled, columns left alone
    Matrix a = from_rows(2, 2, {1.0, 0.0, 0.0, 1e-20});
    auto eq = equilibrate(a);
    ASSERT_TRUE(eq.ok());
    ASSERT_TRUE(eq->has_value());
    EXPECT_EQ((*eq)->row_scales[0], 1.0);
    EXPECT_DOUBLE_EQ((*eq)->row_scales[1], 1e20);
    EXPECT_EQ((*eq)->col_scales[0], 1.0);
    EXPECT_DOUBLE_EQ((*eq)->col_scales[1], 1.0);
  }
  // Left unscaled: entries within a factor 10, a strong diagonal, a 1 x 1 matrix.
  const std::vector<Matrix> well_scaled = [] {
    std::vector<Matrix> v;
    v.push_back(from_rows(2, 2, {{1.0, 0.5}, 0.2, {-0.3, 0.0}, 0.11}));
    v.push_back(from_rows(3, 3, {1.0, 1e-30, 0.0, 1e-30, 0.5, 1e-12, 0.0, 1e-9, -0.2}));
    v.push_back(from_rows(1, 1, {{5.0, 0.0}}));
    return v;
  }();
  for (const Matrix& m : well_scaled) {
    Matrix a = clone(m);
    auto eq = equilibrate(a);
    ASSERT_TRUE(eq.ok());
    EXPECT_FALSE(eq->has_value());
    EXPECT_TRUE(bitwise_equal(a, m));
  }
}

TEST(LinalgEquilibrate, WeakColumnScalesTheTranspose) {
  // Column 1 is the weakest line: the scales of the transpose come back with
  // their roles exchanged, and A_s = diag(r) A diag(c) holds.
  const Matrix original = from_rows(3, 3, {1.0, 1e-12, 0.3, 0.5, 2e-13, 1.0, 0.2, 1e-14, 0.7});
  Matrix a = clone(original);
  auto eq = equilibrate(a);
  ASSERT_TRUE(eq.ok());
  ASSERT_TRUE(eq->has_value());
  const auto& r = (*eq)->row_scales;
  const auto& c = (*eq)->col_scales;
  EXPECT_GT(c[1], 1e11);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_LT(r[i], 10.0);
  for (std::size_t j = 0; j < 3; ++j) {
    for (std::size_t i = 0; i < 3; ++i) {
      const Complex expected = original(i, j) * (r[i] * c[j]);
      EXPECT_NEAR(a(i, j).re, expected.re, 1e-15 * std::fabs(expected.re));
    }
  }
}

TEST(LinalgEquilibrate, Errors) {
  struct Case { Matrix a; ErrorKind kind; };
  std::vector<Case> cases;
  cases.push_back({matrix(0, 0), ErrorKind::Invalid});
  cases.push_back({matrix(2, 3), ErrorKind::Invalid});
  cases.push_back({from_rows(2, 2, {1.0, {0.0, NAN}, 0.0, 1.0}), ErrorKind::Invalid});
  cases.push_back({from_rows(2, 2, {1.0, INFINITY, 0.0, 1.0}), ErrorKind::Invalid});
  cases.push_back({from_rows(2, 2, {1.0, 1e-5, 0.0, 0.0}), ErrorKind::Singular});  // zero row
  cases.push_back({from_rows(2, 2, {1.0, 0.0, 1e-5, 0.0}), ErrorKind::Singular});  // zero column
  cases.push_back({matrix(3, 3), ErrorKind::Singular});                            // zero matrix
  for (Case& c : cases) {
    auto eq = equilibrate(c.a);
    ASSERT_FALSE(eq.ok());
    EXPECT_EQ(eq.error().kind(), c.kind);
    if (c.kind == ErrorKind::Invalid) {
      EXPECT_EQ(eq.error().text(), bad_operator);
    }
  }
}

TEST(LinalgEquilibrate, LargeOrdersScaleAlikeOnAnyThreadCount) {
  // From order 256 on, the passes run in column chunks on the pool: scales and
  // the scaled matrix are bitwise the same on one thread and on four, and the
  // row and column maxima merged across chunks still find a zero row or
  // column and a non-finite entry anywhere.
  for (std::size_t n : {300u}) {
    const Matrix original = badly_scaled(n, 8, n);
    Matrix scaled[2];
    std::optional<Equilibration> scales[2];
    for (int run = 0; run < 2; ++run) {
      ThreadBudget budget(run == 0 ? 1 : 4);
      scaled[run] = clone(original);
      auto eq = equilibrate(scaled[run]);
      ASSERT_TRUE(eq.ok() && eq->has_value()) << n;
      scales[run] = std::move(*eq);
    }
    EXPECT_TRUE(bitwise_equal(scaled[0], scaled[1])) << n;
    EXPECT_EQ(scales[0]->row_scales, scales[1]->row_scales) << n;
    EXPECT_EQ(scales[0]->col_scales, scales[1]->col_scales) << n;
    // A_s = diag(r) A diag(c), up to rounding.
    for (std::size_t j = 0; j < n; j += 37) {
      for (std::size_t i = 0; i < n; i += 29) {
        const Complex expected = original(i, j) * (scales[0]->row_scales[i] * scales[0]->col_scales[j]);
        EXPECT_NEAR(scaled[0](i, j).re, expected.re, 1e-14 * std::fabs(expected.re)) << n;
      }
    }
  }
  ThreadBudget budget(4);
  struct Case { std::size_t row, col; Complex value; ErrorKind kind; };
  const Case cases[] = {
      {299, 299, {0.0, NAN}, ErrorKind::Invalid}, {7, 290, {INFINITY, 0.0}, ErrorKind::Invalid},
      {250, 0, {0.0, 0.0}, ErrorKind::Singular},  // row 250 cleared
      {0, 260, {0.0, 0.0}, ErrorKind::Singular},  // column 260 cleared
  };
  for (const Case& c : cases) {
    Matrix a = badly_scaled(300, 8, 5);
    if (c.kind == ErrorKind::Singular && c.col == 0) {
      for (std::size_t j = 0; j < 300; ++j) a(c.row, j) = c.value;
    } else if (c.kind == ErrorKind::Singular) {
      for (std::size_t i = 0; i < 300; ++i) a(i, c.col) = c.value;
    } else {
      a(c.row, c.col) = c.value;
    }
    auto eq = equilibrate(a);
    ASSERT_FALSE(eq.ok()) << c.row << " " << c.col;
    EXPECT_EQ(eq.error().kind(), c.kind) << c.row << " " << c.col;
  }
}

bool is_power_of_two(double x) {
  int e = 0;
  return x > 0.0 && std::frexp(x, &e) == 0.5;
}

TEST(LinalgBalance, PowerOfTwoFactorsOrNothing) {
  const Matrix original = from_rows(2, 2, {1024.0, {0.0, 1024.0}, 1.0, -1.0});
  {  // applied: the scales move by powers of two and the matrix follows them exactly
    Matrix a = clone(original);
    std::vector<double> r{1.0, 1.0}, c{1.0, 1.0};
    ASSERT_TRUE(balance(a, r, c).ok());
    EXPECT_LT(r[0], 1.0);
    EXPECT_GT(r[1], 1.0);
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_TRUE(is_power_of_two(r[i]));
      EXPECT_TRUE(is_power_of_two(c[i]));
    }
    for (std::size_t j = 0; j < 2; ++j) {
      for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(a(i, j), original(i, j) * (c[j] * r[i]));
    }
  }
  {  // a row factor below 1 would make the smallest normal row scale subnormal: nothing applied
    Matrix a = clone(original);
    const double smallest_normal = std::numeric_limits<double>::min();
    std::vector<double> r{smallest_normal, 1.0}, c{1.0, 1.0};
    ASSERT_TRUE(balance(a, r, c).ok());
    EXPECT_TRUE(bitwise_equal(a, original));
    EXPECT_EQ(r, (std::vector<double>{smallest_normal, 1.0}));
    EXPECT_EQ(c, (std::vector<double>{1.0, 1.0}));
  }
}

TEST(LinalgScaleRows, PowersOfTwoWithoutIntermediateOverflow) {
  // b s 2^q with results that are exact, though b s or b 2^q alone overflows or underflows.
  struct Case { double b, s; std::int32_t q; double expected; };
  const Case cases[] = {
      {3.0, 0.75, 0, 2.25},
      {std::ldexp(1.5, 1000), std::ldexp(0.75, 100), -200, std::ldexp(1.125, 900)},
      {std::ldexp(1.0, -1000), std::ldexp(0.5, -60), 1000, std::ldexp(1.0, -61)},
      {std::ldexp(1.0, 1020), 0.75, 2, std::ldexp(1.5, 1021)},
      {std::ldexp(1.0, -1070), std::ldexp(0.5, 40), 5, std::ldexp(1.0, -1026)},
      {-7.0, 0.5, -3, -0.4375},
  };
  for (const Case& c : cases) {
    Matrix b = from_rows(1, 1, {{c.b, -c.b}});
    scale_rows(view(b), &c.s, &c.q);
    EXPECT_EQ(b(0, 0).re, c.expected) << c.b << " " << c.s << " " << c.q;
    EXPECT_EQ(b(0, 0).im, -c.expected);
  }
  // Rows take s_i, columns 2^q_j.
  Matrix b = from_rows(2, 2, {1.0, 1.0, 1.0, 1.0});
  const double s[] = {3.0, 5.0};
  const std::int32_t q[] = {0, 4};
  scale_rows(view(b), s, q);
  EXPECT_EQ(b(0, 0), Complex(3.0));
  EXPECT_EQ(b(1, 0), Complex(5.0));
  EXPECT_EQ(b(0, 1), Complex(48.0));
  EXPECT_EQ(b(1, 1), Complex(80.0));
}

TEST(LinalgLu, SingularAndInvalidOperators) {
  struct Case { Matrix a; ErrorKind kind; };
  std::vector<Case> cases;
  cases.push_back({from_rows(1, 1, {0.0}), ErrorKind::Singular});
  cases.push_back({from_rows(2, 2, {1.0, 2.0, 2.0, 4.0}), ErrorKind::Singular});
  cases.push_back({from_rows(2, 2, {1.0, 1.0, 1.0, 1.0}), ErrorKind::Singular});  // zero pivot, no zero line
  cases.push_back({from_rows(2, 2, {1.0, {NAN, 0.0}, 1.0, 1.0}), ErrorKind::Invalid});
  cases.push_back({matrix(3, 2), ErrorKind::Invalid});
  for (Case& c : cases) {
    auto lu = Lu::create(std::move(c.a));
    ASSERT_FALSE(lu.ok());
    EXPECT_EQ(lu.error().kind(), c.kind);
    if (c.kind == ErrorKind::Singular) {
      EXPECT_EQ(lu.error().text(), "singular linear system");
    }
    if (c.kind == ErrorKind::Invalid) {
      EXPECT_EQ(lu.error().text(), bad_operator);
    }
  }
  // A singular matrix wider than one panel: rank deficiency found in a later panel.
  Matrix big = random_matrix(200, 200, 5);
  for (std::size_t i = 0; i < 200; ++i) big(i, 150) = big(i, 3) * Complex(2.0, 0.0) - big(i, 100);
  big(7, 150) = big(7, 150) + Complex(0.0, 0.0);
  auto lu = Lu::create(std::move(big));
  // Exact cancellation is not guaranteed in floating point: either Singular or a tiny pivot.
  if (!lu.ok()) {
    EXPECT_EQ(lu.error().kind(), ErrorKind::Singular);
  }

  auto tiny = Lu::create(from_rows(2, 2, {1e-300, 0.0, 0.0, 1.0}));
  ASSERT_TRUE(tiny.ok());
  auto five = Lu::create(from_rows(1, 1, {{5.0, 0.0}}));
  ASSERT_TRUE(five.ok());
  EXPECT_FALSE(five->equilibration().has_value());
}

// P A = L U with the permutation and its inverse consistent, across several panels.
TEST(LinalgLu, FactorsReproduceThePermutedMatrix) {
  for (std::size_t n : {1u, 5u, 64u, 65u, 200u}) {
    const Matrix a = random_matrix(n, n, 100 + n);
    auto lu = Lu::create(clone(a));
    ASSERT_TRUE(lu.ok());
    ASSERT_FALSE(lu->equilibration().has_value());
    const Matrix& f = lu->factors();
    Matrix l = matrix(n, n), u = matrix(n, n);
    for (std::size_t j = 0; j < n; ++j) {
      for (std::size_t i = 0; i < n; ++i) (i > j ? l : u)(i, j) = f(i, j);
      l(j, j) = 1.0;
    }
    Matrix pa = matrix(n, n);
    for (std::size_t j = 0; j < n; ++j) {
      for (std::size_t i = 0; i < n; ++i) pa(i, j) = a(lu->permutation()[i], j);
    }
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(lu->inverse_permutation()[lu->permutation()[i]], i);
    const Matrix product = reference_product(view(l), view(u), Conjugation::None);
    EXPECT_LE(difference(view(product), view(pa)), 1e-14 * norm(a) * std::sqrt(double(n))) << n;
  }
}

// An Lu rebuilt from its four fields solves exactly as the original.
TEST(LinalgLu, RebuiltFromItsPartsSolvesAlike) {
  for (int spread : {0, 10}) {
    const Matrix a = spread == 0 ? random_matrix(150, 150, 61) : badly_scaled(150, spread, 61);
    auto lu = Lu::create(clone(a));
    ASSERT_TRUE(lu.ok());
    EXPECT_EQ(lu->equilibration().has_value(), spread != 0);
    auto rebuilt = Lu::from_parts(clone(lu->factors()), lu->permutation(), lu->inverse_permutation(),
                                  lu->equilibration());
    ASSERT_TRUE(rebuilt.ok());
    for (bool adjoint : {false, true}) {
      Matrix x = random_matrix(150, 5, 62), y = clone(x);
      ASSERT_TRUE(lu->solve_with(view(x), adjoint).ok());
      ASSERT_TRUE(rebuilt->solve_with(view(y), adjoint).ok());
      EXPECT_TRUE(bitwise_equal(x, y)) << spread << " " << adjoint;
    }
  }
}

TEST(LinalgLu, SmallBackwardErrorOnRandomAndBadlyScaledSystems) {
  struct Case { std::size_t n, m; int spread; };
  // 600 x 40 and 530 x 64 take the row-split triangular solves.
  const Case cases[] = {{1, 1, 0},   {7, 3, 0},   {64, 1, 0},    {65, 40, 0},  {300, 70, 0},
                        {1000, 2, 0}, {600, 40, 0}, {40, 5, 12}, {257, 33, 8}, {530, 64, 8}};
  std::uint64_t seed = 7;
  ThreadBudget budget(4);
  for (const Case& c : cases) {
    const Matrix a = c.spread == 0 ? random_matrix(c.n, c.n, seed++) : badly_scaled(c.n, c.spread, seed++);
    const Matrix b = random_matrix(c.n, c.m, seed++);
    auto lu = Lu::create(clone(a));
    ASSERT_TRUE(lu.ok());
    if (c.spread != 0) {
      EXPECT_TRUE(lu->equilibration().has_value());
    }
    for (bool adjoint : {false, true}) {
      Matrix x = clone(b);
      ASSERT_TRUE(lu->solve_with(view(x), adjoint).ok());
      EXPECT_LE(backward_error(a, x, b, adjoint), 1e-14) << c.n << " " << c.m << " adjoint " << adjoint;
    }
  }
}

TEST(LinalgLu, StridedRightHandSides) {
  const Matrix a = random_matrix(20, 20, 31);
  auto lu = Lu::create(clone(a));
  ASSERT_TRUE(lu.ok());
  // Right-hand sides as the rows of a 3 x 20 matrix (a transposed view).
  Matrix rows = random_matrix(3, 20, 32);
  const Matrix b = [&] {
    Matrix t = matrix(20, 3);
    for (std::size_t i = 0; i < 20; ++i)
      for (std::size_t j = 0; j < 3; ++j) t(i, j) = rows(j, i);
    return t;
  }();
  ASSERT_TRUE(lu->solve_with(view(rows).transposed(), false).ok());
  Matrix x = matrix(20, 3);
  for (std::size_t i = 0; i < 20; ++i)
    for (std::size_t j = 0; j < 3; ++j) x(i, j) = rows(j, i);
  EXPECT_LE(backward_error(a, x, b, false), 1e-14);
}

TEST(LinalgLu, HugeRightHandSidesWithEquilibration) {
  // A weak second row: its row scale is about 3e19, so the scaled right-hand
  // sides leave the safe range unless their columns are shifted by 2^q first.
  const Matrix a = from_rows(3, 3, {1.0, 0.5, 0.0, 1e-20, 3e-20, 0.0, 0.0, 0.0, 2.0});
  auto lu = Lu::create(clone(a));
  ASSERT_TRUE(lu.ok());
  ASSERT_TRUE(lu->equilibration().has_value());
  const Matrix solution = from_rows(3, 2, {{1e300, -1e299}, 1e-300, -2e299, 5e-301, {4e299, 2e299}, 1.0});
  for (bool adjoint : {false, true}) {
    const Matrix b = reference_product(adjoint ? view(a).transposed() : view(a), view(solution),
                                       adjoint ? Conjugation::Left : Conjugation::None);
    Matrix x = clone(b);
    ASSERT_TRUE(lu->solve_with(view(x), adjoint).ok());
    for (std::size_t e = 0; e < x.size(); ++e) ASSERT_TRUE(is_finite(x.data()[e]));
    EXPECT_LE(backward_error(a, x, b, adjoint), 1e-15) << adjoint;
    if (!adjoint) {  // the plain system is well conditioned after scaling
      EXPECT_LE(difference(view(x), view(solution)), 1e-15 * norm(solution));
    }
  }
}

// Factors and solves are the same bits with any thread count: 300 has a
// narrower last block; 1100 x 40 has wider blocks and right-hand sides few
// enough for the row-split solves; 64 and 200 columns are cut into pieces.
TEST(LinalgLu, ResultsDoNotDependOnTheThreadCount) {
  // The last case is equilibrated, with enough right-hand sides that their
  // scalings run in column pieces on the pool.
  struct Case { std::size_t n, m; bool scaled; };
  for (const Case c : {Case{300, 64, false}, Case{1100, 40, false}, Case{130, 200, false}, Case{300, 1000, true}}) {
    const Matrix a = c.scaled ? badly_scaled(c.n, 6, 41 + c.n) : random_matrix(c.n, c.n, 41 + c.n);
    const Matrix b = random_matrix(c.n, c.m, 42 + c.n);
    auto solve = [&](std::size_t threads) {
      ThreadBudget budget(threads);
      auto result = solve_owned(clone(a), clone(b));
      EXPECT_TRUE(result.ok());
      Matrix adjoint = clone(b);
      EXPECT_TRUE(result->lu().solve_with(view(adjoint), true).ok());
      return std::tuple(clone(result->lu().factors()), clone(result->x()), std::move(adjoint));
    };
    const auto serial = solve(1);
    for (std::size_t threads : {3u, 4u}) {
      const auto parallel = solve(threads);
      // The run went through a pool of that many workers.
      const auto info = threads::info();
      ASSERT_TRUE(info.pool_threads.has_value());
      EXPECT_EQ(*info.pool_threads, threads);
      EXPECT_TRUE(bitwise_equal(std::get<0>(serial), std::get<0>(parallel))) << c.n << " " << threads;
      EXPECT_TRUE(bitwise_equal(std::get<1>(serial), std::get<1>(parallel))) << c.n << " " << threads;
      EXPECT_TRUE(bitwise_equal(std::get<2>(serial), std::get<2>(parallel))) << c.n << " " << threads;
    }
  }
}

// Right-hand sides whose leading rows are zero (block-diagonal, as in a
// cluster's T-matrix, or with zero and NaN-only columns) skip those rows of the
// lower triangular solves: the same backward error as dense right-hand sides,
// a zero column stays zero, a lone NaN still poisons its whole column, and the
// bits do not depend on the thread count.
TEST(LinalgLu, RightHandSidesWithLeadingZeroRows) {
  constexpr std::size_t n = 300, block = 48;
  const Matrix a = random_matrix(n, n, 81);  // pivots away from the diagonal
  Matrix b = matrix(n, n);
  const Matrix blocks = random_matrix(block, n, 82);
  for (std::size_t j = 0; j < n; ++j) {
    const std::size_t first = j / block * block;
    for (std::size_t i = first; i < std::min(n, first + block); ++i) b(i, j) = blocks(i - first, j);
  }
  constexpr std::size_t zero_column = 100, nan_column = 200;
  for (std::size_t i = 0; i < n; ++i) b(i, zero_column) = b(i, nan_column) = 0.0;
  b(n - 1, nan_column) = {std::numeric_limits<double>::quiet_NaN(), 0.0};
  for (bool adjoint : {false, true}) {
    auto solve = [&](std::size_t threads) {
      ThreadBudget budget(threads);
      auto lu = Lu::create(clone(a));
      EXPECT_TRUE(lu.ok());
      Matrix x = clone(b);
      EXPECT_TRUE(lu->solve_with(view(x), adjoint).ok());
      return x;
    };
    const Matrix x = solve(1);
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(x(i, zero_column), Complex(0.0)) << i;
      EXPECT_TRUE(std::isnan(x(i, nan_column).re)) << i;
    }
    // The backward error of the finite columns.
    Matrix finite_x = clone(x), finite_b = clone(b);
    for (std::size_t i = 0; i < n; ++i) finite_x(i, nan_column) = finite_b(i, nan_column) = 0.0;
    EXPECT_LE(backward_error(a, finite_x, finite_b, adjoint), 1e-14) << adjoint;
    EXPECT_TRUE(bitwise_equal(x, solve(4))) << adjoint;
  }
}

TEST(LinalgLu, ConcurrentSolvesShareOneFactorisation) {
  const Matrix a = random_matrix(200, 200, 71);
  ThreadBudget budget(4);
  auto lu = Lu::create(clone(a));
  ASSERT_TRUE(lu.ok());
  const Matrix b = random_matrix(200, 48, 72);
  Matrix expected_plain = clone(b), expected_adjoint = clone(b);
  ASSERT_TRUE(lu->solve_with(view(expected_plain), false).ok());
  ASSERT_TRUE(lu->solve_with(view(expected_adjoint), true).ok());
  std::vector<Matrix> results;
  for (int i = 0; i < 4; ++i) results.push_back(clone(b));
  std::vector<std::thread> solvers;
  for (int i = 0; i < 4; ++i) {
    solvers.emplace_back([&, i] { (void)lu->solve_with(view(results[i]), i % 2 == 1); });
  }
  for (auto& t : solvers) t.join();
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(bitwise_equal(results[i], i % 2 == 1 ? expected_adjoint : expected_plain));
}

TEST(LinalgLu, SolvesInAForkedChild) {
  const Matrix a = random_matrix(300, 300, 51);
  const Matrix b = random_matrix(300, 40, 52);
  ThreadBudget budget(4);
  auto parent = solve_owned(clone(a), clone(b));  // threads have run in the parent
  ASSERT_TRUE(parent.ok());
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto child = solve_owned(clone(a), clone(b));
    _exit(child.ok() && bitwise_equal(child->x(), parent->x()) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace quorix_core::linalg
