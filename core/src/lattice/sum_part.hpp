// What a lattice-sum request returns, and the kind of wave it sums.
#pragma once

#include <cstdint>

namespace quorix_core::lattice {

enum class SumPart : std::uint8_t {
  whole = 0,             // the whole Ewald sum
  real = 1,              // its real-space part
  reciprocal = 2,        // its reciprocal-space part with the self correction
  shell = 3,             // one shell of the direct sum
  split_derivative = 4,  // the real-space part differentiated along the split
};

enum class WaveKind : std::uint8_t { spherical = 0, cylindrical = 1 };

}  // namespace quorix_core::lattice
