/*
 * Tests the batched lattice-sum residual SumResidual. It is built from six arrays that each hold
 * one entry or a common length, and its values must match single requests bit for bit; its forward
 * and reverse derivatives check their inputs. Pushforward takes one tangent for all elements or
 * one per element, while pullback needs exactly one cotangent per element. A dot test ties the two
 * together, and SumPoint central differences tie them to the values. Further tests cover the
 * half-cell direct shell, whose derivatives are refused unless its cotangent is exactly zero, the
 * switch to the thread pool, bitwise agreement between one and eight threads, and which element's
 * error is reported.
 */
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "lattice/batch/sum_residual.hpp"
#include "lattice/derivatives_part.hpp"
#include "lattice/sum_derivative_test_util.hpp"
#include "threads/support.hpp"

namespace quorix_core::lattice::batch {
namespace {

using quorix_core::testing::ScopedRequest;
using test::SumPoint;

// Error text expected when a derivative would pass through a direct half-cell shell.
const char* const half_cell_text =
    "direct half-cell shell grouping changes discontinuously; use the Ewald sum for adjoints";

bool same_bits(Complex a, Complex b) {
  return std::bit_cast<std::uint64_t>(a.re) == std::bit_cast<std::uint64_t>(b.re) &&
         std::bit_cast<std::uint64_t>(a.im) == std::bit_cast<std::uint64_t>(b.im);
}

// Compares the whole record byte by byte, so a -0.0 entry differs from 0.0.
bool same_bits(const SumGradient& a, const SumGradient& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A batch whose arrays all have the given lengths, filled from one point.
Result<SumResidual> batch_of(const SumPoint& p, const std::array<std::size_t, 6>& n, Complex eta = {0.6, 0.0},
                             SumPart part = SumPart::whole) {
  // The entries of n are the lengths of labels, k, lattices, shifts, splits and part requests, in
  // the order create takes them.
  return SumResidual::create(std::vector<WaveLabels>(n[0], p.labels), std::vector<Complex>(n[1], p.k),
                             std::vector<cell::BlochLattice>(n[2], p.bloch()),
                             std::vector<std::array<double, 3>>(n[3], p.shift), std::vector<Complex>(n[4], eta),
                             std::vector<PartRequest>(n[5], PartRequest{part, 0}));
}

// A mixed batch of len elements over the reference points: every part code,
// k and shift varying per element, one lattice per point.
struct Mixed {
  std::vector<WaveLabels> labels;
  std::vector<Complex> k;
  std::vector<cell::BlochLattice> lattices;
  std::vector<std::array<double, 3>> shifts;
  std::vector<Complex> etas;
  std::vector<PartRequest> parts;

  // Element i takes point i % points and s = 0.01 i, added to Re k and the x shift and subtracted
  // from the y shift; for i = 5 with two points that is point 1, s = 0.05, part code 1 and shell
  // 3.
  explicit Mixed(std::size_t len, std::size_t points = 2) {
    for (std::size_t i = 0; i < len; ++i) {
      const SumPoint& p = test::sum_points[i % points];
      const double s = 0.01 * static_cast<double>(i);
      labels.push_back(p.labels);
      k.push_back(p.k + Complex{s, 0.0});
      lattices.push_back(p.bloch());
      // Cylindrical points keep a zero z shift, as their tangents do in the tests below.
      shifts.push_back({p.shift[0] + s, p.shift[1] - s, p.cylindrical() ? 0.0 : p.shift[2]});
      // Each element carries the automatic split of its unmoved point, which is nonzero, so real
      // and reciprocal parts are accepted.
      etas.push_back(p.at(SumPart::real).eta);
      // Casting i % 4 cycles through the first four part codes; the shell index runs 1, 2, 3.
      parts.push_back({static_cast<SumPart>(i % 4), 1 + i % 3});
    }
  }

  Result<SumResidual> residual() const { return SumResidual::create(labels, k, lattices, shifts, etas, parts); }
};

std::vector<SumTangent> random_tangents(std::size_t n, unsigned seed) {
  // The same seed gives the same tangents, so both thread counts below see equal inputs.
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<SumTangent> out(n);
  for (SumTangent& t : out) {
    t.k = {u(rng), u(rng)};
    t.eta = {u(rng), u(rng)};
    // The comma operator sets one shift entry and one Bloch entry per step.
    for (std::size_t c = 0; c < 3; ++c) t.shift[c] = u(rng), t.bloch[c] = u(rng);
    for (auto& row : t.lattice) {
      for (double& x : row) x = u(rng);
    }
  }
  return out;
}

std::vector<Complex> random_cotangents(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<Complex> out(n);
  for (Complex& c : out) c = {u(rng), u(rng)};
  return out;
}

TEST(LatticeBatch, LengthsBroadcastAndComponentsNeedNonzeroSplits) {
  const SumPoint& p = test::sum_points[1];
  struct Case {
    std::array<std::size_t, 6> lengths;
    long long length;  // -1: the lengths error
  };
  // Lengths of one broadcast. A zero length against ones gives an empty batch, but zero against 2,
  // or 2 against 3, is a length error, so a zero does not broadcast.
  const Case cases[] = {
      {{1, 1, 1, 1, 1, 1}, 1}, {{3, 1, 1, 3, 1, 3}, 3},  {{1, 1, 0, 1, 1, 1}, 0},  {{1, 1, 1, 1, 1, 0}, 0},
      {{2, 3, 1, 1, 1, 1}, -1}, {{0, 2, 1, 1, 1, 1}, -1}, {{4, 4, 4, 4, 4, 4}, 4},
  };
  for (const Case& c : cases) {
    const Result<SumResidual> r = batch_of(p, c.lengths);
    if (c.length < 0) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), Error::invalid(batch_lengths_text));
    } else {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r->length(), static_cast<std::size_t>(c.length));
    }
  }
  // The two arrays are scanned independently: the component has a nonzero split.
  const auto with = [&](std::vector<PartRequest> parts, std::vector<Complex> etas) {
    return SumResidual::create({p.labels}, {p.k}, {p.bloch()}, {p.shift}, std::move(etas), std::move(parts));
  };
  // The check is not element-wise: element 1 pairs the real part with 0.5, yet a component
  // anywhere together with a zero split anywhere is refused.
  const Result<SumResidual> refused = with({{SumPart::whole, 0}, {SumPart::real, 0}}, {{0.0, 0.0}, {0.5, 0.0}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), Error::invalid(explicit_split_text));
  // -0.0 counts as a zero split.
  EXPECT_FALSE(with({{SumPart::reciprocal, 0}}, {{0.5, 0.0}, {-0.0, -0.0}}).ok());
  // With no real or reciprocal part, zero splits are accepted, for the shell as for the whole sum.
  EXPECT_TRUE(with({{SumPart::whole, 0}, {SumPart::shell, 3}}, {{0.0, 0.0}, {0.0, 0.0}}).ok());
  // The lengths are checked before the splits.
  const Result<SumResidual> lengths_first = with({{SumPart::real, 0}, {SumPart::real, 0}}, {{}, {}, {}});
  ASSERT_FALSE(lengths_first.ok());
  EXPECT_EQ(lengths_first.error(), Error::invalid(batch_lengths_text));
}

