// Tangent record of one lattice sum.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "error.hpp"
#include "numerics/complex.hpp"

namespace quorix_core::lattice {

inline constexpr const char* lattice_tangent_text = "lattice tangent must be finite and match the lattice dimension";

// 19 reals: k and the split (complex), the shift, the Bloch vector and the
// lattice entries (row i = lattice vector a_i). Entries beyond the lattice
// dimension are not read.
struct SumTangent {
  Complex k;
  Complex eta;
  std::array<double, 3> shift{};
  std::array<double, 3> bloch{};
  std::array<std::array<double, 3>, 3> lattice{};

  // The tangent that moves only the Bloch vector (d entries) and the lattice
  // (d rows of d entries, row i along a_i); Invalid unless the shapes match d
  // and every entry is finite.
  static Result<SumTangent> with_lattice(std::span<const double> bloch, std::span<const std::vector<double>> lattice,
                                         std::uint64_t d);
};

}  // namespace quorix_core::lattice
