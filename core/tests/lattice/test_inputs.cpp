/*
 * Checks that Inputs built from raw lattice data carry correct jets. Each tangent must match a
 * central difference of its value, and values must not change with the jet width. The seeding must
 * follow the per-dimension slot layout that unpack and lattice_tangents read back. quantities
 * flattens every jet a term reads into one fixed order, so builds of different widths or moved
 * inputs can be compared index by index. Explicit cases pin down the axes, lattice points, images,
 * the pitch-two reciprocal and measure derivatives, and the zeroing of Bloch components beyond the
 * dimension.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <vector>

#include "lattice/inputs.hpp"
#include "lattice/term_test_util.hpp"

namespace quorix_core::lattice {
namespace {

using inputs::Inputs;
using numerics::jet::Jet;
using test::RawInputs;

// Fixes k at 1.3 + 0.2i and a shift with three distinct nonzero components, so that only the
// dimension, the lattice rows and the Bloch vector vary between cases; rows and components beyond
// d are given as zero.
RawInputs raw(std::uint64_t d, geometry::Matrix3 lattice, geometry::Vector3 kpar) {
  RawInputs r;
  r.d = d;
  r.lattice = lattice;
  r.kpar = kpar;
  r.k = {1.3, 0.2};
  r.shift = {0.11, -0.23, 0.31};
  return r;
}

// Holds one case per dimension and is built once on first call. Index d - 1 holds dimension d,
// which AxesPointsAndImages relies on when it picks lattices()[d - 1].
const std::vector<RawInputs>& lattices() {
  static const std::vector<RawInputs> all = {
      raw(1, {{{1.7, 0, 0}, {0, 0, 0}, {0, 0, 0}}}, {0.4, 0, 0}),
      raw(2, {{{1.1, 0.2, 0}, {-0.3, 0.9, 0}, {0, 0, 0}}}, {0.3, -0.5, 0}),
      raw(3, {{{1.0, 0.1, 0}, {0.2, 1.2, 0.1}, {0, -0.3, 0.95}}}, {0.2, -0.1, 0.4}),
  };
  return all;
}

// Every jet of Inputs that a term reads, in a fixed order.
template <std::size_t N>
std::vector<Jet<N>> quantities(const Inputs<N>& in) {
  // Uses one fixed index vector with both signs for every build, so the point, image and phase
  // line up between the compared builds.
  const std::array<double, 3> n{2.0, -1.0, 1.0};
  const inputs::Vector<N> point = in.point(n, in.lattice);
  const inputs::Vector<N> image = in.image(point);
  // The order is k, measure and phase, then for each column j the point, image, shift and Bloch
  // components and column j of both matrices: 3 + 3 * (4 + 6) = 33 jets. Callers compare lists by
  // index, so both sides must come from this same function.
  std::vector<Jet<N>> q{in.k, in.measure, in.phase(point)};
  for (std::size_t j = 0; j < 3; ++j) {
    q.push_back(point[j]);
    q.push_back(image[j]);
    q.push_back(in.shift[j]);
    q.push_back(in.kpar[j]);
    for (std::size_t i = 0; i < 3; ++i) {
      q.push_back(in.lattice[i][j]);
      q.push_back(in.reciprocal[i][j]);
    }
  }
  return q;
}

template <std::size_t N>
void expect_central_differences(const RawInputs& base, WaveKind kind) {
  // One width-N build supplies all tangents. Each slot s is then checked against two width-0
  // builds with raw input s moved by plus and minus h.
  const std::vector<Jet<N>> jets = quantities(base.build<N>(kind));
  const double h = 1e-6;
  for (std::size_t s = 0; s < N; ++s) {
    const std::vector<Jet<0>> plus = quantities(base.moved(s, h).build<0>(kind));
    const std::vector<Jet<0>> minus = quantities(base.moved(s, -h).build<0>(kind));
    for (std::size_t q = 0; q < jets.size(); ++q) {
      const Complex diff = (plus[q].value - minus[q].value) / (2.0 * h);
      EXPECT_NEAR(jets[q].tangents[s].re, diff.re, 1e-8) << "d " << base.d << " slot " << s << " quantity " << q;
      EXPECT_NEAR(jets[q].tangents[s].im, diff.im, 1e-8) << "d " << base.d << " slot " << s << " quantity " << q;
    }
  }
}

TEST(LatticeInputs, EveryTangentIsTheCentralDifferenceOfTheValue) {
  for (WaveKind kind : {WaveKind::spherical, WaveKind::cylindrical}) {
    // The widths 6, 10 and 16 are the slot counts for d = 1, 2 and 3: k, three shift components, d
    // Bloch components and d * d lattice entries.
    expect_central_differences<6>(lattices()[0], kind);
    expect_central_differences<10>(lattices()[1], kind);
    expect_central_differences<16>(lattices()[2], kind);
  }
}

TEST(LatticeInputs, ValuesDoNotDependOnTheWidthAndSeedsBeyondItAreDropped) {
  const RawInputs& base = lattices()[2];
  // Builds the d = 3 case at widths 0, 1, 6 and 16. Values must agree bit for bit, and a narrower
  // jet's tangents must equal the leading slots of the full one, so narrowing only truncates the
  // seeds.
  const std::vector<Jet<0>> plain = quantities(base.build<0>(WaveKind::spherical));
  const std::vector<Jet<1>> one = quantities(base.build<1>(WaveKind::spherical));
  const std::vector<Jet<6>> six = quantities(base.build<6>(WaveKind::spherical));
  const std::vector<Jet<16>> full = quantities(base.build<16>(WaveKind::spherical));
  for (std::size_t q = 0; q < full.size(); ++q) {
    EXPECT_EQ(plain[q].value, full[q].value);
    EXPECT_EQ(one[q].value, full[q].value);
    EXPECT_EQ(one[q].tangents[0], full[q].tangents[0]);
    for (std::size_t s = 0; s < 6; ++s) EXPECT_EQ(six[q].tangents[s], full[q].tangents[s]) << q << " " << s;
  }
}

TEST(LatticeInputs, SplitDerivativePartSeedsNothing) {
  const RawInputs& base = lattices()[2];
  // In the split-derivative part no input is seeded at width 1 or 16, while values such as k keep
  // what was given.
  const Inputs<1> one = base.build<1>(WaveKind::spherical, SumPart::split_derivative);
  const Inputs<16> full = base.build<16>(WaveKind::spherical, SumPart::split_derivative);
  for (const Jet<1>& q : quantities(one)) EXPECT_EQ(q.tangents[0], Complex{});
  for (const Jet<16>& q : quantities(full))
    for (const Complex& t : q.tangents) EXPECT_EQ(t, Complex{});
  EXPECT_EQ(one.k.value, (Complex{1.3, 0.2}));
}

TEST(LatticeInputs, PitchTwoReciprocalAndMeasureTangents) {
  // For a = 2 the reciprocal pitch is 2 pi / a = pi, with derivative -2 pi / a^2 = -pi / 2. The
  // measure is a = 2, with derivative 1. Both derivatives sit in slot 5, the one lattice slot for
  // d = 1, and slots 0 to 4 stay zero.
  RawInputs base = raw(1, {{{2.0, 0, 0}, {0, 0, 0}, {0, 0, 0}}}, {0.5, 0, 0});
  const Inputs<6> in = base.build<6>(WaveKind::spherical);
  EXPECT_DOUBLE_EQ(in.reciprocal[0][0].value.re, std::numbers::pi);
  EXPECT_DOUBLE_EQ(in.reciprocal[0][0].tangents[5].re, -std::numbers::pi / 2);
  EXPECT_EQ(in.reciprocal[0][0].tangents[5].im, 0.0);
  EXPECT_DOUBLE_EQ(in.measure.value.re, 2.0);
  EXPECT_DOUBLE_EQ(in.measure.tangents[5].re, 1.0);
  for (std::size_t s = 0; s < 5; ++s) {
    EXPECT_EQ(in.reciprocal[0][0].tangents[s], Complex{});
    EXPECT_EQ(in.measure.tangents[s], Complex{});
  }
}

TEST(LatticeInputs, AxesPointsAndImages) {
  // Spherical waves on a line run along z, cylindrical waves along x.
  RawInputs line = raw(1, {{{2.5, 0, 0}, {0, 0, 0}, {0, 0, 0}}}, {0.1, 0, 0});
  const Inputs<0> sph = line.build<0>(WaveKind::spherical);
  const Inputs<0> cyl = line.build<0>(WaveKind::cylindrical);
  EXPECT_EQ(sph.axes, (std::array<std::uint32_t, 3>{2, 0, 1}));
  EXPECT_EQ(cyl.axes, (std::array<std::uint32_t, 3>{0, 1, 2}));
  const std::array<double, 3> n{3.0, 0.0, 0.0};
  // With n_0 = 3 and pitch 2.5 the point is 7.5 in component 0; point itself does not move it onto
  // the wave's axis.
  const inputs::Vector<0> r = sph.point(n, sph.lattice);
  EXPECT_EQ(r[0].value.re, 7.5);
  EXPECT_EQ(r[1].value.re, 0.0);
  // image is -shift - r with r placed on the axis axes[0], while the shift keeps its own
  // components. Spherical gives (-0.11, 0.23, -0.31 - 7.5) and cylindrical gives (-0.11 - 7.5,
  // 0.23, -0.31).
  const inputs::Vector<0> vs = sph.image(r);
  const inputs::Vector<0> vc = cyl.image(cyl.point(n, cyl.lattice));
  EXPECT_EQ(vs[0].value.re, -0.11);
  EXPECT_EQ(vs[1].value.re, 0.23);
  EXPECT_EQ(vs[2].value.re, -0.31 - 7.5);
  EXPECT_EQ(vc[0].value.re, -0.11 - 7.5);
  EXPECT_EQ(vc[1].value.re, 0.23);
  EXPECT_EQ(vc[2].value.re, -0.31);
  for (std::uint64_t d : {2, 3}) {
    // Planes and spaces keep the identity axes for spherical waves.
    RawInputs other = lattices()[d - 1];
    EXPECT_EQ(other.build<0>(WaveKind::spherical).axes, (std::array<std::uint32_t, 3>{0, 1, 2}));
  }

  // d = 2, rows (1, 0), (0, 2): the point (1, 1) is (1, 2); d R_0 / d a_10 = n_1 in slot 8.
  RawInputs plane = raw(2, {{{1, 0, 0}, {0, 2, 0}, {0, 0, 0}}}, {0.3, 0.2, 0});
  // A zero shift makes the image exactly -p.
  plane.shift = {0, 0, 0};
  const Inputs<10> in = plane.build<10>(WaveKind::spherical);
  const inputs::Vector<10> p = in.point({1.0, 1.0, 0.0}, in.lattice);
  EXPECT_EQ(p[0].value.re, 1.0);
  EXPECT_EQ(p[1].value.re, 2.0);
  EXPECT_EQ(p[0].tangents[8], (Complex{1.0, 0.0}));
  const inputs::Vector<10> v = in.image(p);
  EXPECT_EQ(v[0].value.re, -1.0);
  EXPECT_EQ(v[1].value.re, -2.0);
}

TEST(LatticeInputs, BlochComponentsBeyondTheDimensionAreZero) {
  const Result<cell::BlochLattice> made = cell::BlochLattice::from_array({{{1.5, 0, 0}, {0, 0, 0}, {0, 0, 0}}},
                                                                         {0.2, 0.0, 0.0}, 1);
  ASSERT_TRUE(made.ok());
  // Bloch components 1 and 2 are set after construction to values a line must ignore; create has
  // to zero both them and their tangents.
  cell::BlochLattice bloch = *made;
  bloch.kpar[1] = 5.0;
  bloch.kpar[2] = -7.0;
  const Inputs<16> in = Inputs<16>::create(bloch, {1.0, 0.0}, {0, 0, 0}, WaveKind::spherical, SumPart::whole);
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(in.kpar[i].value, Complex{});
    for (const Complex& t : in.kpar[i].tangents) EXPECT_EQ(t, Complex{});
  }
}

TEST(LatticeInputs, UnpackReadsOnlyTheSlotsOfTheDimension) {
  // Slot s carries s + 1 + 0.5i, so each unpacked field can be traced back to the slot it came
  // from.
  Jet<16> g;
  g.value = {1.0, -1.0};
  for (std::size_t s = 0; s < 16; ++s) g.tangents[s] = {static_cast<double>(s + 1), 0.5};
  // For d = 1 the layout is k in slot 0, the shift in 1 to 3, kpar[0] in 4 and lattice[0][0] in 5.
  // No slot carries the split, and every unused component comes back zero.
  const Derivatives line = inputs::unpack(g, 1);
  EXPECT_EQ(line.value, (Complex{1.0, -1.0}));
  EXPECT_EQ(line.k, g.tangents[0]);
  EXPECT_EQ(line.split, Complex{});
  for (std::size_t c = 0; c < 3; ++c) EXPECT_EQ(line.shift[c], g.tangents[1 + c]);
  EXPECT_EQ(line.kpar[0], g.tangents[4]);
  EXPECT_EQ(line.kpar[1], Complex{});
  EXPECT_EQ(line.kpar[2], Complex{});
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j)
      EXPECT_EQ(line.lattice[i][j], (i == 0 && j == 0) ? g.tangents[5] : Complex{}) << i << j;

  // For d = 2 the two Bloch slots 4 and 5 push the 2 by 2 lattice block, row major, to slots 6 to
  // 9.
  const Derivatives plane = inputs::unpack(g, 2);
  EXPECT_EQ(plane.kpar[1], g.tangents[5]);
  EXPECT_EQ(plane.lattice[0][0], g.tangents[6]);
  EXPECT_EQ(plane.lattice[0][1], g.tangents[7]);
  EXPECT_EQ(plane.lattice[1][0], g.tangents[8]);
  EXPECT_EQ(plane.lattice[1][1], g.tangents[9]);
  EXPECT_EQ(plane.lattice[2][2], Complex{});

  // For d = 3 the Bloch slots end at 6 and the 3 by 3 block fills slots 7 to 15.
  const Derivatives space = inputs::unpack(g, 3);
  EXPECT_EQ(space.kpar[2], g.tangents[6]);
  EXPECT_EQ(space.lattice[0][0], g.tangents[7]);
  EXPECT_EQ(space.lattice[2][2], g.tangents[15]);
}

TEST(LatticeInputs, LatticeTangentsFillOnlyTheLatticeSlots) {
  // f(i, j) = 10 i + j + 1 encodes the entry, so the d = 2 block in slots 6 to 9 reads 1, 2, 11,
  // 12 in row-major order, and slots 0 to 5 stay zero.
  const auto f = [](std::uint64_t i, std::uint64_t j) { return static_cast<double>(10 * i + j + 1); };
  const std::array<Complex, 10> t = inputs::lattice_tangents<10>(2, f);
  const double expected[10] = {0, 0, 0, 0, 0, 0, 1, 2, 11, 12};
  for (std::size_t s = 0; s < 10; ++s) EXPECT_EQ(t[s], (Complex{expected[s], 0.0})) << s;
  // Width 6 over a plane: the first lattice slot (6) is beyond the jet.
  const std::array<Complex, 6> dropped = inputs::lattice_tangents<6>(2, f);
  for (const Complex& c : dropped) EXPECT_EQ(c, Complex{});
}

}  // namespace
}  // namespace quorix_core::lattice
