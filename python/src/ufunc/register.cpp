/*
 * Entry point that hands the module to registry::register_ufuncs unchanged.
 */
#include "module.hpp"
#include "ufunc/registry.hpp"

namespace quorix_native::ufunc {

py::Maybe<> register_all(PyObject* module) { return registry::register_ufuncs(module); }

}  // namespace quorix_native::ufunc
