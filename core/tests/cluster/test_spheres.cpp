// Sphere clusters: one sphere against the classical Mie series (mpmath
// table), the cluster three ways (record, factor, particle cluster), sphere
// swaps, far-apart spheres, energy conservation of a lossless cluster moved
// to one centre, the coupling fill and the check texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "cluster/interaction/factor.hpp"
#include "cluster/particles.hpp"
#include "cluster/spheres.hpp"
#include "linalg/products.hpp"
#include "sphere_cluster_test_util.hpp"
#include "sw/expansion.hpp"
#include "sw/modes.hpp"
#include "threads/support.hpp"

namespace quorix_core::cluster::spheres {
namespace {

using namespace testing;
using linalg::testing::identity;

// Tests sphere clusters described by lmax, k0, radii, permittivities and positions through the
// Spheres helper, whose record() and x() give the interacting matrix. A lone sphere is compared
// with tmatrix::sphere::sphere and with a precomputed table of Mie coefficients (k0, radius,
// permittivity, degree l, coefficients a and b per row). The cluster is built three ways (the
// record, sphere_cluster_factor recorded on an identity illumination, and particle_cluster given
// each sphere's T-matrix) and the results compared. Further tests check block permutation under
// sphere swaps, decay of coupling with distance, unitarity of a lossless cluster translated to one
// centre, coupling_matrix fill order, error choice and overflow, reuse of dirty memory, and input
// validation texts.
struct MieCase {
  double k0;
  double radius;
  Complex epsilon;
  std::uint32_t l;
  Complex a;
  Complex b;
};

const MieCase mie_table[] = {
#include "data/sphere_mie_table.inc"
};

// The spherical basis of a cluster: the default modes of degrees 1..lmax at
// every position, position-major.
basis::SwBasis cluster_basis(std::uint32_t lmax, const std::vector<Position>& positions) {
  // Block order matches the position-major order the cluster records use, so particle_cluster's
  // result can be compared entry by entry.
  basis::SwBasis out;
  const auto modes = *sw::modes(lmax);
  for (std::size_t j = 0; j < positions.size(); ++j) {
    for (sw::Mode mode : modes) {
      mode.index = j;
      out.modes.push_back(mode);
    }
  }
  out.positions = positions;
  return out;
}

TEST(SphereCluster, OneSphereIsTheSphereTMatrixAndTheMieSeries) {
  for (const MieCase& c : mie_table) {
    // Only the l = 1 row of each sphere drives the outer loop, so each sphere is built once; the
    // inner loop then visits every degree of that sphere.
    if (c.l != 1) continue;
    for (const Position& at : {Position{0.0, 0.0, 0.0}, Position{3.0, -2.0, 5.5}}) {
      const Spheres one{4, c.k0, {c.radius}, {c.epsilon}, {at}};
      auto record = one.record();
      ASSERT_TRUE(record.ok()) << record.error().text();
      // A lone sphere has no coupling, and its matrix does not depend on where it sits.
      EXPECT_EQ(max_abs(record->interaction().factor().coupling()), 0.0);

      // The sphere's material with c.epsilon, then the embedding medium with unit values, as
      // sphere() is given them below.
      const coeffs::material::Material materials[] = {{c.epsilon, {1.0, 0.0}, {0.0, 0.0}},
                                                      {{1.0, 0.0}, {1.0, 0.0}, {0.0, 0.0}}};
      auto sphere = tmatrix::sphere::sphere(4, c.k0, std::vector<double>{c.radius}, materials);
      ASSERT_TRUE(sphere.ok());
      const Matrix& x = record->interaction().interacting();
      EXPECT_LE(max_difference(x, sphere->first), 1e-15 * max_abs(sphere->first));

      // (l, m) block b: polarization 1 at 2b, 0 at 2b + 1.
      for (const MieCase& row : mie_table) {
        if (row.k0 != c.k0 || row.radius != c.radius || !(row.epsilon == c.epsilon)) continue;
        const std::uint32_t l = row.l;
        for (std::int32_t m = -static_cast<std::int32_t>(l); m <= static_cast<std::int32_t>(l); ++m) {
          // Block index of (l, m) among degrees from 1: l = 1, m = -1 gives 0; l = 1, m = 1 gives
          // 2; l = 2, m = -2 gives 3.
          const std::size_t b = std::size_t(l) * l - 1 + l + m;
          const Complex t00 = x(2 * b + 1, 2 * b + 1);
          const Complex t01 = x(2 * b + 1, 2 * b);
          // The two helicity entries combine into the Mie coefficients: t00 + t01 = -a and t00 -
          // t01 = -b.
          EXPECT_LE(numerics::abs(t00 + t01 + row.a), 1e-12 * numerics::abs(row.a)) << "l " << l << " m " << m;
          EXPECT_LE(numerics::abs(t00 - t01 + row.b), 1e-12 * numerics::abs(row.b)) << "l " << l << " m " << m;
        }
      }
    }
  }
}

TEST(SphereCluster, RecordFactorAndParticleClusterAgree) {
  const Spheres two{3, 1.2, {0.5, 0.7}, {{2.5, 0.1}, {4.0, 0.0}}, {Position{0.2, 0.1, -0.4}, Position{0.9, -0.8, 1.0}}};
  const Matrix x = two.x();
  const double scale = max_abs(x);

  auto factor = sphere_cluster_factor(two.lmax, two.k0, two.radii, two.epsilon, two.positions);
  ASSERT_TRUE(factor.ok());
  auto shared = interaction::InteractionFactor::share(std::move(*factor));
  ASSERT_TRUE(shared.ok());
  // Recording the shared factor with an identity illumination makes the scattered field equal to
  // the interacting matrix itself.
  auto illuminated = interaction::InteractionFactor::record(*shared, identity(two.n()));
  ASSERT_TRUE(illuminated.ok());
  EXPECT_LE(max_difference(illuminated->scattered(), x), 1e-12 * scale);

  // Equal real wavenumbers with helicity true, the same medium the sphere records use.
  const Complex materials_k0{two.k0, 0.0};
  std::vector<Matrix> blocks;
  for (std::size_t i = 0; i < 2; ++i) {
    const coeffs::material::Material materials[] = {{two.epsilon[i], {1.0, 0.0}, {0.0, 0.0}},
                                                    {{1.0, 0.0}, {1.0, 0.0}, {0.0, 0.0}}};
    auto sphere = tmatrix::sphere::sphere(two.lmax, two.k0, std::vector<double>{two.radii[i]}, materials);
    ASSERT_TRUE(sphere.ok());
    blocks.push_back(std::move(sphere->first));
  }
  auto particles = particles::particle_cluster(std::move(blocks), cluster_basis(two.lmax, two.positions),
                                               {materials_k0, materials_k0}, true);
  ASSERT_TRUE(particles.ok()) << particles.error().text();
  EXPECT_LE(max_difference(particles->interaction().interacting(), x), 1e-12 * scale);
}

TEST(SphereCluster, SwappingSpheresPermutesTheBlocks) {
  const Spheres forward = three_spheres(2);
  Spheres swapped = forward;
  // Spheres 0 and 2 trade places in the list.
  std::swap(swapped.radii[0], swapped.radii[2]);
  std::swap(swapped.epsilon[0], swapped.epsilon[2]);
  std::swap(swapped.positions[0], swapped.positions[2]);
  const Matrix x = forward.x();
  const Matrix y = swapped.x();
  const std::size_t t = forward.t();
  // Block (i, j) of the swapped cluster must equal block (order[i], order[j]) of the original; t
  // is the mode count per sphere.
  const std::size_t order[] = {2, 1, 0};
  double worst = 0.0;
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j) {
      worst = std::max(worst, max_difference(block(y, i * t, j * t, t, t),
                                             block(x, order[i] * t, order[j] * t, t, t)));
    }
  }
  EXPECT_LE(worst, 1e-13 * max_abs(x));
}

