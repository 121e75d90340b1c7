// Particle clusters in spherical and cylindrical bases: a lone particle, the
// layout texts, derivatives against central differences and the adjoint
// identity, position cotangents summing to zero, and saved states.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "cluster/particles.hpp"
#include "linalg/linalg_test_util.hpp"
#include "sw/modes.hpp"

namespace quorix_core::cluster::particles {
namespace {

using linalg::testing::bitwise_equal;
using linalg::testing::clone;
using linalg::testing::random_matrix;
using linalg::testing::real_inner;

// Tests the particle-cluster residual for spherical and cylindrical mode bases. Each setup is a
// Particles value holding random local blocks, a basis and two wavenumbers. record() hands copies
// of the blocks to particle_cluster or cylindrical_particle_cluster, and x() takes the interacting
// matrix from the result. Tangent moves blocks, positions and wavenumbers together, so the
// pushforward can be checked against central differences of x() and the pullback against the
// pushforward through the inner-product identity. The saved-state tests round-trip save_state and
// from_state, then corrupt the bytes and check which error text each failure gives; scaled,
// max_abs and max_difference are entrywise helpers over the flat data.
Matrix scaled(Matrix m, double s) {
  for (std::size_t e = 0; e < m.size(); ++e) m.data()[e] = m.data()[e] * s;
  return m;
}

// Largest entry modulus; an empty matrix gives 0.
double max_abs(const Matrix& m) {
  double out = 0.0;
  for (std::size_t e = 0; e < m.size(); ++e) out = std::max(out, numerics::abs(m.data()[e]));
  return out;
}

// Walks only a's entries, so the callers pass two matrices of the same shape.
double max_difference(const Matrix& a, const Matrix& b) {
  double out = 0.0;
  for (std::size_t e = 0; e < a.size(); ++e) out = std::max(out, numerics::abs(a.data()[e] - b.data()[e]));
  return out;
}

// record() is const and is called many times, so each call gets its own copies of the blocks to
// pass on.
std::vector<Matrix> clones(const std::vector<Matrix>& blocks) {
  std::vector<Matrix> out;
  for (const Matrix& b : blocks) out.push_back(clone(b));
  return out;
}

// One particle cluster: blocks, basis, wavenumbers and basis flag.
struct Particles {
  // One square block per position, in position order, each sized to the modes at that position.
  std::vector<Matrix> local;
  basis::MultipoleBasis basis;
  basis::Wavenumbers ks{};
  // False selects the parity polarization, which the cluster accepts only with two equal
  // wavenumbers.
  bool helicity = true;

