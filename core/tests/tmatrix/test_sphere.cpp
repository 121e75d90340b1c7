// Sphere T-matrix: block placement against the Mie coefficients, the order of
// the input checks, the derivatives (dot test, k0 chain rule, blocks outside
// the diagonal) and the saved state.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "coeffs/mie/residual.hpp"
#include "coeffs/mie/saved.hpp"
#include "tmatrix/sphere.hpp"

namespace quorix_core::tmatrix::sphere {
namespace {

using coeffs::mie::Block;

// Radii with one more material than radii; k0 is passed to sphere separately.
struct Layered {
  std::vector<double> radii;
  std::vector<Material> materials;
};

// A chiral lossy core in a shell, in a medium that is not vacuum.
Layered coated() {
  // The radii increase, 0.6 < 1.1, and the last material, with epsilon 1.7, is the surrounding
  // medium.
  return {{0.6, 1.1},
          {{Complex(4.0, 0.3), Complex(1.2, 0.0), Complex(0.15, 0.01)},
           {Complex(2.2, 0.1), Complex(1.0, 0.05), Complex(0.0, 0.0)},
           {Complex(1.7, 0.0), Complex(1.0, 0.0), Complex(0.0, 0.0)}}};
}

// Returns the error text as a std::string so EXPECT_EQ compares contents against literals.
std::string message(const Error& e) { return e.text(); }

TEST(SphereTMatrix, BlocksAreTheMieCoefficientsOfTheirDegree) {
  const Layered s = coated();
  const double k0 = 1.3;
  const std::uint32_t lmax = 3;
  auto made = sphere(lmax, k0, s.radii, s.materials);
  ASSERT_TRUE(made.ok());
  const Matrix& t = made->first;
  // Degree l has 2l+1 orders of two entries each, and summing 2(2l+1) over l = 1..lmax gives 2
  // lmax (lmax + 2), which is 30 for lmax 3.
  const std::size_t n = 2 * lmax * (lmax + 2);
  ASSERT_EQ(t.rows(), n);
  ASSERT_EQ(t.cols(), n);
  // The Mie coefficients take the size parameters k0 r, so the blocks are checked against mie
  // evaluated at these values.
  const std::vector<double> sizes{k0 * s.radii[0], k0 * s.radii[1]};
  std::vector<bool> in_block(n * n, false);
  for (std::uint32_t l = 1; l <= lmax; ++l) {
    auto mie = coeffs::mie::mie(l, sizes, s.materials);
    ASSERT_TRUE(mie.ok());
    const Block& m = mie->first;
    for (int order = -int(l); order <= int(l); ++order) {
      for (int p = 0; p < 2; ++p)
        for (int q = 0; q < 2; ++q) {
          // index 2 (l^2 - 1 + l + m) + (1 - p)
          const std::size_t i = 2 * (l * l - 1 + l + order) + (1 - p);
          // For l = 1, m = -1 the base is 0; for l = 2, m = -2 it is 6. Entry m[p + 2q] goes to
          // row offset 1 - p and column offset 1 - q, so p = 0 lands in the odd row.
          const std::size_t j = 2 * (l * l - 1 + l + order) + (1 - q);
          EXPECT_EQ(t(i, j), m[p + 2 * q]) << l << " " << order << " " << p << q;
          in_block[i + n * j] = true;
        }
    }
  }
  // Entries outside the blocks must be exactly +0.0 in the real part and zero in the imaginary
  // part.
  for (std::size_t k = 0; k < n * n; ++k)
    if (!in_block[k]) ASSERT_TRUE(t.data()[k].re == 0.0 && t.data()[k].im == 0.0 && !std::signbit(t.data()[k].re));
  // One Mie record per degree, shared by that degree's 2l+1 orders.
  EXPECT_EQ(made->second.mie_records.size(), lmax);
  EXPECT_EQ(made->second.radii, s.radii);
  EXPECT_EQ(made->second.k0, k0);
}

TEST(SphereTMatrix, ChecksInOrder) {
  const Layered s = coated();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (double k0 : {0.0, -1.0, nan, std::numeric_limits<double>::infinity()}) {
    auto r = sphere(0, k0, {}, {});  // k0 is checked before lmax and the layers
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(message(r.error()), "k0 must be finite and positive");
  }
  for (std::uint32_t lmax : {0u, 129u}) {
    auto r = sphere(lmax, 1.0, s.radii, s.materials);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(message(r.error()), "require 1 <= lmax <= 128");
  }
  // 5e-324 passes the k0 check; both radii then give the same size parameter.
  const std::vector<double> radii{1.0, 1.4};
  // 1.4 * 5e-324 rounds down to 5e-324 itself, so the radii pass but the size parameters are not
  // strictly increasing.
  auto tiny = sphere(1, 5e-324, radii, s.materials);
  ASSERT_FALSE(tiny.ok());
  EXPECT_EQ(message(tiny.error()), "radii and size parameters must be finite, positive and strictly increasing");
  // Two materials for two radii, one short.
  auto few = sphere(2, 1.0, s.radii, std::span(s.materials).first(2));
  ASSERT_FALSE(few.ok());
  EXPECT_EQ(message(few.error()), "require one more material than radii");
  std::vector<Material> zero = s.materials;
  // A zero epsilon in the shell.
  zero[1].epsilon = Complex();
  auto bad = sphere(2, 1.0, s.radii, zero);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(message(bad.error()), "require finite materials with nonzero epsilon and mu");
}

// Real inner product Re sum conj(a_k) b_k over the full arrays; a and b must have the same size.
double pair(const Matrix& a, const Matrix& b) {
  double sum = 0.0;
  for (std::size_t k = 0; k < a.size(); ++k) sum += a.data()[k].re * b.data()[k].re + a.data()[k].im * b.data()[k].im;
  return sum;
}

TEST(SphereTMatrix, PullbackIsTheAdjointOfThePushforward) {
  const Layered s = coated();
  const std::uint32_t lmax = 4;
  auto made = sphere(lmax, 0.9, s.radii, s.materials);
  ASSERT_TRUE(made.ok());
  const SphereResidual& record = made->second;
  // The fixed seed keeps the directions reproducible.
  std::mt19937_64 rng(5);
  std::normal_distribution<double> normal;
  const std::size_t n = record.dimension();
  auto c = numerics::memory::zeros(n, n);
  ASSERT_TRUE(c.ok());
  for (std::size_t k = 0; k < c->size(); ++k) c->data()[k] = Complex(normal(rng), normal(rng));
  const std::vector<double> dr{normal(rng), normal(rng)};
  std::vector<Material> dm(3);
  for (Material& m : dm)
    m = {Complex(normal(rng), normal(rng)), Complex(normal(rng), normal(rng)), Complex(normal(rng), normal(rng))};
  const double dk0 = normal(rng);
  auto dt = record.pushforward(dr, dm, dk0);
  ASSERT_TRUE(dt.ok());
  auto g = record.pullback(*c);
  ASSERT_TRUE(g.ok());
  double rhs = g->k0 * dk0;
  for (std::size_t i = 0; i < 2; ++i) rhs += g->radii[i] * dr[i];
  for (std::size_t i = 0; i < 3; ++i)
    rhs += (conj(g->epsilon[i]) * dm[i].epsilon + conj(g->mu[i]) * dm[i].mu + conj(g->kappa[i]) * dm[i].kappa).re;
  const double lhs = pair(*c, *dt);
  // A relative tolerance, plus 1e-14 absolute for when lhs is near zero.
  EXPECT_NEAR(lhs, rhs, 1e-12 * std::abs(lhs) + 1e-14);

  // k0 and the radii enter through k0 r only: dk0 alone equals dr = r dk0 / k0.
  std::vector<Material> none(3);
  // Since x = k0 r, dx = r dk0 + k0 dr. dk0 = 1 gives r, and dr = r / 0.9 at k0 = 0.9 gives 0.9 r
  // / 0.9 = r as well.
  auto by_k0 = record.pushforward(std::vector<double>{0.0, 0.0}, none, 1.0);
  auto by_r = record.pushforward(std::vector<double>{s.radii[0] / 0.9, s.radii[1] / 0.9}, none, 0.0);
  ASSERT_TRUE(by_k0.ok() && by_r.ok());
  for (std::size_t k = 0; k < by_k0->size(); ++k)
    EXPECT_NEAR(numerics::abs(by_k0->data()[k] - by_r->data()[k]), 0.0, 1e-12);
}

TEST(SphereTMatrix, DerivativeChecks) {
  const Layered s = coated();
  auto made = sphere(2, 1.0, s.radii, s.materials);
  ASSERT_TRUE(made.ok());
  const SphereResidual& record = made->second;
  const std::vector<Material> dm(3);
  const std::vector<double> dr{0.0, 0.0};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Two radii are recorded. One radius tangent, two material tangents and a NaN radius tangent
  // each give the layer text; a NaN k0 tangent has its own text.
  EXPECT_EQ(message(record.pushforward(std::vector<double>{0.0}, dm, 0.0).error()),
            "layer tangents must be finite and match the recorded inputs");
  EXPECT_EQ(message(record.pushforward(dr, std::span(dm).first(2), 0.0).error()),
            "layer tangents must be finite and match the recorded inputs");
  EXPECT_EQ(message(record.pushforward(std::vector<double>{0.0, nan}, dm, 0.0).error()),
            "layer tangents must be finite and match the recorded inputs");
  EXPECT_EQ(message(record.pushforward(dr, dm, nan).error()), "k0 tangent must be finite");

  const std::size_t n = record.dimension();
  // One column too many is rejected. So is a NaN at (3, 5), which links blocks 1 and 2, so entries
  // off the blocks are validated too.
  auto wide = numerics::memory::zeros(n, n + 1);
  EXPECT_EQ(message(record.pullback(*wide).error()), "invalid spherical T-matrix cotangent");
  auto c = numerics::memory::zeros(n, n);
  (*c)(3, 5) = Complex(nan, 0.0);
  EXPECT_EQ(message(record.pullback(*c).error()), "invalid spherical T-matrix cotangent");

  // Nonzero only outside the (l, m) blocks: a zero gradient.
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t i = 0; i < n; ++i) (*c)(i, j) = (i / 2 == j / 2) ? Complex() : Complex(1.0, -2.0);
  // The cotangent is zero inside every 2x2 block and 1 - 2i elsewhere. The pullback uses only
  // block entries, so every gradient part must come back exactly zero.
  auto g = record.pullback(*c);
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g->k0, 0.0);
  for (double r : g->radii) EXPECT_EQ(r, 0.0);
  for (const auto* part : {&g->epsilon, &g->mu, &g->kappa})
    for (const Complex& z : *part) EXPECT_TRUE(z.re == 0.0 && z.im == 0.0);
}

