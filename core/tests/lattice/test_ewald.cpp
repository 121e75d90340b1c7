#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "lattice/evaluate.hpp"
#include "lattice/ewald_test_util.hpp"
#include "special/bessel.hpp"
#include "special/harmonics.hpp"

namespace quorix_core::lattice {
namespace {

using numerics::jet::Jet;
using test::DirectRow;
using test::Request;

const DirectRow direct_rows[] = {
#include "lattice/data/ewald_direct_table.inc"
};

std::string describe(const Request& r, Complex eta) {
  char text[200];
  std::snprintf(text, sizeof text, "kind %d d %llu l %u m %d k %g%+gi r (%g, %g, %g) eta %g%+gi",
                static_cast<int>(r.wave.kind), static_cast<unsigned long long>(r.d), r.wave.l, r.wave.m, r.k.re, r.k.im,
                r.shift[0], r.shift[1], r.shift[2], eta.re, eta.im);
  return text;
}

TEST(LatticeEwald, WholeSumsMatchDirectSums) {
  // The automatic split and splits on both sheets of the self term's gamma
  // function (n = -1 for arg eta > 0 at these k, else n = 0).
  double worst = 0.0;
  for (const DirectRow& row : direct_rows) {
    const Request r = Request::of(row);
    const Complex want{row.value[0], row.value[1]};
    const Complex etas[] = {r.automatic_split(), {0.8, 0.0}, {0.9 * std::cos(0.25), 0.9 * std::sin(0.25)},
                            {0.9 * std::cos(-0.3), 0.9 * std::sin(-0.3)}};
    for (const Complex eta : etas) {
      const Complex ke = r.k * eta;
      if ((ke * ke).re <= 0.0) continue;
      const Result<Jet<0>> s = r.ewald<0>(eta);
      ASSERT_TRUE(s.ok()) << describe(r, eta) << ": " << s.error().text();
      const double err = numerics::abs(s->value - want) / std::fmax(numerics::abs(want), 1.0);
      worst = std::fmax(worst, err);
      EXPECT_LE(err, 1e-10) << describe(r, eta) << " got " << s->value.re << "," << s->value.im << " want " << want.re
                            << "," << want.im;
    }
  }
  std::printf("Ewald driver vs direct sums: worst relative error %.3g\n", worst);
}


// ---- self term ----

struct SelfRow {
  int kind;
  double k[2];
  double eta[2];
  int sheet;
  double value[2];
};

const SelfRow self_rows[] = {
#include "lattice/data/self_term_table.inc"
};

TEST(LatticeEwald, SelfTermOnBothSheetsMatchesGammainc) {
  const inputs::Vector<0> origin{};
  for (const SelfRow& row : self_rows) {
    const Complex k{row.k[0], row.k[1]};
    const Complex eta{row.eta[0], row.eta[1]};
    const Complex x = ewald::self_argument(eta);
    EXPECT_EQ(ewald::self_sheet(k, eta, x), row.sheet) << k.re << "," << k.im << " " << eta.re << "," << eta.im;
    const real::Wave wave = row.kind == 0 ? real::Wave{WaveKind::spherical, 0, 0} : real::Wave{WaveKind::cylindrical, 0, 0};
    const Complex got = ewald::self_term<0>(wave, Jet<0>::constant(k), eta, origin).value;
    const Complex want{row.value[0], row.value[1]};
    EXPECT_LE(numerics::abs(got - want), 1e-13 * numerics::abs(want)) << row.kind << " k " << k.re << "," << k.im;
  }
  // Real k and eta: x is negative real with Im x = -0, on sheet 0.
  const Complex x = ewald::self_argument({0.6, 0.0});
  EXPECT_TRUE(std::signbit(x.im));
  EXPECT_EQ(ewald::self_sheet({1.7, 0.0}, {0.6, 0.0}, x), 0.0);
  // l, |m| >= 1 carry the shift's power: exactly 0 at a zero shift.
  for (const real::Wave wave : {real::Wave{WaveKind::spherical, 1, 0}, real::Wave{WaveKind::spherical, 3, -2},
                                real::Wave{WaveKind::cylindrical, 0, 1}, real::Wave{WaveKind::cylindrical, 0, -4}}) {
    const Complex v = ewald::self_term<0>(wave, Jet<0>::constant({2.0, 1.2}), {0.8, 0.0}, origin).value;
    EXPECT_EQ(v.re, 0.0);
    EXPECT_EQ(v.im, 0.0);
  }
}

// ---- real k: the closed form of a chain at l = 0, r = 0 ----

TEST(LatticeEwald, RealWavenumberChainMatchesItsClosedForm) {
  Request r;
  r.lattice = test::direct_lattices[0];
  r.kpar = {0.4, 0.0, 0.0};
  r.d = 1;
  r.wave = {WaveKind::spherical, 0, 0};
  r.k = {1.7, 0.0};
  const double a = 1.3;
  const auto log_one_minus = [](double theta) { return numerics::log(Complex{1.0 - std::cos(theta), -std::sin(theta)}); };
  // (i/(k a)) [log(1 - e^(i(k + kpar)a)) + log(1 - e^(i(k - kpar)a))] / sqrt(4 pi)
  const Complex logs = log_one_minus((1.7 + 0.4) * a) + log_one_minus((1.7 - 0.4) * a);
  const Complex want = Complex{0.0, 1.0} * logs / (1.7 * a) / std::sqrt(4.0 * ewald::pi);
  int automatic_calls = 0;
  const ewald::AutomaticSplit<0> automatic = [&]() {
    ++automatic_calls;
    return r.ewald<0>(r.automatic_split());
  };
  // The automatic split, two ordinary splits and a small one (Re(1/(2 eta^2)) = 5.56).
  for (const Complex eta : {r.automatic_split(), Complex{0.5, 0.0}, Complex{0.7, 0.1}, Complex{0.3, 0.0}}) {
    const Result<Jet<0>> s = r.ewald<0>(eta, SumPart::whole, nullptr, automatic);
    ASSERT_TRUE(s.ok()) << eta.re << ": " << s.error().text();
    EXPECT_LE(numerics::abs(s->value - want), 1e-10 * std::fmax(numerics::abs(want), 1.0)) << eta.re << "," << eta.im;
  }
  EXPECT_TRUE(ewald::small_split({0.3, 0.0}));
  EXPECT_LE(automatic_calls, 1);
}

TEST(LatticeEwald, SixteenOverPiIsAnOrdinarySplit) {
  // Re(1/(2 eta^2)) = 16/pi exactly: the largest automatic split.
  const double eta = std::sqrt(ewald::pi / 32.0);
  EXPECT_FALSE(ewald::small_split({eta, 0.0}));
  EXPECT_TRUE(ewald::small_split({std::nextafter(eta, 0.0) * (1.0 - 1e-12), 0.0}));
}

// ---- parts and symmetries ----

Request skewed(real::Wave wave) {
  // A skewed square lattice that both reductions change.
  Request r;
  r.lattice = {{{1.0, 0.1, 0.0}, {3.3, 0.9, 0.0}, {0.0, 0.0, 0.0}}};
  r.kpar = {0.3, -0.5, 0.0};
  r.d = 2;
  r.wave = wave;
  r.k = {2.5, 0.3};
  r.shift = {0.13, -0.21, wave.kind == WaveKind::spherical ? 0.17 : 0.0};
  return r;
}

TEST(LatticeEwald, PartsAddUpAndSymmetriesHoldThroughTheReductions) {
  for (const real::Wave wave : {real::Wave{WaveKind::spherical, 3, 1}, real::Wave{WaveKind::cylindrical, 0, -3}}) {
    const Request r = skewed(wave);
    const cell::BlochLattice b = r.bloch();
    ASSERT_TRUE(b.direct_reduction && b.reciprocal_reduction);
    const Complex eta{0.8, 0.0};
    const Complex whole = r.ewald<0>(eta)->value;
    const Complex real_part = r.ewald<0>(eta, SumPart::real)->value;
    const Complex recip_part = r.ewald<0>(eta, SumPart::reciprocal)->value;
    EXPECT_LE(numerics::abs(real_part + recip_part - whole), 1e-12 * (numerics::abs(real_part) + numerics::abs(recip_part)));
    const double tolerance = 1e-12 * std::fmax(numerics::abs(whole), 1.0);

    // S(r + R) = e^(-i kpar . R) S(r), R = 2 a_0 - a_1.
    Request moved = r;
    double kpar_r = 0.0;
    for (std::size_t j = 0; j < 2; ++j) {
      const double rj = 2.0 * r.lattice[0][j] - r.lattice[1][j];
      moved.shift[j] += rj;
      kpar_r += r.kpar[j] * rj;
    }
    const Complex phase{std::cos(kpar_r), -std::sin(kpar_r)};
    EXPECT_LE(numerics::abs(moved.ewald<0>(eta)->value - phase * whole), tolerance);
    // S(kpar + G) = S(kpar), G = b_0 + 2 b_1.
    Request shifted = r;
    for (std::size_t j = 0; j < 2; ++j) shifted.kpar[j] += b.reciprocal[0][j] + 2.0 * b.reciprocal[1][j];
    EXPECT_LE(numerics::abs(shifted.ewald<0>(eta)->value - whole), tolerance);
    // S(-r, -kpar) = (-1)^l S(r, kpar) (l = 3; cylindrical m = -3).
    Request mirrored = r;
    for (std::size_t j = 0; j < 3; ++j) mirrored.shift[j] = -r.shift[j];
    for (std::size_t j = 0; j < 2; ++j) mirrored.kpar[j] = -r.kpar[j];
    EXPECT_LE(numerics::abs(mirrored.ewald<0>(eta)->value + whole), tolerance);
  }
}

// ---- parity zeros ----

TEST(LatticeEwald, ParityZeroSumsNothingAndZeroesItsDirections) {
  // A shift of half a lattice vector, zero Bloch vector, odd l.
  Request r;
  r.lattice = test::direct_lattices[1];
  r.kpar = {};
  r.d = 2;
  r.wave = {WaveKind::spherical, 3, 1};
  r.k = {2.5, 0.3};
  r.shift = {0.55, 0.1, 0.0};
  // N = 0: exactly 0, and the cache saw no summand call.
  ewald::SphericalCache<0> cache;
  const Result<Jet<0>> zero = r.ewald<0>({0.8, 0.0}, SumPart::whole, &cache);
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(zero->value.re, 0.0);
  EXPECT_EQ(zero->value.im, 0.0);
  EXPECT_TRUE(cache.real().empty() && cache.reciprocal().empty());
  // The same sum without parity (even l) visits shells.
  Request even = r;
  even.wave = {WaveKind::spherical, 2, 1};
  ASSERT_TRUE(even.ewald<0>({0.8, 0.0}, SumPart::whole, &cache).ok());
  EXPECT_FALSE(cache.real().empty());

  // The split derivative (part code 4) under parity: the zero jet.
  const Result<Jet<1>> split = r.ewald<1>({0.8, 0.0}, SumPart::split_derivative);
  ASSERT_TRUE(split.ok());
  EXPECT_TRUE(numerics::jet::is_zero(*split));

  // N = 10 with the z direction (slot 3) unseeded: value and slot 3 are 0,
  // the shift's x slot is the difference of the (odd) sum.
  const cell::BlochLattice b = r.bloch();
  inputs::Inputs<10> in = inputs::Inputs<10>::create(b, r.k, r.shift, r.wave.kind, SumPart::whole);
  in.shift[2].tangents[3] = {};
  const Result<Jet<10>> full = ewald::ewald<10>(r.wave, b, in, SumPart::whole, 0, nullptr, {0.8, 0.0}, {});
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->value, Complex{});
  EXPECT_EQ(full->tangents[3], Complex{});
  const double h = 1e-6;
  const Complex diff = (r.moved(1, h).ewald<0>({0.8, 0.0})->value - r.moved(1, -h).ewald<0>({0.8, 0.0})->value) / (2.0 * h);
  EXPECT_GT(numerics::abs(diff), 1e-3);
  EXPECT_LE(numerics::abs(full->tangents[0 + 1] - diff), 1e-7 * numerics::abs(diff));
}

// ---- derivatives ----

template <std::size_t N>
void expect_tangents_are_differences(const Request& r, Complex eta) {
  const Result<Jet<N>> s = r.ewald<N>(eta);
  ASSERT_TRUE(s.ok()) << describe(r, eta) << ": " << s.error().text();
  const double scale = numerics::jet::norm(*s);
  EXPECT_LE(numerics::abs(s->value - r.ewald<0>(eta)->value), 1e-12 * scale);
  const double h = 1e-5;
  // At a zero shift the origin's wave, singular at r = 0, is left out: the
  // shift slots are derivatives of the remaining (smooth) sum, which a
  // difference across r = 0 does not see.
  const bool origin = r.shift == std::array<double, 3>{};
  for (std::size_t j = 0; j < N; ++j) {
    if (origin && N > 1 && j >= 1 && j <= 3) continue;
    const auto at = [&](double t) { return r.moved(j, t).ewald<0>(eta)->value; };
    const Complex diff = ((at(h) - at(-h)) * 8.0 - (at(2.0 * h) - at(-2.0 * h))) / (12.0 * h);
    EXPECT_LE(numerics::abs(s->tangents[j] - diff), 1e-8 * scale) << describe(r, eta) << " slot " << j;
  }
}

TEST(LatticeEwald, EveryTangentIsTheCentralDifference) {
  for (const DirectRow& row : direct_rows) {
    const Request r = Request::of(row);
    if (row.l != 2 && !(row.kind == 1 && row.m == -1)) continue;
    const Complex eta = r.automatic_split();
    if (r.d == 1) expect_tangents_are_differences<6>(r, eta);
    if (r.d == 2) expect_tangents_are_differences<10>(r, eta);
    if (r.d == 3) expect_tangents_are_differences<16>(r, eta);
    expect_tangents_are_differences<1>(r, eta);
  }
}

// The outgoing wave of the lattice point at the origin, seen at shift r
// (v = -r): h_l(k|v|) Y_lm(v), or H_m(k rho) e^(i m phi).
Complex origin_wave(const Request& r) {
  const std::array<double, 3> v{-r.shift[0], -r.shift[1], -r.shift[2]};
  // Spherical waves on a chain: the lattice runs along z.
  if (r.wave.kind == WaveKind::spherical) {
    const double distance = std::sqrt((v[0] * v[0] + v[1] * v[1]) + v[2] * v[2]);
    const auto l = static_cast<std::int32_t>(r.wave.l);
    const Complex h = *special::bessel::bessel_raw(special::bessel::Kind::h1, true, l, r.k * distance);
    const Complex y = special::harmonics::solid(l, r.wave.m, v, special::harmonics::SolidOrder::first).value;
    return h * y * (special::harmonics::harmonic_normalization(l, r.wave.m) / std::pow(distance, l));
  }
  const std::int32_t m_abs = std::abs(r.wave.m);
  const double rho = std::hypot(v[0], v[1]);
  Complex h = *special::bessel::bessel_raw(special::bessel::Kind::h1, false, m_abs, r.k * rho);
  if (r.wave.m < 0 && m_abs % 2 == 1) h = -h;
  const double phi = std::atan2(v[1], v[0]);
  return h * Complex{std::cos(r.wave.m * phi), std::sin(r.wave.m * phi)};
}

TEST(LatticeEwald, ZeroShiftSlotsDifferentiateTheSumWithoutTheOrigin) {
  // S(r) - w(r) is smooth at r = 0; h = 1e-3 keeps w ~ h^(-l-1) from
  // swamping the difference.
  int checked = 0;
  for (const DirectRow& row : direct_rows) {
    const Request r = Request::of(row);
    if (r.shift != std::array<double, 3>{} || std::abs(row.m) > 1 || (row.kind == 0 && row.l != 1)) continue;
    const Complex eta = r.automatic_split();
    const auto check = [&](auto width) {
      constexpr std::size_t N = decltype(width)::value;
      const Result<Jet<N>> s = r.ewald<N>(eta);
      ASSERT_TRUE(s.ok());
      const double h = 1e-3;
      for (std::size_t j = 1; j <= (r.wave.kind == WaveKind::spherical ? 3u : 2u); ++j) {
        const auto at = [&](double t) {
          const Request q = r.moved(j, t);
          return q.ewald<0>(eta)->value - origin_wave(q);
        };
        const Complex diff = ((at(h) - at(-h)) * 8.0 - (at(2.0 * h) - at(-2.0 * h))) / (12.0 * h);
        EXPECT_LE(numerics::abs(s->tangents[j] - diff), 1e-6 * std::fmax(numerics::jet::norm(*s), 1.0))
            << describe(r, eta) << " slot " << j;
        ++checked;
      }
    };
    if (r.d == 1) check(std::integral_constant<std::size_t, 6>{});
    if (r.d == 2) check(std::integral_constant<std::size_t, 10>{});
    if (r.d == 3) check(std::integral_constant<std::size_t, 16>{});
  }
  EXPECT_GT(checked, 10);
}

TEST(LatticeEwald, SplitDerivativeIsTheDifferenceOfTheRealPart) {
  for (const DirectRow& row : {direct_rows[0], direct_rows[std::size(direct_rows) - 1]}) {
    const Request r = Request::of(row);
    const Complex eta{0.8, 0.0};
    const Result<Jet<1>> d = r.ewald<1>(eta, SumPart::split_derivative);
    ASSERT_TRUE(d.ok()) << d.error().text();
    EXPECT_EQ(d->value, Complex{});
    const double h = 1e-4;
    const auto at = [&](double t) { return r.ewald<0>(eta + Complex{t, 0.0}, SumPart::real)->value; };
    const Complex diff = ((at(h) - at(-h)) * 8.0 - (at(2.0 * h) - at(-2.0 * h))) / (12.0 * h);
    EXPECT_LE(numerics::abs(d->tangents[0] - diff), 1e-8 * std::fmax(numerics::abs(diff), 1.0)) << describe(r, eta);
  }
}


// ---- the spectral series of a chain ----

// The direct-sum rows of spherical waves on the chain with an off-axis shift.
template <class F>
void for_off_axis_chain_rows(F&& f) {
  for (const DirectRow& row : direct_rows) {
    if (row.kind == 0 && row.d == 1 && (row.shift[0] != 0.0 || row.shift[1] != 0.0)) f(row);
  }
}

TEST(LatticeEwald, SpectralSeriesStandsInWithoutAShell) {
  int rows = 0;
  for_off_axis_chain_rows([&](const DirectRow& row) {
    ++rows;
    const Request r = Request::of(row);
    const double rho = std::hypot(r.shift[0], r.shift[1]);
    const Complex eta{2.6 / (rho * numerics::abs(r.k)), 0.0};
    ewald::SphericalCache<0> cache;
    const Result<Jet<0>> s = r.ewald<0>(eta, SumPart::whole, &cache);
    ASSERT_TRUE(s.ok()) << describe(r, eta) << ": " << s.error().text();
    EXPECT_TRUE(cache.real().empty()) << describe(r, eta);
    const Complex want{row.value[0], row.value[1]};
    const double size = std::fmax(numerics::abs(want), 1.0);
    EXPECT_LE(numerics::abs(s->value - want), 1e-10 * size) << describe(r, eta);
    EXPECT_LE(numerics::abs(s->value - r.ewald<0>({0.8, 0.0})->value), 1e-10 * size) << describe(r, eta);
    // The reciprocal part: the series minus the real-space part.
    const Complex real_part = r.ewald<0>(eta, SumPart::real)->value;
    const Complex recip_part = r.ewald<0>(eta, SumPart::reciprocal)->value;
    EXPECT_LE(numerics::abs(real_part + recip_part - want), 1e-10 * size) << describe(r, eta);
  });
  EXPECT_GT(rows, 0);
  // Tangents of the series (the first choice at N = 6 and N = 1).
  for_off_axis_chain_rows([&](const DirectRow& row) {
    if (row.l != 3) return;
    const Request r = Request::of(row);
    const Complex eta{2.6 / (std::hypot(r.shift[0], r.shift[1]) * numerics::abs(r.k)), 0.0};
    expect_tangents_are_differences<6>(r, eta);
    expect_tangents_are_differences<1>(r, eta);
  });
}

TEST(LatticeEwald, SpectralSeriesNeedsAnOffAxisShiftAndPositiveRealK) {
  Request r = Request::of(direct_rows[0]);
  ASSERT_EQ(r.d, 1u);
  const auto spectral = [](const Request& q) {
    const cell::BlochLattice b = q.bloch();
    const inputs::Inputs<0> in = inputs::Inputs<0>::create(b, q.k, q.shift, WaveKind::spherical, SumPart::whole);
    const auto no_real_part = [] { return Result<Jet<0>>(Jet<0>{}); };
    return spectral::spectral_sum<0>(2, 1, in, in.kpar[0], in.reciprocal[0][0], SumPart::whole, no_real_part,
                                     Jet<0>::constant({1.0, 0.0}));
  };
  r.shift = {0.3, 0.2, 0.1};
  EXPECT_TRUE(spectral(r).has_value());
  Request axis = r;
  axis.shift = {0.0, 0.0, 0.1};
  EXPECT_FALSE(spectral(axis).has_value());
  for (const Complex k : {Complex{0.0, 1.0}, Complex{-0.5, 1.0}}) {
    Request q = r;
    q.k = k;
    EXPECT_FALSE(spectral(q).has_value());
  }
}

TEST(LatticeEwald, SpectralSeriesRescuesASplitTooSmall) {
  // eta = 0.05: the real-space terms cancel far beyond 1e-3 of the sum.
  const Complex eta{0.05, 0.0};
  for_off_axis_chain_rows([&](const DirectRow& row) {
    if (row.l != 1) return;
    const Request r = Request::of(row);
    const Result<Jet<0>> s = r.ewald<0>(eta);
    ASSERT_TRUE(s.ok()) << describe(r, eta) << ": " << s.error().text();
    const Complex want{row.value[0], row.value[1]};
    EXPECT_LE(numerics::abs(s->value - want), 1e-10 * std::fmax(numerics::abs(want), 1.0)) << describe(r, eta);
  });
  // On the axis there is no series: the error stands.
  Request axis = Request::of(direct_rows[0]);
  axis.shift = {0.0, 0.0, 0.37};
  axis.wave = {WaveKind::spherical, 1, 0};
  const Result<Jet<0>> s = axis.ewald<0>(eta);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), ErrorKind::NotConverged);
  EXPECT_EQ(s.error().message().rfind("Ewald split too small: its cancelling parts lose about ", 0), 0u)
      << s.error().message();
}


