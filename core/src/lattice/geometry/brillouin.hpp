// Reduction of a wavevector into the first Brillouin zone of a 2D or 3D
// reciprocal lattice: the shortest k + G over the reciprocal lattice vectors G.
#pragma once

#include <cstdint>

#include "error.hpp"
#include "lattice/geometry/cell_vectors.hpp"

namespace quorix_core::lattice::geometry {

// The shortest vector k + G, G = sum of integer multiples of the rows b_i of
// the d x d block of `b` (d = 2 or 3; for d = 2 the z component of k is
// ignored and 0 in the result). Each pass size-reduces k against b_0, .., b_{d-1}
// (coefficients rounded to nearest, ties to even), then takes the shortest of
// k + sum o_j b_j over the offsets o of [-1, 1]^d in cube order, the earlier of
// equally short ones. Passes repeat until a pass returns its own start or n + 1
// passes have run. On success the result is also written into k; on failure k
// is unchanged.
//
// Errors, in this order: those of `reciprocal` (b, d); Invalid "require finite
// two- or three-dimensional wavevector" for d outside 2 to 3 or a non-finite
// component among the first d of k; for d = 2 Invalid "lattice vectors are not
// of minimal length" when b_0 + b_1 or b_0 - b_1 is shorter than b_0 or b_1
// (3D bases are not tested); those of `cube`.
Result<Vector3> first_brillouin(Vector3& k, const Matrix3& b, std::uint64_t d, std::uint64_t n);

}  // namespace quorix_core::lattice::geometry
