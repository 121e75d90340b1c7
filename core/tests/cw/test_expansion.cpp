// The cylindrical expansion matrix: entries (scipy table), Graf's addition
// theorem, couplings and axial groups, texts, derivatives (central
// differences, the adjoint identity), thread independence and the saved state.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <bit>
#include <limits>
#include <map>
#include <tuple>
#include <optional>
#include <string>
#include <vector>

#include "cw/expansion.hpp"
#include "cw_test_util.hpp"
#include "saved.hpp"
#include "threads/support.hpp"

namespace quorix_core::cw::testing {
namespace {

using basis::CwBasis;
using basis::ExpansionGradient;
using basis::Position;
using basis::Wavenumbers;
using expansion::AxialGradient;
using expansion::Couplings;
using expansion::ExpansionResidual;
using numerics::memory::Matrix;
using quorix_core::testing::ScopedRequest;

// One scipy table row: a single mode on each side with shared kz and polarization, the two medium
// wavenumbers k0 and k1, the expected value and the amplitude that scales its error.
struct ExpansionCase {
  int destination_m, source_m;
  double kz;
  int polarization;
  Position destination, source;
  Complex k0, k1;
  bool singular;
  Complex value;
  double amplitude;
};

#include "cw/data/cw_expansion_table.inc"

// Every check compares these texts by string equality, so the expansion must return them verbatim.
const std::string cutoff_text = "cylindrical cutoff requires a limiting formulation";
const std::string singular_text = "outgoing cylindrical waves are singular at zero";
const std::string state_text = "invalid native derivative state";

// chiral_ks has two different wavenumbers and achiral_ks equal ones; only equal ones let both
// polarizations share coupling keys (polarization 0 in the key).
const Wavenumbers chiral_ks{Complex{1.1, 0.05}, Complex{1.6, 0.02}};
const Wavenumbers achiral_ks{Complex{1.3, 0.04}, Complex{1.3, 0.04}};

// Modes of every order |m| <= mmax for each kz and polarization at each position.
CwBasis cylindrical_basis(const std::vector<double>& kzs, std::int32_t mmax, std::vector<Position> positions) {
  // Modes run by position, then kz, then m ascending, with the polarization innermost, so q = 0
  // and q = 1 of the same (position, kz, m) are adjacent. E.g. one kz, mmax 1 and two positions
  // give 2 x 3 x 2 = 12 modes.
  CwBasis b;
  b.positions = std::move(positions);
  for (std::uint64_t p = 0; p < b.positions.size(); ++p)
    for (double kz : kzs)
      for (std::int32_t m = -mmax; m <= mmax; ++m)
        for (std::uint8_t q = 0; q < 2; ++q) b.modes.push_back({p, kz, m, q});
  return b;
}

// Derivative fixture: the first destination position is near the axis of the
// first source position (the series path when regular); kz = 0 and -0 share
// a group; the lists are not in a sorted order.
CwBasis fixture_destination() {
  // 36 modes: 2 positions, 3 kz, 3 orders and 2 polarizations.
  CwBasis b;
  b.positions = {{0.15, -0.1, 0.7}, {1.4, 0.9, -0.3}};
  for (std::uint64_t p = 0; p < 2; ++p)
    for (double kz : {0.4, -0.0, -0.9})
      for (std::int32_t m : {-1, 2, 0})
        for (std::uint8_t q = 0; q < 2; ++q) b.modes.push_back({p, kz, m, q});
  return b;
}

// 24 modes. Together with the destination the axial groups are -0.9, 0, 0.4 and 1.7, and only kz
// 0.4 and the signed zeros meet across the two sides.
CwBasis fixture_source() {
  CwBasis b;
  b.positions = {{0.1, 0.05, -0.2}, {-1.1, 0.6, 0.5}};
  for (std::uint64_t p = 0; p < 2; ++p)
    for (double kz : {0.0, 0.4, 1.7})
      for (std::int32_t m : {1, -2})
        for (std::uint8_t q = 0; q < 2; ++q) b.modes.push_back({p, kz, m, q});
  return b;
}

Result<expansion::Expansion> expand(const CwBasis& d, const CwBasis& s, const Wavenumbers& ks, bool singular) {
  return expansion::expansion(d, s, ks, singular);
}

// Returns only the matrix; a failed expansion is recorded through EXPECT_TRUE with its error text.
Matrix matrix_of(const CwBasis& d, const CwBasis& s, const Wavenumbers& ks, bool singular) {
  Result<expansion::Expansion> r = expand(d, s, ks, singular);
  EXPECT_TRUE(r.ok()) << message_of(r);
  return std::move(r->value);
}

// Largest |entry| over the stored data, 0 for an empty matrix.
double max_modulus(const Matrix& m) {
  double largest = 0.0;
  for (std::size_t i = 0; i < m.size(); ++i) largest = std::fmax(largest, abs(m.data()[i]));
  return largest;
}

// Shape and raw bytes must match, so +0 against -0, or a different NaN payload, counts as a
// difference. The memcmp reads size() entries contiguously from data().
bool same_matrix_bits(const Matrix& a, const Matrix& b) {
  return a.rows() == b.rows() && a.cols() == b.cols() &&
         std::memcmp(a.data(), b.data(), a.size() * sizeof(Complex)) == 0;
}

// Byte comparison of both position gradients and the wavenumber gradient; differing lengths fail
// before memcmp runs.
bool same_gradient_bits(const ExpansionGradient& a, const ExpansionGradient& b) {
  auto bytes = [](const std::vector<Position>& v) { return v.size() * sizeof(Position); };
  return a.destination.size() == b.destination.size() && a.source.size() == b.source.size() &&
         std::memcmp(a.destination.data(), b.destination.data(), bytes(a.destination)) == 0 &&
         std::memcmp(a.source.data(), b.source.data(), bytes(a.source)) == 0 &&
         std::memcmp(a.ks.data(), b.ks.data(), sizeof a.ks) == 0;
}

// A deterministic cotangent with every entry nonzero.
Matrix cotangent_for(std::size_t rows, std::size_t cols) {
  // Entry (i, j) is sin(1 + 0.7 i + 1.3 j) + i cos(0.4 i - 0.9 j), filled column by column; e.g.
  // (0, 0) is about 0.841 + 1i.
  Matrix c = std::move(*numerics::memory::zeros(rows, cols));
  for (std::size_t j = 0; j < cols; ++j)
    for (std::size_t i = 0; i < rows; ++i)
      c(i, j) = Complex{std::sin(1.0 + 0.7 * double(i) + 1.3 * double(j)), std::cos(0.4 * double(i) - 0.9 * double(j))};
  return c;
}

// ---------------------------------------------------------------- value

TEST(CwExpansion, EntriesMatchScipyTable) {
  // Each row becomes a 1 x 1 expansion between two one-mode bases, checked within 1e-12 of the
  // row's amplitude.
  for (const ExpansionCase& c : expansion_cases) {
    const std::uint8_t p = static_cast<std::uint8_t>(c.polarization);
    const CwBasis d{{{0, c.kz, c.destination_m, p}}, {c.destination}};
    const CwBasis s{{{0, c.kz, c.source_m, p}}, {c.source}};
    const Matrix m = matrix_of(d, s, {c.k0, c.k1}, c.singular);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_LE(relative(m(0, 0), c.value, c.amplitude), 1e-12)
        << c.destination_m << " " << c.source_m << " " << c.singular << ": " << m(0, 0).re << " " << m(0, 0).im;
  }
}

TEST(CwExpansion, UnlikeAxialWavenumbersOrPolarizationsGiveZero) {
  // kz one ulp apart, or equal kz with other polarizations: no coupling.
  const double kz = 0.4;
  const double next = std::nextafter(kz, 1.0);
  const CwBasis d{{{0, kz, 1, 0}, {0, kz, 1, 1}}, {{1.0, 0.2, 0.3}}};
  const CwBasis s{{{0, next, 0, 0}, {0, kz, 0, 1}}, {{0.0, 0.0, 0.0}}};
  // Only pair (1, 1) has equal kz and polarization, so exactly one coupling is numbered for both
  // wave kinds.
  for (bool singular : {false, true}) {
    Result<expansion::Expansion> r = expand(d, s, chiral_ks, singular);
    ASSERT_TRUE(r.ok()) << message_of(r);
    EXPECT_TRUE(same_bits(r->value(0, 0), Complex{}));
    EXPECT_TRUE(same_bits(r->value(1, 0), Complex{}));
    EXPECT_TRUE(same_bits(r->value(0, 1), Complex{}));
    EXPECT_GT(abs(r->value(1, 1)), 0.0);
    EXPECT_EQ(r->residual.couplings().size(), 1u);
  }
  // No matching pair at all: zero matrix and derivatives, nothing evaluated
  // (kz = k would fail).
  const CwBasis at_cutoff{{{0, 1.0, 0, 0}}, {{0.0, 0.0, 0.0}}};
  const CwBasis other{{{0, 0.3, 0, 0}}, {{1.0, 0.0, 0.0}}};
  const Wavenumbers unit{Complex{1.0, 0.0}, Complex{1.0, 0.0}};
  // kz 1 against 0.3 never match, so the cutoff kz = k = 1 is never reached and the call succeeds.
  Result<expansion::Expansion> r = expand(at_cutoff, other, unit, true);
  ASSERT_TRUE(r.ok()) << message_of(r);
  EXPECT_TRUE(same_bits(r->value(0, 0), Complex{}));
  EXPECT_EQ(r->residual.couplings().size(), 0u);
  // Any tangent must map to the zero matrix, and any cotangent to a zero gradient sized for one
  // position on each side.
  Result<Matrix> t = r->residual.pushforward_impl(std::vector<Position>{{1.0, 2.0, 3.0}},
                                                  std::vector<Position>{{0.0, 1.0, 0.0}}, {Complex{1.0, 0.0}, {}});
  ASSERT_TRUE(t.ok()) << message_of(t);
  EXPECT_TRUE(same_bits((*t)(0, 0), Complex{}));
  const Matrix c = cotangent_for(1, 1);
  Result<ExpansionGradient> g = r->residual.pullback(c);
  ASSERT_TRUE(g.ok()) << message_of(g);
  EXPECT_TRUE(same_gradient_bits(*g, ExpansionGradient::zeros(1, 1)));
}

// E(d <- s) = E(d <- i) E(i <- s) through an intermediate basis of |m| <= 60.
TEST(CwExpansion, GrafAdditionThroughAnIntermediateBasis) {
  // The intermediate basis of |m| <= 60 truncates the addition sum. Entries with unlike kz or
  // polarization are zero, so summing over all intermediate modes adds only matching terms. Errors
  // are judged at 1e-11 against max(1, largest |direct| entry).
  const double kz = 0.3;
  const Wavenumbers ks{Complex{1.0, 0.0}, Complex{1.2, 0.0}};
  const std::vector<double> kzs{kz};
  struct Step {
    Position destination, intermediate, source;
    bool singular;  // of the second factor E(i <- s) and of the product
  };
  // k_rho |d| <= 5 on every step; singular then regular with the shorter step second.
  const Step steps[] = {
      {{1.2, -0.8, 0.5}, {0.3, 0.9, -0.4}, {-1.0, 0.2, 0.1}, false},
      {{0.9, 0.4, 0.5}, {0.2, 0.1, -0.3}, {-2.5, -1.5, 0.4}, true},
  };
  for (const Step& step : steps) {
    const CwBasis d = cylindrical_basis(kzs, 4, {step.destination});
    // 121 orders x 2 polarizations = 242 intermediate modes.
    const CwBasis i = cylindrical_basis(kzs, 60, {step.intermediate});
    const CwBasis s = cylindrical_basis(kzs, 3, {step.source});
    const Matrix direct = matrix_of(d, s, ks, step.singular);
    const Matrix first = matrix_of(d, i, ks, false);
    // The second factor takes the step's wave kind, and the first is always regular.
    const Matrix second = matrix_of(i, s, ks, step.singular);
    const double scale = std::fmax(1.0, max_modulus(direct));
    for (std::size_t col = 0; col < s.modes.size(); ++col)
      for (std::size_t row = 0; row < d.modes.size(); ++row) {
        Complex sum{};
        for (std::size_t l = 0; l < i.modes.size(); ++l) sum += first(row, l) * second(l, col);
        EXPECT_LE(relative(sum, direct(row, col), scale), 1e-11) << row << " " << col << " " << step.singular;
      }
  }
}

TEST(CwExpansion, CoincidentAndAxialPositions) {
  const CwBasis d = cylindrical_basis({0.4, -0.2}, 3, {{0.1, 0.2, 0.3}});
  const CwBasis s = d;
  // At zero displacement the regular matrix must be the exact identity with +0 imaginary parts,
  // and the singular one exactly zero.
  const Matrix regular = matrix_of(d, s, chiral_ks, false);
  const Matrix singular = matrix_of(d, s, chiral_ks, true);
  for (std::size_t j = 0; j < s.modes.size(); ++j)
    for (std::size_t i = 0; i < d.modes.size(); ++i) {
      EXPECT_EQ(regular(i, j).re, i == j ? 1.0 : 0.0) << i << " " << j;
      EXPECT_EQ(regular(i, j).im, 0.0) << i << " " << j;
      EXPECT_EQ(abs(singular(i, j)), 0.0);
    }
  CwBasis above = s;
  // Lifting the source by 1 in z leaves the destination on its axis at nonzero distance: the
  // singular wave fails with singular_text, while the regular one still succeeds.
  above.positions[0][2] += 1.0;
  EXPECT_EQ(message_of(expand(d, above, chiral_ks, true)), singular_text);
  EXPECT_TRUE(expand(d, above, chiral_ks, false).ok());
}

// ---------------------------------------------------------------- couplings

TEST(CwExpansion, CouplingsFollowPairOrderAndShareKeysInAchiralMedia) {
  // Two positions each side, orders -1..1, kz 0.5, both polarizations.
  const CwBasis d = cylindrical_basis({0.5}, 1, {{0.0, 0.0, 0.0}, {1.0, 0.0, 0.0}});
  const CwBasis s = cylindrical_basis({0.5}, 1, {{0.0, 1.0, 0.0}, {2.0, 1.0, 0.0}});
  // Wavenumbers that differ only in the sign of a zero imaginary part still count as achiral, so
  // they yield the same 20 keys.
  const Wavenumbers signed_zeros{Complex{1.0, -0.0}, Complex{1.0, 0.0}};
  const Wavenumbers unit{Complex{1.0, 0.0}, Complex{1.0, 0.0}};
  const Wavenumbers chiral{Complex{1.0, 0.0}, Complex{1.5, 0.0}};
  struct Case {
    Wavenumbers ks;
    std::size_t distinct;
  };
  // 2 x 2 position pairs x 5 order differences, times 2 polarizations when chiral.
  for (const Case& c : {Case{unit, 20}, Case{signed_zeros, 20}, Case{chiral, 40}}) {
    Result<Couplings> couplings = Couplings::create(d.modes, s.modes, c.ks);
    ASSERT_TRUE(couplings.ok());
    EXPECT_EQ(couplings->size(), c.distinct);
    // Replay the pair order: every index is that of the pair's key, and a new
    // key appears exactly when the index is the next one.
    std::size_t pair = 0;
    std::size_t next = 0;
    for (std::size_t j = 0; j < s.modes.size(); ++j)
      for (std::size_t i = 0; i < d.modes.size(); ++i) {
        if (!expansion::matching(d.modes[i], s.modes[j])) continue;
        const std::uint32_t index = couplings->indices()[pair++];
        const expansion::Coupling& entry = couplings->entries()[index];
        const bool shared = expansion::achiral(c.ks);
        EXPECT_EQ(entry.key.destination, d.modes[i].index);
        EXPECT_EQ(entry.key.source, s.modes[j].index);
        EXPECT_EQ(entry.key.order, s.modes[j].m - d.modes[i].m);
        EXPECT_EQ(entry.key.polarization, shared ? 0 : s.modes[j].polarization);
        // A new key takes the next free index and records the row and column of its first pair;
        // later pairs with that key reuse a smaller index.
        if (index == next) {
          EXPECT_EQ(entry.row, i);
          EXPECT_EQ(entry.column, j);
          ++next;
        } else {
          EXPECT_LT(index, next);
        }
      }
    EXPECT_EQ(pair, couplings->indices().size());
    EXPECT_EQ(next, c.distinct);
  }
  // Shared couplings give both polarizations the same values.
  const Matrix m = matrix_of(d, s, unit, true);
  // Stepping by 2 visits the q = 0 modes. (i + 1, j + 1) are their q = 1 twins at the same
  // position, kz and m, and the shared key gives them identical bits.
  for (std::size_t j = 0; j < s.modes.size(); j += 2)
    for (std::size_t i = 0; i < d.modes.size(); i += 2) EXPECT_TRUE(same_bits(m(i, j), m(i + 1, j + 1)));
}

// The couplings built literally: one ordered map over whole keys.
struct LiteralCouplings {
  std::vector<expansion::Coupling> entries;
  std::vector<std::uint32_t> indices;
};

// Keys hold the source kz as its bit pattern, so a -0 source kz forms keys apart from +0 even
// though the != test lets 0 and -0 match. try_emplace numbers each key on first sight in
// column-major pair order, and indices gets one entry per matching pair.
LiteralCouplings literal_couplings(const std::vector<Mode>& d, const std::vector<Mode>& s, const Wavenumbers& ks) {
  using Key = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint8_t, std::int32_t>;
  std::map<Key, std::uint32_t> index;
  LiteralCouplings out;
  for (std::size_t j = 0; j < s.size(); ++j)
    for (std::size_t i = 0; i < d.size(); ++i) {
      if (d[i].kz != s[j].kz || d[i].polarization != s[j].polarization) continue;
      const expansion::CouplingKey key{d[i].index, s[j].index, std::bit_cast<std::uint64_t>(s[j].kz),
                                       std::uint8_t(expansion::achiral(ks) ? 0 : s[j].polarization),
                                       s[j].m - d[i].m};
      const Key whole{key.destination, key.source, key.kz_bits, key.polarization, key.order};
      auto [at, inserted] = index.try_emplace(whole, std::uint32_t(out.entries.size()));
      if (inserted) out.entries.push_back({key, i, j});
      out.indices.push_back(at->second);
    }
  return out;
}

// Small layouts use a dense table of (block, order) slots, many blocks with a
// wide order range a hash table: both number the keys as the literal build.
TEST(CwExpansion, CouplingsMatchALiteralBuild) {
  // 50 one-mode positions per side. Destination orders are +-128 and source orders -128, -64, 0,
  // 64 and 128, so order differences span -256..256 over 2500 position pairs; e.g. p = 3 gives 64
  // - (-128) = 192.
  CwBasis sparse_d, sparse_s;
  for (std::uint64_t p = 0; p < 50; ++p) {
    sparse_d.positions.push_back({double(p), 0.5 * double(p % 7), 0.0});
    sparse_d.modes.push_back({p, 0.2, p % 2 == 0 ? 128 : -128, 0});
    sparse_s.positions.push_back({0.0, double(p), 1.0});
    sparse_s.modes.push_back({p, 0.2, std::int32_t(p % 5) * 64 - 128, 0});
  }
  CwBasis repeated = fixture_source();
  // Duplicating the source modes makes every key appear twice, so indices must reuse the first
  // numbers.
  repeated.modes.insert(repeated.modes.end(), repeated.modes.begin(), repeated.modes.end());
  // Enough pairs (over 2^14) to number them on the pool; 0 and -0 as kz.
  const CwBasis large = cylindrical_basis({0.0, -0.0, 0.5}, 10, {{0, 0, 0}, {1, 0, 0}, {0, 2, 0}, {1, 1, 1}});
  // The modes of one position in several runs.
  CwBasis interleaved = large;
  // Rotating by 50 moves the first 50 of position 0's 126 modes to the end, splitting that
  // position into two runs.
  std::rotate(interleaved.modes.begin(), interleaved.modes.begin() + 50, interleaved.modes.end());
  struct Case {
    CwBasis d, s;
  };
  for (const Case& c : {Case{fixture_destination(), fixture_source()}, Case{fixture_destination(), repeated},
                        Case{sparse_d, sparse_s}, Case{large, fixture_source()}, Case{large, large},
                        Case{interleaved, interleaved}})
    for (const Wavenumbers& ks : {chiral_ks, achiral_ks})
      for (std::size_t threads : {1u, 4u}) {
        // The numbering must come out the same on one thread and on four.
        ScopedRequest request(threads);
        Result<Couplings> built = Couplings::create(c.d.modes, c.s.modes, ks);
        ASSERT_TRUE(built.ok());
        const LiteralCouplings expected = literal_couplings(c.d.modes, c.s.modes, ks);
        EXPECT_TRUE(std::ranges::equal(built->indices(), expected.indices));
        ASSERT_EQ(built->size(), expected.entries.size());
        for (std::size_t h = 0; h < expected.entries.size(); ++h) {
          EXPECT_EQ(built->entries()[h].key, expected.entries[h].key) << h;
          EXPECT_EQ(built->entries()[h].row, expected.entries[h].row) << h;
          EXPECT_EQ(built->entries()[h].column, expected.entries[h].column) << h;
        }
        // Blocks: every coupling in exactly one, each block one key without the order.
        std::vector<int> seen(built->size(), 0);
        // Maps each key without its order to the block where it was first seen; a later coupling
        // of that key in another block fails the EXPECT below.
        std::map<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint8_t>, std::size_t> block_of_key;
        for (std::size_t b = 0; b < built->block_count(); ++b) {
          ASSERT_FALSE(built->block(b).empty());
          for (std::uint32_t h : built->block(b)) {
            ASSERT_LT(h, built->size());
            ++seen[h];
            const expansion::CouplingKey& key = built->entries()[h].key;
            const auto [at, inserted] =
                block_of_key.emplace(std::tuple{key.destination, key.source, key.kz_bits, key.polarization}, b);
            EXPECT_EQ(at->second, b) << h;
          }
        }
        // Across all blocks, each coupling is counted exactly once.
        EXPECT_EQ(seen, std::vector<int>(built->size(), 1));
      }
}

// The expansion numbers its couplings, evaluates them and fills the matrix
// in one go: its couplings are those of Couplings::create and its matrix the
// coupling values scattered, bit for bit, sequentially and on the pool (over
// 2^14 pairs), also when a position's modes come in several runs.
TEST(CwExpansion, ExpansionEqualsItsCouplingsScattered) {
  // 504 modes per side: 4 positions, 3 kz, 21 orders and 2 polarizations.
  const CwBasis large = cylindrical_basis({0.0, -0.0, 0.5}, 10, {{0, 0, 0}, {1, 0, 0}, {0, 2, 0}, {1, 1, 1}});
  CwBasis interleaved = large;
  std::rotate(interleaved.modes.begin(), interleaved.modes.begin() + 50, interleaved.modes.end());
  // Reversing part of the rotated list also reorders m and polarization within the moved runs.
  std::reverse(interleaved.modes.begin() + 100, interleaved.modes.begin() + 300);
  struct Case {
    CwBasis d, s;
  };
  for (const Case& c : {Case{fixture_destination(), fixture_source()}, Case{large, large},
                        Case{interleaved, large}, Case{large, interleaved}})
    for (const Wavenumbers& ks : {chiral_ks, achiral_ks})
      for (bool singular : {true, false})
        for (std::size_t threads : {1u, 4u}) {
          ScopedRequest request(threads);
          Result<expansion::Expansion> r = expand(c.d, c.s, ks, singular);
          ASSERT_TRUE(r.ok()) << message_of(r);
          const Couplings& couplings = r->residual.couplings();
          Result<Couplings> built = Couplings::create(c.d.modes, c.s.modes, ks);
          ASSERT_TRUE(built.ok());
          EXPECT_TRUE(std::ranges::equal(couplings.indices(), built->indices()));
          ASSERT_EQ(couplings.size(), built->size());
          for (std::size_t h = 0; h < couplings.size(); ++h) {
            EXPECT_EQ(couplings.entries()[h].key, built->entries()[h].key) << h;
            EXPECT_EQ(couplings.entries()[h].row, built->entries()[h].row) << h;
            EXPECT_EQ(couplings.entries()[h].column, built->entries()[h].column) << h;
          }
          ASSERT_EQ(couplings.block_count(), built->block_count());
          for (std::size_t b = 0; b < couplings.block_count(); ++b)
            EXPECT_TRUE(std::ranges::equal(couplings.block(b), built->block(b))) << b;
          // The values come from the residual alone and are scattered through matrix(); the result
          // must equal the matrix built in one go, bit for bit.
          Result<std::vector<Complex>> values = r->residual.coupling_values();
          ASSERT_TRUE(values.ok());
          EXPECT_TRUE(same_matrix_bits(r->value, *couplings.matrix(c.d.modes, c.s.modes, *values)));
        }
}

TEST(CwExpansion, AxialGroupsAreSortedWithSignedZerosMerged) {
  const std::vector<Mode> d{{0, 0.5, 0, 0}, {0, -0.0, 1, 0}, {0, -1.5, 0, 1}};
  const std::vector<Mode> s{{0, 0.0, 0, 0}, {0, 0.5, 2, 1}, {0, 2.0, 0, 0}, {0, -0.0, 0, 0}};
  // 0 and -0 appear on both sides; the groups merge them and sort ascending: -1.5, 0, 0.5, 2.0.
  const std::vector<double> groups = expansion::axial_groups(d, s);
  ASSERT_EQ(groups.size(), 4u);
  EXPECT_EQ(groups[0], -1.5);
  // EXPECT_EQ uses ==, so this passes whichever zero sign the group keeps.
  EXPECT_EQ(groups[1], 0.0);
  EXPECT_EQ(groups[2], 0.5);
  EXPECT_EQ(groups[3], 2.0);
  // Both zero signs look up group 1.
  EXPECT_EQ(expansion::axial_group(groups, 0.0), 1u);
  EXPECT_EQ(expansion::axial_group(groups, -0.0), 1u);
  EXPECT_EQ(expansion::axial_group(groups, 2.0), 3u);
}

// ---------------------------------------------------------------- texts

TEST(CwExpansion, ErrorsInCheckOrder) {
  // Each case carries several faults, and the expected text names the one checked first. An empty
  // destination basis comes before the bad source order, a position index of 7 before that order,
  // the order before the zero wavenumber, and so on.
  const CwBasis d = fixture_destination();
  const CwBasis s = fixture_source();
  CwBasis bad_mode = s;
  // 129 is one past the |m| <= 128 limit.
  bad_mode.modes[2].m = 129;
  CwBasis bad_index = s;
  bad_index.modes[1].index = 7;
  const double inf = std::numeric_limits<double>::infinity();
  // 0 - 0i counts as zero despite the signed imaginary part.
  const Wavenumbers zero_k{Complex{0.0, -0.0}, Complex{1.0, 0.0}};
  // 1e-170 squared is 1e-340, below the smallest double, so it becomes zero.
  const Wavenumbers tiny_k{Complex{1e-170, 0.0}, Complex{1.0, 0.0}};
  const Wavenumbers infinite_k{Complex{1.0, 0.0}, Complex{1.0, inf}};
  // kz = k on one coupling.
  const CwBasis at_cutoff{{{0, 1.0, 0, 0}, {0, 0.4, 0, 0}}, {{0.5, 0.0, 0.0}}};
  const Wavenumbers unit{Complex{1.0, 0.0}, Complex{1.0, 0.0}};
  struct Case {
    CwBasis d, s;
    Wavenumbers ks;
    std::string text;
  };
  const Case cases[] = {
      {CwBasis{}, bad_mode, zero_k, "basis must be nonempty with finite positions"},
      {bad_index, bad_mode, zero_k, "basis position index outside positions"},
      {d, bad_mode, zero_k, "require finite kz, |m| <= 128 and polarization 0 or 1"},
      {d, s, zero_k, "medium wavenumbers must be finite and nonzero"},
      {d, s, infinite_k, "medium wavenumbers must be finite and nonzero"},
      {d, s, tiny_k, "medium wavenumber squared underflows to zero"},
      {at_cutoff, at_cutoff, unit, cutoff_text},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(message_of(expand(c.d, c.s, c.ks, false)), c.text);
    if (c.text != cutoff_text) {
      // prepare reports the same input errors but not the cutoff, which arises only when a
      // coupling is evaluated.
      EXPECT_EQ(message_of(ExpansionResidual::prepare(c.d, c.s, c.ks, false)), c.text);
    }
  }

  Result<expansion::Expansion> r = expand(d, s, chiral_ks, true);
  ASSERT_TRUE(r.ok()) << message_of(r);
  const ExpansionResidual& record = r->residual;
  // Both bases have two positions, so tangent lists of length 2 pass and those of length 1 fail.
  const std::vector<Position> dr(2), ds(2), short_list(1);
  std::vector<Position> infinite_position(2);
  infinite_position[1][2] = inf;
  const Wavenumbers dks{};
  const Wavenumbers nan_dk{Complex{std::nan(""), 0.0}, {}};
  const std::string tangent_text = "expansion tangents must be finite and match inputs";
  EXPECT_EQ(message_of(record.pushforward_impl(short_list, ds, dks)), tangent_text);
  EXPECT_EQ(message_of(record.pushforward_impl(dr, infinite_position, dks)), tangent_text);
  EXPECT_EQ(message_of(record.pushforward_impl(dr, ds, nan_dk)), tangent_text);
  // Groups: -0.9, 0, 0.4, 1.7.
  const std::vector<double> three(3), four(4), five(5);
  std::vector<double> infinite_axial(4);
  infinite_axial[2] = -inf;
  const std::string axial_text = "axial tangents must be finite and match shared labels";
  // There are four groups, so only a four-entry axial tangent is accepted.
  EXPECT_TRUE(record.pushforward_impl(dr, ds, dks, four).ok());
  EXPECT_EQ(message_of(record.pushforward_impl(dr, ds, dks, three)), axial_text);
  EXPECT_EQ(message_of(record.pushforward_impl(dr, ds, dks, five)), axial_text);
  EXPECT_EQ(message_of(record.pushforward_impl(dr, ds, dks, infinite_axial)), axial_text);
  // The position tangents are checked first.
  EXPECT_EQ(message_of(record.pushforward_impl(short_list, ds, dks, three)), tangent_text);

  const std::string cotangent_text = "invalid cylindrical expansion cotangent";
  const Matrix wrong_rows = cotangent_for(d.modes.size() - 1, s.modes.size());
  const Matrix wrong_cols = cotangent_for(d.modes.size(), s.modes.size() + 1);
  Matrix nan_entry = cotangent_for(d.modes.size(), s.modes.size());
  nan_entry(3, 5).im = std::nan("");
  // An entry of a pair that couples nothing (kz 0.4 against 0) is checked too.
  Matrix unmatched_entry = cotangent_for(d.modes.size(), s.modes.size());
  // d mode 0 has kz 0.4 and s mode 0 has kz 0.0, so (0, 0) belongs to no coupling, yet its -inf
  // entry must still be rejected.
  ASSERT_NE(d.modes[0].kz, s.modes[0].kz);
  unmatched_entry(0, 0).re = -inf;
  for (const Matrix* c :
       std::initializer_list<const Matrix*>{&wrong_rows, &wrong_cols, &nan_entry, &unmatched_entry}) {
    EXPECT_EQ(message_of(record.pullback(*c)), cotangent_text);
    EXPECT_EQ(message_of(record.pullback_axial(*c)), cotangent_text);
  }
}

// Of several failing couplings the lowest one's error is reported, also on the pool.
TEST(CwExpansion, LowestFailingCouplingOnEveryThreadCount) {
  // Destination on the axis of source position 1 (singular at zero); a kz = k
  // source mode at position 0 fails with the cutoff.
  const CwBasis d{{{0, 1.0, 0, 0}, {0, 0.3, 0, 0}}, {{0.0, 0.0, 1.0}}};
  CwBasis axial_sources;
  axial_sources.positions = {{1.0, 0.0, 0.0}, {0.0, 0.0, 0.0}};
  for (std::int32_t m = -40; m <= 40; ++m) axial_sources.modes.push_back({1, 0.3, m, 0});
  CwBasis cutoff_first = axial_sources;
  // With the cutoff mode in column 0 the lowest failing coupling is the cutoff; appended last, the
  // singular failures come first.
  cutoff_first.modes.insert(cutoff_first.modes.begin(), Mode{0, 1.0, 0, 0});
  CwBasis cutoff_last = axial_sources;
  cutoff_last.modes.push_back(Mode{0, 1.0, 0, 0});
  const Wavenumbers unit{Complex{1.0, 0.0}, Complex{1.0, 0.0}};
  // The same with over 2^14 pairs, numbered and evaluated on the pool.
  const CwBasis wide_d = cylindrical_basis({0.3, 1.0}, 50, {{0.0, 0.0, 1.0}});
  CwBasis wide_axial_sources;
  wide_axial_sources.positions = axial_sources.positions;
  for (std::int32_t m = -50; m <= 50; ++m)
    for (std::uint8_t q = 0; q < 2; ++q) wide_axial_sources.modes.push_back({1, 0.3, m, q});
  CwBasis wide_cutoff_first = wide_axial_sources;
  wide_cutoff_first.modes.insert(wide_cutoff_first.modes.begin(), Mode{0, 1.0, 0, 0});
  CwBasis wide_cutoff_last = wide_axial_sources;
  wide_cutoff_last.modes.push_back(Mode{0, 1.0, 0, 0});
  for (std::size_t threads : {1, 4}) {
    ScopedRequest request(threads);
    EXPECT_EQ(message_of(expand(d, cutoff_first, unit, true)), cutoff_text) << threads;
    EXPECT_EQ(message_of(expand(d, cutoff_last, unit, true)), singular_text) << threads;
    EXPECT_EQ(message_of(expand(wide_d, wide_cutoff_first, unit, true)), cutoff_text) << threads;
    EXPECT_EQ(message_of(expand(wide_d, wide_cutoff_last, unit, true)), singular_text) << threads;
  }
}

// The kernels share one radial run per block: every value and jet equals the
// single translation of its coupling bit for bit, on the Hankel run, the
// per-order fallback (low orders at large arguments, order 128 overflowing
// near the axis), the series near the axis, evanescent and lossy media, and
// couplings of one block whose ks or kz differ only in the sign of a zero.
TEST(CwExpansion, CouplingKernelsEqualSingleTranslationsBitForBit) {
  // Displacements range from zero to about 68, covering both the near-axis series and large
  // arguments.
  const std::vector<Position> spread{{0.0, 0.0, 0.0}, {0.3, -0.2, 0.1}, {-2.5, 1.5, 0.4}, {40.0, -55.0, 2.0}};
  CwBasis high_orders;
  // Position 1 lies about 0.022 from position 0, near the axis for orders up to 128; position 2 is
  // far away.
  high_orders.positions = {{0.0, 0.0, 0.0}, {0.02, 0.01, 0.0}, {9.0, 4.0, 0.0}};
  for (std::uint64_t p = 0; p < 3; ++p)
    for (std::int32_t m : {-128, -127, -3, 0, 5, 128}) high_orders.modes.push_back({p, 0.25, m, 0});
  struct Case {
    CwBasis basis;
    Wavenumbers ks;
  };
  const Wavenumbers unit{Complex{1.0, 0.0}, Complex{1.0, 0.0}};
  const Wavenumbers signed_zeros{Complex{1.0, -0.0}, Complex{1.0, 0.0}};
  const Case cases[] = {
      {cylindrical_basis({0.0, -0.0, 0.5}, 6, spread), unit},
      {cylindrical_basis({0.0, -0.0, 0.5}, 6, spread), signed_zeros},
      {cylindrical_basis({0.3, 1.4}, 4, spread), chiral_ks},
      {cylindrical_basis({0.3, 1.4}, 4, spread), achiral_ks},
      {high_orders, unit},
  };
  for (const Case& c : cases)
    for (bool singular : {true, false}) {
      Result<ExpansionResidual> record = ExpansionResidual::prepare(c.basis, c.basis, c.ks, singular);
      ASSERT_TRUE(record.ok()) << message_of(record);
      const auto& entries = record->couplings().entries();
      // The reference error is that of the first entry, in numbering order, whose single
      // translation fails.
      std::optional<std::string> lowest_error;
      for (const expansion::Coupling& e : entries)
        if (Result<cartesian::CartesianTranslation> t = record->translation(e.row, e.column); !t.ok()) {
          lowest_error = message_of(t);
          break;
        }
      // Every coupling gets the weight pair (1, 0), and each returned jet must be present.
      const std::vector<expansion::SlotPair> weights(entries.size(), {Complex{1.0, 0.0}, Complex{}});
      for (std::size_t threads : {1u, 4u}) {
        ScopedRequest request(threads);
        Result<std::vector<Complex>> values = record->coupling_values();
        Result<std::vector<std::optional<cartesian::CartesianTranslation>>> jets = record->coupling_jets(weights);
        // Both bulk calls must report exactly that error on either thread count.
        if (lowest_error) {
          EXPECT_EQ(message_of(values), *lowest_error);
          EXPECT_EQ(message_of(jets), *lowest_error);
          continue;
        }
        ASSERT_TRUE(values.ok() && jets.ok()) << message_of(values);
        for (std::size_t h = 0; h < entries.size(); ++h) {
          const cartesian::CartesianTranslation t = *record->translation(entries[h].row, entries[h].column);
          ASSERT_TRUE((*jets)[h].has_value());
          EXPECT_EQ(std::memcmp(&(*values)[h], &t.value, sizeof(Complex)), 0) << h << " " << singular;
          EXPECT_EQ(std::memcmp(&*(*jets)[h], &t, sizeof t), 0) << h << " " << singular;
        }
      }
    }
}

// ---------------------------------------------------------------- derivatives

struct Tangent {
  std::vector<Position> destination, source;
  Wavenumbers ks{};
  std::vector<double> axial;  // one per group
};

// The bases and ks moved by h t; every kz of axial group g moves by h t.axial[g].
struct Inputs {
  CwBasis d, s;
  Wavenumbers ks;
};

// Groups come from the unmoved modes, and each mode looks up its group before its kz moves, so 0
// and -0 move together.
Inputs moved(const CwBasis& d, const CwBasis& s, const Wavenumbers& ks, const Tangent& t, double h) {
  const std::vector<double> groups = expansion::axial_groups(d.modes, s.modes);
  Inputs out{d, s, ks};
  auto move_basis = [&](CwBasis& b, const std::vector<Position>& dp) {
    for (std::size_t p = 0; p < b.positions.size(); ++p)
      for (int a = 0; a < 3; ++a) b.positions[p][a] += h * dp[p][a];
    if (t.axial.empty()) return;
    for (Mode& mode : b.modes) mode.kz += h * t.axial[expansion::axial_group(groups, mode.kz)];
  };
  move_basis(out.d, t.destination);
  move_basis(out.s, t.source);
  for (int q = 0; q < 2; ++q) out.ks[q] = ks[q] + t.ks[q] * h;
  return out;
}

// (M(x + h t) - M(x - h t)) / (2h).
Matrix central_difference(const CwBasis& d, const CwBasis& s, const Wavenumbers& ks, bool singular,
                          const Tangent& t, double h) {
  // The result has an error of order h^2.
  const Inputs plus = moved(d, s, ks, t, h);
  const Inputs minus = moved(d, s, ks, t, -h);
  const Matrix a = matrix_of(plus.d, plus.s, plus.ks, singular);
  const Matrix b = matrix_of(minus.d, minus.s, minus.ks, singular);
  Matrix out = std::move(*numerics::memory::zeros(a.rows(), a.cols()));
  for (std::size_t k = 0; k < out.size(); ++k) out.data()[k] = (a.data()[k] - b.data()[k]) / (2.0 * h);
  return out;
}

// Zero positions sized to each basis, zero ks and no axial part.
Tangent zero_tangent(const CwBasis& d, const CwBasis& s) {
  return {std::vector<Position>(d.positions.size()), std::vector<Position>(s.positions.size()), {}, {}};
}

Result<Matrix> pushforward(const ExpansionResidual& record, const Tangent& t) {
  // Without an axial list, the overload that leaves kz fixed is called.
  if (t.axial.empty()) return record.pushforward_impl(t.destination, t.source, t.ks);
  return record.pushforward_impl(t.destination, t.source, t.ks, std::span<const double>(t.axial));
}

// Every unit direction: each component of each position, the real and the
// imaginary step of each wavenumber, each axial group.
std::vector<Tangent> unit_tangents(const CwBasis& d, const CwBasis& s) {
  const std::size_t groups = expansion::axial_groups(d.modes, s.modes).size();
  // For the fixture this gives 6 + 6 position components, 4 wavenumber steps and 4 groups: 20
  // directions.
  std::vector<Tangent> out;
  for (std::size_t p = 0; p < d.positions.size(); ++p)
    for (int a = 0; a < 3; ++a) {
      Tangent t = zero_tangent(d, s);
      t.destination[p][a] = 1.0;
      out.push_back(t);
    }
  for (std::size_t p = 0; p < s.positions.size(); ++p)
    for (int a = 0; a < 3; ++a) {
      Tangent t = zero_tangent(d, s);
      t.source[p][a] = 1.0;
      out.push_back(t);
    }
  for (int q = 0; q < 2; ++q)
    for (const Complex step : {Complex{1.0, 0.0}, Complex{0.0, 1.0}}) {
      Tangent t = zero_tangent(d, s);
      t.ks[q] = step;
      out.push_back(t);
    }
  for (std::size_t g = 0; g < groups; ++g) {
    Tangent t = zero_tangent(d, s);
    t.axial.assign(groups, 0.0);
    t.axial[g] = 1.0;
    out.push_back(t);
  }
  return out;
}

TEST(CwExpansion, PushforwardMatchesCentralDifferences) {
  const CwBasis d = fixture_destination();
  const CwBasis s = fixture_source();
  const double h = 1e-6;
  for (const Wavenumbers& ks : {chiral_ks, achiral_ks})
    for (bool singular : {false, true}) {
      Result<expansion::Expansion> r = expand(d, s, ks, singular);
      ASSERT_TRUE(r.ok()) << message_of(r);
      std::size_t direction = 0;
      for (const Tangent& t : unit_tangents(d, s)) {
        Result<Matrix> tangent = pushforward(r->residual, t);
        ASSERT_TRUE(tangent.ok()) << message_of(tangent);
        // Each direction is judged at 1e-7 relative to max(1, largest |difference|), for both
        // media and both wave kinds.
        const Matrix fd = central_difference(d, s, ks, singular, t, h);
        const double scale = std::fmax(1.0, max_modulus(fd));
        double worst = 0.0;
        for (std::size_t k = 0; k < fd.size(); ++k)
          worst = std::fmax(worst, relative(tangent->data()[k], fd.data()[k], scale));
        EXPECT_LE(worst, 1e-7) << "direction " << direction << " singular " << singular << " achiral "
                               << expansion::achiral(ks);
        ++direction;
      }
    }
}

// The matrix depends only on differences of positions, so one shift of every position must give a
// tangent that cancels to exactly 0.
TEST(CwExpansion, TranslatingEverythingTogetherChangesNothing) {
  const CwBasis d = fixture_destination();
  const CwBasis s = fixture_source();
  Result<expansion::Expansion> r = expand(d, s, chiral_ks, true);
  ASSERT_TRUE(r.ok()) << message_of(r);
  const Position shift{0.3, -1.2, 0.7};
  Tangent t = zero_tangent(d, s);
  for (Position& p : t.destination) p = shift;
  for (Position& p : t.source) p = shift;
  Result<Matrix> tangent = pushforward(r->residual, t);
  ASSERT_TRUE(tangent.ok());
  EXPECT_EQ(max_modulus(*tangent), 0.0);
}

// <c, J t> = <J^H c, t> for a mixed tangent, with and without axial parts.
TEST(CwExpansion, PullbacksAreAdjointToPushforward) {
  const CwBasis d = fixture_destination();
  const CwBasis s = fixture_source();
  // A mixed tangent with every slot nonzero.
  Tangent t = zero_tangent(d, s);
  for (std::size_t p = 0; p < 2; ++p)
    for (int a = 0; a < 3; ++a) {
      t.destination[p][a] = 0.3 * double(p) - 0.2 * double(a) + 0.1;
      t.source[p][a] = std::cos(1.0 + double(3 * p + a));
    }
  t.ks = {Complex{0.4, -0.7}, Complex{-1.1, 0.25}};
  // One entry per group: -0.9, 0, 0.4 and 1.7.
  t.axial = {0.6, -0.3, 1.2, 0.9};
  const Matrix c = cotangent_for(d.modes.size(), s.modes.size());
  for (const Wavenumbers& ks : {chiral_ks, achiral_ks})
    for (bool singular : {false, true}) {
      Result<expansion::Expansion> r = expand(d, s, ks, singular);
      ASSERT_TRUE(r.ok()) << message_of(r);
      Result<Matrix> jt = pushforward(r->residual, t);
      ASSERT_TRUE(jt.ok());
      // lhs is Re sum conj(c) (J t); scale, the sum of |terms|, sets the 1e-12 tolerance so that
      // cancellation in the sum is allowed for.
      double lhs = 0.0;
      double scale = 0.0;
      for (std::size_t k = 0; k < c.size(); ++k) {
        const Complex term = conj(c.data()[k]) * jt->data()[k];
        lhs += term.re;
        scale += abs(term);
      }
      Result<AxialGradient> g = r->residual.pullback_axial(c);
      ASSERT_TRUE(g.ok()) << message_of(g);
      double rhs = 0.0;
      for (std::size_t p = 0; p < 2; ++p)
        for (int a = 0; a < 3; ++a)
          rhs += g->gradient.destination[p][a] * t.destination[p][a] + g->gradient.source[p][a] * t.source[p][a];
      // Wavenumber gradients pair with their tangents as Re(conj(g) t); positions and axial parts
      // pair as real products.
      for (int q = 0; q < 2; ++q) rhs += (conj(g->gradient.ks[q]) * t.ks[q]).re;
      ASSERT_EQ(g->axial.size(), t.axial.size());
      for (std::size_t a = 0; a < t.axial.size(); ++a) rhs += g->axial[a] * t.axial[a];
      EXPECT_LE(std::fabs(lhs - rhs), 1e-12 * scale) << singular << " " << expansion::achiral(ks);
      // pullback is pullback_axial without the axial part, for a row-major
      // (strided) cotangent too.
      std::vector<Complex> row_major(c.size());
      // row_major[i * cols + j] holds c(i, j), and the view's strides cols and 1 read it back as
      // the same matrix.
      for (std::size_t j = 0; j < c.cols(); ++j)
        for (std::size_t i = 0; i < c.rows(); ++i) row_major[i * c.cols() + j] = c(i, j);
      const ConstMatrixView strided{row_major.data(), c.rows(), c.cols(), std::ptrdiff_t(c.cols()), 1};
      Result<ExpansionGradient> plain = r->residual.pullback(strided);
      ASSERT_TRUE(plain.ok());
      // Same bits: the position and wavenumber parts must depend neither on the cotangent's layout
      // nor on the axial extra.
      EXPECT_TRUE(same_gradient_bits(*plain, g->gradient));
    }
}

TEST(CwExpansion, ZeroCotangentWeightsAreNeverEvaluated) {
  // Source mode 0 meets the destination at kz = k = 1 (the cutoff).
  const CwBasis d{{{0, 1.0, 0, 0}, {0, 0.4, 1, 0}}, {{0.5, 0.2, 0.0}}};
  const CwBasis s{{{0, 1.0, 0, 0}, {0, 0.4, -1, 0}}, {{0.0, 0.0, 0.0}}};
  const Wavenumbers unit{Complex{1.0, 0.0}, Complex{1.0, 0.0}};
  ASSERT_EQ(message_of(expand(d, s, unit, false)), cutoff_text);
  // prepare succeeds because the cutoff arises only when that coupling is evaluated.
  Result<ExpansionResidual> record = ExpansionResidual::prepare(d, s, unit, false);
  ASSERT_TRUE(record.ok());
  // An all-zero cotangent needs no coupling, so nothing fails and the gradient is zero.
  Matrix c = std::move(*numerics::memory::zeros(2, 2));
  Result<AxialGradient> none = record->pullback_axial(c);
  ASSERT_TRUE(none.ok()) << message_of(none);
  EXPECT_TRUE(same_gradient_bits(none->gradient, ExpansionGradient::zeros(1, 1)));
  // Weight on the working coupling only; then a single nonzero part on the
  // failing one still evaluates it.
  c(1, 1) = Complex{0.5, -0.2};
  c(0, 1) = Complex{3.0, 4.0};  // unlike kz: uses no coupling
  Result<AxialGradient> one = record->pullback_axial(c);
  ASSERT_TRUE(one.ok()) << message_of(one);
  EXPECT_NE(one->gradient.destination[0][0], 0.0);
  // A signed zero still counts as zero weight.
  c(0, 0) = Complex{0.0, -0.0};
  EXPECT_TRUE(record->pullback(c).ok());
  // Any nonzero part, even 1e-300 i, puts weight on the cutoff coupling, and its error comes back.
  c(0, 0) = Complex{0.0, 1e-300};
  EXPECT_EQ(message_of(record->pullback(c)), cutoff_text);
}

// 63 couplings run on the calling thread, 64 on the pool: equal bits on 1 and 4 threads.
TEST(CwExpansion, ResultsDoNotDependOnThreads) {
  // count source modes with orders -31..count - 32, all at kz 0.3.
  for (std::int32_t count : {63, 64}) {
    const CwBasis d{{{0, 0.3, 0, 0}, {0, 0.3, 0, 1}}, {{0.4, -0.3, 0.2}}};
    CwBasis s;
    s.positions = {{-0.5, 0.6, -0.1}};
    // m & 1 picks the polarization, so each source mode matches exactly one destination mode and
    // every order gives a distinct key: count couplings in all. E.g. m = -31 gives polarization 1.
    for (std::int32_t m = -31; m < count - 31; ++m) s.modes.push_back({0, 0.3, m, std::uint8_t(m & 1)});
    Tangent t = zero_tangent(d, s);
    t.destination[0] = {0.3, 0.1, -0.4};
    t.source[0] = {-0.2, 0.5, 0.6};
    t.ks = {Complex{0.1, 0.2}, Complex{-0.3, 0.4}};
    // The only axial group is kz 0.3, so there is one axial entry.
    t.axial = {0.7};
    const Matrix c = cotangent_for(d.modes.size(), s.modes.size());
    struct Run {
      Matrix value, tangent;
      AxialGradient gradient;
    };
    auto run = [&](std::size_t threads) {
      ScopedRequest request(threads);
      Result<expansion::Expansion> r = expand(d, s, achiral_ks, true);
      EXPECT_TRUE(r.ok());
      EXPECT_EQ(r->residual.couplings().size(), std::size_t(count));
      return Run{std::move(r->value), std::move(*pushforward(r->residual, t)), *r->residual.pullback_axial(c)};
    };
    const Run one = run(1);
    const Run four = run(4);
    EXPECT_TRUE(same_matrix_bits(one.value, four.value)) << count;
    EXPECT_TRUE(same_matrix_bits(one.tangent, four.tangent)) << count;
    EXPECT_TRUE(same_gradient_bits(one.gradient.gradient, four.gradient.gradient)) << count;
    // There is only one axial entry, so comparing one double covers it.
    EXPECT_EQ(std::memcmp(one.gradient.axial.data(), four.gradient.axial.data(), sizeof(double)), 0) << count;
  }
}

// Over 2^14 pairs the pullback runs whole on the pool: same bits as on one thread.
TEST(CwExpansion, PoolSizedPullbackDoesNotDependOnThreads) {
  // 252 modes per side, 63504 pairs.
  const CwBasis large = cylindrical_basis({0.0, 0.5}, 10, {{0, 0, 0}, {1, 0, 0}, {0, 2, 0.5}});
  const Matrix c = cotangent_for(large.modes.size(), large.modes.size());
  ASSERT_GE(large.modes.size() * large.modes.size(), std::size_t{1} << 14);
  auto run = [&](std::size_t threads) {
    ScopedRequest request(threads);
    Result<expansion::Expansion> r = expand(large, large, chiral_ks, true);
    EXPECT_TRUE(r.ok());
    return *r->residual.pullback_axial(c);
  };
  const AxialGradient one = run(1);
  const AxialGradient four = run(4);
  EXPECT_TRUE(same_gradient_bits(one.gradient, four.gradient));
  ASSERT_EQ(one.axial.size(), four.axial.size());
  EXPECT_EQ(std::memcmp(one.axial.data(), four.axial.data(), one.axial.size() * sizeof(double)), 0);
}

// ---------------------------------------------------------------- state

TEST(CwExpansion, StateRoundTripIsByteExact) {
  const CwBasis d = fixture_destination();
  const CwBasis s = fixture_source();
  for (bool singular : {false, true}) {
    Result<expansion::Expansion> r = expand(d, s, chiral_ks, singular);
    ASSERT_TRUE(r.ok());
    Result<saved::Bytes> state = r->residual.save_state();
    ASSERT_TRUE(state.ok());
    // Worked: 36 + 24 modes and 2 + 2 positions give 65 + 21 x 60 + 24 x 4 = 1421 bytes.
    const std::uint64_t expected = 65 + 21 * (d.modes.size() + s.modes.size()) + 24 * (2 + 2);
    EXPECT_EQ(state->size(), expected);
    EXPECT_EQ(*ExpansionResidual::state_size(d.modes.size(), 2, s.modes.size(), 2), expected);
    // write_state appends.
    saved::Bytes appended{0xAB};
    r->residual.write_state(appended);
    EXPECT_EQ(appended.size(), expected + 1);
    EXPECT_EQ(std::memcmp(appended.data() + 1, state->data(), state->size()), 0);

    Result<ExpansionResidual> back = ExpansionResidual::from_state(*state);
    ASSERT_TRUE(back.ok()) << message_of(back);
    EXPECT_EQ(*back->save_state(), *state);
    EXPECT_EQ(back->couplings().indices(), r->residual.couplings().indices());
    Result<std::vector<Complex>> values = back->coupling_values();
    ASSERT_TRUE(values.ok());
    // The restored record re-evaluates its couplings, and scattering them must give the original
    // matrix bits.
    const Matrix again = std::move(*back->couplings().matrix(d.modes, s.modes, *values));
    EXPECT_TRUE(same_matrix_bits(again, r->value));
  }
  // 2^62 modes at 21 bytes each overflow the 64-bit size, which is reported as an invalid state.
  EXPECT_EQ(message_of(ExpansionResidual::state_size(std::uint64_t{1} << 62, 0, 0, 0)), state_text);
}

TEST(CwExpansion, MalformedStates) {
  const CwBasis one{{{0, 0.25, 3, 1}}, {{0.5, -0.5, 1.0}}};
  const CwBasis other{{{0, 0.25, -2, 1}}, {{0.0, 0.0, 0.0}}};
  Result<expansion::Expansion> r = expand(one, other, chiral_ks, true);
  ASSERT_TRUE(r.ok());
  const saved::Bytes state = *r->residual.save_state();
  // 1 + 1 modes and 1 + 1 positions: 65 + 21 x 2 + 24 x 2 = 155.
  ASSERT_EQ(state.size(), 155u);
  // Byte offsets: destination modes at 8 (m at 8 + 16), source body at 61,
  // ks at 122, the radial byte at 154.
  constexpr std::size_t destination_m = 8 + 16;
  constexpr std::size_t ks_at = 122;
  constexpr std::size_t radial_at = 154;
  // A copy of the saved bytes with n bytes overwritten at offset at.
  auto with = [&](std::size_t at, const void* bytes, std::size_t n) {
    saved::Bytes b = state;
    std::memcpy(b.data() + at, bytes, n);
    return b;
  };
  const std::int32_t m129 = 129;
  const std::uint8_t two = 2;
  const double zero = 0.0;
  const double inf = std::numeric_limits<double>::infinity();
  // An invalid order plus one extra byte: the length check rejects it before the modes are read.
  saved::Bytes bad_m_longer = with(destination_m, &m129, 4);
  bad_m_longer.push_back(0);
  saved::Bytes shorter(state.begin(), state.end() - 1);
  // Only the low byte of 129 is written.
  shorter[destination_m] = 129;
  struct Case {
    saved::Bytes bytes;
    std::string text;
  };
  const std::string k_text = "medium wavenumbers must be finite and nonzero";
  std::vector<Case> cases{
      {bad_m_longer, state_text},  // one byte more, rejected before the basis
      {shorter, state_text},       // one byte less
      {with(radial_at, &two, 1), state_text},
      {with(destination_m, &m129, 4), "require finite kz, |m| <= 128 and polarization 0 or 1"},
      {saved::Bytes{}, state_text},
  };
  // Zeroes both 8-byte parts of the first wavenumber.
  saved::Bytes zero_k = with(ks_at, &zero, 8);
  std::memcpy(zero_k.data() + ks_at + 8, &zero, 8);
  cases.push_back({zero_k, k_text});
  // ks_at + 24 is the imaginary part of the second wavenumber.
  cases.push_back({with(ks_at + 24, &inf, 8), k_text});
  for (const Case& c : cases) EXPECT_EQ(message_of(ExpansionResidual::from_state(c.bytes)), c.text);
  // Radial bytes 0 and 1 are accepted and restore a regular and a singular record.
  for (std::uint8_t radial : {0, 1}) {
    Result<ExpansionResidual> back = ExpansionResidual::from_state(with(radial_at, &radial, 1));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->singular(), radial == 1);
  }
}

}  // namespace
}  // namespace quorix_core::cw::testing
