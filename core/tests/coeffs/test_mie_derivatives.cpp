// Derivatives of the Mie coefficients: the pushforward against central
// differences of mie along every input, the adjoint identity with the
// pullback, zero (co)tangents and the texts of bad tangents.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "coeffs/mie/residual.hpp"
#include "mie_test_util.hpp"

namespace quorix_core::coeffs::mie {
namespace {

using test::max_abs;
using test::max_difference;
using test::Sphere;
using test::vacuum;

// One test point: the order l, the layered sphere, and the step used by central_difference.
struct DerivativeCase {
  const char* what;
  std::uint32_t l;
  Sphere sphere;
  double step = 1e-4;  // of the central differences
};

// Seven points cover one to three layers, mu other than 1, chiral layers and a chiral medium,
// large size parameters and order 128.
std::vector<DerivativeCase> derivative_cases() {
  const Material lossy{Complex(2.24, 0.3), Complex(1.0), Complex()};
  const Material magnetic{Complex(4.0, 0.5), Complex(1.3, 0.02), Complex()};
  const Material shell{Complex(1.7, 0.01), Complex(1.0), Complex()};
  const Material chiral_core{Complex(2.5, 0.1), Complex(1.0), Complex(0.2, 0.01)};
  const Material chiral_shell{Complex(1.8), Complex(1.05), Complex(-0.1)};
  const Material chiral_medium{Complex(1.5), Complex(1.0), Complex(0.05)};
  const Material water{Complex(1.7689), Complex(1.0), Complex()};
  return {
      {"homogeneous", 1, {{1.3}, {lossy, vacuum()}}},
      {"homogeneous, mu", 3, {{4.0}, {magnetic, water}}},
      {"three layers", 2, {{0.9, 2.0, 3.1}, {magnetic, shell, lossy, water}}},
      {"chiral layers", 4, {{2.0, 5.5}, {chiral_core, chiral_shell, vacuum()}}},
      {"chiral embedding", 2, {{0.7, 1.6}, {chiral_core, lossy, chiral_medium}}},
      {"large size", 10, {{12.0, 20.0}, {lossy, chiral_shell, water}}},
      // h_128(x) h_128(n x) overflows at the core.
      // h_128(x) h_128(n x) overflows at the core (its outgoing columns of M
      // are not finite). T varies like x^257: a shorter step.
      {"small core, l = 128", 128, {{1.0, 14.0}, {lossy, shell, vacuum()}}, 1e-6},
  };
}

// One input direction: size tangents and material tangents.
struct Direction {
  std::vector<double> sizes;
  std::vector<Material> materials;
};

// Makes n zero size tangents and n + 1 default materials, one per layer plus the medium.
Direction zero_direction(std::size_t n) { return {std::vector<double>(n, 0.0), std::vector<Material>(n + 1)}; }

// mie at the inputs moved by h along the direction.
Block moved(std::uint32_t l, const Sphere& s, const Direction& d, double h) {
  Sphere m = s;
  for (std::size_t i = 0; i < m.sizes.size(); ++i) m.sizes[i] += h * d.sizes[i];
  for (std::size_t i = 0; i < m.materials.size(); ++i) {
    m.materials[i].epsilon += h * d.materials[i].epsilon;
    m.materials[i].mu += h * d.materials[i].mu;
    m.materials[i].kappa += h * d.materials[i].kappa;
  }
  // mie returns T as first and the derivative record as second.
  auto r = mie(l, m.sizes, m.materials);
  EXPECT_TRUE(r.ok());
  return r.ok() ? r->first : Block{};
}

// Fourth-order central difference.
Block central_difference(std::uint32_t l, const Sphere& s, const Direction& d, double h) {
  // This is the same fourth-order formula as the cylinder tests, with error O(h^4) plus rounding
  // near eps / h.
  const Block p1 = moved(l, s, d, h), m1 = moved(l, s, d, -h), p2 = moved(l, s, d, 2 * h), m2 = moved(l, s, d, -2 * h);
  Block out;
  for (std::size_t k = 0; k < 4; ++k) out[k] = (8.0 * (p1[k] - m1[k]) - (p2[k] - m2[k])) / (12.0 * h);
  return out;
}

// Every size parameter and every material part alone, with a complex
// direction for the materials.
TEST(MieDerivatives, PushforwardMatchesCentralDifferences) {
  // The direction has modulus 1, so each material direction has unit size yet has an imaginary
  // part.
  const Complex direction(0.6, 0.8);
  for (const DerivativeCase& c : derivative_cases()) {
    auto r = mie(c.l, c.sphere.sizes, c.sphere.materials);
    ASSERT_TRUE(r.ok()) << c.what;
    const MieResidual& record = r->second;
    const double scale = max_abs(r->first);
    const std::size_t n = c.sphere.sizes.size();
    // The list holds n size directions, then 3(n + 1) material directions. The three-layer case
    // gets 3 + 12 = 15.
    std::vector<Direction> directions;
    for (std::size_t i = 0; i < n; ++i) {
      directions.push_back(zero_direction(n));
      directions.back().sizes[i] = 1.0;
    }
    for (std::size_t i = 0; i <= n; ++i)
      for (int part = 0; part < 3; ++part) {
        directions.push_back(zero_direction(n));
        Material& m = directions.back().materials[i];
        (part == 0 ? m.epsilon : part == 1 ? m.mu : m.kappa) = direction;
      }
    for (std::size_t k = 0; k < directions.size(); ++k) {
      const Direction& d = directions[k];
      auto dt = record.pushforward(d.sizes, d.materials);
      ASSERT_TRUE(dt.ok());
      const Block fd = central_difference(c.l, c.sphere, d, c.step);
      // The bound is relative to the larger of |dT| and |T|.
      const double tolerance = 1e-8 * std::max(max_abs(*dt), scale);
      EXPECT_LE(max_difference(*dt, fd), tolerance) << c.what << ", direction " << k;
    }
  }
}

// Sums g[i] t[i] over the length of g, so t must be at least as long.
double real_sum(const std::vector<double>& g, const std::vector<double>& t) {
  double sum = 0.0;
  for (std::size_t i = 0; i < g.size(); ++i) sum += g[i] * t[i];
  return sum;
}

// Re sum conj(g) t, and the sum of |g| |t| that bounds its rounding.
std::pair<double, double> complex_sum(const std::vector<Complex>& g, const std::vector<Material>& t,
                                      Complex Material::*part) {
  double sum = 0.0, size = 0.0;
  for (std::size_t i = 0; i < g.size(); ++i) {
    sum += (numerics::conj(g[i]) * (t[i].*part)).re;
    size += numerics::abs(g[i]) * numerics::abs(t[i].*part);
  }
  return {sum, size};
}

// Re <C, J t> = <J^H C, t> for random tangents and cotangents.
TEST(MieDerivatives, PullbackIsTheAdjointOfThePushforward) {
  // The seed is fixed, so every run draws the same four trials per case.
  std::mt19937_64 rng(58);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (const DerivativeCase& c : derivative_cases()) {
    auto r = mie(c.l, c.sphere.sizes, c.sphere.materials);
    ASSERT_TRUE(r.ok()) << c.what;
    const std::size_t n = c.sphere.sizes.size();
    for (int trial = 0; trial < 4; ++trial) {
      Direction t = zero_direction(n);
      for (double& x : t.sizes) x = u(rng);
      // Every material part of every layer gets an independent random complex tangent.
      for (Material& m : t.materials) m = {{u(rng), u(rng)}, {u(rng), u(rng)}, {u(rng), u(rng)}};
      Block cotangent;
      for (Complex& z : cotangent) z = {u(rng), u(rng)};
      auto dt = r->second.pushforward(t.sizes, t.materials);
      auto g = r->second.pullback(cotangent);
      ASSERT_TRUE(dt.ok() && g.ok());
      double lhs = 0.0, size = 0.0;
      for (std::size_t k = 0; k < 4; ++k) {
        lhs += (numerics::conj(cotangent[k]) * (*dt)[k]).re;
        size += numerics::abs(cotangent[k]) * numerics::abs((*dt)[k]);
      }
      double rhs = real_sum(g->sizes, t.sizes);
      // The real size products join the bound as well, so it covers every term on both sides.
      for (std::size_t i = 0; i < n; ++i) size += std::fabs(g->sizes[i] * t.sizes[i]);
      for (auto [list, part] : {std::pair{&g->epsilon, &Material::epsilon}, std::pair{&g->mu, &Material::mu},
                                std::pair{&g->kappa, &Material::kappa}}) {
        const auto [sum, bound] = complex_sum(*list, t.materials, part);
        rhs += sum;
        size += bound;
      }
      // The tolerance is 1e-13 times the sum of all term magnitudes, which bounds the rounding in
      // lhs and rhs.
      EXPECT_LE(std::fabs(lhs - rhs), 1e-13 * size) << c.what << " trial " << trial;
    }
  }
}

TEST(MieDerivatives, ZeroTangentsAndCotangentsGiveZeros) {
  for (const DerivativeCase& c : derivative_cases()) {
    auto r = mie(c.l, c.sphere.sizes, c.sphere.materials);
    ASSERT_TRUE(r.ok());
    const std::size_t n = c.sphere.sizes.size();
    const Direction zero = zero_direction(n);
    auto dt = r->second.pushforward(zero.sizes, zero.materials);
    ASSERT_TRUE(dt.ok());
    EXPECT_EQ(max_abs(*dt), 0.0) << c.what;
    // The pullback of an all-zero block must still give lists of the recorded lengths.
    auto g = r->second.pullback(Block{});
    ASSERT_TRUE(g.ok());
    ASSERT_EQ(g->sizes.size(), n);
    ASSERT_EQ(g->epsilon.size(), n + 1);
    ASSERT_EQ(g->mu.size(), n + 1);
    ASSERT_EQ(g->kappa.size(), n + 1);
    for (double x : g->sizes) EXPECT_EQ(x, 0.0);
    for (const auto* list : {&g->epsilon, &g->mu, &g->kappa})
      for (const Complex& z : *list) EXPECT_EQ(z, Complex(0.0));
  }
}

// One interface: the core's cotangents come from its inner side, the
// medium's from its outer side; a material between two interfaces collects
// from both (checked against the pushforward along that material alone).
TEST(MieDerivatives, EachMaterialCollectsFromItsInterfaces) {
  // cases[0] has one interface, between a lossy core and vacuum.
  const auto cases = derivative_cases();
  auto one = mie(1, cases[0].sphere.sizes, cases[0].sphere.materials);
  ASSERT_TRUE(one.ok());
  auto g = one->second.pullback(Block{Complex(1.0), Complex(0.5, -0.2), Complex(0.5, -0.2), Complex(1.0)});
  ASSERT_TRUE(g.ok());
  ASSERT_EQ(g->epsilon.size(), 2u);
  // Both sides of the single interface depend on their materials, so the core and the medium each
  // get a nonzero epsilon gradient.
  EXPECT_NE(g->epsilon[0], Complex(0.0));
  EXPECT_NE(g->epsilon[1], Complex(0.0));

  // In cases[2], material 1 is the shell between interfaces 0 and 1.
  const DerivativeCase& layered = cases[2];
  auto r = mie(layered.l, layered.sphere.sizes, layered.sphere.materials);
  ASSERT_TRUE(r.ok());
  const Block cotangent{Complex(0.3, 0.1), Complex(-0.2), Complex(0.0, 0.7), Complex(1.0, -0.4)};
  auto gl = r->second.pullback(cotangent);
  ASSERT_TRUE(gl.ok());
  Direction d = zero_direction(3);
  // A unit real tangent on mu of material 1 alone.
  d.materials[1].mu = Complex(1.0);
  auto dt = r->second.pushforward(d.sizes, d.materials);
  ASSERT_TRUE(dt.ok());
  Complex expected;
  // With a unit tangent, dt is the column of J for mu[1], so J^H c is the sum of conj(dt_k) c_k.
  // The pullback matches it only if the shell gathers from both of its interfaces.
  for (std::size_t k = 0; k < 4; ++k) expected += numerics::conj((*dt)[k]) * cotangent[k];
  EXPECT_LE(numerics::abs(gl->mu[1] - expected), 1e-13 * numerics::abs(expected));
}

TEST(MieDerivatives, RejectBadTangentsAndCotangents) {
  const auto cases = derivative_cases();
  // cases[3] has two sizes, so good has two size tangents and three material tangents.
  const DerivativeCase& c = cases[3];
  auto r = mie(c.l, c.sphere.sizes, c.sphere.materials);
  ASSERT_TRUE(r.ok());
  const MieResidual& record = r->second;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Direction good = zero_direction(2);
  struct Bad {
    const char* what;
    Direction d;
  };
  // Wrong counts (n ± 1 sizes, n or n + 2 materials) and non-finite values all give the same text.
  std::vector<Bad> bad = {{"n + 1 sizes", {std::vector<double>(3, 0.0), good.materials}},
                          {"n - 1 sizes", {std::vector<double>(1, 0.0), good.materials}},
                          {"n materials", {good.sizes, std::vector<Material>(2)}},
                          {"n + 2 materials", {good.sizes, std::vector<Material>(4)}},
                          {"count before value", {std::vector<double>(3, nan), good.materials}},
                          {"NaN size", good},
                          {"infinite mu", good},
                          {"NaN kappa", good}};
  // The last three cases start from the good direction and change one entry each.
  bad[5].d.sizes[1] = nan;
  // Only the imaginary part of mu is infinite.
  bad[6].d.materials[2].mu = Complex(0.0, INFINITY);
  bad[7].d.materials[0].kappa = Complex(nan, 0.0);
  for (const Bad& b : bad) {
    auto dt = record.pushforward(b.d.sizes, b.d.materials);
    ASSERT_FALSE(dt.ok()) << b.what;
    EXPECT_EQ(dt.error().message(), "layer tangents must be finite and match the recorded inputs") << b.what;
  }
  // k covers the 8 real components: an even k sets the real part and an odd k the imaginary part
  // of cotangent[k / 2].
  for (std::size_t k = 0; k < 8; ++k) {
    Block cotangent{};
    (k % 2 == 0 ? cotangent[k / 2].re : cotangent[k / 2].im) = nan;
    auto g = record.pullback(cotangent);
    ASSERT_FALSE(g.ok());
    EXPECT_EQ(g.error().message(), "cotangents must be finite");
  }
}

}  // namespace
}  // namespace quorix_core::coeffs::mie
