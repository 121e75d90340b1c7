/*
 * Tests the validation rules of spherical and cylindrical bases and the order in which they fire,
 * both directly and through MultipoleBasis. Further tests cover the wavenumber rules,
 * expansion-tangent counts, pair_tangent against a central difference of a model coefficient
 * together with its summation order, and the gradient accumulators. outcome() turns a Status into
 * "" or its message and checks that every failure is of the Invalid kind. The tests compare exact
 * message texts, so the texts below must match the library's messages word for word.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "basis.hpp"

namespace quorix_core::basis {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr std::int32_t min_i32 = std::numeric_limits<std::int32_t>::min();

// Empty modes and non-finite positions share this one message.
constexpr const char* nonempty = "basis must be nonempty with finite positions";
constexpr const char* bad_sw = "invalid spherical mode";
constexpr const char* bad_cw = "require finite kz, |m| <= 128 and polarization 0 or 1";
constexpr const char* bad_index = "basis position index outside positions";

// "" for success, else the Invalid message.
std::string outcome(const Status& s) {
  // The empty string stands for success, so the tables can list "" as an expectation.
  if (s.ok()) return "";
  // EXPECT rather than ASSERT, so the message is still returned and compared after a wrong kind.
  EXPECT_EQ(s.error().kind(), ErrorKind::Invalid);
  return s.error().message();
}

const std::vector<Position> origin{{0.0, 0.0, 0.0}};

// Each row names a basis and the first message it must produce. Rows with two faults pin down
// which rule fires first.
TEST(BasisValidate, SphericalRulesInOrder) {
  const struct {
    const char* name;
    SwBasis basis;
    const char* expected;
  } cases[] = {
      {"valid, repeated modes, unused position", {{{0, 1, 0, 1}, {0, 1, 0, 1}}, {{0, 0, 0}, {1, 2, 3}}}, ""},
      {"l = 128, m = -128 passes", {{{0, 128, -128, 0}}, origin}, ""},
      {"l = 1, m = 1, polarization 1", {{{0, 1, 1, 1}}, origin}, ""},
      {"no modes, finite positions", {{}, origin}, nonempty},
      {"no modes, no positions", {{}, {}}, nonempty},
      {"NaN position", {{{0, 1, 0, 0}}, {{0, nan, 0}}}, nonempty},
      {"infinite unused position", {{{0, 1, 0, 0}}, {{0, 0, 0}, {0, 0, -inf}}}, nonempty},
      {"modes but no positions", {{{0, 1, 0, 0}}, {}}, bad_index},
      {"l = 0", {{{0, 0, 0, 0}}, origin}, bad_sw},
      {"l = 129", {{{0, 129, 0, 0}}, origin}, bad_sw},
      {"|m| > l", {{{0, 2, -3, 0}}, origin}, bad_sw},
      {"most negative m", {{{0, 128, min_i32, 0}}, origin}, bad_sw},
      {"polarization 2", {{{0, 1, 0, 2}}, origin}, bad_sw},
      {"bad mode before bad index", {{{0, 0, 0, 0}, {5, 1, 0, 0}}, origin}, bad_sw},
      {"bad index before bad mode", {{{1, 1, 0, 0}, {0, 0, 0, 0}}, origin}, bad_index},
      {"mode rule before its own index", {{{7, 0, 0, 0}}, origin}, bad_sw},
      {"index equal to count", {{{0, 1, 0, 0}, {2, 1, 0, 0}}, {{0, 0, 0}, {1, 1, 1}}}, bad_index},
  };
  // Every case runs twice, so the MultipoleBasis wrapper must report exactly what the bare basis
  // reports.
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(c.basis.validate()), c.expected) << c.name;
    EXPECT_EQ(outcome(MultipoleBasis(c.basis).validate()), c.expected) << c.name;
  }
}

// The accepted ranges are |m| <= 128, finite kz and polarization 0 or 1. The most negative int32
// must fail without overflowing |m|.
TEST(BasisValidate, CylindricalRulesInOrder) {
  const struct {
    const char* name;
    CwBasis basis;
    const char* expected;
  } cases[] = {
      {"m = -128 passes", {{{0, 0.5, -128, 0}}, origin}, ""},
      {"m = 128, negative kz, polarization 1", {{{0, -3.0, 128, 1}}, origin}, ""},
      {"m = -129", {{{0, 0.5, -129, 0}}, origin}, bad_cw},
      {"m = 129", {{{0, 0.5, 129, 0}}, origin}, bad_cw},
      {"most negative m", {{{0, 0.5, min_i32, 0}}, origin}, bad_cw},
      {"infinite kz", {{{0, inf, 0, 0}}, origin}, bad_cw},
      {"NaN kz", {{{0, nan, 0, 0}}, origin}, bad_cw},
      {"polarization 255", {{{0, 0.0, 0, 255}}, origin}, bad_cw},
      {"no modes", {{}, origin}, nonempty},
      {"NaN position before bad mode", {{{0, inf, 0, 0}}, {{nan, 0, 0}}}, nonempty},
      {"modes but no positions", {{{0, 0.0, 0, 0}}, {}}, bad_index},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(c.basis.validate()), c.expected) << c.name;
    EXPECT_EQ(outcome(MultipoleBasis(c.basis).validate()), c.expected) << c.name;
  }
}

// An SwBasis-built MultipoleBasis exposes only its spherical view, and a CwBasis-built one only
// its cylindrical view.
TEST(MultipoleBasis, ReportsKindModesAndPositions) {
  const MultipoleBasis sw(SwBasis{{{0, 1, 0, 0}, {0, 1, 1, 1}}, origin});
  const MultipoleBasis cw(CwBasis{{{0, 0.5, 3, 1}}, {{1, 2, 3}, {4, 5, 6}}});
  EXPECT_EQ(sw.kind(), BasisKind::Spherical);
  EXPECT_EQ(cw.kind(), BasisKind::Cylindrical);
  EXPECT_NE(sw.spherical(), nullptr);
  EXPECT_EQ(sw.cylindrical(), nullptr);
  EXPECT_EQ(cw.spherical(), nullptr);
  EXPECT_EQ(sw.mode_count(), 2u);
  EXPECT_EQ(cw.mode_count(), 1u);
  EXPECT_EQ(cw.positions().size(), 2u);
  EXPECT_FALSE(sw == cw);
}

constexpr const char* finite_text = "medium wavenumbers must be finite";
constexpr const char* nonzero_text = "medium wavenumbers must be finite and nonzero";
constexpr const char* parity_text = "parity polarization requires equal wavenumbers (an achiral medium)";

// Equality treats -0.0 like 0.0. When zero is allowed, a non-finite value gives finite_text;
// otherwise it gives nonzero_text. Both finiteness messages come before the parity rule.
TEST(ValidateWavenumbers, FinitenessZeroAndParityRules) {
  const struct {
    const char* name;
    Wavenumbers ks;
    bool helicity, allow_zero;
    const char* expected;
  } cases[] = {
      {"1 + 0i equals 1 - 0.0i", {{{1.0, 0.0}, {1.0, -0.0}}}, false, false, ""},
      {"-0 real part equals +0", {{{-0.0, 2.0}, {0.0, 2.0}}}, false, false, ""},
      {"helicity allows different", {{{1.0, 0.1}, {2.0, 0.0}}}, true, false, ""},
      {"parity rejects different", {{{1.0, 0.1}, {1.0, 0.0}}}, false, false, parity_text},
      {"parity rejects different, zero allowed", {{{1.0, 0.0}, {0.0, 0.0}}}, false, true, parity_text},
      {"zero allowed", {{{0.0, 0.0}, {0.0, 0.0}}}, false, true, ""},
      {"zero refused", {{{0.0, 0.0}, {0.0, 0.0}}}, false, false, nonzero_text},
      {"negative zero refused", {{{1.0, 0.0}, {-0.0, -0.0}}}, true, false, nonzero_text},
      {"purely imaginary is nonzero", {{{0.0, 1.0}, {0.0, 1.0}}}, false, false, ""},
      {"NaN, zero allowed", {{{nan, 0.0}, {1.0, 0.0}}}, true, true, finite_text},
      {"infinite, zero allowed", {{{1.0, 0.0}, {1.0, inf}}}, true, true, finite_text},
      {"NaN, nonzero required", {{{1.0, nan}, {1.0, 0.0}}}, true, false, nonzero_text},
      {"finiteness before parity", {{{inf, 0.0}, {1.0, 0.0}}}, false, false, nonzero_text},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(validate_wavenumbers(c.ks, c.helicity, c.allow_zero)), c.expected) << c.name;
  }
}

// The fourth and fifth arguments must equal the sizes of the first and second lists. Every
// position and wavenumber tangent must be finite, and empty lists with counts 0 and 0 pass.
TEST(ValidateExpansionTangent, CountsAndFiniteness) {
  constexpr const char* text = "expansion tangents must be finite and match inputs";
  const std::vector<Position> two{{0, 1, 2}, {3, 4, 5}}, one{{6, 7, 8}};
  const Wavenumbers dks{{{0.1, 0.2}, {0.3, 0.4}}};
  EXPECT_EQ(outcome(validate_expansion_tangent(two, one, dks, 2, 1)), "");
  EXPECT_EQ(outcome(validate_expansion_tangent({}, {}, dks, 0, 0)), "");
  EXPECT_EQ(outcome(validate_expansion_tangent(two, one, dks, 1, 1)), text);
  EXPECT_EQ(outcome(validate_expansion_tangent(two, one, dks, 2, 2)), text);
  EXPECT_EQ(outcome(validate_expansion_tangent(one, two, dks, 2, 1)), text);
  const std::vector<Position> nan_dst{{0, 1, 2}, {3, nan, 5}}, inf_src{{6, 7, -inf}};
  EXPECT_EQ(outcome(validate_expansion_tangent(nan_dst, one, dks, 2, 1)), text);
  EXPECT_EQ(outcome(validate_expansion_tangent(two, inf_src, dks, 2, 1)), text);
  EXPECT_EQ(outcome(validate_expansion_tangent(two, one, {{{0, 0}, {0, nan}}}, 2, 1)), text);
  EXPECT_EQ(outcome(validate_expansion_tangent(two, one, {{{inf, 0}, {0, 0}}}, 2, 1)), text);
}

// A model translation coefficient f(d, k) = exp(i k |d|) / |d| with its
// analytic derivatives along the displacement and the wavenumber.
struct Model {
  // r = |d|, so for d = (3, 4, 0), r = 5 and f = exp(5 i k) / 5.
  static Complex value(const Position& d, Complex k) {
    const double r = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    return numerics::exp(Complex{0.0, r} * k) / r;
  }
  // df/dr = f (i k - 1/r); df/dd_c = df/dr d_c / r.
  static std::array<Complex, 3> gradient(const Position& d, Complex k) {
    const double r = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    // The chain rule through r: d(exp(i k r)) / dr gives i k f, and d(1/r) / dr gives -f / r.
    const Complex dfdr = value(d, k) * (Complex{0.0, 1.0} * k - Complex{1.0 / r});
    return {dfdr * (d[0] / r), dfdr * (d[1] / r), dfdr * (d[2] / r)};
  }
  // df/dk = i r f.
  static Complex dk(const Position& d, Complex k) {
    const double r = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    return Complex{0.0, r} * value(d, k);
  }
};

// The tangent is checked against a central difference with step h = 1e-6 for every pair of
// destination, source and wavenumber index. The tolerance is 1e-7 relative to max(1, |fd|).
TEST(PairTangent, MatchesCentralDifferenceOfAModelCoefficient) {
  const std::vector<Position> r{{0.3, -0.2, 1.1}, {1.0, 0.5, -0.4}};
  const std::vector<Position> s{{-0.7, 0.9, 0.2}, {0.1, 0.1, 0.1}, {2.0, -1.0, 0.5}};
  const std::vector<Position> dr{{0.4, -1.2, 0.3}, {-0.5, 0.7, 0.9}};
  const std::vector<Position> ds{{1.1, 0.2, -0.6}, {0.3, -0.8, 0.25}, {-0.9, 0.4, 0.6}};
  const Wavenumbers ks{{{2.0, 0.1}, {2.5, 0.05}}};
  const Wavenumbers dks{{{0.7, -0.3}, {-0.2, 0.6}}};
  const double h = 1e-6;
  for (std::uint64_t i = 0; i < r.size(); ++i) {
    for (std::uint64_t j = 0; j < s.size(); ++j) {
      for (std::uint8_t p = 0; p < 2; ++p) {
        auto displaced = [&](double t) {
          Position d;
          // The displacement moves as (r_i + t dr_i) - (s_j + t ds_j), so its rate is dr_i - ds_j
          // while k moves by dks_p.
          for (int c = 0; c < 3; ++c) d[c] = (r[i][c] + t * dr[i][c]) - (s[j][c] + t * ds[j][c]);
          return Model::value(d, ks[p] + dks[p] * t);
        };
        const Complex fd = (displaced(h) - displaced(-h)) / (2 * h);
        Position d;
        for (int c = 0; c < 3; ++c) d[c] = r[i][c] - s[j][c];
        const Complex t =
            pair_tangent(dr, ds, dks, {i, j, p}, Model::gradient(d, ks[p]), Model::dk(d, ks[p]));
        EXPECT_NEAR(t.re, fd.re, 1e-7 * (1 + numerics::abs(fd))) << i << j << int(p);
        EXPECT_NEAR(t.im, fd.im, 1e-7 * (1 + numerics::abs(fd))) << i << j << int(p);
      }
    }
  }
}

TEST(PairTangent, SumsDisplacementXYZBeforeTheWavenumberTerm) {
  // With g = (1, 1e16, -1e16) and Δ = (1, 1, 1) the x, y, z order gives
  // (1 + 1e16) - 1e16 = 0; the wavenumber term 1 is added last.
  const std::vector<Position> dr{{1, 1, 1}}, ds{{0, 0, 0}};
  const Wavenumbers dks{{{1, 0}, {0, 0}}};
  const Complex t = pair_tangent(dr, ds, dks, {0, 0, 0}, {Complex{1}, Complex{1e16}, Complex{-1e16}}, Complex{1});
  // Adding the wavenumber term first would give 1 + 1 = 2, then 2 + 1e16 = 1e16 + 2, which is
  // exact, and finally 2 instead of 1. Exact equality therefore pins down the order.
  EXPECT_EQ(t.re, 1.0);
  EXPECT_EQ(t.im, 0.0);
}

TEST(ExpansionGradient, ZerosHaveTheRequestedShapes) {
  // Destination size 3 and source size 2, with all values zero.
  const auto g = ExpansionGradient::zeros(3, 2);
  EXPECT_EQ(g.destination.size(), 3u);
  EXPECT_EQ(g.source.size(), 2u);
  for (const auto& p : g.destination) EXPECT_EQ(p, (Position{0, 0, 0}));
  EXPECT_EQ(g.ks[0], Complex{});
  // A lattice dimension of 3 gives 3 Bloch entries and a 3 × 3 = 9 lattice block.
  const auto l = LatticeExpansionGradient::zeros(1, 4, 3);
  EXPECT_EQ(l.destination.size(), 1u);
  EXPECT_EQ(l.source.size(), 4u);
  EXPECT_EQ(l.bloch, std::vector<double>(3, 0.0));
  EXPECT_EQ(l.lattice, std::vector<double>(9, 0.0));
}

TEST(ExpansionGradient, AddAccumulatesEveryField) {
  auto total = ExpansionGradient::zeros(1, 2);
  ExpansionGradient part{{{1, 2, 3}}, {{4, 5, 6}, {7, 8, 9}}, {{{1, -1}, {2, -2}}}};
  // Adding the same part twice doubles each field, for example source[1] goes from {7, 8, 9} to
  // {14, 16, 18}.
  total.add(part);
  total.add(part);
  EXPECT_EQ(total.destination[0], (Position{2, 4, 6}));
  EXPECT_EQ(total.source[1], (Position{14, 16, 18}));
  EXPECT_EQ(total.ks[1], (Complex{4, -4}));
}

// Entry (i, j) is 10(i + 1) + (j + 1), for example 23 for (1, 2), so each value shows which row
// and column it came from.
lattice::SumGradient numbered_sum() {
  lattice::SumGradient s;
  s.bloch = {1, 2, 3};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) s.lattice[i][j] = 10 * (i + 1) + (j + 1);
  }
  return s;
}

TEST(LatticeExpansionGradient, AddLatticeTakesTheLeadingBlock) {
  const auto sum = numbered_sum();
  auto g = LatticeExpansionGradient::zeros(1, 1, 2);
  // Dimension 2 takes the block {11, 12; 21, 22}. Added twice it becomes {22, 24; 42, 44}, stored
  // column by column as 22, 42, 24, 44.
  g.add_lattice(sum);
  g.add_lattice(sum);
  EXPECT_EQ(g.bloch, (std::vector<double>{2, 4}));
  // Column-major storage; entry (i, j) is component j of lattice vector i.
  EXPECT_EQ(g.lattice, (std::vector<double>{22, 42, 24, 44}));
  EXPECT_EQ(g.lattice_at(1, 0), 42);
  EXPECT_EQ(g.lattice_at(0, 1), 24);
  EXPECT_EQ(g.destination[0], (Position{0, 0, 0}));
  EXPECT_EQ(g.ks[0], Complex{});

  auto one = LatticeExpansionGradient::zeros(0, 0, 1);
  one.add_lattice(sum);
  EXPECT_EQ(one.bloch, (std::vector<double>{1}));
  EXPECT_EQ(one.lattice, (std::vector<double>{11}));

  auto three = LatticeExpansionGradient::zeros(0, 0, 3);
  three.add_lattice(sum);
  EXPECT_EQ(three.lattice_at(2, 1), 32);
  EXPECT_EQ(three.lattice_at(1, 2), 23);

  // Dimension 0 takes nothing from the sum, so the gradient must compare equal to its copy.
  auto none = LatticeExpansionGradient::zeros(2, 1, 0);
  const auto before = none;
  none.add_lattice(sum);
  EXPECT_EQ(none, before);
}

}  // namespace
}  // namespace quorix_core::basis
