#include "ufunc/registry.hpp"

#include <array>
#include <string>

namespace quorix_native::ufunc::registry {

namespace {

// Rows join the table in table order as their loops are built. A row of an
// elementwise kernel, e.g. Result<Complex> kernel(double v, Complex z):
//   constexpr ffi::LoopSpec jv_loops[] = {{std::nullopt,
//       &ffi::kernel_loop<&kernel, ffi::Settings{true, 64, true}, double, Complex>, 2,
//       {ffi::type_number::float64, ffi::type_number::complex128, ffi::type_number::complex128}}};
//   {"jv", "jv", jv_loops, "jv(v, z, /, out=None, *, where=True)\n\n...", std::nullopt}
constexpr std::array<UfuncSpec, 0> rows{};

// Appends `name` to the module's `__all__` (made when missing; it must be a
// list), then sets the attribute. A local stand-in for the binding layer's
// add operation. 0, or -1 with a Python error set.
int add_to_module(PyObject* module, std::string_view name, PyObject* value) {
  PyObject* key = PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
  if (key == nullptr) return -1;
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (all == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
      Py_DECREF(key);
      return -1;
    }
    PyErr_Clear();
    all = PyList_New(0);
    if (all == nullptr || PyObject_SetAttrString(module, "__all__", all) < 0) {
      Py_XDECREF(all);
      Py_DECREF(key);
      return -1;
    }
  }
  if (!PyList_Check(all)) {
    PyErr_SetString(PyExc_TypeError, "__all__ must be a list");
  }
  const int status = PyList_Check(all) && PyList_Append(all, key) == 0 ? PyObject_SetAttr(module, key, value) : -1;
  Py_DECREF(all);
  Py_DECREF(key);
  return status;
}

}  // namespace

std::span<const UfuncSpec> table() noexcept { return rows; }

int register_ufuncs(PyObject* module) {
  if (ffi::load_ufunc_api() < 0) return -1;
  for (const UfuncSpec& row : table()) {
    PyObject* ufunc = ffi::create(row.ufunc_name, row.loops, row.signature, row.doc);
    if (ufunc == nullptr) return -1;
    const int added = add_to_module(module, row.name, ufunc);
    Py_DECREF(ufunc);
    if (added < 0) return -1;
  }
  return 0;
}

}  // namespace quorix_native::ufunc::registry
