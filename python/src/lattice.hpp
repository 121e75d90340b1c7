// Lattices from Python (group "lattice"). The geometry functions
// `diffraction_orders`, `first_brillouin` and `lattice_cube` are plain
// functions: they copy their inputs into fixed three-component records, call
// the core's lattice::geometry without the interpreter lock and return a new
// NumPy array. The lattice-sum and lattice-expansion families join the same
// group: their classes and functions go into its tables in name order.
#pragma once

#include "module.hpp"

namespace quorix_native::lattice {

inline constexpr const char* dimension_text = "wavevector and lattice must match dimension";
inline constexpr const char* reciprocal_shape_text = "reciprocal lattice requires shape (2, 2)";

extern const Group group;

}  // namespace quorix_native::lattice
