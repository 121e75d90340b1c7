// Tiny products and LU factors of order up to 4 run as plain loops; these
// tests hold them to the long-double definition and to the BLAS/LAPACK path,
// reached by embedding the tiny operand in one just above the cut-offs.
#include <string>
#include <tuple>
#include <vector>

#include "linalg_test_util.hpp"

namespace quorix_core::linalg {
namespace {

using namespace testing;

constexpr Conjugation all_conjugations[] = {Conjugation::None, Conjugation::Left, Conjugation::Right};

// A strided copy of m: element (i, j) at (2 i, 3 j) of a larger buffer, so
// neither stride is 1 and BLAS cannot take the view.
struct Scattered {
  Matrix storage;
  MatrixView view;
  explicit Scattered(const Matrix& m) : storage(matrix(2 * m.rows() + 1, 3 * m.cols() + 1)) {
    view = storage.view().block(0, 0, m.rows(), m.cols());
    view.row_stride = 2;
    view.col_stride = static_cast<std::ptrdiff_t>(3 * storage.rows());
    for (std::size_t j = 0; j < m.cols(); ++j) {
      for (std::size_t i = 0; i < m.rows(); ++i) view(i, j) = m(i, j);
    }
  }
};

TEST(LinalgTinyProduct, AgreesWithDefinitionAndBlasForEveryLayout) {
  const std::tuple<std::size_t, std::size_t, std::size_t> shapes[] = {
      {2, 2, 2}, {4, 4, 4}, {1, 4, 7}, {3, 1, 9}, {2, 4, 8}, {4, 2, 3}};
  std::uint64_t seed = 1;
  for (const auto& [m, n, k] : shapes) {
    ASSERT_TRUE(product_is_tiny(m, n, k));
    // Extra rows push the same product above the cut-off; its first m rows are
    // then computed by BLAS.
    const std::size_t big = m + 64;
    ASSERT_FALSE(product_is_tiny(big, n, k));
    for (const Conjugation conj : all_conjugations) {
      for (int layout = 0; layout < 3; ++layout) {
        SCOPED_TRACE(std::to_string(m) + "x" + std::to_string(n) + "x" + std::to_string(k) + " conj " +
                     std::to_string(static_cast<int>(conj)) + " layout " + std::to_string(layout));
        const Matrix a_big = random_matrix(big, k, seed++);
        const Matrix b = random_matrix(k, n, seed++);
        const ConstMatrixView a = view(a_big).block(0, 0, m, k);
        const Matrix expected = reference_product(a, view(b), conj);
        Matrix blas = matrix(big, n);
        product_into(view(blas), view(a_big), view(b), conj);

        Matrix tiny = matrix(m, n);
        if (layout == 0) {  // column-major blocks of larger matrices
          product_into(view(tiny), a, view(b), conj);
        } else if (layout == 1) {  // A and B stored transposed, C written transposed
          const Matrix at = reference_product(a.transposed(), view(identity(m)), Conjugation::None);
          const Matrix bt = reference_product(view(b).transposed(), view(identity(k)), Conjugation::None);
          Matrix ct = matrix(n, m);
          product_into(view(ct).transposed(), view(at).transposed(), view(bt).transposed(), conj);
          tiny = reference_product(view(ct).transposed(), view(identity(n)), Conjugation::None);
        } else {  // no unit stride anywhere
          const Matrix a_copy = reference_product(a, view(identity(k)), Conjugation::None);
          const Scattered sa(a_copy), sb(b), sc(matrix(m, n));
          product_into(sc.view, sa.view, sb.view, conj);
          for (std::size_t j = 0; j < n; ++j) {
            for (std::size_t i = 0; i < m; ++i) tiny(i, j) = sc.view(i, j);
          }
        }
        const double scale = norm(view(expected)) + 1.0;
        EXPECT_LE(difference(view(tiny), view(expected)), 1e-15 * scale);
        EXPECT_LE(difference(view(tiny), view(blas).block(0, 0, m, n)), 1e-15 * scale);
      }
    }
  }
}

TEST(LinalgTinyProduct, CutOff) {
  EXPECT_TRUE(product_is_tiny(4, 4, 4));
  EXPECT_TRUE(product_is_tiny(1, 1, 64));
  EXPECT_FALSE(product_is_tiny(1, 1, 65));
  EXPECT_FALSE(product_is_tiny(5, 4, 4));
  // No wrap-around of the work count.
  EXPECT_FALSE(product_is_tiny(std::size_t{1} << 32, std::size_t{1} << 32, 1));
}

// [[a, 0], [0, 1]] of order n + 1: LAPACK factors it with the same pivots for
// the first n columns, and the factors of a in its top-left block.
Matrix embedded(const Matrix& a) {
  const std::size_t n = a.rows();
  Matrix e = matrix(n + 1, n + 1);
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t i = 0; i < n; ++i) e(i, j) = a(i, j);
  }
  e(n, n) = 1.0;
  return e;
}

