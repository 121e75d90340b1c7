// Reciprocal vectors and signed cell measure of a 1D, 2D or 3D lattice.
//
// A lattice is given by a 3 x 3 array whose row i is the lattice vector a_i;
// only its d x d block is read.
#pragma once

#include <array>
#include <cstdint>

#include "error.hpp"

namespace quorix_core::lattice::geometry {

// Three components along the lattice coordinates.
using Vector3 = std::array<double, 3>;
// Three vectors, one per row.
using Matrix3 = std::array<Vector3, 3>;

// 2 pi, and the factor of every reciprocal vector.
inline constexpr double two_pi = 6.283185307179586;

// Rows b_i with a_i . b_j = 2 pi delta_ij over the d x d block. The block is
// completed to a 3 x 3 matrix with the identity, so that the diagonal outside
// the block is 2 pi and every other entry outside it 0. Invalid
// "require finite lattice vectors in dimension 1, 2 or 3" for d outside 1 to 3
// or a non-finite block entry, "lattice vectors must be independent" for an
// exactly zero determinant, "lattice is numerically singular" for a non-finite
// reciprocal entry.
Result<Matrix3> reciprocal(const Matrix3& lattice, std::uint64_t d);

// The signed determinant of the d x d block (negative for a left-handed
// basis), not checked for finiteness; Invalid "cell dimension must be 1, 2 or 3"
// for any other d.
Result<double> volume(const Matrix3& lattice, std::uint64_t d);

}  // namespace quorix_core::lattice::geometry