  // Whichever basis alternative is set picks the builder; a null spherical() means the cylindrical
  // one is used.
  Result<ParticleClusterResidual> record() const {
    if (const basis::SwBasis* sw = basis.spherical()) return particle_cluster(clones(local), *sw, ks, helicity);
    return cylindrical_particle_cluster(clones(local), *basis.cylindrical(), ks, helicity);
  }
  // A failed record is reported as a test failure, and an empty Matrix is returned instead of the
  // interacting matrix.
  Matrix x() const {
    auto r = record();
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
    return r.ok() ? clone(r->interaction().interacting()) : Matrix();
  }
  // Total mode count over all particles, which is the side of the interacting matrix.
  std::size_t n() const { return basis.mode_count(); }
  // Mutable reference into the active basis, so Tangent::moved can shift the positions of a copy
  // in place.
  std::vector<Position>& positions() {
    return basis.spherical() ? basis.spherical()->positions : basis.cylindrical()->positions;
  }
};

// Spherical: degree-1 and degree-2 modes at the given positions, block sizes
// 6 and 16 alternating, small random T-matrices.
Particles spherical(const std::vector<Position>& positions, basis::Wavenumbers ks, bool helicity, std::uint64_t seed) {
  Particles s;
  basis::SwBasis b;
  b.positions = positions;
  for (std::size_t j = 0; j < positions.size(); ++j) {
    const auto modes = *sw::modes(j % 2 == 0 ? 1 : 2);
    for (sw::Mode mode : modes) {
      // The index ties the mode to particle j; modes stay grouped by position, which the grouping
      // check requires.
      mode.index = j;
      b.modes.push_back(mode);
    }
    // Seed + j gives each particle its own block; its side equals the number of modes just added.
    s.local.push_back(scaled(random_matrix(modes.size(), modes.size(), seed + j), 0.2));
  }
  s.basis = std::move(b);
  s.ks = ks;
  s.helicity = helicity;
  return s;
}

// Cylindrical: orders -1..1 (and 2 on odd particles) in both polarizations at kz.
Particles cylindrical(const std::vector<Position>& positions, basis::Wavenumbers ks, bool helicity, std::uint64_t seed) {
  Particles s;
  basis::CwBasis b;
  b.positions = positions;
  for (std::size_t j = 0; j < positions.size(); ++j) {
    std::size_t count = 0;
    // Even particles get orders -1..1 (3 orders x 2 polarizations = 6 modes), odd ones -1..2 (8
    // modes).
    for (std::int32_t m = -1; m <= (j % 2 == 0 ? 1 : 2); ++m) {
      for (std::uint8_t p : {std::uint8_t{1}, std::uint8_t{0}}) {
        // Polarization 1 is pushed before 0 for each order, and 0.4 is the kz named above.
        b.modes.push_back(cw::Mode{j, 0.4, m, p});
        ++count;
      }
    }
    s.local.push_back(scaled(random_matrix(count, count, seed + j), 0.2));
  }
  s.basis = std::move(b);
  s.ks = ks;
  s.helicity = helicity;
  return s;
}

// Unequal wavenumbers: usable only with helicity true.
const basis::Wavenumbers chiral{Complex{1.1, 0.02}, Complex{1.3, 0.01}};
// Lossy, so that no finite-difference step leaves the passive half-plane.
const basis::Wavenumbers achiral{Complex{1.2, 0.03}, Complex{1.2, 0.03}};
// No two points share a transverse (x, y) position, so the cylindrical setups pass the transverse
// check.
const std::vector<Position> three_points = {{0.0, 0.0, 0.0}, {1.5, 0.4, -0.3}, {-0.7, 1.6, 0.9}};

// Each basis kind is tried once chiral with helicity and once achiral with parity, each with its
// own seed.
std::vector<Particles> setups() {
  std::vector<Particles> out;
  out.push_back(spherical(three_points, chiral, true, 10));
  out.push_back(spherical(three_points, achiral, false, 20));
  out.push_back(cylindrical(three_points, chiral, true, 30));
  out.push_back(cylindrical(three_points, achiral, false, 40));
  return out;
}

TEST(ParticleCluster, OneSphericalParticleIsItsOwnBlock) {
  const Particles one = spherical({Position{0.3, 0.2, 0.1}}, chiral, true, 1);
  auto record = one.record();
  ASSERT_TRUE(record.ok());
  // With one particle there is nothing to couple, so the interacting matrix is the particle's own
  // block.
  EXPECT_EQ(max_abs(record->interaction().factor().coupling()), 0.0);
  EXPECT_LE(max_difference(record->interaction().interacting(), one.local[0]), 1e-15);
}

TEST(ParticleCluster, LayoutErrorsGiveTheirTexts) {
  struct Case {
    const char* name;
    Particles setup;
    const char* text;
  };
  std::vector<Case> cases;
  auto add = [&](const char* name, Particles s, const char* text) { cases.push_back({name, std::move(s), text}); };

  Particles two_blocks = spherical(three_points, chiral, true, 1);
  // Two blocks are left for three positions.
  two_blocks.local.pop_back();
  add("two blocks for three positions", std::move(two_blocks), blocks_text);
  Particles short_block = spherical(three_points, chiral, true, 1);
  // Particle 1 carries degree-2 modes and needs a 16 x 16 block; 15 x 15 breaks the size sum.
  short_block.local[1] = random_matrix(15, 15, 3);
  add("sizes do not add up", std::move(short_block), blocks_text);
  Particles interleaved = spherical({Position{0, 0, 0}, Position{2, 0, 0}}, chiral, true, 1);
  // Modes at positions 0, 1, 0, 1 ...
  for (std::size_t i = 0; i < 6; ++i) interleaved.basis.spherical()->modes[i].index = i % 2;
  add("modes 0, 1, 0, 1", std::move(interleaved), grouping_text);
  Particles equal = spherical({Position{1, 2, 3}, Position{0, 0, 0}, Position{1, 2, 3}}, chiral, true, 1);
  add("equal positions", std::move(equal), grouping_text);
  // 0.0 and -0.0 compare equal, so the two positions count as coincident.
  Particles equal_zero = spherical({Position{0.0, 0.0, 0.0}, Position{-0.0, 0.0, -0.0}}, chiral, true, 1);
  add("zero and negative zero", std::move(equal_zero), grouping_text);
  // Same (x, y), different z only, so the two positions share one transverse point.
  Particles stacked = cylindrical({Position{0, 0, 0}, Position{0, 0, 2}}, chiral, true, 1);
  add("cylinders above each other", std::move(stacked), transverse_text);
  // The first wavenumber is zero.
  add("zero wavenumber", cylindrical(three_points, {Complex{0, 0}, Complex{1, 0}}, true, 1),
      "medium wavenumbers must be finite and nonzero");
  add("parity with unequal wavenumbers", cylindrical(three_points, chiral, false, 1),
      "parity polarization requires equal wavenumbers (an achiral medium)");
  Particles no_modes = spherical(three_points, chiral, true, 1);
  no_modes.basis.spherical()->modes.clear();
  add("empty basis", std::move(no_modes), "basis must be nonempty with finite positions");
  for (bool cyl : {false, true}) {
    Particles oblong = cyl ? cylindrical(three_points, chiral, true, 1) : spherical(three_points, chiral, true, 1);
    // Right row count, one column short: found after the coupling.
    oblong.local[0] = random_matrix(oblong.local[0].rows(), oblong.local[0].cols() - 1, 2);
    add(cyl ? "cylindrical non-square block" : "spherical non-square block", std::move(oblong),
        "local blocks must be finite nonempty square matrices");
  }

  // Each case must fail with exactly its text, not merely fail.
  for (const Case& c : cases) {
    auto record = c.setup.record();
    ASSERT_FALSE(record.ok()) << c.name;
    EXPECT_EQ(record.error().message(), c.text) << c.name;
  }
}

// A direction in the input space of the cluster: one entry per block, position and wavenumber.
struct Tangent {
  std::vector<Matrix> local;
  std::vector<Position> positions;
  basis::Wavenumbers ks{};

