// The cylinder T-matrix: its block layout against mie_cyl, the mirrored
// blocks, thread independence, derivatives (central differences, the
// adjoint, mirrored kz), the saved state and the errors in their order.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "../../fuzz/cylinder_exercise.hpp"
#include "coeffs/mie_cyl/residual.hpp"
#include "threads/support.hpp"
#include "tmatrix/cylinder/saved.hpp"

namespace quorix_core::tmatrix::cylinder {
namespace {

using coeffs::mie_cyl::mie_cyl;
using HelicityBlock = coeffs::mie_cyl::Block;
using quorix_core::saved::Bytes;

// Expected error texts, compared verbatim: native_text for header, framing and count failures of
// the saved state, cyl_text for the layer-count failures and for failures inside a block's
// cylindrical Mie body.
const char* const native_text = "invalid native derivative state";
const char* const cyl_text = "invalid cylindrical Mie derivative state";

// Every scatterer here lists its radii in increasing order with one more material than radii. The
// same fields go unchanged to cylinder and to mie_cyl, so the expected blocks are built from
// exactly the inputs of the matrix.
struct Scatterer {
  std::vector<double> radii;
  std::vector<Material> materials;
  double k0;
};

// Two layers, chiral core, lossy host (kz = +-1 stays off every cutoff).
Scatterer layered() {
  // The radii must increase: reversing them to {1.1, 0.5} is what raises radii_text in the test of
  // the error order.
  return {{0.5, 1.1},
          {{Complex(3.0, 0.4), Complex(1.1, 0.02), Complex(0.15, 0.01)},
           {Complex(1.8, 0.05), Complex(1.2), Complex(-0.1)},
           {Complex(1.4, 0.1), Complex(1.05, 0.01), Complex(0.05)}},
          1.3};
}

// A failed build is recorded with its error text, and a default pair is still returned, so one bad
// case does not abort the calling test.
std::pair<Matrix, CylinderResidual> build(std::span<const double> kzs, std::uint32_t mmax, const Scatterer& s) {
  auto r = cylinder(kzs, mmax, s.radii, s.materials, s.k0);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
  if (!r.ok()) return {};
  return std::move(*r);
}

// Compares the object bytes, so -0.0 and +0.0 differ and identical NaN payloads match, a stricter
// test than operator==.
bool same_bits(Complex a, Complex b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Block b of a 2l x 2l matrix back in the layout of T.
HelicityBlock block_at(const Matrix& t, std::size_t b) {
  // Block b occupies rows and columns 2b and 2b+1 with the helicity order reversed: entry 0 of T
  // sits at (2b+1, 2b+1) and entry 3 at (2b, 2b). For b = 1 the entries are (3,3), (2,3), (3,2),
  // (2,2).
  return {t(2 * b + 1, 2 * b + 1), t(2 * b, 2 * b + 1), t(2 * b + 1, 2 * b), t(2 * b, 2 * b)};
}

// Every block is mie_cyl of its own (kz, m), a mirrored one of (-kz, -m), bit
// for bit; nothing lies off the diagonal blocks.
void expect_layout(const Matrix& t, const CylinderResidual& r, std::span<const double> kzs, std::uint32_t mmax,
                   const Scatterer& s) {
  // Blocks run kz by kz, and within each kz by m from -mmax to mmax. Block b therefore has kz
  // index b / (2 mmax + 1) and order b % (2 mmax + 1) - mmax, and b advances with m to keep that
  // count.
  const std::int32_t top = static_cast<std::int32_t>(mmax);
  ASSERT_EQ(t.rows(), 2 * r.blocks.size());
  std::size_t b = 0;
  for (std::size_t i = 0; i < kzs.size(); ++i)
    for (std::int32_t m = -top; m <= top; ++m, ++b) {
      const Block& block = r.blocks[b];
      EXPECT_EQ(block.kz_index, i);
      // A mirrored block stores the coefficients of (-kz, -m), so the expected value is evaluated
      // there and not at (kz, m).
      const double kz = block.mirrored ? -kzs[i] : kzs[i];
      auto expected = mie_cyl(block.mirrored ? -m : m, s.radii, s.materials, kz, s.k0);
      ASSERT_TRUE(expected.ok());
      const HelicityBlock got = block_at(t, b);
      for (std::size_t k = 0; k < 4; ++k) EXPECT_TRUE(same_bits(got[k], expected->coefficients[k])) << b << " " << k;
    }
  // i / 2 and j / 2 name the 2x2 block of a row and of a column. Every entry that links two
  // different blocks must be zero.
  for (std::size_t j = 0; j < t.cols(); ++j)
    for (std::size_t i = 0; i < t.rows(); ++i)
      if (i / 2 != j / 2) {
        EXPECT_TRUE(numerics::is_zero(t(i, j)));
      }
}

TEST(CylinderTMatrix, BlocksHoldTheHelicityBlocks) {
  const Scatterer s = layered();
  const std::vector<double> zero{0.0};
  // One kz = 0 with mmax 1 gives the orders -1, 0 and 1. Order -1 mirrors order 1 at -kz = -0.0
  // and reuses its record, so three blocks need only two records.
  auto [t, r] = build(zero, 1, s);
  ASSERT_EQ(r.blocks.size(), 3u);
  EXPECT_EQ(r.records.size(), 2u);
  EXPECT_EQ(t.rows(), 6u);
  EXPECT_TRUE(r.blocks[0].mirrored);
  EXPECT_EQ(r.blocks[0].record, r.blocks[2].record);
  expect_layout(t, r, zero, 1, s);

  const std::vector<double> pair{-1.0, 1.0};
  // With kz = -1 and 1 and mmax 2, all five blocks of -1 mirror those of +1, so ten blocks rest on
  // five records.
  auto [t2, r2] = build(pair, 2, s);
  EXPECT_EQ(r2.records.size(), 5u);
  for (std::size_t b = 0; b < 5; ++b) EXPECT_TRUE(r2.blocks[b].mirrored);
  expect_layout(t2, r2, pair, 2, s);

  // No partner: every block is computed; an unmatched negative kz too.
  const std::vector<double> lone{0.4, -0.7, 0.0};
  // 0.4 and -0.7 have no negated partner, so each computes all five orders. kz = 0 pairs m with -m
  // and computes only m = 0, 1 and 2, for 13 records in all.
  auto [t3, r3] = build(lone, 2, s);
  EXPECT_EQ(r3.records.size(), 5u + 5u + 3u);
  expect_layout(t3, r3, lone, 2, s);
}

// The orders m and -m of one kz share their radial functions; the blocks
// keep the bits of separate evaluations on every path of those functions:
// real arguments (signed zero parts), the power series below |x| = 1/2,
// imaginary arguments (|kz| > k), kz = 0, chiral and lossy media.
TEST(CylinderTMatrix, SharedRadialFunctionsKeepTheBits) {
  // Radii of 0.05 and 0.3 with k0 = 1 keep the arguments small enough for the power series, and
  // the zero imaginary parts keep them real.
  const Scatterer lossless_small{{0.05, 0.3},
                                 {{Complex(2.25), Complex(1.0), Complex()},
                                  {Complex(1.7), Complex(1.0), Complex()},
                                  {Complex(1.0), Complex(1.0), Complex()}},
                                 1.0};
  const Scatterer lossless_large{{2.0}, {{Complex(4.0), Complex(1.0), Complex()}, {Complex(1.0), Complex(1.0), Complex()}}, 1.6};
  // 0 pairs with itself, ±0.3 and ±3.0 pair across the list, and 1.2 and 0.7 stand alone. |kz| = 3
  // exceeds k in the lossless media, which gives imaginary arguments.
  const std::vector<double> kzs{0.0, 0.3, 1.2, 3.0, -3.0, -0.3, 0.7};
  for (const Scatterer& s : {lossless_small, lossless_large, layered()}) {
    auto [t, r] = build(kzs, 5, s);
    expect_layout(t, r, kzs, 5, s);
  }
}

TEST(CylinderTMatrix, ResultsDoNotDependOnTheThreads) {
  const Scatterer s = layered();
  std::vector<double> kzs;
  // 0.3 * i and 0.3 * -i are exact negatives in floating point, so all nine kz values from -1.2 to
  // 1.2 are paired, 0 with itself.
  for (int i = -4; i <= 4; ++i) kzs.push_back(0.3 * i);
  Matrix t[2];
  Matrix dt[2];
  CylinderGradient g[2];
  for (int run = 0; run < 2; ++run) {
    // The first run asks for one thread and the second for four. Everything computed inside each
    // run is kept and compared afterwards.
    testing::ScopedRequest request(run == 0 ? 1 : 4);
    auto [value, record] = build(kzs, 6, s);
    t[run] = std::move(value);
    std::vector<double> dkz(kzs.size(), 0.25);
    // Every input gets a nonzero tangent: 0.25 on each kz, 0.1 and -0.2 on the two radii, the same
    // tangent on all three materials, and 0.5 on k0.
    auto tangent = record.pushforward(dkz, std::vector<double>{0.1, -0.2}, std::vector<Material>(3, {Complex(0.1), Complex(0.2), Complex(0.0, 0.3)}), 0.5);
    ASSERT_TRUE(tangent.ok());
    dt[run] = std::move(*tangent);
    auto cot = numerics::memory::zeros(t[run].rows(), t[run].cols());
    // A fixed cotangent that is nonzero on most entries, so both runs pull back the same data.
    for (std::size_t k = 0; k < cot->size(); ++k) cot->data()[k] = Complex(std::sin(0.1 * k), std::cos(0.3 * k));
    auto grad = record.pullback(*cot);
    ASSERT_TRUE(grad.ok());
    g[run] = std::move(*grad);
  }
  // memcmp demands the same bytes, not merely close values, from the value, the pushforward and
  // the pullback.
  EXPECT_EQ(std::memcmp(t[0].data(), t[1].data(), t[0].size() * sizeof(Complex)), 0);
  EXPECT_EQ(std::memcmp(dt[0].data(), dt[1].data(), dt[0].size() * sizeof(Complex)), 0);
  EXPECT_EQ(std::memcmp(g[0].kzs.data(), g[1].kzs.data(), g[0].kzs.size() * sizeof(double)), 0);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(g[0].k0), std::bit_cast<std::uint64_t>(g[1].k0));
  EXPECT_EQ(std::memcmp(g[0].layers.epsilon.data(), g[1].layers.epsilon.data(), 3 * sizeof(Complex)), 0);
}

TEST(CylinderTMatrix, RejectInputsInOrder) {
  const Scatterer s = layered();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Reversed radii together with k0 = -1 put two faults in one call. The expected radii_text shows
  // that the layers are checked before k0.
  Scatterer bad = s;
  bad.radii = {1.1, 0.5};
  const char* args = "require finite nonempty kzs and mmax <= 128";
  struct Case {
    const char* what;
    std::vector<double> kzs;
    std::uint32_t mmax;
    const Scatterer* setup;
    double k0;
    const char* text;
  };
  // Each case stops at its first failing check. Emptiness, NaN and mmax 129 fail the argument
  // check first. Uniqueness comes next, where 0.0 and -0.0 count as equal even when they are not
  // adjacent. The per-order check of k0 comes after that.
  const Case cases[] = {
      {"empty kzs", {}, 1, &s, 1.0, args},
      {"NaN kz", {0.1, nan}, 1, &s, 1.0, args},
      {"mmax 129", {0.1}, 129, &s, 1.0, args},
      {"0.0 and -0.0", {0.0, 0.3, -0.0}, 1, &s, 1.0, "axial wavenumbers must be unique"},
      {"repeated kz", {0.3, 0.3}, 1, &s, 1.0, "axial wavenumbers must be unique"},
      {"k0 = 0", {0.3}, 1, &s, 0.0, "require finite kz, positive k0 and |m| <= 128"},
      {"layers before k0", {0.3}, 1, &bad, -1.0, coeffs::material::radii_text},
  };
  for (const Case& c : cases) {
    auto r = cylinder(c.kzs, c.mmax, c.setup->radii, c.setup->materials, c.k0);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().kind(), ErrorKind::Invalid) << c.what;
    EXPECT_EQ(r.error().message(), c.text) << c.what;
  }
  const std::vector<double> one{0.2};
  Scatterer wide = s;
  wide.radii = {40.0, 90.0};
  // mmax 128 is the inclusive upper bound, and large radii of 40 and 90 still build.
  EXPECT_TRUE(cylinder(one, 128, wide.radii, wide.materials, 1.3).ok());
}

// The pushforward against central differences of the T-matrix along each kz,
// a radius, a material part and k0; kzs [-1, 1] with a tangent on kzs[0]
// changes only the kz = -1 blocks.
TEST(CylinderTMatrix, PushforwardMatchesCentralDifferences) {
  const Scatterer s = layered();
  // kz = -1 mirrors kz = 1, so its blocks share records with them, yet the derivative must still
  // tell the two apart.
  const std::vector<double> kzs{-1.0, 0.0, 1.0};
  const std::uint32_t mmax = 2;
  auto [t, r] = build(kzs, mmax, s);
  struct Direction {
    const char* what;
    std::vector<double> kzs;
    std::vector<double> radii;
    std::vector<Material> materials;
    double k0;
  };
  std::vector<Direction> directions = {
      {"kzs[0]", {1.0, 0.0, 0.0}, {0.0, 0.0}, std::vector<Material>(3), 0.0},
      {"kzs[1]", {0.0, 1.0, 0.0}, {0.0, 0.0}, std::vector<Material>(3), 0.0},
      {"radius 1", {0.0, 0.0, 0.0}, {0.0, 1.0}, std::vector<Material>(3), 0.0},
      {"epsilon of the shell", {0.0, 0.0, 0.0}, {0.0, 0.0}, std::vector<Material>(3), 0.0},
      {"k0", {0.0, 0.0, 0.0}, {0.0, 0.0}, std::vector<Material>(3), 1.0},
  };
  // Material 1 is the shell. Its epsilon direction is a unit complex number, set after
  // construction because Material(3) starts at zero.
  directions[3].materials[1].epsilon = Complex(0.6, 0.8);
  // With the fourth-order stencil, the truncation error is of order h^4 times a fifth derivative,
  // about 1e-16 here, which leaves the 1e-9 bound to rounding.
  const double h = 1e-4;
  // Rebuilds the T-matrix from scratch at the inputs moved by step along d. Of the materials only
  // epsilon moves, which matches the directions used.
  auto moved = [&](const Direction& d, double step) {
    std::vector<double> k = kzs;
    for (std::size_t i = 0; i < k.size(); ++i) k[i] += step * d.kzs[i];
    Scatterer m = s;
    for (std::size_t i = 0; i < 2; ++i) m.radii[i] += step * d.radii[i];
    for (std::size_t i = 0; i < 3; ++i) m.materials[i].epsilon += step * d.materials[i].epsilon;
    m.k0 += step * d.k0;
    auto out = cylinder(k, mmax, m.radii, m.materials, m.k0);
    EXPECT_TRUE(out.ok());
    return std::move(out->first);
  };
  for (const Direction& d : directions) {
    auto dt = r.pushforward(d.kzs, d.radii, d.materials, d.k0);
    ASSERT_TRUE(dt.ok()) << d.what;
    const Matrix p1 = moved(d, h), m1 = moved(d, -h), p2 = moved(d, 2 * h), m2 = moved(d, -2 * h);
    double worst = 0.0, scale = 0.0;
    for (std::size_t k = 0; k < dt->size(); ++k) {
      // Fourth-order central difference: (8 (f(h) - f(-h)) - (f(2h) - f(-2h))) / 12h.
      const Complex fd = (8.0 * (p1.data()[k] - m1.data()[k]) - (p2.data()[k] - m2.data()[k])) / (12.0 * h);
      worst = std::max(worst, numerics::abs(fd - dt->data()[k]));
      scale = std::max(scale, numerics::abs(fd));
    }
    // The worst entry error is measured against the largest entry of the finite difference.
    EXPECT_LE(worst, 1e-9 * scale) << d.what;
  }
  // A tangent on kzs[0] = -1 moves only its own (mirrored) blocks, by the
  // negated kz derivative of the shared record.
  auto dt = r.pushforward(std::vector<double>{1.0, 0.0, 0.0}, std::vector<double>{0.0, 0.0},
                          std::vector<Material>(3), 0.0);
  ASSERT_TRUE(dt.ok());
  for (std::size_t b = 0; b < r.blocks.size(); ++b) {
    const HelicityBlock got = block_at(*dt, b);
    // Blocks of kz = 0 and kz = 1 get no tangent and must stay exactly zero, even where kz = 1
    // shares a record with kz = -1.
    if (r.blocks[b].kz_index != 0) {
      for (const Complex& z : got) EXPECT_TRUE(numerics::is_zero(z)) << b;
      continue;
    }
    ASSERT_TRUE(r.blocks[b].mirrored);
    // A unit tangent goes in the record's third argument, with zeros elsewhere. Negating that
    // result must reproduce the block's bits exactly.
    auto own = r.records[r.blocks[b].record].pushforward(std::vector<double>{0.0, 0.0}, std::vector<Material>(3), 1.0, 0.0);
    for (std::size_t k = 0; k < 4; ++k) EXPECT_TRUE(same_bits(got[k], -(*own)[k])) << b;
  }
}

TEST(CylinderTMatrix, PullbackIsTheAdjointOfThePushforward) {
  const Scatterer s = layered();
  // 0.4 has no partner, while -1 and 1 pair and 0 pairs with itself, so the dot test covers both
  // computed and mirrored blocks.
  const std::vector<double> kzs{-1.0, 0.0, 0.4, 1.0};
  auto [t, r] = build(kzs, 3, s);
  // The fixed seed keeps the random directions the same from run to run.
  std::mt19937_64 rng(113);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  auto c = [&] { return Complex(u(rng), u(rng)); };
  std::vector<double> dkz(kzs.size()), dr(2);
  for (double& x : dkz) x = u(rng);
  for (double& x : dr) x = u(rng);
  std::vector<Material> dm(3);
  for (Material& m : dm) m = {c(), c(), c()};
  const double dk0 = u(rng);
  auto cot = numerics::memory::zeros(t.rows(), t.cols());
  for (std::size_t k = 0; k < cot->size(); ++k) cot->data()[k] = c();
  auto dt = r.pushforward(dkz, dr, dm, dk0);
  auto g = r.pullback(*cot);
  ASSERT_TRUE(dt.ok() && g.ok());
  double lhs = 0.0, magnitude = 0.0;
  for (std::size_t k = 0; k < dt->size(); ++k) {
    // The left side is Re <cot, dT> over all entries, with the conjugate on the cotangent. The
    // right side pairs the gradient with the tangents the same way: real parts by plain products,
    // complex parts through Re(conj(g) dm).
    lhs += (numerics::conj(cot->data()[k]) * dt->data()[k]).re;
    // The sum of |cot| |dT| bounds every term, so the 1e-12 tolerance scales with the products
    // rather than with a sum that may cancel.
    magnitude += numerics::abs(cot->data()[k]) * numerics::abs(dt->data()[k]);
  }
  double rhs = g->k0 * dk0;
  for (std::size_t i = 0; i < kzs.size(); ++i) rhs += g->kzs[i] * dkz[i];
  for (std::size_t i = 0; i < 2; ++i) rhs += g->layers.radii[i] * dr[i];
  for (std::size_t i = 0; i < 3; ++i)
    rhs += (numerics::conj(g->layers.epsilon[i]) * dm[i].epsilon + numerics::conj(g->layers.mu[i]) * dm[i].mu +
            numerics::conj(g->layers.kappa[i]) * dm[i].kappa)
               .re;
  EXPECT_LE(std::fabs(lhs - rhs), 1e-12 * magnitude);

  // A zero cotangent gives zeros.
  auto zero = numerics::memory::zeros(t.rows(), t.cols());
  // A zero cotangent must give every gradient part exactly zero.
  auto gz = r.pullback(*zero);
  ASSERT_TRUE(gz.ok());
  for (double x : gz->kzs) EXPECT_EQ(x, 0.0);
  EXPECT_EQ(gz->k0, 0.0);
  for (const Complex& z : gz->layers.mu) EXPECT_TRUE(numerics::is_zero(z));
}

TEST(CylinderTMatrix, RejectBadTangentsAndCotangents) {
  const Scatterer s = layered();
  const std::vector<double> kzs{0.0, 0.5};
  auto [t, r] = build(kzs, 1, s);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Layer tangents are checked before wavenumber tangents. The first case has a wrong radius count
  // and a NaN kz; the third has a NaN mu and a NaN k0. Both report the layer text.
  const char* layers = "layer tangents must be finite and match the recorded inputs";
  const char* waves = "wavenumber tangents must be finite and match the recorded inputs";
  std::vector<Material> nan_mats(3);
  nan_mats[2].mu = Complex(nan);
  struct Case {
    const char* what;
    std::vector<double> dkz, dr;
    std::vector<Material> dm;
    double dk0;
    const char* text;
  };
  const std::vector<Material> mats(3);
  // An infinite k0 tangent gives the wavenumber text, so the k0 tangent is checked together with
  // the kz tangents.
  const Case cases[] = {
      {"radius count, kz NaN", {nan, 0.0}, {0.0}, mats, 0.0, layers},
      {"material count", {0.0, 0.0}, {0.0, 0.0}, std::vector<Material>(2), 0.0, layers},
      {"NaN mu, k0 NaN", {0.0, 0.0}, {0.0, 0.0}, nan_mats, nan, layers},
      {"kz count", {0.0}, {0.0, 0.0}, mats, 0.0, waves},
      {"kz NaN", {0.0, nan}, {0.0, 0.0}, mats, 0.0, waves},
      {"k0 infinite", {0.0, 0.0}, {0.0, 0.0}, mats, std::numeric_limits<double>::infinity(), waves},
  };
  for (const Case& c : cases) {
    auto dt = r.pushforward(c.dkz, c.dr, c.dm, c.dk0);
    ASSERT_FALSE(dt.ok()) << c.what;
    EXPECT_EQ(dt.error().message(), c.text) << c.what;
  }
  // Three cotangents must be rejected: one two rows and two columns short, one with a NaN at (0,
  // last) off every block, and one with an infinity at (3, 2) inside block 1. The off-block case
  // shows that every entry is checked.
  auto small = numerics::memory::zeros(t.rows() - 2, t.cols() - 2);
  auto off = numerics::memory::zeros(t.rows(), t.cols());
  (*off)(0, t.cols() - 1) = Complex(0.0, nan);
  auto on = numerics::memory::zeros(t.rows(), t.cols());
  (*on)(3, 2) = Complex(std::numeric_limits<double>::infinity());
  for (const Matrix* m : {&*small, &*off, &*on}) {
    auto g = r.pullback(*m);
    ASSERT_FALSE(g.ok());
    EXPECT_EQ(g.error().message(), "invalid cylinder T-matrix cotangent");
  }
}

// Writes v as eight little-endian bytes starting at byte at, overwriting what is there.
void put_u64(Bytes& b, std::size_t at, std::uint64_t v) {
  for (std::size_t k = 0; k < 8; ++k) b[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
}

TEST(CylinderState, RoundTripsAreByteIdentical) {
  const Scatterer s = layered();
  const std::vector<double> zero{0.0};
  auto [t, r] = build(zero, 1, s);
  auto state = r.save_state();
  ASSERT_TRUE(state.ok());
  // 24 header bytes, plus for each of the three blocks 121 bytes and 1304 bytes per layer: 24 + 3
  // (121 + 2608) = 8211.
  ASSERT_EQ(state->size(), 24u + 3u * (121u + 1304u * 2u));
  EXPECT_EQ(*CylinderResidual::state_size(1, 1, 2), state->size());
  // With one layer instead of two: 24 + 3 (121 + 1304) = 4299.
  EXPECT_EQ(*CylinderResidual::state_size(1, 1, 1), 4299u);
  auto restored = CylinderResidual::from_state(*state);
  ASSERT_TRUE(restored.ok());
  // The restore makes one record per block: block b points to record b, and mirrored block 0 gets
  // its own copy of the record it shared with block 2.
  EXPECT_EQ(restored->records.size(), 3u);
  for (std::size_t b = 0; b < 3; ++b) {
    EXPECT_EQ(restored->blocks[b].record, b);
    EXPECT_EQ(restored->blocks[b].mirrored, r.blocks[b].mirrored);
    EXPECT_TRUE(restored->records[b] == r.records[r.blocks[b].record]);
  }
  auto again = restored->save_state();
  ASSERT_TRUE(again.ok());
  // Saving the restored residual gives the same bytes, so the state holds one record per block
  // whether or not the blocks share one.
  EXPECT_EQ(*again, *state);
  // Derivatives survive the restore bit for bit.
  auto cot = numerics::memory::zeros(6, 6);
  for (std::size_t k = 0; k < 36; ++k) cot->data()[k] = Complex(0.1 * k, -0.05 * k);
  auto ga = r.pullback(*cot);
  auto gb = restored->pullback(*cot);
  ASSERT_TRUE(ga.ok() && gb.ok());
  EXPECT_EQ(std::bit_cast<std::uint64_t>(ga->kzs[0]), std::bit_cast<std::uint64_t>(gb->kzs[0]));
  EXPECT_EQ(std::memcmp(ga->layers.kappa.data(), gb->layers.kappa.data(), 3 * sizeof(Complex)), 0);

  // One layer, [0.0], mmax 1: 4299 bytes.
  const Scatterer one{{1.0}, {s.materials[0], s.materials[2]}, 1.0};
  auto [t1, r1] = build(zero, 1, one);
  auto s1 = r1.save_state();
  ASSERT_TRUE(s1.ok());
  EXPECT_EQ(s1->size(), 4299u);
}

TEST(CylinderState, RejectMalformedStates) {
  const Scatterer one{{1.0}, {layered().materials[0], layered().materials[2]}, 1.0};
  const std::vector<double> zero{0.0};
  auto [t, r] = build(zero, 1, one);
  const Bytes good = *r.save_state();
  ASSERT_EQ(good.size(), 4299u);
  // Bytes per block with one layer. Block b starts at 24 + b * block, right after the 24-byte
  // header.
  const std::size_t block = 121 + 1304;
  struct Case {
    const char* what;
    Bytes state;
    const char* text;
  };
  std::vector<Case> cases = {
      {"23 bytes", Bytes(23, 0), native_text},
      {"one byte more", good, native_text},
      {"one byte less", Bytes(good.begin(), good.end() - 1), native_text},
      {"n_kz = 0", good, native_text},
      {"l = 0", good, native_text},
      {"even blocks per kz", good, native_text},
      {"l not a multiple", good, native_text},
      {"layers = 0", good, cyl_text},
      {"kz index out of range", good, native_text},
      {"flag 2", good, native_text},
      {"body with two layers", good, native_text},
      {"body order 257", good, cyl_text},
  };
  // Offsets used below: the header words are n_kz at 0, the layer count at 8 and the block count l
  // at 16. Block 0 starts with its kz index word at 24, then a flag byte at 32 that rejects 2,
  // then its body at 33.
  cases[1].state.push_back(0);
  put_u64(cases[3].state, 0, 0);
  put_u64(cases[4].state, 16, 0);
  // With n_kz = 1, l = 2 gives an even number of blocks per kz. Setting n_kz = 2 with l = 3 leaves
  // l not a multiple of n_kz.
  put_u64(cases[5].state, 16, 2);
  put_u64(cases[6].state, 0, 2);
  put_u64(cases[7].state, 8, 0);
  // Block 1's kz index becomes 1, which is past the single kz.
  put_u64(cases[8].state, 24 + block, 1);
  cases[9].state[32] = 2;
  // Block 0's body claims two layers against the header's one. Block 1's body gets order 257 in
  // its second word, which is rejected with cyl_text.
  put_u64(cases[10].state, 33, 2);
  put_u64(cases[11].state, 33 + block + 8, 257);
  for (const Case& c : cases) {
    auto r2 = CylinderResidual::from_state(c.state);
    ASSERT_FALSE(r2.ok()) << c.what;
    EXPECT_EQ(r2.error().kind(), ErrorKind::Invalid) << c.what;
    EXPECT_EQ(r2.error().message(), c.text) << c.what;
  }
  // state_size: the block count, then the layers, then the total.
  struct SizeCase {
    std::uint64_t kz_count, mmax, layers;
    const char* text;
  };
  // A case with kz_count near 2^64 and one layer fails on the block count before the layers are
  // checked. 2^62 layers fail in the layer part with cyl_text. 2^40 kz values of 257 blocks each
  // with 2^20 layers pass both checks but overflow the total.
  const SizeCase sizes[] = {
      {0, 1, 0, native_text},
      {1, 129, 0, native_text},
      {~std::uint64_t{0}, 1, 1, native_text},
      {1, 1, 0, cyl_text},
      {1, 1, std::uint64_t{1} << 62, cyl_text},
      {std::uint64_t{1} << 40, 128, std::uint64_t{1} << 20, native_text},
  };
  for (const SizeCase& c : sizes) {
    auto size = CylinderResidual::state_size(c.kz_count, c.mmax, c.layers);
    ASSERT_FALSE(size.ok());
    EXPECT_EQ(size.error().message(), c.text) << c.kz_count << " " << c.mmax << " " << c.layers;
  }
}

// Mutated states of one and two blocks keep the properties of the fuzz target.
TEST(CylinderState, MutatedStatesHoldTheFuzzProperties) {
  const Scatterer one{{1.0}, {layered().materials[0], layered().materials[2]}, 1.0};
  const std::vector<double> zero{0.0}, pair{-0.4, 0.4};
  // mmax 0 gives one block for kz = 0, and two blocks for ±0.4 with the first mirrored. Both seeds
  // must pass before any mutation.
  std::vector<Bytes> seeds{*build(zero, 0, one).second.save_state(), *build(pair, 0, one).second.save_state()};
  // exercise::run returns nullptr when the properties hold and a failure text otherwise.
  for (const Bytes& seed : seeds) ASSERT_EQ(exercise::run(seed), nullptr);
  std::mt19937_64 rng(20261266);
  int accepted = 0;
  for (int i = 0; i < 1000; ++i) {
    Bytes input = seeds[static_cast<std::size_t>(i) % seeds.size()];
    // Each iteration applies one of four kinds of mutation, and the seeds alternate between the
    // two states.
    switch (rng() % 4) {
      case 0:  // a header or block word
        // Sets one of the first six words, at offsets 0 to 40, to a value from 0 to 3. These cover
        // the header, block 0's kz index, and the words over its flag and body start.
        put_u64(input, 8 * (rng() % 6), rng() % 4);
        break;
      case 1:  // a flag byte
        input[32] = static_cast<std::uint8_t>(rng() % 3);
        break;
      case 2:
        // Truncates the state to a random shorter length, possibly zero.
        input.resize(rng() % input.size());
        break;
      default:  // any byte, values included
        // Flips one bit of one byte anywhere in the state.
        input[rng() % input.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        break;
    }
    const char* failure = exercise::run(input);
    ASSERT_EQ(failure, nullptr) << failure << " at iteration " << i;
    accepted += CylinderResidual::from_state(input).ok();
  }
  // More than 100 accepted inputs out of 1000 show that the properties were also checked on states
  // that decode, not only on rejected ones.
  EXPECT_GT(accepted, 100);
}

}  // namespace
}  // namespace quorix_core::tmatrix::cylinder
