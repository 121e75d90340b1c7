// The Ewald split parameter of a lattice sum.
#pragma once

#include <cstdint>

#include "numerics/complex.hpp"

namespace quorix_core::lattice::cell {

// eta unchanged when it is not zero (a NaN part counts as non-zero); else the
// automatic split from the length scale c (the pitch, the square root of the
// area, the cube root of the volume) and z = k c: sqrt(2 pi) / z for |z| <= 8,
// (sqrt(2 pi) / 8) |z| / z above. Its modulus is at least sqrt(2 pi) / 8, so
// Re(1 / (2 eta^2)) <= 16 / pi: the automatic split is never a small split.
numerics::Complex resolve_split(std::uint64_t d, numerics::Complex k, double measure, numerics::Complex eta);

}  // namespace quorix_core::lattice::cell
