// Derivatives of channel arrays: central differences in every slot, the
// hold-fixed rules, the adjoint identity and thread independence.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "../threads/support.hpp"
#include "channel_test_util.hpp"

namespace quorix_core::channels::test {
namespace {

// One point of the input space with a tangent direction.
struct Inputs {
  // One entry per basis position.
  std::vector<Position> positions;
  // The two wavenumbers, one per polarization index.
  Wavenumbers ks{};
  // One transverse pair per channel.
  std::vector<Transverse> q;
  double measure = 0.0;
};

// Returns x + h t in every field. The tests call it with +h and -h to build central differences.
Inputs axpy(const Inputs& x, const Inputs& t, double h) {
  Inputs y = x;
  for (std::size_t i = 0; i < y.positions.size(); ++i)
    for (std::size_t c = 0; c < 3; ++c) y.positions[i][c] += h * t.positions[i][c];
  for (std::size_t p = 0; p < 2; ++p) y.ks[p] += t.ks[p] * h;
  for (std::size_t j = 0; j < y.q.size(); ++j)
    for (std::size_t c = 0; c < 2; ++c) y.q[j][c] += h * t.q[j][c];
  y.measure += h * t.measure;
  return y;
}

// Has the same shape as x, with every value zero. ks and measure keep their zero defaults.
Inputs zero_like(const Inputs& x) {
  Inputs t;
  t.positions.assign(x.positions.size(), Position{});
  t.q.assign(x.q.size(), Transverse{});
  return t;
}

struct Sphere {
  basis::SwBasis modes = sphere_basis(3, {});
  std::vector<std::uint8_t> pols{0, 1, 1};
  bool helicity = true;
  bool fixed_q = false;
  // Copies the mode list and replaces its positions with those of x, so one Sphere can be
  // evaluated at shifted inputs.
  Result<std::pair<Matrix, SphericalChannelsResidual>> run(const Inputs& x) const {
    basis::SwBasis b = modes;
    b.positions = x.positions;
    return spherical_channels(b, x.ks, x.q, pols, x.measure, helicity, fixed_q);
  }
};

struct Cylinder {
  basis::CwBasis modes = cylinder_basis(0.3, 3, {});
  std::vector<std::uint8_t> pols{0, 1, 0};
  bool fixed_q = false;
  Result<std::pair<Matrix, CylindricalChannelsResidual>> run(const Inputs& x) const {
    basis::CwBasis b = modes;
    b.positions = x.positions;
    return cylindrical_channels(b, x.ks, x.q, pols, x.measure, true, fixed_q);
  }
};

// Degrees 1 to 3 give (3 + 5 + 7) × 2 = 30 modes per position, 60 in all. The second half is tied
// to position 1.
Sphere sphere_case() {
  Sphere s;
  s.modes = sphere_basis(3, {{0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}});
  for (std::size_t k = s.modes.modes.size() / 2; k < s.modes.modes.size(); ++k) s.modes.modes[k].index = 1;
  return s;
}

Inputs sphere_point() {
  // The two wavenumbers differ, which only the helicity basis accepts.
  return {{{0.1, -0.2, 0.15}, {-0.3, 0.25, -0.1}}, {Complex{1.3, 0.05}, Complex{1.6, 0.02}},
          {{0.4, -0.3}, {1.2, 1.1}, {-0.2, 0.5}}, 0.8};
}

Cylinder cylinder_case() {
  Cylinder c;
  // |m| <= 3 gives 7 × 2 = 14 modes per position, 28 in all.
  c.modes = cylinder_basis(0.3, 3, {{0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}});
  for (std::size_t k = c.modes.modes.size() / 2; k < c.modes.modes.size(); ++k) c.modes.modes[k].index = 1;
  return c;
}

Inputs cylinder_point() {
  // Every q[0] is 0.3, the same as the basis kz.
  return {{{0.1, -0.2, 0.15}, {-0.3, 0.25, -0.1}}, {Complex{1.3, 0.05}, Complex{1.6, 0.02}},
          {{0.3, 0.4}, {0.3, -1.9}, {0.3, 0.1}}, 1.1};
}

// Unit directions along every slot, then one mixed random direction.
std::vector<Inputs> directions(const Inputs& x, bool with_q0) {
  std::vector<Inputs> out;
  for (std::size_t i = 0; i < x.positions.size(); ++i)
    for (std::size_t c = 0; c < 3; ++c) {
      Inputs t = zero_like(x);
      t.positions[i][c] = 1.0;
      out.push_back(t);
    }
  for (std::size_t p = 0; p < 2; ++p)
    for (Complex d : {Complex{1.0, 0.0}, Complex{0.0, 1.0}}) {
      Inputs t = zero_like(x);
      t.ks[p] = d;
      out.push_back(t);
    }
  for (std::size_t j = 0; j < x.q.size(); ++j)
    for (std::size_t c = with_q0 ? 0 : 1; c < 2; ++c) {
      Inputs t = zero_like(x);
      t.q[j][c] = 1.0;
      out.push_back(t);
    }
  Inputs t = zero_like(x);
  t.measure = 1.0;
  out.push_back(t);
  // The fixed seed makes the mixed direction the same on every run, and check_dot reuses it.
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Inputs mixed = zero_like(x);
  for (auto& r : mixed.positions)
    for (double& v : r) v = u(rng);
  for (Complex& k : mixed.ks) k = {u(rng), u(rng)};
  // q[0] stays zero when with_q0 is false, matching the unit directions.
  for (auto& q : mixed.q) q = {with_q0 ? u(rng) : 0.0, u(rng)};
  mixed.measure = u(rng);
  out.push_back(mixed);
  return out;
}

template <class Case>
void check_central_differences(const Case& c, const Inputs& x, bool with_q0) {
  // The pushforward is evaluated at x, and each entry must match (f(x + h t) - f(x - h t)) / (2h)
  // within 2e-7 relative to max(1, |fd|).
  auto base = c.run(x);
  ASSERT_TRUE(base.ok()) << base.error().message();
  const double h = 1e-6;
  for (const Inputs& t : directions(x, with_q0)) {
    auto jt = base->second.pushforward(t.positions, t.ks, t.q, t.measure);
    ASSERT_TRUE(jt.ok()) << jt.error().message();
    auto plus = c.run(axpy(x, t, h));
    auto minus = c.run(axpy(x, t, -h));
    ASSERT_TRUE(plus.ok() && minus.ok());
    for (std::size_t i = 0; i < jt->size(); ++i) {
      const Complex fd = (plus->first.data()[i] - minus->first.data()[i]) * (1.0 / (2.0 * h));
      ASSERT_TRUE(near(jt->data()[i], fd, 2e-7)) << "entry " << i;
    }
  }
}

TEST(ChannelDerivatives, SphereCentralDifferences) {
  Sphere s = sphere_case();
  check_central_differences(s, sphere_point(), true);
  s.helicity = false;
  Inputs x = sphere_point();
  // The parity basis needs equal wavenumbers, so they are made equal here.
  x.ks[1] = x.ks[0];
  // In the parity basis both wavenumbers move together.
  auto base = s.run(x);
  ASSERT_TRUE(base.ok());
  Inputs t = zero_like(x);
  // Equal wavenumber tangents keep both wavenumbers equal at x ± h t, so both runs stay valid.
  t.ks = {Complex{0.3, -0.2}, Complex{0.3, -0.2}};
  t.q[1] = {0.5, -0.25};
  t.positions[0] = {0.1, 0.2, 0.3};
  auto jt = base->second.pushforward(t.positions, t.ks, t.q, t.measure);
  auto plus = s.run(axpy(x, t, 1e-6));
  auto minus = s.run(axpy(x, t, -1e-6));
  ASSERT_TRUE(jt.ok() && plus.ok() && minus.ok());
  for (std::size_t i = 0; i < jt->size(); ++i)
    ASSERT_TRUE(near(jt->data()[i], (plus->first.data()[i] - minus->first.data()[i]) * 5e5, 2e-7)) << i;
}

TEST(ChannelDerivatives, CylinderCentralDifferences) {
  check_central_differences(cylinder_case(), cylinder_point(), false);
}

TEST(ChannelDerivatives, HoldFixedRules) {
  const Sphere s = sphere_case();
  Inputs x = sphere_point();
  // A zero q makes channel 2 normal incidence.
  x.q[2] = {0.0, 0.0};
  auto r = s.run(x);
  ASSERT_TRUE(r.ok());
  const SphericalChannelsResidual& rec = r->second;
  Inputs t = zero_like(x);
  t.measure = 0.5;
  t.ks[0] = 0.25;
  // Normal incidence: a zero q tangent needs no fixed_q, a nonzero one does.
  EXPECT_TRUE(rec.pushforward(t.positions, t.ks, t.q, t.measure).ok());
  t.q[2] = {1.0, 0.0};
  auto bad = rec.pushforward(t.positions, t.ks, t.q, t.measure);
  EXPECT_TRUE(error_is(bad.error(), ErrorKind::Invalid, normal_incidence_text));
  // Shape 4 × mode count by 3, as the pushforward returns. One nonzero entry is enough to trigger
  // the normal-incidence error.
  Matrix cot = *numerics::memory::zeros(rec.basis.modes.size() * 4, 3);
  cot(0, 0) = {1.0, -0.5};
  EXPECT_TRUE(error_is(rec.pullback(cot).error(), ErrorKind::Invalid, normal_incidence_text));
  // With fixed_q: q tangents change nothing and q cotangents are zero.
  SphericalChannelsResidual held = rec;
  held.fixed_q = true;
  auto with_q = held.pushforward(t.positions, t.ks, t.q, t.measure);
  t.q = {{0.3, 0.4}, {-1.0, 2.0}, {0.0, 0.0}};
  auto other_q = held.pushforward(t.positions, t.ks, t.q, t.measure);
  ASSERT_TRUE(with_q.ok() && other_q.ok());
  // With fixed_q the outputs must match byte for byte, not just within a tolerance.
  EXPECT_EQ(std::memcmp(with_q->data(), other_q->data(), with_q->size() * sizeof(Complex)), 0);
  for (std::size_t i = 0; i < cot.size(); ++i) cot.data()[i] = {double(i % 7) - 3.0, 0.5};
  auto g = held.pullback(cot);
  ASSERT_TRUE(g.ok());
  for (const Transverse& q : g->q) EXPECT_EQ(q, (Transverse{0.0, 0.0}));
  // An all-zero cotangent gives an all-zero gradient.
  Matrix zero = *numerics::memory::zeros(cot.rows(), cot.cols());
  auto gz = held.pullback(zero);
  ASSERT_TRUE(gz.ok());
  // Two zero positions and three zero q pairs, with zero wavenumbers and measure.
  ChannelGradient expect{std::vector<Position>(2, Position{}), std::vector<Transverse>(3, Transverse{}), {}, 0.0};
  EXPECT_EQ(*gz, expect);
}

TEST(ChannelDerivatives, CylinderAxialComponentIsLabel) {
  const Cylinder c = cylinder_case();
  const Inputs x = cylinder_point();
  auto r = c.run(x);
  ASSERT_TRUE(r.ok());
  Inputs t = zero_like(x);
  // Only q[1] and a wavenumber move at first; setting every q[0] tangent to 7 afterwards must not
  // change a byte.
  t.q = {{0.0, 0.5}, {0.0, -1.0}, {0.0, 0.25}};
  t.ks[1] = Complex{0.1, 0.2};
  auto a = r->second.pushforward(t.positions, t.ks, t.q, t.measure);
  for (auto& q : t.q) q[0] = 7.0;
  auto b = r->second.pushforward(t.positions, t.ks, t.q, t.measure);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(std::memcmp(a->data(), b->data(), a->size() * sizeof(Complex)), 0);
  Matrix cot = *numerics::memory::zeros(a->rows(), a->cols());
  for (std::size_t i = 0; i < cot.size(); ++i) cot.data()[i] = {std::sin(double(i)), std::cos(double(3 * i))};
  auto g = r->second.pullback(cot);
  ASSERT_TRUE(g.ok());
  // The axial q gradient must be exactly zero, while the other component must be nonzero.
  for (const Transverse& q : g->q) {
    EXPECT_EQ(q[0], 0.0);
    EXPECT_NE(q[1], 0.0);
  }
}

template <class Case>
void check_dot(const Case& c, const Inputs& x) {
  auto r = c.run(x);
  ASSERT_TRUE(r.ok());
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Inputs t = directions(x, true).back();
  auto jt = r->second.pushforward(t.positions, t.ks, t.q, t.measure);
  ASSERT_TRUE(jt.ok());
  Matrix cot = *numerics::memory::zeros(jt->rows(), jt->cols());
  for (std::size_t i = 0; i < cot.size(); ++i) cot.data()[i] = {u(rng), u(rng)};
  auto g = r->second.pullback(cot);
  ASSERT_TRUE(g.ok());
  double lhs = 0.0;
  for (std::size_t i = 0; i < cot.size(); ++i)
    lhs += cot.data()[i].re * jt->data()[i].re + cot.data()[i].im * jt->data()[i].im;
  double rhs = 0.0;
  for (std::size_t i = 0; i < t.positions.size(); ++i)
    for (std::size_t k = 0; k < 3; ++k) rhs += g->positions[i][k] * t.positions[i][k];
  for (std::size_t j = 0; j < t.q.size(); ++j) rhs += g->q[j][0] * t.q[j][0] + g->q[j][1] * t.q[j][1];
  for (std::size_t p = 0; p < 2; ++p) rhs += g->ks[p].re * t.ks[p].re + g->ks[p].im * t.ks[p].im;
  rhs += g->measure * t.measure;
  // The tolerance is 1e-12 relative to max(1, |lhs|), much tighter than the finite-difference
  // checks.
  EXPECT_NEAR(lhs, rhs, 1e-12 * std::max(1.0, std::fabs(lhs)));
}

TEST(ChannelDerivatives, AdjointIdentity) {
  check_dot(sphere_case(), sphere_point());
  check_dot(cylinder_case(), cylinder_point());
}

TEST(ChannelDerivatives, TangentAndCotangentTexts) {
  const Sphere s = sphere_case();
  const Inputs x = sphere_point();
  auto r = s.run(x);
  ASSERT_TRUE(r.ok());
  const SphericalChannelsResidual& rec = r->second;
  const Inputs t = zero_like(x);
  // One position where two are needed.
  std::vector<Position> short_positions(1);
  // Four q entries where three are needed.
  std::vector<Transverse> long_q(4);
  std::vector<Position> nan_positions(2);
  nan_positions[1][2] = std::nan("");
  // A wavenumber tangent with an infinite imaginary part.
  const Complex nan_k{0.0, std::numeric_limits<double>::infinity()};
  // Each of the five malformed tangents (short, long, NaN position, infinite wavenumber, NaN
  // measure) must fail with tangent_text.
  const Result<Matrix> bad[] = {
      rec.pushforward(short_positions, t.ks, t.q, 0.0), rec.pushforward(t.positions, t.ks, long_q, 0.0),
      rec.pushforward(nan_positions, t.ks, t.q, 0.0), rec.pushforward(t.positions, {nan_k, 0.0}, t.q, 0.0),
      rec.pushforward(t.positions, t.ks, t.q, std::nan(""))};
  for (const auto& b : bad) EXPECT_TRUE(error_is(b.error(), ErrorKind::Invalid, tangent_text));
  const std::size_t rows = 4 * rec.basis.modes.size();
  // Four columns where three are needed.
  Matrix wide = *numerics::memory::zeros(rows, 4);
  EXPECT_TRUE(error_is(rec.pullback(wide).error(), ErrorKind::Invalid, sphere_cotangent_text));
  Matrix nan_cot = *numerics::memory::zeros(rows, 3);
  nan_cot(rows - 1, 2) = {0.0, std::nan("")};
  EXPECT_TRUE(error_is(rec.pullback(nan_cot).error(), ErrorKind::Invalid, sphere_cotangent_text));
  auto cyl = cylinder_case().run(cylinder_point());
  ASSERT_TRUE(cyl.ok());
  // One row more than 4 × mode count.
  Matrix tall = *numerics::memory::zeros(4 * cyl->second.basis.modes.size() + 1, 3);
  EXPECT_TRUE(error_is(cyl->second.pullback(tall).error(), ErrorKind::Invalid, cylinder_cotangent_text));
}

// Compares the shapes first, then every byte, so even -0.0 and 0.0 differ.
bool same(const Matrix& a, const Matrix& b) {
  return a.rows() == b.rows() && a.cols() == b.cols() &&
         std::memcmp(a.data(), b.data(), a.size() * sizeof(Complex)) == 0;
}

TEST(ChannelDerivatives, IndependentOfThreads) {
  Sphere s = sphere_case();
  // Channel counts around 64 and at 130, with each run repeated under testing::ScopedRequest at 1
  // and then 4.
  for (std::size_t count : {63u, 64u, 65u, 130u}) {
    Inputs x = sphere_point();
    x.q.clear();
    s.pols.clear();
    for (std::size_t j = 0; j < count; ++j) {
      x.q.push_back({0.9 * std::sin(0.37 * double(j)), 0.8 * std::cos(0.53 * double(j))});
      // Polarizations alternate 0, 1, 0, ... for every channel count.
      s.pols.push_back(std::uint8_t(j % 2));
    }
    Inputs t = directions(x, true).back();
    std::vector<Matrix> values, pushed;
    std::vector<ChannelGradient> grads;
    for (std::size_t threads : {1u, 4u}) {
      testing::ScopedRequest request(threads);
      auto r = s.run(x);
      ASSERT_TRUE(r.ok());
      auto jt = r->second.pushforward(t.positions, t.ks, t.q, t.measure);
      ASSERT_TRUE(jt.ok());
      Matrix cot = *numerics::memory::zeros(jt->rows(), jt->cols());
      for (std::size_t i = 0; i < cot.size(); ++i) cot.data()[i] = {std::sin(double(i)), std::cos(0.3 * double(i))};
      auto g = r->second.pullback(cot);
      ASSERT_TRUE(g.ok());
      values.push_back(std::move(r->first));
      pushed.push_back(std::move(*jt));
      grads.push_back(std::move(*g));
    }
    EXPECT_TRUE(same(values[0], values[1])) << count;
    EXPECT_TRUE(same(pushed[0], pushed[1])) << count;
    // Two positions, from sphere_case.
    EXPECT_EQ(std::memcmp(grads[0].positions.data(), grads[1].positions.data(), 2 * sizeof(Position)), 0) << count;
    EXPECT_EQ(std::memcmp(grads[0].q.data(), grads[1].q.data(), count * sizeof(Transverse)), 0) << count;
    EXPECT_EQ(std::memcmp(&grads[0].ks, &grads[1].ks, sizeof(Wavenumbers)), 0) << count;
    EXPECT_EQ(std::memcmp(&grads[0].measure, &grads[1].measure, sizeof(double)), 0) << count;
  }
}

}  // namespace
}  // namespace quorix_core::channels::test
