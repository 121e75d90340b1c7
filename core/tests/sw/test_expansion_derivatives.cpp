/*
 * Checks the forward and reverse derivatives of the expansion matrix held by an ExpansionResidual
 * record. Each test prepares a record once at a fixed point. pushforward is compared entry by
 * entry with central differences of expansion over every position component and both wavenumbers.
 * pullback is checked as the adjoint of pushforward through a real inner product. Further tests
 * cover invariance under a common shift, a tangent of one wavenumber alone, blocks between
 * coinciding positions with the singular flag set, a pullback that skips evaluations no cotangent
 * needs, and the refusal of malformed tangents and cotangents.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "sw/expansion.hpp"
#include "sw/expansion_test_util.hpp"

namespace quorix_core::sw::expansion {
namespace {

using namespace test;

// Poisons single components of a tangent or cotangent, which must then be refused.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
// Every malformed tangent produces this one message, whichever check rejects it.
const std::string tangent_text = "expansion tangents must be finite and match inputs";

// helicity selects the helicity basis (true) or the parity basis (false). singular is passed
// through to expansion. ks holds the two wavenumbers.
struct Setting {
  bool helicity;
  bool singular;
  Wavenumbers ks;
};

// The parity setting uses two equal real wavenumbers. The helicity settings use unequal complex
// ones, with the singular flag off and on.
const Setting settings[] = {
    {true, false, {Complex{1.7, 0.1}, Complex{2.3, -0.2}}},
    {true, true, {Complex{1.7, 0.1}, Complex{2.3, -0.2}}},
    {false, true, {Complex{1.3, 0.0}, Complex{1.3, 0.0}}},
};

// Three destination positions and two source positions, which fix the tangent lengths of 3 and 2
// used throughout.
SwBasis small_destination() { return mixed_basis(21, {{0.1, -0.4, 0.9}, {-1.2, 0.3, 0.2}, {0.7, 1.1, -0.6}}, 6); }
SwBasis small_source() { return mixed_basis(22, {{1.3, 0.2, -0.1}, {-0.3, -1.0, 0.4}}, 6); }

// A failed evaluation is recorded as a non-fatal expectation carrying the error text, so the
// remaining checks still run.
Matrix value_of(const SwBasis& destination, const SwBasis& source, const Wavenumbers& ks, const Setting& s) {
  Result<ExpansionValue> out = expansion(destination, source, ks, s.helicity, s.singular);
  EXPECT_TRUE(out.ok()) << out.error().text();
  return std::move(out->value);
}

// Largest entry magnitude, or 0 for an empty matrix.
double largest(const Matrix& m) {
  double top = 0.0;
  for (std::size_t i = 0; i < m.size(); ++i) top = std::max(top, numerics::abs(m.data()[i]));
  return top;
}

// (plus - minus) / (2 h) against the tangent, entry by entry.
void expect_difference(const Matrix& plus, const Matrix& minus, double h, const Matrix& tangent,
                       const std::string& where) {
  // The bound is absolute for small tangents and relative for large ones. For example, a largest
  // tangent entry of 99 gives 1e-7 * 100 = 1e-5.
  const double scale = 1.0 + largest(tangent);
  for (std::size_t i = 0; i < tangent.size(); ++i) {
    // The central difference has a truncation error of order h squared.
    const Complex difference = (plus.data()[i] - minus.data()[i]) * (0.5 / h);
    ASSERT_LE(numerics::abs(difference - tangent.data()[i]), 1e-7 * scale) << where << " entry " << i;
  }
}

TEST(ExpansionDerivatives, PushforwardMatchesCentralDifferences) {
  const SwBasis destination = small_destination(), source = small_source();
  // With h = 1e-5, truncation is about 1e-10 and rounding about 1e-16 / 1e-5 = 1e-11, both well
  // below the 1e-7 bound.
  const double h = 1e-5;
  for (const Setting& s : settings) {
    // All tangents linearize at this unperturbed point, while the perturbed values come from fresh
    // evaluations.
    const ExpansionResidual record = *ExpansionResidual::prepare(destination, source, s.ks, s.helicity, s.singular);
    std::vector<Position> dr(destination.positions.size()), ds(source.positions.size());
    // Every position component of both bases.
    for (int side = 0; side < 2; ++side) {
      const SwBasis& basis = side == 0 ? destination : source;
      for (std::size_t p = 0; p < basis.positions.size(); ++p) {
        for (std::size_t c = 0; c < 3; ++c) {
          // Only one coordinate of one position moves, by plus and minus h.
          SwBasis plus = basis, minus = basis;
          plus.positions[p][c] += h;
          minus.positions[p][c] -= h;
          std::vector<Position>& t = side == 0 ? dr : ds;
          // Clearing first removes the 1 left by the previous component, so the tangent stays
          // one-hot.
          t.assign(t.size(), Position{});
          t[p][c] = 1.0;
          // The side that is not varied gets a zero tangent of its own length, and the wavenumber
          // tangent is zero.
          const Matrix tangent = *record.pushforward(side == 0 ? dr : std::vector<Position>(dr.size()),
                                                     side == 1 ? ds : std::vector<Position>(ds.size()), {});
          // The perturbed basis replaces only the side being varied.
          const Matrix up = side == 0 ? value_of(plus, source, s.ks, s) : value_of(destination, plus, s.ks, s);
          const Matrix down = side == 0 ? value_of(minus, source, s.ks, s) : value_of(destination, minus, s.ks, s);
          expect_difference(up, down, h, tangent,
                            "side " + std::to_string(side) + " position " + std::to_string(p) + "." + std::to_string(c));
        }
      }
    }
    // Positions stay fixed while the wavenumbers vary.
    dr.assign(dr.size(), Position{});
    ds.assign(ds.size(), Position{});
    // The wavenumbers along the real and the imaginary axis; in the parity
    // basis both move together.
    for (const Complex step : {Complex{h, 0.0}, Complex{0.0, h}}) {
      for (std::size_t p = 0; p < 2; ++p) {
        Wavenumbers up = s.ks, down = s.ks, dks{};
        for (std::size_t q = 0; q < 2; ++q) {
          // In the helicity basis only ks[p] moves. In the parity basis every q moves, so the
          // wavenumbers stay equal, and p = 0 and p = 1 repeat the same check.
          if (s.helicity && q != p) continue;
          up[q] = up[q] + step;
          down[q] = down[q] - step;
          // The tangent is step / h, that is 1 or i, matching a difference taken over plus and
          // minus h.
          dks[q] = step * (1.0 / h);
        }
        const Matrix tangent = *record.pushforward(dr, ds, dks);
        expect_difference(value_of(destination, source, up, s), value_of(destination, source, down, s), h, tangent,
                          "ks[" + std::to_string(p) + "] step " + std::to_string(step.im));
      }
    }
  }
}

// Checks that Re<g, pushforward(t)> equals the real pairing of pullback(g) with t, for random g
// and t.
TEST(ExpansionDerivatives, PullbackIsTheAdjointOfPushforward) {
  const SwBasis source = small_source();
  // Interleaved destination modes, and the same position by position.
  for (const SwBasis& destination : {small_destination(), grouped(small_destination())}) {
    for (const Setting& s : settings) {
      const ExpansionResidual record = *ExpansionResidual::prepare(destination, source, s.ks, s.helicity, s.singular);
      const std::vector<Position> dr = random_positions(3, 31, 1.0), ds = random_positions(2, 32, 1.0);
      // Parity tangents must keep the two wavenumbers equal, so both entries of dks match.
      const Wavenumbers dks = s.helicity ? Wavenumbers{Complex{0.4, -0.3}, Complex{-0.7, 0.2}}
                                         : Wavenumbers{Complex{0.4, -0.3}, Complex{0.4, -0.3}};
      const Matrix g = random_matrix(destination.modes.size(), source.modes.size(), 33);
      const Matrix tangent = *record.pushforward(dr, ds, dks);
      const ExpansionGradient gradient = *record.pullback(g);
      // size sums |g||t| entry by entry, which bounds the cancellation in forward, since each
      // |Re(conj(g) t)| is at most |g||t|.
      double forward = 0.0, size = 0.0;
      for (std::size_t i = 0; i < g.size(); ++i) {
        forward += (conj(g.data()[i]) * tangent.data()[i]).re;
        size += numerics::abs(g.data()[i]) * numerics::abs(tangent.data()[i]);
      }
      double reverse = 0.0;
      // The reverse pairing is a real dot product for positions and Re(conj(a) b) for the complex
      // wavenumber gradients, the same product used for forward.
      for (std::size_t p = 0; p < dr.size(); ++p)
        for (std::size_t c = 0; c < 3; ++c) reverse += gradient.destination[p][c] * dr[p][c];
      for (std::size_t p = 0; p < ds.size(); ++p)
        for (std::size_t c = 0; c < 3; ++c) reverse += gradient.source[p][c] * ds[p][c];
      for (std::size_t p = 0; p < 2; ++p) reverse += (conj(gradient.ks[p]) * dks[p]).re;
      EXPECT_LE(std::fabs(forward - reverse), 1e-12 * size) << s.helicity << s.singular;
    }
  }
}

TEST(ExpansionDerivatives, RigidShiftsAndSinglePolarizationTangents) {
  // Destination position 2 coincides with source position 1.
  const SwBasis destination = small_destination();
  SwBasis source = small_source();
  // Making the two positions coincide puts a zero-distance pair into the invariance checks.
  source.positions[1] = destination.positions[2];
  for (const Setting& s : settings) {
    const ExpansionResidual record = *ExpansionResidual::prepare(destination, source, s.ks, s.helicity, s.singular);
    const Position shift = {0.3, -1.1, 0.7};
    // Shifting every position by the same vector leaves every displacement unchanged, so the
    // tangent must be exactly zero.
    const Matrix rigid = *record.pushforward(std::vector<Position>(3, shift), std::vector<Position>(2, shift), {});
    for (std::size_t i = 0; i < rigid.size(); ++i) ASSERT_TRUE(is_zero(rigid.data()[i])) << i;

    // By adjointness, a zero rigid tangent means the position gradients, summed over both bases,
    // cancel in each component up to rounding relative to scale.
    const ExpansionGradient gradient = *record.pullback(random_matrix(rigid.rows(), rigid.cols(), 41));
    double scale = 0.0;
    for (std::size_t c = 0; c < 3; ++c) {
      double sum = 0.0;
      for (const Position& p : gradient.destination) sum += p[c], scale += std::fabs(p[c]);
      for (const Position& p : gradient.source) sum += p[c], scale += std::fabs(p[c]);
      EXPECT_LE(std::fabs(sum), 1e-13 * scale);
    }
    // Only the helicity basis lets the two wavenumbers move independently.
    if (!s.helicity) continue;
    // A tangent of ks[1] alone, also at equal wavenumbers.
    for (const Wavenumbers& ks : {s.ks, Wavenumbers{s.ks[0], s.ks[0]}}) {
      // Equal wavenumbers are also checked in the helicity basis, where ks[1] still has its own
      // tangent.
      const ExpansionResidual r = *ExpansionResidual::prepare(destination, source, ks, true, s.singular);
      const Matrix t = *r.pushforward(std::vector<Position>(3), std::vector<Position>(2),
                                      {Complex{}, Complex{0.5, 0.25}});
      bool moved = false;
      for (std::size_t c = 0; c < t.cols(); ++c)
        for (std::size_t row = 0; row < t.rows(); ++row) {
          // Columns of polarization 0 must not depend on ks[1]. moved checks that some other entry
          // does.
          if (source.modes[c].polarization == 0) {
            ASSERT_TRUE(is_zero(t(row, c)));
          }
          moved = moved || !is_zero(t(row, c));
        }
      EXPECT_TRUE(moved);
    }
  }
}

TEST(ExpansionDerivatives, CoincidingSingularBlocksContributeNothing) {
  // Positions 0 and 2 coincide at the origin, and the basis serves as both destination and source.
  const SwBasis basis = uniform_basis(2, {{0.0, 0.0, 0.0}, {0.9, 0.2, -0.4}, {0.0, 0.0, 0.0}});
  const ExpansionResidual record =
      *ExpansionResidual::prepare(basis, basis, {Complex{1.2, 0.0}, Complex{0.8, 0.1}}, true, true);
  // A cotangent on the blocks of positions 0 and 2 only.
  Matrix g = random_matrix(basis.modes.size(), basis.modes.size(), 51);
  // Clearing every row and column of position index 1 leaves cotangent only on blocks that pair
  // positions 0 and 2, all of which coincide.
  for (std::size_t r = 0; r < g.rows(); ++r)
    for (std::size_t c = 0; c < g.cols(); ++c)
      if (basis.modes[r].index == 1 || basis.modes[c].index == 1) g(r, c) = Complex{};
  const ExpansionGradient gradient = *record.pullback(g);
  // These blocks must contribute exactly nothing, so the gradient is compared bitwise with zeros
  // for 3 and 3 positions.
  EXPECT_TRUE(same_bits(gradient, ExpansionGradient::zeros(3, 3)));
  const Matrix t = *record.pushforward(random_positions(3, 52), random_positions(3, 53),
                                       {Complex{0.2, 0.1}, Complex{-0.3, 0.4}});
  // For random tangents, the entries of those same blocks must be zero.
  for (std::size_t r = 0; r < t.rows(); ++r)
    for (std::size_t c = 0; c < t.cols(); ++c)
      if (basis.modes[r].index != 1 && basis.modes[c].index != 1) {
        ASSERT_TRUE(is_zero(t(r, c)));
      }
}

TEST(ExpansionDerivatives, PullbackSkipsPolarizationsWithoutCotangent) {
  // Outgoing waves of wavenumber 1e-70 at unit distance overflow: every
  // evaluation with ks[1] fails, and the pullback avoids it when no cotangent
  // reaches a column of polarization 1.
  const SwBasis destination = uniform_basis(2, {{0.0, 0.0, 0.0}});
  const SwBasis source = uniform_basis(2, {{1.0, 0.0, 0.0}});
  const ExpansionResidual record =
      *ExpansionResidual::prepare(destination, source, {Complex{1.2, 0.0}, Complex{1e-70, 0.0}}, true, true);
  // Evaluating the value fails, which confirms the overflow the test relies on.
  ASSERT_FALSE(record.value().ok());
  Matrix g = random_matrix(destination.modes.size(), source.modes.size(), 61);
  // Removes every cotangent that would need ks[1].
  for (std::size_t c = 0; c < g.cols(); ++c)
    if (source.modes[c].polarization == 1)
      for (std::size_t r = 0; r < g.rows(); ++r) g(r, c) = Complex{};
  const Result<ExpansionGradient> gradient = record.pullback(g);
  ASSERT_TRUE(gradient.ok()) << gradient.error().text();
  // No column needs ks[1], so its gradient is zero, while ks[0] still receives a contribution.
  EXPECT_TRUE(is_zero(gradient->ks[1]));
  EXPECT_FALSE(is_zero(gradient->ks[0]));
  g(0, 0) = Complex{-0.0, 0.0};  // column 0 has polarization 1; a signed zero is still zero
  EXPECT_TRUE(record.pullback(g).ok());
  // Any nonzero entry in a polarization-1 column, however small, forces the failing evaluation.
  g(1, 0) = Complex{1e-300, 0.0};
  const Result<ExpansionGradient> failed = record.pullback(g);
  ASSERT_FALSE(failed.ok());
  // The error matches the one returned when block 0's plan is pulled back directly with ks[1] and
  // the polarization-1 gather, so the failure is passed on unchanged.
  const Block& block = record.blocks()[0];
  const Result<plan::PlanGradient> direct =
      block.plan->pullback(block.displacement, true, record.ks()[1], block.gather(g, true, 1));
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(failed.error(), direct.error());
}

TEST(ExpansionDerivatives, RefusesMalformedTangentsAndCotangents) {
  const SwBasis destination = small_destination(), source = small_source();
  const ExpansionResidual record = *ExpansionResidual::prepare(
      destination, source, {Complex{1.7, 0.1}, Complex{2.3, -0.2}}, true, false);
  // Correct tangent lengths of 3 destination and 2 source positions, against which the cases below
  // differ.
  const std::vector<Position> dr(3), ds(2);
  std::vector<Position> nan_dr = dr;
  nan_dr[1][2] = nan;
  struct TangentCase {
    std::vector<Position> dr, ds;
    Wavenumbers dks;
  };
  // Lengths per mode instead of per position, a wrong count, a NaN position component, and a NaN
  // or infinite wavenumber tangent are all refused.
  const TangentCase tangents[] = {
      {std::vector<Position>(destination.modes.size()), ds, {}},  // one per mode
      {dr, std::vector<Position>(source.modes.size()), {}},
      {std::vector<Position>(2), ds, {}},
      {nan_dr, ds, {}},
      {dr, ds, {Complex{}, Complex{0.0, nan}}},
      {dr, ds, {Complex{INFINITY, 0.0}, Complex{}}},
  };
  for (const TangentCase& c : tangents) {
    const Result<Matrix> out = record.pushforward(c.dr, c.ds, c.dks);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().message(), tangent_text);
  }
  const std::size_t n = destination.modes.size(), m = source.modes.size();
  Matrix with_nan = random_matrix(n, m, 71);
  with_nan(n - 1, m - 1).im = nan;
  // One column fewer, one row more, transposed sizes, and a NaN in the last entry are all refused
  // with the same cotangent message.
  const Matrix shapes[] = {random_matrix(n, m - 1, 72), random_matrix(n + 1, m, 73), random_matrix(m, n, 74),
                           std::move(with_nan)};
  for (const Matrix& g : shapes) {
    const Result<ExpansionGradient> out = record.pullback(g);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().message(), "invalid expansion cotangent");
  }
}

}  // namespace
}  // namespace quorix_core::sw::expansion
