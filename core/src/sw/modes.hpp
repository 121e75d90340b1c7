// The default list of spherical modes and the position groups of a spherical
// basis.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "basis.hpp"
#include "error.hpp"
#include "sw/mode.hpp"

namespace quorix_core::sw {

inline constexpr const char* lmax_text = "require 1 <= lmax <= 128";

// Degree l from 1 to lmax, order m from -l to l, polarization 1 before 0:
// the label (l, m, p) stands at index 2 (l^2 - 1 + l + m) + (1 - p), and the
// list has 2 lmax (lmax + 2) entries. Fails unless 1 <= lmax <= 128.
Result<std::vector<Mode>> modes(std::uint32_t lmax);

// The modes of one position of a basis: their basis indices, ascending, and
// their labels in the same order.
struct PositionGroup {
  std::vector<std::uint64_t> indices;
  std::vector<Mode> modes;

  bool operator==(const PositionGroup&) const = default;
};

// Position index -> the group of modes at that position, for positions that
// carry a mode. Reads only the mode list, which it does not validate.
using PositionGroups = std::map<std::uint64_t, PositionGroup>;

PositionGroups groups(const basis::SwBasis& basis);

}  // namespace quorix_core::sw