TEST(SphereCluster, FarApartSpheresDecoupleAsTheDistanceGrows) {
  // Equal spheres on the z axis at k0 d = 1e2, 1e3, 1e4: X_00 - T falls as
  // d^-2 (two scatterings), X_01 as d^-1 (one).
  const double k0 = 1.0;
  const coeffs::material::Material materials[] = {{{2.25, 0.1}, {1.0, 0.0}, {0.0, 0.0}},
                                                  {{1.0, 0.0}, {1.0, 0.0}, {0.0, 0.0}}};
  auto single = tmatrix::sphere::sphere(2, k0, std::vector<double>{0.6}, materials);
  ASSERT_TRUE(single.ok());
  std::vector<double> diagonal, off_diagonal;
  for (double d : {1e2, 1e3, 1e4}) {
    const Spheres pair{2, k0, {0.6, 0.6}, {{2.25, 0.1}, {2.25, 0.1}}, {Position{0, 0, 0}, Position{0, 0, d}}};
    const Matrix x = pair.x();
    const std::size_t t = pair.t();
    // How far sphere 0's diagonal block strays from the lone-sphere T-matrix.
    diagonal.push_back(max_difference(block(x, 0, 0, t, t), single->first));
    off_diagonal.push_back(max_abs(block(x, 0, t, t, t)));
  }
  for (std::size_t s = 0; s + 1 < diagonal.size(); ++s) {
    // d grows tenfold per step, so a d^-2 decay gives a ratio near 100 and a d^-1 decay one near
    // 10.
    EXPECT_NEAR(diagonal[s] / diagonal[s + 1], 100.0, 10.0) << s;
    EXPECT_NEAR(off_diagonal[s] / off_diagonal[s + 1], 10.0, 1.0) << s;
  }
}