TEST(LatticeBatch, EmptyBatchGivesEmptyResults) {
  // k has length zero, so the batch is empty; a single broadcast tangent still passes the checks.
  const Result<SumResidual> r = batch_of(test::sum_points[0], {1, 0, 1, 1, 1, 1});
  ASSERT_TRUE(r.ok());
  const Result<std::vector<Complex>> values = r->values();
  const Result<std::vector<Complex>> forward = r->pushforward(std::vector<SumTangent>(1));
  const Result<std::vector<SumGradient>> reverse = r->pullback({});
  ASSERT_TRUE(values.ok() && forward.ok() && reverse.ok());
  EXPECT_TRUE(values->empty() && forward->empty() && reverse->empty());
}

TEST(LatticeBatch, ElementsReadBroadcastArraysAndMatchSingleRequests) {
  // Labels, k and shifts have six entries; lattice, split and part have one each and broadcast.
  const Mixed m(6, 5);
  const Result<SumResidual> r =
      SumResidual::create(m.labels, m.k, {m.lattices[1]}, m.shifts, {m.etas[1]}, {PartRequest{SumPart::real, 0}});
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->length(), 6u);
  const Result<std::vector<Complex>> values = r->values();
  ASSERT_TRUE(values.ok());
  for (std::size_t i = 0; i < 6; ++i) {
    const Element e = r->element(i);
    EXPECT_EQ(&e.lattice, &r->element(0).lattice);  // lent, not copied
    EXPECT_EQ(e.k, m.k[i]);
    EXPECT_EQ(e.eta, m.etas[1]);
    EXPECT_EQ(e.part, SumPart::real);
    const Result<Jet<0>> single =
        evaluate_shared<0>(m.labels[i], m.lattices[1], m.shifts[i], SumPart::real, 0, nullptr, m.k[i], m.etas[1]);
    ASSERT_TRUE(single.ok()) << i;
    // Each batch value must equal the single request bit for bit.
    EXPECT_TRUE(same_bits((*values)[i], single->value)) << i;
  }
}

