// Spherical-wave modes.
#pragma once

#include <cstdint>

namespace quorix_core::sw {

// One spherical mode of a basis: the wave of degree l and order m with the
// given polarization, expanded about positions[index] of its basis.
// A valid mode has 1 <= l <= 128, |m| <= l and polarization 0 or 1.
// Mode lists outside a basis (default lists, position groups, plans) hold
// labels: modes with index 0. Compare labels with same_label, which ignores
// the index, wherever they serve as keys.
struct Mode {
  std::uint64_t index = 0;
  std::uint32_t l = 0;
  std::int32_t m = 0;
  std::uint8_t polarization = 0;

  bool operator==(const Mode&) const = default;
};

// The mode's label (l, m, polarization) with index 0.
inline constexpr Mode label(const Mode& mode) { return Mode{0, mode.l, mode.m, mode.polarization}; }

// Equal labels: same l, m and polarization, whatever the position indices.
inline constexpr bool same_label(const Mode& a, const Mode& b) {
  return a.l == b.l && a.m == b.m && a.polarization == b.polarization;
}

}  // namespace quorix_core::sw
