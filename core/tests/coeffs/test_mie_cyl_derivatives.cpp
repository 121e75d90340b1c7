// Derivatives of the layered-cylinder blocks: the pushforward against central
// differences of mie_cyl along every input, the adjoint identity with the
// pullback, zero (co)tangents and the texts of bad tangents.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "coeffs/mie_cyl/residual.hpp"
#include "mie_cyl_test_util.hpp"

namespace quorix_core::coeffs::mie_cyl {
namespace {

using test::Cylinder;
using test::max_abs;
using test::max_difference;

// One evaluation point: the order, the layered cylinder and the two wavenumbers.
struct Point {
  const char* what;
  std::int32_t m;
  Cylinder cyl;
  double kz, k0;
};

// Lossy hosts keep krho away from its branch cut.
std::vector<Point> points() {
  // The small imaginary parts make each layer slightly lossy.
  const Material lossy_host{Complex(1.3, 0.08), Complex(1.0), Complex()};
  const Material glass{Complex(2.25, 0.02), Complex(1.0), Complex()};
  const Material magnetic{Complex(4.0, 0.5), Complex(1.3, 0.02), Complex()};
  // In the evanescent case the host index is about sqrt(1.3) ≈ 1.14, so kz = 1.6 exceeds k0 times
  // it.
  return {
      {"homogeneous, normal", 1, {{1.0}, {glass, lossy_host}}, 0.0, 1.0},
      {"magnetic, oblique", -2, {{0.8}, {magnetic, lossy_host}}, 0.7, 1.4},
      {"layered chiral", 3, test::layered_chiral(), -0.6, 1.2},
      {"evanescent host", 0, {{0.7, 1.2}, {magnetic, glass, lossy_host}}, 1.6, 1.0},
  };
}

// Holds a tangent for every input: one per radius, a complex epsilon, mu and kappa per material,
// and the two wavenumbers.
struct Direction {
  std::vector<double> radii;
  std::vector<Material> materials;
  double kz = 0.0, k0 = 0.0;
};

// Makes n radius tangents and n + 1 default materials. ZeroInputsGiveZeros relies on the default
// materials being zero tangents.
Direction zero_direction(std::size_t n) { return {std::vector<double>(n, 0.0), std::vector<Material>(n + 1)}; }

Block moved(const Point& p, const Direction& d, double h) {
  Cylinder c = p.cyl;
  // Every input moves by h times its tangent. Complex material entries move by a complex tangent
  // times the real step.
  for (std::size_t i = 0; i < c.radii.size(); ++i) c.radii[i] += h * d.radii[i];
  for (std::size_t i = 0; i < c.materials.size(); ++i) {
    c.materials[i].epsilon += h * d.materials[i].epsilon;
    c.materials[i].mu += h * d.materials[i].mu;
    c.materials[i].kappa += h * d.materials[i].kappa;
  }
  return test::block_of(p.m, c, p.kz + h * d.kz, p.k0 + h * d.k0);
}

// Fourth-order central difference.
Block central_difference(const Point& p, const Direction& d, double h) {
  // f'(0) ≈ (8(f(h) - f(-h)) - (f(2h) - f(-2h))) / 12h has error O(h^4). With h = 1e-4 that leaves
  // rounding near eps / h as the main error.
  const Block p1 = moved(p, d, h), m1 = moved(p, d, -h), p2 = moved(p, d, 2 * h), m2 = moved(p, d, -2 * h);
  Block out;
  for (std::size_t k = 0; k < 4; ++k) out[k] = (8.0 * (p1[k] - m1[k]) - (p2[k] - m2[k])) / (12.0 * h);
  return out;
}

// Every input alone: each radius, each material part (complex direction),
// kz and k0.
std::vector<std::pair<std::string, Direction>> unit_directions(std::size_t n) {
  std::vector<std::pair<std::string, Direction>> out;
  // 0.6 + 0.8i has modulus 1, so material directions have unit size but also test the imaginary
  // direction.
  const Complex c(0.6, 0.8);
  for (std::size_t i = 0; i < n; ++i) {
    Direction d = zero_direction(n);
    d.radii[i] = 1.0;
    out.emplace_back("radius " + std::to_string(i), d);
  }
  for (std::size_t i = 0; i <= n; ++i)
    for (int part = 0; part < 3; ++part) {
      Direction d = zero_direction(n);
      (part == 0 ? d.materials[i].epsilon : part == 1 ? d.materials[i].mu : d.materials[i].kappa) = c;
      out.emplace_back("layer " + std::to_string(i) + " part " + std::to_string(part), d);
    }
  // The list holds n radii, 3(n + 1) material parts, then kz and k0. That is 4n + 5 directions, or
  // 13 for two radii.
  Direction kz = zero_direction(n);
  kz.kz = 1.0;
  out.emplace_back("kz", kz);
  Direction k0 = zero_direction(n);
  k0.k0 = 1.0;
  out.emplace_back("k0", k0);
  return out;
}

TEST(MieCylDerivatives, PushforwardMatchesCentralDifferences) {
  for (const Point& p : points()) {
    const MieCylResidual r = test::record_of(p.m, p.cyl, p.kz, p.k0);
    const double scale = max_abs(r.coefficients);
    for (const auto& [what, d] : unit_directions(p.cyl.radii.size())) {
      auto dt = r.pushforward(d.radii, d.materials, d.kz, d.k0);
      ASSERT_TRUE(dt.ok()) << p.what << " " << what;
      const Block fd = central_difference(p, d, 1e-4);
      // The bound is relative to the larger of |T| and the difference quotient, so directions
      // where T hardly moves are still judged on the scale of T.
      EXPECT_LE(max_difference(*dt, fd), 1e-9 * std::max(scale, max_abs(fd))) << p.what << " " << what;
    }
  }
}

// Re sum conj(G) dT = sum of real gradients times real tangents + Re sum
// conj(complex gradient) tangent, for random tangents and cotangents.
TEST(MieCylDerivatives, PullbackIsTheAdjointOfThePushforward) {
  // The seed is fixed, so the random tangents and cotangents are the same on every run.
  std::mt19937_64 rng(65);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  auto c = [&] { return Complex(u(rng), u(rng)); };
  for (const Point& p : points()) {
    const MieCylResidual r = test::record_of(p.m, p.cyl, p.kz, p.k0);
    const std::size_t n = p.cyl.radii.size();
    for (int trial = 0; trial < 3; ++trial) {
      Direction d = zero_direction(n);
      for (double& x : d.radii) x = u(rng);
      for (Material& m : d.materials) m = {c(), c(), c()};
      d.kz = u(rng);
      d.k0 = u(rng);
      const Block g{c(), c(), c(), c()};
      auto dt = r.pushforward(d.radii, d.materials, d.kz, d.k0);
      auto grad = r.pullback(g);
      ASSERT_TRUE(dt.ok() && grad.ok());
      double lhs = 0.0, magnitude = 0.0;
      for (std::size_t k = 0; k < 4; ++k) {
        // lhs is Re <g, J d>, the cotangent paired with the pushforward. magnitude bounds its
        // rounding.
        lhs += (numerics::conj(g[k]) * (*dt)[k]).re;
        magnitude += numerics::abs(g[k]) * numerics::abs((*dt)[k]);
      }
      // Real inputs (radii, kz, k0) pair by plain products. Complex ones pair by Re conj(gradient)
      // times tangent.
      double rhs = grad->kz * d.kz + grad->k0 * d.k0;
      for (std::size_t i = 0; i < n; ++i) rhs += grad->layers.radii[i] * d.radii[i];
      for (std::size_t i = 0; i <= n; ++i)
        rhs += (numerics::conj(grad->layers.epsilon[i]) * d.materials[i].epsilon +
                numerics::conj(grad->layers.mu[i]) * d.materials[i].mu +
                numerics::conj(grad->layers.kappa[i]) * d.materials[i].kappa)
                   .re;
      // The floor keeps the bound positive if every product vanishes.
      EXPECT_LE(std::fabs(lhs - rhs), 1e-12 * std::max(magnitude, 1e-300)) << p.what;
    }
  }
}

TEST(MieCylDerivatives, ZeroInputsGiveZeros) {
  // points()[2] is the layered chiral point, with two radii and three materials.
  const Point p = points()[2];
  const MieCylResidual r = test::record_of(p.m, p.cyl, p.kz, p.k0);
  const std::size_t n = p.cyl.radii.size();
  // A zero cotangent must give exact zeros, not merely small values.
  auto grad = r.pullback(Block{});
  ASSERT_TRUE(grad.ok());
  EXPECT_EQ(grad->kz, 0.0);
  EXPECT_EQ(grad->k0, 0.0);
  for (double x : grad->layers.radii) EXPECT_EQ(x, 0.0);
  for (const auto* v : {&grad->layers.epsilon, &grad->layers.mu, &grad->layers.kappa}) {
    ASSERT_EQ(v->size(), n + 1);
    for (const Complex& z : *v) EXPECT_TRUE(numerics::is_zero(z));
  }
  auto dt = r.pushforward(std::vector<double>(n, 0.0), std::vector<Material>(n + 1), 0.0, 0.0);
  ASSERT_TRUE(dt.ok());
  EXPECT_EQ(max_abs(*dt), 0.0);
}

TEST(MieCylDerivatives, RejectBadTangentsInOrder) {
  const Point p = points()[2];
  const MieCylResidual r = test::record_of(p.m, p.cyl, p.kz, p.k0);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The recorded point has two radii and three materials, so short_radii and short_mats are one
  // entry too short.
  const std::vector<double> radii(2, 0.1), short_radii(1, 0.1), bad_radii{0.1, nan};
  const std::vector<Material> mats(3), short_mats(2);
  std::vector<Material> bad_mats(3);
  // A NaN only in the imaginary part of one kappa must still be rejected.
  bad_mats[1].kappa = Complex(0.0, nan);
  const char* layers = "layer tangents must be finite and match the recorded inputs";
  const char* waves = "wavenumber tangents must be finite";
  struct Case {
    const char* what;
    const std::vector<double>* radii;
    const std::vector<Material>* mats;
    double dkz, dk0;
    const char* text;
  };
  // Layer tangents are checked before the wavenumber tangents. A short radius list or a NaN kappa
  // still gets the layer text although dkz is also NaN, and the wave text appears only once the
  // layers are valid.
  const Case cases[] = {
      {"one radius tangent short, dkz NaN", &short_radii, &mats, nan, 0.0, layers},
      {"one material tangent short", &radii, &short_mats, 0.0, 0.0, layers},
      {"NaN radius tangent", &bad_radii, &mats, 0.0, 0.0, layers},
      {"NaN kappa tangent, dkz NaN", &radii, &bad_mats, nan, 0.0, layers},
      {"dkz NaN", &radii, &mats, nan, 0.0, waves},
      {"dk0 infinite", &radii, &mats, 0.0, std::numeric_limits<double>::infinity(), waves},
  };
  for (const Case& c : cases) {
    auto dt = r.pushforward(*c.radii, *c.mats, c.dkz, c.dk0);
    ASSERT_FALSE(dt.ok()) << c.what;
    EXPECT_EQ(dt.error().kind(), ErrorKind::Invalid);
    EXPECT_EQ(dt.error().message(), c.text) << c.what;
  }
  // Even k set the real part and odd k the imaginary part of entry k / 2. For example k = 5 sets
  // g[2].im. All 8 real components are covered.
  for (std::size_t k = 0; k < 8; ++k) {
    Block g{};
    (k % 2 == 0 ? g[k / 2].re : g[k / 2].im) = nan;
    auto grad = r.pullback(g);
    ASSERT_FALSE(grad.ok());
    EXPECT_EQ(grad.error().message(), "cotangent must be finite");
  }
}

}  // namespace
}  // namespace quorix_core::coeffs::mie_cyl
