// The channel coefficients against vector waves built from scipy.special
// (data/gen_channel_table.py): expansion rows rebuild the unit plane wave,
// radiation rows rebuild brute-force lattice sums of outgoing waves.
#include <gtest/gtest.h>

#include <cmath>

#include "channel_test_util.hpp"
#include "data/channel_table.inc"

namespace quorix_core::channels::test {
namespace {

namespace t = channel_table;

// The expansion rows rebuild the tabulated plane wave: summing the coefficient times the tabulated
// vector wave over all modes must equal the plane wave at each of three points. This runs in both
// bases, for a propagating and an evanescent q, both polarizations and both directions.
TEST(ChannelOracle, SphereExpansionRebuildsPlaneWave) {
  const Position r0{0.1, -0.2, 0.3};
  const basis::SwBasis b = sphere_basis(14, {r0});
  const std::size_t n = b.modes.size();
  const Transverse qs[2] = {{0.5, -0.8}, {1.5, 1.2}};  // propagating, evanescent
  for (bool helicity : {true, false})
    for (std::size_t c = 0; c < 2; ++c)
      for (std::uint8_t p = 0; p < 2; ++p) {
        auto r = spherical_channels(b, {1.7, 1.7}, {qs[c]}, {p}, 0.9, helicity, false);
        ASSERT_TRUE(r.ok()) << r.error().message();
        const Matrix& a = r->first;
        for (std::uint8_t s = 0; s < 2; ++s)
          for (std::size_t pt = 0; pt < 3; ++pt) {
            Vec sum{};
            for (std::size_t k = 0; k < n; ++k) {
              const sw::Mode& mode = b.modes[k];
              // w maps (l, m) to the table's wave index, ignoring polarization. (1, -1) gives 0, l
              // = 2 starts at 3, and (2, 1) gives 3 + 3 = 6.
              const std::size_t w = mode.l * mode.l - 1 + std::size_t(mode.m + std::int32_t(mode.l));
              // polarized() combines the two tabulated wave kinds according to the mode's
              // polarization and the chosen basis. The array rows must follow the same convention.
              const Vec wave = polarized(vec(t::sphere_expansion_m, w * 3 + pt), vec(t::sphere_expansion_n, w * 3 + pt),
                                         mode.polarization, helicity);
              // The expansion rows sit in the first two blocks: s * n + k.
              sum = add(sum, scale(wave, a(s * n + k, 0)));
            }
            // The plane-wave table holds three points for each of two vectors per (case,
            // direction). For example c = 1 and s = 0 give base 12, and the second vector starts
            // at base + 3.
            const std::size_t base = ((c * 2 + s) * 2) * 3;
            const Vec target = polarized(vec(t::sphere_expansion_plane, base + 3 + pt),
                                         vec(t::sphere_expansion_plane, base + pt), p, helicity);
            for (std::size_t i = 0; i < 3; ++i)
              EXPECT_TRUE(near(sum[i], target[i], 1e-9)) << helicity << c << int(p) << int(s) << pt << i;
          }
      }
}

TEST(ChannelOracle, CylinderExpansionRebuildsPlaneWave) {
  const Position r0{0.1, -0.2, 0.3};
  // |m| runs up to 30 here, and the table index below assumes exactly that limit.
  const basis::CwBasis b = cylinder_basis(0.4, 30, {r0});
  const std::size_t n = b.modes.size();
  const double kxs[2] = {0.6, 2.0};
  for (bool helicity : {true, false})
    for (std::size_t c = 0; c < 2; ++c)
      for (std::uint8_t p = 0; p < 2; ++p) {
        auto r = cylindrical_channels(b, {1.7, 1.7}, {{0.4, kxs[c]}}, {p}, 1.3, helicity, false);
        ASSERT_TRUE(r.ok()) << r.error().message();
        const Matrix& a = r->first;
        for (std::uint8_t s = 0; s < 2; ++s)
          for (std::size_t pt = 0; pt < 3; ++pt) {
            Vec sum{};
            for (std::size_t k = 0; k < n; ++k) {
              const cw::Mode& mode = b.modes[k];
              // Shifts m from -30..30 to table rows 0..60.
              const std::size_t w = std::size_t(mode.m + 30);
              const Vec wave = polarized(vec(t::cylinder_expansion_m, w * 3 + pt),
                                         vec(t::cylinder_expansion_n, w * 3 + pt), mode.polarization, helicity);
              sum = add(sum, scale(wave, a(s * n + k, 0)));
            }
            const std::size_t base = ((c * 2 + s) * 2) * 3;
            const Vec target = polarized(vec(t::cylinder_expansion_plane, base + 3 + pt),
                                         vec(t::cylinder_expansion_plane, base + pt), p, helicity);
            for (std::size_t i = 0; i < 3; ++i)
              EXPECT_TRUE(near(sum[i], target[i], 1e-12)) << helicity << c << int(p) << int(s) << pt << i;
          }
      }
}

// The radiation rows rebuild a brute-force lattice sum. Summing the radiation coefficient times
// the tabulated plane wave over all diffraction orders and both polarizations must equal the
// tabulated field of each mode at four points.
TEST(ChannelOracle, SphereRadiationRebuildsLatticeSum) {
  const basis::SwBasis b = sphere_basis(3, {{0.1, 0.2, 0.1}});
  const std::size_t n = b.modes.size();
  // The order table stores (qx, qy) pairs, so its length is halved.
  const std::size_t orders = sizeof(t::sphere_orders) / sizeof(double) / 2;
  std::vector<Transverse> q;
  std::vector<std::uint8_t> pols;
  // The channel list holds every order twice, first with polarization 0 and then with polarization
  // 1. j % orders recovers the order below.
  for (std::uint8_t p = 0; p < 2; ++p)
    for (std::size_t o = 0; o < orders; ++o) {
      q.push_back({t::sphere_orders[2 * o], t::sphere_orders[2 * o + 1]});
      pols.push_back(p);
    }
  const Complex k{1.5, 0.5};
  for (bool helicity : {true, false}) {
    auto r = spherical_channels(b, {k, k}, q, pols, 1.1, helicity, false);
    ASSERT_TRUE(r.ok()) << r.error().message();
    const Matrix& a = r->first;
    for (std::size_t kk = 0; kk < n; ++kk) {
      const sw::Mode& mode = b.modes[kk];
      const std::size_t w = mode.l * mode.l - 1 + std::size_t(mode.m + std::int32_t(mode.l));
      for (std::size_t pt = 0; pt < 4; ++pt) {
        // Points 0 and 1 are compared with the upward radiation block and points 2 and 3 with the
        // downward one.
        const std::size_t s = pt < 2 ? 0 : 1;
        Vec sum{};
        for (std::size_t j = 0; j < q.size(); ++j) {
          const std::size_t o = j % orders;
          // For order o, the plane table holds two vectors of four points each, at (o * 2) * 4 and
          // (o * 2 + 1) * 4.
          const Vec e = polarized(vec(t::sphere_radiation_plane, (o * 2 + 1) * 4 + pt),
                                  vec(t::sphere_radiation_plane, (o * 2) * 4 + pt), pols[j], helicity);
          // Radiation rows are (2 + s) * n + kk.
          sum = add(sum, scale(e, a((2 + s) * n + kk, j)));
        }
        const Vec field = polarized(vec(t::sphere_radiation_m, w * 4 + pt), vec(t::sphere_radiation_n, w * 4 + pt),
                                    mode.polarization, helicity);
        for (std::size_t i = 0; i < 3; ++i)
          EXPECT_TRUE(near(sum[i], field[i], 1e-9)) << helicity << " mode " << kk << " point " << pt << " " << i;
      }
    }
  }
}

TEST(ChannelOracle, CylinderRadiationRebuildsLatticeSum) {
  // The basis kz, 0.3, equals the axial component of every channel below, so every mode can
  // couple.
  const basis::CwBasis b = cylinder_basis(0.3, 4, {{0.1, 0.15, 0.2}});
  const std::size_t n = b.modes.size();
  // This table holds only kx values, one per order.
  const std::size_t orders = sizeof(t::cylinder_orders) / sizeof(double);
  std::vector<Transverse> q;
  std::vector<std::uint8_t> pols;
  for (std::uint8_t p = 0; p < 2; ++p)
    for (std::size_t o = 0; o < orders; ++o) {
      q.push_back({0.3, t::cylinder_orders[o]});
      pols.push_back(p);
    }
  const Complex k{1.5, 0.5};
  for (bool helicity : {true, false}) {
    auto r = cylindrical_channels(b, {k, k}, q, pols, 1.2, helicity, false);
    ASSERT_TRUE(r.ok()) << r.error().message();
    const Matrix& a = r->first;
    for (std::size_t kk = 0; kk < n; ++kk) {
      const cw::Mode& mode = b.modes[kk];
      const std::size_t w = std::size_t(mode.m + 4);
      for (std::size_t pt = 0; pt < 4; ++pt) {
        const std::size_t s = pt < 2 ? 0 : 1;
        Vec sum{};
        for (std::size_t j = 0; j < q.size(); ++j) {
          const std::size_t o = j % orders;
          const Vec e = polarized(vec(t::cylinder_radiation_plane, (o * 2 + 1) * 4 + pt),
                                  vec(t::cylinder_radiation_plane, (o * 2) * 4 + pt), pols[j], helicity);
          sum = add(sum, scale(e, a((2 + s) * n + kk, j)));
        }
        const Vec field = polarized(vec(t::cylinder_radiation_m, w * 4 + pt),
                                    vec(t::cylinder_radiation_n, w * 4 + pt), mode.polarization, helicity);
        for (std::size_t i = 0; i < 3; ++i)
          EXPECT_TRUE(near(sum[i], field[i], 1e-9)) << helicity << " mode " << kk << " point " << pt << " " << i;
      }
    }
  }
}

// At real k and the origin a sphere channel radiates conj(expansion) / (2 A k kz).
TEST(ChannelOracle, SphereRadiationIsConjugateExpansionAtRealK) {
  const basis::SwBasis b = sphere_basis(6, {{0.0, 0.0, 0.0}});
  const std::size_t n = b.modes.size();
  const double k = 1.9, area = 0.7;
  const std::vector<Transverse> q = {{0.3, -0.5}, {-1.1, 0.2}, {0.0, 0.0}, {0.8, 1.0}};
  for (bool helicity : {true, false}) {
    auto r = spherical_channels(b, {k, k}, q, {0, 1, 1, 0}, area, helicity, false);
    ASSERT_TRUE(r.ok());
    for (std::size_t j = 0; j < q.size(); ++j) {
      const double kz = std::sqrt(k * k - q[j][0] * q[j][0] - q[j][1] * q[j][1]);
      for (std::size_t s = 0; s < 2; ++s)
        for (std::size_t kk = 0; kk < n; ++kk) {
          const Complex e = r->first(s * n + kk, j);
          const Complex expect = numerics::conj(e) * (1.0 / (2.0 * area * k * kz));
          EXPECT_TRUE(near(r->first((2 + s) * n + kk, j), expect, 1e-13)) << j << s << kk;
        }
    }
  }
}

}  // namespace
}  // namespace quorix_core::channels::test
