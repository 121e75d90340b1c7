// The cylindrical-to-spherical matrix: entries, derivatives (central
// differences, the adjoint identity), thread independence and the saved state.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "cw/cartesian.hpp"
#include "cw/to_sw.hpp"
#include "cw/to_sw_matrix.hpp"
#include "cw_test_util.hpp"
#include "threads/support.hpp"

namespace quorix_core::cw::testing {
namespace {

using basis::CwBasis;
using basis::ExpansionGradient;
using basis::Position;
using basis::SwBasis;
using basis::Wavenumbers;
using numerics::memory::Matrix;
using quorix_core::testing::ScopedRequest;
using to_sw::ToSwResidual;

// This is the text from to_sw_matrix at kz = k; the residual's derivatives report the conversion
// variant on the next line.
const std::string cutoff_text = "cylindrical cutoff requires a limiting formulation";
const std::string conversion_cutoff_text = "cylindrical conversion cutoff requires a limiting formulation";

// Spherical modes l = 1..lmax, every m, both polarizations, at each position.
SwBasis spherical_basis(std::uint32_t lmax, std::vector<Position> positions) {
  // Orders modes by position, then l, then m from -l to l, then polarization. That gives 2(lmax^2
  // + 2 lmax) modes per position, for example 30 when lmax = 3.
  SwBasis b;
  b.positions = std::move(positions);
  for (std::uint64_t p = 0; p < b.positions.size(); ++p)
    for (std::uint32_t l = 1; l <= lmax; ++l)
      for (std::int32_t m = -std::int32_t(l); m <= std::int32_t(l); ++m)
        for (std::uint8_t q = 0; q < 2; ++q) b.modes.push_back({p, l, m, q});
  return b;
}

// Cylindrical modes with |mu| <= mmax for each kz and polarization at each position.
CwBasis cylindrical_basis(std::vector<double> kzs, std::int32_t mmax, std::vector<Position> positions) {
  // Orders modes by position, then kz, then mu from -mmax to mmax, then polarization. That gives
  // 2(2 mmax + 1) modes per kz per position, so two kz with mmax = 2 give 20 per position.
  CwBasis b;
  b.positions = std::move(positions);
  for (std::uint64_t p = 0; p < b.positions.size(); ++p)
    for (double kz : kzs)
      for (std::int32_t m = -mmax; m <= mmax; ++m)
        for (std::uint8_t q = 0; q < 2; ++q) b.modes.push_back({p, kz, m, q});
  return b;
}

// Destination 0 sits on the axis of source 0; destination 1 and source 1 are
// general points.
SwBasis fixture_destination() { return spherical_basis(3, {{0.3, -0.2, 0.7}, {0.9, 0.4, -0.3}}); }
// Source 0 copies the x and y of destination 0, giving displacement (0, 0, 0.6) exactly, so the x
// == 0 tests below hold exactly. The fixture has 60 rows and 40 columns.
CwBasis fixture_source() { return cylindrical_basis({0.4, -1.1}, 2, {{0.3, -0.2, 0.1}, {-0.5, 0.6, 0.2}}); }
// Lossy media keep the central differences in k off the branch cut of
// sin theta at real |kz| > k.
const Wavenumbers helicity_ks{Complex{1.0, 0.02}, Complex{2.0, 0.1}};
// Real and unequal wavenumbers still select the helicity basis.
const Wavenumbers real_ks{Complex{1.0, 0.0}, Complex{2.0, 0.0}};
// Equal wavenumbers, the only kind the parity basis accepts.
const Wavenumbers parity_ks{Complex{1.3, 0.05}, Complex{1.3, 0.05}};

// Returns the value matrix, recording a non-fatal test failure if the call fails.
Matrix matrix_of(const SwBasis& d, const CwBasis& s, const Wavenumbers& ks, bool helicity) {
  Result<to_sw::ToSwMatrix> r = to_sw::to_sw_matrix(d, s, ks, helicity);
  EXPECT_TRUE(r.ok()) << message_of(r);
  return std::move(r->value);
}

// Returns the largest entry modulus, used as the scale for the relative derivative tolerance; an
// empty matrix gives 0.
double max_modulus(const Matrix& m) {
  double largest = 0.0;
  for (std::size_t i = 0; i < m.size(); ++i) largest = std::fmax(largest, abs(m.data()[i]));
  return largest;
}

// Compares the whole data block byte for byte, so +0 and -0, or two different NaN payloads, count
// as different.
bool same_matrix_bits(const Matrix& a, const Matrix& b) {
  return a.rows() == b.rows() && a.cols() == b.cols() &&
         std::memcmp(a.data(), b.data(), a.size() * sizeof(Complex)) == 0;
}

// Checks sizes before memcmp so the comparison never reads past the shorter vector. It then
// compares the position gradients and the two wavenumber gradients byte for byte.
bool same_gradient_bits(const ExpansionGradient& a, const ExpansionGradient& b) {
  auto bytes = [](const std::vector<Position>& v) { return v.size() * sizeof(Position); };
  return a.destination.size() == b.destination.size() && a.source.size() == b.source.size() &&
         std::memcmp(a.destination.data(), b.destination.data(), bytes(a.destination)) == 0 &&
         std::memcmp(a.source.data(), b.source.data(), bytes(a.source)) == 0 &&
         std::memcmp(a.ks.data(), b.ks.data(), sizeof a.ks) == 0;
}

// ---------------------------------------------------------------- value

TEST(CwToSwMatrix, EntriesAreCoefficientTimesTranslationWithItsZeros) {
  // With ks = (1, 2) a polarization-1 column uses k = 2 throughout.
  for (const Wavenumbers& ks : {helicity_ks, real_ks, parity_ks}) {
    // Differing real parts select helicity, so helicity_ks and real_ks exercise helicity and
    // parity_ks exercises parity.
    const bool helicity = ks[0].re != ks[1].re;
    const SwBasis d = fixture_destination();
    const CwBasis s = fixture_source();
    const Matrix m = matrix_of(d, s, ks, helicity);
    for (std::size_t j = 0; j < s.modes.size(); ++j) {
      const Mode& c = s.modes[j];
      // Every entry in a column uses the wavenumber of that column's polarization.
      const Complex k = ks[c.polarization];
      for (std::size_t i = 0; i < d.modes.size(); ++i) {
        const sw::Mode& r = d.modes[i];
        const Position& pd = d.positions[r.index];
        const Position& ps = s.positions[c.index];
        const double x = pd[0] - ps[0], y = pd[1] - ps[1], z = pd[2] - ps[2];
        Complex expected{};
        // An entry is zero when helicity separates the polarizations, or when it lies on the
        // source axis with unequal orders.
        const bool zero = (helicity && r.polarization != c.polarization) || (x == 0.0 && y == 0.0 && r.m != c.m);
        if (!zero) {
          const Complex a = to_sw::coefficient({r.l, r.m, r.polarization}, c.polarization, helicity, c.kz, k);
          // The translation targets a cylindrical mode at the destination position with the
          // column's kz and polarization and the row's order m.
          const Mode target{r.index, c.kz, r.m, c.polarization};
          Result<cartesian::CartesianTranslation> t = cartesian::cartesian_translation(target, c, x, y, z, false, k);
          ASSERT_TRUE(t.ok());
          expected = a * t->value;
        }
        // Cached evaluation is bit for bit the uncached one.
        EXPECT_TRUE(same_bits(m(i, j), expected)) << i << " " << j;
        if (zero) EXPECT_TRUE(same_bits(m(i, j), Complex{}));
      }
    }
  }
}

TEST(CwToSwMatrix, CoincidentPositionsCoupleEqualOrdersOnly) {
  // One shared position means zero displacement everywhere, so the on-axis rule leaves only equal
  // orders coupled.
  const SwBasis d = spherical_basis(3, {{0.1, 0.2, 0.3}});
  const CwBasis s = cylindrical_basis({0.4}, 3, {{0.1, 0.2, 0.3}});
  for (const bool helicity : {true, false}) {
    const Matrix m = matrix_of(d, s, helicity ? helicity_ks : parity_ks, helicity);
    for (std::size_t j = 0; j < s.modes.size(); ++j)
      for (std::size_t i = 0; i < d.modes.size(); ++i) {
        const bool coupled = d.modes[i].m == s.modes[j].m &&
                             (!helicity || d.modes[i].polarization == s.modes[j].polarization);
        if (coupled) {
          // At zero displacement the translation is 1: the entry is the amplitude.
          const Complex a = to_sw::coefficient({d.modes[i].l, d.modes[i].m, d.modes[i].polarization},
                                               s.modes[j].polarization, helicity, 0.4,
                                               (helicity ? helicity_ks : parity_ks)[s.modes[j].polarization]);
          // A zero amplitude must give a zero entry, since relative error is undefined there.
          if (abs(a) > 0.0) {
            EXPECT_LE(relative(m(i, j), a, abs(a)), 1e-15);
          } else {
            EXPECT_EQ(abs(m(i, j)), 0.0);
          }
        } else {
          EXPECT_TRUE(same_bits(m(i, j), Complex{}));
        }
      }
  }
}

TEST(CwToSwMatrix, ErrorsOfInputsAndCutoff) {
  const SwBasis d = fixture_destination();
  const CwBasis s = fixture_source();
  struct Case {
    SwBasis d;
    CwBasis s;
    Wavenumbers ks;
    bool helicity;
    std::string text;
  };
  // modes[3] is l = 1, m = 0, q = 1, so setting m = 5 breaks |m| <= l. bad_index points at
  // position 7 when only 2 exist.
  SwBasis bad_mode = d;
  bad_mode.modes[3].m = 5;
  CwBasis bad_index = s;
  bad_index.modes[1].index = 7;
  SwBasis empty;
  // kz = k = 1 on a source at the destination positions.
  const CwBasis at_cutoff = cylindrical_basis({1.0}, 1, {{0.3, -0.2, 0.7}});
  // Rows fix the order of checks: an empty destination fails first, a bad mode before a bad index,
  // a bad index before zero wavenumbers, wavenumbers before the parity rule, and the cutoff only
  // once all inputs are valid, in both bases.
  const Case cases[] = {
      {empty, s, helicity_ks, true, "basis must be nonempty with finite positions"},
      {bad_mode, bad_index, helicity_ks, true, "invalid spherical mode"},
      {d, bad_index, {Complex{0.0, 0.0}, Complex{1.0, 0.0}}, true, "basis position index outside positions"},
      {d, s, {Complex{0.0, 0.0}, Complex{1.0, 0.0}}, true, "medium wavenumbers must be finite and nonzero"},
      {d, s, helicity_ks, false, "parity polarization requires equal wavenumbers (an achiral medium)"},
      {d, at_cutoff, {Complex{1.0, 0.0}, Complex{1.0, 0.0}}, true, cutoff_text},
      {spherical_basis(2, {{0.3, -0.2, 0.7}}), at_cutoff, {Complex{1.0, 0.0}, Complex{1.0, 0.0}}, false,
       cutoff_text},
  };
  for (const Case& c : cases) EXPECT_EQ(message_of(to_sw::to_sw_matrix(c.d, c.s, c.ks, c.helicity)), c.text);
}

// ---------------------------------------------------------------- derivatives

struct Tangent {
  // Holds one real 3-vector per destination and per source position, plus complex steps for both
  // wavenumbers.
  std::vector<Position> destination, source;
  Wavenumbers ks{};
};

Tangent zero_tangent(const SwBasis& d, const CwBasis& s) {
  return {std::vector<Position>(d.positions.size()), std::vector<Position>(s.positions.size()), {}};
}

// (M(x + h t) - M(x - h t)) / (2h), for the displacements and ks of t.
Matrix central_difference(const SwBasis& d, const CwBasis& s, const Wavenumbers& ks, bool helicity,
                          const Tangent& t, double h) {
  // Moves every position and both wavenumbers by sign * h along t, then rebuilds the matrix.
  auto shifted = [&](double sign) {
    SwBasis dd = d;
    CwBasis ss = s;
    Wavenumbers kk = ks;
    for (std::size_t p = 0; p < dd.positions.size(); ++p)
      for (int a = 0; a < 3; ++a) dd.positions[p][a] += sign * h * t.destination[p][a];
    for (std::size_t p = 0; p < ss.positions.size(); ++p)
      for (int a = 0; a < 3; ++a) ss.positions[p][a] += sign * h * t.source[p][a];
    for (int p = 0; p < 2; ++p) kk[p] = kk[p] + t.ks[p] * (sign * h);
    return matrix_of(dd, ss, kk, helicity);
  };
  const Matrix plus = shifted(1.0);
  const Matrix minus = shifted(-1.0);
  // The output has the shape of the shifted matrices, filled with their entrywise difference over
  // 2h.
  Matrix out = *numerics::memory::zeros(plus.rows(), plus.cols());
  for (std::size_t n = 0; n < out.size(); ++n) out.data()[n] = (plus.data()[n] - minus.data()[n]) / (2.0 * h);
  return out;
}

TEST(CwToSwMatrix, PushforwardMatchesCentralDifferences) {
  const double h = 1e-5;
  for (const bool helicity : {true, false}) {
    const SwBasis d = fixture_destination();
    const CwBasis s = fixture_source();
    const Wavenumbers ks = helicity ? helicity_ks : parity_ks;
    Result<to_sw::ToSwMatrix> base = to_sw::to_sw_matrix(d, s, ks, helicity);
    ASSERT_TRUE(base.ok());
    const double scale = max_modulus(base->value);
    std::vector<Tangent> directions;
    for (std::size_t p = 0; p < d.positions.size(); ++p)
      for (int a = 0; a < 3; ++a) {
        Tangent t = zero_tangent(d, s);
        t.destination[p][a] = 1.0;
        directions.push_back(t);
      }
    for (std::size_t p = 0; p < s.positions.size(); ++p)
      for (int a = 0; a < 3; ++a) {
        Tangent t = zero_tangent(d, s);
        t.source[p][a] = 1.0;
        directions.push_back(t);
      }
    // Real and imaginary steps of ks (both at once in the parity basis).
    for (const Complex step : {Complex{1.0, 0.0}, Complex{0.0, 1.0}}) {
      for (int p = 0; p < 2; ++p) {
        Tangent t = zero_tangent(d, s);
        t.ks[p] = step;
        // In the parity basis both wavenumbers step together, since unequal wavenumbers would be
        // refused.
        if (!helicity) t.ks[1 - p] = step;
        directions.push_back(t);
      }
    }
    // There are 16 directions: the three axes at each of the four positions, then real and
    // imaginary steps of each wavenumber.
    for (std::size_t n = 0; n < directions.size(); ++n) {
      const Tangent& t = directions[n];
      Result<Matrix> jt = base->residual.pushforward(t.destination, t.source, t.ks);
      ASSERT_TRUE(jt.ok()) << message_of(jt);
      const Matrix fd = central_difference(d, s, ks, helicity, t, h);
      double worst = 0.0;
      for (std::size_t e = 0; e < fd.size(); ++e) worst = std::fmax(worst, abs(jt->data()[e] - fd.data()[e]));
      // Measures the worst entry error against the largest value. With h = 1e-5, truncation is
      // about h^2 = 1e-10 of the scale.
      EXPECT_LE(worst / scale, 1e-7) << "direction " << n << " helicity " << helicity;
    }
  }
}

TEST(CwToSwMatrix, AxisNeighbourOrdersHaveTransverseDerivatives) {
  // Every destination sits on the source axis.
  const SwBasis d = spherical_basis(2, {{0.0, 0.0, 0.5}});
  const CwBasis s = cylindrical_basis({0.4}, 0, {{0.0, 0.0, 0.0}});
  Result<to_sw::ToSwMatrix> base = to_sw::to_sw_matrix(d, s, helicity_ks, true);
  ASSERT_TRUE(base.ok());
  for (int a = 0; a < 2; ++a) {
    Tangent t = zero_tangent(d, s);
    t.destination[0][a] = 1.0;
    Result<Matrix> jt = base->residual.pushforward(t.destination, t.source, t.ks);
    ASSERT_TRUE(jt.ok());
    for (std::size_t j = 0; j < s.modes.size(); ++j)
      for (std::size_t i = 0; i < d.modes.size(); ++i) {
        const std::int32_t gap = std::abs(d.modes[i].m - s.modes[j].m);
        const bool same_polarization = d.modes[i].polarization == s.modes[j].polarization;
        // Orders one apart vanish on the axis, yet moving off it along x or y gives them a
        // derivative above 1e-3 when polarizations match. Gaps above 1, or mixed polarizations,
        // stay exactly zero.
        if (gap == 1) EXPECT_TRUE(same_bits(base->value(i, j), Complex{}));
        if (gap == 1 && same_polarization) EXPECT_GT(abs((*jt)(i, j)), 1e-3) << i << " " << j;
        if (gap > 1 || !same_polarization) EXPECT_TRUE(same_bits((*jt)(i, j), Complex{}));
      }
  }
}

// Deterministic pseudo-random numbers in [-1, 1).
struct Lcg {
  // The fixed start makes every Lcg yield the same sequence.
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  double next() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // state >> 11 keeps 53 bits, in [0, 2^53). Multiplying by 2^-52 gives [0, 2), and subtracting
    // 1 gives [-1, 1); for example, state >> 11 = 2^52 maps to 0.
    return double(state >> 11) * 0x1.0p-52 - 1.0;
  }
};

// Fills every coordinate, then ks[0], then ks[1] in the helicity basis. In the parity basis ks[1]
// copies ks[0], so the tangent keeps the wavenumbers equal.
Tangent random_tangent(const SwBasis& d, const CwBasis& s, Lcg& g, bool helicity) {
  Tangent t = zero_tangent(d, s);
  for (auto& p : t.destination)
    for (double& v : p) v = g.next();
  for (auto& p : t.source)
    for (double& v : p) v = g.next();
  t.ks[0] = {g.next(), g.next()};
  t.ks[1] = helicity ? Complex{g.next(), g.next()} : t.ks[0];
  return t;
}

// Fills entries in storage order, real part then imaginary part, using 2 rows cols draws.
Matrix random_matrix(std::size_t rows, std::size_t cols, Lcg& g) {
  Matrix c = *numerics::memory::zeros(rows, cols);
  for (std::size_t n = 0; n < c.size(); ++n) c.data()[n] = {g.next(), g.next()};
  return c;
}

TEST(CwToSwMatrix, PullbackIsTheAdjointOfThePushforward) {
  Lcg g;
  for (const bool helicity : {true, false}) {
    const SwBasis d = fixture_destination();
    const CwBasis s = fixture_source();
    Result<to_sw::ToSwMatrix> base = to_sw::to_sw_matrix(d, s, helicity ? helicity_ks : parity_ks, helicity);
    ASSERT_TRUE(base.ok());
    const Tangent t = random_tangent(d, s, g, helicity);
    const Matrix c = random_matrix(d.modes.size(), s.modes.size(), g);
    Result<Matrix> jt = base->residual.pushforward(t.destination, t.source, t.ks);
    Result<ExpansionGradient> jc = base->residual.pullback(c);
    ASSERT_TRUE(jt.ok() && jc.ok());
    // Re <c, J t> = <J^H c, t>.
    double lhs = 0.0, magnitude = 0.0;
    for (std::size_t n = 0; n < c.size(); ++n) {
      const Complex term = conj(c.data()[n]) * jt->data()[n];
      lhs += term.re;
      magnitude += abs(term);
    }
    double rhs = 0.0;
    for (std::size_t p = 0; p < t.destination.size(); ++p)
      for (int a = 0; a < 3; ++a) rhs += jc->destination[p][a] * t.destination[p][a];
    for (std::size_t p = 0; p < t.source.size(); ++p)
      for (int a = 0; a < 3; ++a) rhs += jc->source[p][a] * t.source[p][a];
    for (int p = 0; p < 2; ++p) rhs += (conj(jc->ks[p]) * t.ks[p]).re;
    EXPECT_LE(std::fabs(lhs - rhs), 1e-12 * magnitude) << lhs << " " << rhs;
  }
}

TEST(CwToSwMatrix, PullbackTakesStridedCotangents) {
  Lcg g;
  const SwBasis d = fixture_destination();
  const CwBasis s = fixture_source();
  Result<to_sw::ToSwMatrix> base = to_sw::to_sw_matrix(d, s, helicity_ks, true);
  ASSERT_TRUE(base.ok());
  const std::size_t rows = d.modes.size(), cols = s.modes.size();
  // The cotangent stored row-major: row stride cols, column stride 1.
  const Matrix c = random_matrix(rows, cols, g);
  // Lays the same values out row-major; the matrix and the strided view must give byte-equal
  // gradients.
  std::vector<Complex> row_major(rows * cols);
  for (std::size_t j = 0; j < cols; ++j)
    for (std::size_t i = 0; i < rows; ++i) row_major[i * cols + j] = c(i, j);
  const numerics::ConstMatrixView strided{row_major.data(), rows, cols, std::ptrdiff_t(cols), 1};
  Result<ExpansionGradient> a = base->residual.pullback(c);
  Result<ExpansionGradient> b = base->residual.pullback(strided);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(same_gradient_bits(*a, *b));
}

TEST(CwToSwMatrix, DerivativeErrors) {
  const SwBasis d = fixture_destination();
  const CwBasis s = fixture_source();
  Result<to_sw::ToSwMatrix> base = to_sw::to_sw_matrix(d, s, helicity_ks, true);
  ASSERT_TRUE(base.ok());
  const ToSwResidual& r = base->residual;
  const std::string tangent_text = "expansion tangents must be finite and match inputs";
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Tangent good = zero_tangent(d, s);
  // Each tangent breaks one rule: too few destination positions, an extra source position, a NaN
  // coordinate or a NaN wavenumber part.
  Tangent short_destination = good;
  short_destination.destination.pop_back();
  Tangent long_source = good;
  long_source.source.push_back({});
  Tangent nan_position = good;
  nan_position.source[1][2] = nan;
  Tangent nan_k = good;
  nan_k.ks[1] = {0.0, nan};
  for (const Tangent* t : std::initializer_list<const Tangent*>{&short_destination, &long_source, &nan_position, &nan_k})
    EXPECT_EQ(message_of(r.pushforward(t->destination, t->source, t->ks)), tangent_text);

  const std::string cotangent_text = "invalid conversion cotangent";
  // Cotangents must match rows and columns exactly and hold only finite entries; one infinity at
  // (4, 5) is enough to fail.
  const Matrix wrong_rows = *numerics::memory::zeros(d.modes.size() + 1, s.modes.size());
  const Matrix wrong_cols = *numerics::memory::zeros(d.modes.size(), s.modes.size() - 1);
  Matrix non_finite = *numerics::memory::zeros(d.modes.size(), s.modes.size());
  non_finite(4, 5) = {std::numeric_limits<double>::infinity(), 0.0};
  for (const Matrix* c : std::initializer_list<const Matrix*>{&wrong_rows, &wrong_cols, &non_finite}) EXPECT_EQ(message_of(r.pullback(*c)), cotangent_text);

  // kz = k: the derivative entries fail in the coefficient; a zero cotangent
  // evaluates nothing.
  const CwBasis at_cutoff = cylindrical_basis({1.0}, 1, {{0.3, -0.2, 0.1}, {0.0, 0.0, 0.0}});
  // Built straight from the bases with kz = k = 1, without computing a value matrix.
  const ToSwResidual cutoff(d, at_cutoff, {Complex{1.0, 0.0}, Complex{1.0, 0.0}}, true);
  Tangent t = zero_tangent(d, at_cutoff);
  // Even an all-zero tangent evaluates the entries and so hits the cutoff.
  EXPECT_EQ(message_of(cutoff.pushforward(t.destination, t.source, t.ks)), conversion_cutoff_text);
  Matrix c = *numerics::memory::zeros(d.modes.size(), at_cutoff.modes.size());
  // An all-zero cotangent skips evaluation and returns exact zeros, unlike the polar array, where
  // a zero cotangent still evaluates.
  Result<ExpansionGradient> zero = cutoff.pullback(c);
  ASSERT_TRUE(zero.ok());
  EXPECT_TRUE(*zero == ExpansionGradient::zeros(d.positions.size(), at_cutoff.positions.size()));
  // One nonzero entry at (0, 0) forces evaluation and brings back the cutoff error.
  c(0, 0) = {0.5, 0.0};
  EXPECT_EQ(message_of(cutoff.pullback(c)), conversion_cutoff_text);

  Result<ExpansionGradient> zero_regular = r.pullback(*numerics::memory::zeros(d.modes.size(), s.modes.size()));
  ASSERT_TRUE(zero_regular.ok());
  EXPECT_TRUE(*zero_regular == ExpansionGradient::zeros(d.positions.size(), s.positions.size()));
}

TEST(CwToSwMatrix, ResultsDoNotDependOnThreadCount) {
  // 130 columns: the pullback runs 44 chunks of ceil(130 / 64) = 3 columns.
  const SwBasis d = spherical_basis(2, {{0.3, -0.2, 0.7}, {0.9, 0.4, -0.3}});
  const CwBasis s = cylindrical_basis({0.4, -1.1, 0.2, 0.7, -0.3}, 6, {{-0.5, 0.6, 0.2}});
  ASSERT_EQ(s.modes.size(), 130u);
  Lcg g;
  const Tangent t = random_tangent(d, s, g, true);
  const Matrix c = random_matrix(d.modes.size(), s.modes.size(), g);
  std::vector<Matrix> values, tangents;
  std::vector<ExpansionGradient> gradients;
  for (const std::size_t threads : {1, 4}) {
    // The thread request lasts for one iteration; both passes use the same tangent and cotangent.
    ScopedRequest request(threads);
    Result<to_sw::ToSwMatrix> base = to_sw::to_sw_matrix(d, s, helicity_ks, true);
    ASSERT_TRUE(base.ok());
    Result<Matrix> jt = base->residual.pushforward(t.destination, t.source, t.ks);
    Result<ExpansionGradient> jc = base->residual.pullback(c);
    ASSERT_TRUE(jt.ok() && jc.ok());
    values.push_back(std::move(base->value));
    tangents.push_back(std::move(*jt));
    gradients.push_back(std::move(*jc));
  }
  EXPECT_TRUE(same_matrix_bits(values[0], values[1]));
  EXPECT_TRUE(same_matrix_bits(tangents[0], tangents[1]));
  EXPECT_TRUE(same_gradient_bits(gradients[0], gradients[1]));
}

// ---------------------------------------------------------------- state

TEST(CwToSwMatrix, StateSizeAndByteExactRoundTrip) {
  // One mode and one position on each side give 151 bytes. A count of 2^62 is refused with the
  // state error instead of yielding a size.
  EXPECT_EQ(*ToSwResidual::state_size(1, 1, 1, 1), 151u);
  EXPECT_EQ(message_of(ToSwResidual::state_size(std::uint64_t(1) << 62, 1, 1, 1)), "invalid native derivative state");
  for (const bool helicity : {true, false}) {
    const SwBasis d = fixture_destination();
    const CwBasis s = fixture_source();
    Result<to_sw::ToSwMatrix> base = to_sw::to_sw_matrix(d, s, helicity ? helicity_ks : parity_ks, helicity);
    ASSERT_TRUE(base.ok());
    Result<saved::Bytes> state = base->residual.save_state();
    ASSERT_TRUE(state.ok());
    EXPECT_EQ(state->size(), *ToSwResidual::state_size(d.modes.size(), 2, s.modes.size(), 2));
    Result<ToSwResidual> restored = ToSwResidual::from_state(*state);
    ASSERT_TRUE(restored.ok()) << message_of(restored);
    // Saving a restored state reproduces the bytes exactly, and the restored bases, basis choice
    // and pullback match the original.
    EXPECT_EQ(*restored->save_state(), *state);
    EXPECT_TRUE(restored->destination() == d && restored->source() == s && restored->helicity() == helicity);
    Lcg g;
    const Matrix c = random_matrix(d.modes.size(), s.modes.size(), g);
    EXPECT_TRUE(same_gradient_bits(*restored->pullback(c), *base->residual.pullback(c)));
  }
}

TEST(CwToSwMatrix, MalformedStates) {
  // One spherical mode l = 1 at the origin and one cylindrical mode at (1, 0, 0) give the smallest
  // state, 151 bytes, checked at the end.
  const SwBasis d{{{0, 1, 0, 0}}, {{0.0, 0.0, 0.0}}};
  const CwBasis s{{{0, 0.5, 0, 1}}, {{1.0, 0.0, 0.0}}};
  Result<to_sw::ToSwMatrix> base = to_sw::to_sw_matrix(d, s, helicity_ks, true);
  ASSERT_TRUE(base.ok());
  const saved::Bytes good = *base->residual.save_state();
  // The state ends with ks[0] re, im and ks[1] re, im as four doubles, then one basis byte, 33
  // bytes in all. The edits below write at these offsets.
  const std::size_t ks_offset = good.size() - 33;
  auto with = [&](auto edit) {
    saved::Bytes b = good;
    edit(b);
    return b;
  };
  auto put_f64 = [](saved::Bytes& b, std::size_t at, double v) { std::memcpy(b.data() + at, &v, sizeof v); };
  const std::string invalid = "invalid native derivative state";
  struct Case {
    saved::Bytes bytes;
    std::string text;
  };
  // Any length change, a final byte of 2, an altered first byte or an empty buffer gives the
  // generic state error. Bytes that decode but carry bad content give the same errors as
  // to_sw_matrix; a final byte of 0 selects parity.
  const Case cases[] = {
      {with([](saved::Bytes& b) { b.pop_back(); }), invalid},
      {with([](saved::Bytes& b) { b.push_back(0); }), invalid},
      {with([](saved::Bytes& b) { b.insert(b.end(), 24, 0); }), invalid},
      {with([](saved::Bytes& b) { b.back() = 2; }), invalid},
      {with([](saved::Bytes& b) { b[0] = 0xff; }), invalid},
      {saved::Bytes{}, invalid},
      {with([&](saved::Bytes& b) { put_f64(b, ks_offset + 16, 0.0), put_f64(b, ks_offset + 24, 0.0); }),
       "medium wavenumbers must be finite and nonzero"},
      {with([&](saved::Bytes& b) { put_f64(b, ks_offset, std::numeric_limits<double>::quiet_NaN()); }),
       "medium wavenumbers must be finite and nonzero"},
      // Parity byte with ks = (1, 2 + 0.1i).
      {with([](saved::Bytes& b) { b.back() = 0; }),
       "parity polarization requires equal wavenumbers (an achiral medium)"},
      // A spherical mode with l = 0.
      {with([](saved::Bytes& b) { std::memset(b.data() + 16, 0, 4); }), "invalid spherical mode"},
  };
  // Every malformed state must fail in from_state with exactly its listed text.
  for (const Case& c : cases) EXPECT_EQ(message_of(ToSwResidual::from_state(c.bytes)), c.text);
  EXPECT_EQ(good.size(), 151u);
}

}  // namespace
}  // namespace quorix_core::cw::testing