TEST(LatticeEwald, SpectralSeriesReplacesAnInaccurateSmallSplitSum) {
  // At eta = 0.2 the compensated Ewald sum of the chain keeps a rounding
  // bound above 1e-12 of the sum: the series, whose bound is smaller, gives
  // the result bit for bit.
  int replaced = 0;
  for_off_axis_chain_rows([&](const DirectRow& row) {
    if (row.l > 1 || row.k[1] < 1.0) return;
    const Request r = Request::of(row);
    const cell::BlochLattice b = r.bloch();
    const inputs::Inputs<0> in = inputs::Inputs<0>::create(b, r.k, r.shift, WaveKind::spherical, SumPart::whole);
    const auto unused = [] { return Result<Jet<0>>(Jet<0>{}); };
    const auto series = spectral::spectral_sum<0>(row.l, row.m, in, in.kpar[0], in.reciprocal[0][0], SumPart::whole,
                                                  unused, Jet<0>::constant({1.0, 0.0}));
    ASSERT_TRUE(series.has_value());
    const Result<Jet<0>> s = r.ewald<0>({0.2, 0.0});
    ASSERT_TRUE(s.ok()) << s.error().text();
    EXPECT_EQ(s->value, series->value.value) << describe(r, {0.2, 0.0});
    const Complex want{row.value[0], row.value[1]};
    EXPECT_LE(numerics::abs(s->value - want), 1e-13 * std::fmax(numerics::abs(want), 1.0));
    ++replaced;
  });
  EXPECT_GT(replaced, 0);
}

