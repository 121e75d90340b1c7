/*
 * Tests the restarted GMRES solver against operators whose outcome is known in advance: the
 * identity, a zero map, a cyclic shift and random well-conditioned dense matrices checked against
 * Gaussian elimination. The operator is passed to `solve` as a callable that writes A times `in`
 * into `out`. It may return nothing or a `Status` whose error ends the solve. The last test drives
 * a `Krylov` cycle by hand in the order `create`, `converged`, `start(m)`, then one `step` per
 * basis vector, then `update(m)`. It recomputes `r` before calling `converged` again.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <vector>

#include "linalg/gmres.hpp"

namespace quorix_core::linalg::gmres {
namespace {

using numerics::abs;
using numerics::conj;

// Every rejected option set and a `solve` called with bad options report this same text.
constexpr const char* invalid_text =
    "GMRES needs finite nonnegative tolerances, a positive tolerance, restart and iteration limit";
constexpr const char* breakdown_text = "GMRES Arnoldi breakdown before convergence";
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Dense column-major operator for tests.
struct Dense {
  std::size_t n = 0;
  std::vector<Complex> a;

  // Column-major: for n = 3, entry (1, 2) is a[1 + 2 * 3] = a[7].
  Complex& at(std::size_t i, std::size_t j) { return a[i + j * n]; }
  Complex at(std::size_t i, std::size_t j) const { return a[i + j * n]; }
  void operator()(std::span<const Complex> in, std::span<Complex> out) const {
    // `out` is zeroed before the loop accumulates into it, so `in` and `out` must not share
    // storage.
    for (std::size_t i = 0; i < n; ++i) out[i] = Complex{};
    for (std::size_t j = 0; j < n; ++j) {
      for (std::size_t i = 0; i < n; ++i) out[i] += at(i, j) * in[j];
    }
  }
};

// Gaussian elimination with partial pivoting: the oracle for x = A^-1 b.
std::vector<Complex> eliminate(Dense m, std::vector<Complex> b) {
  const std::size_t n = m.n;
  for (std::size_t k = 0; k < n; ++k) {
    // Partial pivoting picks the row with the largest modulus in column k, at or below the
    // diagonal.
    std::size_t p = k;
    for (std::size_t i = k + 1; i < n; ++i) {
      if (abs(m.at(i, k)) > abs(m.at(p, k))) p = i;
    }
    // Whole rows of m and the matching entries of b are swapped, so the system stays equivalent.
    for (std::size_t j = 0; j < n; ++j) std::swap(m.at(k, j), m.at(p, j));
    std::swap(b[k], b[p]);
    // Only columns from k on are updated, because entries left of k in rows below k are never read
    // again.
    for (std::size_t i = k + 1; i < n; ++i) {
      const Complex f = m.at(i, k) / m.at(k, k);
      for (std::size_t j = k; j < n; ++j) m.at(i, j) -= f * m.at(k, j);
      b[i] -= f * b[k];
    }
  }
  // `k-- > 0` visits n-1 down to 0 without wrapping the unsigned counter. b is overwritten with x
  // in place.
  for (std::size_t k = n; k-- > 0;) {
    Complex s = b[k];
    for (std::size_t j = k + 1; j < n; ++j) s -= m.at(k, j) * b[j];
    b[k] = s / m.at(k, k);
  }
  return b;
}

std::vector<Complex> random_vector(std::size_t n, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<Complex> v(n);
  for (Complex& z : v) z = Complex(u(rng), u(rng));
  return v;
}

// I + E with ||E|| about 0.6: well conditioned, eigenvalues clustered at 1.
Dense well_conditioned(std::size_t n, std::mt19937_64& rng) {
  Dense m{n, random_vector(n * n, rng)};
  // For n = 2 each random entry is scaled by 0.6 / 2 = 0.3 before 1 is added to the diagonal.
  const double scale = 0.6 / std::sqrt(2.0 * static_cast<double>(n));
  for (Complex& z : m.a) z = z * scale;
  for (std::size_t i = 0; i < n; ++i) m.at(i, i) += Complex(1.0);
  return m;
}

// Cyclic shift e_k -> e_(k+1): from b = e_0 no Krylov step reduces the residual
// until the n-th one.
Dense cyclic_shift(std::size_t n) {
  Dense m{n, std::vector<Complex>(n * n)};
  // Column k holds a single 1 in row (k + 1) % n. For n = 4, column 3 maps back to row 0 and
  // closes the cycle.
  for (std::size_t k = 0; k < n; ++k) m.at((k + 1) % n, k) = Complex(1.0);
  return m;
}

// An option set is accepted only if both tolerances are finite and nonnegative, at least one is
// positive, and restart and iteration limit are nonzero. The value -0.0 counts as zero.
TEST(GmresOptions, ValidateAcceptsOnlyUsableSettings) {
  const struct {
    GmresOptions options;
    bool ok;
  } cases[] = {
      {{1e-10, 0.0, 30, 300}, true},
      {{0.0, 1e-10, 30, 300}, true},
      {{-0.0, 1e-10, 30, 300}, true},
      {{1e-12, -0.0, 1, 1}, true},
      {{0.0, 0.0, 30, 300}, false},
      {{-0.0, -0.0, 30, 300}, false},
      {{-1e-10, 1e-10, 30, 300}, false},
      {{1e-10, -1e-10, 30, 300}, false},
      {{inf, 1e-10, 30, 300}, false},
      {{0.0, inf, 30, 300}, false},
      {{nan, 1e-10, 30, 300}, false},
      {{1e-10, nan, 30, 300}, false},
      {{1e-10, 1e-10, 0, 300}, false},
      {{1e-10, 1e-10, 30, 0}, false},
  };
  for (const auto& c : cases) {
    const Status s = c.options.validate();
    EXPECT_EQ(s.ok(), c.ok) << c.options.atol << " " << c.options.rtol << " " << c.options.restart << " "
                            << c.options.max_iterations;
    if (!s.ok()) {
      EXPECT_EQ(s.error().kind(), ErrorKind::Invalid);
      EXPECT_EQ(s.error().text(), invalid_text);
    }
  }
}

TEST(GmresSolve, ZeroRightHandSideConvergesWithoutSteps) {
  const std::vector<Complex> b(5);
  int calls = 0;
  // With b = 0 the initial residual norm is 0, so the solve ends before the operator is ever
  // applied.
  auto r = solve(b, {0.0, 1e-10, 30, 300}, [&](std::span<const Complex>, std::span<Complex>) { ++calls; });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->iterations, 0u);
  EXPECT_EQ(r->residual_norm, 0.0);
  EXPECT_EQ(calls, 0);
  for (const Complex& z : r->x) EXPECT_EQ(z, Complex{});
}

TEST(GmresSolve, IdentityConvergesAfterOneStep) {
  std::mt19937_64 rng(7);
  const std::vector<Complex> b = random_vector(9, rng);
  const auto identity = [](std::span<const Complex> in, std::span<Complex> out) {
    std::copy(in.begin(), in.end(), out.begin());
  };
  auto r = solve(b, {0.0, 1e-12, 30, 300}, identity);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->iterations, 1u);
  EXPECT_EQ(r->columns, 1u);
  EXPECT_EQ(r->basis_count(), 1u);  // beta = 0 ends the cycle without a new vector
  for (std::size_t t = 0; t < b.size(); ++t) {
    EXPECT_NEAR(r->x[t].re, b[t].re, 4e-16);
    EXPECT_NEAR(r->x[t].im, b[t].im, 4e-16);
  }
}

// With A = 0 the first Arnoldi product is zero, so there is no direction to extend the basis.
TEST(GmresSolve, ZeroOperatorBreaksDownAtFirstStep) {
  const std::vector<Complex> b{{1.0, 2.0}, {0.0, -1.0}};
  int calls = 0;
  auto r = solve(b, {0.0, 1e-10, 30, 300}, [&](std::span<const Complex>, std::span<Complex> out) {
    ++calls;
    std::fill(out.begin(), out.end(), Complex{});
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::NotConverged);
  EXPECT_EQ(r.error().text(), breakdown_text);
  // Exactly one call is made: the failing Arnoldi product, with no residual product afterwards.
  EXPECT_EQ(calls, 1);
}

TEST(GmresSolve, IterationLimitNamesExactlyTheStepsTaken) {
  const Dense shift = cyclic_shift(40);
  std::vector<Complex> b(40);
  b[0] = Complex(1.0);
  // Expected calls are 16 plus ceil(16 / restart): 5 gives 16 + 4 = 20, while 16 and 30 each give
  // 16 + 1 = 17.
  for (std::uint64_t restart : {5u, 16u, 30u}) {
    int calls = 0;
    auto r = solve(b, {0.0, 1e-10, restart, 16}, [&](std::span<const Complex> in, std::span<Complex> out) {
      ++calls;
      shift(in, out);
    });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::NotConverged);
    // From b = e_0 no step before the 40th reduces the residual, so it is still 1 after 16 steps.
    EXPECT_EQ(r.error().text(), "GMRES did not converge after 16 iterations: residual 1e0, tolerance 1e-10");
    // 16 Arnoldi products plus one residual product per cycle.
    EXPECT_EQ(calls, 16 + static_cast<int>((16 + restart - 1) / restart)) << restart;
  }
}

TEST(GmresSolve, NonFiniteRightHandSideFailsAtOnce) {
  const std::vector<Complex> b{{1.0, 0.0}, {nan, 0.0}};
  // The operator does nothing; the solve must fail before the first step, reporting 0 iterations.
  auto r = solve(b, {1e-3, 1e-10, 30, 300}, [](std::span<const Complex>, std::span<Complex>) {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "GMRES did not converge after 0 iterations: residual NaN, tolerance 1e-3");
}

TEST(GmresSolve, OptionsAndOperatorErrorsEndTheSolve) {
  const std::vector<Complex> b{{1.0, 0.0}, {2.0, 0.0}};
  int calls = 0;
  auto bad = solve(b, {0.0, 0.0, 30, 300}, [&](std::span<const Complex>, std::span<Complex>) { ++calls; });
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), invalid_text);
  EXPECT_EQ(calls, 0);

  auto failing = solve(b, {0.0, 1e-10, 30, 300},
                       [](std::span<const Complex>, std::span<Complex>) -> Status { return Error::singular(); });
  ASSERT_FALSE(failing.ok());
  EXPECT_EQ(failing.error().kind(), ErrorKind::Singular);
}

TEST(GmresSolve, UnreachableCycleStorageIsOutOfMemory) {
  const std::vector<Complex> b{{1.0, 0.0}, {2.0, 0.0}};
  const auto identity = [](std::span<const Complex> in, std::span<Complex> out) {
    std::copy(in.begin(), in.end(), out.begin());
  };
  // Both cycle lengths need storage beyond what can be addressed, and the solve reports the same
  // out-of-memory text for each.
  for (std::uint64_t m : {std::uint64_t{1} << 31, UINT64_MAX}) {
    auto r = solve(b, {0.0, 1e-10, m, m}, identity);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::OutOfMemory);
    EXPECT_EQ(r.error().text(), "cannot allocate more than 18446744073709551615 bytes");
  }
  // A cycle length far above the iteration limit costs nothing extra.
  auto r = solve(b, {0.0, 1e-10, UINT64_MAX, 16}, identity);
  ASSERT_TRUE(r.ok()) << r.error().text();
  // For the identity one step reaches the exact solution, even though restart is UINT64_MAX.
  EXPECT_EQ(r->iterations, 1u);
}

TEST(GmresSolve, AgreesWithEliminationOnWellConditionedSystems) {
  std::mt19937_64 rng(2024);
  for (std::size_t n : {1u, 2u, 17u, 120u, 500u}) {
    const Dense a = well_conditioned(n, rng);
    const std::vector<Complex> b = random_vector(n, rng);
    const std::vector<Complex> exact = eliminate(a, b);
    for (std::uint64_t restart : {5u, 30u}) {
      // The `Dense` value itself is the operator, a callable returning void.
      auto r = solve(b, {0.0, 1e-12, restart, 1000}, a);
      ASSERT_TRUE(r.ok()) << n << " " << restart << ": " << r.error().text();
      // The reported residual is the true one and meets the threshold.
      std::vector<Complex> ax(n);
      a(r->x, ax);
      std::vector<Complex> residual(n);
      for (std::size_t t = 0; t < n; ++t) residual[t] = b[t] - ax[t];
      // Exact equality: the reported residual must equal, bit for bit, the norm of b - A x
      // recomputed here.
      EXPECT_EQ(norm2(residual), r->residual_norm);
      EXPECT_LE(r->residual_norm, 1e-12 * r->initial_norm);
      std::vector<Complex> error(n);
      for (std::size_t t = 0; t < n; ++t) error[t] = r->x[t] - exact[t];
      EXPECT_LE(norm2(error), 1e-11 * norm2(exact)) << n << " " << restart;
    }
  }
}

TEST(GmresKrylov, CycleEstimateTracksTheTrueResidual) {
  // Within one cycle |g_(j+1)| is the residual of the least-squares iterate;
  // after update, b - A x must have that norm.
  std::mt19937_64 rng(11);
  const std::size_t n = 30;
  const Dense a = well_conditioned(n, rng);
  const std::vector<Complex> b = random_vector(n, rng);
  // Arguments are b, atol 0 and rtol 1e-14, so the threshold is 1e-14 times the norm of b, as
  // checked below.
  Krylov state = std::move(*Krylov::create(b, 0.0, 1e-14));
  EXPECT_EQ(state.initial_norm, norm2(b));
  EXPECT_EQ(state.threshold, 1e-14 * norm2(b));
  ASSERT_TRUE(state.converged(100).ok());
  const std::uint64_t m = 6;
  ASSERT_TRUE(state.start(m).ok());
  std::vector<Complex> w(n);
  for (std::uint64_t j = 0; j < m; ++j) {
    // Each step consumes A v_j, written into `w`, and returns true while the cycle may continue.
    a(state.basis_vector(j), w);
    auto more = state.step(w, j, m, 100);
    ASSERT_TRUE(more.ok());
    ASSERT_TRUE(*more);
    // Columns done hold R: zero below the diagonal.
    EXPECT_EQ(state.hessenberg[j * (m + 1) + j + 1], Complex{});
  }
  // After m rotations, the last entry of the rotated right-hand side has the modulus of the
  // least-squares residual.
  const double estimate = abs(state.rhs[m]);
  EXPECT_EQ(state.basis_count(), m + 1);
  // The basis is orthonormal to rounding.
  for (std::size_t i = 0; i <= m; ++i) {
    for (std::size_t k = 0; k <= i; ++k) {
      Complex dot;
      for (std::size_t t = 0; t < n; ++t) dot += conj(state.basis_vector(k)[t]) * state.basis_vector(i)[t];
      EXPECT_NEAR(dot.re, i == k ? 1.0 : 0.0, 1e-14);
      EXPECT_NEAR(dot.im, 0.0, 1e-14);
    }
  }
  state.update(m);
  std::vector<Complex> ax(n);
  a(state.x, ax);
  // `converged` reads the residual from `state.r`, so the true residual b - A x is written there
  // first.
  for (std::size_t t = 0; t < n; ++t) state.r[t] = b[t] - ax[t];
  auto done = state.converged(100);
  ASSERT_TRUE(done.ok());
  EXPECT_FALSE(*done);
  EXPECT_NEAR(state.residual_norm, estimate, 1e-13 * norm2(b));
  // Six steps cut the residual below 1 percent of the norm of b, but the 1e-14 threshold is not
  // yet met.
  EXPECT_LT(state.residual_norm, 1e-2 * norm2(b));
}

}  // namespace
}  // namespace quorix_core::linalg::gmres
