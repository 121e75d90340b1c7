// Cotangent record of one lattice sum.
#pragma once

#include <array>

#include "numerics/complex.hpp"

namespace quorix_core::lattice {

// The 19 reals of SumTangent, in its order: k and the split (complex), the
// shift, the Bloch vector (components x, y, z) and the lattice entries
// (lattice[i][j] belongs to component j of lattice vector i). Entries beyond
// the lattice dimension are zero.
struct SumGradient {
  Complex k;
  Complex eta;
  std::array<double, 3> shift{};
  std::array<double, 3> bloch{};
  std::array<std::array<double, 3>, 3> lattice{};
};

}  // namespace quorix_core::lattice
