// Special functions from Python (group "special"): the Bessel family over
// flat broadcast inputs (`bessel_record`, `bessel_context`,
// `bessel_record_scalar`) and its context class `BesselContext`.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "module.hpp"

namespace quorix_native::special {

// The kind code of a Bessel function name: "j" 0, "y" 1, "h1" 2, "h2" 3
// (exact, case-sensitive); nothing for any other text.
std::optional<std::uint8_t> bessel_kind(std::string_view function) noexcept;

inline constexpr const char* invalid_bessel_function_text = "invalid Bessel function";

extern const Group group;

}  // namespace quorix_native::special
