// The ufunc table and the registration step that, last in the module's
// initialisation, connects the module to NumPy's ufunc API and adds the
// table's ufuncs to the module.
#pragma once

#ifndef PY_SSIZE_T_CLEAN
#define PY_SSIZE_T_CLEAN
#endif
#include <Python.h>

#include <optional>
#include <span>
#include <string_view>

#include "ufunc/ffi.hpp"

namespace quorix_native::ufunc::registry {

// One ufunc of the table.
struct UfuncSpec {
  std::string_view name;        // module attribute
  std::string_view ufunc_name;  // the ufunc's __name__
  std::span<const ffi::LoopSpec> loops;
  const char* doc = nullptr;  // NUL-terminated, static
  std::optional<std::string_view> signature;
};

// The table ufuncs built so far, in table order.
std::span<const UfuncSpec> table() noexcept;

// Fills CLEAR_FP_ERRORS from NumPy's `_UFUNC_API` capsule, then creates the
// table's ufuncs in order and adds each to the module under its attribute
// name (appending the name to `__all__`). Called once per module execution,
// last, with the interpreter lock held. 0, or -1 with the Python error of the
// first failing step set; what was added before it stays added.
int register_ufuncs(PyObject* module);

}  // namespace quorix_native::ufunc::registry
