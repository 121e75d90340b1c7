// Failures that the test build's hooks inject into registration, to see what
// a failing step leaves behind. Nothing sets them outside the tests.
#pragma once

#ifndef PY_SSIZE_T_CLEAN
#define PY_SSIZE_T_CLEAN
#endif
#include <Python.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "py.hpp"

namespace quorix_native::ufunc::seam {

// The table row (counted from 1) whose add fails; 0 for none.
inline std::size_t failing_row = 0;
// Bit s set: making the fallback ufunc of first-group slot s fails.
inline unsigned failing_first_group = 0;

// Ok, or RuntimeError when `row` is the failing row.
inline py::Maybe<> add_row(std::size_t row) {
  if (row == failing_row) return py::raise(PyExc_RuntimeError, "injected failure adding row " + std::to_string(row));
  return py::ok;
}

// True when making the fallback ufunc of first-group slot s is to fail; the
// RuntimeError naming it is then raised.
inline bool first_group_fails(std::size_t slot, std::string_view name) {
  if ((failing_first_group >> slot & 1u) == 0) return false;
  py::raise(PyExc_RuntimeError, "injected failure making " + std::string(name));
  return true;
}

}  // namespace quorix_native::ufunc::seam