TEST(SphereTMatrix, StateSizes) {
  // Sizes follow lmax (184 + 1048 n) + 24 + 8 n for n radii: (1, 1) gives 1232 + 32 = 1264, and
  // (2, 3) gives 2 * 3328 + 48 = 6704.
  EXPECT_EQ(*SphereResidual::state_size(1, 1), 1264u);
  EXPECT_EQ(*SphereResidual::state_size(2, 3), 6704u);
  EXPECT_EQ(*SphereResidual::state_size(128, 2), 128u * (184 + 2096) + 16 + 24);
  // lmax 0 or 129 fails with the native text. Zero radii, or a radius count whose 1048 n
  // overflows, fails with the Mie text.
  EXPECT_EQ(message(SphereResidual::state_size(0, 1).error()), "invalid native derivative state");
  EXPECT_EQ(message(SphereResidual::state_size(129, 1).error()), "invalid native derivative state");
  EXPECT_EQ(message(SphereResidual::state_size(1, 0).error()), "invalid Mie derivative state");
  EXPECT_EQ(message(SphereResidual::state_size(1, std::uint64_t(-1) / 1048 + 1).error()),
            "invalid Mie derivative state");
  // 1048 n fits, the total does not.
  EXPECT_EQ(message(SphereResidual::state_size(2, std::uint64_t(-1) / 1048).error()),
            "invalid native derivative state");
}

