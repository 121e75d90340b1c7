#define QUORIX_NATIVE_IMPORT_NUMPY
#include "numpy.hpp"

#include <memory>
#include <string>

namespace quorix_native::numpy {

bool ready() {
  if (PyArray_API != nullptr) return true;
  return _import_array() == 0;
}

std::string array_type_name(const char* element, int dims) {
  std::string name = std::string("ndarray[") + element;
  if (dims >= 0) name += ", ndim=" + std::to_string(dims);
  return name + "]";
}

namespace {

constexpr const char* bytes_capsule = "quorix_native.bytes";

void free_bytes(PyObject* capsule) {
  delete static_cast<std::vector<std::uint8_t>*>(PyCapsule_GetPointer(capsule, bytes_capsule));
}

}  // namespace

py::Ref bytes_array(std::vector<std::uint8_t>&& bytes) {
  if (!ready()) return {};
  npy_intp length = npy_intp(bytes.size());
  if (length == 0) return py::Ref::steal(PyArray_SimpleNew(1, &length, NPY_UINT8));
  auto owner = std::make_unique<std::vector<std::uint8_t>>(std::move(bytes));
  py::Ref array = py::Ref::steal(PyArray_SimpleNewFromData(1, &length, NPY_UINT8, owner->data()));
  if (!array) return {};
  py::Ref capsule = py::Ref::steal(PyCapsule_New(owner.get(), bytes_capsule, free_bytes));
  if (!capsule) return {};
  owner.release();
  // PyArray_SetBaseObject steals the capsule, also on failure.
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), capsule.release()) != 0) return {};
  return array;
}

}  // namespace quorix_native::numpy
