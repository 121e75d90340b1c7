/*
 * Computes reciprocal rows by completing the d x d block with the identity, taking the determinant
 * by cofactor expansion and dividing the cross product of each cyclic pair of rows by it. Volume
 * reads the block directly by dimension and shares neither the validation nor the completion.
 */
#include "lattice/geometry/cell_vectors.hpp"

#include <cmath>

#include "numerics/finite.hpp"

namespace quorix_core::lattice::geometry {

namespace {

// Rejects a bad d before any entry is read, and reads only entries with i, j < d, so the padding
// outside the block may hold anything.
bool valid_block(const Matrix3& lattice, std::uint64_t d) {
  if (d < 1 || d > 3) return false;
  for (std::size_t i = 0; i < d; ++i) {
    for (std::size_t j = 0; j < d; ++j) {
      if (!numerics::is_finite(lattice[i][j])) return false;
    }
  }
  return true;
}

}  // namespace

Result<Matrix3> reciprocal(const Matrix3& lattice, std::uint64_t d) {
  if (!valid_block(lattice, d)) return Error::invalid("require finite lattice vectors in dimension 1, 2 or 3");

  // The d x d block completed with the identity.
  Matrix3 a{};
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j) {
      // For d = 2, a[2] = (0, 0, 1), so b_2 = 2 pi (a_0 x a_1) / det = (0, 0, 2 pi), because the z
      // component of a_0 x a_1 equals det.
      a[i][j] = (i < d && j < d) ? lattice[i][j] : (i == j ? 1.0 : 0.0);
    }
  }

  // Cofactor expansion along the first row, the a02 term written first.
  const double det = a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]) +
                     (a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
                      a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]));
  // Only an exactly zero determinant is caught here; a tiny one shows up below as a non-finite
  // quotient.
  if (det == 0.0) return Error::invalid("lattice vectors must be independent");

  // b_i = 2 pi (a_j x a_k) / det for cyclic (i, j, k).
  Matrix3 b{};
  for (std::size_t i = 0; i < 3; ++i) {
    const Vector3& u = a[(i + 1) % 3];
    const Vector3& v = a[(i + 2) % 3];
    const Vector3 cross{u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
    for (std::size_t j = 0; j < 3; ++j) {
      b[i][j] = cross[j] / det * two_pi;
      if (!numerics::is_finite(b[i][j])) return Error::invalid("lattice is numerically singular");
    }
  }
  return b;
}

Result<double> volume(const Matrix3& lattice, std::uint64_t d) {
  const Matrix3& a = lattice;
  switch (d) {
    case 1:
      // The signed length of a_0, so a negative a[0][0] gives a negative measure.
      return a[0][0];
    case 2:
      return a[0][0] * a[1][1] - a[0][1] * a[1][0];
    case 3:
      return (a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) + a[0][1] * (a[1][2] * a[2][0] - a[1][0] * a[2][2])) +
             a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    default:
      return Error::invalid("cell dimension must be 1, 2 or 3");
  }
}

}  // namespace quorix_core::lattice::geometry