TEST(SphereTMatrix, StateRoundTripsAndFraming) {
  const Layered s = coated();
  auto made = sphere(3, 1.1, s.radii, s.materials);
  ASSERT_TRUE(made.ok());
  const SphereResidual& record = made->second;
  auto state = record.save_state();
  ASSERT_TRUE(state.ok());
  // Three degrees and two radii.
  ASSERT_EQ(state->size(), *SphereResidual::state_size(3, 2));
  auto restored = SphereResidual::from_state(*state);
  ASSERT_TRUE(restored.ok());
  // The restored residual compares equal and re-saves to the same bytes.
  EXPECT_TRUE(*restored == record);
  EXPECT_EQ(*restored->save_state(), *state);

  const auto fails = [](const saved::Bytes& bytes) { return message(SphereResidual::from_state(bytes).error()); };
  saved::Bytes shorter(state->begin(), state->end() - 1), longer = *state;
  longer.push_back(0);
  EXPECT_EQ(fails(shorter), "invalid native derivative state");
  EXPECT_EQ(fails(longer), "invalid native derivative state");
  // Any wrong length, including a 15-byte prefix, is a framing error.
  EXPECT_EQ(fails(saved::Bytes(state->begin(), state->begin() + 15)), "invalid native derivative state");
  saved::Bytes no_radii = *state;
  // Byte 8 is the low byte of the radius count word, so clearing it makes the count 0 for this
  // state.
  no_radii[8] = 0;
  EXPECT_EQ(fails(no_radii), "invalid Mie derivative state");
  // The second Mie body claims one interface where the header says two.
  saved::Bytes second = *state;
  // The second Mie body starts after the 24-byte header, 16 bytes of radii and one body of 184 + 2
  // * 1048 bytes; its first byte is set to 1.
  second[24 + 16 + (184 + 2 * 1048)] = 1;
  EXPECT_EQ(fails(second), "invalid native derivative state");
}

