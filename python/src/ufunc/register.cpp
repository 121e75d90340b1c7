#include "module.hpp"

namespace quorix_native::ufunc {

// No ufunc is registered yet.
bool register_all(PyObject*) { return true; }

}  // namespace quorix_native::ufunc
