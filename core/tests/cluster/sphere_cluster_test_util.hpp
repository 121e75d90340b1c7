// Sphere-cluster fixtures: the inputs of a cluster as one value, the cluster
// T-matrix of a sphere_cluster call, and a copy of any matrix block.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "cluster/spheres.hpp"
#include "linalg/linalg_test_util.hpp"

namespace quorix_core::cluster::spheres::testing {

using linalg::testing::clone;
using linalg::testing::matrix;

struct Spheres {
  std::uint32_t lmax = 1;
  double k0 = 1.0;
  std::vector<double> radii;
  std::vector<Complex> epsilon;
  std::vector<Position> positions;

  std::size_t t() const { return 2 * std::size_t{lmax} * (lmax + 2); }
  std::size_t n() const { return t() * radii.size(); }

  Result<SphereClusterResidual> record() const { return sphere_cluster(lmax, k0, radii, epsilon, positions); }
  // The cluster T-matrix; a failure fails the test and gives an empty matrix.
  Matrix x() const {
    auto r = record();
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
    if (!r.ok()) return Matrix();
    return clone(r->interaction().interacting());
  }
};

// Three lossy spheres of different sizes, not on one line.
inline Spheres three_spheres(std::uint32_t lmax) {
  return Spheres{lmax,
                 1.1,
                 {0.5, 0.35, 0.6},
                 {{2.4, 0.3}, {3.1, 0.05}, {1.8, 0.6}},
                 {Position{0.1, -0.2, 0.3}, Position{1.4, 0.5, -0.2}, Position{-0.6, 1.2, 1.1}}};
}

// Rows [r0, r0 + rows) and columns [c0, c0 + cols) of m.
inline Matrix block(const Matrix& m, std::size_t r0, std::size_t c0, std::size_t rows, std::size_t cols) {
  Matrix out = matrix(rows, cols);
  for (std::size_t j = 0; j < cols; ++j) {
    for (std::size_t i = 0; i < rows; ++i) out(i, j) = m(r0 + i, c0 + j);
  }
  return out;
}

// Largest modulus of any entry.
inline double max_abs(const Matrix& m) {
  double out = 0.0;
  for (std::size_t e = 0; e < m.size(); ++e) out = std::max(out, numerics::abs(m.data()[e]));
  return out;
}

// Largest modulus of any entry of a - b.
inline double max_difference(const Matrix& a, const Matrix& b) {
  EXPECT_EQ(a.rows(), b.rows());
  EXPECT_EQ(a.cols(), b.cols());
  double out = 0.0;
  for (std::size_t e = 0; e < a.size() && e < b.size(); ++e) {
    out = std::max(out, numerics::abs(a.data()[e] - b.data()[e]));
  }
  return out;
}

}  // namespace quorix_core::cluster::spheres::testing