// ---- errors and the verification ----

// k = 1 and the Bloch vector (1, 0) of a square lattice: the reciprocal
// sum fails at G = 0 whatever the split.
Request at_threshold() {
  Request q;
  q.lattice = {{{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 0.0}}};
  q.kpar = {1.0, 0.0, 0.0};
  q.d = 2;
  q.wave = {WaveKind::spherical, 0, 0};
  q.k = {1.0, 0.0};
  q.shift = {0.13, -0.21, 0.17};
  return q;
}

TEST(LatticeEwald, RealSpaceErrorsComeBeforeReciprocalOnes) {
  const Request q = at_threshold();
  const ewald::AutomaticSplit<0> reference = [] { return Result<Jet<0>>(Jet<0>::constant({1.0, 0.0})); };
  const std::string threshold = "lattice sum is at a diffraction threshold; supply a limiting complex wavenumber";
  const std::string too_small = "Ewald split too small: its cancelling parts lose about ";
  // An ordinary split: the real-space part is fine, the reciprocal one fails.
  EXPECT_TRUE(q.ewald<0>({0.8, 0.0}, SumPart::real, nullptr, reference).ok());
  const Result<Jet<0>> ordinary = q.ewald<0>({0.8, 0.0}, SumPart::whole, nullptr, reference);
  ASSERT_FALSE(ordinary.ok());
  EXPECT_EQ(ordinary.error().kind(), ErrorKind::Invalid);
  EXPECT_EQ(ordinary.error().message(), threshold);
  // A small split: both fail; the real-space error is reported.
  const Result<Jet<0>> small = q.ewald<0>({0.1, 0.0}, SumPart::whole, nullptr, reference);
  ASSERT_FALSE(small.ok());
  EXPECT_EQ(small.error().kind(), ErrorKind::NotConverged);
  EXPECT_EQ(small.error().message().rfind(too_small, 0), 0u) << small.error().message();
  EXPECT_EQ(q.ewald<0>({0.1, 0.0}, SumPart::reciprocal, nullptr, reference).error().message(), threshold);
}

