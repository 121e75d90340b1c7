// Derivative records of lattice sums.
#pragma once

#include <array>

namespace quorix_core::lattice {

// Cotangent of one lattice sum. Entries beyond the lattice dimension are zero.
struct SumGradient {
  // Bloch-vector cotangent, components x, y, z.
  std::array<double, 3> bloch{};
  // Lattice cotangent: lattice[i][j] belongs to component j of lattice vector i.
  std::array<std::array<double, 3>, 3> lattice{};
};

}  // namespace quorix_core::lattice
