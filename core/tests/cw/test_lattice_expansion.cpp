// The cylindrical lattice expansion: values against the direct lattice sum of
// plain outgoing expansions, the edge cases of the coupling geometry, texts,
// derivatives (central differences, the adjoint identity), thread
// independence and the saved state.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "cw/expansion.hpp"
#include "cw/lattice_expansion.hpp"
#include "cw_test_util.hpp"
#include "lattice/evaluate.hpp"
#include "saved.hpp"
#include "threads/support.hpp"

namespace quorix_core::cw::testing {
namespace {

using basis::CwBasis;
using basis::LatticeExpansionGradient;
using basis::Position;
using basis::Wavenumbers;
using expansion::LatticeAxialGradient;
using expansion::LatticeExpansionResidual;
using lattice::cell::BlochLattice;
using numerics::memory::Matrix;
using quorix_core::testing::ScopedRequest;

// Each refusal text is compared whole through message_of. The state text covers both malformed
// saved bytes and sizes whose byte count would overflow.
const std::string state_text = "invalid native derivative state";
// Checked on the medium wavenumbers before any lattice sum. ErrorsInCheckOrder triggers it with
// zero_k and with infinite_k.
const std::string wavenumber_text = "medium wavenumbers must be finite and nonzero";
// Reported for a three-dimensional lattice and for an order difference of 129, which is 128 -
// (-1).
const std::string degree_text = "invalid lattice wave degree or dimension";
// Comes from the lattice sum. It is reached when k_rho is zero although k passed the medium check,
// either because kz = k or because k^2 underflows.
const std::string sum_wavenumber_text = "lattice wavenumber must be finite and nonzero; shift and eta must be finite";

// Lossy media: Im k_rho >= 0.8 for every kz used below, so that direct sums
// over |n_i| <= 60 converge far below the tolerances.
const Wavenumbers chiral_ks{Complex{1.2, 0.9}, Complex{1.5, 1.1}};
// Equal wavenumbers on both polarizations, the achiral case; chiral_ks has unequal ones, and most
// tests run both.
const Wavenumbers achiral_ks{Complex{1.3, 0.85}, Complex{1.3, 0.85}};

// A lattice from d rows and a Bloch vector of d reals.
struct LatticeInput {
  // The d lattice vectors, each with d components. d is 1 for chain and 2 for oblique, and 3 only
  // in the refusal cases.
  std::vector<std::vector<double>> rows;
  // The Bloch vector, one real per lattice dimension. direct_sum uses it for the phase e^(i kpar .
  // R).
  std::vector<double> kpar;

