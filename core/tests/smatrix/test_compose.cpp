// The Redheffer combination of two S-matrices: against a long-double star
// product written from the formulas, identities, associativity, failures,
// derivatives, the saved state and thread independence.
#include <gtest/gtest.h>

#include <complex>
#include <cstring>
#include <limits>
#include <vector>

#include "linalg/linalg_test_util.hpp"
#include "smatrix/compose.hpp"
#include "smatrix_test_util.hpp"

namespace quorix_core::smatrix::test {
namespace {

using compose::AddResidual;
using numerics::memory::Matrix;
using Cl = std::complex<long double>;
using Dense = std::vector<Cl>;  // n x n, column-major

// Quiet NaN, written into blocks and saved states to test the finiteness checks.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Each call builds its own generator, so a given (n, seed, scale) always yields the same four n x
// n blocks.
SMatrixBlocks random_smatrix(std::size_t n, unsigned seed, double scale) {
  Random rng(seed);
  return blocks_from(n, [&](auto...) { return rng.complex(scale); });
}

// add consumes its arguments, so the tests clone the blocks they still need afterwards.
SMatrixBlocks copy(const SMatrixBlocks& s) {
  SMatrixBlocks out;
  for (std::size_t b = 0; b < 4; ++b) out[b] = *s[b].try_clone();
  return out;
}

// Widens to long double while keeping the column-major layout, so entry (i, j) sits at i + n j.
Dense dense(const Matrix& m) {
  Dense out(m.size());
  for (std::size_t k = 0; k < m.size(); ++k) out[k] = {m.data()[k].re, m.data()[k].im};
  return out;
}
// c(i, j) = sum over k of a(i, k) b(k, j), accumulated into a zero-initialised result. The j-k-i
// loop order walks both a and c down columns.
Dense mul(const Dense& a, const Dense& b, std::size_t n) {
  Dense c(n * n);
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t k = 0; k < n; ++k)
      for (std::size_t i = 0; i < n; ++i) c[i + n * j] += a[i + n * k] * b[k + n * j];
  return c;
}
Dense plus(Dense a, const Dense& b) {
  for (std::size_t k = 0; k < a.size(); ++k) a[k] += b[k];
  return a;
}
// M^-1 by Gauss-Jordan with partial pivoting.
Dense inverse(Dense m, std::size_t n) {
  // inv starts as I. Every row operation on m is repeated on inv, so when m has been reduced to I,
  // inv holds M^-1.
  Dense inv(n * n);
  for (std::size_t i = 0; i < n; ++i) inv[i + n * i] = 1;
  for (std::size_t j = 0; j < n; ++j) {
    // The pivot is the row at or below j with the largest modulus in column j.
    std::size_t p = j;
    for (std::size_t i = j + 1; i < n; ++i)
      if (std::abs(m[i + n * j]) > std::abs(m[p + n * j])) p = i;
    // The whole rows are swapped in both matrices so that inv keeps tracking m.
    for (std::size_t k = 0; k < n; ++k) {
      std::swap(m[j + n * k], m[p + n * k]);
      std::swap(inv[j + n * k], inv[p + n * k]);
    }
    const Cl d = m[j + n * j];
    // Scales the pivot row so the pivot becomes 1.
    for (std::size_t k = 0; k < n; ++k) {
      m[j + n * k] /= d;
      inv[j + n * k] /= d;
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (i == j) continue;
      const Cl f = m[i + n * j];
      for (std::size_t k = 0; k < n; ++k) {
        m[i + n * k] -= f * m[j + n * k];
        inv[i + n * k] -= f * inv[j + n * k];
      }
    }
  }
  return inv;
}

// S0 = U0 M^-1 L0, S1 = U1 + U0 M^-1 L1 U3, S2 = L2 + L3 U2 M^-1 L0,
// S3 = L3 (U2 M^-1 L1 U3 + U3), M = I - L1 U2.
std::array<Dense, 4> star(const SMatrixBlocks& l, const SMatrixBlocks& u) {
  // Assumes every block of both inputs is n x n, with n taken from l[0].
  const std::size_t n = l[0].rows();
  const Dense l0 = dense(l[0]), l1 = dense(l[1]), l2 = dense(l[2]), l3 = dense(l[3]);
  const Dense u0 = dense(u[0]), u1 = dense(u[1]), u2 = dense(u[2]), u3 = dense(u[3]);
  // M = I - L1 U2 is built by negating the product and adding 1 on the diagonal.
  Dense m = mul(l1, u2, n);
  for (Cl& v : m) v = -v;
  for (std::size_t i = 0; i < n; ++i) m[i + n * i] += 1;
  const Dense mi = inverse(m, n);
  // M^-1 L0 and M^-1 L1 U3 are each used in two of the four blocks, so they are computed once.
  const Dense mi_l0 = mul(mi, l0, n), mi_l1_u3 = mul(mi, mul(l1, u3, n), n);
  return {mul(u0, mi_l0, n), plus(u1, mul(u0, mi_l1_u3, n)), plus(l2, mul(l3, mul(u2, mi_l0, n), n)),
          mul(l3, plus(mul(u2, mi_l1_u3, n), u3), n)};
}

// Worst error over all entries, divided by max(1, |e|). Large entries are compared relatively and
// entries below 1 absolutely.
double distance(const SMatrixBlocks& s, const std::array<Dense, 4>& expected) {
  double worst = 0;
  for (std::size_t b = 0; b < 4; ++b)
    for (std::size_t k = 0; k < s[b].size(); ++k) {
      const Cl e = expected[b][k];
      const Cl v{s[b].data()[k].re, s[b].data()[k].im};
      worst = std::max(worst, double(std::abs(v - e) / std::max<long double>(1, std::abs(e))));
    }
  return worst;
}

double distance(const SMatrixBlocks& a, const SMatrixBlocks& b) {
  std::array<Dense, 4> d;
  for (std::size_t k = 0; k < 4; ++k) d[k] = dense(b[k]);
  return distance(a, d);
}

TEST(Combination, MatchesTheStarProductFromItsFormulas) {
  // Up to n = 64. The scale 1.2 / n is passed to rng.complex for both factors.
  for (std::size_t n : {1u, 3u, 64u}) {
    const SMatrixBlocks l = random_smatrix(n, 1 + n, 1.2 / n), u = random_smatrix(n, 2 + n, 1.2 / n);
    auto result = compose::add(copy(l), copy(u));
    ASSERT_TRUE(result.ok()) << n;
    EXPECT_LE(distance(result->s, star(l, u)), 1e-13) << n;
    // An independent 1 x 1 check: with M = 1 - l1 u2, the formula S0 = U0 M^-1 L0 becomes u0 l0 /
    // (1 - l1 u2).
    if (n == 1) {
      const Cl s0 = Cl{u[0](0, 0).re, u[0](0, 0).im} * Cl{l[0](0, 0).re, l[0](0, 0).im} /
                    (Cl{1} - Cl{l[1](0, 0).re, l[1](0, 0).im} * Cl{u[2](0, 0).re, u[2](0, 0).im});
      EXPECT_NEAR(result->s[0](0, 0).re, double(s0.real()), 1e-15);
      EXPECT_NEAR(result->s[0](0, 0).im, double(s0.imag()), 1e-15);
    }
  }
}

TEST(Combination, IdentityIsNeutralAndTheProductIsAssociative) {
  const std::size_t n = 5;
  // The identity S-matrix: blocks 0 and 3 are I, blocks 1 and 2 are zero. Traced through star with
  // L = identity, L1 = 0 gives M = I, and then S0 = U0, S1 = U1, S2 = U2 and S3 = U3.
  const SMatrixBlocks identity =
      blocks_from(n, [](std::size_t b, std::size_t i, std::size_t j) { return Complex{(b == 0 || b == 3) && i == j ? 1.0 : 0.0}; });
  const SMatrixBlocks s = random_smatrix(n, 7, 0.3);
  EXPECT_LE(distance(compose::add(copy(identity), copy(s))->s, s), 1e-15);
  EXPECT_LE(distance(compose::add(copy(s), copy(identity))->s, s), 1e-15);

  const SMatrixBlocks a = random_smatrix(n, 8, 0.3), b = random_smatrix(n, 9, 0.3), c = random_smatrix(n, 10, 0.3);
  // left is (a * b) * c and right is a * (b * c). The tolerance is looser because the two are
  // rounded along different paths.
  SMatrixBlocks left = std::move(compose::add(std::move(compose::add(copy(a), copy(b))->s), copy(c))->s);
  SMatrixBlocks right = std::move(compose::add(copy(a), std::move(compose::add(copy(b), copy(c))->s))->s);
  EXPECT_LE(distance(left, right), 1e-12);
}

TEST(Combination, FailuresAndTheirTexts) {
  // Blocks of order 3 against order 4.
  EXPECT_EQ(error_of(compose::add(random_smatrix(3, 1, 0.1), random_smatrix(4, 2, 0.1))).message(),
            compose::size_mismatch_text);
  SMatrixBlocks with_nan = random_smatrix(3, 1, 0.1);
  with_nan[2](1, 1).im = nan;
  // The input has both a NaN and mismatched sizes; the NaN's blocks text is what gets reported.
  EXPECT_EQ(error_of(compose::add(std::move(with_nan), random_smatrix(4, 2, 0.1))).message(), blocks_text);

  // A perfectly reflecting cavity: L1 = U2 = I.
  SMatrixBlocks l = random_smatrix(3, 3, 0.1), u = random_smatrix(3, 4, 0.1);
  for (Matrix* m : {&l[1], &u[2]})
    for (std::size_t i = 0; i < 3; ++i)
      for (std::size_t j = 0; j < 3; ++j) (*m)(i, j) = Complex{i == j ? 1.0 : 0.0};
  const Error cavity = error_of(compose::add(std::move(l), std::move(u)));
  EXPECT_EQ(cavity.kind(), ErrorKind::Singular);
  EXPECT_EQ(cavity.text(), "singular linear system");

  // A finite junction whose transmission overflows.
  SMatrixBlocks big_l = random_smatrix(2, 5, 0.1), big_u = random_smatrix(2, 6, 0.1);
  // All four entries of the 2 x 2 L0 and U0 are 1e300, so S0 = U0 M^-1 L0 holds products near
  // 1e600. That overflow is reported with the Singular kind.
  for (std::size_t k = 0; k < 4; ++k) {
    big_l[0].data()[k] = Complex{1e300, 0.0};
    big_u[0].data()[k] = Complex{1e300, 0.0};
  }
  EXPECT_EQ(error_of(compose::add(std::move(big_l), std::move(big_u))).kind(), ErrorKind::Singular);
}

// Base blocks l and u, tangents dl and du, and cotangent c, all of one order n.
struct Derivatives {
  SMatrixBlocks l, u, dl, du, c;
};

Derivatives setup(std::size_t n) {
  // Fixed seeds 11 to 15. The bases use scale 0.6 / n and the tangents and cotangent use scale 1.
  return {random_smatrix(n, 11, 0.6 / n), random_smatrix(n, 12, 0.6 / n), random_smatrix(n, 13, 1.0),
          random_smatrix(n, 14, 1.0), random_smatrix(n, 15, 1.0)};
}

// n = 1, 2 take the small-array pullback, n = 3 the general one.
TEST(CombinationDerivatives, DifferencesDotTestAndPassThroughBlocks) {
  for (std::size_t n : {1, 2, 3}) {
    SCOPED_TRACE(n);
    const Derivatives d = setup(n);
    auto base = compose::add(copy(d.l), copy(d.u));
    ASSERT_TRUE(base.ok());
    auto ds = base->residual.pushforward(d.dl, d.du);
    ASSERT_TRUE(ds.ok());
    // Central differences with h = 1e-6 carry an O(h^2) truncation error, well inside the 1e-8
    // tolerance.
    const double h = 1e-6;
    const auto shifted = [&](double t) {
      SMatrixBlocks l = copy(d.l), u = copy(d.u);
      for (std::size_t b = 0; b < 4; ++b)
        for (std::size_t k = 0; k < n * n; ++k) {
          l[b].data()[k] += d.dl[b].data()[k] * t;
          u[b].data()[k] += d.du[b].data()[k] * t;
        }
      // Recomputes S at l + t dl and u + t du.
      return std::move(compose::add(std::move(l), std::move(u))->s);
    };
    const SMatrixBlocks p = shifted(h), m = shifted(-h);
    for (std::size_t b = 0; b < 4; ++b)
      for (std::size_t k = 0; k < n * n; ++k)
        EXPECT_TRUE(near((*ds)[b].data()[k], (p[b].data()[k] - m[b].data()[k]) / (2.0 * h), 1e-8)) << b << " " << k;

    auto g = base->residual.pullback(d.c);
    ASSERT_TRUE(g.ok());
    // Adjoint identity: Re<c, dS> equals Re<g.lower, dl> + Re<g.upper, du>.
    const double lhs = inner(d.c, *ds);
    const double rhs = inner(g->lower, d.dl) + inner(g->upper, d.du);
    EXPECT_NEAR(lhs, rhs, 1e-12 * std::max(1.0, std::fabs(lhs)));
    // In the star formulas L2 appears only as the additive term of S2 and U1 only in S1, so these
    // gradient blocks must equal the cotangent blocks bit for bit.
    EXPECT_EQ(std::memcmp(g->lower[2].data(), d.c[2].data(), n * n * sizeof(Complex)), 0);
    EXPECT_EQ(std::memcmp(g->upper[1].data(), d.c[1].data(), n * n * sizeof(Complex)), 0);

    // Into blocks left from another order: resized, and the same numbers.
    compose::AddGradient reused{random_smatrix(4 - n, 16, 1.0), random_smatrix(4 - n, 17, 1.0)};
    ASSERT_TRUE(base->residual.pullback_into(d.c, reused).ok());
    for (std::size_t b = 0; b < 4; ++b) {
      ASSERT_EQ(reused.lower[b].rows(), n);
      EXPECT_EQ(std::memcmp(reused.lower[b].data(), g->lower[b].data(), n * n * sizeof(Complex)), 0);
      EXPECT_EQ(std::memcmp(reused.upper[b].data(), g->upper[b].data(), n * n * sizeof(Complex)), 0);
    }
  }
}

TEST(CombinationDerivatives, ShapeChecks) {
  // Shape checks use order 3, and wrong is order 2.
  const Derivatives d = setup(3);
  auto base = compose::add(copy(d.l), copy(d.u));
  ASSERT_TRUE(base.ok());
  const SMatrixBlocks wrong = random_smatrix(2, 1, 1.0);
  const AddResidual& r = base->residual;
  // Each argument has its own text, so the error names which one is wrong.
  EXPECT_EQ(error_of(r.pushforward(wrong, d.du)).message(), compose::lower_tangent_text);
  EXPECT_EQ(error_of(r.pushforward(d.dl, wrong)).message(), compose::upper_tangent_text);
  EXPECT_EQ(error_of(r.pullback(wrong)).message(), compose::cotangent_text);
  SMatrixBlocks with_nan = copy(d.du);
  with_nan[3](2, 0).re = nan;
  // A NaN in either a tangent or a cotangent gives the shared blocks text.
  EXPECT_EQ(error_of(r.pushforward(d.dl, with_nan)).message(), blocks_text);
  EXPECT_EQ(error_of(r.pullback(with_nan)).message(), blocks_text);

  // The small-array pullback checks its cotangent alike.
  const Derivatives small = setup(2);
  auto tiny = compose::add(copy(small.l), copy(small.u));
  ASSERT_TRUE(tiny.ok());
  compose::AddGradient out;
  EXPECT_EQ(error_of(tiny->residual.pullback(d.c)).message(), compose::cotangent_text);
  EXPECT_EQ(error_of(tiny->residual.pullback_into(d.c, out)).message(), compose::cotangent_text);
  SMatrixBlocks small_nan = copy(small.c);
  small_nan[0](1, 1).im = nan;
  EXPECT_EQ(error_of(tiny->residual.pullback_into(small_nan, out)).message(), blocks_text);
}

TEST(CombinationState, SizesRoundTripAndMalformedStates) {
  // Expected saved lengths for n = 1, 2 and 3.
  for (const auto& [n, size] : {std::pair<std::size_t, std::size_t>{1, 193}, {2, 649}, {3, 1393}}) {
    const Derivatives d = setup(n);
    auto base = compose::add(copy(d.l), copy(d.u));
    ASSERT_TRUE(base.ok());
    auto state = base->residual.save_state();
    ASSERT_TRUE(state.ok());
    ASSERT_EQ(state->size(), size);
    auto restored = AddResidual::from_state(*state);
    ASSERT_TRUE(restored.ok());
    EXPECT_EQ(*restored->save_state(), *state);
    const SMatrixBlocks a = std::move(*base->residual.pushforward(d.dl, d.du));
    const SMatrixBlocks b = std::move(*restored->pushforward(d.dl, d.du));
    // A restored residual must reproduce pushforward and pullback bit for bit, not just
    // approximately.
    const auto ga = std::move(*base->residual.pullback(d.c)), gb = std::move(*restored->pullback(d.c));
    for (std::size_t k = 0; k < 4; ++k) {
      EXPECT_TRUE(linalg::testing::bitwise_equal(a[k], b[k]));
      EXPECT_TRUE(linalg::testing::bitwise_equal(ga.lower[k], gb.lower[k]));
      EXPECT_TRUE(linalg::testing::bitwise_equal(ga.upper[k], gb.upper[k]));
    }

    std::vector<std::vector<std::uint8_t>> bad;
    // The malformed variants are: one byte short, and one extra trailing byte.
    bad.emplace_back(state->begin(), state->end() - 1);
    bad.push_back(*state);
    bad.back().push_back(0);
    bad.push_back(*state);
    // A NaN written just past the 8-byte count.
    std::memcpy(bad.back().data() + 8, &nan, 8);
    bad.emplace_back(8, 0);  // n = 0
    // Fewer bytes than the count itself.
    bad.emplace_back(state->begin(), state->begin() + 7);
    for (const auto& s : bad) EXPECT_EQ(error_of(AddResidual::from_state(s)).message(), "invalid native derivative state");
  }
  // A zero count and counts of 2^32 and above are all refused.
  for (std::uint64_t n : {std::uint64_t{0}, std::uint64_t{1} << 32, std::uint64_t{1} << 63, ~std::uint64_t{0}}) {
    EXPECT_EQ(error_of(AddResidual::state_size(n)).message(), "invalid native derivative state") << n;
  }
}

TEST(Combination, ValuesAndDerivativesDoNotDependOnTheThreadCount) {
  // Order 300, run under budgets of one thread and four threads.
  const Derivatives d = setup(300);
  const auto run = [&](std::size_t threads) {
    linalg::testing::ThreadBudget budget(threads);
    auto result = compose::add(copy(d.l), copy(d.u));
    EXPECT_TRUE(result.ok());
    SMatrixBlocks ds = std::move(*result->residual.pushforward(d.dl, d.du));
    compose::AddGradient g = std::move(*result->residual.pullback(d.c));
    return std::tuple(std::move(result->s), std::move(ds), std::move(g));
  };
  // The values, tangents and gradients must be bitwise equal, so the results may not depend on how
  // work is split across threads.
  const auto one = run(1), four = run(4);
  for (std::size_t k = 0; k < 4; ++k) {
    EXPECT_TRUE(linalg::testing::bitwise_equal(std::get<0>(one)[k], std::get<0>(four)[k])) << k;
    EXPECT_TRUE(linalg::testing::bitwise_equal(std::get<1>(one)[k], std::get<1>(four)[k])) << k;
    EXPECT_TRUE(linalg::testing::bitwise_equal(std::get<2>(one).lower[k], std::get<2>(four).lower[k])) << k;
    EXPECT_TRUE(linalg::testing::bitwise_equal(std::get<2>(one).upper[k], std::get<2>(four).upper[k])) << k;
  }
}

}  // namespace
}  // namespace quorix_core::smatrix::test
