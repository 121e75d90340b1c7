// What each binding module hands to the exec function of quorix_rs._native.
#pragma once

#include <span>

#include "py.hpp"

namespace quorix_native {

// One group of the module: its classes, then its functions, in adding order.
struct Group {
  const char* name;
  std::span<py::ClassBase* const> classes;
  std::span<PyMethodDef> functions;  // without the end marker
};

// Adds `object` to the module under `name` and appends the name to the
// module's `__all__` (created as an empty list when missing).
py::Maybe<> add_to_module(PyObject* module, const char* name, PyObject* object);

namespace threads {
extern const Group group;
}  // namespace threads

}  // namespace quorix_native