  // Counts lattice vectors only; whether a row is ragged is left for BlochLattice::create to
  // judge.
  std::size_t dim() const { return rows.size(); }
  // Builds a fresh BlochLattice on each call, so a point moved by `moved` gets a lattice from its
  // perturbed rows and kpar. A creation failure is reported with its message.
  BlochLattice bloch() const {
    Result<BlochLattice> b = BlochLattice::create(rows, kpar);
    EXPECT_TRUE(b.ok()) << message_of(b);
    return *b;
  }
};

// One-dimensional: period 1.3 along x, Bloch number 0.4.
const LatticeInput chain{{{1.3}}, {0.4}};
// Two-dimensional, with non-orthogonal vectors (1.1, 0.2) and (-0.3, 0.9).
const LatticeInput oblique{{{1.1, 0.2}, {-0.3, 0.9}}, {0.3, -0.5}};

// Every order |m| <= mmax for each kz and both polarizations at each position.
CwBasis cylindrical_basis(const std::vector<double>& kzs, std::int32_t mmax, std::vector<Position> positions) {
  CwBasis b;
  b.positions = std::move(positions);
  for (std::uint64_t p = 0; p < b.positions.size(); ++p)
    for (double kz : kzs)
      for (std::int32_t m = -mmax; m <= mmax; ++m)
        for (std::uint8_t q = 0; q < 2; ++q) b.modes.push_back({p, kz, m, q});
  return b;
}

// Derivative fixture: kz = 0 and -0 share a group, kz = 1.1 couples to
// nothing; the lists are in no sorted order.
CwBasis fixture_destination() {
  // 2 positions x 3 kz x 2 orders x 2 polarizations give 24 modes. The kz -0.3 rows meet no source
  // kz.
  CwBasis b;
  b.positions = {{0.15, -0.1, 0.7}, {0.9, 0.4, -0.3}};
  for (std::uint64_t p = 0; p < 2; ++p)
    for (double kz : {0.4, -0.0, -0.3})
      for (std::int32_t m : {-1, 2})
        for (std::uint8_t q = 0; q < 2; ++q) b.modes.push_back({p, kz, m, q});
  return b;
}

// 2 x 3 x 3 x 2 give 36 modes, with m listed as 1, -2, 0. Together with the destination this makes
// four axial groups: -0.3, 0, 0.4 and 1.1.
CwBasis fixture_source() {
  CwBasis b;
  b.positions = {{0.55, -0.3, -0.2}, {-0.4, 0.35, 0.5}};
  for (std::uint64_t p = 0; p < 2; ++p)
    for (double kz : {0.0, 0.4, 1.1})
      for (std::int32_t m : {1, -2, 0})
        for (std::uint8_t q = 0; q < 2; ++q) b.modes.push_back({p, kz, m, q});
  return b;
}

// The default eta of zero leaves the split to the expansion;
// AnExplicitSplitGivesTheAutomaticSplitsMatrix compares it with eta = 0.8.
Result<expansion::LatticeExpansion> expand(const CwBasis& d, const CwBasis& s, const Wavenumbers& ks,
                                           const BlochLattice& lattice, Complex eta = {}) {
  return expansion::lattice_expansion(d, s, ks, lattice, eta);
}

// On failure it returns a zero matrix of the expected shape, so the comparison that follows still
// runs after the recorded failure.
Matrix matrix_of(const CwBasis& d, const CwBasis& s, const Wavenumbers& ks, const BlochLattice& lattice,
                 Complex eta = {}) {
  Result<expansion::LatticeExpansion> r = expand(d, s, ks, lattice, eta);
  EXPECT_TRUE(r.ok()) << message_of(r);
  if (!r.ok()) return std::move(*numerics::memory::zeros(d.modes.size(), s.modes.size()));
  return std::move(r->value);
}

// Returns 0 for an empty matrix.
double max_modulus(const Matrix& m) {
  double largest = 0.0;
  for (std::size_t i = 0; i < m.size(); ++i) largest = std::fmax(largest, abs(m.data()[i]));
  return largest;
}

// max |a - b| / max(1, max |b|).
double matrix_error(const Matrix& a, const Matrix& b) {
  // The scale is at least 1, so a near-zero expected matrix is not measured against a tiny scale.
  const double scale = std::fmax(1.0, max_modulus(b));
  double worst = 0.0;
  for (std::size_t k = 0; k < b.size(); ++k) worst = std::fmax(worst, relative(a.data()[k], b.data()[k], scale));
  return worst;
}

// Bitwise, so -0 and +0 differ. The shapes are compared first, so memcmp never reads past the
// smaller matrix.
bool same_matrix_bits(const Matrix& a, const Matrix& b) {
  return a.rows() == b.rows() && a.cols() == b.cols() &&
         std::memcmp(a.data(), b.data(), a.size() * sizeof(Complex)) == 0;
}

template <class T>
bool same_vector_bits(const std::vector<T>& a, const std::vector<T>& b) {
  // The size check keeps memcmp inside both buffers.
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

// Compares every field, the dimension included; ks is compared as the raw bytes of its fixed-size
// array.
bool same_gradient_bits(const LatticeExpansionGradient& a, const LatticeExpansionGradient& b) {
  return same_vector_bits(a.destination, b.destination) && same_vector_bits(a.source, b.source) &&
         std::memcmp(a.ks.data(), b.ks.data(), sizeof a.ks) == 0 && same_vector_bits(a.bloch, b.bloch) &&
         same_vector_bits(a.lattice, b.lattice) && a.dimension == b.dimension;
}

// A deterministic cotangent with every entry nonzero.
Matrix cotangent_for(std::size_t rows, std::size_t cols) {
  Matrix c = std::move(*numerics::memory::zeros(rows, cols));
  for (std::size_t j = 0; j < cols; ++j)
    for (std::size_t i = 0; i < rows; ++i)
      c(i, j) = Complex{std::sin(1.0 + 0.7 * double(i) + 1.3 * double(j)), std::cos(0.4 * double(i) - 0.9 * double(j))};
  return c;
}

// ---------------------------------------------------------------- value

// The modes of `b` at position p, moved to index 0 of a one-position basis
// at `at`; `rows` receives their indices in b.
CwBasis restricted(const CwBasis& b, std::uint64_t p, const Position& at, std::vector<std::size_t>& rows) {
  // The single position gets index 0, so each kept mode is re-indexed to it.
  CwBasis out;
  out.positions = {at};
  // Cleared rather than appended to, because direct_sum reuses the same index vectors for each
  // pair and each R.
  rows.clear();
  for (std::size_t i = 0; i < b.modes.size(); ++i) {
    if (b.modes[i].index != p) continue;
    Mode mode = b.modes[i];
    mode.index = 0;
    out.modes.push_back(mode);
    rows.push_back(i);
  }
  return out;
}

// sum_R e^(i kpar . R) E(d <- s moved by R) over |n_i| <= 60 with the plain
// outgoing expansion E, one position pair at a time, leaving out the terms
// whose moved source lies on the destination's axis.
Matrix direct_sum(const CwBasis& d, const CwBasis& s, const Wavenumbers& ks, const LatticeInput& lattice) {
  // 121 values per axis: 121 terms per position pair for chain and 14,641 for oblique.
  constexpr int reach = 60;
  Matrix out = std::move(*numerics::memory::zeros(d.modes.size(), s.modes.size()));
  const std::size_t dim = lattice.dim();
  std::vector<std::size_t> rows, cols;
  for (std::uint64_t pd = 0; pd < d.positions.size(); ++pd)
    for (std::uint64_t ps = 0; ps < s.positions.size(); ++ps) {
      // Depends only on pd, so it is built once per pair, outside the lattice loops.
      const CwBasis to = restricted(d, pd, d.positions[pd], rows);
      for (int n0 = -reach; n0 <= reach; ++n0)
        for (int n1 = -reach; n1 <= (dim == 2 ? reach : -reach); ++n1) {
          // Components past the lattice dimension stay zero, so chain moves sources along x only
          // and neither lattice moves z.
          Position R{};
          for (int c = 0; c < int(dim); ++c)
            R[c] = double(n0) * lattice.rows[0][c] + (dim == 2 ? double(n1) * lattice.rows[1][c] : 0.0);
          Position moved = s.positions[ps];
          for (int c = 0; c < 3; ++c) moved[c] += R[c];
          // Exact equality of x and y marks a moved source on the destination's axis, which the
          // plain expansion refuses. Here that is only R = 0 for source 0 against destination 0.
          if (moved[0] == d.positions[pd][0] && moved[1] == d.positions[pd][1]) continue;
          // Rebuilt for every R, because the moved position is the one position of the restricted
          // basis.
          const CwBasis from = restricted(s, ps, moved, cols);
          Result<expansion::Expansion> term = expansion::expansion(to, from, ks, true);
          // A failing term is recorded and skipped, so the remaining terms still accumulate.
          EXPECT_TRUE(term.ok()) << message_of(term);
          if (!term.ok()) continue;
          double kpar_dot_r = 0.0;
          for (int c = 0; c < int(dim); ++c) kpar_dot_r += lattice.kpar[c] * R[c];
          // A unit-modulus phase. kpar . R sums only over the lattice's own components.
          const Complex bloch_phase = numerics::from_polar(1.0, kpar_dot_r);
          // Scatters the small term matrix back to the original row and column indices, so the
          // mode order of d and s is kept.
          for (std::size_t j = 0; j < cols.size(); ++j)
            for (std::size_t i = 0; i < rows.size(); ++i) out(rows[i], cols[j]) += bloch_phase * term->value(i, j);
        }
    }
  return out;
}

TEST(CwLatticeExpansion, MatchesTheDirectSumOfPlainExpansions) {
  // 40 destination modes (|m| <= 2) against 24 source modes (|m| <= 1), with the two kz listed in
  // opposite order on the two sides.
  const CwBasis d = cylindrical_basis({0.0, 0.3}, 2, {{0.15, -0.1, 0.7}, {0.9, 0.4, -0.3}});
  // Source 0 on the axis of destination 0: the R = 0 term of that pair drops.
  const CwBasis s = cylindrical_basis({0.3, 0.0}, 1, {{0.15, -0.1, -0.2}, {-0.4, 0.35, 0.5}});
  // Four comparisons; for oblique each one sums up to 4 x 14,641 plain expansions.
  for (const LatticeInput* lattice : {&chain, &oblique})
    for (const Wavenumbers& ks : {chiral_ks, achiral_ks}) {
      const Matrix m = matrix_of(d, s, ks, lattice->bloch());
      const Matrix expected = direct_sum(d, s, ks, *lattice);
      EXPECT_LE(matrix_error(m, expected), 1e-9) << "dimension " << lattice->dim() << " achiral "
                                                 << expansion::achiral(ks);
      // Unlike kz or polarization: zero.
      for (std::size_t j = 0; j < s.modes.size(); ++j)
        for (std::size_t i = 0; i < d.modes.size(); ++i)
          if (!expansion::matching(d.modes[i], s.modes[j])) EXPECT_TRUE(same_bits(m(i, j), Complex{}));
    }
}

// With kz = 0 at equal z the phase is 1: the entry is the lattice sum of
// order m_s - m_d shifted by source - destination at k_rho = k.
TEST(CwLatticeExpansion, ZeroAxialWavenumberAtEqualHeightIsTheSumItself) {
  const BlochLattice lattice = oblique.bloch();
  // Two single-mode bases: m = -1 at (0.2, 0.3, 0.4) and m = 2 at (-0.5, 0.1, 0.4). Both have kz
  // 0, polarization 0 and equal z.
  const CwBasis d{{{0, 0.0, -1, 0}}, {{0.2, 0.3, 0.4}}};
  const CwBasis s{{{0, 0.0, 2, 0}}, {{-0.5, 0.1, 0.4}}};
  const Matrix m = matrix_of(d, s, chiral_ks, lattice);
  // The shift is source - destination = (-0.7, -0.2, 0) and the order difference is 2 - (-1) = 3.
  // Polarization 0 takes chiral_ks[0].
  Result<lattice::Jet<1>> sum = lattice::evaluate(lattice::WaveLabels{1, 3, 0}, lattice, {-0.7, -0.2, 0.0},
                                                  lattice::SumPart::whole, 0, chiral_ks[0], {});
  ASSERT_TRUE(sum.ok()) << message_of(sum);
  EXPECT_LE(relative(m(0, 0), sum->value, abs(sum->value)), 1e-14);
}

TEST(CwLatticeExpansion, AnExplicitSplitGivesTheAutomaticSplitsMatrix) {
  const CwBasis d = fixture_destination();
  const CwBasis s = fixture_source();
  for (const LatticeInput* lattice : {&chain, &oblique}) {
    const Matrix automatic = matrix_of(d, s, chiral_ks, lattice->bloch());
    // eta 0.8 on the real axis. Agreement within 1e-10 shows that the choice of split barely moves
    // the matrix.
    const Matrix explicit_split = matrix_of(d, s, chiral_ks, lattice->bloch(), Complex{0.8, 0.0});
    EXPECT_LE(matrix_error(explicit_split, automatic), 1e-10) << lattice->dim();
  }
}

// No matching pair: a zero matrix and zero derivatives without any sum (a
// three-dimensional lattice and an infinite split would fail one), and a
// saved state that restores.
TEST(CwLatticeExpansion, BasesWithoutAMatchingPairEvaluateNoSum) {
  // kz 0.5 with polarization 0, against kz 0.5 with polarization 1 and kz 0.2 with polarization 0.
  // No pair agrees in both, so the coupling list is empty.
  const CwBasis d{{{0, 0.5, 0, 0}}, {{0.0, 0.0, 0.0}}};
  const CwBasis s{{{0, 0.5, 0, 1}, {0, 0.2, 0, 0}}, {{1.0, 0.0, 0.0}}};
  const LatticeInput cubic{{{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}}, {0.1, 0.2, 0.3}};
  const double inf = std::numeric_limits<double>::infinity();
  Result<expansion::LatticeExpansion> r = expand(d, s, chiral_ks, cubic.bloch(), Complex{inf, 0.0});
  ASSERT_TRUE(r.ok()) << message_of(r);
  EXPECT_EQ(r->residual.couplings().size(), 0u);
  EXPECT_EQ(max_modulus(r->value), 0.0);
  // Tangents shaped for dimension 3: a Bloch tangent of three entries and three rows of three.
  // With no couplings the result is still exactly zero.
  const std::vector<double> bloch{1.0, 0.0, 0.0};
  const std::vector<std::vector<double>> rows(3, std::vector<double>{0.0, 1.0, 0.0});
  Result<Matrix> t = r->residual.pushforward_impl(std::vector<Position>{{1.0, 2.0, 3.0}},
                                                  std::vector<Position>{{0.0, 1.0, 0.0}}, {Complex{1.0, 0.0}, {}},
                                                  bloch, rows);
  ASSERT_TRUE(t.ok()) << message_of(t);
  EXPECT_EQ(max_modulus(*t), 0.0);
  // A 1 x 2 cotangent, matching one destination mode and two source modes.
  Result<LatticeExpansionGradient> g = r->residual.pullback(cotangent_for(1, 2));
  ASSERT_TRUE(g.ok()) << message_of(g);
  EXPECT_TRUE(same_gradient_bits(*g, LatticeExpansionGradient::zeros(1, 1, 3)));
  Result<saved::Bytes> state = r->residual.save_state();
  ASSERT_TRUE(state.ok());
  Result<LatticeExpansionResidual> restored = LatticeExpansionResidual::from_state(*state);
  ASSERT_TRUE(restored.ok()) << message_of(restored);
  // Saving the restored record again must give the same bytes, with an empty coupling list.
  EXPECT_EQ(*restored->save_state(), *state);
}

// ---------------------------------------------------------------- texts

TEST(CwLatticeExpansion, ErrorsInCheckOrder) {
  const CwBasis d = fixture_destination();
  const CwBasis s = fixture_source();
  CwBasis bad_mode = s;
  // Pushes |m| to 129, one past the limit of 128.
  bad_mode.modes[2].m = 129;
  const double inf = std::numeric_limits<double>::infinity();
  // Both parts are zero (the imaginary one negative zero), so ks[0] is zero.
  const Wavenumbers zero_k{Complex{0.0, -0.0}, Complex{1.0, 0.0}};
  // Only the imaginary part is infinite, and the finiteness check still catches it.
  const Wavenumbers infinite_k{Complex{1.0, 0.0}, Complex{1.0, inf}};
  const Wavenumbers unit{Complex{1.0, 0.0}, Complex{1.0, 0.0}};
  // k^2 underflows: k_rho = 0 reaches the sum, which refuses it.
  const Wavenumbers tiny{Complex{1e-170, 0.0}, Complex{1e-170, 0.0}};
  // Two one-mode bases at kz 0, offset by (0.3, 0.1), so only k itself decides k_rho.
  const CwBasis one{{{0, 0.0, 0, 0}}, {{0.0, 0.0, 0.0}}};
  const CwBasis moved_one{{{0, 0.0, 0, 0}}, {{0.3, 0.1, 0.0}}};
  // kz = k: k_rho = 0.
  const CwBasis at_cutoff{{{0, 1.0, 0, 0}}, {{0.3, 0.1, 0.0}}};
  // Order difference 129 = 128 - (-1).
  const CwBasis low{{{0, 0.2, -1, 0}}, {{0.0, 0.0, 0.0}}};
  // Placed 0.5 along x from low, so the pair is not on one axis.
  const CwBasis high{{{0, 0.2, 128, 0}}, {{0.5, 0.0, 0.0}}};
  const LatticeInput cubic{{{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}}, {0.1, 0.2, 0.3}};
  struct Case {
    CwBasis d, s;
    Wavenumbers ks;
    const LatticeInput* lattice;
    std::string text;
  };
  // Each case breaks several checks and expects the first one, which fixes the order: bases,
  // modes, medium wavenumbers, lattice degree and dimension, then the sum's wavenumber. The first
  // case, for example, also has a bad mode, a zero k and a cubic lattice.
  const Case cases[] = {
      {CwBasis{}, bad_mode, zero_k, &cubic, "basis must be nonempty with finite positions"},
      {d, bad_mode, zero_k, &cubic, "require finite kz, |m| <= 128 and polarization 0 or 1"},
      {d, s, zero_k, &cubic, wavenumber_text},
      {d, s, infinite_k, &cubic, wavenumber_text},
      {d, s, chiral_ks, &cubic, degree_text},
      {low, high, chiral_ks, &oblique, degree_text},
      {at_cutoff, at_cutoff, unit, &chain, sum_wavenumber_text},
      {one, moved_one, tiny, &chain, sum_wavenumber_text},
  };
  for (const Case& c : cases)
    EXPECT_EQ(message_of(expand(c.d, c.s, c.ks, c.lattice->bloch())), c.text) << c.text;

  // The oblique record has dimension 2 and the fixture's four axial groups, so four axial values
  // are the valid count.
  Result<expansion::LatticeExpansion> r = expand(d, s, chiral_ks, oblique.bloch());
  ASSERT_TRUE(r.ok()) << message_of(r);
  const LatticeExpansionResidual& record = r->residual;
  // Default positions are zero; short_list has one position where two are needed.
  const std::vector<Position> dr(2), ds(2), short_list(1);
  std::vector<Position> infinite_position(2);
  infinite_position[1][2] = inf;
  const Wavenumbers dks{};
  const Wavenumbers nan_dk{Complex{std::nan(""), 0.0}, {}};
  const std::vector<double> bloch(2), short_bloch(1), infinite_bloch{0.0, inf};
  // short_rows has one row for dimension two, ragged has a second row of length one, and nan_rows
  // has a NaN entry.
  const std::vector<std::vector<double>> rows(2, std::vector<double>(2)), short_rows(1, std::vector<double>(2)),
      ragged{{0.0, 0.0}, {0.0}}, nan_rows{{0.0, 0.0}, {std::nan(""), 0.0}};
  const std::string tangent_text = "expansion tangents must be finite and match inputs";
  const std::string lattice_text = "lattice tangent must be finite and match the lattice dimension";
  const std::string axial_text = "axial tangent must be finite and match the shared wavenumbers";
  // Groups: -0.3, 0, 0.4, 1.1.
  const std::vector<double> three(3), four(4), five(5);
  std::vector<double> infinite_axial(4);
  infinite_axial[2] = -inf;
  struct TangentCase {
    const std::vector<Position>& destination;
    const std::vector<Position>& source;
    const Wavenumbers& dks;
    const std::vector<double>& bloch;
    const std::vector<std::vector<double>>& rows;
    const std::vector<double>* axial;
    std::string text;
  };
  // Ordered like the value checks: position and wavenumber tangents, then Bloch and lattice
  // tangents, then axial. The first case also has a short Bloch vector and three axial values, yet
  // it reports the tangent text.
  const TangentCase tangent_cases[] = {
      {short_list, ds, dks, short_bloch, rows, &three, tangent_text},
      {dr, infinite_position, dks, bloch, rows, nullptr, tangent_text},
      {dr, ds, nan_dk, bloch, rows, nullptr, tangent_text},
      {dr, ds, dks, short_bloch, rows, &three, lattice_text},
      {dr, ds, dks, infinite_bloch, rows, nullptr, lattice_text},
      {dr, ds, dks, bloch, short_rows, nullptr, lattice_text},
      {dr, ds, dks, bloch, ragged, nullptr, lattice_text},
      {dr, ds, dks, bloch, nan_rows, nullptr, lattice_text},
      {dr, ds, dks, bloch, rows, &three, axial_text},
      {dr, ds, dks, bloch, rows, &five, axial_text},
      {dr, ds, dks, bloch, rows, &infinite_axial, axial_text},
      {dr, ds, dks, bloch, rows, &four, "<ok>"},
  };
  for (const TangentCase& c : tangent_cases) {
    // A null pointer becomes nullopt, meaning no axial tangent, so kz is held fixed.
    const auto axial = c.axial ? std::optional<std::span<const double>>(*c.axial) : std::nullopt;
    EXPECT_EQ(message_of(record.pushforward_impl(c.destination, c.source, c.dks, c.bloch, c.rows, axial)), c.text);
  }

  const std::string cotangent_text = "invalid periodic expansion cotangent";
  // One row short and one column too many. Both pullbacks must refuse these shapes and the NaN
  // entry with one text.
  const Matrix wrong_rows = cotangent_for(d.modes.size() - 1, s.modes.size());
  const Matrix wrong_cols = cotangent_for(d.modes.size(), s.modes.size() + 1);
  Matrix nan_entry = cotangent_for(d.modes.size(), s.modes.size());
  nan_entry(3, 5).im = std::nan("");
  for (const Matrix* c : std::initializer_list<const Matrix*>{&wrong_rows, &wrong_cols, &nan_entry}) {
    EXPECT_EQ(message_of(record.pullback(*c)), cotangent_text);
    EXPECT_EQ(message_of(record.pullback_axial(*c)), cotangent_text);
  }
}

// Of several failing couplings the lowest one's error is reported, on one
// thread and on the pool; the derivatives evaluate every coupling, so a zero
// cotangent or tangent still meets kz = k.
TEST(CwLatticeExpansion, LowestFailingCouplingAndEveryCouplingEvaluated) {
  const Wavenumbers unit{Complex{1.0, 0.0}, Complex{1.0, 0.0}};
  // One position with two modes, kz 1.0 (= k, so k_rho is 0) and kz 0.3, both with m = -1 and
  // polarization 0.
  const CwBasis d{{{0, 1.0, -1, 0}, {0, 0.3, -1, 0}}, {{0.0, 0.0, 0.0}}};
  // Forty couplings at kz = 0.3 of order difference 129 (degree error), and
  // one at kz = k (wavenumber error), first or last.
  CwBasis high;
  // Forty positions 0.01 apart along x, each with one m = 128 mode at kz 0.3, paired with
  // destination row 1 at order difference 129.
  for (std::uint64_t p = 0; p < 40; ++p) {
    high.positions.push_back({0.5 + 0.01 * double(p), 0.2, 0.0});
    high.modes.push_back({p, 0.3, 128, 0});
  }
  CwBasis cutoff_first = high;
  // The cutoff mode becomes source column 0, pairing with destination row 0.
  cutoff_first.modes.insert(cutoff_first.modes.begin(), Mode{0, 1.0, 0, 0});
  CwBasis cutoff_last = high;
  // Here the cutoff coupling is (row 0, column 40) while the degree failures are (row 1, columns 0
  // to 39). The degree text is expected, so the lowest failure is decided by source column, not
  // destination row.
  cutoff_last.modes.push_back(Mode{0, 1.0, 0, 0});
  for (std::size_t threads : {1, 4}) {
    ScopedRequest request(threads);
    EXPECT_EQ(message_of(expand(d, cutoff_first, unit, chain.bloch())), sum_wavenumber_text) << threads;
    EXPECT_EQ(message_of(expand(d, cutoff_last, unit, chain.bloch())), degree_text) << threads;
  }
  // prepare accepts this pair, so the failure appears only where couplings are evaluated: in the
  // pullbacks and in the pushforward below.
  const CwBasis at_cutoff{{{0, 1.0, 0, 0}}, {{0.3, 0.1, 0.0}}};
  Result<LatticeExpansionResidual> record =
      LatticeExpansionResidual::prepare(at_cutoff, at_cutoff, unit, chain.bloch(), {});
  ASSERT_TRUE(record.ok()) << message_of(record);
  // A 1 x 1 zero cotangent; being zero does not let the pullback skip the coupling.
  const Matrix zero = std::move(*numerics::memory::zeros(1, 1));
  EXPECT_EQ(message_of(record->pullback(zero)), sum_wavenumber_text);
  EXPECT_EQ(message_of(record->pullback_axial(zero)), sum_wavenumber_text);
  const std::vector<Position> still(1);
  // The chain's Bloch tangent of one entry and its 1 x 1 lattice tangent, all zero, with zero
  // position tangents.
  EXPECT_EQ(message_of(record->pushforward_impl(still, still, {}, std::vector<double>(1),
                                                std::vector<std::vector<double>>(1, std::vector<double>(1)))),
            sum_wavenumber_text);
}

// ---------------------------------------------------------------- derivatives

struct Tangent {
  // One displacement per position, in the bases' counts.
  std::vector<Position> destination, source;
  // Complex tangents of the two medium wavenumbers; the adjoint check pairs them as Re(conj(g) t).
  Wavenumbers ks{};
  std::vector<double> bloch;
  // dim rows of dim entries, the same shape as LatticeInput::rows.
  std::vector<std::vector<double>> lattice;
  std::vector<double> axial;  // one per group, or empty
};

// An evaluation point. `moved` shifts all its parts together.
struct Point {
  CwBasis d, s;
  Wavenumbers ks;
  LatticeInput lattice;
};

// The inputs moved by h t; every kz of axial group g moves by h t.axial[g].
Point moved(const Point& x, const Tangent& t, double h) {
  // Groups come from the unmoved modes, and each mode's group is looked up before its kz changes.
  // 0 and -0 share a group and move by the same step.
  const std::vector<double> groups = expansion::axial_groups(x.d.modes, x.s.modes);
  Point out = x;
  // kz moves only when axial tangents are present, matching the pushforward overload without them.
  auto move_basis = [&](CwBasis& b, const std::vector<Position>& dp) {
    for (std::size_t p = 0; p < b.positions.size(); ++p)
      for (int a = 0; a < 3; ++a) b.positions[p][a] += h * dp[p][a];
    if (t.axial.empty()) return;
    for (Mode& mode : b.modes) mode.kz += h * t.axial[expansion::axial_group(groups, mode.kz)];
  };
  move_basis(out.d, t.destination);
  move_basis(out.s, t.source);
  // A complex step: t.ks scaled by the real h.
  for (int q = 0; q < 2; ++q) out.ks[q] = x.ks[q] + t.ks[q] * h;
  for (std::size_t i = 0; i < x.lattice.dim(); ++i) {
    out.lattice.kpar[i] += h * t.bloch[i];
    for (std::size_t j = 0; j < x.lattice.dim(); ++j) out.lattice.rows[i][j] += h * t.lattice[i][j];
  }
  return out;
}

// The fourth-order central difference of the matrix along t.
Matrix central_difference(const Point& x, const Tangent& t, double h) {
  // Each step builds its own lattice through bloch(), so Bloch and lattice tangents act through
  // BlochLattice::create.
  auto at = [&](double step) {
    const Point p = moved(x, t, step);
    return matrix_of(p.d, p.s, p.ks, p.lattice.bloch());
  };
  // Four full lattice expansions per direction, at +-h and +-2h.
  const Matrix a = at(h), b = at(-h), c = at(2.0 * h), e = at(-2.0 * h);
  Matrix out = std::move(*numerics::memory::zeros(a.rows(), a.cols()));
  for (std::size_t k = 0; k < out.size(); ++k)
    out.data()[k] = ((a.data()[k] - b.data()[k]) * 8.0 - (c.data()[k] - e.data()[k])) / (12.0 * h);
  return out;
}

Tangent zero_tangent(const Point& x) {
  const std::size_t dim = x.lattice.dim();
  // One zero displacement per position, dim Bloch entries, dim x dim lattice entries, zero ks and
  // no axial part.
  return {std::vector<Position>(x.d.positions.size()),
          std::vector<Position>(x.s.positions.size()),
          {},
          std::vector<double>(dim),
          std::vector<std::vector<double>>(dim, std::vector<double>(dim)),
          {}};
}

Result<Matrix> pushforward(const LatticeExpansionResidual& record, const Tangent& t) {
  // An empty axial part selects the overload without an axial argument, so kz is held fixed.
  if (t.axial.empty()) return record.pushforward_impl(t.destination, t.source, t.ks, t.bloch, t.lattice);
  return record.pushforward_impl(t.destination, t.source, t.ks, t.bloch, t.lattice, std::span<const double>(t.axial));
}

// Every unit direction: each component of each position, the real and the
// imaginary step of each wavenumber, each Bloch and lattice entry, each axial group.
std::vector<Tangent> unit_tangents(const Point& x) {
  const std::size_t groups = expansion::axial_groups(x.d.modes, x.s.modes).size();
  const std::size_t dim = x.lattice.dim();
  // For the fixture: 6 destination, 6 source and 4 wavenumber directions, then dim + dim^2 Bloch
  // and lattice ones, and 4 axial ones. That makes 22 for chain and 26 for oblique.
  std::vector<Tangent> out;
  for (std::size_t p = 0; p < x.d.positions.size(); ++p)
    for (int a = 0; a < 3; ++a) {
      out.push_back(zero_tangent(x));
      out.back().destination[p][a] = 1.0;
    }
  for (std::size_t p = 0; p < x.s.positions.size(); ++p)
    for (int a = 0; a < 3; ++a) {
      out.push_back(zero_tangent(x));
      out.back().source[p][a] = 1.0;
    }
  for (int q = 0; q < 2; ++q)
    for (const Complex step : {Complex{1.0, 0.0}, Complex{0.0, 1.0}}) {
      out.push_back(zero_tangent(x));
      out.back().ks[q] = step;
    }
  for (std::size_t i = 0; i < dim; ++i) {
    out.push_back(zero_tangent(x));
    out.back().bloch[i] = 1.0;
    for (std::size_t j = 0; j < dim; ++j) {
      out.push_back(zero_tangent(x));
      out.back().lattice[i][j] = 1.0;
    }
  }
  for (std::size_t g = 0; g < groups; ++g) {
    out.push_back(zero_tangent(x));
    // All groups present with a 1 in group g, because a nonempty axial tangent needs one entry per
    // group.
    out.back().axial.assign(groups, 0.0);
    out.back().axial[g] = 1.0;
  }
  return out;
}

TEST(CwLatticeExpansion, PushforwardMatchesCentralDifferences) {
  for (const LatticeInput* lattice : {&chain, &oblique})
    for (const Wavenumbers& ks : {chiral_ks, achiral_ks}) {
      const Point x{fixture_destination(), fixture_source(), ks, *lattice};
      Result<expansion::LatticeExpansion> r = expand(x.d, x.s, ks, lattice->bloch());
      ASSERT_TRUE(r.ok()) << message_of(r);
      std::size_t direction = 0;
      for (const Tangent& t : unit_tangents(x)) {
        Result<Matrix> tangent = pushforward(r->residual, t);
        ASSERT_TRUE(tangent.ok()) << message_of(tangent);
        EXPECT_LE(matrix_error(*tangent, central_difference(x, t, 1e-4)), 1e-7)
            << "direction " << direction << " dimension " << lattice->dim() << " achiral " << expansion::achiral(ks);
        ++direction;
      }
    }
}

// A mixed tangent of every input.
Tangent mixed_tangent(const Point& x) {
  Tangent t = zero_tangent(x);
  // Hard-coded two positions per side, matching the fixture.
  for (std::size_t p = 0; p < 2; ++p)
    for (int a = 0; a < 3; ++a) {
      t.destination[p][a] = 0.3 * double(p) - 0.2 * double(a) + 0.1;
      t.source[p][a] = std::cos(1.0 + double(3 * p + a));
    }
  t.ks = {Complex{0.4, -0.7}, Complex{-1.1, 0.25}};
  for (std::size_t i = 0; i < x.lattice.dim(); ++i) {
    t.bloch[i] = 0.5 - 0.8 * double(i);
    for (std::size_t j = 0; j < x.lattice.dim(); ++j) t.lattice[i][j] = std::sin(2.0 + double(3 * i + j));
  }
  // One value per axial group of the fixture: -0.3, 0, 0.4 and 1.1.
  t.axial = {0.6, -0.3, 1.2, 0.9};
  return t;
}

// <c, J t> = <J^H c, t> with and without axial parts; pullback is
// pullback_axial without them, for a row-major (strided) cotangent too.
TEST(CwLatticeExpansion, PullbacksAreAdjointToPushforward) {
  for (const LatticeInput* lattice : {&chain, &oblique})
    for (const Wavenumbers& ks : {chiral_ks, achiral_ks}) {
      const Point x{fixture_destination(), fixture_source(), ks, *lattice};
      Result<expansion::LatticeExpansion> r = expand(x.d, x.s, ks, lattice->bloch());
      ASSERT_TRUE(r.ok()) << message_of(r);
      const Matrix c = cotangent_for(x.d.modes.size(), x.s.modes.size());
      // One gradient serves both tangents; without axial parts its axial entries simply drop out
      // of rhs.
      Result<LatticeAxialGradient> g = r->residual.pullback_axial(c);
      ASSERT_TRUE(g.ok()) << message_of(g);
      const std::size_t dim = lattice->dim();
      ASSERT_EQ(g->gradient.bloch.size(), dim);
      // Stored flat with dim x dim entries and read back through lattice_at(i, j).
      ASSERT_EQ(g->gradient.lattice.size(), dim * dim);
      for (bool with_axial : {false, true}) {
        Tangent t = mixed_tangent(x);
        if (!with_axial) t.axial.clear();
        Result<Matrix> jt = pushforward(r->residual, t);
        ASSERT_TRUE(jt.ok()) << message_of(jt);
        double lhs = 0.0;
        // Sum of the term moduli, so the tolerance grows with the size of the products being
        // summed.
        double scale = 0.0;
        for (std::size_t k = 0; k < c.size(); ++k) {
          const Complex term = conj(c.data()[k]) * jt->data()[k];
          lhs += term.re;
          scale += abs(term);
        }
        double rhs = 0.0;
        for (std::size_t p = 0; p < 2; ++p)
          for (int a = 0; a < 3; ++a)
            rhs += g->gradient.destination[p][a] * t.destination[p][a] + g->gradient.source[p][a] * t.source[p][a];
        // Re(conj(g) t) is the real inner product in which a complex gradient is adjoint.
        for (int q = 0; q < 2; ++q) rhs += (conj(g->gradient.ks[q]) * t.ks[q]).re;
        for (std::size_t i = 0; i < dim; ++i) {
          rhs += g->gradient.bloch[i] * t.bloch[i];
          for (std::size_t j = 0; j < dim; ++j) rhs += g->gradient.lattice_at(i, j) * t.lattice[i][j];
        }
        for (std::size_t a = 0; a < t.axial.size(); ++a) rhs += g->axial[a] * t.axial[a];
        EXPECT_LE(std::fabs(lhs - rhs), 1e-12 * scale) << dim << " " << expansion::achiral(ks) << " " << with_axial;
      }
      std::vector<Complex> row_major(c.size());
      for (std::size_t j = 0; j < c.cols(); ++j)
        for (std::size_t i = 0; i < c.rows(); ++i) row_major[i * c.cols() + j] = c(i, j);
      const ConstMatrixView strided{row_major.data(), c.rows(), c.cols(), std::ptrdiff_t(c.cols()), 1};
      Result<LatticeExpansionGradient> plain = r->residual.pullback(strided);
      ASSERT_TRUE(plain.ok()) << message_of(plain);
      // Bitwise equality: the cotangent's layout must not change the gradient.
      EXPECT_TRUE(same_gradient_bits(*plain, g->gradient));
    }
}

// Without axial tangents kz stays put: the same bits as zero axial tangents.
// A zero cotangent gives zero cotangents.
TEST(CwLatticeExpansion, AbsentAxialTangentsAndZeroCotangents) {
  const Point x{fixture_destination(), fixture_source(), chiral_ks, oblique};
  Result<expansion::LatticeExpansion> r = expand(x.d, x.s, x.ks, oblique.bloch());
  ASSERT_TRUE(r.ok()) << message_of(r);
  Tangent t = mixed_tangent(x);
  t.axial.clear();
  Result<Matrix> without = pushforward(r->residual, t);
  // Four zeros, one per group.
  t.axial.assign(4, 0.0);
  Result<Matrix> zero_axial = pushforward(r->residual, t);
  ASSERT_TRUE(without.ok() && zero_axial.ok());
  EXPECT_TRUE(same_matrix_bits(*without, *zero_axial));
  // The tangent is nonzero, so the equality above is not between two zero matrices.
  EXPECT_GT(max_modulus(*without), 0.0);

  const Matrix zero = std::move(*numerics::memory::zeros(x.d.modes.size(), x.s.modes.size()));
  Result<LatticeAxialGradient> g = r->residual.pullback_axial(zero);
  ASSERT_TRUE(g.ok()) << message_of(g);
  EXPECT_TRUE(same_gradient_bits(g->gradient, LatticeExpansionGradient::zeros(2, 2, 2)));
  // One zero per axial group.
  EXPECT_EQ(g->axial, std::vector<double>(4, 0.0));
}

TEST(CwLatticeExpansion, ResultsDoNotDependOnTheThreadCount) {
  const Point x{fixture_destination(), fixture_source(), chiral_ks, oblique};
  const Tangent t = mixed_tangent(x);
  const Matrix c = cotangent_for(x.d.modes.size(), x.s.modes.size());
  struct Run {
    Matrix value, tangent;
    LatticeAxialGradient gradient;
  };
  auto run = [&](std::size_t threads) {
    // Value, pushforward and pullback all run under one thread request.
    ScopedRequest request(threads);
    Result<expansion::LatticeExpansion> r = expand(x.d, x.s, x.ks, oblique.bloch());
    EXPECT_TRUE(r.ok()) << message_of(r);
    Result<Matrix> jt = pushforward(r->residual, t);
    Result<LatticeAxialGradient> g = r->residual.pullback_axial(c);
    EXPECT_TRUE(jt.ok() && g.ok());
    return Run{std::move(r->value), std::move(*jt), std::move(*g)};
  };
  const Run one = run(1);
  const Run four = run(4);
  EXPECT_TRUE(same_matrix_bits(one.value, four.value));
  EXPECT_TRUE(same_matrix_bits(one.tangent, four.tangent));
  EXPECT_TRUE(same_gradient_bits(one.gradient.gradient, four.gradient.gradient));
  EXPECT_TRUE(same_vector_bits(one.gradient.axial, four.gradient.axial));
}

// ---------------------------------------------------------------- state

TEST(CwLatticeExpansion, StateSizeCountsBothBasesAndTheTail) {
  // One mode and one position per side: 16 + 21 + 24 = 61 bytes each, plus a 522-byte tail, giving
  // 644.
  EXPECT_EQ(*expansion::lattice_state::state_size(1, 1, 1, 1), 644u);
  // The arguments are destination modes, destination positions, source modes and source positions,
  // so one side is 3 x 21 + 2 x 24 and the other 5 x 21 + 1 x 24.
  EXPECT_EQ(*LatticeExpansionResidual::state_size(3, 2, 5, 1), 16 + 63 + 48 + 16 + 105 + 24 + 522u);
  // 21 times this count passes the u64 limit.
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max() / 21 + 1;
  EXPECT_EQ(message_of(expansion::lattice_state::state_size(huge, 0, 0, 0)), state_text);
  // 24 times max/24 is max - 15 and still fits, but the fixed 16 + 16 + 522 bytes push the total
  // past the limit.
  EXPECT_EQ(message_of(expansion::lattice_state::state_size(0, 0, 0, std::numeric_limits<std::uint64_t>::max() / 24)),
            state_text);
}

TEST(CwLatticeExpansion, SavedStateRoundTripsByteForByte) {
  for (const LatticeInput* lattice : {&chain, &oblique}) {
    const Point x{fixture_destination(), fixture_source(), chiral_ks, *lattice};
    // An explicit eta of 1.2 + 0.1i, saved and restored with the record.
    Result<expansion::LatticeExpansion> r = expand(x.d, x.s, x.ks, lattice->bloch(), Complex{1.2, 0.1});
    ASSERT_TRUE(r.ok()) << message_of(r);
    Result<saved::Bytes> state = r->residual.save_state();
    ASSERT_TRUE(state.ok());
    // 24 destination and 36 source modes with two positions each, as the fixture builds them.
    EXPECT_EQ(state->size(), *expansion::lattice_state::state_size(24, 2, 36, 2));
    Result<LatticeExpansionResidual> restored = LatticeExpansionResidual::from_state(*state);
    ASSERT_TRUE(restored.ok()) << message_of(restored);
    EXPECT_EQ(*restored->save_state(), *state);
    Result<std::vector<Complex>> values = restored->coupling_values();
    ASSERT_TRUE(values.ok());
    // The restored coupling values, scattered by the restored couplings, reproduce the original
    // matrix bitwise.
    Result<Matrix> again = restored->couplings().matrix(x.d.modes, x.s.modes, *values);
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(same_matrix_bits(*again, r->value));
    const Tangent t = mixed_tangent(x);
    EXPECT_TRUE(same_matrix_bits(*pushforward(*restored, t), *pushforward(r->residual, t)));
  }
}

// Overwrites 8 bytes at `at` with a double or a u64.
saved::Bytes with_f64(saved::Bytes state, std::size_t at, double v) {
  // memcpy copies host-order bytes and works at unaligned offsets such as 61. The state is passed
  // by value, so each case edits its own copy.
  std::memcpy(state.data() + at, &v, 8);
  return state;
}
saved::Bytes with_u64(saved::Bytes state, std::size_t at, std::uint64_t v) {
  std::memcpy(state.data() + at, &v, 8);
  return state;
}

TEST(CwLatticeExpansion, MalformedStatesAreRefused) {
  // One mode and one position on each side: 644 bytes; ks at 122, eta at
  // 154, the lattice record at 170 (dimension, vectors, reciprocal vectors,
  // Bloch vector, measure at 346, reduction flags at 354 and 499).
  const CwBasis d{{{0, 0.2, 1, 0}}, {{0.1, 0.2, 0.3}}};
  const CwBasis s{{{0, 0.2, -1, 0}}, {{-0.4, 0.5, 0.0}}};
  const LatticeInput cubic{{{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}}, {0.1, 0.2, 0.3}};
  // Built on the oblique lattice; cubic only supplies a foreign lattice record.
  Result<expansion::LatticeExpansion> r = expand(d, s, chiral_ks, oblique.bloch());
  ASSERT_TRUE(r.ok()) << message_of(r);
  const saved::Bytes state = *r->residual.save_state();
  // 644 = 61 + 61 bytes of bases, 32 of ks and 16 of eta up to 170, then a 474-byte lattice
  // record.
  ASSERT_EQ(state.size(), 644u);
  // The first 170 bytes are kept and a three-dimensional lattice record replaces the oblique one.
  saved::Bytes cubic_record(state.begin(), state.begin() + 170);
  cubic.bloch().write_state(cubic_record);
  const double inf = std::numeric_limits<double>::infinity();
  saved::Bytes longer = state;
  longer.push_back(0);
  const saved::Bytes shorter(state.begin(), state.end() - 1);
  const std::string geometry_text = "invalid saved lattice geometry";
  struct Case {
    saved::Bytes state;
    std::string text;
  };
  // ks[0] sits at 122 and 130, ks[1] at 138 and 146, and eta at 154 and 162. A non-finite eta is a
  // state error, while an infinite real part of ks[1] gives the wavenumber text.
  const Case cases[] = {
      {longer, state_text},
      {shorter, state_text},
      {with_u64(state, 0, 2), state_text},  // one destination mode more
      {with_u64(state, 61, 0), state_text},  // one source mode less
      {with_f64(state, 154, inf), state_text},
      {with_f64(state, 162, std::nan("")), state_text},
      {cubic_record, state_text},
      {with_u64(state, 170, 4), geometry_text},
      {with_f64(state, 346, 0.0), geometry_text},
      {with_u64(state, 354, 2), geometry_text},
      {with_f64(state, 138, inf), wavenumber_text},
  };
  // Messages are compared as whole strings.
  for (const Case& c : cases) EXPECT_EQ(message_of(LatticeExpansionResidual::from_state(c.state)), c.text);
  // ks[0] = 0: both of its parts zero.
  EXPECT_EQ(message_of(LatticeExpansionResidual::from_state(with_f64(with_f64(state, 122, 0.0), 130, 0.0))),
            wavenumber_text);
  // Unequal wavenumbers restore (no parity rule).
  Result<LatticeExpansionResidual> restored = LatticeExpansionResidual::from_state(state);
  ASSERT_TRUE(restored.ok()) << message_of(restored);
  EXPECT_FALSE(expansion::achiral(restored->ks()));
}

}  // namespace
}  // namespace quorix_core::cw::testing
