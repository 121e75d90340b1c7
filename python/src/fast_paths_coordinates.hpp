// The sixteen coordinate fast paths `car2cyl` ... `pol2car` and `vcar2cyl` ...
// `vpol2car`: one point (and one vector) given as an exact list, tuple or
// short one-dimensional array, with no further arguments, is transformed on
// the calling thread into a new one-dimensional array; every other call goes
// unchanged to the fallback ufunc of the same name.
#pragma once

#ifndef PY_SSIZE_T_CLEAN
#define PY_SSIZE_T_CLEAN
#endif
#include <Python.h>

#include <array>

#include "special/coordinates.hpp"

namespace quorix_native::ufunc::fast_paths {

inline constexpr std::size_t coordinate_function_count = 2 * quorix_core::special::coordinates::kind_count;

// The method records: for each transform in code order, the point function,
// then the vector function. Made on the first call, so usable while other
// files are initialised.
const std::array<PyMethodDef, coordinate_function_count>& coordinate_methods();

}  // namespace quorix_native::ufunc::fast_paths
