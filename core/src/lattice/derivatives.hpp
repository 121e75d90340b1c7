// The gradient record of one lattice sum.
#pragma once

#include <array>

#include "numerics/complex.hpp"

namespace quorix_core::lattice {

// Value and derivatives, 18 complex numbers in this order: value, d/dk,
// d/d(split), d/dr_x, d/dr_y, d/dr_z, d/dkpar_0..2, d/da_ij row-major.
// Entries beyond the lattice dimension are 0.
struct Derivatives {
  Complex value;
  Complex k;
  Complex split;
  std::array<Complex, 3> shift{};
  std::array<Complex, 3> kpar{};
  std::array<std::array<Complex, 3>, 3> lattice{};
};

}  // namespace quorix_core::lattice
