/*
 * Tests solve_owned, which takes an operator and right-hand sides by value and returns a record
 * holding the solution and its derivative maps. Malformed or singular systems must fail with a
 * fixed error kind and text, and the record's pushforward and pullback must refuse wrongly shaped
 * or non-finite tangents and cotangents. The derivatives are checked in closed form at the
 * identity, against central differences, and against each other through the adjoint identity,
 * including on a system scaled badly enough to be equilibrated.
 */
#include <string>

#include "linalg_test_util.hpp"

namespace quorix_core::linalg {
namespace {

using namespace testing;

const char* const bad_system = "require a finite nonempty square operator and matching right-hand sides";

TEST(LinalgSolve, ShapeAndValueErrors) {
  struct Case { Matrix a, b; ErrorKind kind; std::string text; };
  std::vector<Case> cases;
  // Zero right-hand-side columns are refused even with a valid operator.
  cases.push_back({identity(2), matrix(2, 0), ErrorKind::Invalid, bad_system});
  cases.push_back({identity(2), matrix(3, 1), ErrorKind::Invalid, bad_system});
  cases.push_back({matrix(0, 0), matrix(0, 1), ErrorKind::Invalid, bad_system});
  cases.push_back({matrix(2, 3), matrix(2, 1), ErrorKind::Invalid, bad_system});
  cases.push_back({identity(2), from_rows(2, 1, {1.0, {0.0, INFINITY}}), ErrorKind::Invalid, bad_system});
  // A NaN in the operator yields only the first half of the message, while the non-finite
  // right-hand side above yields the whole of it.
  cases.push_back({from_rows(2, 2, {1.0, NAN, 0.0, 1.0}), matrix(2, 1), ErrorKind::Invalid,
                   "require a finite nonempty square operator"});
  // The second row is twice the first, so the operator is rank-deficient.
  cases.push_back({from_rows(2, 2, {1.0, 2.0, 2.0, 4.0}), matrix(2, 1), ErrorKind::Singular, "singular linear system"});
  // The exact solution 1e600 overflows.
  cases.push_back({from_rows(2, 2, {1e-300, 0.0, 0.0, 1.0}), from_rows(2, 1, {1e300, 1.0}), ErrorKind::Singular,
                   "singular linear system"});
  for (Case& c : cases) {
    // The moves consume each case's matrices, so the cases can be run only once.
    auto r = solve_owned(std::move(c.a), std::move(c.b));
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().text(), c.text);
  }
}

TEST(LinalgSolve, DerivativeInputErrors) {
  auto r = solve_owned(random_matrix(3, 3, 1), random_matrix(3, 2, 2));
  ASSERT_TRUE(r.ok());
  const Matrix da = random_matrix(3, 3, 3), wrong = random_matrix(2, 2, 4);
  const std::string tangent = "invalid linear-solve tangent", cotangent = "invalid linear-solve cotangent";
  // The solve is 3 x 3 with 3 x 2 right-hand sides, so a 2 x 2 dA and a 3 x 3 dB are both wrong
  // shapes and share the tangent text.
  EXPECT_EQ(r->pushforward(view(wrong), random_matrix(3, 2, 5)).error().text(), tangent);
  EXPECT_EQ(r->pushforward(view(da), random_matrix(3, 3, 5)).error().text(), tangent);
  Matrix nan_db = random_matrix(3, 2, 6);
  // The NaN goes into an imaginary part, so both parts of each entry are checked.
  nan_db(2, 1).im = NAN;
  EXPECT_EQ(r->pushforward(view(da), std::move(nan_db)).error().text(), tangent);
  Matrix inf_da = clone(da);
  inf_da(0, 0).re = -INFINITY;
  EXPECT_EQ(r->pushforward(view(inf_da), random_matrix(3, 2, 7)).error().text(), tangent);
  Matrix nan_g = random_matrix(3, 2, 8);
  nan_g(1, 0).re = NAN;
  EXPECT_EQ(r->pullback(std::move(nan_g)).error().text(), cotangent);
  // A wrongly shaped cotangent is checked here only for its kind.
  EXPECT_EQ(r->pullback(random_matrix(2, 2, 9)).error().kind(), ErrorKind::Invalid);
}

TEST(LinalgSolve, DerivativesAtTheIdentity) {
  const Matrix b = random_matrix(4, 3, 11), da = random_matrix(4, 4, 12), db = random_matrix(4, 3, 13);
  const Matrix g = random_matrix(4, 3, 14);
  auto r = solve_owned(identity(4), clone(b));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(bitwise_equal(r->x(), b));
  // dX = dB - dA B.
  auto dx = r->pushforward(view(da), clone(db));
  ASSERT_TRUE(dx.ok());
  Matrix expected = reference_product(view(da), view(b), Conjugation::None);
  // Works elementwise over storage, which relies on db and expected both being 4 x 3 with the same
  // layout.
  for (std::size_t e = 0; e < expected.size(); ++e) expected.data()[e] = db.data()[e] - expected.data()[e];
  EXPECT_LE(difference(view(*dx), view(expected)), 1e-15 * norm(expected));
  // gB = G, gA = -G B^H.
  auto grads = r->pullback(clone(g));
  ASSERT_TRUE(grads.ok());
  // At the identity A^{-H} G is G itself, so gB must come back bit for bit.
  EXPECT_TRUE(bitwise_equal(grads->second, g));
  // Conjugation::Right on the transposed view of B forms G B^H.
  Matrix ga = reference_product(view(g), view(b).transposed(), Conjugation::Right);
  for (std::size_t e = 0; e < ga.size(); ++e) ga.data()[e] = -ga.data()[e];
  EXPECT_LE(difference(view(grads->first), view(ga)), 1e-15 * norm(ga));
}

// Central differences of X(A + h dA, B + h dB), and the adjoint identity
// Re<G, dX> = Re<gA, dA> + Re<gB, dB>, on plain and badly scaled systems.
TEST(LinalgSolve, PushforwardMatchesDifferencesAndPullbackIsItsAdjoint) {
  struct Case { std::size_t n, m; double row_scale; };
  // The third case scales the first rows by 1e-12, which must trigger equilibration; the first two
  // must not.
  const Case cases[] = {{5, 2, 1.0}, {70, 3, 1.0}, {6, 4, 1e-12}};
  std::uint64_t seed = 21;
  for (const Case& c : cases) {
    Matrix a = random_matrix(c.n, c.n, seed++);
    for (std::size_t i = 0; i < c.n; ++i) a(i, i) = a(i, i) + Complex(2.0, 0.0);
    // Scaling the same row of A and of B leaves the exact solution unchanged, so only the
    // conditioning differs.
    for (std::size_t j = 0; j < c.n; ++j) a(0, j) = a(0, j) * c.row_scale;  // a weak first row
    Matrix b = random_matrix(c.n, c.m, seed++);
    for (std::size_t j = 0; j < c.m; ++j) b(0, j) = b(0, j) * c.row_scale;
    Matrix da = random_matrix(c.n, c.n, seed++);
    // The first row of dA is scaled alike; that of dB is not.
    for (std::size_t j = 0; j < c.n; ++j) da(0, j) = da(0, j) * c.row_scale;
    const Matrix db = random_matrix(c.n, c.m, seed++);
    const Matrix g = random_matrix(c.n, c.m, seed++);

    auto r = solve_owned(clone(a), clone(b));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->lu().equilibration().has_value(), c.row_scale != 1.0);
    auto dx = r->pushforward(view(da), clone(db));
    ASSERT_TRUE(dx.ok());

    // The central difference cancels the first-order error term, leaving an error of order h^2.
    const double h = 1e-6;
    auto plus = solve_owned(perturbed(a, da, h), perturbed(b, db, h));
    auto minus = solve_owned(perturbed(a, da, -h), perturbed(b, db, -h));
    ASSERT_TRUE(plus.ok() && minus.ok());
    Matrix central = clone(plus->x());
    for (std::size_t e = 0; e < central.size(); ++e) {
      central.data()[e] = (plus->x().data()[e] - minus->x().data()[e]) / (2.0 * h);
    }
    EXPECT_LE(difference(view(*dx), view(central)), 1e-7 * norm(*dx)) << c.n;

    auto grads = r->pullback(clone(g));
    ASSERT_TRUE(grads.ok());
    const double lhs = real_inner(view(g), view(*dx));
    // The tolerance is relative to |lhs| but never below 1e-12 absolute.
    const double rhs = real_inner(view(grads->first), view(da)) + real_inner(view(grads->second), view(db));
    EXPECT_NEAR(lhs, rhs, 1e-12 * std::max(1.0, std::fabs(lhs))) << c.n;
  }
}

TEST(LinalgSolve, CotangentZerosBecomeNegativeZeros) {
  auto r = solve_owned(identity(2), from_rows(2, 1, {1.0, 0.0}));
  ASSERT_TRUE(r.ok());
  auto grads = r->pullback(from_rows(2, 1, {0.0, 1.0}));
  ASSERT_TRUE(grads.ok());
  // gA = -G X^H with G X^H = [[0, 0], [1, 0]]: the zeros carry a minus sign.
  EXPECT_TRUE(std::signbit(grads->first(0, 0).re));
  // The (0, 1) entry is 0 times conj(0) in both parts; its imaginary part is negated to -0.0 as
  // well.
  EXPECT_TRUE(std::signbit(grads->first(0, 1).im));
  EXPECT_EQ(grads->first(1, 0), Complex(-1.0, 0.0));
}

}  // namespace
}  // namespace quorix_core::linalg