TEST(SphereTMatrix, StateWithOneRadiusAndOneDegree) {
  const std::vector<double> radii{0.5};
  const std::vector<Material> materials{{Complex(2.5, 0.1), Complex(1.0), Complex()},
                                        {Complex(1.0), Complex(1.0), Complex()}};
  auto made = sphere(1, 2.0, radii, materials);
  ASSERT_TRUE(made.ok());
  auto state = made->second.save_state();
  ASSERT_EQ(state->size(), 1264u);
  // The Mie body follows the header and the radius unchanged.
  auto body = coeffs::mie::saved::save_state(made->second.mie_records[0]);
  // With one radius the body starts at byte 32: 24 header bytes and one 8-byte radius.
  EXPECT_TRUE(std::equal(body->begin(), body->end(), state->begin() + 32));
}

TEST(SphereTMatrix, DegreeIndices) {
  // One entry per (l, m) holding l - 1: degree 1 has three orders and degree 2 has five, and 128
  // degrees give 128 * 130 entries.
  EXPECT_EQ(degree_indices(1), (std::vector<std::size_t>{0, 0, 0}));
  EXPECT_EQ(degree_indices(2), (std::vector<std::size_t>{0, 0, 0, 1, 1, 1, 1, 1}));
  EXPECT_EQ(degree_indices(128).size(), 128u * 130u);
}

}  // namespace
}  // namespace quorix_core::tmatrix::sphere