Lu factor(const Matrix& a) {
  auto lu = Lu::create(clone(a));
  EXPECT_TRUE(lu.ok());
  return std::move(*lu);
}

std::vector<Matrix> tiny_matrices() {
  std::vector<Matrix> v;
  for (std::size_t n = 1; n <= 4; ++n) v.push_back(random_matrix(n, n, 100 + n));
  // The pivot is the largest |Re| + |Im|: 0.9 + 0.9i (1.8) over 1.5 (larger modulus).
  v.push_back(from_rows(3, 3, {0.5, 0.3, 1.0, 1.5, {0.0, 1.0}, 0.7, {0.9, 0.9}, -0.4, 0.2}));
  // Ties go to the first row: |1| = |-i| = |0.5 + 0.5i| in this measure.
  v.push_back(from_rows(3, 3, {{0.5, 0.5}, 0.4, 1.0, 1.0, 0.8, {0.0, 0.3}, {0.0, -1.0}, 0.6, 0.9}));
  // A permutation matrix with a complex phase: pivots from the last row up.
  v.push_back(from_rows(4, 4, {0.0, 0.0, 0.0, {0.0, 1.0}, 0.0, 0.0, 1.0, 0.0, 0.0, 1.0, 0.0, 0.0, -1.0, 0.0,
                               0.0, 0.0}));
  return v;
}

TEST(LinalgTinyLu, FactorsAndPivotsMatchLapack) {
  for (const Matrix& a : tiny_matrices()) {
    const std::size_t n = a.rows();
    SCOPED_TRACE("order " + std::to_string(n));
    const Lu tiny = factor(a);
    const Lu lapack = factor(embedded(a));
    ASSERT_FALSE(tiny.equilibration().has_value());
    ASSERT_FALSE(lapack.equilibration().has_value());
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(tiny.permutation()[i], lapack.permutation()[i]);
    EXPECT_LE(difference(view(tiny.factors()), view(lapack.factors()).block(0, 0, n, n)),
              1e-15 * norm(tiny.factors()));
    // P A = L U by the definition.
    Matrix l = identity(n), u = matrix(n, n), pa = matrix(n, n);
    for (std::size_t j = 0; j < n; ++j) {
      for (std::size_t i = 0; i < n; ++i) {
        (i > j ? l(i, j) : u(i, j)) = tiny.factors()(i, j);
        pa(i, j) = a(tiny.permutation()[i], j);
      }
    }
    const Matrix lu = reference_product(view(l), view(u), Conjugation::None);
    EXPECT_LE(difference(view(lu), view(pa)), 1e-15 * norm(a));
    // |l| <= |l|_1 and |a|_1 <= |pivot|_1 <= sqrt(2) |pivot| bound |L| by sqrt(2).
    for (std::size_t j = 0; j < n; ++j) {
      for (std::size_t i = j + 1; i < n; ++i) EXPECT_LE(numerics::abs(l(i, j)), std::sqrt(2.0) * (1.0 + 1e-15));
    }
  }
  // The expected pivots of the two hand-made cases.
  const std::vector<Matrix> v = tiny_matrices();
  EXPECT_EQ(factor(v[4]).permutation()[0], 2u);
  EXPECT_EQ(factor(v[5]).permutation()[0], 0u);
  const std::vector<std::uint64_t> reversed = {3, 2, 1, 0};
  EXPECT_EQ(factor(v[6]).permutation(), reversed);
}

