// Magnitudes of signed integer labels for range checks.
#pragma once

#include <cstdint>

namespace quorix_core::numerics {

// |m| as an unsigned value, exact for every m: the most negative value, whose
// negation overflows the signed type, gives 2^31.
constexpr std::uint32_t order_magnitude(std::int32_t m) noexcept {
  const auto bits = static_cast<std::uint32_t>(m);
  return m < 0 ? 0u - bits : bits;
}

}  // namespace quorix_core::numerics
