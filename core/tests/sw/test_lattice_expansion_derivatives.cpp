// Derivatives of the lattice expansion: central differences along every
// input, the adjoint identity, rigid shifts, channel selection, thread
// independence and the texts of bad tangents and cotangents.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "sw/lattice_expansion.hpp"
#include "sw/lattice_expansion_test_util.hpp"
#include "threads/support.hpp"

namespace quorix_core::sw::expansion {
namespace {

using namespace test;
using lattice::cell::Matrix3;
using lattice::cell::Vector3;

// Quiet NaN for the malformed tangents and cotangents at the end.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Every continuous input of a lattice expansion; a tangent has the same shape.
struct Inputs {
  // One position per basis entry; a tangent uses the same sizes, as zero_tangent builds them.
  std::vector<Position> destination, source;
  // One wavenumber per polarization; in the parity basis the two are kept equal.
  Wavenumbers ks{};
  // Only the first dim components enter the Bloch tangent, as pushforward below truncates.
  Vector3 kpar{};
  // Lattice vectors as rows; only the leading dim by dim block is a tangent direction.
  Matrix3 lattice{};
};

// A lattice dimension with its base point and basis flag; each test fills ks in through ks_of.
struct Setting {
  const char* name;
  std::uint64_t dim;
  Inputs at;
  bool helicity;
};

// Destination and source positions all distinct, also modulo the lattice.
Setting setting_of(std::uint64_t dim) {
  // The same four positions in every dimension; only the lattice, Bloch vector and basis change.
  Inputs in;
  in.destination = {{0.1, -0.2, 0.3}, {-0.3, 0.25, 0.05}};
  in.source = {{0.2, 0.3, -0.15}, {-0.1, -0.35, 0.2}};
  if (dim == 1) {
    // 1D: one lattice vector of length 1.3 along x, with the Bloch vector parallel to it.
    in.lattice[0][0] = 1.3;
    in.kpar = {0.6, 0, 0};
    return {"1D", 1, in, true};
  }
  if (dim == 2) {
    // 2D: an oblique lattice in the xy plane with an in-plane Bloch vector.
    in.lattice = {{{1.1, 0.15, 0}, {-0.25, 0.95, 0}}};
    in.kpar = {0.3, -0.2, 0};
    return {"2D", 2, in, true};
  }
  // 3D: a skewed full lattice in the parity basis, so both bases are exercised across the
  // dimensions.
  in.lattice = {{{1.2, 0.1, 0.0}, {0.0, 1.1, 0.2}, {0.15, 0.0, 1.3}}};
  in.kpar = {0.2, -0.3, 0.1};
  return {"3D", 3, in, false};
}

// Unequal wavenumbers for helicity; equal ones for parity, which requires them.
Wavenumbers ks_of(bool helicity) {
  return helicity ? Wavenumbers{Complex{1.7, 0.3}, Complex{2.2, 0.25}} : Wavenumbers{Complex{1.9, 0.2}, Complex{1.9, 0.2}};
}

SwBasis destination_basis(const std::vector<Position>& at) { return two_positions(2, 1, at); }
SwBasis source_basis(const std::vector<Position>& at) { return two_positions(1, 1, at); }

// Builds the lattice and the record from raw inputs; EXPECT rather than ASSERT because gtest's
// fatal assertions need a void function.
LatticeExpansionResidual record_at(const Setting& s, const Inputs& in) {
  Result<BlochLattice> lattice = BlochLattice::from_array(in.lattice, in.kpar, s.dim);
  EXPECT_TRUE(lattice.ok());
  Result<LatticeExpansionResidual> record = LatticeExpansionResidual::prepare(
      destination_basis(in.destination), source_basis(in.source), in.ks, s.helicity, *lattice, {});
  EXPECT_TRUE(record.ok()) << record.error().text();
  return std::move(*record);
}

Matrix value_at(const Setting& s, const Inputs& in) {
  // A fresh record per call, so the perturbed inputs of a central difference are prepared from
  // scratch.
  Result<Matrix> value = record_at(s, in).value();
  EXPECT_TRUE(value.ok()) << value.error().text();
  return std::move(*value);
}

// x + h t, with the wavenumbers kept equal in the parity basis by the tangent.
Inputs moved(const Inputs& x, const Inputs& t, double h) {
  // Every component moves, but tangents from directions and random_tangent are zero outside the
  // dim block.
  Inputs out = x;
  for (std::size_t i = 0; i < out.destination.size(); ++i)
    for (std::size_t c = 0; c < 3; ++c) out.destination[i][c] += h * t.destination[i][c];
  for (std::size_t i = 0; i < out.source.size(); ++i)
    for (std::size_t c = 0; c < 3; ++c) out.source[i][c] += h * t.source[i][c];
  // Complex step: t.ks = i, for instance, moves the imaginary part of the wavenumber by h.
  for (std::size_t p = 0; p < 2; ++p) out.ks[p] += t.ks[p] * h;
  for (std::size_t i = 0; i < 3; ++i) {
    out.kpar[i] += h * t.kpar[i];
    for (std::size_t j = 0; j < 3; ++j) out.lattice[i][j] += h * t.lattice[i][j];
  }
  return out;
}

// Zero tangent shaped like x: position vectors sized to match, everything else value-initialized
// to zero.
Inputs zero_tangent(const Inputs& x) {
  Inputs t;
  t.destination.assign(x.destination.size(), Position{});
  t.source.assign(x.source.size(), Position{});
  return t;
}

Result<Matrix> pushforward(const LatticeExpansionResidual& record, std::uint64_t d, const Inputs& t) {
  // Truncates the Bloch and lattice tangents to dimension d; for d = 2 that is two Bloch entries
  // and a 2 by 2 block of rows.
  std::vector<double> bloch(t.kpar.begin(), t.kpar.begin() + d);
  std::vector<std::vector<double>> rows;
  for (std::size_t i = 0; i < d; ++i) rows.emplace_back(t.lattice[i].begin(), t.lattice[i].begin() + d);
  // The record checks these sizes, which BadTangentsAndCotangents exercises.
  return record.pushforward(t.destination, t.source, t.ks, bloch, rows);
}

// One unit tangent per real direction of every input; the positions only
// below three dimensions, where the sums are cheaper.
std::vector<std::pair<std::string, Inputs>> directions(const Setting& s) {
  std::vector<std::pair<std::string, Inputs>> out;
  const Inputs zero = zero_tangent(s.at);
  // Zero in three dimensions drops every position direction.
  const std::size_t moved_positions = s.dim < 3 ? zero.destination.size() : 0;
  for (std::size_t i = 0; i < moved_positions; ++i)
    for (std::size_t c = 0; c < 3; ++c) {
      Inputs t = zero;
      t.destination[i][c] = 1.0;
      out.emplace_back("destination " + std::to_string(i) + "." + std::to_string(c), t);
    }
  // Taking the min with moved_positions makes this zero in 3D as well.
  for (std::size_t i = 0; i < std::min(moved_positions, zero.source.size()); ++i)
    for (std::size_t c = 0; c < 3; ++c) {
      Inputs t = zero;
      t.source[i][c] = 1.0;
      out.emplace_back("source " + std::to_string(i) + "." + std::to_string(c), t);
    }
  // Complex k along 1 and i; the parity basis moves both wavenumbers together.
  for (const Complex dk : {Complex{1.0, 0.0}, Complex{0.0, 1.0}}) {
    // Helicity perturbs each wavenumber separately; parity gets one direction that moves both.
    for (std::size_t p = 0; p < (s.helicity ? 2u : 1u); ++p) {
      Inputs t = zero;
      t.ks[p] = dk;
      if (!s.helicity) t.ks[1] = dk;
      out.emplace_back("k" + std::to_string(p) + (dk.im != 0.0 ? " imaginary" : " real"), t);
    }
  }
  // Direction counts: 1D gives 6 + 6 + 4 + 1 + 1 = 18, 2D gives 6 + 6 + 4 + 2 + 4 = 22, and 3D,
  // with no positions and one parity wavenumber direction per step, gives 2 + 3 + 9 = 14.
  for (std::size_t i = 0; i < s.dim; ++i) {
    Inputs t = zero;
    t.kpar[i] = 1.0;
    out.emplace_back("kpar " + std::to_string(i), t);
    for (std::size_t j = 0; j < s.dim; ++j) {
      Inputs u = zero;
      u.lattice[i][j] = 1.0;
      out.emplace_back("lattice " + std::to_string(i) + "." + std::to_string(j), u);
    }
  }
  return out;
}

// For each direction, the pushforward tangent must match (f(x + h t) - f(x - h t)) / (2h), whose
// truncation error is of order h^2, about 1e-10 here.
TEST(LatticeExpansionDerivatives, PushforwardMatchesCentralDifferences) {
  const double h = 1e-5;
  for (const std::uint64_t dim : {1, 2, 3}) {
    Setting s = setting_of(dim);
    // Wavenumbers are set before the record is prepared, so the record and every shifted
    // evaluation share the base point.
    s.at.ks = ks_of(s.helicity);
    const LatticeExpansionResidual record = record_at(s, s.at);
    for (const auto& [name, t] : directions(s)) {
      Result<Matrix> tangent = pushforward(record, dim, t);
      ASSERT_TRUE(tangent.ok()) << tangent.error().text();
      const Matrix up = value_at(s, moved(s.at, t, h)), down = value_at(s, moved(s.at, t, -h));
      // The tolerance scales with 1 + the largest tangent entry: absolute for small tangents,
      // relative for large ones.
      const double scale = 1.0 + largest(*tangent);
      for (std::size_t i = 0; i < tangent->size(); ++i) {
        // 0.5 / h is 1 / (2h), the central-difference factor.
        const Complex difference = (up.data()[i] - down.data()[i]) * (0.5 / h);
        ASSERT_LE(numerics::abs(difference - tangent->data()[i]), 1e-6 * scale) << s.name << " " << name << " entry " << i;
      }
    }
  }
}

// Uniform entries in [-1, 1) for every input, kpar and lattice only within the dim block; in
// parity the two wavenumbers come out unequal, and callers tie them.
Inputs random_tangent(const Setting& s, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Inputs t = zero_tangent(s.at);
  for (Position& p : t.destination) p = {u(rng), u(rng), u(rng)};
  for (Position& p : t.source) p = {u(rng), u(rng), u(rng)};
  t.ks = {Complex{u(rng), u(rng)}, Complex{u(rng), u(rng)}};
  for (std::size_t i = 0; i < s.dim; ++i) {
    t.kpar[i] = u(rng);
    for (std::size_t j = 0; j < s.dim; ++j) t.lattice[i][j] = u(rng);
  }
  return t;
}

// Re <g, J t> from the cotangents: real inputs by plain products, complex
// ones by Re(conj(cotangent) t).
double paired(const LatticeExpansionGradient& g, const Inputs& t, std::uint64_t d) {
  // Sums over every input block, with kpar and lattice only within d, matching the gradient sizes
  // checked below.
  double sum = 0.0;
  for (std::size_t i = 0; i < t.destination.size(); ++i)
    for (std::size_t c = 0; c < 3; ++c) sum += g.destination[i][c] * t.destination[i][c];
  for (std::size_t i = 0; i < t.source.size(); ++i)
    for (std::size_t c = 0; c < 3; ++c) sum += g.source[i][c] * t.source[i][c];
  // A complex input counts as two real inputs, and Re(conj(g) t) = g.re t.re + g.im t.im pairs
  // both.
  for (std::size_t p = 0; p < 2; ++p) sum += (conj(g.ks[p]) * t.ks[p]).re;
  for (std::size_t i = 0; i < d; ++i) {
    sum += g.bloch[i] * t.kpar[i];
    for (std::size_t j = 0; j < d; ++j) sum += g.lattice_at(i, j) * t.lattice[i][j];
  }
  return sum;
}

// Checks Re<g, J t> = <J^T g, t>: pairing the cotangent with the pushforward must equal pairing
// the pullback with the tangent.
TEST(LatticeExpansionDerivatives, PullbackIsTheAdjointOfPushforward) {
  for (const std::uint64_t dim : {1, 2, 3}) {
    Setting s = setting_of(dim);
    s.at.ks = ks_of(s.helicity);
    const LatticeExpansionResidual record = record_at(s, s.at);
    Inputs t = random_tangent(s, 11 + dim);
    // Parity tangents must move both wavenumbers together, so ks[1] is tied to ks[0].
    if (!s.helicity) t.ks[1] = t.ks[0];
    const Matrix g = random_matrix(record.destination().modes.size(), record.source().modes.size(), 12);
    const Matrix tangent = *pushforward(record, dim, t);
    Result<LatticeExpansionGradient> gradient = record.pullback(g);
    ASSERT_TRUE(gradient.ok()) << gradient.error().text();
    // The gradient carries dim Bloch entries and dim^2 lattice entries.
    ASSERT_EQ(gradient->bloch.size(), dim);
    ASSERT_EQ(gradient->lattice.size(), dim * dim);
    // scale sums |g||J t| entrywise, making the 1e-12 tolerance relative.
    double left = 0.0, scale = 0.0;
    for (std::size_t i = 0; i < tangent.size(); ++i) {
      left += (conj(g.data()[i]) * tangent.data()[i]).re;
      scale += numerics::abs(g.data()[i]) * numerics::abs(tangent.data()[i]);
    }
    EXPECT_LT(std::fabs(left - paired(*gradient, t, dim)), 1e-12 * scale) << s.name;
  }
}

// Moving every position by the same vector keeps every shift source - destination fixed, so the
// tangent must be exactly zero; by the adjoint identity the position cotangents must then sum to
// zero along each axis.
TEST(LatticeExpansionDerivatives, RigidShiftHasNoTangentAndBalancedCotangents) {
  Setting s = setting_of(2);
  s.at.ks = ks_of(true);
  const LatticeExpansionResidual record = record_at(s, s.at);
  Inputs t = zero_tangent(s.at);
  for (Position& p : t.destination) p = {0.3, -0.7, 0.2};
  for (Position& p : t.source) p = {0.3, -0.7, 0.2};
  const Matrix tangent = *pushforward(record, 2, t);
  // Exactly zero, not merely small.
  for (std::size_t i = 0; i < tangent.size(); ++i) ASSERT_EQ(tangent.data()[i], Complex{}) << i;

  const Matrix g = random_matrix(record.destination().modes.size(), record.source().modes.size(), 13);
  const LatticeExpansionGradient gradient = *record.pullback(g);
  double size = 0.0;
  for (std::size_t c = 0; c < 3; ++c) {
    double total = 0.0;
    // size tracks the largest component, so the tolerance is relative to it.
    for (const Position& p : gradient.destination) total += p[c], size = std::max(size, std::fabs(p[c]));
    for (const Position& p : gradient.source) total += p[c], size = std::max(size, std::fabs(p[c]));
    EXPECT_LT(std::fabs(total), 1e-13 * size) << c;
  }
  // Position cotangents must be nonzero, so the balance is not met vacuously.
  EXPECT_GT(size, 0.0);
}

// A cotangent on the columns of one polarization must evaluate only that polarization's
// wavenumber, shown with a channel whose sums all fail.
TEST(LatticeExpansionDerivatives, ACotangentOfOnePolarizationEvaluatesOnlyItsChannel) {
  // ks[1] = |kpar| is at the threshold of the zeroth diffraction order:
  // every sum at ks[1] fails, those at ks[0] do not.
  const BlochLattice lattice = oblique_2d(1.0, 0.0);
  const Wavenumbers ks = {Complex{1.6, 0.3}, Complex{1.0, 0.0}};
  const SwBasis destination = destination_basis({{0.1, -0.2, 0.3}, {0.0, 0.0, 0.0}});
  const SwBasis source = source_basis({{0.2, 0.3, -0.15}, {0.0, 0.0, 0.0}});
  const LatticeExpansionResidual record =
      *LatticeExpansionResidual::prepare(destination, source, ks, true, lattice, {});
  const std::string threshold = "lattice sum is at a diffraction threshold; supply a limiting complex wavenumber";
  // The full value fails, since it needs both channels.
  ASSERT_EQ(record.value().error().message(), threshold);

  Matrix g = random_matrix(destination.modes.size(), source.modes.size(), 14);
  // Same seed 14, so g and g0 start equal before the loop splits them by column.
  Matrix g0 = random_matrix(destination.modes.size(), source.modes.size(), 14);
  // g keeps only the columns of polarization other than 0, and g0 only the polarization-0 columns.
  for (std::size_t c = 0; c < source.modes.size(); ++c)
    for (std::size_t r = 0; r < destination.modes.size(); ++r)
      (source.modes[c].polarization == 0 ? g(r, c) : g0(r, c)) = Complex{};
  // Columns of polarization 1 only: the failing channel is evaluated.
  EXPECT_EQ(record.pullback(g).error().message(), threshold);
  // Columns of polarization 0 only: it is not, and matches the record whose
  // second wavenumber is harmless.
  Result<LatticeExpansionGradient> only = record.pullback(g0);
  ASSERT_TRUE(only.ok()) << only.error().text();
  // No column of g0 uses ks[1], so its cotangent is exactly zero.
  EXPECT_EQ(only->ks[1], Complex{});
  const LatticeExpansionResidual harmless =
      *LatticeExpansionResidual::prepare(destination, source, {ks[0], Complex{2.0, 0.5}}, true, lattice, {});
  // The whole gradient equals that of a record with a different, valid second wavenumber, so
  // nothing from the failing channel enters it.
  EXPECT_TRUE(*only == *harmless.pullback(g0));
}

// Tangent and gradient at 1, 2 and 8 threads must match the single-thread results bit for bit.
TEST(LatticeExpansionDerivatives, ThreadCountsLeaveTheDerivativesBitwiseEqual) {
  Setting s = setting_of(2);
  s.at.ks = ks_of(true);
  const LatticeExpansionResidual record = record_at(s, s.at);
  const Inputs t = random_tangent(s, 15);
  const Matrix g = random_matrix(record.destination().modes.size(), record.source().modes.size(), 16);
  Matrix tangent[3];
  LatticeExpansionGradient gradient[3];
  const std::size_t counts[] = {1, 2, 8};
  for (std::size_t i = 0; i < 3; ++i) {
    testing::ScopedRequest request(counts[i]);
    tangent[i] = *pushforward(record, 2, t);
    gradient[i] = *record.pullback(g);
  }
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_TRUE(same_bits(tangent[i], tangent[0])) << counts[i];
    EXPECT_TRUE(same_bits(gradient[i], gradient[0])) << counts[i];
    // The Bloch and lattice cotangents are also compared by plain equality.
    EXPECT_TRUE(gradient[i].bloch == gradient[0].bloch && gradient[i].lattice == gradient[0].lattice) << counts[i];
  }
}

// A 1D record with helicity wavenumbers, probed with malformed tangents and cotangents.
TEST(LatticeExpansionDerivatives, BadTangentsAndCotangents) {
  const Setting s = setting_of(1);
  Inputs at = s.at;
  at.ks = ks_of(true);
  const LatticeExpansionResidual record = record_at(s, at);
  const std::string expansion_text = "expansion tangents must be finite and match inputs";
  const std::string lattice_text = "lattice tangent must be finite and match the lattice dimension";
  // Two zero destination tangents match the record; short_ds has one source tangent where two are
  // needed.
  const std::vector<Position> dr(2), ds(2), short_ds(1);
  // A 1D lattice takes one Bloch entry, so two is one too many.
  const std::vector<double> bloch = {0.1}, two = {0.1, 0.2}, bad_bloch = {nan};
  const std::vector<std::vector<double>> rows = {{0.3}}, wide = {{0.3, 0.1}}, bad_rows = {{nan}};
  struct Case {
    std::vector<Position> ds;
    Wavenumbers dks;
    std::vector<double> bloch;
    std::vector<std::vector<double>> rows;
    std::string text;
  };
  // The first two rows also carry bad Bloch or lattice tangents but report the expansion text, so
  // positions and wavenumbers are checked before the lattice part.
  const Case cases[] = {
      {short_ds, {}, two, wide, expansion_text},
      {ds, {Complex{nan, 0.0}, Complex{}}, bad_bloch, rows, expansion_text},
      {ds, {}, two, rows, lattice_text},
      {ds, {}, bloch, wide, lattice_text},
      {ds, {}, bad_bloch, rows, lattice_text},
      {ds, {}, bloch, bad_rows, lattice_text},
  };
  for (const Case& c : cases) {
    Result<Matrix> out = record.pushforward(dr, c.ds, c.dks, c.bloch, c.rows);
    ASSERT_FALSE(out.ok()) << c.text;
    EXPECT_EQ(out.error().message(), c.text);
  }
  const std::size_t n = record.destination().modes.size(), m = record.source().modes.size();
  Matrix with_nan = random_matrix(n, m, 17);
  with_nan(1, 2).im = nan;
  // Too many rows, too few columns and a NaN entry give the same message.
  for (const Matrix& g : {random_matrix(n + 1, m, 17), random_matrix(n, m - 1, 17), std::move(with_nan)}) {
    Result<LatticeExpansionGradient> out = record.pullback(g);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().message(), "invalid periodic expansion cotangent");
  }
  // A chain gives one Bloch and one lattice cotangent.
  const LatticeExpansionGradient g = *record.pullback(random_matrix(n, m, 18));
  // A chain gives one Bloch cotangent and 1 * 1 lattice cotangents.
  EXPECT_EQ(g.bloch.size(), 1u);
  EXPECT_EQ(g.lattice.size(), 1u);
  EXPECT_EQ(g.dimension, 1u);
}

}  // namespace
}  // namespace quorix_core::sw::expansion