TEST(LatticeBatch, TangentsAndCotangentsAreChecked) {
  const Result<SumResidual> r = batch_of(test::sum_points[1], {5, 1, 1, 1, 1, 1});
  ASSERT_TRUE(r.ok());
  // Two tangents fit neither one nor the batch length five.
  const Result<std::vector<Complex>> two = r->pushforward(std::vector<SumTangent>(2));
  ASSERT_FALSE(two.ok());
  EXPECT_EQ(two.error(), Error::invalid(batch_tangent_text));
  for (std::size_t n = 0; n < 19; ++n) {
    std::vector<SumTangent> tangents(5);
    SumTangent& bad = tangents[3];
    // Entries follow the record order of the 19 reals: k, split, shift, Bloch vector, then the
    // lattice row by row.
    double* entries[19] = {&bad.k.re,  &bad.k.im,  &bad.eta.re, &bad.eta.im, &bad.shift[0], &bad.shift[1], &bad.shift[2],
                           &bad.bloch[0], &bad.bloch[1], &bad.bloch[2]};
    for (std::size_t e = 0; e < 9; ++e) entries[10 + e] = &bad.lattice[e / 3][e % 3];
    *entries[n] = n % 2 == 0 ? std::nan("") : INFINITY;
    const Result<std::vector<Complex>> got = r->pushforward(tangents);
    ASSERT_FALSE(got.ok()) << n;
    EXPECT_EQ(got.error(), Error::invalid(batch_tangent_text)) << n;
  }
  // Cotangents do not broadcast: one or six entries fail for length five, and so does a NaN.
  for (const std::vector<Complex>& bad : {std::vector<Complex>(1), std::vector<Complex>(6),
                                          std::vector<Complex>{{}, {}, {0.0, std::nan("")}, {}, {}}}) {
    const Result<std::vector<SumGradient>> got = r->pullback(bad);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), Error::invalid(batch_cotangent_text));
  }
}

// Re<c, J t> = sum_i <g_i, t_i> over the 19 reals, with one tangent for every
// element and with one tangent per element; each element's directional
// derivative is also the central difference along its tangent.
TEST(LatticeBatch, PushforwardAndPullbackPassTheDotTest) {
  // Twelve elements over all five points, so each dimension and both wave kinds appear.
  const Mixed m(12, 5);
  const Result<SumResidual> r = m.residual();
  ASSERT_TRUE(r.ok());
  const std::vector<Complex> c = random_cotangents(12, 7);
  const Result<std::vector<SumGradient>> g = r->pullback(c);
  ASSERT_TRUE(g.ok()) << g.error().text();
  for (const std::size_t count : {std::size_t{1}, std::size_t{12}}) {
    std::vector<SumTangent> t = random_tangents(count, 11);
    for (SumTangent& x : t) x.shift[2] = 0.0;  // cylindrical shifts stay in the plane
    const Result<std::vector<Complex>> jt = r->pushforward(t);
    ASSERT_TRUE(jt.ok()) << jt.error().text();
    double left = 0.0;
    double right = 0.0;
    double size = 0.0;
    for (std::size_t i = 0; i < 12; ++i) {
      const SumTangent& ti = t[count == 1 ? 0 : i];
      const SumGradient& gi = (*g)[i];
      // Re(conj(c) J t) is computed as c.re times the real part plus c.im times the imaginary
      // part.
      left += c[i].re * (*jt)[i].re + c[i].im * (*jt)[i].im;
      double dot = gi.k.re * ti.k.re + gi.k.im * ti.k.im + gi.eta.re * ti.eta.re + gi.eta.im * ti.eta.im;
      for (std::size_t j = 0; j < 3; ++j) dot += gi.shift[j] * ti.shift[j] + gi.bloch[j] * ti.bloch[j];
      for (std::size_t a = 0; a < 3; ++a) {
        for (std::size_t b = 0; b < 3; ++b) dot += gi.lattice[a][b] * ti.lattice[a][b];
      }
      right += dot;
      size += numerics::abs((*jt)[i]);
      // i % 4 == 3 is exactly where Mixed assigns part code 3; those elements are left out of the
      // differences.
      if (count == 12 && i % 4 != 3) {
        // Central differences along the element's tangent (not through a
        // direct shell, whose shell may be far from the point).
        const Element e = r->element(i);
        // The table lattice and Bloch vector chosen by d are replaced by the element's own.
        SumPoint p{"element", e.labels, e.lattice.dim, e.shift, e.k, e.part, e.shell, e.eta};
        p.lattice = e.lattice.lattice;
        p.kpar = e.lattice.kpar;
        SumTangent along = ti;
        // moves_input counts the split as an input only for real and reciprocal parts, and entries
        // past d are not inputs, so those tangent parts are dropped before differencing.
        if (e.part == SumPart::whole) along.eta = {};
        for (std::size_t a = 0; a < 3; ++a) {
          if (a >= p.d) along.bloch[a] = 0.0;
          for (std::size_t b = 0; b < 3; ++b) {
            if (a >= p.d || b >= p.d) along.lattice[a][b] = 0.0;
          }
        }
        // Fourth-order differences at h = 1e-5 are held to 1e-8 relative error, with 1 as the
        // floor of the scale.
        EXPECT_LE(numerics::abs((*jt)[i] - p.difference(along)), 1e-8 * std::fmax(numerics::abs((*jt)[i]), 1.0))
            << "element " << i;
      }
    }
    // The two sides must agree to 1e-12 of the summed tangent magnitudes.
    EXPECT_LE(std::fabs(left - right), 1e-12 * size) << count;
  }
}

