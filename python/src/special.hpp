// Special functions from Python (group "special"): the Bessel family over
// flat broadcast inputs (`bessel_record`, `bessel_context`,
// `bessel_record_scalar`) and its context class `BesselContext`; the Wigner D
// family (`wignerd_record`, `wignerd_context`, `wignerd_record_scalar`) and
// `WignerdContext`.
#pragma once

#include "module.hpp"

namespace quorix_native::special {

inline constexpr const char* invalid_bessel_function_text = "invalid Bessel function";

extern const Group group;

}  // namespace quorix_native::special
