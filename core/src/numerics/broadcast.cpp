/*
 * Checks a set of input lengths against the broadcast rule and returns their common length, or
 * nothing when they conflict.
 */
#include "numerics/broadcast.hpp"

#include <algorithm>

namespace quorix_core::numerics::broadcast {

std::optional<std::size_t> common_length(std::span<const std::size_t> lengths) noexcept {
  const bool any_empty = std::find(lengths.begin(), lengths.end(), std::size_t{0}) != lengths.end();
  if (any_empty) {
    for (std::size_t l : lengths) {
      if (l > 1) return std::nullopt;
    }
    return 0;
  }
  std::size_t longest = 0;
  for (std::size_t l : lengths) longest = std::max(longest, l);
  for (std::size_t l : lengths) {
    // Example: {1, 4, 4} gives 4, while {2, 4} fails here; an empty list gives 0.
    if (l != 1 && l != longest) return std::nullopt;
  }
  return longest;
}

}  // namespace quorix_core::numerics::broadcast
