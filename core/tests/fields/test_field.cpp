/*
 * Tests the field evaluation and the field operator of multipole bases: each value must equal the
 * operator times the coefficients, inputs are checked even with no points, points are split into
 * bands for threads, and a point on an outgoing position fails. Inputs holds one evaluation and
 * Tangent one direction in every input; moved builds in + h t, so field_of and operator_of at ±h
 * give central differences for the residuals' pushforwards, while random cotangents check the
 * pullbacks through the adjoint identity. Further tests cover rigid shifts, the plain and axial
 * derivative paths, bit-identical results across thread counts, and the order in which derivative
 * inputs are checked.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "fields/field.hpp"
#include "numerics/parallel.hpp"
#include "fields_test_util.hpp"
#include "threads/support.hpp"

namespace quorix_core::fields {
namespace {

using testing::basis_of;
using testing::complete_modes;
using testing::message_of;
using testing::ModeRow;
using testing::same_bits;
using Triple = std::array<Complex, 3>;

// The inputs of one evaluation; shifted copies give central differences.
struct Inputs {
  int kind = 0;
  std::vector<ModeRow> modes;
  std::vector<Position> positions;
  std::vector<Position> points;
  std::vector<Complex> coefficients;
  Wavenumbers ks{};
  bool helicity = true;
  bool singular = true;

  // Rebuilt on every call, so copies made by moved see their shifted positions and kz labels.
  MultipoleBasis basis() const { return basis_of(kind, modes, positions); }
};

// A tangent of every input.
struct Tangent {
  std::vector<Complex> coefficients;
  std::vector<Position> points;
  std::vector<Position> positions;
  Wavenumbers ks{};
  // One kz tangent per mode; it is read only through geometry(true) and is zero for spherical
  // inputs.
  std::vector<double> kz;

  // kz stays empty unless axial; the span views this object's vector, so the Tangent must outlive
  // the returned GeometryTangent.
  GeometryTangent geometry(bool axial) const {
    GeometryTangent t{points, positions, ks, std::nullopt};
    if (axial) t.kz = std::span<const double>(kz);
    return t;
  }
};

std::mt19937_64& rng() {
  // One engine with a fixed seed serves every draw in the file, so the data of each test depends
  // on the draws made before it in the run.
  static std::mt19937_64 engine(20261213);
  return engine;
}
double uniform() { return std::uniform_real_distribution<double>(-1.0, 1.0)(rng()); }
Complex cuniform() { return {uniform(), uniform()}; }
Position puniform() { return {uniform(), uniform(), uniform()}; }

// Scales a random direction to a norm drawn in [radius − 0.5, radius + 0.5]; with radius 2.5 the
// points lie at norm 2 to 3, at least about 1.46 from the second position, whose norm is about
// 0.54.
std::vector<Position> random_points(std::size_t n, double radius) {
  std::vector<Position> out;
  for (std::size_t i = 0; i < n; ++i) {
    Position p = puniform();
    const double r = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
    for (double& x : p) x = x / r * (radius + 0.5 * uniform());
    out.push_back(p);
  }
  return out;
}

// Complete degrees 1 to 3 at the first position give 2·(3 + 5 + 7) = 30 modes and degrees 1 to 2
// at the second give 16, 46 in all; split = false makes both wavenumbers equal.
Inputs spherical_inputs(std::size_t points, bool split) {
  Inputs in;
  in.kind = 0;
  in.modes = complete_modes(1, 3, 0);
  for (const ModeRow& r : complete_modes(1, 2, 1)) in.modes.push_back(r);
  in.positions = {{0.0, 0.0, 0.0}, {0.3, -0.2, 0.4}};
  in.points = random_points(points, 2.5);
  for (std::size_t i = 0; i < in.modes.size(); ++i) in.coefficients.push_back(cuniform());
  in.ks = {Complex{1.3, 0.05}, split ? Complex{1.6, 0.02} : Complex{1.3, 0.05}};
  return in;
}

Inputs cylindrical_inputs(std::size_t points, bool split) {
  Inputs in;
  in.kind = 1;
  // Six modes over two positions, labels being kz, with some orders carrying both polarizations
  // and others only one.
  in.modes = {{0, 0.4, -2, 1}, {0, 0.4, -2, 0}, {0, -0.7, 1, 1}, {1, 0.4, 0, 0}, {1, 1.1, 3, 1}, {1, 1.1, 3, 0}};
  in.positions = {{0.0, 0.0, 0.0}, {0.3, -0.2, 0.4}};
  in.points = random_points(points, 2.5);
  for (std::size_t i = 0; i < in.modes.size(); ++i) in.coefficients.push_back(cuniform());
  in.ks = {Complex{1.3, 0.05}, split ? Complex{1.6, 0.02} : Complex{1.3, 0.05}};
  return in;
}

Tangent random_tangent(const Inputs& in) {
  Tangent t;
  for (std::size_t i = 0; i < in.modes.size(); ++i) t.coefficients.push_back(cuniform());
  for (std::size_t i = 0; i < in.points.size(); ++i) t.points.push_back(puniform());
  for (std::size_t i = 0; i < in.positions.size(); ++i) t.positions.push_back(puniform());
  t.ks = {cuniform(), cuniform()};
  if (!in.helicity) t.ks[1] = t.ks[0];  // the parity basis keeps equal wavenumbers
  // The kz tangent is drawn for cylindrical inputs only, one entry per mode.
  for (std::size_t i = 0; i < in.modes.size(); ++i) t.kz.push_back(in.kind == 1 ? uniform() : 0.0);
  return t;
}

// in + h t.
Inputs moved(const Inputs& in, const Tangent& t, double h, bool axial) {
  Inputs out = in;
  for (std::size_t i = 0; i < out.coefficients.size(); ++i) out.coefficients[i] += t.coefficients[i] * h;
  for (std::size_t i = 0; i < out.points.size(); ++i)
    for (std::size_t j = 0; j < 3; ++j) out.points[i][j] += h * t.points[i][j];
  for (std::size_t i = 0; i < out.positions.size(); ++i)
    for (std::size_t j = 0; j < 3; ++j) out.positions[i][j] += h * t.positions[i][j];
  for (std::size_t j = 0; j < 2; ++j) out.ks[j] += t.ks[j] * h;
  if (axial)
    for (std::size_t i = 0; i < out.modes.size(); ++i) out.modes[i].label += h * t.kz[i];
  return out;
}

Result<FieldValue> field_of(const Inputs& in) {
  return field(in.basis(), in.coefficients, in.points, in.ks, in.helicity, in.singular);
}
Result<OperatorValue> operator_of(const Inputs& in) {
  return field_operator(in.basis(), in.points, in.ks, in.helicity, in.singular);
}

// Largest entry modulus, the reference for the relative tolerances on matrices.
double matrix_scale(const Matrix& m) {
  double s = 0.0;
  for (std::size_t i = 0; i < m.size(); ++i) s = std::max(s, abs(m.data()[i]));
  return s;
}

// Each field value must equal the operator row times the coefficients within 1e-13 of Σ|c||a|,
// which bounds the rounding of that sum.
TEST(Field, FieldEqualsOperatorTimesCoefficients) {
  for (const Inputs& in : {spherical_inputs(7, true), cylindrical_inputs(7, false)}) {
    auto f = field_of(in);
    auto op = operator_of(in);
    ASSERT_TRUE(f.ok() && op.ok()) << message_of(f) << message_of(op);
    ASSERT_EQ(op->matrix.rows(), 3 * in.points.size());
    ASSERT_EQ(op->matrix.cols(), in.modes.size());
    for (std::size_t p = 0; p < in.points.size(); ++p) {
      for (std::size_t c = 0; c < 3; ++c) {
        Complex sum{};
        double bound = 0.0;
        for (std::size_t j = 0; j < in.modes.size(); ++j) {
          sum += op->matrix(3 * p + c, j) * in.coefficients[j];
          bound += abs(in.coefficients[j]) * abs(op->matrix(3 * p + c, j));
        }
        EXPECT_LE(abs(f->values[p][c] - sum), 1e-13 * bound) << p << " " << c;
      }
    }
    // The operator's columns are the waves of WaveSet::wave.
    auto set = WaveSet::create(in.basis(), in.ks, in.helicity, in.singular);
    // Operator rows 3p + c hold point p, so rows 9 to 11 must equal, bit for bit, the waves of
    // every mode at point 3.
    auto waves = testing::waves_at<0>(*set, in.points[3]);
    for (std::size_t j = 0; j < in.modes.size(); ++j)
      for (std::size_t c = 0; c < 3; ++c) EXPECT_TRUE(same_bits(op->matrix(9 + c, j), (*waves)[j][c]));
  }
}

// With zero points the results are empty, but coefficient count, wavenumbers and modes are still
// checked; m = 5 exceeds every degree, which is at most 3.
TEST(Field, NoPointsStillChecksInputs) {
  Inputs in = spherical_inputs(0, true);
  auto f = field_of(in);
  auto op = operator_of(in);
  ASSERT_TRUE(f.ok() && op.ok());
  EXPECT_TRUE(f->values.empty());
  EXPECT_EQ(op->matrix.rows(), 0u);
  EXPECT_EQ(op->matrix.cols(), in.modes.size());
  Inputs bad = in;
  bad.coefficients.pop_back();
  EXPECT_EQ(field_of(bad).error().message(), "require one finite field coefficient per mode");
  bad = in;
  bad.ks[0] = Complex{};
  EXPECT_EQ(field_of(bad).error().message(), "medium wavenumbers must be finite and nonzero");
  EXPECT_EQ(operator_of(bad).error().message(), "medium wavenumbers must be finite and nonzero");
  bad = in;
  bad.modes[0].m = 5;
  EXPECT_EQ(operator_of(bad).error().message(), "invalid spherical mode");
}

TEST(Field, BandsAndFailures) {
  struct Case {
    std::size_t points, threads, band, count, last;
  };
  for (const Case& c : {Case{1000, 4, 32, 32, 8}, Case{10000, 4, 64, 157, 16}, Case{8, 1, 1, 8, 1},
                        Case{1, 8, 1, 1, 1}}) {
    // band_points fixes the band and Chunks splits the points into bands: 1000 points in bands of
    // 32 give 31 full chunks and a last of 8, and 10000 in bands of 64 give 156 full ones and a
    // last of 16.
    const std::size_t band = band_points(c.points, c.threads);
    EXPECT_EQ(band, c.band);
    const numerics::parallel::Chunks chunks(c.points, band);
    EXPECT_EQ(chunks.count(), c.count);
    EXPECT_EQ(chunks.end(chunks.count() - 1) - chunks.begin(chunks.count() - 1), c.last);
  }
  // A point on a position of an outgoing basis fails every operation.
  Inputs in = spherical_inputs(40, true);
  // Point 17 sits on the second position, where outgoing spherical waves are singular; one and
  // four threads must report the same error.
  in.points[17] = in.positions[1];
  for (std::size_t threads : {1u, 4u}) {
    quorix_core::testing::ScopedRequest request(threads);
    EXPECT_EQ(field_of(in).error().message(), "outgoing spherical waves are singular at zero");
    EXPECT_EQ(operator_of(in).error().message(), "outgoing spherical waves are singular at zero");
  }
}

// Field and operator tangents of every input against central differences, and
// the adjoint identity of the pullbacks.
void check_derivatives(const Inputs& in, bool axial) {
  // Central differences with h = 1e-6 are accepted within 1e-7 of the largest tangent entry; the
  // adjoint sums use a random cotangent g for the field and gm for the operator.
  const double h = 1e-6;
  auto f = field_of(in);
  auto op = operator_of(in);
  ASSERT_TRUE(f.ok() && op.ok());
  const Tangent t = random_tangent(in);
  const GeometryTangent geometry = t.geometry(axial);
  auto df = axial ? f->residual.pushforward_axial(t.coefficients, geometry)
                  : f->residual.pushforward(t.coefficients, geometry);
  // The same tangent drives the pushforwards here and the ±h evaluations below, so the two sides
  // describe one direction.
  auto dop = axial ? op->residual.pushforward_axial(geometry) : op->residual.pushforward(geometry);
  ASSERT_TRUE(df.ok() && dop.ok()) << message_of(df) << message_of(dop);
  auto fp = field_of(moved(in, t, h, axial));
  auto fm = field_of(moved(in, t, -h, axial));
  auto opp = operator_of(moved(in, t, h, axial));
  auto opm = operator_of(moved(in, t, -h, axial));
  ASSERT_TRUE(fp.ok() && fm.ok() && opp.ok() && opm.ok());
  double scale = 0.0;
  for (const Triple& v : *df)
    for (const Complex& e : v) scale = std::max(scale, abs(e));
  for (std::size_t p = 0; p < in.points.size(); ++p)
    for (std::size_t c = 0; c < 3; ++c)
      EXPECT_LE(abs((*df)[p][c] - (fp->values[p][c] - fm->values[p][c]) / (2.0 * h)), 1e-7 * scale) << p;
  const double op_scale = matrix_scale(*dop);
  for (std::size_t i = 0; i < dop->rows(); ++i)
    for (std::size_t j = 0; j < dop->cols(); ++j)
      EXPECT_LE(abs((*dop)(i, j) - (opp->matrix(i, j) - opm->matrix(i, j)) / (2.0 * h)), 1e-7 * op_scale);

  // Adjoint: Re <g, J t> = sum of Re <cotangent, tangent> over the inputs.
  FieldValues g;
  for (std::size_t p = 0; p < in.points.size(); ++p) g.push_back({cuniform(), cuniform(), cuniform()});
  auto gm = numerics::memory::zeros(dop->rows(), dop->cols());
  for (std::size_t i = 0; i < gm->size(); ++i) gm->data()[i] = cuniform();
  // Real inner product of a gradient with the tangent: Re(conj(a)·b) for complex entries and plain
  // products for real ones; the operator pullback has no coefficients, so they are left out when
  // coefficients is false.
  auto pair = [&](const FieldGradient& grad, const std::vector<double>& kz, bool coefficients) {
    double sum = 0.0;
    if (coefficients)
      for (std::size_t l = 0; l < grad.coefficients.size(); ++l) sum += (conj(grad.coefficients[l]) * t.coefficients[l]).re;
    for (std::size_t p = 0; p < grad.points.size(); ++p)
      for (std::size_t i = 0; i < 3; ++i) sum += grad.points[p][i] * t.points[p][i];
    for (std::size_t s = 0; s < grad.positions.size(); ++s)
      for (std::size_t i = 0; i < 3; ++i) sum += grad.positions[s][i] * t.positions[s][i];
    for (std::size_t j = 0; j < 2; ++j) sum += (conj(grad.ks[j]) * t.ks[j]).re;
    for (std::size_t l = 0; l < kz.size(); ++l) sum += kz[l] * t.kz[l];
    return sum;
  };
  // Each left side is paired with a bound Σ|g||Jt|, so that the adjoint check is relative.
  double field_left = 0.0, field_bound = 0.0;
  for (std::size_t p = 0; p < g.size(); ++p)
    for (std::size_t c = 0; c < 3; ++c) {
      field_left += (conj(g[p][c]) * (*df)[p][c]).re;
      field_bound += abs(g[p][c]) * abs((*df)[p][c]);
    }
  double op_left = 0.0, op_bound = 0.0;
  for (std::size_t i = 0; i < gm->size(); ++i) {
    op_left += (conj(gm->data()[i]) * dop->data()[i]).re;
    op_bound += abs(gm->data()[i]) * abs(dop->data()[i]);
  }
  // Axial pullbacks return a kz cotangent beside the gradient; it joins the pairing with the kz
  // tangent.
  if (axial) {
    auto gf = f->residual.pullback_axial(g);
    auto go = op->residual.pullback_axial(*gm);
    ASSERT_TRUE(gf.ok() && go.ok()) << message_of(gf) << message_of(go);
    EXPECT_LE(std::fabs(field_left - pair(gf->gradient, gf->kz, true)), 1e-12 * field_bound);
    EXPECT_LE(std::fabs(op_left - pair(go->gradient, go->kz, false)), 1e-12 * op_bound);
    EXPECT_TRUE(go->gradient.coefficients.empty());
  } else {
    auto gf = f->residual.pullback(g);
    auto go = op->residual.pullback(*gm);
    ASSERT_TRUE(gf.ok() && go.ok()) << message_of(gf) << message_of(go);
    EXPECT_LE(std::fabs(field_left - pair(*gf, {}, true)), 1e-12 * field_bound);
    EXPECT_LE(std::fabs(op_left - pair(*go, {}, false)), 1e-12 * op_bound);
  }
}

TEST(Field, DerivativesAndAdjoints) {
  // Every pairing of split and singular; the cylindrical case turns helicity off when the ks are
  // equal, the only case where random_tangent keeps the ks tangent equal, and it runs both the
  // plain and the axial paths.
  for (bool split : {true, false}) {
    for (bool singular : {true, false}) {
      Inputs sw = spherical_inputs(5, split);
      sw.singular = singular;
      check_derivatives(sw, false);
      Inputs cw = cylindrical_inputs(5, split);
      cw.singular = singular;
      cw.helicity = split;
      check_derivatives(cw, false);
      check_derivatives(cw, true);
    }
  }
}

TEST(Field, RigidShiftsAndWavenumberSplit) {
  for (const Inputs& in : {spherical_inputs(6, false), cylindrical_inputs(6, false)}) {
    auto f = field_of(in);
    auto op = operator_of(in);
    ASSERT_TRUE(f.ok() && op.ok());
    Tangent shift = random_tangent(in);
    // A rigid shift moves every point and position by the same v and nothing else; the test asks
    // for exact zeros, not a tolerance.
    const Position v{0.3, -0.7, 0.2};
    std::fill(shift.points.begin(), shift.points.end(), v);
    std::fill(shift.positions.begin(), shift.positions.end(), v);
    std::fill(shift.coefficients.begin(), shift.coefficients.end(), Complex{});
    std::fill(shift.kz.begin(), shift.kz.end(), 0.0);
    shift.ks = {};
    auto df = f->residual.pushforward(shift.coefficients, shift.geometry(false));
    auto dop = op->residual.pushforward(shift.geometry(false));
    ASSERT_TRUE(df.ok() && dop.ok());
    for (const Triple& e : *df)
      for (const Complex& x : e) EXPECT_TRUE(x.re == 0.0 && x.im == 0.0);
    for (std::size_t i = 0; i < dop->size(); ++i) EXPECT_TRUE(dop->data()[i].re == 0.0 && dop->data()[i].im == 0.0);
    // Point and position cotangents cancel.
    FieldValues g;
    for (std::size_t p = 0; p < in.points.size(); ++p) g.push_back({cuniform(), cuniform(), cuniform()});
    auto grad = f->residual.pullback(g);
    ASSERT_TRUE(grad.ok());
    // Per axis, the point and position cotangents must sum to zero within 1e-13 of their absolute
    // sum.
    for (std::size_t i = 0; i < 3; ++i) {
      double sum = 0.0, bound = 0.0;
      for (const Position& p : grad->points) sum += p[i], bound += std::fabs(p[i]);
      for (const Position& p : grad->positions) sum += p[i], bound += std::fabs(p[i]);
      EXPECT_LE(std::fabs(sum), 1e-13 * bound);
    }
    // With equal ks, (0, d) moves the polarization-1 modes alone: the central
    // difference in ks[1] of the helicity set that becomes split.
    Tangent only = shift;
    std::fill(only.points.begin(), only.points.end(), Position{});
    std::fill(only.positions.begin(), only.positions.end(), Position{});
    // The tangent moves ks[1] alone although the inputs have equal ks, so the derivative must
    // match a difference that splits them; the 1e-9 absolute term covers entries near zero.
    only.ks = {Complex{}, Complex{0.4, -0.3}};
    auto dk = f->residual.pushforward(only.coefficients, only.geometry(false));
    ASSERT_TRUE(dk.ok());
    const double h = 1e-6;
    Inputs plus = in, minus = in;
    plus.ks[1] += only.ks[1] * h;
    minus.ks[1] -= only.ks[1] * h;
    auto fp = field_of(plus);
    auto fm = field_of(minus);
    ASSERT_TRUE(fp.ok() && fm.ok());
    for (std::size_t p = 0; p < in.points.size(); ++p)
      for (std::size_t c = 0; c < 3; ++c)
        EXPECT_LE(abs((*dk)[p][c] - (fp->values[p][c] - fm->values[p][c]) / (2.0 * h)), 1e-7 * abs((*dk)[p][c]) + 1e-9);
  }
  // Plain = axial with a zero kz tangent, both directions.
  Inputs cw = cylindrical_inputs(5, true);
  auto f = field_of(cw);
  auto op = operator_of(cw);
  Tangent t = random_tangent(cw);
  std::fill(t.kz.begin(), t.kz.end(), 0.0);
  auto plain = op->residual.pushforward(t.geometry(false));
  auto axial = op->residual.pushforward_axial(t.geometry(true));
  for (std::size_t i = 0; i < plain->size(); ++i) EXPECT_LE(abs(plain->data()[i] - axial->data()[i]), 1e-15 * matrix_scale(*plain));
  FieldValues g(cw.points.size(), Triple{Complex{0.3, 0.1}, Complex{-0.2, 0.5}, Complex{0.7, 0.0}});
  auto gp = f->residual.pullback(g);
  auto ga = f->residual.pullback_axial(g);
  for (std::size_t s = 0; s < gp->positions.size(); ++s)
    for (std::size_t i = 0; i < 3; ++i)
      EXPECT_LE(std::fabs(gp->positions[s][i] - ga->gradient.positions[s][i]), 1e-14 * (1.0 + std::fabs(gp->positions[s][i])));
  for (std::size_t j = 0; j < 2; ++j) EXPECT_LE(abs(gp->ks[j] - ga->gradient.ks[j]), 1e-14 * (1.0 + abs(gp->ks[j])));
}

// Bitwise comparisons: memcmp also separates signed zeros and NaN payloads, which == would merge
// or mismatch.
bool same(const Matrix& a, const Matrix& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(Complex)) == 0;
}
bool same(const FieldValues& a, const FieldValues& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(Triple)) == 0;
}
bool same(const FieldGradient& a, const FieldGradient& b) {
  auto bytes = [](const auto& v) { return v.size() * sizeof(v[0]); };
  return a.coefficients.size() == b.coefficients.size() && a.points.size() == b.points.size() &&
         a.positions.size() == b.positions.size() &&
         std::memcmp(a.coefficients.data(), b.coefficients.data(), bytes(a.coefficients)) == 0 &&
         std::memcmp(a.points.data(), b.points.data(), bytes(a.points)) == 0 &&
         std::memcmp(a.positions.data(), b.positions.data(), bytes(a.positions)) == 0 &&
         std::memcmp(a.ks.data(), b.ks.data(), sizeof a.ks) == 0;
}

TEST(Field, ThreadCountDoesNotChangeBits) {
  // Each point count is run with one and with eight threads; every output, the kz cotangents
  // included, must match byte for byte.
  for (std::size_t n : {64u, 65u, 130u}) {
    const Inputs in = cylindrical_inputs(n, true);
    const Tangent t = random_tangent(in);
    FieldValues g;
    for (std::size_t p = 0; p < n; ++p) g.push_back({cuniform(), cuniform(), cuniform()});
    auto gm = numerics::memory::zeros(3 * n, in.modes.size());
    for (std::size_t i = 0; i < gm->size(); ++i) gm->data()[i] = cuniform();
    struct Run {
      FieldValues field, dfield;
      Matrix op, dop;
      AxialGradient gfield, gop;
    };
    auto run = [&](std::size_t threads) {
      quorix_core::testing::ScopedRequest request(threads);
      auto f = field_of(in);
      auto op = operator_of(in);
      return Run{f->values, *f->residual.pushforward_axial(t.coefficients, t.geometry(true)), std::move(op->matrix),
                 *op->residual.pushforward_axial(t.geometry(true)), *f->residual.pullback_axial(g),
                 *op->residual.pullback_axial(*gm)};
    };
    const Run one = run(1);
    const Run eight = run(8);
    EXPECT_TRUE(same(one.field, eight.field)) << n;
    EXPECT_TRUE(same(one.dfield, eight.dfield)) << n;
    EXPECT_TRUE(same(one.op, eight.op)) << n;
    EXPECT_TRUE(same(one.dop, eight.dop)) << n;
    EXPECT_TRUE(same(one.gfield.gradient, eight.gfield.gradient)) << n;
    EXPECT_TRUE(same(one.gop.gradient, eight.gop.gradient)) << n;
    // kz holds doubles, 8 bytes each.
    EXPECT_TRUE(std::memcmp(one.gfield.kz.data(), eight.gfield.kz.data(), one.gfield.kz.size() * 8) == 0);
    EXPECT_TRUE(std::memcmp(one.gop.kz.data(), eight.gop.kz.data(), one.gop.kz.size() * 8) == 0);
  }
  // Spherical pullbacks too.
  const Inputs sw = spherical_inputs(65, true);
  FieldValues g(65, Triple{Complex{0.3, 0.1}, Complex{-0.2, 0.5}, Complex{0.7, 0.0}});
  auto pull = [&](std::size_t threads) {
    quorix_core::testing::ScopedRequest request(threads);
    return *field_of(sw)->residual.pullback(g);
  };
  EXPECT_TRUE(same(pull(1), pull(8)));
}

TEST(Field, DerivativeChecksInOrder) {
  const Inputs sw = spherical_inputs(3, true);
  const Inputs cw = cylindrical_inputs(3, true);
  auto fs = field_of(sw);
  auto os = operator_of(sw);
  auto fc = field_of(cw);
  auto oc = operator_of(cw);
  ASSERT_TRUE(fs.ok() && os.ok() && fc.ok() && oc.ok());
  const Tangent ts = random_tangent(sw);
  const Tangent tc = random_tangent(cw);
  Tangent nan_points = ts;
  nan_points.points[1][2] = std::nan("");
  std::vector<Complex> long_coefficients = ts.coefficients;
  long_coefficients.push_back(Complex{});
  Tangent short_kz = tc;
  short_kz.kz.pop_back();
  Tangent inf_kz = tc;
  inf_kz.kz[0] = INFINITY;
  Tangent short_positions = ts;
  short_positions.positions.pop_back();
  Tangent nan_ks = ts;
  nan_ks.ks[1] = Complex{0.0, std::nan("")};
  FieldValues g(3, Triple{});
  FieldValues g_nan = g;
  g_nan[2][1] = Complex{std::nan(""), 0.0};
  // Nine rows are three points by three components; one extra column, too few rows or an infinite
  // entry must be refused.
  auto gm = *numerics::memory::zeros(9, sw.modes.size());
  auto gm_wide = *numerics::memory::zeros(9, sw.modes.size() + 1);
  auto gm_rows = *numerics::memory::zeros(3, sw.modes.size());
  auto gm_nan = *numerics::memory::zeros(9, sw.modes.size());
  gm_nan(4, 2) = Complex{0.0, INFINITY};
  struct Case {
    const char* name;
    Error got;
    const char* text;
  };
  // Success becomes an error reading <ok>, so a case that wrongly passes fails the comparison.
  auto error_of = [](auto&& r) { return r.ok() ? Error::invalid("<ok>") : r.error(); };
  // Each case breaks two inputs and expects the earlier check: coefficient tangent before
  // geometry, geometry tangent before basis kind, and cotangent values before basis kind.
  const std::vector<Case> cases = {
      {"coefficient tangent first", error_of(fs->residual.pushforward(long_coefficients, nan_points.geometry(false))),
       "invalid field coefficient tangent"},
      {"geometry before basis", error_of(fs->residual.pushforward_axial(ts.coefficients, nan_points.geometry(true))),
       "invalid field geometry tangent"},
      {"axial on spheres", error_of(fs->residual.pushforward_axial(ts.coefficients, ts.geometry(true))),
       "axial field derivatives require a cylindrical basis"},
      {"operator axial on spheres", error_of(os->residual.pushforward_axial(ts.geometry(true))),
       "axial field derivatives require a cylindrical basis"},
      {"positions count", error_of(os->residual.pushforward(short_positions.geometry(false))),
       "invalid field geometry tangent"},
      {"nan ks", error_of(os->residual.pushforward(nan_ks.geometry(false))), "invalid field geometry tangent"},
      {"short kz", error_of(oc->residual.pushforward_axial(short_kz.geometry(true))), "invalid field axial tangent"},
      {"infinite kz", error_of(fc->residual.pushforward_axial(tc.coefficients, inf_kz.geometry(true))),
       "invalid field axial tangent"},
      {"field cotangent", error_of(fs->residual.pullback_axial(g_nan)), "invalid field cotangent"},
      {"field cotangent count", error_of(fs->residual.pullback(FieldValues(2))), "invalid field cotangent"},
      {"axial pullback on spheres", error_of(fs->residual.pullback_axial(g)),
       "axial field derivatives require a cylindrical basis"},
      {"operator cotangent columns", error_of(os->residual.pullback(gm_wide)), "invalid field operator cotangent"},
      {"operator cotangent rows", error_of(os->residual.pullback(gm_rows)), "invalid field operator cotangent"},
      {"operator cotangent nan", error_of(os->residual.pullback_axial(gm_nan)), "invalid field operator cotangent"},
      {"operator axial pullback on spheres", error_of(os->residual.pullback_axial(gm)),
       "axial field derivatives require a cylindrical basis"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got.message(), c.text) << c.name;
  // Coefficients are checked before the basis.
  Inputs bad = sw;
  // l = 0 is an invalid mode, yet the NaN coefficient is what gets reported.
  bad.modes[0].label = 0;
  bad.coefficients[1] = Complex{std::nan(""), 0.0};
  EXPECT_EQ(field_of(bad).error().message(), "require one finite field coefficient per mode");

  // No points: empty tangents and zero cotangents.
  const Inputs none = cylindrical_inputs(0, true);
  auto f0 = field_of(none);
  auto o0 = operator_of(none);
  const Tangent t0 = random_tangent(none);
  EXPECT_TRUE(f0->residual.pushforward_axial(t0.coefficients, t0.geometry(true))->empty());
  auto m0 = o0->residual.pushforward(t0.geometry(false));
  EXPECT_EQ(m0->rows(), 0u);
  EXPECT_EQ(m0->cols(), none.modes.size());
  auto g0 = f0->residual.pullback_axial(FieldValues{});
  ASSERT_TRUE(g0.ok());
  EXPECT_TRUE(g0->gradient.points.empty());
  EXPECT_EQ(g0->gradient.coefficients, std::vector<Complex>(none.modes.size()));
  EXPECT_EQ(g0->gradient.positions, std::vector<Position>(2, Position{}));
  EXPECT_EQ(g0->kz, std::vector<double>(none.modes.size()));
  auto empty = *numerics::memory::zeros(0, none.modes.size());
  auto go0 = o0->residual.pullback_axial(empty);
  ASSERT_TRUE(go0.ok());
  // The operator pullback has no coefficient gradient, even with no points.
  EXPECT_TRUE(go0->gradient.coefficients.empty());
}

}  // namespace
}  // namespace quorix_core::fields
