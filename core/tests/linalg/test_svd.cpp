/*
 * Tests the singular values returned by svdvals and the derivatives of its result object. It
 * compares the values with a high-precision table and checks the Frobenius, orthogonality and A V
 * = U Σ identities on random shapes. It checks the pushforward against central differences and the
 * pullback against the pushforward through an inner product. It also covers input errors,
 * derivative refusals at zero or repeated values, and exact power-of-two scaling. The helpers
 * build column-major or diagonal inputs, and decompose wraps svdvals with a non-fatal check.
 */
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "linalg/svd.hpp"
#include "linalg_test_util.hpp"

namespace quorix_core::linalg {
namespace {

using namespace testing;

// Machine epsilon, which scales the table tolerance below.
constexpr double eps = std::numeric_limits<double>::epsilon();

// One reference case: entries holds rows*cols values in column-major order, and values holds the
// expected singular values, largest first.
struct TableCase {
  const char* name;
  std::size_t rows, cols;
  std::vector<Complex> entries;  // column-major
  std::vector<double> values;
};

// The function-local static is built from the included data on the first call, and every later
// call returns the same vector.
const std::vector<TableCase>& table() {
  static const std::vector<TableCase> cases = {
#include "data/svd_table.inc"
  };
  return cases;
}

// The entries are copied in order into the matrix storage, so the table's column-major order must
// match the Matrix layout, and entries must hold exactly rows*cols values.
Matrix from_columns(std::size_t rows, std::size_t cols, const std::vector<Complex>& entries) {
  Matrix m = matrix(rows, cols);
  std::copy(entries.begin(), entries.end(), m.data());
  return m;
}

// Square matrix, zero off the diagonal: {3, 4} gives diag(3, 4).
Matrix diagonal(std::initializer_list<double> d) {
  Matrix m = matrix(d.size(), d.size());
  std::size_t i = 0;
  // The comma operator writes the entry and then advances i in the same statement.
  for (double x : d) m(i, i) = x, ++i;
  return m;
}

// Uses EXPECT_TRUE because gtest ASSERT macros cannot appear in a function that returns a value;
// the error text is formatted only when svdvals failed.
SvdvalsResidual decompose(const Matrix& a) {
  auto r = svdvals(view(a));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
  return std::move(*r);
}

// ---------------------------------------------------------------------------

TEST(LinalgSvd, ValuesMatchHighPrecisionTable) {
  for (const TableCase& c : table()) {
    SCOPED_TRACE(c.name);
    const Matrix a = from_columns(c.rows, c.cols, c.entries);
    const SvdvalsResidual r = decompose(a);
    ASSERT_EQ(r.values().size(), c.values.size());
    // Backward-stable: errors of order ε σ_0 in every value.
    const double tolerance = 16.0 * eps * c.values[0];
    for (std::size_t i = 0; i < c.values.size(); ++i) {
      EXPECT_NEAR(r.values()[i], c.values[i], tolerance) << i;
      if (i > 0) {
        // The values must also come out nonincreasing.
        EXPECT_GE(r.values()[i - 1], r.values()[i]);
      }
    }
  }
}

TEST(LinalgSvd, DecompositionOfRandomShapes) {
  // Square, tall, wide and degenerate one-row, one-column and 1x1 shapes.
  const std::pair<std::size_t, std::size_t> shapes[] = {{300, 300}, {300, 41}, {41, 300}, {123, 97},
                                                        {1, 7},     {7, 1},    {1, 1}};
  // Pre-incremented, so the shapes get seeds 11 to 17, one each.
  std::uint64_t seed = 10;
  for (auto [rows, cols] : shapes) {
    SCOPED_TRACE(std::to_string(rows) + "x" + std::to_string(cols));
    const Matrix a = random_matrix(rows, cols, ++seed);
    const SvdvalsResidual r = decompose(a);
    // Thin decomposition: U is rows×k and V is cols×k with k = min(rows, cols), e.g. 300x41 gives
    // k = 41.
    const std::size_t k = std::min(rows, cols);
    ASSERT_EQ(r.values().size(), k);
    ASSERT_EQ(r.u().rows(), rows);
    ASSERT_EQ(r.u().cols(), k);
    ASSERT_EQ(r.v().rows(), cols);
    ASSERT_EQ(r.v().cols(), k);

    // Σ σ² = ||A||_F².
    long double sum = 0;
    // The squares are summed in long double so that rounding in the sum stays well below the 1e-13
    // relative bound.
    for (double s : r.values()) sum += static_cast<long double>(s) * s;
    const double frobenius = norm(a);
    EXPECT_NEAR(static_cast<double>(sum), frobenius * frobenius, 1e-13 * frobenius * frobenius);

    // U^H U = V^H V = I.
    const Matrix uhu = reference_product(view(r.u()).transposed(), view(r.u()), Conjugation::Left);
    const Matrix vhv = reference_product(view(r.v()).transposed(), view(r.v()), Conjugation::Left);
    EXPECT_LE(difference(view(uhu), view(identity(k))), 1e-13);
    EXPECT_LE(difference(view(vhv), view(identity(k))), 1e-13);

    // A V = U diag(σ).
    const Matrix av = reference_product(view(a), view(r.v()), Conjugation::None);
    // Builds U diag(σ) by scaling column i of U by σ_i.
    Matrix us = matrix(rows, k);
    for (std::size_t i = 0; i < k; ++i) {
      for (std::size_t l = 0; l < rows; ++l) us(l, i) = r.u()(l, i) * r.values()[i];
    }
    // The residual is measured relative to ||A||_F.
    EXPECT_LE(difference(view(av), view(us)), 1e-13 * frobenius);
  }
}

TEST(LinalgSvd, PushforwardMatchesCentralDifferences) {
  const std::pair<std::size_t, std::size_t> shapes[] = {{6, 4}, {4, 6}, {5, 5}};
  std::uint64_t seed = 100;
  for (auto [rows, cols] : shapes) {
    SCOPED_TRACE(std::to_string(rows) + "x" + std::to_string(cols));
    const Matrix a = random_matrix(rows, cols, ++seed);
    const Matrix da = random_matrix(rows, cols, ++seed);
    const SvdvalsResidual r = decompose(a);
    auto dsigma = r.pushforward(view(da));
    ASSERT_TRUE(dsigma.ok()) << dsigma.error().text();
    // A central difference has O(h²) truncation error, about 1e-12 here, below the 1e-8 bound.
    const double h = 1e-6;
    const SvdvalsResidual plus = decompose(perturbed(a, da, h));
    const SvdvalsResidual minus = decompose(perturbed(a, da, -h));
    for (std::size_t i = 0; i < r.values().size(); ++i) {
      // Values are paired by index, which relies on a perturbation of ±h leaving the descending
      // order unchanged.
      const double fd = (plus.values()[i] - minus.values()[i]) / (2 * h);
      EXPECT_NEAR((*dsigma)[i], fd, 1e-8 * (1 + std::fabs(fd))) << i;
    }

    // Σ w_i dσ_i = Re <Ā, dA>.
    std::vector<double> w(r.values().size());
    // Weights 0.5, 0.2, -0.1, -0.4 for four values: distinct and of both signs.
    for (std::size_t i = 0; i < w.size(); ++i) w[i] = 0.5 - 0.3 * static_cast<double>(i);
    auto a_bar = r.pullback(w);
    ASSERT_TRUE(a_bar.ok()) << a_bar.error().text();
    ASSERT_EQ(a_bar->rows(), rows);
    ASSERT_EQ(a_bar->cols(), cols);
    double weighted = 0.0;
    for (std::size_t i = 0; i < w.size(); ++i) weighted += w[i] * (*dsigma)[i];
    // The weighted pushforward must equal the real inner product of the pullback with the same
    // tangent dA.
    EXPECT_NEAR(weighted, real_inner(view(*a_bar), view(da)), 1e-12 * (1 + std::fabs(weighted)));
  }
}

TEST(LinalgSvd, InputErrors) {
  struct Case {
    Matrix a;
    ErrorKind kind;
    std::string text;
  };
  const double big = std::numeric_limits<double>::max();
  std::vector<Case> cases;
  // A zero dimension, a NaN imaginary part and an infinite entry all give the same Invalid text.
  cases.push_back({matrix(3, 0), ErrorKind::Invalid, "SVD requires a finite nonempty matrix"});
  cases.push_back({matrix(0, 2), ErrorKind::Invalid, "SVD requires a finite nonempty matrix"});
  cases.push_back({from_rows(2, 2, {1.0, {0.0, NAN}, 0.0, 1.0}), ErrorKind::Invalid,
                   "SVD requires a finite nonempty matrix"});
  cases.push_back({from_rows(1, 2, {INFINITY, 1.0}), ErrorKind::Invalid, "SVD requires a finite nonempty matrix"});
  // hypot(big, big) overflows: scale infinity, the scaled matrix zero, σ = 0 inf.
  cases.push_back({from_rows(2, 2, {{big, big}, 1.0, 0.0, 1.0}), ErrorKind::NonFinite, "non-finite singular values"});
  for (Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = svdvals(view(c.a));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().text(), c.text);
  }
}

TEST(LinalgSvd, DiagonalAndRectangularShapes) {
  // diag(3, 4) is returned sorted, {4, 3}, with exact equality.
  const SvdvalsResidual d = decompose(diagonal({3.0, 4.0}));
  EXPECT_EQ(d.values(), (std::vector<double>{4.0, 3.0}));
  // With tangent diag(1, 2), σ_0 = 4 comes from the second diagonal entry and moves by 2, while
  // σ_1 = 3 moves by 1.
  auto dd = d.pushforward(view(diagonal({1.0, 2.0})));
  ASSERT_TRUE(dd.ok());
  EXPECT_NEAR((*dd)[0], 2.0, 1e-15);
  EXPECT_NEAR((*dd)[1], 1.0, 1e-15);

  for (auto [rows, cols] : {std::pair<std::size_t, std::size_t>{3, 2}, {2, 3}}) {
    // 3x2 and 2x3 both give two values; the seeds are 32 and 23.
    const SvdvalsResidual r = decompose(random_matrix(rows, cols, rows * 10 + cols));
    EXPECT_EQ(r.values().size(), 2u);
    EXPECT_EQ(r.u().rows(), rows);
    EXPECT_EQ(r.u().cols(), 2u);
    EXPECT_EQ(r.v().rows(), cols);
    EXPECT_EQ(r.v().cols(), 2u);
    const std::vector<double> w = {1.0, -1.0};
    auto a_bar = r.pullback(w);
    ASSERT_TRUE(a_bar.ok());
    EXPECT_EQ(a_bar->rows(), rows);
    EXPECT_EQ(a_bar->cols(), cols);
  }
}

// Error kind and text of an Unsupported result.
void expect_unsupported(const Result<Matrix>& r, UnsupportedDerivative kind) {
  // An ASSERT in this void helper only returns from the helper on failure.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Unsupported);
  EXPECT_EQ(r.error().unsupported_kind(), kind) << r.error().text();
}

TEST(LinalgSvd, DerivativesAtZeroAndRepeatedValues) {
  const std::string unresolved = "singular values at zero or below numerical resolution have no pushforward";
  const std::string repeated = "individual repeated singular values have no pushforward";
  const std::string bad_tangent = "invalid singular-value operator tangent";

  // Zero matrix: σ = (0, 0).
  const SvdvalsResidual zero = decompose(matrix(2, 2));
  // Both values are exactly zero, so no pushforward exists.
  EXPECT_EQ(zero.values(), (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(zero.pushforward(view(identity(2))).error().text(), unresolved);
  // All-zero weights still give a gradient, and it is exactly zero; a nonzero weight on a zero
  // value is refused.
  auto zero_bar = zero.pullback(std::vector<double>{0.0, 0.0});
  ASSERT_TRUE(zero_bar.ok());
  EXPECT_EQ(norm(*zero_bar), 0.0);
  expect_unsupported(zero.pullback(std::vector<double>{1.0, 0.0}), UnsupportedDerivative::UnresolvedSingularValueWeight);

  // Identity: σ = (1, 1).
  const SvdvalsResidual one = decompose(identity(2));
  EXPECT_EQ(one.values(), (std::vector<double>{1.0, 1.0}));
  // A repeated value has no individual pushforward, but equal weights on it give the gradient I.
  EXPECT_EQ(one.pushforward(view(identity(2))).error().text(), repeated);
  auto one_bar = one.pullback(std::vector<double>{1.0, 1.0});
  ASSERT_TRUE(one_bar.ok());
  EXPECT_LE(difference(view(*one_bar), view(identity(2))), 1e-15);
  // Unequal weights on a repeated value are refused.
  expect_unsupported(one.pullback(std::vector<double>{1.0, 2.0}), UnsupportedDerivative::RepeatedSingularValueWeights);

  // diag(1, 0): the second weight must be negligible against max |w| 2^-46.
  const SvdvalsResidual half = decompose(diagonal({1.0, 0.0}));
  EXPECT_EQ(half.values(), (std::vector<double>{1.0, 0.0}));
  EXPECT_EQ(half.pushforward(view(identity(2))).error().text(), unresolved);
  auto half_bar = half.pullback(std::vector<double>{1.0, 0.0});
  ASSERT_TRUE(half_bar.ok());
  EXPECT_LE(difference(view(*half_bar), view(diagonal({1.0, 0.0}))), 1e-15);
  // 1e-20 is below 2^-46 ≈ 1.42e-14 relative to max |w| = 1, so it is accepted; 1e-10 is above and
  // is refused.
  EXPECT_TRUE(half.pullback(std::vector<double>{1.0, 1e-20}).ok());
  expect_unsupported(half.pullback(std::vector<double>{1.0, 1e-10}), UnsupportedDerivative::UnresolvedSingularValueWeight);

  // The weights are checked first: wrong length or NaN, whatever else holds.
  for (const SvdvalsResidual* r : {&zero, &one, &half}) {
    // Too long, containing NaN, and too short.
    expect_unsupported(r->pullback(std::vector<double>{0.0, 0.0, 0.0}),
                       UnsupportedDerivative::InvalidSingularValueCotangent);
    expect_unsupported(r->pullback(std::vector<double>{1.0, NAN}), UnsupportedDerivative::InvalidSingularValueCotangent);
    expect_unsupported(r->pullback(std::vector<double>{1.0}), UnsupportedDerivative::InvalidSingularValueCotangent);
  }
  // The fixed text of this error kind.
  EXPECT_EQ(Error::unsupported(UnsupportedDerivative::InvalidSingularValueCotangent).text(),
            "invalid singular-value cotangent");

  // The tangent is checked before the values.
  Matrix nan_tangent = matrix(2, 2);
  nan_tangent(1, 0).re = NAN;
  // zero would otherwise fail for unresolved values, so getting bad_tangent here shows the NaN
  // tangent is checked first; the 2x3 and 3x2 tangents fail on shape the same way.
  EXPECT_EQ(zero.pushforward(view(nan_tangent)).error().text(), bad_tangent);
  EXPECT_EQ(zero.pushforward(view(matrix(2, 3))).error().text(), bad_tangent);
  EXPECT_EQ(zero.pushforward(view(matrix(3, 2))).error().text(), bad_tangent);
}

TEST(LinalgSvd, ScaledInputGivesScaledValues) {
  // Entries near the top and bottom of the range: the values scale exactly
  // with a power of two.
  const Matrix a = random_matrix(4, 3, 7);
  const SvdvalsResidual r = decompose(a);
  for (int e : {-900, 900}) {
    Matrix b = clone(a);
    // Multiplying by 2^±900 is exact for entries of ordinary size, since the results stay normal
    // doubles.
    for (std::size_t i = 0; i < b.size(); ++i) b.data()[i] = b.data()[i] * std::ldexp(1.0, e);
    const SvdvalsResidual rb = decompose(b);
    // Exact equality: the computed values must scale by the same power of two bit for bit.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(rb.values()[i], std::ldexp(r.values()[i], e)) << e;
  }
}

}  // namespace
}  // namespace quorix_core::linalg