TEST(LinalgTinyLu, SingularLikeLapack) {
  const Matrix singular[] = {
      from_rows(2, 2, {1.0, {0.0, 1.0}, {0.0, 1.0}, -1.0}),               // det = -1 - i^2 = 0, a pivot tie
      from_rows(3, 3, {4.0, 8.0, 1.0, 2.0, 4.0, 3.0, 1.0, 2.0, 5.0}),     // second column twice the first
      from_rows(4, 4, {1.0, 2.0, 0.5, 1.0, 2.0, 1.0, 1.0, 2.0, 0.5, 1.0, 1.0, 0.5, 1.0, 2.0, 0.5, 1.0}),  // rows 0, 3 equal
  };
  for (const Matrix& a : singular) {
    SCOPED_TRACE("order " + std::to_string(a.rows()));
    auto tiny = Lu::create(clone(a));
    auto lapack = Lu::create(embedded(a));
    ASSERT_FALSE(tiny.ok());
    ASSERT_FALSE(lapack.ok());
    EXPECT_EQ(tiny.error().kind(), lapack.error().kind());
    EXPECT_EQ(tiny.error().kind(), ErrorKind::Singular);
  }
  // Nonfinite input is refused before any factoring, as for every order.
  Matrix nan = identity(2);
  nan(1, 0) = std::numeric_limits<double>::quiet_NaN();
  auto refused = Lu::create(std::move(nan));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "require a finite nonempty square operator");
}

TEST(LinalgTinyLu, SolvesMatchLapackOnEveryLayout) {
  std::vector<Matrix> cases = tiny_matrices();
  cases.push_back([] {  // equilibrated: rows and columns spread over 10^±8
    Matrix a = random_matrix(3, 3, 7);
    const double r[] = {1e8, 1.0, 1e-8}, c[] = {1e-6, 1e4, 1.0};
    for (std::size_t j = 0; j < 3; ++j) {
      for (std::size_t i = 0; i < 3; ++i) a(i, j) = a(i, j) * (r[i] * c[j]);
    }
    return a;
  }());
  std::uint64_t seed = 500;
  for (const Matrix& a : cases) {
    const std::size_t n = a.rows(), k = 3;
    const Lu tiny = factor(a);
    const Lu lapack = factor(embedded(a));
    for (const bool adjoint : {false, true}) {
      SCOPED_TRACE("order " + std::to_string(n) + (adjoint ? " adjoint" : ""));
      const Matrix b = random_matrix(n, k, seed++);
      Matrix x = clone(b);
      ASSERT_TRUE(tiny.solve_with(view(x), adjoint).ok());
      // A X = B (or A^H X = B) by the definition.
      const ConstMatrixView op = adjoint ? view(a).transposed() : view(a);
      const Matrix ax = reference_product(op, view(x), adjoint ? Conjugation::Left : Conjugation::None);
      EXPECT_LE(difference(view(ax), view(b)), 1e-14 * norm(a) * norm(x));
      // The LAPACK path on [B; 0].
      Matrix y = matrix(n + 1, k);
      for (std::size_t j = 0; j < k; ++j) {
        for (std::size_t i = 0; i < n; ++i) y(i, j) = b(i, j);
      }
      ASSERT_TRUE(lapack.solve_with(view(y), adjoint).ok());
      if (!tiny.equilibration()) {
        EXPECT_LE(difference(view(x), view(y).block(0, 0, n, k)), 1e-14 * norm(x));
      }
      // A strided right-hand side (stored transposed) gives the same bits.
      Matrix xt = matrix(k, n);
      for (std::size_t j = 0; j < k; ++j) {
        for (std::size_t i = 0; i < n; ++i) xt(j, i) = b(i, j);
      }
      ASSERT_TRUE(tiny.solve_with(view(xt).transposed(), adjoint).ok());
      for (std::size_t j = 0; j < k; ++j) {
        for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(xt(j, i), x(i, j));
      }
    }
  }
  EXPECT_TRUE(factor(cases.back()).equilibration().has_value());
}

TEST(LinalgTinyLu, SavedStateRoundTrip) {
  const Lu lu = factor(from_rows(3, 3, {0.5, 0.3, 1.0, 1.5, {0.0, 1.0}, 0.7, {0.9, 0.9}, -0.4, 0.2}));
  auto rebuilt = Lu::from_parts(clone(lu.factors()), lu.permutation(), lu.inverse_permutation(), lu.equilibration());
  ASSERT_TRUE(rebuilt.ok());
  for (const bool adjoint : {false, true}) {
    Matrix x = random_matrix(3, 2, 9), y = clone(x);
    ASSERT_TRUE(lu.solve_with(view(x), adjoint).ok());
    ASSERT_TRUE(rebuilt->solve_with(view(y), adjoint).ok());
    EXPECT_TRUE(bitwise_equal(x, y));
  }
}

}  // namespace
}  // namespace quorix_core::linalg