TEST(LatticeBatch, GradientConjugatesTheRecord) {
  // at() makes the automatic split explicit, since a reciprocal part needs a nonzero one.
  const SumPoint p = test::sum_points[1].at(SumPart::reciprocal);
  const Result<SumResidual> r =
      SumResidual::create({p.labels}, {p.k}, {p.bloch()}, {p.shift}, {p.eta}, {PartRequest{SumPart::reciprocal, 0}});
  ASSERT_TRUE(r.ok());
  const Complex c{0.3, -1.7};
  const Result<std::vector<SumGradient>> g = r->pullback(std::vector<Complex>{c});
  const Result<Derivatives> d = derivatives_part(p.labels, p.bloch(), p.shift, p.part, 0, p.k, p.eta);
  ASSERT_TRUE(g.ok() && d.ok());
  const SumGradient& got = (*g)[0];
  // Each complex gradient entry is conj(derivative) times c; real inputs keep only the real part.
  EXPECT_EQ(got.k, conj(d->k) * c);
  EXPECT_EQ(got.eta, conj(d->split) * c);
  EXPECT_EQ(got.shift[1], (conj(d->shift[1]) * c).re);
  // Lattice entry (0, 1), not (1, 0): rows are lattice vectors.
  EXPECT_EQ(got.lattice[0][1], (conj(d->lattice[0][1]) * c).re);
  // The two entries differ at this point, so a transposed layout would fail.
  EXPECT_NE(got.lattice[0][1], got.lattice[1][0]);
  // Past d = 2 the gradient entries stay zero.
  EXPECT_EQ(got.bloch[2], 0.0);
  EXPECT_EQ(got.lattice[2][2], 0.0);
}

TEST(LatticeBatch, ZeroCotangentSkipsAHalfCellShell) {
  SumPoint p = test::sum_points[0];
  // The second element gets a z shift of half the first lattice entry, which turns shell 1 into
  // the half-cell case refused below.
  const std::array<double, 3> half{0.0, 0.0, p.lattice[0][0] / 2.0};
  const Result<SumResidual> r = SumResidual::create({p.labels}, {p.k}, {p.bloch()}, {p.shift, half}, {Complex{}},
                                                    {PartRequest{SumPart::shell, 1}});
  ASSERT_TRUE(r.ok());
  const Result<std::vector<Complex>> values = r->values();
  ASSERT_TRUE(values.ok());
  // An exactly zero cotangent, -0.0 included, skips the element and leaves its gradient all zero,
  // while element 0 is still differentiated.
  const Result<std::vector<SumGradient>> skipped = r->pullback(std::vector<Complex>{{1.0, 0.5}, {0.0, -0.0}});
  ASSERT_TRUE(skipped.ok()) << skipped.error().text();
  EXPECT_TRUE(same_bits((*skipped)[1], SumGradient{}));
  EXPECT_FALSE(is_zero((*skipped)[0].k));
  for (const Result<std::vector<SumGradient>>& failed :
       {r->pullback(std::vector<Complex>{{1.0, 0.5}, {0.0, 1e-300}}), r->pullback(std::vector<Complex>{{}, {1.0, 0.0}})}) {
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), Error::invalid(half_cell_text));
  }
  // Pushforward has no cotangent to skip by, so it refuses this batch for any tangent.
  const Result<std::vector<Complex>> forward = r->pushforward(std::vector<SumTangent>(1));
  ASSERT_FALSE(forward.ok());
  EXPECT_EQ(forward.error(), Error::invalid(half_cell_text));
}

