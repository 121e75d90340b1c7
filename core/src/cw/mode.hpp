// Cylindrical-wave modes.
#pragma once

#include <cstdint>

namespace quorix_core::cw {

// One cylindrical mode of a basis: the wave of axial wavenumber kz and order m
// with the given polarization, expanded about positions[index] of its basis.
// A valid mode has finite kz, |m| <= 128 and polarization 0 or 1.
struct Mode {
  std::uint64_t index = 0;
  double kz = 0.0;
  std::int32_t m = 0;
  std::uint8_t polarization = 0;

  bool operator==(const Mode&) const = default;
};

}  // namespace quorix_core::cw