// The largest entry of U^H U - I for U = I + 2 T_O, T_O the cluster moved to
// the origin with centre degrees up to `centre`.
double unitarity_defect(const Spheres& spheres, std::uint32_t centre) {
  const Matrix x = spheres.x();
  const basis::SwBasis around = cluster_basis(spheres.lmax, spheres.positions);
  const basis::SwBasis origin = cluster_basis(centre, {Position{0.0, 0.0, 0.0}});
  const basis::Wavenumbers ks{Complex{spheres.k0, 0.0}, Complex{spheres.k0, 0.0}};
  // Regular translations: incident waves to the spheres, scattered waves back.
  auto in = sw::expansion::expansion(around, origin, ks, true, false);
  auto out = sw::expansion::expansion(origin, around, ks, true, false);
  EXPECT_TRUE(in.ok() && out.ok());
  // T_O = out * X * in: the sphere-centred cluster seen about the origin, square with the origin
  // basis size.
  auto xr = linalg::product_views(view(x), view(in->value));
  auto t_origin = linalg::product_views(view(out->value), view(*xr));
  Matrix u = std::move(*t_origin);
  // U = I + 2 T_O.
  for (std::size_t e = 0; e < u.size(); ++e) u.data()[e] = u.data()[e] * 2.0;
  for (std::size_t i = 0; i < u.rows(); ++i) u(i, i) += Complex{1.0, 0.0};
  // U^H U through a transposed view with the left factor conjugated.
  auto uhu = linalg::product_views(view(u).transposed(), view(u), linalg::Conjugation::Left);
  for (std::size_t i = 0; i < uhu->rows(); ++i) (*uhu)(i, i) -= Complex{1.0, 0.0};
  return max_abs(*uhu);
}

TEST(SphereCluster, LosslessClusterConservesEnergyAboutOneCentre) {
  for (std::uint32_t lmax : {1u, 2u, 3u}) {
    // Real permittivities make the spheres lossless, so U should be unitary once the centre
    // degrees are high enough.
    const Spheres pair{lmax, 1.0, {0.8, 0.8}, {{2.25, 0.0}, {4.0, 0.0}}, {Position{0, 0, -1}, Position{0, 0, 1}}};
    // Centre degree 14 is taken as enough to capture all the scattered power.
    EXPECT_LE(unitarity_defect(pair, 14), 1e-10) << "lmax " << lmax;
    // Centre degrees cut short lose part of the scattered power.
    double previous = std::numeric_limits<double>::infinity();
    for (std::uint32_t centre : {1u, 3u, 5u}) {
      const double defect = unitarity_defect(pair, centre);
      EXPECT_LT(defect, previous) << "lmax " << lmax << " centre " << centre;
      previous = defect;
    }
    // Even centre degree 5 still falls short of the converged defect.
    EXPECT_GT(previous, 1e-10);
  }
}

