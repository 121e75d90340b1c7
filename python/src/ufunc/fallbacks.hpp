// The 22 fallback ufuncs of the fast paths: their creation and the
// process-wide store they are kept in. They are never module attributes; the
// module functions of the same jobs forward to them.
#pragma once

#ifndef PY_SSIZE_T_CLEAN
#define PY_SSIZE_T_CLEAN
#endif
#include <Python.h>

#include <utility>

#include "py.hpp"
#include "special/coordinates.hpp"
#include "ufunc/fallback_store.hpp"
#include "ufunc/set_once.hpp"

namespace quorix_native::ufunc {

namespace fast_paths {

// Strong references, owned by the store for the life of the process.
using Fallbacks = FallbackSlots<PyObject*>;

// Filled once by registration, never replaced or emptied; read without a lock.
inline SetOnce<Fallbacks> FALLBACKS;

// Creates the 22 fallback ufuncs (the first group in one pass, then the
// coordinate transforms in their order) and fills FALLBACKS, unless it is
// filled already (the new set is then released). A failure releases every
// fallback ufunc made so far. Needs the interpreter lock and a loaded API.
py::Maybe<> register_fallbacks();

}  // namespace fast_paths

namespace registry {

// The point ufunc and the vector ufunc of one transform, or the error of the
// first creation that failed (the point ufunc released when the vector one
// failed).
template <quorix_core::special::coordinates::Kind kind>
py::Maybe<std::pair<py::Ref, py::Ref>> coordinate_ufuncs();

}  // namespace registry

}  // namespace quorix_native::ufunc
