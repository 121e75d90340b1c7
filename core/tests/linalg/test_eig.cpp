/*
 * Tests linalg::eig and eigvals together with the derivatives their EigResidual records provide.
 * eig returns eigenvalues, unit eigenvectors made real and positive at a pivot row of largest
 * modulus, and a scale; eigvals returns the same sorted by real, then imaginary part. On a record,
 * pushforward maps a matrix tangent to eigenvalue and eigenvector tangents and pullback maps
 * cotangents back to a matrix, with _values forms for eigenvalues alone. The tests cover input
 * errors, accuracy against a table and central differences, the adjoint identity, repeated
 * eigenvalues, tied pivots, ordering ties and one shared eigenvector factorisation across threads.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "linalg/eig.hpp"
#include "linalg_test_util.hpp"

namespace quorix_core::linalg {
namespace {

using namespace testing;
using numerics::abs;
using numerics::conj;

// Exact error texts; expect_error compares kind and text verbatim, so any rewording must be
// mirrored here.
constexpr const char* bad_matrix = "eigensystem requires a finite nonempty square matrix";
constexpr const char* bad_tangent = "invalid eigensystem tangent";
constexpr const char* bad_cotangent = "invalid eigensystem cotangent";
constexpr const char* repeated_pushforward = "individual eigenmodes have no pushforward at repeated eigenvalues";
constexpr const char* repeated_pullback = "individual eigenmodes have no pullback at repeated eigenvalues";
constexpr const char* tied_pushforward =
    "eigenvector pushforward requires a unique largest component; use eigvals for eigenvalues alone";
constexpr const char* ordering_ties =
    "ordered eigenvalue derivatives require distinct real parts or equal loss weights at ordering ties";
constexpr const char* tied_pullback = "phase-dependent eigenvector pullback requires a unique largest component";

// Square form of the shared helper: n by n, filled row-major.
Matrix from_rows(std::size_t n, std::initializer_list<Complex> values) {
  Matrix m = matrix(n, n);
  std::size_t e = 0;
  for (const Complex& v : values) {
    m(e / n, e % n) = v;
    ++e;
  }
  return m;
}

// Accumulates in double; squares of the 2^300-scaled entries, near 2^600, stay finite.
double frobenius(const Matrix& a) {
  double s = 0.0;
  for (std::size_t e = 0; e < a.size(); ++e) s += numerics::norm_sqr(a.data()[e]);
  return std::sqrt(s);
}

// Re sum conj(x) y, the pairing of tangents and cotangents.
double pairing(const Complex* x, const Complex* y, std::size_t count) {
  // With x a tangent and y a cotangent, this is the real inner product under which pullback must
  // be the adjoint of pushforward.
  double s = 0.0;
  for (std::size_t e = 0; e < count; ++e) s += (conj(x[e]) * y[e]).re;
  return s;
}

void expect_error(const Error& e, ErrorKind kind, const std::string& text) {
  EXPECT_EQ(e.kind(), kind);
  EXPECT_EQ(e.text(), text);
}

// ||A V - V Λ||_F
double eigen_residual(const Matrix& a, const EigResidual& r) {
  const std::size_t n = a.rows();
  const Matrix& v = r.vectors();
  double s = 0.0;
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t i = 0; i < n; ++i) {
      Complex av;
      // (A V)(i, j) by a plain loop, compared with entry i of column j scaled by eigenvalue j.
      for (std::size_t k = 0; k < n; ++k) av += a(i, k) * v(k, j);
      s += numerics::norm_sqr(av - v(i, j) * r.values()[j]);
    }
  }
  return std::sqrt(s);
}

struct TableCase {
  const char* name;
  std::size_t n;
  std::vector<Complex> entries;  // row-major
  std::vector<Complex> values;   // ascending (Re, Im)
};

const TableCase table[] = {
#include "linalg/data/eig_table.inc"
};

TEST(Eig, RejectsEmptyNonSquareAndNonFiniteMatrices) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<Matrix> cases;
  // Empty, both non-square shapes, a NaN imaginary part and an infinite real part must each give
  // the same Invalid error from eig and from eigvals.
  cases.push_back(matrix(0, 0));
  cases.push_back(matrix(2, 3));
  cases.push_back(matrix(3, 2));
  cases.push_back(from_rows(2, {1.0, {0.0, nan}, 2.0, 3.0}));
  cases.push_back(from_rows(2, {1.0, 0.0, inf, 3.0}));
  for (const Matrix& m : cases) {
    auto r = eig(view(m));
    ASSERT_FALSE(r.ok());
    expect_error(r.error(), ErrorKind::Invalid, bad_matrix);
    auto s = eigvals(view(m));
    ASSERT_FALSE(s.ok());
    expect_error(s.error(), ErrorKind::Invalid, bad_matrix);
  }
  // An entry whose modulus overflows gives s = inf, a zero scaled matrix and
  // eigenvalues 0 inf.
  const double big = std::numeric_limits<double>::max();
  // big + big i is finite in each part, yet its modulus overflows, so the expected error is
  // NonFinite rather than the Invalid one of the entrywise check.
  Matrix huge = from_rows(2, {{big, big}, 1.0, 0.0, 1.0});
  auto r = eig(view(huge));
  ASSERT_FALSE(r.ok());
  expect_error(r.error(), ErrorKind::NonFinite, "non-finite eigensystem");
}

TEST(Eig, SolverRefusesNonFiniteInput) {
  Matrix m = from_rows(2, {1.0, 2.0, {std::numeric_limits<double>::quiet_NaN(), 0.0}, 3.0});
  // eigen is the raw solver without eig's input check: the NaN reaches it and comes back as
  // NotConverged.
  auto r = eigen(view(m));
  ASSERT_FALSE(r.ok());
  expect_error(r.error(), ErrorKind::NotConverged, "eigendecomposition: NoConvergence");
}

TEST(Eig, RandomMatricesGiveAccurateUnitVectorsWithRealPivots) {
  std::uint64_t seed = 100;
  for (std::size_t n : {1u, 2u, 5u, 40u, 300u}) {
    Matrix a = random_matrix(n, n, ++seed);
    // A scale far from 1 must not matter.
    for (std::size_t e = 0; e < a.size(); ++e) a.data()[e] = a.data()[e] * 0x1p300;
    // Multiplying by 2^300 scales every eigenvalue by the same power of two; the residual bound is
    // taken relative to the scaled Frobenius norm.
    auto r = eig(view(a));
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_EQ(r->order(), n);
    // ||A V - V Λ||_F must stay within 1e-13 ||A||_F for every size up to 300.
    EXPECT_LE(eigen_residual(a, *r), 1e-13 * frobenius(a)) << n;
    for (std::size_t j = 0; j < n; ++j) {
      const std::size_t p = r->pivots()[j];
      double norm_sqr = 0.0;
      for (std::size_t k = 0; k < n; ++k) norm_sqr += numerics::norm_sqr(r->vectors()(k, j));
      EXPECT_NEAR(std::sqrt(norm_sqr), 1.0, 1e-14);
      // The pivot entry must be real and positive, and no component may exceed its modulus by more
      // than a relative 1e-15, which makes the pivot a largest component.
      EXPECT_GT(r->vectors()(p, j).re, 0.0);
      EXPECT_LE(std::fabs(r->vectors()(p, j).im), 1e-16);
      for (std::size_t k = 0; k < n; ++k) EXPECT_LE(abs(r->vectors()(k, j)), abs(r->vectors()(p, j)) * (1 + 1e-15));
    }
  }
}

TEST(Eig, EigenvaluesMatchHighPrecisionTable) {
  for (const TableCase& c : table) {
    Matrix a = matrix(c.n, c.n);
    double s = 0.0;
    for (std::size_t e = 0; e < c.entries.size(); ++e) {
      a(e / c.n, e % c.n) = c.entries[e];
      s = std::fmax(s, abs(c.entries[e]));
    }
    auto r = eig(view(a));
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
    // The scale must equal exactly the largest entry modulus s, found with fmax over the entries.
    EXPECT_EQ(r->scale(), s) << c.name;
    // Matched by nearest: conjugate pairs may come in either order.
    for (std::size_t j = 0; j < c.n; ++j) {
      double nearest = std::numeric_limits<double>::infinity();
      // Each reference eigenvalue is matched to the nearest computed one and must lie within 1e-12
      // s of it.
      for (const Complex& l : r->values()) nearest = std::fmin(nearest, abs(l - c.values[j]));
      EXPECT_LE(nearest, 1e-12 * s) << c.name << " " << j;
    }
  }
}

TEST(Eig, PivotIsTheLastOfEqualLargestComponents) {
  // [[0, 1], [1, 0]]: both components of each eigenvector have equal modulus.
  Matrix swap = from_rows(2, {0.0, 1.0, 1.0, 0.0});
  auto r = eig(view(swap));
  ASSERT_TRUE(r.ok());
  for (std::size_t j = 0; j < 2; ++j) {
    // Each eigenvector of the swap matrix has components of equal modulus, so every pivot counts
    // as tied.
    EXPECT_TRUE(r->tied_pivot(j));
    // Exact ties pick the last row; rounding may separate them by an ulp.
    const Complex v0 = r->vectors()(0, j), v1 = r->vectors()(1, j);
    if (numerics::norm_sqr(v0) <= numerics::norm_sqr(v1)) {
      EXPECT_EQ(r->pivots()[j], 1u);
    }
  }
  Matrix diagonal = from_rows(3, {1.0, 0.0, 0.0, 0.0, 2.0, 0.0, 0.0, 0.0, 3.0});
  auto d = eig(view(diagonal));
  ASSERT_TRUE(d.ok());
  // With distinct diagonal entries each eigenvector has a single nonzero component, so no pivot is
  // tied.
  for (std::size_t j = 0; j < 3; ++j) EXPECT_FALSE(d->tied_pivot(j));
}

TEST(Eig, OneByOneMatrix) {
  for (Complex a : {Complex(2.0, -3.0), Complex(0.0, 0.0)}) {
    Matrix m = from_rows(1, {a});
    auto r = eig(view(m));
    ASSERT_TRUE(r.ok());
    EXPECT_NEAR(r->values()[0].re, a.re, 1e-15);
    EXPECT_NEAR(r->values()[0].im, a.im, 1e-15);
    EXPECT_NEAR(r->vectors()(0, 0).re, 1.0, 1e-16);
    EXPECT_NEAR(r->vectors()(0, 0).im, 0.0, 1e-16);
    EXPECT_EQ(r->pivots()[0], 0u);
    // The scale is |a|, with 1 in place of 0 for the zero matrix.
    EXPECT_EQ(r->scale(), a == Complex{} ? 1.0 : abs(a));
    Matrix da = from_rows(1, {{0.5, 0.25}});
    auto f = r->pushforward(view(da));
    ASSERT_TRUE(f.ok()) << f.error().text();
    // For n = 1 the eigenvalue tangent equals da exactly, and the eigenvector, fixed at 1, has
    // zero tangent.
    EXPECT_EQ(f->first[0], Complex(0.5, 0.25));
    EXPECT_EQ(f->second(0, 0), Complex{});
    // The projection removes every eigenvector cotangent.
    const Complex g{1.5, -2.0};
    auto bar = r->pullback(std::span<const Complex>(&g, 1), from_rows(1, {{3.0, 7.0}}));
    ASSERT_TRUE(bar.ok()) << bar.error().text();
    // The matrix cotangent is just the eigenvalue weight g; the 3 + 7i eigenvector cotangent
    // contributes nothing.
    EXPECT_NEAR((*bar)(0, 0).re, g.re, 1e-15);
    EXPECT_NEAR((*bar)(0, 0).im, g.im, 1e-15);
  }
}

TEST(Eig, IdentityHasNoIndividualModeDerivatives) {
  Matrix id = identity(3);
  auto r = eig(view(id));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->scale(), 1.0);
  // All three eigenvalues equal 1, so both pushforward forms must refuse with the
  // repeated-eigenvalue text.
  for (const Complex& l : r->values()) EXPECT_EQ(l, Complex(1.0));
  Matrix da = random_matrix(3, 3, 5);
  auto f = r->pushforward(view(da));
  ASSERT_FALSE(f.ok());
  expect_error(f.error(), ErrorKind::Invalid, repeated_pushforward);
  auto fv = r->pushforward_values(view(da));
  ASSERT_FALSE(fv.ok());
  expect_error(fv.error(), ErrorKind::Invalid, repeated_pushforward);
  // A tangent of the wrong shape is refused before any eigenvalue test.
  Matrix small = matrix(2, 2);
  auto wrong = r->pushforward(view(small));
  ASSERT_FALSE(wrong.ok());
  expect_error(wrong.error(), ErrorKind::Invalid, bad_tangent);

  // Equal weights and no eigenvector cotangent: w times the identity.
  const std::vector<Complex> w(3, Complex(0.5, -1.0));
  // Equal weights with a zero eigenvector cotangent take the shortcut: the result is w times the
  // identity, 0.5 - i on the diagonal.
  auto bar = r->pullback(w, matrix(3, 3));
  ASSERT_TRUE(bar.ok());
  for (std::size_t j = 0; j < 3; ++j) {
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ((*bar)(i, j), i == j ? w[0] : Complex{});
  }
  auto bar_values = r->pullback_values(w);
  ASSERT_TRUE(bar_values.ok());
  // -0.0 is no cotangent.
  Matrix negative_zero = matrix(3, 3);
  negative_zero(1, 2) = Complex(-0.0, -0.0);
  // A negative-zero entry still counts as zero, so the shortcut holds.
  EXPECT_TRUE(r->pullback(w, std::move(negative_zero)).ok());

  const std::vector<Complex> unequal{1.0, 2.0, 1.0};
  // Weights 1, 2, 1 differ across the repeated eigenvalue and are refused.
  auto bad = r->pullback_values(unequal);
  ASSERT_FALSE(bad.ok());
  expect_error(bad.error(), ErrorKind::Invalid, repeated_pullback);
  Matrix active = matrix(3, 3);
  active(0, 1) = 1.0;
  // A single nonzero eigenvector cotangent entry also leaves the shortcut and is refused.
  auto bad_active = r->pullback(w, std::move(active));
  ASSERT_FALSE(bad_active.ok());
  expect_error(bad_active.error(), ErrorKind::Invalid, repeated_pullback);
  // A cotangent of the wrong length is refused even where the shortcut applies.
  const std::vector<Complex> short_w(2, Complex(0.5, -1.0));
  // Length, shape and finiteness of the cotangents are checked before the shortcut: a length of 2,
  // a 3 by 2 matrix and a NaN entry each give the cotangent error.
  auto bad_length = r->pullback(short_w, matrix(3, 3));
  ASSERT_FALSE(bad_length.ok());
  expect_error(bad_length.error(), ErrorKind::Invalid, bad_cotangent);
  auto bad_shape = r->pullback(w, matrix(3, 2));
  ASSERT_FALSE(bad_shape.ok());
  expect_error(bad_shape.error(), ErrorKind::Invalid, bad_cotangent);
  Matrix nan_g = matrix(3, 3);
  nan_g(2, 2) = Complex(0.0, std::numeric_limits<double>::quiet_NaN());
  auto bad_nan = r->pullback(w, std::move(nan_g));
  ASSERT_FALSE(bad_nan.ok());
  expect_error(bad_nan.error(), ErrorKind::Invalid, bad_cotangent);
}

TEST(Eig, TiedPivotsBlockOnlyPhaseDependentDerivatives) {
  Matrix swap = from_rows(2, {0.0, 1.0, 1.0, 0.0});
  auto r = eig(view(swap));
  ASSERT_TRUE(r.ok());
  Matrix da = random_matrix(2, 2, 9);
  // Tied pivots block the full pushforward with the tied text, while eigenvalue tangents alone
  // still succeed.
  auto f = r->pushforward(view(da));
  ASSERT_FALSE(f.ok());
  expect_error(f.error(), ErrorKind::Invalid, tied_pushforward);
  EXPECT_TRUE(r->pushforward_values(view(da)).ok());

  const std::vector<Complex> g{0.25, -0.5};
  // G = V: c = 1 in every column, no phase part.
  auto bar = r->pullback(g, clone(r->vectors()));
  ASSERT_TRUE(bar.ok()) << bar.error().text();
  // G = i V: Im c = 1.
  Matrix iv = clone(r->vectors());
  for (std::size_t e = 0; e < iv.size(); ++e) iv.data()[e] = iv.data()[e] * Complex(0.0, 1.0);
  // Multiplying by i makes each c = v_j^H g_j equal to i, a purely imaginary, phase-dependent
  // part, which the tied pivots refuse.
  auto bad = r->pullback(g, std::move(iv));
  ASSERT_FALSE(bad.ok());
  expect_error(bad.error(), ErrorKind::Invalid, tied_pullback);
}

TEST(Eig, TiedRealPartsNeedEqualWeights) {
  Matrix rotation = from_rows(2, {0.0, -1.0, 1.0, 0.0});
  // The right-angle rotation has eigenvalues i and -i with the same real part 0, an ordering tie
  // in the sorted order.
  auto r = eigvals(view(rotation));
  ASSERT_TRUE(r.ok());
  EXPECT_NEAR(std::fabs(r->values()[0].im), 1.0, 1e-15);
  EXPECT_NEAR(r->values()[0].im + r->values()[1].im, 0.0, 1e-15);
  Matrix da = random_matrix(2, 2, 4);
  auto fv = r->pushforward_values(view(da));
  // pushforward_values refuses at the tie; pullback_values accepts only equal weights, giving w
  // times the identity.
  ASSERT_FALSE(fv.ok());
  expect_error(fv.error(), ErrorKind::Invalid, ordering_ties);
  const std::vector<Complex> equal(2, Complex(2.0, 1.0));
  auto bar = r->pullback_values(equal);
  ASSERT_TRUE(bar.ok());
  for (std::size_t j = 0; j < 2; ++j) {
    for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ((*bar)(i, j), i == j ? equal[0] : Complex{});
  }
  const std::vector<Complex> unequal{2.0, 1.0};
  auto bad = r->pullback_values(unequal);
  ASSERT_FALSE(bad.ok());
  expect_error(bad.error(), ErrorKind::Invalid, ordering_ties);
}

TEST(Eig, EigvalsSortsByRealThenImaginaryPart) {
  // diag(1 + 2i, 1 - 2i, 0) sorts to 0, 1 - 2i, 1 + 2i: real parts first, then imaginary parts to
  // break the tie at 1.
  Matrix d = from_rows(3, {{1.0, 2.0}, 0.0, 0.0, 0.0, {1.0, -2.0}, 0.0, 0.0, 0.0, 0.0});
  auto r = eigvals(view(d));
  ASSERT_TRUE(r.ok());
  const Complex expected[] = {0.0, {1.0, -2.0}, {1.0, 2.0}};
  for (std::size_t j = 0; j < 3; ++j) EXPECT_LE(abs(r->values()[j] - expected[j]), 1e-15);
  EXPECT_EQ(r->values()[1].re, r->values()[2].re);
  // Columns and pivots travel with their eigenvalues.
  const std::size_t expected_pivots[] = {2, 1, 0};
  for (std::size_t j = 0; j < 3; ++j) {
    // The eigenvector of the eigenvalue from diagonal row k is e_k, so sorting yields pivots 2, 1,
    // 0, each holding an exact 1.
    EXPECT_EQ(r->pivots()[j], expected_pivots[j]);
    EXPECT_EQ(r->vectors()(expected_pivots[j], j), Complex(1.0));
  }
  // -0.0 sorts before +0.0.
  Matrix signed_zeros = from_rows(2, {0.0, 0.0, 0.0, -0.0});
  auto z = eigvals(view(signed_zeros));
  ASSERT_TRUE(z.ok());
  // Passes unless +0.0 comes first and -0.0 second.
  EXPECT_TRUE(std::signbit(z->values()[0].re) || !std::signbit(z->values()[1].re));
}

// Central differences of eig, eigenvalues matched by nearest, eigenvectors
// renormalised with the pivots of the unperturbed record.
struct Differences {
  std::vector<Complex> d_values;
  Matrix d_vectors;
};

// Evaluates at a + h da and a - h da and adds each result times ±1/(2h), giving (f(a + h da) - f(a
// - h da)) / (2h).
Differences central_differences(const Matrix& a, const EigResidual& r, const Matrix& da, double h, bool sorted) {
  const std::size_t n = a.rows();
  Differences out{std::vector<Complex>(n), matrix(n, n)};
  for (double sign : {1.0, -1.0}) {
    Matrix shifted = perturbed(a, da, sign * h);
    auto s = sorted ? eigvals(view(shifted)) : eig(view(shifted));
    EXPECT_TRUE(s.ok());
    for (std::size_t j = 0; j < n; ++j) {
      std::size_t best = 0;
      for (std::size_t k = 1; k < n; ++k) {
        // Each perturbed eigenvalue is paired with the nearest one of the unperturbed record r; on
        // equal distance the lower index is kept.
        if (abs(s->values()[k] - r.values()[j]) < abs(s->values()[best] - r.values()[j])) best = k;
      }
      out.d_values[j] += s->values()[best] * (sign / (2 * h));
      const std::size_t p = r.pivots()[j];
      const Complex w_p = s->vectors()(p, best);
      // Multiplying the perturbed column by conj(w_p)/|w_p| makes its entry at r's pivot real and
      // positive, the normalisation eig applies, so the difference carries no arbitrary phase.
      const Complex phase = conj(w_p / abs(w_p));
      for (std::size_t k = 0; k < n; ++k) out.d_vectors(k, j) += s->vectors()(k, best) * phase * (sign / (2 * h));
    }
  }
  return out;
}

TEST(Eig, PushforwardMatchesCentralDifferences) {
  const std::size_t n = 6;
  const Matrix a = random_matrix(n, n, 21);
  const Matrix da = random_matrix(n, n, 22);
  auto r = eig(view(a));
  ASSERT_TRUE(r.ok());
  auto f = r->pushforward(view(da));
  ASSERT_TRUE(f.ok()) << f.error().text();
  // Step h = 1e-6 leaves a truncation error of order h^2, inside the 1e-8 relative value and 1e-7
  // vector tolerances.
  const Differences fd = central_differences(a, *r, da, 1e-6, false);
  for (std::size_t j = 0; j < n; ++j) {
    EXPECT_LE(abs(f->first[j] - fd.d_values[j]), 1e-8 * (1 + abs(fd.d_values[j]))) << j;
    for (std::size_t k = 0; k < n; ++k) {
      EXPECT_LE(abs(f->second(k, j) - fd.d_vectors(k, j)), 1e-7) << k << " " << j;
    }
    // First-order unit norm and real pivot.
    const std::size_t p = r->pivots()[j];
    // Differentiating the normalisation: a real pivot entry has a tangent with zero imaginary
    // part, and |v| = 1 forces Re(v^H dv) = 0.
    EXPECT_NEAR(f->second(p, j).im, 0.0, 1e-14);
    EXPECT_NEAR(pairing(r->vectors().col(j), f->second.col(j), n), 0.0, 1e-13);
  }

  auto sorted = eigvals(view(a));
  ASSERT_TRUE(sorted.ok());
  auto fv = sorted->pushforward_values(view(da));
  ASSERT_TRUE(fv.ok()) << fv.error().text();
  // With sorted true, eigvals is used, so matching runs against the sorted record and its pivots.
  const Differences fd_sorted = central_differences(a, *sorted, da, 1e-6, true);
  for (std::size_t j = 0; j < n; ++j) {
    EXPECT_LE(abs((*fv)[j] - fd_sorted.d_values[j]), 1e-8 * (1 + abs(fd_sorted.d_values[j]))) << j;
  }
}

TEST(Eig, PullbackIsTheAdjointOfPushforward) {
  std::uint64_t seed = 300;
  for (std::size_t n : {2u, 7u, 40u}) {
    const Matrix a = random_matrix(n, n, ++seed);
    auto r = eig(view(a));
    ASSERT_TRUE(r.ok());
    const Matrix da = random_matrix(n, n, ++seed);
    const Matrix g_vectors = random_matrix(n, n, ++seed);
    const Matrix g_values = random_matrix(n, 1, ++seed);
    auto f = r->pushforward(view(da));
    ASSERT_TRUE(f.ok()) << f.error().text();
    auto bar = r->pullback(std::span<const Complex>(g_values.data(), n), clone(g_vectors));
    ASSERT_TRUE(bar.ok()) << bar.error().text();
    // Adjoint identity: <bar, da> must equal <g_values, dλ> + <G, dV> under pairing, to a relative
    // 1e-12.
    const double lhs = pairing(bar->data(), da.data(), n * n);
    const double rhs = pairing(g_values.data(), f->first.data(), n) + pairing(g_vectors.data(), f->second.data(), n * n);
    EXPECT_LE(std::fabs(lhs - rhs), 1e-12 * std::fabs(rhs)) << n;

    // Eigenvalues alone, in sorted order.
    auto sorted = eigvals(view(a));
    ASSERT_TRUE(sorted.ok());
    auto fv = sorted->pushforward_values(view(da));
    ASSERT_TRUE(fv.ok());
    auto bar_values = sorted->pullback_values(std::span<const Complex>(g_values.data(), n));
    ASSERT_TRUE(bar_values.ok());
    const double lhs_values = pairing(bar_values->data(), da.data(), n * n);
    // The sorted eigenvalue-only maps must satisfy the same identity, without the eigenvector
    // term.
    const double rhs_values = pairing(g_values.data(), fv->data(), n);
    EXPECT_LE(std::fabs(lhs_values - rhs_values), 1e-12 * std::fabs(rhs_values)) << n;
  }
}

TEST(Eig, VectorsFactoriseOnceAcrossThreads) {
  const Matrix a = random_matrix(12, 12, 77);
  auto r = eig(view(a));
  ASSERT_TRUE(r.ok());
  std::vector<const Lu*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < seen.size(); ++t) {
    threads.emplace_back([&, t] {
      // Eight threads call vectors_lu concurrently; all must receive the same stored pointer, so
      // the factorisation is built once.
      auto lu = r->vectors_lu();
      if (lu.ok()) seen[t] = *lu;
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_NE(seen[0], nullptr);
  for (const Lu* lu : seen) EXPECT_EQ(lu, seen[0]);
  // Later derivatives reuse the stored factorisation.
  ASSERT_TRUE(r->pushforward(view(a)).ok());
  // The pushforward ran with A as its tangent only to exercise it; vectors_lu must still return
  // the pointer the threads saw.
  EXPECT_EQ(*r->vectors_lu(), seen[0]);

  // A singular eigenvector matrix: every caller gets a copy of the stored error.
  Matrix v = matrix(2, 2);
  v(0, 0) = v(0, 1) = 1.0;
  // Both columns are (1, 0), so V is singular; pivots {0, 0} and scale 2 complete the record
  // without a solver run.
  EigResidual singular = EigResidual::from_parts({1.0, 2.0}, std::move(v), {0, 0}, 2.0);
  std::vector<int> kinds(8, -1);
  threads.clear();
  for (std::size_t t = 0; t < kinds.size(); ++t) {
    threads.emplace_back([&, t] {
      auto lu = singular.vectors_lu();
      if (!lu.ok()) kinds[t] = static_cast<int>(lu.error().kind());
    });
  }
  for (auto& t : threads) t.join();
  // The failed factorisation is stored like a success: all eight threads must see kind Singular.
  for (int kind : kinds) EXPECT_EQ(kind, static_cast<int>(ErrorKind::Singular));
  // The shortcut needs no factorisation; the general path reports it.
  const std::vector<Complex> w{3.0, 3.0};
  // Equal weights with a zero cotangent take the shortcut and never factorise V, so they succeed;
  // unequal weights and the pushforward need V's LU and report Singular.
  EXPECT_TRUE(singular.pullback(w, matrix(2, 2)).ok());
  const std::vector<Complex> unequal{3.0, 4.0};
  auto bad = singular.pullback(unequal, matrix(2, 2));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), ErrorKind::Singular);
  Matrix da = identity(2);
  auto bad_forward = singular.pushforward(view(da));
  ASSERT_FALSE(bad_forward.ok());
  EXPECT_EQ(bad_forward.error().kind(), ErrorKind::Singular);
  // A settled slot stays as it is.
  EXPECT_FALSE(singular.settle_lu(Error::singular()));
}

}  // namespace
}  // namespace quorix_core::linalg
