// Pullbacks on the pool run their gather and their jets in one region of the
// workers: the same bits and the same errors as on one thread, also when the
// couplings are too few to share out and when the cotangent or a coupling
// fails.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "cw/expansion.hpp"
#include "cw_test_util.hpp"
#include "threads.hpp"
#include "threads/support.hpp"

namespace quorix_core::cw::testing {
namespace {

using basis::CwBasis;
using basis::Wavenumbers;
using expansion::AxialGradient;
using expansion::ExpansionResidual;
using numerics::memory::Matrix;
using quorix_core::testing::ScopedRequest;

// Positions 0 .. count - 1 on a spiral, |m| <= 12, both polarizations, with
// kz(position) for each position's modes.
template <class Kz>
CwBasis spiral_basis(std::uint64_t count, double shift, Kz&& kz) {
  CwBasis b;
  for (std::uint64_t p = 0; p < count; ++p) {
    const double a = 0.8 * double(p);
    b.positions.push_back({(1.0 + 0.2 * double(p)) * std::cos(a) + shift, (1.0 + 0.2 * double(p)) * std::sin(a),
                           0.1 * double(p)});
    for (std::int32_t m = -12; m <= 12; ++m)
      for (std::uint8_t q = 0; q < 2; ++q) b.modes.push_back({p, kz(p), m, q});
  }
  return b;
}

Matrix cotangent(std::size_t rows, std::size_t cols) {
  Matrix c = std::move(*numerics::memory::zeros(rows, cols));
  for (std::size_t j = 0; j < cols; ++j)
    for (std::size_t i = 0; i < rows; ++i) c(i, j) = Complex{std::sin(0.3 * double(i) + double(j)), 0.5};
  return c;
}

// The message, or the bytes of the gradient and the axial cotangents.
std::string outcome(const Result<AxialGradient>& g) {
  if (!g.ok()) return "error: " + message_of(g);
  const basis::ExpansionGradient& a = g->gradient;
  std::string bytes(reinterpret_cast<const char*>(a.ks.data()), sizeof a.ks);
  bytes.append(reinterpret_cast<const char*>(a.destination.data()), a.destination.size() * sizeof a.destination[0]);
  bytes.append(reinterpret_cast<const char*>(a.source.data()), a.source.size() * sizeof a.source[0]);
  bytes.append(reinterpret_cast<const char*>(g->axial.data()), g->axial.size() * sizeof(double));
  return bytes;
}

TEST(CwExpansionRegion, PooledPullbacksMatchOneThread) {
  const Wavenumbers ks{Complex{1.0, 0.0}, Complex{1.0, 0.0}};
  const double inf = std::numeric_limits<double>::infinity();
  // 450 x 450 modes, kz 0.5 and 1.0 (= k: those couplings fail).
  const CwBasis d = spiral_basis(9, 0.3, [](std::uint64_t p) { return p % 3 == 0 ? 1.0 : 0.5; });
  const CwBasis s = spiral_basis(9, 0.0, [](std::uint64_t p) { return p % 4 == 0 ? 1.0 : 0.5; });
  // Only one position pair shares kz 0.7: 50 couplings, over 2^14 entries.
  const CwBasis few_d = spiral_basis(9, 0.3, [](std::uint64_t p) { return p == 2 ? 0.7 : 0.2; });
  const CwBasis few_s = spiral_basis(9, 0.0, [](std::uint64_t p) { return p == 5 ? 0.7 : 0.4; });

  const Matrix full = cotangent(d.modes.size(), s.modes.size());
  // Zero on every pair at kz = 1.0, so that no failing coupling is evaluated.
  auto working_cotangent = [&] {
    Matrix c = cotangent(d.modes.size(), s.modes.size());
    for (std::size_t j = 0; j < s.modes.size(); ++j)
      for (std::size_t i = 0; i < d.modes.size(); ++i)
        if (s.modes[j].kz == 1.0) c(i, j) = Complex{};
    return c;
  };
  const Matrix working = working_cotangent();
  Matrix unmatched_inf = working_cotangent();
  ASSERT_NE(d.modes[0].kz, s.modes[60].kz);
  unmatched_inf(0, 60).re = -inf;
  const Matrix few = cotangent(few_d.modes.size(), few_s.modes.size());
  Matrix few_nan = cotangent(few_d.modes.size(), few_s.modes.size());
  few_nan(400, 7).im = std::nan("");

  struct Case {
    const CwBasis* d;
    const CwBasis* s;
    const Matrix* c;
    std::string expected;  // an error text, or empty for a gradient
  };
  const Case cases[] = {
      {&d, &s, &working, ""},
      {&d, &s, &full, "cylindrical cutoff requires a limiting formulation"},
      {&d, &s, &unmatched_inf, "invalid cylindrical expansion cotangent"},
      {&few_d, &few_s, &few, ""},
      {&few_d, &few_s, &few_nan, "invalid cylindrical expansion cotangent"},
  };
  for (const Case& c : cases) {
    Result<ExpansionResidual> record = ExpansionResidual::prepare(*c.d, *c.s, ks, true);
    ASSERT_TRUE(record.ok()) << message_of(record);
    if (c.d == &few_d) ASSERT_LT(record->couplings().size(), expansion::parallel_couplings);
    std::vector<std::string> outcomes;
    for (std::size_t threads : {1u, 4u, 4u}) {
      ScopedRequest request(threads);
      outcomes.push_back(outcome(record->pullback_axial(*c.c)));
    }
    if (c.expected.empty())
      EXPECT_NE(outcomes[0].rfind("error: ", 0), 0u) << outcomes[0];
    else
      EXPECT_EQ(outcomes[0], "error: " + c.expected);
    EXPECT_EQ(outcomes[1], outcomes[0]);
    EXPECT_EQ(outcomes[2], outcomes[0]);
  }

  // The few couplings evaluated beside the gather on the pool give the
  // adjoint of the pushforward.
  Result<ExpansionResidual> record = ExpansionResidual::prepare(few_d, few_s, ks, true);
  ASSERT_TRUE(record.ok());
  std::vector<basis::Position> dd(9), ds(9);
  for (std::size_t p = 0; p < 9; ++p)
    for (std::size_t a = 0; a < 3; ++a) {
      dd[p][a] = std::sin(1.0 + double(3 * p + a));
      ds[p][a] = std::cos(2.0 - double(p + a));
    }
  const Wavenumbers dks{Complex{0.3, -0.2}, Complex{-0.5, 0.1}};
  const std::vector<double> axial{0.4, -0.6, 0.8};
  ASSERT_EQ(expansion::axial_groups(few_d.modes, few_s.modes).size(), axial.size());
  Result<Matrix> jt = record->pushforward_impl(dd, ds, dks, axial);
  ASSERT_TRUE(jt.ok()) << message_of(jt);
  double lhs = 0.0, scale = 0.0;
  for (std::size_t k = 0; k < few.size(); ++k) {
    const Complex term = conj(few.data()[k]) * jt->data()[k];
    lhs += term.re;
    scale += abs(term);
  }
  ASSERT_GT(scale, 0.0);
  ScopedRequest request(4);
  Result<AxialGradient> g = record->pullback_axial(few);
  ASSERT_TRUE(g.ok());
  double rhs = 0.0;
  for (std::size_t p = 0; p < 9; ++p)
    for (std::size_t a = 0; a < 3; ++a)
      rhs += g->gradient.destination[p][a] * dd[p][a] + g->gradient.source[p][a] * ds[p][a];
  for (int q = 0; q < 2; ++q) rhs += (conj(g->gradient.ks[q]) * dks[q]).re;
  for (std::size_t a = 0; a < axial.size(); ++a) rhs += g->axial[a] * axial[a];
  EXPECT_LE(std::fabs(lhs - rhs), 1e-12 * scale);
}

// Called on a worker of the pool, the plan and the passes run inline there
// and on the other workers: the same bits as from outside the pool.
TEST(CwExpansionRegion, CallsOnAWorkerMatchCallsFromOutside) {
  const Wavenumbers ks{Complex{1.0, 0.0}, Complex{1.0, 0.0}};
  const CwBasis d = spiral_basis(9, 0.3, [](std::uint64_t p) { return p % 2 == 0 ? 0.0 : 0.5; });
  const CwBasis s = spiral_basis(9, 0.0, [](std::uint64_t p) { return p % 3 == 0 ? 0.0 : 0.5; });
  const Matrix c = cotangent(d.modes.size(), s.modes.size());
  ScopedRequest request(4);
  auto run = [&] {
    Result<expansion::Expansion> r = expansion::expansion(d, s, ks, true);
    EXPECT_TRUE(r.ok()) << message_of(r);
    const Matrix& v = r->value;
    std::string bytes(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(Complex));
    return bytes + outcome(r->residual.pullback_axial(c));
  };
  const std::string outside = run();
  const std::string inside = threads::install([&] {
    EXPECT_TRUE(threads::worker_pool::on_worker());
    return run();
  });
  EXPECT_EQ(inside, outside);
}

}  // namespace
}  // namespace quorix_core::cw::testing