TEST(SphereCluster, CouplingFillReportsTheLowestFailingSourceAndChecksItsSize) {
  // Six spheres: each source's destinations are cut into pieces, so the
  // failures of source 1 from destination 4 on and of every later source fall
  // in several chunks; the lowest (source, then destination) is reported.
  for (std::size_t threads : {1u, 4u}) {
    // The same failure must be reported with one worker and with four.
    quorix_core::testing::ScopedRequest request(threads);
    // Six spheres, 2 x 2 blocks; the callback gets destination i and source j, and fails for every
    // source from 2 on and for source 1 at destinations 4 and 5.
    auto c = coupling_matrix(6, 2, [](std::size_t i, std::size_t j, std::span<Complex> out) -> Status {
      if (j >= 2 || (j == 1 && i >= 4)) {
        return Error::invalid("source " + std::to_string(j) + " destination " + std::to_string(i));
      }
      std::fill(out.begin(), out.end(), Complex{double(i), double(j)});
      return {};
    });
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().message(), "source 1 destination 4");
  }
  auto filled = coupling_matrix(3, 2, [](std::size_t i, std::size_t j, std::span<Complex> out) -> Status {
    // Four entries fill a 2 x 2 block column-major: out[0] at (2i, 2j), out[1] at (2i + 1, 2j),
    // out[2] at (2i, 2j + 1), out[3] at (2i + 1, 2j + 1).
    const Complex block[] = {{double(i), double(j)}, {1, 0}, {2, 0}, {3, 0}};
    std::copy(std::begin(block), std::end(block), out.begin());
    return {};
  });
  ASSERT_TRUE(filled.ok());
  // Block (i, j) column-major at rows 2i, columns 2j; diagonal blocks zero.
  EXPECT_TRUE((*filled)(2 * 2, 2 * 1) == (Complex{2.0, 1.0}));
  EXPECT_TRUE((*filled)(2 * 1 + 1, 2 * 0 + 1) == (Complex{3.0, 0.0}));
  EXPECT_TRUE((*filled)(2 * 1, 2 * 1) == (Complex{0.0, 0.0}));

  // (max / 2) * 4 overflows; the size check must fire before the callback, whose singular error
  // would carry another text.
  auto huge = coupling_matrix(std::numeric_limits<std::size_t>::max() / 2, 4,
                              [](std::size_t, std::size_t, std::span<Complex>) -> Status { return Error::singular(); });
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().message(), "cluster is too large");
}

TEST(SphereCluster, RecycledMemoryNeverReachesTheResult) {
  // Six spheres at lmax 4 (n = 288): the coupling, I - T C and the right-hand
  // sides are n x n blocks that the allocator recycles without clearing. With
  // blocks of NaN waiting to be reused, the cluster comes out bitwise as
  // before and the coupling's diagonal blocks are zeros.
  Spheres spheres{4, 1.0, {}, {}, {}};
  for (std::size_t s = 0; s < 6; ++s) {
    spheres.radii.push_back(0.3 + 0.02 * double(s));
    spheres.epsilon.push_back({2.0 + 0.1 * double(s), 0.1});
    // A 3 x 2 grid with unit spacing and radii at most 0.4 keeps every pair of spheres apart.
    spheres.positions.push_back({double(s % 3), double(s / 3), 0.1 * double(s)});
  }
  const std::size_t n = spheres.n(), t = spheres.t();
  const Matrix fresh = spheres.x();
  {
    std::vector<Matrix> dirty;
    for (int k = 0; k < 4; ++k) {
      auto m = numerics::memory::uninitialized(n, n);
      ASSERT_TRUE(m.ok());
      std::fill(m->data(), m->data() + m->size(), Complex{NAN, NAN});
      dirty.push_back(std::move(*m));
    }
  }
  EXPECT_TRUE(linalg::testing::bitwise_equal(spheres.x(), fresh));

  {
    std::vector<Matrix> dirty;
    for (int k = 0; k < 2; ++k) {
      auto m = numerics::memory::uninitialized(n, n);
      ASSERT_TRUE(m.ok());
      std::fill(m->data(), m->data() + m->size(), Complex{NAN, NAN});
      dirty.push_back(std::move(*m));
    }
  }
  // Every callback fills with ones, so any nonzero diagonal block would come from reused memory.
  auto c = coupling_matrix(6, t, [&](std::size_t, std::size_t, std::span<Complex> out) -> Status {
    std::fill(out.begin(), out.end(), Complex{1.0, 0.0});
    return {};
  });
  ASSERT_TRUE(c.ok());
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t i = 0; i < n; ++i) {
      // Rows i and columns j in the same sphere (i / t == j / t) must read zero.
      const Complex expected = i / t == j / t ? Complex{0.0, 0.0} : Complex{1.0, 0.0};
      ASSERT_TRUE((*c)(i, j) == expected) << i << " " << j;
    }
  }
}

