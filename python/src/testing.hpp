// Test support from Python (group "testing"): the build profile, single-point
// jets of core functions as plain Python numbers, a runner that flushes
// subnormal results in Python code, and the probe that the pool library's
// global pool was never started. Public and shipped; all hold the lock.
#pragma once

#include "module.hpp"

namespace quorix_native::testing {

extern const Group group;

}  // namespace quorix_native::testing
