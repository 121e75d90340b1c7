// Spherical-wave modes.
#pragma once

#include <cstdint>

namespace quorix_core::sw {

// One spherical mode of a basis: the wave of degree l and order m with the
// given polarization, expanded about positions[index] of its basis.
// A valid mode has 1 <= l <= 128, |m| <= l and polarization 0 or 1.
struct Mode {
  std::uint64_t index = 0;
  std::uint32_t l = 0;
  std::int32_t m = 0;
  std::uint8_t polarization = 0;

  bool operator==(const Mode&) const = default;
};

}  // namespace quorix_core::sw