  // Block tangents use seed, seed + 1, ...; positions and wavenumbers come from the generator,
  // seeded before seed is advanced.
  Tangent(const Particles& s, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (const Matrix& b : s.local) local.push_back(random_matrix(b.rows(), b.cols(), seed++));
    for (std::size_t p = 0; p < s.basis.positions().size(); ++p) positions.push_back({u(rng), u(rng), u(rng)});
    for (Complex& k : ks) k = {u(rng), u(rng)};
  }
  // Returns the setup moved by h times this tangent; the basis is copied, so s stays unchanged.
  Particles moved(const Particles& s, double h) const {
    Particles out{clones(s.local), s.basis, s.ks, s.helicity};
    for (std::size_t k = 0; k < local.size(); ++k) {
      for (std::size_t e = 0; e < local[k].size(); ++e) out.local[k].data()[e] += local[k].data()[e] * h;
    }
    for (std::size_t p = 0; p < positions.size(); ++p) {
      for (int a = 0; a < 3; ++a) out.positions()[p][a] += h * positions[p][a];
    }
    for (int k = 0; k < 2; ++k) out.ks[k] += ks[k] * h;
    return out;
  }
  // Real inner product of a gradient with this tangent, with each complex value taken as a pair of
  // reals (re * re + im * im), which is the pairing the adjoint identity uses.
  double dot(const ParticleClusterGradient& g) const {
    double out = 0.0;
    for (std::size_t k = 0; k < local.size(); ++k) out += real_inner(view(g.local[k]), view(local[k]));
    for (std::size_t p = 0; p < positions.size(); ++p) {
      for (int a = 0; a < 3; ++a) out += g.positions[p][a] * positions[p][a];
    }
    for (int k = 0; k < 2; ++k) out += g.ks[k].re * ks[k].re + g.ks[k].im * ks[k].im;
    return out;
  }
};

TEST(ParticleClusterDerivatives, PushforwardMatchesCentralDifferencesAndItsAdjoint) {
  for (const Particles& s : setups()) {
    const bool cyl = s.basis.cylindrical() != nullptr;
    auto record = s.record();
    ASSERT_TRUE(record.ok()) << record.error().text();
    Tangent t(s, 50);
    // The parity basis needs equal wavenumbers, and so equal tangents.
    if (!s.helicity) t.ks[1] = t.ks[0];
    // The directional derivative of the interacting matrix along t.
    auto dx = record->pushforward(t.local, t.positions, t.ks);
    ASSERT_TRUE(dx.ok()) << dx.error().text();

    // The central-difference error goes as h^2, about 1e-10 relative, well under the 1e-7
    // tolerance.
    const double h = 1e-5;
    const Matrix plus = t.moved(s, h).x();
    const Matrix minus = t.moved(s, -h).x();
    Matrix fd = clone(plus);
    for (std::size_t e = 0; e < fd.size(); ++e) fd.data()[e] = (plus.data()[e] - minus.data()[e]) / (2 * h);
    EXPECT_LE(max_difference(*dx, fd), 1e-7 * max_abs(fd)) << (cyl ? "cylindrical" : "spherical");

    // A random cotangent of the same n x n shape as the interacting matrix.
    const Matrix g = random_matrix(s.n(), s.n(), 60);
    auto gradient = record->pullback(view(g));
    ASSERT_TRUE(gradient.ok());
    const double forward = real_inner(view(g), view(*dx));
    // Adjoint identity: <g, J t> computed forward must equal <J^T g, t> from the pullback.
    EXPECT_NEAR(t.dot(*gradient), forward, 1e-12 * std::abs(forward)) << (cyl ? "cylindrical" : "spherical");

    // Only differences of positions enter the coupling.
    for (int a = 0; a < 3; ++a) {
      // Moving every position by the same vector leaves the coupling unchanged, so along each axis
      // the position cotangents sum to zero relative to their largest entry.
      double sum = 0.0, scale = 0.0;
      for (const Position& p : gradient->positions) {
        sum += p[a];
        scale = std::max(scale, std::abs(p[a]));
      }
      EXPECT_LE(std::abs(sum), 1e-12 * scale) << a;
    }
  }
}

TEST(ParticleClusterState, SectionSizesFollowTheLayout) {
  struct Case {
    std::vector<std::uint64_t> sizes;
    bool cylindrical;
    std::uint64_t total;
  };
  const Case cases[] = {{{6}, false, 2799}, {{6}, true, 2846}, {{6, 6}, false, 8963}, {{2, 3}, true, 1940}};
  for (const Case& c : cases) {
    auto sections = ParticleClusterResidual::section_sizes(c.sizes, c.cylindrical);
    ASSERT_TRUE(sections.ok());
    // A 17-byte header (kind in byte 0, two 8-byte section sizes) plus both sections must give
    // state_size.
    EXPECT_EQ(17 + sections->expansion + sections->interaction, c.total);
    auto total = ParticleClusterResidual::state_size(c.sizes, c.cylindrical);
    ASSERT_TRUE(total.ok());
    EXPECT_EQ(*total, c.total);
  }
  // A block of size zero makes the layout invalid.
  auto empty_block = ParticleClusterResidual::section_sizes(std::vector<std::uint64_t>{3, 0}, false);
  ASSERT_FALSE(empty_block.ok());
  EXPECT_EQ(empty_block.error().message(), "invalid cluster derivative state");
}

TEST(ParticleClusterState, RoundTripIsByteExactWithEqualDerivatives) {
  for (const Particles& s : setups()) {
    auto record = s.record();
    ASSERT_TRUE(record.ok());
    auto bytes = record->save_state();
    ASSERT_TRUE(bytes.ok());
    // The first byte records the basis kind: 1 cylindrical, 0 spherical.
    EXPECT_EQ((*bytes)[0], s.basis.cylindrical() ? 1 : 0);
    std::vector<std::uint64_t> sizes;
    // The layout is described by each block's row count.
    for (const Matrix& b : s.local) sizes.push_back(b.rows());
    auto size = ParticleClusterResidual::state_size(sizes, s.basis.cylindrical() != nullptr);
    ASSERT_TRUE(size.ok());
    EXPECT_EQ(bytes->size(), *size);
    auto rebuilt = ParticleClusterResidual::from_state(*bytes);
    ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().text();
    // Saving the rebuilt record must reproduce the bytes exactly.
    EXPECT_EQ(*rebuilt->save_state(), *bytes);

    Tangent t(s, 70);
    if (!s.helicity) t.ks[1] = t.ks[0];
    auto a = record->pushforward(t.local, t.positions, t.ks);
    auto b = rebuilt->pushforward(t.local, t.positions, t.ks);
    ASSERT_TRUE(a.ok() && b.ok());
    // The rebuilt record must give bitwise-equal derivatives, not just close ones.
    EXPECT_TRUE(bitwise_equal(*a, *b));
    const Matrix g = random_matrix(s.n(), s.n(), 80);
    auto ga = record->pullback(view(g));
    auto gb = rebuilt->pullback(view(g));
    ASSERT_TRUE(ga.ok() && gb.ok());
    EXPECT_EQ(ga->positions, gb->positions);
    for (std::size_t k = 0; k < ga->local.size(); ++k) EXPECT_TRUE(bitwise_equal(ga->local[k], gb->local[k]));
  }
}

TEST(ParticleClusterState, MalformedStatesGiveTheirTexts) {
  auto record = spherical(three_points, chiral, true, 3).record();
  ASSERT_TRUE(record.ok());
  const saved::Bytes good = *record->save_state();
  std::uint64_t expansion_size = 0;
  // Bytes 1..8 hold the expansion section size, read in native byte order.
  std::memcpy(&expansion_size, good.data() + 1, 8);
  // Inputs too short for the header fail with this text rather than invalid_state_text.
  const char* derivative = "invalid native derivative state";
  // Copies the good state and applies one change to it.
  auto with = [&](auto change) {
    saved::Bytes b = good;
    change(b);
    return b;
  };
  auto put_u64 = [](saved::Bytes& b, std::size_t at, std::uint64_t v) { std::memcpy(b.data() + at, &v, 8); };
  struct Case {
    const char* name;
    saved::Bytes bytes;
    const char* text;
  };
  const Case cases[] = {
      {"empty", {}, derivative},
      {"kind 2", with([](saved::Bytes& b) { b[0] = 2; }), invalid_state_text},
      {"16 bytes", saved::Bytes(good.begin(), good.begin() + 16), derivative},
      {"one byte short", saved::Bytes(good.begin(), good.end() - 1), invalid_state_text},
      {"one byte long", with([](saved::Bytes& b) { b.push_back(0); }), invalid_state_text},
      {"sections overflow", with([&](saved::Bytes& b) { put_u64(b, 1, ~std::uint64_t{0}); }), invalid_state_text},
      {"sections moved", with([&](saved::Bytes& b) {
         // Moves 8 bytes from the interaction section into the expansion section; the total still
         // matches the length, so only the contents can reveal it.
         put_u64(b, 1, expansion_size + 8);
         std::uint64_t i = 0;
         std::memcpy(&i, b.data() + 9, 8);
         put_u64(b, 9, i - 8);
       }),
       nullptr},
      {"cylindrical kind on spherical sections", with([](saved::Bytes& b) { b[0] = 1; }), nullptr},
  };
  // The coupling of three particles with the interaction of two.
  auto pair = spherical({Position{0, 0, 0}, Position{1, 1, 1}}, chiral, true, 4).record();
  ASSERT_TRUE(pair.ok());
  const saved::Bytes other = *pair->save_state();
  std::uint64_t other_expansion = 0;
  std::memcpy(&other_expansion, other.data() + 1, 8);
  // Header and expansion section of the three-particle state, followed by the interaction section
  // of the two-particle one.
  saved::Bytes mixed(good.begin(), good.begin() + 17 + expansion_size);
  mixed.insert(mixed.end(), other.begin() + 17 + other_expansion, other.end());
  // The interaction size field is taken from the pair state, so the section sizes again add up to
  // the byte count.
  std::memcpy(mixed.data() + 9, other.data() + 9, 8);
  auto mismatched = ParticleClusterResidual::from_state(mixed);
  ASSERT_FALSE(mismatched.ok());
  EXPECT_EQ(mismatched.error().message(), invalid_state_text);

  for (const Case& c : cases) {
    auto rebuilt = ParticleClusterResidual::from_state(c.bytes);
    ASSERT_FALSE(rebuilt.ok()) << c.name;
    // Cases with a null text are only required to fail.
    if (c.text != nullptr) {
      EXPECT_EQ(rebuilt.error().message(), c.text) << c.name;
    }
  }
}

}  // namespace
}  // namespace quorix_core::cluster::particles
