#include "module.hpp"
#include "ufunc/registry.hpp"

namespace quorix_native::ufunc {

bool register_all(PyObject* module) { return registry::register_ufuncs(module) == 0; }

}  // namespace quorix_native::ufunc