TEST(LatticeBatch, PoolFromEightElementsAndResultsIndependentOfThreads) {
  {
    // With eight threads requested, the pool starts at eight elements; with one thread requested,
    // eight elements stay off it.
    ScopedRequest eight(8);
    EXPECT_FALSE(Mixed(7).residual()->runs_on_pool());
    EXPECT_TRUE(Mixed(8).residual()->runs_on_pool());
  }
  {
    ScopedRequest one(1);
    EXPECT_FALSE(Mixed(8).residual()->runs_on_pool());
  }
  for (const std::size_t len : {std::size_t{7}, std::size_t{24}}) {
    const Mixed m(len, 5);
    const std::vector<SumTangent> t = random_tangents(len, 3);
    std::vector<Complex> c = random_cotangents(len, 5);
    // A zero cotangent among the others exercises the skip path on both runs.
    c[2] = {};
    std::vector<Complex> values[2];
    std::vector<Complex> forward[2];
    std::vector<SumGradient> reverse[2];
    for (int run = 0; run < 2; ++run) {
      // Run 0 uses one thread and run 1 eight; only the 24-element batch reaches the pool.
      ScopedRequest request(run == 0 ? 1 : 8);
      const Result<SumResidual> r = m.residual();
      ASSERT_TRUE(r.ok());
      Result<std::vector<Complex>> v = r->values();
      std::vector<SumTangent> in_plane = t;
      for (SumTangent& x : in_plane) x.shift[2] = 0.0;
      Result<std::vector<Complex>> f = r->pushforward(in_plane);
      Result<std::vector<SumGradient>> g = r->pullback(c);
      ASSERT_TRUE(v.ok() && f.ok() && g.ok());
      values[run] = *v;
      forward[run] = *f;
      reverse[run] = *g;
    }
    for (std::size_t i = 0; i < len; ++i) {
      EXPECT_TRUE(same_bits(values[0][i], values[1][i])) << len << " " << i;
      EXPECT_TRUE(same_bits(forward[0][i], forward[1][i])) << len << " " << i;
      EXPECT_TRUE(same_bits(reverse[0][i], reverse[1][i])) << len << " " << i;
    }
  }
}

TEST(LatticeBatch, LowestFailingElementIsReportedAlsoOnThePool) {
  Mixed m(40, 2);
  // Element 32 uses point 0, the 1D spherical one, since 32 % 2 == 0.
  m.labels[5] = {0, 1, 3};                                       // invalid labels
  m.parts[30] = {SumPart::shell, std::uint64_t{1} << 40};        // shell index out of range
  m.shifts[32] = {0.0, 0.0, m.lattices[32].lattice[0][0] / 2.0};  // half-cell shell (sw 1D)
  m.parts[32] = {SumPart::shell, 1};
  for (const std::size_t threads : {std::size_t{1}, std::size_t{8}}) {
    ScopedRequest request(threads);
    const Result<SumResidual> r = m.residual();
    ASSERT_TRUE(r.ok());
    // Repeated runs check that the pool always reports element 5, the lowest index, and not
    // whichever element fails first in time.
    for (int repeat = 0; repeat < 5; ++repeat) {
      const Result<std::vector<Complex>> v = r->values();
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(v.error(), Error::invalid("invalid lattice wave degree or dimension")) << threads;
    }
    // Without the first failure the next one wins; the derivatives meet the
    // half-cell shell above it never.
    Mixed later = m;
    // Element 3 shares point 1 with element 5, so its labels are valid there.
    later.labels[5] = m.labels[3];
    const Result<SumResidual> rl = later.residual();
    ASSERT_TRUE(rl.ok());
    const Result<std::vector<Complex>> v = rl->values();
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error(), Error::invalid("direct shell index must be in [0, i32::MAX]")) << threads;
    // The pullback also meets element 30 first, so the half-cell error of element 32 never shows.
    const Result<std::vector<SumGradient>> g = rl->pullback(std::vector<Complex>(40, Complex{1.0, 0.0}));
    ASSERT_FALSE(g.ok());
    EXPECT_EQ(g.error(), Error::invalid("direct shell index must be in [0, i32::MAX]")) << threads;
  }
}

}  // namespace
}  // namespace quorix_core::lattice::batch
