// Hankel runs computed ahead while a singular expansion plans or a pullback
// sets up its gather: every order of a run equals the radial function bit for
// bit, a block finds the run of its argument only where it reaches the
// block's highest order, and the results do not depend on how many runs
// were ready.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "cw/cartesian.hpp"
#include "cw/expansion.hpp"
#include "cw/expansion_runs.hpp"
#include "cw_test_util.hpp"
#include "special/bessel_radial.hpp"
#include "threads/support.hpp"

namespace quorix_core::cw::testing {
namespace {

using basis::CwBasis;
using basis::Wavenumbers;
using expansion::detail::RadialRun;
using expansion::detail::RunsAhead;
using quorix_core::testing::ScopedRequest;

// Positions with unlike order ranges; kz 0, -0 and 0.5 (0 and -0 share rows
// but not blocks); both polarizations; the positions moved by `shift`. With
// `large` over 2^14 pairs (on the pool).
CwBasis uneven_basis(bool large, double shift) {
  CwBasis b;
  b.positions = {{shift, 0.0, 0.0}, {1.2 + shift, 0.4, -0.3}, {-0.7 + shift, 1.9, 0.5}};
  const std::int32_t highest[] = {large ? 20 : 2, large ? 8 : 1, large ? 24 : 3};
  for (std::uint64_t p = 0; p < 3; ++p)
    for (double kz : {0.0, -0.0, 0.5})
      for (std::int32_t m = -highest[p]; m <= highest[p]; ++m)
        for (std::uint8_t q = 0; q < 2; ++q) b.modes.push_back({p, kz, m, q});
  return b;
}

// What a block asks of the runs: its first pair, its radial argument and
// its highest order difference.
struct BlockQuery {
  std::size_t row, column;
  Complex argument;
  std::uint32_t highest = 0;
};

BlockQuery block_query(const expansion::Couplings& couplings, std::size_t b, const CwBasis& d, const CwBasis& s,
                       const Wavenumbers& ks) {
  const expansion::Coupling& first = couplings.entries()[couplings.block(b)[0]];
  const Mode& to = d.modes[first.row];
  const Mode& from = s.modes[first.column];
  const basis::Position& r = d.positions[to.index];
  const basis::Position& q = s.positions[from.index];
  const std::optional<cartesian::BesselGeometry> g =
      cartesian::bessel_geometry(to, from, r[0] - q[0], r[1] - q[1], r[2] - q[2], true, ks[from.polarization]);
  EXPECT_TRUE(g.has_value());
  BlockQuery query{first.row, first.column, g ? g->argument : Complex{}};
  for (std::uint32_t h : couplings.block(b)) {
    const expansion::Coupling& c = couplings.entries()[h];
    const std::int32_t n = s.modes[c.column].m - d.modes[c.row].m;
    query.highest = std::max<std::uint32_t>(query.highest, static_cast<std::uint32_t>(n < 0 ? -n : n));
  }
  return query;
}

TEST(CwExpansionRuns, RunsEqualTheRadialFunctionAndServeTheirBlocks) {
  const CwBasis d = uneven_basis(false, 0.3);
  CwBasis s = uneven_basis(false, 0.0);
  std::reverse(s.modes.begin(), s.modes.end());
  // Chiral; achiral with like bits; achiral with unlike bits (one run per k).
  const Wavenumbers cases[] = {{Complex{1.1, 0.05}, Complex{1.6, 0.02}},
                               {Complex{1.3, 0.04}, Complex{1.3, 0.04}},
                               {Complex{1.0, -0.0}, Complex{1.0, 0.0}}};
  for (const Wavenumbers& ks : cases) {
    Result<expansion::Couplings> couplings = expansion::Couplings::create(d.modes, s.modes, ks);
    ASSERT_TRUE(couplings.ok());
    RunsAhead ahead(d, s, ks);
    // Never done: the one helper computes every run.
    const std::atomic<bool> done{false};
    ahead.help(done);
    for (std::size_t b = 0; b < couplings->block_count(); ++b) {
      const BlockQuery q = block_query(*couplings, b, d, s, ks);
      const RadialRun* run = ahead.find(q.row, q.column, q.argument, q.highest);
      ASSERT_NE(run, nullptr) << b;
      EXPECT_GE(run->highest, q.highest);
      EXPECT_LT(run->first, run->end);
      for (std::uint32_t a = run->first; a < run->end; ++a) {
        Result<special::bessel::RadialTriple> alone =
            special::bessel::cylindrical_radial(static_cast<std::int32_t>(a), true, q.argument);
        ASSERT_TRUE(alone.ok());
        EXPECT_EQ(std::memcmp(&run->triples[a], &*alone, sizeof *alone), 0) << b << " " << a;
      }
      // Not past its highest order, nor at another argument.
      EXPECT_EQ(ahead.find(q.row, q.column, q.argument, run->highest + 1), nullptr);
      EXPECT_EQ(ahead.find(q.row, q.column, q.argument + Complex{0.0, 1e-15}, q.highest), nullptr);
    }
  }
}

TEST(CwExpansionRuns, NothingIsComputedOnceDone) {
  const CwBasis d = uneven_basis(false, 0.3);
  const CwBasis s = uneven_basis(false, 0.0);
  const Wavenumbers ks{Complex{1.3, 0.04}, Complex{1.3, 0.04}};
  Result<expansion::Couplings> couplings = expansion::Couplings::create(d.modes, s.modes, ks);
  ASSERT_TRUE(couplings.ok());
  RunsAhead ahead(d, s, ks);
  const std::atomic<bool> done{true};
  ahead.help(done);
  for (std::size_t b = 0; b < couplings->block_count(); ++b) {
    const BlockQuery q = block_query(*couplings, b, d, s, ks);
    EXPECT_EQ(ahead.find(q.row, q.column, q.argument, q.highest), nullptr) << b;
  }
}

// On the pool the runs computed while planning or gathering serve some
// blocks: the matrix equals the one thread's and the coupling values
// scattered, and the pullback the one thread's, bit for bit.
TEST(CwExpansionRuns, PooledResultsDoNotDependOnTheRunsAhead) {
  const CwBasis d = uneven_basis(true, 0.3);
  CwBasis s = uneven_basis(true, 0.0);
  std::rotate(s.modes.begin(), s.modes.begin() + 40, s.modes.end());
  ASSERT_GE(d.modes.size() * s.modes.size(), std::size_t{1} << 14);
  for (const Wavenumbers& ks : {Wavenumbers{Complex{1.1, 0.05}, Complex{1.6, 0.02}},
                                Wavenumbers{Complex{1.0, -0.0}, Complex{1.0, 0.0}}}) {
    numerics::memory::Matrix c = std::move(*numerics::memory::zeros(d.modes.size(), s.modes.size()));
    for (std::size_t j = 0; j < c.cols(); ++j)
      for (std::size_t i = 0; i < c.rows(); ++i) c(i, j) = Complex{std::sin(0.3 * double(i) + double(j)), 0.25};
    std::vector<numerics::memory::Matrix> values;
    std::vector<expansion::AxialGradient> gradients;
    for (std::size_t threads : {1u, 4u, 4u, 4u}) {
      ScopedRequest request(threads);
      Result<expansion::Expansion> r = expansion::expansion(d, s, ks, true);
      ASSERT_TRUE(r.ok()) << message_of(r);
      Result<std::vector<Complex>> couplings = r->residual.coupling_values();
      ASSERT_TRUE(couplings.ok());
      Result<numerics::memory::Matrix> scattered = r->residual.couplings().matrix(d.modes, s.modes, *couplings);
      ASSERT_TRUE(scattered.ok());
      EXPECT_EQ(std::memcmp(r->value.data(), scattered->data(), r->value.size() * sizeof(Complex)), 0) << threads;
      values.push_back(std::move(r->value));
      // The runs ready when the gather is set up vary from call to call.
      for (int call = 0; call < 4; ++call) {
        Result<expansion::AxialGradient> g = r->residual.pullback_axial(c);
        ASSERT_TRUE(g.ok()) << message_of(g);
        gradients.push_back(std::move(*g));
      }
    }
    for (const numerics::memory::Matrix& m : values)
      EXPECT_EQ(std::memcmp(m.data(), values[0].data(), m.size() * sizeof(Complex)), 0);
    for (const expansion::AxialGradient& g : gradients) {
      const basis::ExpansionGradient& a = g.gradient;
      const basis::ExpansionGradient& b = gradients[0].gradient;
      EXPECT_EQ(std::memcmp(a.ks.data(), b.ks.data(), sizeof a.ks), 0);
      EXPECT_EQ(std::memcmp(a.destination.data(), b.destination.data(), a.destination.size() * sizeof a.destination[0]), 0);
      EXPECT_EQ(std::memcmp(a.source.data(), b.source.data(), a.source.size() * sizeof a.source[0]), 0);
      EXPECT_EQ(std::memcmp(g.axial.data(), gradients[0].axial.data(), g.axial.size() * sizeof(double)), 0);
    }
  }
}

// A pooled call whose lists match in fewer than 2^14 pairs evaluates on the planning worker alone, after the
// runs ahead have stopped: the same bits as on one thread.
TEST(CwExpansionRuns, FewMatchingPairsOnThePool) {
  const CwBasis d = uneven_basis(true, 0.3);
  CwBasis s = uneven_basis(true, 0.0);
  for (Mode& mode : s.modes)
    if (mode.index != 1 || mode.kz != 0.5) mode.kz = 0.7;
  const Wavenumbers ks{Complex{1.0, 0.0}, Complex{1.0, 0.0}};
  std::vector<numerics::memory::Matrix> values;
  for (std::size_t threads : {1u, 4u, 4u}) {
    ScopedRequest request(threads);
    Result<expansion::Expansion> r = expansion::expansion(d, s, ks, true);
    ASSERT_TRUE(r.ok()) << message_of(r);
    ASSERT_LT(r->residual.couplings().indices().size(), std::size_t{1} << 14);
    ASSERT_GT(r->residual.couplings().indices().size(), 0u);
    values.push_back(std::move(r->value));
  }
  for (const numerics::memory::Matrix& m : values)
    EXPECT_EQ(std::memcmp(m.data(), values[0].data(), m.size() * sizeof(Complex)), 0);
}

}  // namespace
}  // namespace quorix_core::cw::testing