TEST(SphereCluster, InvalidInputsGiveTheirTexts) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Spheres good{1, 1.0, {1.0, 1.0}, {{2.0, 0.0}, {2.0, 0.0}}, {Position{0, 0, 0}, Position{0, 0, 2.5}}};
  struct Case {
    const char* name;
    Spheres spheres;
    const char* text;  // nullptr: accepted
  };
  auto with = [&](auto change) {
    Spheres s = good;
    change(s);
    return s;
  };
  // Two unit spheres 2.5 apart: a distance of exactly 2.0 touches and is rejected, while the next
  // double above it is accepted.
  const Case cases[] = {
      {"k0 zero", with([](Spheres& s) { s.k0 = 0.0; }), inputs_text},
      {"k0 infinite", with([](Spheres& s) { s.k0 = std::numeric_limits<double>::infinity(); }), inputs_text},
      {"negative radius", with([](Spheres& s) { s.radii[1] = -1.0; }), inputs_text},
      {"NaN permittivity", with([&](Spheres& s) { s.epsilon[0] = {2.0, nan}; }), inputs_text},
      {"three radii, two positions", with([](Spheres& s) { s.radii.push_back(0.5); s.epsilon.push_back({2, 0}); }),
       inputs_text},
      {"no spheres", with([](Spheres& s) { s.radii.clear(); s.epsilon.clear(); s.positions.clear(); }), inputs_text},
      {"NaN position", with([&](Spheres& s) { s.positions[1][0] = nan; }), inputs_text},
      {"touching", with([](Spheres& s) { s.positions[1] = {0, 0, 2.0}; }), separation_text},
      {"overlapping", with([](Spheres& s) { s.positions[1] = {0.3, 1.0, 0.2}; }), separation_text},
      {"distance overflows", with([](Spheres& s) { s.positions = {Position{1e308, 0, 0}, Position{-1e308, 0, 0}}; }),
       separation_text},
      {"just apart", with([](Spheres& s) { s.positions[1] = {0, 0, std::nextafter(2.0, 3.0)}; }), nullptr},
      {"lmax 0", with([](Spheres& s) { s.lmax = 0; }), "require 1 <= lmax <= 128"},
      {"lmax 129", with([](Spheres& s) { s.lmax = 129; }), "require 1 <= lmax <= 128"},
  };
  // Both the record path and the factor path must accept the same inputs and reject the rest with
  // the same text.
  for (const Case& c : cases) {
    const Spheres& s = c.spheres;
    auto record = s.record();
    auto factor = sphere_cluster_factor(s.lmax, s.k0, s.radii, s.epsilon, s.positions);
    if (c.text == nullptr) {
      EXPECT_TRUE(record.ok()) << c.name;
      EXPECT_TRUE(factor.ok()) << c.name;
      continue;
    }
    ASSERT_FALSE(record.ok()) << c.name;
    EXPECT_EQ(record.error().message(), c.text) << c.name;
    ASSERT_FALSE(factor.ok()) << c.name;
    EXPECT_EQ(factor.error().message(), c.text) << c.name;
  }
}

}  // namespace
}  // namespace quorix_core::cluster::spheres
