// Incomplete gamma functions and Kambe integrals from Python (group
// "integrals"): the classes `IncgammaContext` and `IntkambeContext`, then the
// functions `incgamma_context`, `incgamma_record`, `incgamma_record_scalar`,
// `intkambe_context`, `intkambe_record` and `intkambe_record_scalar`.
#pragma once

#include "module.hpp"

namespace quorix_native::integrals {

extern const Group group;

}  // namespace quorix_native::integrals
