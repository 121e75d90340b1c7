// Iterative-cluster fixtures: sphere sets beside the dense fixture's, a
// cluster built from them, and options in one call.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "cluster/iterative/cluster.hpp"
#include "cluster/sphere_cluster_test_util.hpp"

namespace quorix_core::cluster::iterative::testing {

using spheres::testing::Spheres;

// With the defaults, there is no absolute tolerance, the restart length is 30 and there are at
// most 300 iterations. Only rtol must be given.
inline GmresOptions options(double rtol, double atol = 0.0, std::uint64_t restart = 30,
                            std::uint64_t max_iterations = 300) {
  GmresOptions o;
  o.rtol = rtol;
  o.atol = atol;
  o.restart = restart;
  o.max_iterations = max_iterations;
  return o;
}

// The fields are filled in declaration order: lmax, k0, radii, epsilon and positions. Here k0 is
// 1.3.
inline Spheres two_spheres(std::uint32_t lmax) {
  return Spheres{lmax, 1.3, {0.5, 0.4}, {{2.25, 0.1}, {3.0, 0.02}}, {Position{0.0, 0.0, 0.0}, Position{0.7, 0.5, 0.6}}};
}

// Five spheres of different radii and permittivities, with k0 = 1.0.
inline Spheres five_spheres(std::uint32_t lmax) {
  return Spheres{lmax,
                 1.0,
                 {0.5, 0.35, 0.6, 0.45, 0.3},
                 {{2.4, 0.3}, {3.1, 0.05}, {1.8, 0.6}, {2.25, 0.01}, {4.0, 0.2}},
                 {Position{0.1, -0.2, 0.3}, Position{1.4, 0.5, -0.2}, Position{-0.6, 1.2, 1.1},
                  Position{0.9, 1.6, 0.8}, Position{-1.0, -0.4, -0.5}}};
}

// A cubic grid of equal spheres, spacing 2.5 radii.
inline Spheres grid(std::uint32_t lmax, std::size_t count) {
  // Starts with k0 1.0 and empty lists. The loop then appends one sphere per index j.
  Spheres s{lmax, 1.0, {}, {}, {}};
  for (std::size_t j = 0; j < count; ++j) {
    s.radii.push_back(0.4);
    // The imaginary part of epsilon cycles through 0, 0.01 and 0.02 with j.
    s.epsilon.push_back({2.25, 0.01 * double(j % 3)});
    // Places sphere j at (j % 5, (j / 5) % 5, j / 25), so rows of five fill a five by five layer
    // before z rises. For example, j = 27 sits at (2, 0, 1).
    s.positions.push_back(Position{double(j % 5), double((j / 5) % 5), double(j / 25)});
  }
  return s;
}

// When creation fails, the error text is attached to the failed expectation.
inline SharedCluster cluster(const Spheres& s) {
  auto c = IterativeSphereCluster::create(s.lmax, s.radii, s.epsilon, s.positions, s.k0);
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().text());
  // Gives nullptr on failure, so a caller must stop before using the cluster.
  return c.ok() ? *c : nullptr;
}

}  // namespace quorix_core::cluster::iterative::testing