TEST(LatticeEwald, VerificationKeepsTheGivenValueOrReportsTheLimit) {
  Jet<1> s1;
  s1.value = {1.0, 2.0};
  s1.tangents[0] = {-3.0, 0.5};
  const auto returning = [](Result<Jet<1>> r) { return ewald::AutomaticSplit<1>([r] { return r; }); };
  // tol = 8e-13 + 2^-52 r0/scale with scale = max(|S2|, 1) = sqrt(5).
  const double r0 = 1e3;
  const double scale = std::sqrt(5.0);
  const double tol = std::fma(r0 / scale, 2.220446049250313e-16, 8e-13);
  Jet<1> near = s1;
  near.value.re += 0.9 * tol * (scale + scale);
  const Result<Jet<1>> kept = ewald::verify_settled<1>(s1, r0, returning(near));
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->value, s1.value);
  Jet<1> far = s1;
  far.tangents[0].im += 1.1 * tol * (numerics::abs(s1.tangents[0]) + scale);
  const Result<Jet<1>> refused = ewald::verify_settled<1>(s1, r0, returning(far));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Ewald sum did not converge within the shell limit");
  Jet<1> nan = s1;
  nan.value.re = std::nan("");
  EXPECT_FALSE(ewald::verify_settled<1>(s1, r0, returning(nan)).ok());

  const Result<Jet<1>> neither = ewald::verify_settled<1>(s1, r0, returning(shells::not_converged_error()));
  ASSERT_FALSE(neither.ok());
  EXPECT_EQ(neither.error().kind(), ErrorKind::NotConverged);
  EXPECT_EQ(neither.error().message(),
            "Ewald sum did not converge within the shell limit, neither at this split nor at the automatic one");
  const Error other = shells::non_finite_summand();
  const Result<Jet<1>> passed = ewald::verify_settled<1>(s1, r0, returning(other));
  ASSERT_FALSE(passed.ok());
  EXPECT_EQ(passed.error(), other);
}


