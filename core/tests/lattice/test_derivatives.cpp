/*
 * Tests `derivatives_part`, which returns the value of one lattice sum part together with one
 * derivative entry per real input. Every entry is checked against a central difference from the
 * test utilities. The tests also check that the split entries of the real and reciprocal
 * components cancel, that the split check runs before the request's own checks, and that a
 * half-cell direct shell is refused. `SumTangent::with_lattice` input validation is covered, and
 * `spherical_degree_derivatives` must match single requests order by order. `record_of` is the
 * common path from a `SumPoint` into the code under test, and `modulus` sets the tolerance scale.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "lattice/derivatives_part.hpp"
#include "lattice/sum_derivative_test_util.hpp"
#include "numerics/jet.hpp"

namespace quorix_core::lattice {
namespace {

using test::SumPoint;

// Errors are compared with `Error::invalid` by exact text, so these strings must match the
// library's wording character for character.
const char* const half_cell_text =
    "direct half-cell shell grouping changes discontinuously; use the Ewald sum for adjoints";
const char* const labels_text = "invalid lattice wave degree or dimension";

// Forwards every field of the point, with the Bloch lattice built by `p.bloch()`, so each test
// reaches `derivatives_part` the same way.
Result<Derivatives> record_of(const SumPoint& p) {
  return derivatives_part(p.labels, p.bloch(), p.shift, p.part, p.shell, p.k, p.eta);
}

// The largest modulus among the value and the entries.
double modulus(const Derivatives& d) {
  // The maximum runs over the value, k, split, the three shift and three kpar entries, and every
  // lattice entry; `std::fmax` keeps the numeric operand when the other is NaN.
  double m = std::fmax(numerics::abs(d.value), numerics::abs(d.k));
  m = std::fmax(m, numerics::abs(d.split));
  for (std::size_t c = 0; c < 3; ++c) m = std::fmax(m, std::fmax(numerics::abs(d.shift[c]), numerics::abs(d.kpar[c])));
  for (const auto& row : d.lattice) {
    for (const Complex& x : row) m = std::fmax(m, numerics::abs(x));
  }
  return m;
}

TEST(LatticeDerivativesPart, EveryEntryIsTheCentralDifference) {
  for (const SumPoint& base : test::sum_points) {
    for (const SumPart part : {SumPart::whole, SumPart::real, SumPart::reciprocal, SumPart::shell}) {
      // Only a shell part uses a shell index, here 2; the other parts pass 0.
      const SumPoint p = base.at(part, part == SumPart::shell ? 2 : 0);
      const Result<Derivatives> d = record_of(p);
      ASSERT_TRUE(d.ok()) << p.name << ": " << d.error().text();
      const Result<Complex> value = p.value();
      ASSERT_TRUE(value.ok());
      EXPECT_EQ(d->value, *value) << p.name;
      // The floor of 1 turns the 1e-8 bound into an absolute one when every entry is tiny.
      const double scale = std::fmax(modulus(*d), 1.0);
      // The 19 unit tangents are one per real input: two for k, two for eta, three for shift,
      // three for bloch and nine for the lattice.
      for (std::size_t n = 0; n < 19; ++n) {
        const SumTangent t = test::unit_tangent(n);
        const Complex along = d->pushforward(t);
        // An input this point does not move must give an exactly zero pushforward; entry 6 is
        // exempt from that zero check.
        if (!test::moves_input(p, n)) {
          // Beyond the lattice dimension, and the split of a whole sum or a shell.
          if (n != 6) EXPECT_TRUE(is_zero(along)) << p.name << " part " << int(part) << " entry " << n;
          continue;
        }
        EXPECT_LE(numerics::abs(along - p.difference(t)), 1e-8 * scale)
            << p.name << " part " << int(part) << " entry " << n;
      }
    }
  }
}

TEST(LatticeDerivativesPart, SplitEntriesOfTheComponentsAreOpposite) {
  for (const SumPoint& base : test::sum_points) {
    const Result<Derivatives> real = record_of(base.at(SumPart::real));
    const Result<Derivatives> reciprocal = record_of(base.at(SumPart::reciprocal));
    const Result<Derivatives> whole = record_of(base.at(SumPart::whole));
    ASSERT_TRUE(real.ok() && reciprocal.ok() && whole.ok()) << base.name;
    // The real component's split entry must be nonzero, and the reciprocal's must be its exact
    // negation, with no tolerance; the whole sum's split entry is zero.
    EXPECT_FALSE(is_zero(real->split)) << base.name;
    EXPECT_EQ(real->split, -reciprocal->split) << base.name;
    EXPECT_TRUE(is_zero(whole->split)) << base.name;
    // The components add up to the whole sum, entry by entry.
    EXPECT_LE(numerics::abs(real->k + reciprocal->k - whole->k), 1e-10 * modulus(*whole)) << base.name;
  }
}

TEST(LatticeDerivativesPart, ComponentsNeedAnExplicitSplitCheckedFirst) {
  SumPoint p = test::sum_points[1];
  p.labels = {0, 1, 5};  // invalid, but the split is checked first
  // A NaN k would fail the finiteness check, and the labels are already invalid, yet the expected
  // error is the split one: the split check runs first.
  p.k = {std::nan(""), 0.0};
  for (const SumPart part : {SumPart::real, SumPart::reciprocal}) {
    // Each signed zero of eta (+0, -0 in the real part, -0 in the imaginary part) counts as no
    // explicit split for a component.
    for (const Complex eta : {Complex{0.0, 0.0}, Complex{-0.0, 0.0}, Complex{0.0, -0.0}}) {
      p.part = part;
      p.eta = eta;
      const Result<Derivatives> d = record_of(p);
      ASSERT_FALSE(d.ok());
      EXPECT_EQ(d.error(), Error::invalid(explicit_split_text));
    }
  }
  // The whole sum and a shell take the automatic split: their split entry is 0.
  for (const SumPart part : {SumPart::whole, SumPart::shell}) {
    SumPoint q = test::sum_points[1];
    q.part = part;
    const Result<Derivatives> d = record_of(q);
    ASSERT_TRUE(d.ok()) << d.error().text();
    EXPECT_TRUE(is_zero(d->split));
  }
  // Past the split check the request's own checks report.
  p.part = SumPart::real;
  // eta = 0.5 passes the split check, so the invalid labels {0, 1, 5} report next, still ahead of
  // the NaN k.
  p.eta = {0.5, 0.0};
  const Result<Derivatives> d = record_of(p);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error(), Error::invalid(labels_text));
}

TEST(LatticeDerivativesPart, HalfCellDirectShellRefusesDerivatives) {
  SumPoint p = test::sum_points[0];
  // Half of `lattice[0][0]` placed on z; the shell-1 value still evaluates, but derivatives are
  // refused with `half_cell_text`.
  p.shift = {0.0, 0.0, p.lattice[0][0] / 2.0};
  p.part = SumPart::shell;
  p.shell = 1;
  ASSERT_TRUE(p.value().ok());
  const Result<Derivatives> d = record_of(p);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error(), Error::invalid(half_cell_text));
}

TEST(LatticeDerivatives, PushforwardMultipliesComplexEntriesInFull) {
  const Result<Derivatives> d = record_of(test::sum_points[1].at(SumPart::real));
  ASSERT_TRUE(d.ok());
  // Pushforward is complex-linear: a k tangent of 1 returns `d.k`, a k tangent of i returns i
  // times `d.k`, and an eta tangent of i returns i times the split entry.
  EXPECT_TRUE(is_zero(d->pushforward(SumTangent{})));
  SumTangent t;
  t.k = {1.0, 0.0};
  EXPECT_EQ(d->pushforward(t), d->k);
  t.k = {0.0, 1.0};
  EXPECT_EQ(d->pushforward(t), numerics::times_i(d->k));
  t = SumTangent{};
  t.eta = {0.0, 1.0};
  EXPECT_EQ(d->pushforward(t), numerics::times_i(d->split));
}

TEST(LatticeDerivatives, PushforwardAlongAMixedTangentIsTheCentralDifference) {
  SumTangent t;
  t.k = {0.3, -0.7};
  t.eta = {0.2, 0.1};
  t.shift = {0.4, -0.2, 0.6};
  t.bloch = {-0.5, 0.3, 0.8};
  t.lattice = {{{0.2, -0.4, 0.1}, {0.3, 0.5, -0.2}, {-0.1, 0.2, 0.3}}};
  for (const SumPoint& base : test::sum_points) {
    SumTangent along = t;
    // A cylindrical shift cannot leave the plane, and bloch and lattice components past dimension
    // d do not exist, so those directions are zeroed before the difference is taken.
    if (base.cylindrical()) along.shift[2] = 0.0;
    for (std::size_t i = 0; i < 3; ++i) {
      if (i >= base.d) along.bloch[i] = 0.0;
      for (std::size_t j = 0; j < 3; ++j) {
        if (i >= base.d || j >= base.d) along.lattice[i][j] = 0.0;
      }
    }
    const SumPoint p = base.at(SumPart::reciprocal);
    const Result<Derivatives> d = record_of(p);
    ASSERT_TRUE(d.ok()) << p.name;
    // The entries beyond d are zero whatever the tangent holds there.
    EXPECT_EQ(d->pushforward(t), d->pushforward(along)) << p.name;
    EXPECT_LE(numerics::abs(d->pushforward(along) - p.difference(along)), 1e-8 * std::fmax(modulus(*d), 1.0)) << p.name;
  }
}

TEST(LatticeSumTangent, WithLatticeChecksShapesAndFiniteness) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  using Rows = std::vector<std::vector<double>>;
  struct Case {
    const char* name;
    std::vector<double> bloch;
    Rows lattice;
    std::uint64_t d;
  };
  // Every bad case has a wrong length for d, a non-finite entry, or d = 4, and all of them report
  // the same `lattice_tangent_text`.
  const Case bad[] = {
      {"bloch of 2 in 3D", {0.1, 0.2}, Rows(3, std::vector<double>(3, 0.5)), 3},
      {"3 x 2 lattice in 3D", {0.1, 0.2, 0.3}, Rows(3, std::vector<double>(2, 0.5)), 3},
      {"2 x 3 lattice in 3D", {0.1, 0.2, 0.3}, Rows(2, std::vector<double>(3, 0.5)), 3},
      {"NaN bloch", {0.1, nan, 0.3}, Rows(3, std::vector<double>(3, 0.5)), 3},
      {"NaN lattice", {0.1, 0.2}, {{0.5, 0.5}, {0.5, nan}}, 2},
      {"infinite lattice", {0.1}, {{INFINITY}}, 1},
      {"dimension 4", {0.1, 0.2, 0.3, 0.4}, Rows(4, std::vector<double>(4, 0.5)), 4},
  };
  for (const Case& c : bad) {
    const Result<SumTangent> t = SumTangent::with_lattice(c.bloch, c.lattice, c.d);
    ASSERT_FALSE(t.ok()) << c.name;
    EXPECT_EQ(t.error(), Error::invalid(lattice_tangent_text)) << c.name;
  }
  // A valid 2D tangent is padded to 3 with zeros; k, eta and shift stay zero.
  const Result<SumTangent> t = SumTangent::with_lattice(std::vector<double>{0.1, -0.2}, Rows{{1.0, 2.0}, {3.0, 4.0}}, 2);
  ASSERT_TRUE(t.ok());
  EXPECT_TRUE(is_zero(t->k) && is_zero(t->eta));
  EXPECT_EQ(t->shift, (std::array<double, 3>{}));
  EXPECT_EQ(t->bloch, (std::array<double, 3>{0.1, -0.2, 0.0}));
  // Row i is lattice vector a_i.
  EXPECT_EQ(t->lattice, (std::array<std::array<double, 3>, 3>{{{1.0, 2.0, 0.0}, {3.0, 4.0, 0.0}, {0.0, 0.0, 0.0}}}));
}

TEST(LatticeSphericalDegree, RecordsAreThoseOfSingleRequestsInListOrder) {
  for (const SumPoint& base : test::sum_points) {
    // Only spherical points are run here; cylindrical ones are skipped.
    if (base.cylindrical()) continue;
    const std::int32_t orders[] = {-1, 0, 1};
    const cell::BlochLattice b = base.bloch();
    // Degree 1 with orders -1, 0 and 1 and an empty split; each record is compared with a
    // whole-sum request for labels {0, 1, m} at shell 0.
    const Result<std::vector<Derivatives>> records = spherical_degree_derivatives(1, orders, b, base.shift, base.k, {});
    ASSERT_TRUE(records.ok()) << base.name << ": " << records.error().text();
    ASSERT_EQ(records->size(), 3u);
    for (std::size_t n = 0; n < 3; ++n) {
      const Result<Derivatives> single =
          derivatives_part({0, 1, orders[n]}, b, base.shift, SumPart::whole, 0, base.k, {});
      ASSERT_TRUE(single.ok());
      const Derivatives& got = (*records)[n];
      // A relative tolerance of 1e-14 asks for agreement to rounding.
      const double tolerance = 1e-14 * std::fmax(modulus(*single), 1.0);
      EXPECT_LE(numerics::abs(got.value - single->value), tolerance) << base.name << " m " << orders[n];
      for (std::size_t e = 0; e < 19; ++e) {
        const SumTangent t = test::unit_tangent(e);
        EXPECT_LE(numerics::abs(got.pushforward(t) - single->pushforward(t)), tolerance)
            << base.name << " m " << orders[n] << " entry " << e;
      }
    }
  }
}

TEST(LatticeSphericalDegree, AnInvalidOrderEndsTheRunAndAnEmptyListEvaluatesNothing) {
  const SumPoint& p = test::sum_points[1];
  const cell::BlochLattice b = p.bloch();
  // Order 2 is invalid at degree 1, and the whole call fails with the labels error.
  const std::int32_t orders[] = {0, 2};
  const Result<std::vector<Derivatives>> failed = spherical_degree_derivatives(1, orders, b, p.shift, p.k, {});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), Error::invalid(labels_text));
  // Nothing is evaluated, so not even a non-finite k is met.
  const Result<std::vector<Derivatives>> none =
      spherical_degree_derivatives(1, {}, b, p.shift, {std::nan(""), 0.0}, {});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace quorix_core::lattice
