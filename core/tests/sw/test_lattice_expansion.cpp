// The lattice expansion against brute-force lattice sums of singular
// expansions, its errors, the table form against the computed sums, and the
// table's adjoint.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "lattice/evaluate.hpp"
#include "sw/lattice_expansion.hpp"
#include "sw/lattice_expansion_test_util.hpp"
#include "threads/support.hpp"

namespace quorix_core::sw::expansion {
namespace {

using namespace test;

// A quiet NaN, placed into a position coordinate and into the real part of eta to reach the
// rejection paths below.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Position 0 coincides in both bases (a self block at zero shift); the
// others are off the lattice plane or line.
SwBasis destination_of() { return two_positions(2, 1, {{0.0, 0.0, 0.0}, {0.3, -0.2, 0.4}}); }
// With destination_of this gives four position pairs: one at zero shift and three at nonzero
// shifts source - destination, e.g. (-0.25, 0.35, -0.3) - (0.3, -0.2, 0.4) = (-0.55, 0.55, -0.7).
SwBasis source_of() { return two_positions(1, 2, {{0.0, 0.0, 0.0}, {-0.25, 0.35, -0.3}}); }

// One geometry of the brute-force comparison: the lattice, the two medium wavenumbers, the basis
// flag passed as helicity, and the truncation radius handed to the oracle.
struct BruteCase {
  const char* name;
  BlochLattice lattice;
  Wavenumbers ks;
  bool helicity;
  // |R| beyond which the terms, ~e^(-Im k |R|), add up to less than 1e-11.
  double radius;
};

// Every case compares the periodic matrix with a direct sum truncated at the case's radius; the
// imaginary parts of 1.0 to 1.2 in the wavenumbers make the terms decay, which is what lets a
// finite radius reach the tolerance.
TEST(LatticeExpansion, EqualsTheBruteForceSumOfSingularExpansions) {
  // Unequal wavenumbers appear only with helicity true, since the parity basis rejects them (see
  // ErrorsInOrder).
  const Wavenumbers unequal = {Complex{1.8, 1.0}, Complex{2.3, 1.2}};
  const Wavenumbers equal = {Complex{2.1, 1.1}, Complex{2.1, 1.1}};
  const BruteCase cases[] = {
      {"2D helicity, unequal ks", oblique_2d(), unequal, true, 34.0},
      {"2D parity", oblique_2d(0.5, 0.4), equal, false, 34.0},
      {"1D along z", chain(1.3, 0.7), unequal, true, 40.0},
      {"3D", skewed_3d(), equal, true, 25.0},
  };
  // Both bases are built once and shared by all four cases, so only the lattice, wavenumbers and
  // basis flag vary.
  const SwBasis destination = destination_of(), source = source_of();
  for (const BruteCase& c : cases) {
    // The last argument is eta, left at its zero value throughout this test.
    Result<LatticeExpansionValue> periodic = lattice_expansion(destination, source, c.ks, c.helicity, c.lattice, {});
    ASSERT_TRUE(periodic.ok()) << c.name << ": " << periodic.error().text();
    // One expansion call per lattice point on the chain; elsewhere the
    // points are summed inside the blocks.
    const Matrix oracle = c.lattice.dim == 1
                              ? brute_force(destination, source, c.ks, c.helicity, c.lattice, c.radius)
                              : brute_force_tables(destination, source, c.ks, c.helicity, c.lattice, c.radius);
    // A relative distance of 1e-9 leaves margin above the truncation error that each radius was
    // chosen for.
    EXPECT_LT(relative_distance(periodic->value, oracle), 1e-9) << c.name;
  }
}

// A lone self block must be nonzero and match the oracle, and swapping destination and source must
// change the result.
TEST(LatticeExpansion, SingleSelfBlockAndSwappedPositions) {
  // One position onto itself: the sums at zero shift, not a zero block.
  const BlochLattice lattice = oblique_2d();
  const Wavenumbers ks = {Complex{1.9, 0.9}, Complex{1.9, 0.9}};
  const SwBasis one = uniform_basis(2, {{0.1, 0.2, 0.3}});
  Result<LatticeExpansionValue> self = lattice_expansion(one, one, ks, true, lattice, {});
  ASSERT_TRUE(self.ok());
  // A floor of 1e-3 on the largest entry keeps the oracle comparison below from passing between
  // two near-zero matrices.
  EXPECT_GT(largest(self->value), 1e-3);
  EXPECT_LT(relative_distance(self->value, brute_force_tables(one, one, ks, true, lattice, 34.0)), 1e-9);

  // Exchanging the two positions negates the shift of the sums: the matrix is
  // that of the reflected geometry, which differs.
  const SwBasis a = uniform_basis(1, {{0.0, 0.0, 0.0}}), b = uniform_basis(1, {{0.3, -0.1, 0.25}});
  Result<LatticeExpansionValue> ab = lattice_expansion(a, b, ks, true, lattice, {});
  Result<LatticeExpansionValue> ba = lattice_expansion(b, a, ks, true, lattice, {});
  ASSERT_TRUE(ab.ok() && ba.ok());
  // The two orders must differ by more than 1e-3, so a computation that ignored the sign of the
  // shift would fail here; the oracle then confirms the swapped order.
  EXPECT_GT(relative_distance(ab->value, ba->value), 1e-3);
  EXPECT_LT(relative_distance(ba->value, brute_force_tables(b, a, ks, true, lattice, 34.0)), 1e-9);
}

// In the helicity basis with unequal wavenumbers, each column must come out exactly as if both
// wavenumbers equalled that of the column's source polarization: ks[0] for polarization 0 and
// ks[1] otherwise.
TEST(LatticeExpansion, UnequalWavenumbersSplitTheColumnsByPolarization) {
  const BlochLattice lattice = oblique_2d();
  const SwBasis destination = destination_of(), source = source_of();
  const Wavenumbers ks = {Complex{1.8, 0.4}, Complex{2.3, 0.5}};
  const Matrix both = std::move(lattice_expansion(destination, source, ks, true, lattice, {})->value);
  // Each single-wavenumber run is compared only on the columns whose polarization selects it; its
  // other columns are ignored.
  const Matrix first = std::move(lattice_expansion(destination, source, {ks[0], ks[0]}, true, lattice, {})->value);
  const Matrix second = std::move(lattice_expansion(destination, source, {ks[1], ks[1]}, true, lattice, {})->value);
  for (std::size_t c = 0; c < source.modes.size(); ++c) {
    const Matrix& separate = source.modes[c].polarization == 0 ? first : second;
    // ASSERT_EQ demands exact equality, so the mixed run must compute each column by the same
    // arithmetic as the separate run, not merely close to it.
    for (std::size_t r = 0; r < destination.modes.size(); ++r) ASSERT_EQ(both(r, c), separate(r, c)) << r << " " << c;
  }
}

// The record is prepared once and evaluated repeatedly; results at 2 and 8 threads, and with batch
// argument 1, must match the single-thread value bit for bit.
TEST(LatticeExpansion, ThreadCountsAndBatchesLeaveTheMatrixBitwiseEqual) {
  const BlochLattice lattice = oblique_2d();
  const SwBasis destination = mixed_basis(31, {{0.1, -0.2, 0.3}, {-0.3, 0.25, 0.0}, {0.2, 0.1, -0.4}}, 5);
  const SwBasis source = mixed_basis(32, {{0.0, 0.0, 0.0}, {0.35, 0.3, 0.1}}, 5);
  const Wavenumbers ks = {Complex{1.7, 0.2}, Complex{2.2, 0.3}};
  // Three destination and two source positions give six blocks to share among the threads.
  const LatticeExpansionResidual record = *LatticeExpansionResidual::prepare(destination, source, ks, true, lattice, {});
  Matrix reference;
  // The first pass, at one thread, sets the reference that later passes are compared with.
  for (const std::size_t threads : {1, 2, 8}) {
    // The request is held for this iteration's body, covering both value calls below.
    testing::ScopedRequest request(threads);
    Result<Matrix> value = record.value();
    ASSERT_TRUE(value.ok()) << value.error().text();
    if (threads == 1) {
      reference = std::move(*value);
      continue;
    }
    EXPECT_TRUE(same_bits(*value, reference)) << threads;
    // One block per batch: every block gets the whole share.
    EXPECT_TRUE(same_bits(*record.value(1), reference)) << threads;
  }
}

// Most cases carry several defects at once, so the expected text pins the order of validation:
// spherical modes, then basis positions, then finite wavenumbers, then equal wavenumbers for
// parity, then the diffraction threshold.
TEST(LatticeExpansion, ErrorsInOrder) {
  const BlochLattice lattice = oblique_2d();
  const SwBasis good = uniform_basis(1, {{0, 0, 0}});
  SwBasis bad_mode = good;
  // Degree l = 0 is rejected as an invalid spherical mode.
  bad_mode.modes[0].l = 0;
  SwBasis bad_position = good;
  // A NaN y coordinate makes the position non-finite.
  bad_position.positions[0][1] = nan;
  const Wavenumbers fine = {Complex{1.5, 0.2}, Complex{1.5, 0.2}};
  const Wavenumbers unequal = {Complex{1.5, 0.2}, Complex{1.6, 0.2}};
  // Only ks[0] has an infinite imaginary part; the pair is also unequal, which matters for the
  // parity case below.
  const Wavenumbers infinite = {Complex{1.5, std::numeric_limits<double>::infinity()}, Complex{1.5, 0.2}};
  // Normal incidence on a square lattice of pitch 1 at k = 2 pi: the first
  // diffraction orders graze the plane.
  const BlochLattice square = *BlochLattice::from_array({{{1, 0, 0}, {0, 1, 0}}}, {0, 0, 0}, 2);
  // Rows (1,0,0) and (0,1,0) with a zero Bloch vector in dimension 2 form a square lattice of
  // pitch 1, whose reciprocal vectors have length 2 pi; with k = 2 pi, orders such as (1, 0)
  // satisfy |kpar + G| = k exactly.
  const Wavenumbers grazing = {Complex{2 * M_PI, 0.0}, Complex{2 * M_PI, 0.0}};
  struct Case {
    SwBasis destination, source;
    Wavenumbers ks;
    bool helicity;
    BlochLattice lattice;
    Complex eta;
    std::string text;
  };
  // The first row reports the mode over the bad position, the third the infinite wavenumber over
  // the unequal parity pair, and the fourth the parity rule over the NaN eta, so eta is examined
  // last.
  const Case cases[] = {
      {bad_mode, bad_position, fine, true, lattice, {}, "invalid spherical mode"},
      {good, bad_position, infinite, true, lattice, {}, "basis must be nonempty with finite positions"},
      {good, good, infinite, false, lattice, {}, "medium wavenumbers must be finite"},
      {good, good, unequal, false, lattice, {nan, 0.0}, "parity polarization requires equal wavenumbers (an achiral medium)"},
      {good, good, grazing, true, square, {},
       "lattice sum is at a diffraction threshold; supply a limiting complex wavenumber"},
  };
  for (const Case& c : cases) {
    Result<LatticeExpansionValue> out = lattice_expansion(c.destination, c.source, c.ks, c.helicity, c.lattice, c.eta);
    ASSERT_FALSE(out.ok()) << c.text;
    EXPECT_EQ(out.error().message(), c.text);
  }
  // A split the sums refuse is reported with their own message.
  Result<LatticeExpansionValue> split = lattice_expansion(good, good, fine, true, lattice, {nan, 0.0});
  // With valid bases and wavenumbers, the NaN eta is first rejected by the lattice sums
  // themselves, and the expansion passes their message through unchanged.
  ASSERT_FALSE(split.ok());
  // The same eta handed straight to lattice::evaluate yields the reference message.
  const Result<lattice::Jet<1>> direct = lattice::evaluate({0, 0, 0}, lattice, {0, 0, 0}, lattice::SumPart::whole, 0,
                                                           fine[0], {nan, 0.0});
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(split.error().message(), direct.error().message());
}

// The table of the sums S(l, m) of every pair of positions at the shift
// source - destination, one channel per wavenumber, from the lattice-sum request.
std::vector<Complex> table_of(const SwBasis& destination, const SwBasis& source, const BlochLattice& lattice,
                              std::span<const Complex> channels) {
  // h harmonics per position pair and channel, indexed s = 0 .. h - 1.
  const std::uint64_t h = table_harmonics(destination, source);
  std::vector<Complex> table;
  // Layout: destination position outermost, then source position, then channel, then harmonic;
  // lattice_expansion_from_table reads entries in this order.
  for (const Position& at : destination.positions) {
    for (const Position& from : source.positions) {
      // The shift is source minus destination, the sign the swapped-position check depends on.
      const std::array<double, 3> shift = {from[0] - at[0], from[1] - at[1], from[2] - at[2]};
      for (const Complex k : channels) {
        for (std::uint64_t s = 0; s < h; ++s) {
          // s encodes (l, m) as s = l(l + 1) + m, so l = floor(sqrt(s)) and m = s - l(l + 1) runs
          // from -l to l; e.g. s = 5 gives l = 2, m = -1, and s = 0 gives l = 0, m = 0.
          const auto l = static_cast<std::uint32_t>(std::sqrt(static_cast<double>(s)));
          const auto m = static_cast<std::int32_t>(s - std::uint64_t{l} * (l + 1));
          // Each entry is the whole lattice sum at this shift and wavenumber, with a zero eta.
          Result<lattice::Jet<1>> sum =
              lattice::evaluate({0, l, m}, lattice, shift, lattice::SumPart::whole, 0, k, Complex{});
          // EXPECT rather than ASSERT, since gtest's fatal assertions work only in functions
          // returning void.
          EXPECT_TRUE(sum.ok()) << sum.error().text();
          table.push_back(sum->value);
        }
      }
    }
  }
  return table;
}

// The table path, fed sums computed one by one, must agree with lattice_expansion to 1e-10 with
// one and with two channels.
TEST(LatticeExpansionFromTable, ComputedSumsReproduceTheLatticeExpansion) {
  const BlochLattice lattice = oblique_2d();
  const SwBasis destination = destination_of(), source = source_of();
  const Wavenumbers unequal = {Complex{1.8, 0.3}, Complex{2.3, 0.2}};
  const Wavenumbers equal = {Complex{1.8, 0.3}, Complex{1.8, 0.3}};
  // Two channels, one per polarization.
  const Matrix periodic = std::move(lattice_expansion(destination, source, unequal, true, lattice, {})->value);
  // Two channels with unequal wavenumbers: for each pair, the table holds the harmonics at ks[0]
  // and then at ks[1].
  Result<LatticeExpansionFromTableValue> two =
      lattice_expansion_from_table(destination, source, true, 2, table_of(destination, source, lattice, unequal));
  ASSERT_TRUE(two.ok()) << two.error().text();
  EXPECT_LT(relative_distance(two->value, periodic), 1e-10);
  // One channel serves every column, in both bases.
  for (const bool helicity : {true, false}) {
    // With equal wavenumbers one channel suffices, in the helicity and the parity basis alike.
    const Matrix same = std::move(lattice_expansion(destination, source, equal, helicity, lattice, {})->value);
    // first(1) keeps only ks[0], so this table is half the two-channel length.
    Result<LatticeExpansionFromTableValue> one = lattice_expansion_from_table(
        destination, source, helicity, 1, table_of(destination, source, lattice, std::span(equal).first(1)));
    ASSERT_TRUE(one.ok()) << one.error().text();
    EXPECT_LT(relative_distance(one->value, same), 1e-10) << helicity;
  }
}

// Deterministic for a given seed; real and imaginary parts are drawn uniformly from [-1, 1).
std::vector<Complex> random_table(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<Complex> t(n);
  for (Complex& v : t) v = Complex{u(rng), u(rng)};
  return t;
}

// Checks <g, A t> = <A* g, t> for the linear map A from table to matrix, with the conjugating
// inner product on both sides.
TEST(LatticeExpansionFromTable, PullbackIsTheAdjointOfTheTableApplication) {
  const SwBasis destination = mixed_basis(41, {{0.1, 0.2, 0.3}, {0.5, -0.1, 0.0}, {0.0, 0.4, -0.2}}, 4);
  const SwBasis source = mixed_basis(42, {{0.0, 0.0, 0.0}, {-0.3, 0.1, 0.2}}, 4);
  // The three configurations are helicity with two channels, helicity with one, and parity with
  // one.
  for (const auto& [helicity, channels] : {std::pair{true, 2u}, {true, 1u}, {false, 1u}}) {
    const LatticeExpansionFromTableResidual record =
        *LatticeExpansionFromTableResidual::prepare(destination, source, helicity, channels);
    // Seed 5 + channels gives 7 for two channels and 6 for one.
    const std::vector<Complex> t = random_table(*record.table_length(), 5 + channels);
    const Matrix g = random_matrix(destination.modes.size(), source.modes.size(), 6);
    const Matrix applied = *record.apply_table(t);
    const std::vector<Complex> back = *record.pullback(g);
    ASSERT_EQ(back.size(), t.size());
    Complex left, right;
    double scale = 0.0;
    for (std::size_t i = 0; i < applied.size(); ++i) {
      left += conj(g.data()[i]) * applied.data()[i];
      // scale sums |g||A t| entrywise and bounds |left|, so the 1e-13 tolerance is relative to the
      // size of the terms.
      scale += numerics::abs(g.data()[i]) * numerics::abs(applied.data()[i]);
    }
    // The right side pairs the pulled-back table with t in the same conjugating form.
    for (std::size_t i = 0; i < t.size(); ++i) right += conj(back[i]) * t[i];
    EXPECT_LT(numerics::abs(left - right), 1e-13 * scale) << helicity << channels;
    // The value and the tangent are the same linear map.
    EXPECT_TRUE(same_bits(*record.pushforward(t), applied));
  }
}

// In the helicity basis, a one-channel table must give bitwise the same matrix as a two-channel
// table whose channels are equal copies.
TEST(LatticeExpansionFromTable, OneChannelInTheHelicityBasisServesEveryColumn) {
  const SwBasis destination = destination_of(), source = source_of();
  const LatticeExpansionFromTableResidual one = *LatticeExpansionFromTableResidual::prepare(destination, source, true, 1);
  const LatticeExpansionFromTableResidual two = *LatticeExpansionFromTableResidual::prepare(destination, source, true, 2);
  // harmonics() is the number of entries per position pair and channel.
  const std::size_t h = one.harmonics();
  const std::vector<Complex> t = random_table(*one.table_length(), 9);
  // The same values in both channels of the two-channel table.
  std::vector<Complex> doubled;
  // t.size() / h is the number of position pairs, four here; each pair's block of h values is
  // appended twice, matching the pair-then-channel layout, so doubled holds 8h values.
  for (std::size_t pair = 0; pair < t.size() / h; ++pair)
    for (int c = 0; c < 2; ++c) doubled.insert(doubled.end(), t.begin() + pair * h, t.begin() + (pair + 1) * h);
  EXPECT_TRUE(same_bits(*one.apply_table(t), *two.apply_table(doubled)));
}

// Table-path errors: modes first, then the channel rule, then the table's length and finiteness;
// afterwards overflow, tangent and cotangent checks on a prepared record.
TEST(LatticeExpansionFromTable, ErrorsInOrder) {
  const SwBasis good = uniform_basis(1, {{0, 0, 0}, {0.2, 0.1, 0.3}});
  SwBasis bad = good;
  // Polarization 2 is rejected as an invalid spherical mode.
  bad.modes[1].polarization = 2;
  // h = 9 covers s = 0 .. 8, degree l up to 2 in table_of's indexing; length is for four position
  // pairs and one channel.
  const std::size_t h = 9, length = 4 * h;
  const std::vector<Complex> table = random_table(length, 3);
  std::vector<Complex> with_nan = table;
  // Entry 7 gets a NaN imaginary part while the length stays right.
  with_nan[7].im = nan;
  const std::string channels_text = "lattice table needs one or two channels; parity needs one";
  const std::string values_text = "lattice table requires matching finite harmonic values";
  struct Case {
    const SwBasis& destination;
    const SwBasis& source;
    bool helicity;
    std::uint64_t channels;
    std::vector<Complex> table;
    std::string text;
  };
  // The first row has an empty table and five channels but reports the mode, so modes are checked
  // first; the parity row has a table of two-channel length yet fails on the channel rule; a short
  // table, or two channels over a one-channel length, give the values text.
  const Case cases[] = {
      {bad, good, true, 5, {}, "invalid spherical mode"},
      {good, bad, true, 1, table, "invalid spherical mode"},
      {good, good, true, 0, table, channels_text},
      {good, good, true, 3, table, channels_text},
      {good, good, false, 2, random_table(2 * length, 3), channels_text},
      {good, good, true, 1, std::vector<Complex>(table.begin(), table.end() - 1), values_text},
      {good, good, true, 2, table, values_text},
      {good, good, true, 1, with_nan, values_text},
  };
  for (const Case& c : cases) {
    Result<LatticeExpansionFromTableValue> out =
        lattice_expansion_from_table(c.destination, c.source, c.helicity, c.channels, c.table);
    ASSERT_FALSE(out.ok()) << c.text;
    EXPECT_EQ(out.error().message(), c.text);
  }

  // A one-channel helicity record over the same two-position basis on both sides, whose table
  // length is the 4h above.
  const LatticeExpansionFromTableResidual record = *LatticeExpansionFromTableResidual::prepare(good, good, true, 1);
  // Finite values whose sums overflow.
  std::vector<Complex> huge(length, Complex{1e308, 0.0});
  // Every entry of huge is finite, but a sum of two, 2e308, exceeds the largest double, so both
  // the value and the tangent path report NonFinite.
  for (const Result<Matrix>& out : {record.apply_table(huge), record.pushforward(huge)}) {
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().kind(), ErrorKind::NonFinite);
    EXPECT_EQ(out.error().message(), "lattice table sum overflows");
  }
  const std::string tangent_text = "lattice table tangent must be finite and match the table";
  // A tangent one entry too long and one with a NaN are both rejected with the tangent text.
  for (const std::vector<Complex>& t : {std::vector<Complex>(length + 1), with_nan}) {
    Result<Matrix> out = record.pushforward(t);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().message(), tangent_text);
  }
  // good serves as both destination and source, so a valid cotangent is n by n.
  const std::size_t n = good.modes.size();
  Matrix with_nan_cotangent = random_matrix(n, n, 4);
  with_nan_cotangent(2, 3).re = nan;
  // Too many columns, too few rows and a NaN entry each give the same cotangent message.
  for (const Matrix& g : {random_matrix(n, n + 1, 4), random_matrix(n - 1, n, 4), std::move(with_nan_cotangent)}) {
    Result<std::vector<Complex>> out = record.pullback(g);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().message(), "invalid lattice table cotangent");
  }
}

}  // namespace
}  // namespace quorix_core::sw::expansion
