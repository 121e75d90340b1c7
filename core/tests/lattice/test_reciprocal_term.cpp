/*
 * Tests the reciprocal-space pieces of the Ewald lattice sum. compensated_threshold_distance is
 * checked on exact cases and against a high-precision table, and near_threshold and at_threshold
 * are checked at their boundary values. reciprocal_point is checked for recomputing the distance
 * only at the unshifted origin and for failing with a fixed message at a threshold.
 * reciprocal_term is checked against tabulated values, across jet widths, for invalid dimensions,
 * for tangents against fourth-order central differences, on the cylindrical line at r_y = 0 and
 * with a PlaneCache. Finally, cube-truncated real plus reciprocal Ewald sums are compared with
 * tabulated direct sums.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <limits>
#include <string>

#include "lattice/reciprocal/reciprocal_term.hpp"
#include "lattice/reciprocal/threshold_distance.hpp"
#include "lattice/term_test_util.hpp"

namespace quorix_core::lattice::reciprocal {
namespace {

using test::RawInputs;

// 2^-52, the spacing of doubles just above 1, used as the relative tolerance of a correctly
// rounded result.
constexpr double two_m52 = 2.220446049250313e-16;

// ---- the threshold distance and the per-vector rule ----

struct DistanceCase {
  // beta holds three complex components as (re, im) pairs; moduli gives per-part scales for an
  // absolute floor of 1e-30 times each in the comparison.
  double beta[6];
  double k[2];
  double want[2];
  double moduli[2];
};

const DistanceCase distance_cases[] = {
#include "lattice/data/threshold_distance_table.inc"
};

Complex distance(Complex b0, Complex b1, Complex b2, Complex k) {
  // Packs the three components into the array that the compensated routine takes.
  return compensated_threshold_distance({b0, b1, b2}, k);
}

TEST(LatticeThresholdDistance, ExactCases) {
  for (double k : {1.0, 0.1, 3.3, 1e5, 7.123456789}) {
    // A real k with beta = (k, 0, 0) lies exactly on the threshold, and the distance must be
    // exactly zero, not a rounding residue.
    const Complex d = distance({k, 0.0}, {}, {}, {k, 0.0});
    EXPECT_EQ(d.re, 0.0) << k;
    EXPECT_EQ(d.im, 0.0) << k;
  }
  // 3^2 + 4^2 - 5^2 = 0; each expected value in this test equals b0^2 + b1^2 + b2^2 - k^2 computed
  // exactly.
  const Complex pythagoras = distance({3.0, 0.0}, {4.0, 0.0}, {}, {5.0, 0.0});
  EXPECT_EQ(pythagoras.re, 0.0);
  EXPECT_EQ(pythagoras.im, 0.0);
  const double b = 1.0 + std::ldexp(1.0, -30);
  // Plain double arithmetic drops the 2^-60 of (1 + 2^-30)^2 - 1 = 2^-29 + 2^-60, but the
  // compensated distance must keep it.
  EXPECT_EQ(b * b - 1.0, std::ldexp(1.0, -29));
  const Complex fine = distance({b, 0.0}, {}, {}, {1.0, 0.0});
  EXPECT_EQ(fine.re, std::ldexp(1.0, -29) + std::ldexp(1.0, -60));
  EXPECT_EQ(fine.im, 0.0);
  // With beta = 0 and k = i: 0 - i^2 = 1.
  const Complex imaginary = distance({}, {}, {}, {0.0, 1.0});
  EXPECT_EQ(imaginary.re, 1.0);
  EXPECT_EQ(imaginary.im, 0.0);
}

TEST(LatticeThresholdDistance, MatchesHighPrecisionSums) {
  for (const DistanceCase& c : distance_cases) {
    const Complex d = distance({c.beta[0], c.beta[1]}, {c.beta[2], c.beta[3]}, {c.beta[4], c.beta[5]}, {c.k[0], c.k[1]});
    // Correct rounding to 2^-52 relative, plus an absolute floor scaled by moduli for parts that
    // cancel to near zero.
    EXPECT_LE(std::fabs(d.re - c.want[0]), two_m52 * std::fabs(c.want[0]) + 1e-30 * c.moduli[0]) << c.want[0];
    EXPECT_LE(std::fabs(d.im - c.want[1]), two_m52 * std::fabs(c.want[1]) + 1e-30 * c.moduli[1]) << c.want[1];
  }
}

TEST(LatticeThresholdDistance, RecomputationAndThresholdBounds) {
  const double below = std::nextafter(0.0625, 0.0);
  // Pins the double just below 0.0625, so the boundary checks use its exact neighbour.
  EXPECT_EQ(below, 0.06249999999999999);
  // near_threshold is false at 0.0625 in either part and true just below in both, so 0.0625 is an
  // exclusive bound; NaN gives false.
  EXPECT_FALSE(near_threshold({0.0625, 0.0}));
  EXPECT_FALSE(near_threshold({0.0, -0.0625}));
  EXPECT_TRUE(near_threshold({below, -below}));
  EXPECT_FALSE(near_threshold({std::nan(""), 0.0}));
  const double above = std::nextafter(1e-14, 1.0);
  EXPECT_EQ(above, 1.0000000000000002e-14);
  // at_threshold includes 1e-14 in either part and excludes the next double up; NaN also gives
  // false.
  EXPECT_TRUE(at_threshold({1e-14, 0.0}));
  EXPECT_TRUE(at_threshold({0.0, -1e-14}));
  EXPECT_FALSE(at_threshold({above, 0.0}));
  EXPECT_FALSE(at_threshold({std::nan(""), 0.0}));
}

template <std::size_t N>
std::array<Jet<N>, 3> constant_beta(double x, double y, double z) {
  return {Jet<N>::constant({x, 0.0}), Jet<N>::constant({y, 0.0}), Jet<N>::constant({z, 0.0})};
}

TEST(LatticeThresholdDistance, PointRecomputesOnlyTheUnshiftedOrigin) {
  // k is the single variable of a width-1 jet, which gives x and q a tangent.
  const Jet<1> k = Jet<1>::variable({1.0, 0.0}, 0);
  const Complex eta{1.0, 0.0};
  // d = 0.0625 exactly after rounding (the exact 0.0625 + 2^-55 + 2^-108 is lost): kept.
  const auto edge = reciprocal_point<1>(constant_beta<1>(1.0, 0.25 + std::ldexp(1.0, -54), 0.0), k, eta, true);
  ASSERT_TRUE(edge.ok());
  // At k = 1, x here is half of d: 0.0625 / 2 = 0.03125.
  EXPECT_EQ(edge->x.value.re, 0.03125);
  // d = 2^-29 rounded, 2^-29 + 2^-60 exact: recomputed at the origin only.
  const auto beta = constant_beta<1>(1.0 + std::ldexp(1.0, -30), 0.0, 0.0);
  // With the origin flag set, the exact 2^-29 + 2^-60 is used; without it, the rounded 2^-29 is
  // used, which halves to 2^-30.
  const auto origin = reciprocal_point<1>(beta, k, eta, true);
  const auto other = reciprocal_point<1>(beta, k, eta, false);
  ASSERT_TRUE(origin.ok() && other.ok());
  EXPECT_EQ(origin->x.value.re, (std::ldexp(1.0, -29) + std::ldexp(1.0, -60)) / 2.0);
  EXPECT_EQ(other->x.value.re, std::ldexp(1.0, -30));
  // Only the value moves; q, the tangents and the sign of a zero imaginary part follow the rule.
  EXPECT_EQ(origin->x.tangents[0].re, other->x.tangents[0].re);
  EXPECT_EQ(origin->q.value.re, other->q.value.re);
  EXPECT_TRUE(std::signbit(origin->x.value.im));
  EXPECT_TRUE(std::signbit(other->x.value.im));
}

TEST(LatticeThresholdDistance, PointAtThresholdFailsWithText) {
  for (bool origin : {true, false}) {
    // beta = (3, 4, 0) with k = 5 sits exactly on the threshold, and the origin flag does not
    // change the outcome.
    const auto r = reciprocal_point<0>(constant_beta<0>(3.0, 4.0, 0.0), Jet<0>::constant({5.0, 0.0}), {0.8, 0.1},
                                       origin);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "lattice sum is at a diffraction threshold; supply a limiting complex wavenumber");
  }
  // A relative distance of 2^-39 is far enough.
  const auto near = reciprocal_point<0>(constant_beta<0>(1.0 + std::ldexp(1.0, -40), 0.0, 0.0),
                                        Jet<0>::constant({1.0, 0.0}), {1.0, 0.0}, true);
  EXPECT_TRUE(near.ok());
  // A limiting complex wavenumber passes.
  EXPECT_TRUE(reciprocal_point<0>(constant_beta<0>(1.0, 0.0, 0.0), Jet<0>::constant({1.0, 0.01}), {1.0, 0.0}, true)
                  .ok());
}

// ---- the term ----

struct TermRow {
  // The fields follow the columns of the included table, in order.
  int kind;
  int d;
  int l;
  int m;
  double k[2];
  double eta[2];
  double beta[3];
  double shift[3];
  double measure;
  double value[2];
  double y_modulus;
  // The sum of the moduli of the order terms: the scale of the sum's rounding.
  double scale;
};

const TermRow term_rows[] = {
#include "lattice/data/reciprocal_term_table.inc"
};

Wave wave_of(int kind, int l, int m) {
  // Kind 0 maps to spherical waves and any other kind to cylindrical ones.
  return {kind == 0 ? WaveKind::spherical : WaveKind::cylindrical, static_cast<std::uint32_t>(l), m};
}

struct RowResult {
  Complex value;
  double rounding;
};

template <std::size_t N>
Result<Jet<N>> row_term(const TermRow& c, Rounding<N>& rounding, reduced::PlaneCache* plane = nullptr) {
  // All inputs are constant jets, so for N > 0 every tangent of the result is zero and only the
  // value is tested.
  const Jet<N> k = Jet<N>::constant({c.k[0], c.k[1]});
  const Complex eta{c.eta[0], c.eta[1]};
  // false: the point is never treated as the unshifted origin, so the distance is not recomputed.
  const auto point = reciprocal_point<N>(constant_beta<N>(c.beta[0], c.beta[1], c.beta[2]), k, eta, false);
  // An error from the point is passed on unchanged, and the term is not evaluated.
  if (!point.ok()) return point.error();
  const std::array<Jet<N>, 3> shift{Jet<N>::constant({c.shift[0], 0.0}), Jet<N>::constant({c.shift[1], 0.0}),
                                    Jet<N>::constant({c.shift[2], 0.0})};
  return reciprocal_term<N>(wave_of(c.kind, c.l, c.m), static_cast<std::uint64_t>(c.d), *point, shift,
                            SheetRule::create(k.value, eta), rounding, plane, k, eta,
                            Jet<N>::constant({c.measure, 0.0}));
}

TEST(LatticeReciprocalTerm, ValuesMatchHighPrecisionFormulas) {
  double worst_line_factor = 0.0;
  for (const TermRow& c : term_rows) {
    Rounding<0> rounding;
    const auto t = row_term<0>(c, rounding);
    ASSERT_TRUE(t.ok());
    const Complex want{c.value[0], c.value[1]};
    const double err = numerics::abs(t->value - want);
    const double size = numerics::abs(want);
    // The scale is a sum of moduli, so by the triangle inequality it cannot fall below |want|; the
    // 1e-12 slack allows for table rounding.
    ASSERT_GE(c.scale, size * (1.0 - 1e-12));
    // Spherical d = 2 rows with 1 < |y| < 4 get a tolerance of 1e-10 and all other rows 1e-12,
    // both relative to scale.
    const bool recurrence = c.kind == 0 && c.d == 2 && c.y_modulus > 1.0 && c.y_modulus < 4.0;
    const double tolerance = recurrence ? 1e-10 : 1e-12;
    // A zero reference demands an exact zero result.
    if (size == 0.0) {
      EXPECT_EQ(t->value.re, 0.0);
      EXPECT_EQ(t->value.im, 0.0);
    } else {
      EXPECT_LE(err, tolerance * c.scale) << c.kind << " d=" << c.d << " l=" << c.l << " m=" << c.m << " k=" << c.k[0]
                                       << "," << c.k[1] << " eta=" << c.eta[0] << "," << c.eta[1]
                                       << " beta=" << c.beta[0] << "," << c.beta[1] << "," << c.beta[2]
                                       << " shift=" << c.shift[0] << "," << c.shift[1] << "," << c.shift[2]
                                       << " |y|=" << c.y_modulus;
    }
    // Only spherical waves on a line report a rounding bound; where they do,
    // 2^-52 times it bounds the error up to a small factor.
    if (!(c.kind == 0 && c.d == 1)) {
      // Every row other than spherical d = 1 must report no bound.
      EXPECT_EQ(rounding.value, 0.0);
    } else if (rounding.value > 0.0) {
      // Ratio of the true error to 2^-52 times the reported bound; for example, an error of 1e-14
      // with a bound of 10 gives 1e-14 / 2.2e-15, about 4.5.
      worst_line_factor = std::fmax(worst_line_factor, err / (two_m52 * rounding.value));
    }
  }
  // The bound covers the reduced values' own error, not the rounding of the
  // order sum or of x: 66 on this table.
  EXPECT_LE(worst_line_factor, 128.0);
  // Records the ratio in the test report and prints it alongside the 128 limit.
  RecordProperty("spherical_line_rounding_factor", std::to_string(worst_line_factor));
  std::printf("spherical d = 1: error / (2^-52 rounding) at most %.3g\n", worst_line_factor);
}

TEST(LatticeReciprocalTerm, WidthsAgreeOnValues) {
  // Samples every seventh row of the table.
  for (std::size_t i = 0; i < std::size(term_rows); i += 7) {
    const TermRow& c = term_rows[i];
    Rounding<0> r0;
    Rounding<1> r1;
    const auto a = row_term<0>(c, r0);
    const auto b = row_term<1>(c, r1);
    ASSERT_TRUE(a.ok() && b.ok());
    // Values at widths 0 and 1 agree to 1e-13 relative, with the 1e-300 floor keeping the bound
    // positive when both are zero; the rounding bounds must match exactly.
    EXPECT_LE(numerics::abs(a->value - b->value), 1e-13 * std::fmax(numerics::abs(a->value), 1e-300)) << i;
    EXPECT_EQ(r0.value, r1.value);
  }
}

TEST(LatticeReciprocalTerm, InvalidDimensions) {
  // d = 4 is rejected for spherical waves.
  const TermRow c{0, 4, 2, 1, {2.0, 1.2}, {0.8, 0.0}, {0.7, -1.9, 0.6}, {0.1, 0.2, 0.3}, 1.0, {}, 0.0, 0.0};
  Rounding<0> rounding;
  const auto spherical = row_term<0>(c, rounding);
  ASSERT_FALSE(spherical.ok());
  EXPECT_EQ(spherical.error().message(), "invalid lattice dimension");
  TermRow cylindrical = c;
  cylindrical.kind = 1;
  // Cylindrical waves reject d = 3 here at width 16, and d = 0 and d = 4 below.
  cylindrical.d = 3;
  Rounding<16> wide;
  const auto r = row_term<16>(cylindrical, wide);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "invalid lattice dimension");
  for (int d : {0, 4}) {
    cylindrical.d = d;
    EXPECT_FALSE(row_term<0>(cylindrical, rounding).ok());
  }
}

}  // namespace
}  // namespace quorix_core::lattice::reciprocal

namespace quorix_core::lattice::reciprocal {
namespace {

// ---- tangents against central differences ----

struct Geometry {
  std::uint64_t d;
  geometry::Matrix3 lattice;
  geometry::Vector3 kpar;
  // n is the reciprocal index whose term is tested, in lattice coordinates.
  std::array<double, 3> n;
};

// Indexed by d - 1: a line, a skewed plane and a 3D cell, each with its own Bloch vector.
const Geometry geometries[] = {
    {1, {{{1.3, 0, 0}, {0, 0, 0}, {0, 0, 0}}}, {0.4, 0, 0}, {-2, 0, 0}},
    {2, {{{1.1, 0.2, 0}, {-0.3, 0.9, 0}, {0, 0, 0}}}, {0.3, -0.5, 0}, {1, -1, 0}},
    {3, {{{1.0, 0.1, 0}, {0.2, 1.2, 0.1}, {0, -0.3, 0.95}}}, {0.2, -0.1, 0.4}, {1, 0, -1}},
};

RawInputs raw_of(const Geometry& g, Complex k, std::array<double, 3> shift) {
  RawInputs r;
  r.lattice = g.lattice;
  r.kpar = g.kpar;
  r.d = g.d;
  r.k = k;
  r.shift = shift;
  return r;
}

// The term of reciprocal vector n (lattice coordinates) with the inputs' jets.
template <std::size_t N>
Result<Jet<N>> lattice_term(const RawInputs& raw, const Wave& wave, const std::array<double, 3>& n, Complex eta,
                            Rounding<N>& rounding, reduced::PlaneCache* plane = nullptr) {
  const inputs::Inputs<N> in = raw.build<N>(wave.kind);
  // g is the reciprocal vector of index n, with one component per lattice dimension.
  const inputs::Vector<N> g = in.point(n, in.reciprocal);
  std::array<Jet<N>, 3> beta{};
  // Components go onto the lattice's axes; the rest of beta stays a zero jet.
  for (std::size_t j = 0; j < in.dim; ++j) beta[in.axes[j]] = in.kpar[j] + g[j];
  // false: the recomputation at the unshifted origin is not exercised here.
  const auto point = reciprocal_point<N>(beta, in.k, eta, false);
  if (!point.ok()) return point.error();
  return reciprocal_term<N>(wave, in.dim, *point, in.shift, SheetRule::create(in.k.value, eta), rounding, plane, in.k,
                            eta, in.measure);
}

Complex value_at(const RawInputs& raw, const Wave& wave, const std::array<double, 3>& n, Complex eta) {
  Rounding<0> rounding;
  const auto t = lattice_term<0>(raw, wave, n, eta, rounding);
  EXPECT_TRUE(t.ok());
  // A failed term is recorded by EXPECT_TRUE and returned as zero, so the caller can carry on.
  return t.ok() ? t->value : Complex{};
}

// Fourth-order central difference of slot s.
Complex central_difference(const RawInputs& raw, std::size_t s, const Wave& wave, const std::array<double, 3>& n,
                           Complex eta) {
  // With h = 1e-3, the stencil (8(f(h) - f(-h)) - (f(2h) - f(-2h))) / (12h) errs by order h^4 =
  // 1e-12 times the fifth derivative.
  const double h = 1e-3;
  // raw.moved(s, ±h) shifts input slot s and rebuilds, so each value is a full width-0 evaluation.
  const Complex near = value_at(raw.moved(s, h), wave, n, eta) - value_at(raw.moved(s, -h), wave, n, eta);
  const Complex far = value_at(raw.moved(s, 2 * h), wave, n, eta) - value_at(raw.moved(s, -2 * h), wave, n, eta);
  return (near * 8.0 - far) / (12.0 * h);
}

template <std::size_t N>
void expect_tangents(const RawInputs& raw, const Wave& wave, const std::array<double, 3>& n, Complex eta,
                     const char* what) {
  Rounding<N> rounding;
  const auto t = lattice_term<N>(raw, wave, n, eta, rounding);
  ASSERT_TRUE(t.ok()) << what;
  // The jet's norm sets the scale of the tangent tolerance.
  const double scale = numerics::jet::norm(*t);
  const Complex plain = value_at(raw, wave, n, eta);
  // The value at width N must match the width-0 value to 1e-13 relative, so carrying tangents does
  // not disturb it.
  EXPECT_LE(numerics::abs(t->value - plain), 1e-13 * std::fmax(numerics::abs(plain), 1e-300)) << what;
  for (std::size_t s = 0; s < N; ++s) {
    const Complex cd = central_difference(raw, s, wave, n, eta);
    // The floor covers the h^4 error of the difference where the jet vanishes.
    EXPECT_LE(numerics::abs(t->tangents[s] - cd), 1e-8 * scale + 1e-10)
        << what << " l=" << wave.l << " m=" << wave.m << " slot " << s << " got " << t->tangents[s].re << ","
        << t->tangents[s].im << " want " << cd.re << "," << cd.im;
  }
}

struct Family {
  WaveKind kind;
  std::uint64_t d;
  const char* name;
};

// Spherical waves run on d = 1..3, cylindrical waves on d = 1 and 2 only.
const Family families[] = {{WaveKind::spherical, 1, "spherical d=1"},
                           {WaveKind::spherical, 2, "spherical d=2"},
                           {WaveKind::spherical, 3, "spherical d=3"},
                           {WaveKind::cylindrical, 1, "cylindrical d=1"},
                           {WaveKind::cylindrical, 2, "cylindrical d=2"}};

const Wave spherical_waves[] = {{WaveKind::spherical, 0, 0}, {WaveKind::spherical, 3, -2}, {WaveKind::spherical, 5, 5},
                                {WaveKind::spherical, 6, 1}};
// Cylindrical waves use l = 0 and vary only m.
const Wave cylindrical_waves[] = {{WaveKind::cylindrical, 0, 0}, {WaveKind::cylindrical, 0, -1},
                                  {WaveKind::cylindrical, 0, 4}, {WaveKind::cylindrical, 0, -5}};

template <std::size_t N>
void expect_family(const Family& f, Complex k, Complex eta, std::array<double, 3> shift) {
  // Picks the geometry of the family's dimension.
  const Geometry& g = geometries[f.d - 1];
  const RawInputs raw = raw_of(g, k, shift);
  const auto& waves = f.kind == WaveKind::spherical ? spherical_waves : cylindrical_waves;
  for (const Wave& w : waves) expect_tangents<N>(raw, w, g.n, eta, f.name);
}

TEST(LatticeReciprocalTerm, FullGradientsMatchCentralDifferences) {
  // The last two: Re(k eta) < 0, and a small split.
  const Complex etas[] = {{1.1, 0.0}, {0.9 * std::cos(0.25), 0.9 * std::sin(0.25)}, {-0.8, 0.1}, {0.28, 0.0}};
  // Two values of k with different imaginary parts; widths 6, 10 and 16 go with d = 1, 2 and 3,
  // and cylindrical families use the width of their d.
  for (const Complex k : {Complex{2.0, 1.2}, Complex{2.5, 0.3}}) {
    for (const Complex eta : etas) {
      expect_family<6>(families[0], k, eta, {0.13, -0.21, 0.17});
      expect_family<10>(families[1], k, eta, {0.13, -0.21, 0.17});
      expect_family<16>(families[2], k, eta, {0.13, -0.21, 0.17});
      // Cylindrical shifts keep the third component zero.
      expect_family<6>(families[3], k, eta, {0.13, -0.21, 0.0});
      expect_family<10>(families[4], k, eta, {0.13, -0.21, 0.0});
      // The plane of a 2D lattice and the line of a 1D one: r_z = 0, r_y = 0.
      expect_family<10>(families[1], k, eta, {0.13, -0.21, 0.0});
      expect_family<6>(families[3], k, eta, {0.13, 0.0, 0.0});
      expect_family<6>(families[0], k, eta, {0.0, 0.0, 0.4});
    }
  }
}

TEST(LatticeReciprocalTerm, OneDirectionMatchesCentralDifferences) {
  for (const Family& f : families) {
    // At width 1 only the first tangent slot is checked, for every family.
    const RawInputs raw = raw_of(geometries[f.d - 1], {2.5, 0.3}, {0.13, -0.21, f.kind == WaveKind::spherical ? 0.17 : 0.0});
    const auto& waves = f.kind == WaveKind::spherical ? spherical_waves : cylindrical_waves;
    for (const Wave& w : waves) expect_tangents<1>(raw, w, geometries[f.d - 1].n, {0.8, 0.0}, f.name);
  }
}

TEST(LatticeReciprocalTerm, SmallSplitFarFromTheLatticeMatchesCentralDifferences) {
  // |y| > 1 at a small split: the orders are weighed and may be evaluated twice.
  for (const Complex k : {Complex{2.0, 1.2}, Complex{2.5, 0.3}}) {
    expect_family<10>(families[1], k, {0.28, 0.0}, {0.13, -0.21, 2.0});
    expect_family<6>(families[3], k, {0.28, 0.0}, {0.13, 2.0, 0.0});
    expect_family<1>(families[1], k, {0.28, 0.0}, {0.13, -0.21, 2.0});
  }
}

TEST(LatticeReciprocalTerm, PlaneOddWaveHasZeroValueButRzTangent) {
  const RawInputs raw = raw_of(geometries[1], {2.0, 1.2}, {0.13, -0.21, 0.0});
  // Each wave has l + m odd, and the shift lies in the plane.
  for (const Wave w : {Wave{WaveKind::spherical, 3, -2}, Wave{WaveKind::spherical, 4, 1}, Wave{WaveKind::spherical, 1, 0}}) {
    Rounding<0> r0;
    const auto plain = lattice_term<0>(raw, w, geometries[1].n, {1.1, 0.0}, r0);
    ASSERT_TRUE(plain.ok());
    // The value is exactly zero at both widths.
    EXPECT_EQ(plain->value.re, 0.0);
    EXPECT_EQ(plain->value.im, 0.0);
    Rounding<10> r10;
    const auto full = lattice_term<10>(raw, w, geometries[1].n, {1.1, 0.0}, r10);
    ASSERT_TRUE(full.ok());
    EXPECT_EQ(full->value.re, 0.0);
    EXPECT_EQ(full->value.im, 0.0);
    // Slot 3, the r_z tangent by the test's name, is clearly nonzero and matches the central
    // difference to 1e-8 relative.
    EXPECT_GT(numerics::abs(full->tangents[3]), 1e-3);
    const Complex cd = central_difference(raw, 3, w, geometries[1].n, {1.1, 0.0});
    EXPECT_LE(numerics::abs(full->tangents[3] - cd), 1e-8 * numerics::abs(cd));
  }
}

// ---- the cylindrical line at r_y = 0 ----

Jet<1> line_term(int m, Complex x, Complex eta, double r_y, bool closed) {
  // Builds a width-1 point by hand, with beta_x = 0.9, q = 1 and the given x, on a d = 1 line with
  // k = 2.5 + 0.3i.
  ReciprocalPoint<1> p;
  p.beta_x = Jet<1>::constant({0.9, 0.0});
  p.x = Jet<1>::constant(x);
  p.q = Jet<1>::constant({1.0, 0.0});
  const Jet<1> k = Jet<1>::constant({2.5, 0.3});
  const std::array<Jet<1>, 3> shift{Jet<1>::constant({0.13, 0.0}), Jet<1>::constant({r_y, 0.0}), Jet<1>{}};
  const SheetRule rule = SheetRule::create(k.value, eta);
  const Wave w{WaveKind::cylindrical, 0, m};
  if (closed) {
    // The width-0 point copies beta_x, q and x, and its other two members stay default.
    ReciprocalPoint<0> p0{{p.beta_x.value}, {}, {}, {p.q.value}, {p.x.value}};
    Rounding<0> r;
    const auto t = reciprocal_term<0>(w, 1, p0, {Jet<0>{{0.13, 0.0}}, Jet<0>{{r_y, 0.0}}, Jet<0>{}}, rule, r, nullptr,
                                      Jet<0>{k.value}, eta, Jet<0>{{1.3, 0.0}});
    Jet<1> j;
    j.value = t->value;
    return j;
  }
  // With closed = false, the same data are evaluated at width 1.
  Rounding<1> r;
  return *reciprocal_term<1>(w, 1, p, shift, rule, r, nullptr, k, eta, Jet<1>::constant({1.3, 0.0}));
}

TEST(LatticeReciprocalTerm, CylindricalLineClosedFormMatchesReducedPath) {
  const Complex etas[] = {{0.8, 0.0}, {0.9 * std::cos(0.25), 0.9 * std::sin(0.25)}, {-0.8, 0.1}};
  // The x values straddle |x| = 4 from both sides and carry negative-zero imaginary parts.
  const Complex xs[] = {{0.7, -0.3}, {-1.2, 0.4}, {2.5, -0.0}, {4.0, -0.0}, {std::nextafter(4.0, 5.0), -0.0},
                        {6.5, -1.0}, {-3.0, -4.0}};
  for (const Complex eta : etas) {
    for (const Complex x : xs) {
      // m covers 0, both signs and |m| up to 10.
      for (int m : {0, 1, -1, 2, -3, 6, 7, -10}) {
        const Complex closed = line_term(m, x, eta, 0.0, true).value;
        const Complex series = line_term(m, x, eta, 0.0, false).value;
        // At r_y = 0 the width-0 and width-1 results must agree to 1e-12 relative.
        EXPECT_LE(numerics::abs(closed - series), 1e-12 * numerics::abs(series)) << m << " x=" << x.re << "," << x.im;
        // Continuous as r_y -> 0 (the reduced path with y ~ 1e-30; the
        // term is linear in r_y for m != 0).
        const Complex near = line_term(m, x, eta, 1e-15, true).value;
        EXPECT_LE(numerics::abs(closed - near), 1e-11 * numerics::abs(series))
            << m << " x=" << x.re << "," << x.im << " eta=" << eta.re << "," << eta.im << " closed " << closed.re << ","
            << closed.im << " near " << near.re << "," << near.im;
      }
    }
  }
  // Around |x| = 4 the closed form switches direction without a jump.
  for (int m : {4, 7, -10}) {
    const Complex at = line_term(m, {4.0, -0.0}, {0.8, 0.0}, 0.0, true).value;
    const Complex above = line_term(m, {std::nextafter(4.0, 5.0), -0.0}, {0.8, 0.0}, 0.0, true).value;
    EXPECT_LE(numerics::abs(at - above), 1e-13 * numerics::abs(at)) << m;
  }
}

// ---- the plane cache ----

TEST(LatticeReciprocalTerm, PlaneCacheGivesInPlaneValues) {
  // A 2D lattice with the shift in its plane and every spherical wave up to l = 10: 121 waves per
  // eta.
  const RawInputs raw = raw_of(geometries[1], {2.0, 1.2}, {0.13, -0.21, 0.0});
  for (const Complex eta : {Complex{1.1, 0.0}, Complex{0.9 * std::cos(-0.6), 0.9 * std::sin(-0.6)}}) {
    // Each eta gets a fresh cache, filled by the cached calls below.
    reduced::PlaneCache cache;
    for (std::uint32_t l = 0; l <= 10; ++l) {
      for (std::int32_t m = -static_cast<std::int32_t>(l); m <= static_cast<std::int32_t>(l); ++m) {
        const Wave w{WaveKind::spherical, l, m};
        Rounding<0> r;
        const auto plain = lattice_term<0>(raw, w, geometries[1].n, eta, r);
        const auto cached = lattice_term<0>(raw, w, geometries[1].n, eta, r, &cache);
        ASSERT_TRUE(plain.ok() && cached.ok());
        EXPECT_LE(numerics::abs(plain->value - cached->value), 1e-13 * numerics::abs(plain->value)) << l << " " << m;
      }
    }
    // The cached path must have stored something.
    EXPECT_FALSE(cache.empty());
  }
}

}  // namespace
}  // namespace quorix_core::lattice::reciprocal

namespace quorix_core::lattice::reciprocal {
namespace {

// ---- whole Ewald sums against brute-force direct sums ----

struct DirectRow {
  // kind, d, l and m mean the same as in TermRow; value is the tabulated direct sum.
  int kind;
  int d;
  int l;
  int m;
  double k[2];
  double shift[3];
  double value[2];
};

const DirectRow direct_rows[] = {
#include "lattice/data/ewald_direct_table.inc"
};

// Real-space part over the cube |n_i| <= 6, reciprocal part over |n_i| <= 9,
// each G's term times exp(-i beta . r); the shift is off the lattice.
Complex ewald_sum(const DirectRow& c, Complex eta) {
  const Geometry& g = geometries[c.d - 1];
  const RawInputs raw = raw_of(g, {c.k[0], c.k[1]}, {c.shift[0], c.shift[1], c.shift[2]});
  const Wave wave = wave_of(c.kind, c.l, c.m);
  const inputs::Inputs<0> in = raw.build<0>(wave.kind);
  const SheetRule rule = SheetRule::create(in.k.value, eta);
  const auto cube = [&](int reach, auto&& visit) {
    // Indices vary only along the lattice's dimensions: for d = 2 the real part covers 13^2 = 169
    // points and the reciprocal part 19^2 = 361.
    const int r1 = c.d > 1 ? reach : 0;
    const int r2 = c.d > 2 ? reach : 0;
    for (int a = -reach; a <= reach; ++a)
      for (int b = -r1; b <= r1; ++b)
        for (int e = -r2; e <= r2; ++e) visit(std::array<double, 3>{double(a), double(b), double(e)});
  };
  Complex real_part;
  cube(6, [&](const std::array<double, 3>& n) {
    Rounding<0> r;
    // Each real-space term comes from real::summand at index n.
    const auto t = real::summand<0>(wave, in, n, eta, real::KambeKind::plain, nullptr, r);
    ASSERT_TRUE(t.ok());
    real_part += t->value;
  });
  Complex reciprocal_part;
  cube(9, [&](const std::array<double, 3>& n) {
    const inputs::Vector<0> gv = in.point(n, in.reciprocal);
    std::array<Jet<0>, 3> beta{};
    for (std::size_t j = 0; j < in.dim; ++j) beta[in.axes[j]] = in.kpar[j] + gv[j];
    const auto point = reciprocal_point<0>(beta, in.k, eta, false);
    ASSERT_TRUE(point.ok());
    Rounding<0> r;
    const auto t = reciprocal_term<0>(wave, in.dim, *point, in.shift, rule, r, nullptr, in.k, eta, in.measure);
    ASSERT_TRUE(t.ok());
    // beta . r, summed as (x + y) + z.
    const Complex beta_r = (beta[0].value * in.shift[0].value + beta[1].value * in.shift[1].value) +
                           beta[2].value * in.shift[2].value;
    // numerics::exp({Im, -Re}) is exp(-i beta . r), since -i(a + ib) = b - ia.
    reciprocal_part += t->value * numerics::exp({beta_r.im, -beta_r.re});
  });
  return real_part + reciprocal_part;
}

TEST(LatticeReciprocalTerm, EwaldSumsMatchDirectSums) {
  const Complex etas[] = {{0.8, 0.0}, {1.1, 0.0}, {0.9 * std::cos(0.25), 0.9 * std::sin(0.25)},
                          {0.9 * std::cos(-0.6), 0.9 * std::sin(-0.6)}};
  double worst = 0.0;
  for (const DirectRow& c : direct_rows) {
    // A zero shift needs the self term (the driver's tests).
    if (c.shift[0] == 0.0 && c.shift[1] == 0.0 && c.shift[2] == 0.0) continue;
    const Complex want{c.value[0], c.value[1]};
    for (const Complex eta : etas) {
      // With Re((k eta)^2) <= 0 the real-space terms grow with |R|: no Ewald
      // sum over a cube (k = 2 + 1.2i at eta = 0.9 e^(0.25i)).
      const Complex ke = Complex{c.k[0], c.k[1]} * eta;
      if ((ke * ke).re <= 0.0) continue;
      const Complex got = ewald_sum(c, eta);
      // Relative error with a floor of 1, so references whose modulus is below 1 are checked
      // absolutely.
      const double err = numerics::abs(got - want) / std::fmax(numerics::abs(want), 1.0);
      worst = std::fmax(worst, err);
      EXPECT_LE(err, 1e-12) << c.kind << " d=" << c.d << " l=" << c.l << " m=" << c.m << " k=" << c.k[0] << ","
                            << c.k[1] << " r=" << c.shift[0] << "," << c.shift[1] << "," << c.shift[2]
                            << " eta=" << eta.re << "," << eta.im << " got " << got.re << "," << got.im << " want "
                            << want.re << "," << want.im;
    }
  }
  // Prints the worst error over all rows and etas.
  std::printf("Ewald sums vs direct sums: worst relative error %.3g\n", worst);
}

}  // namespace
}  // namespace quorix_core::lattice::reciprocal
