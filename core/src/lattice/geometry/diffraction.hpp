// The diffraction orders of a 2D lattice: the integer pairs (m, n) whose
// reciprocal vector m b_1 + n b_2 lies in a closed disc about the origin.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "error.hpp"

namespace quorix_core::lattice::geometry {

// Two vectors of the plane, one per row: b_1 = (b[0][0], b[0][1]), b_2 = (b[1][0], b[1][1]).
using Basis2 = std::array<std::array<double, 2>, 2>;

// The orders with |m b_1 + n b_2| <= radius (tested with hypot) as one flat
// list of pairs (m, n): first (0, 0), then each accepted order followed by its
// negative, the first of each pair with m >= 0. Rows m = 0, 1, .. are scanned
// upwards; in each row n ascends from 0 (from 1 in row 0), then descends from
// -1. A negative radius gives an empty list, radius 0 only (0, 0).
//
// Errors, before any output: Invalid "diffraction geometry must be finite" for a
// non-finite radius or basis entry; Invalid "lattice vectors must be independent"
// for a zero or non-finite determinant or a non-finite |b_2|; Invalid
// "diffraction order bounds overflow" when the row count or the bound on |n|
// reaches 2^63; OutOfMemory "cannot allocate {} bytes" when the list cannot grow.
Result<std::vector<std::int64_t>> diffraction_orders(const Basis2& b, double radius);

}  // namespace quorix_core::lattice::geometry