TEST(LatticeEwald, SumSettledByItsModuliIsVerifiedAtTheAutomaticSplit) {
  // At eta = 0.15 this sum's real-space half reaches its limit with quiet
  // shell sums but loud shell magnitudes: the driver asks the automatic
  // split (a reference request that fails is only dropped, so an error
  // coming back shows the verification).
  Request r;
  r.d = 2;
  r.lattice = test::direct_lattices[1];
  r.kpar = test::direct_kpars[1];
  r.wave = {WaveKind::spherical, 2, 0};
  r.k = {0.5, 0.0};
  r.shift = {0.13, -0.21, 0.17};
  const Complex eta{0.15, 0.0};
  int calls = 0;
  const auto answering = [&](Result<Jet<0>> answer) {
    return ewald::AutomaticSplit<0>([&calls, answer] {
      ++calls;
      return answer;
    });
  };
  const Error probe = Error::invalid("probe");
  const Result<Jet<0>> passed = r.ewald<0>(eta, SumPart::whole, nullptr, answering(probe));
  ASSERT_FALSE(passed.ok());
  EXPECT_EQ(passed.error(), probe);

  const Result<Jet<0>> automatic = r.ewald<0>(r.automatic_split());
  ASSERT_TRUE(automatic.ok());
  calls = 0;
  const Result<Jet<0>> agreed = r.ewald<0>(eta, SumPart::whole, nullptr, answering(automatic));
  ASSERT_TRUE(agreed.ok()) << agreed.error().text();
  EXPECT_NE(agreed->value, automatic->value);  // the value at the given split
  // Within the verification's tolerance, which grows with the rounding bound.
  EXPECT_LE(numerics::abs(agreed->value - automatic->value), 1e-6 * std::fmax(numerics::abs(automatic->value), 1.0));
  EXPECT_LE(calls, 2);

  Jet<0> off = *automatic;
  off.value = off.value * 1.001;
  const Result<Jet<0>> disagreed = r.ewald<0>(eta, SumPart::whole, nullptr, answering(off));
  ASSERT_FALSE(disagreed.ok());
  EXPECT_EQ(disagreed.error().message(), "Ewald sum did not converge within the shell limit");
  const Result<Jet<0>> neither = r.ewald<0>(eta, SumPart::whole, nullptr, answering(shells::not_converged_error()));
  ASSERT_FALSE(neither.ok());
  EXPECT_EQ(neither.error().message(),
            "Ewald sum did not converge within the shell limit, neither at this split nor at the automatic one");
  // Through a request the automatic split is the request itself at eta = 0.
  const cell::BlochLattice b = r.bloch();
  const Result<Jet<0>> request = evaluate_shared<0>({0, 2, 0}, b, r.shift, SumPart::whole, 0, nullptr, r.k, eta);
  ASSERT_TRUE(request.ok()) << request.error().text();
  EXPECT_EQ(request->value, agreed->value);
  // Other parts are never verified.
  for (const SumPart part : {SumPart::real, SumPart::reciprocal}) {
    const Result<Jet<0>> p = r.ewald<0>(eta, part, nullptr, answering(probe));
    EXPECT_TRUE(p.ok() || !(p.error() == probe)) << p.error().text();
  }
}

}  // namespace
}  // namespace quorix_core::lattice
