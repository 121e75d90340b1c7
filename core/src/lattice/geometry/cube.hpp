// The integer points of the cube [-n, n]^d, or of its boundary, as one list.
#pragma once

#include <cstdint>
#include <vector>

#include "error.hpp"

namespace quorix_core::lattice::geometry {

// The points of visit_cube::append from the origin, d coordinates each, point
// after point: (2n + 1)^d points, or (2n + 1)^d - (2n - 1)^d on the boundary
// (edge) for n >= 1. Invalid "cube requires dimension 1, 2 or 3 and nonnegative
// size" for d outside 1 to 3 or n < 0, "cube output size overflows" when the
// entry count overflows 64 bits; OutOfMemory when the list cannot be reserved.
// No partial list is returned.
Result<std::vector<std::int64_t>> cube(std::uint64_t d, std::int64_t n, bool edge);

}  // namespace quorix_core::lattice::geometry
