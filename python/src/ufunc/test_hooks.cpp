// Test-build hooks of the ufunc engine: the fallback ufuncs of the store by
// name, so that the Python tests drive their loops through NumPy directly.
// Compiled only into the test build, like python/src/test_hooks.cpp, which
// adds these functions to its dict.
#include <string>

#include "py.hpp"
#include "ufunc/fallbacks.hpp"

namespace quorix_native::test_hooks::ufunc_hooks {

namespace {

// fallback_ufunc(name): the fallback ufunc whose __name__ is `name`, from the
// store that registration filled.
py::Ref fallback_ufunc(py::Call& call) {
  std::string name;
  if (!call.parse(name)) return {};
  const ufunc::fast_paths::Fallbacks* fallbacks = ufunc::fast_paths::FALLBACKS.get();
  if (fallbacks == nullptr) return py::raise(PyExc_RuntimeError, ufunc::fast_paths::unregistered_text);
  for (PyObject* fallback : *fallbacks) {
    py::Ref fallback_name = py::Ref::steal(PyObject_GetAttrString(fallback, "__name__"));
    if (!fallback_name) return {};
    const char* text = PyUnicode_AsUTF8(fallback_name.get());
    if (text == nullptr) return {};
    if (name == text) return py::Ref::borrow(fallback);
  }
  return py::raise(PyExc_KeyError, "no fallback ufunc named " + name);
}

}  // namespace

PyMethodDef functions[] = {
    py::function<fallback_ufunc, "fallback_ufunc(name)\n--\n\n">(),
    py::end_of_table,
};

}  // namespace quorix_native::test_hooks::ufunc_hooks
