// The typed layer over NumPy's array API: read-only borrowed arrays of a given
// element type and number of dimensions, and arrays that take over a buffer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "numerics/memory.hpp"
#include "py.hpp"

#define PY_ARRAY_UNIQUE_SYMBOL quorix_native_ARRAY_API
#ifndef QUORIX_NATIVE_IMPORT_NUMPY
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

namespace quorix_native::numpy {

// Loads NumPy's array API once (the `_ARRAY_API` capsule), or fails with the
// import error.
py::Maybe<> ready();

// The NumPy type number and dtype name of an element type (uint8, int32,
// int64, float64, complex128).
struct ElementType {
  int type;
  const char* name;
};
template <class T>
inline constexpr ElementType element = std::is_same_v<T, std::uint8_t>   ? ElementType{NPY_UINT8, "uint8"}
                                       : std::is_same_v<T, std::int32_t> ? ElementType{NPY_INT32, "int32"}
                                       : std::is_same_v<T, std::int64_t> ? ElementType{NPY_INT64, "int64"}
                                       : std::is_same_v<T, double>       ? ElementType{NPY_FLOAT64, "float64"}
                                                                         : ElementType{NPY_COMPLEX128, "complex128"};

// A NumPy array argument with elements T (or an equivalent dtype) and `Dims`
// dimensions (-1: any), held for the call and only read.
template <class T, int Dims = -1>
class Array {
 public:
  PyArrayObject* get() const noexcept { return reinterpret_cast<PyArrayObject*>(ref.get()); }
  int ndim() const noexcept { return PyArray_NDIM(get()); }
  npy_intp shape(int axis) const noexcept { return PyArray_DIM(get(), axis); }
  npy_intp size() const noexcept { return PyArray_SIZE(get()); }
  const T* data() const noexcept { return static_cast<const T*>(PyArray_DATA(get())); }
  // Aligned and C- or Fortran-contiguous, with a data pointer.
  bool contiguous() const noexcept {
    return PyArray_DATA(get()) != nullptr && PyArray_ISALIGNED(get()) &&
           (PyArray_IS_C_CONTIGUOUS(get()) || PyArray_IS_F_CONTIGUOUS(get()));
  }

  py::Ref ref;
};

// The expected-type text of a typed array parameter, e.g. "ndarray[uint8, ndim=1]".
std::string array_type_name(const char* element, int dims);

template <class T, int Dims>
py::Maybe<> convert(PyObject* object, Array<T, Dims>& out) {
  if (!ready()) return {};
  if (PyArray_Check(object)) {
    PyArrayObject* array = reinterpret_cast<PyArrayObject*>(object);
    PyArray_Descr* expected = PyArray_DescrFromType(element<T>.type);
    const bool same = PyArray_EquivTypes(PyArray_DESCR(array), expected);
    Py_DECREF(expected);
    if (same && (Dims < 0 || PyArray_NDIM(array) == Dims)) {
      out.ref = py::Ref::borrow(object);
      return py::ok;
    }
  }
  return py::type_error(object, array_type_name(element<T>.name, Dims).c_str());
}

// A new one-dimensional, writeable uint8 array that takes over `bytes`.
py::Ref bytes_array(std::vector<std::uint8_t>&& bytes);

// A new writeable array of extents `dims`, C-ordered (or Fortran-ordered),
// that takes over the buffer of `values` without copying. The caller makes
// sure that the product of `dims` is values.size(). Instances: uint8, int64,
// float64, complex128.
template <class T>
py::Ref adopt(std::vector<T>&& values, std::span<const npy_intp> dims, bool fortran = false);

// A new writeable C-ordered (n, D) array that takes over the n rows without
// copying. Instances: float64 rows of 2 and of 3.
template <class T, std::size_t D>
py::Ref adopt_rows(std::vector<std::array<T, D>>&& rows);

// A new writeable Fortran-ordered complex128 array of the matrix's extents
// that takes over its buffer without copying.
py::Ref adopt(quorix_core::Matrix&& matrix);

// The transpose of the matrix as a new writeable C-ordered complex128 array
// (its (cols, rows) column-major buffer read row by row), taking over the
// buffer without copying.
py::Ref adopt_transposed(quorix_core::Matrix&& matrix);

}  // namespace quorix_native::numpy
