/*
 * Defines NumPy's API table for the whole extension and builds new arrays that take over C++
 * buffers without copying. Defining the import macro before the header makes this the one file
 * that owns the table named by PY_ARRAY_UNIQUE_SYMBOL; the other files only refer to it. Each
 * adopting function first makes sure the API is loaded and sends an empty input to a freshly
 * allocated array. Otherwise it moves the container to the heap, wraps that container's buffer in
 * an array, and sets a capsule holding the container as the array's base, so the buffer lives
 * exactly as long as the array.
 */
#define QUORIX_NATIVE_IMPORT_NUMPY
#include "numpy.hpp"

#include <array>
#include <memory>
#include <string>

namespace quorix_native::numpy {

py::Maybe<> ready() {
  // PyArray_API stays null until the first successful import, so later calls skip the import. If
  // the import fails, the empty Maybe goes back to callers with the import error set.
  if (PyArray_API != nullptr || _import_array() == 0) return py::ok;
  return {};
}

// Example: ("uint8", 1) gives "ndarray[uint8, ndim=1]". A negative dims, meaning any count, gives
// "ndarray[uint8]".
std::string array_type_name(const char* element, int dims) {
  std::string name = std::string("ndarray[") + element;
  if (dims >= 0) name += ", ndim=" + std::to_string(dims);
  return name + "]";
}

namespace {

constexpr const char* bytes_capsule = "quorix_native.bytes";

// Runs when the capsule dies along with its array. The name must match the one given to
// PyCapsule_New for the pointer lookup to succeed.
void free_bytes(PyObject* capsule) {
  delete static_cast<std::vector<std::uint8_t>*>(PyCapsule_GetPointer(capsule, bytes_capsule));
}

}  // namespace

// Follows the same steps as adopt_owner, but builds a plain one-axis uint8 array and uses its own
// capsule name and deleter.
py::Ref bytes_array(std::vector<std::uint8_t>&& bytes) {
  if (!ready()) return {};
  npy_intp length = npy_intp(bytes.size());
  // An empty vector has no buffer to share, so a new zero-length array is allocated instead.
  if (length == 0) return py::Ref::steal(PyArray_SimpleNew(1, &length, NPY_UINT8));
  // The vector moves to the heap so that its buffer outlives this call. Moving keeps the same data
  // pointer.
  auto owner = std::make_unique<std::vector<std::uint8_t>>(std::move(bytes));
  py::Ref array = py::Ref::steal(PyArray_SimpleNewFromData(1, &length, NPY_UINT8, owner->data()));
  if (!array) return {};
  py::Ref capsule = py::Ref::steal(PyCapsule_New(owner.get(), bytes_capsule, free_bytes));
  if (!capsule) return {};
  // Ownership passes to the capsule only once the capsule exists. Until then, any early return
  // frees the vector through the unique_ptr.
  owner.release();
  // PyArray_SetBaseObject steals the capsule, also on failure.
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), capsule.release()) != 0) return {};
  return array;
}

namespace {

constexpr const char* owner_capsule = "quorix_native.vector";

template <class Owner>
void free_owner(PyObject* capsule) {
  // Each Owner type gets its own deleter, while all of them share one capsule name.
  delete static_cast<Owner*>(PyCapsule_GetPointer(capsule, owner_capsule));
}

// A new writeable array of element T over `data`, which `owner` holds; the
// array keeps the owner alive through a capsule.
template <class T, class Owner>
py::Ref adopt_owner(Owner&& owner_value, T* data, std::span<const npy_intp> dims, bool fortran) {
  // NumPy only reads the extents; the cast is needed only because its parameter is non-const.
  const int ndim = int(dims.size());
  npy_intp* extents = const_cast<npy_intp*>(dims.data());
  // With null strides, NumPy lays the buffer out in C order unless the Fortran-contiguous flag
  // asks for column-major order.
  const int order_flag = fortran ? NPY_ARRAY_F_CONTIGUOUS : 0;
  auto owner = std::make_unique<Owner>(std::move(owner_value));
  // PyArray_NewFromDescr steals the new descriptor from PyArray_DescrFromType, so it is not
  // released here.
  py::Ref array = py::Ref::steal(PyArray_NewFromDescr(&PyArray_Type, PyArray_DescrFromType(element<T>.type), ndim,
                                                      extents, nullptr, data,
                                                      NPY_ARRAY_WRITEABLE | NPY_ARRAY_ALIGNED | order_flag, nullptr));
  if (!array) return {};
  py::Ref capsule = py::Ref::steal(PyCapsule_New(owner.get(), owner_capsule, &free_owner<Owner>));
  if (!capsule) return {};
  owner.release();
  // PyArray_SetBaseObject steals the capsule, also on failure.
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), capsule.release()) != 0) return {};
  return array;
}

// An empty result owns no buffer worth keeping.
template <class T>
py::Ref empty_array(std::span<const npy_intp> dims, bool fortran) {
  npy_intp* extents = const_cast<npy_intp*>(dims.data());
  // PyArray_Zeros also steals the descriptor, and a nonzero last argument asks for Fortran order.
  return py::Ref::steal(PyArray_Zeros(int(dims.size()), extents, PyArray_DescrFromType(element<T>.type), fortran));
}

}  // namespace

template <class T>
py::Ref adopt(std::vector<T>&& values, std::span<const npy_intp> dims, bool fortran) {
  if (!ready()) return {};
  // An empty vector may have no buffer, so a fresh zero-filled array of the same extents is made
  // instead.
  if (values.empty()) return empty_array<T>(dims, fortran);
  T* data = values.data();  // moving the vector keeps its buffer
  return adopt_owner(std::move(values), data, dims, fortran);
}

template <class T, std::size_t D>
py::Ref adopt_rows(std::vector<std::array<T, D>>&& rows) {
  // The rows are handed over as one flat buffer of n·D elements, so std::array must add no
  // padding. For example, 100 rows of 3 doubles are 2400 bytes in row order.
  static_assert(sizeof(std::array<T, D>) == D * sizeof(T), "rows are packed");
  if (!ready()) return {};
  const std::array<npy_intp, 2> dims{npy_intp(rows.size()), npy_intp(D)};
  if (rows.empty()) return empty_array<T>(dims, false);
  T* data = rows.front().data();  // moving the vector keeps its buffer
  return adopt_owner(std::move(rows), data, dims, false);
}

py::Ref adopt(quorix_core::Matrix&& matrix) {
  if (!ready()) return {};
  // The matrix buffer is column-major, so the array keeps the matrix's own extents in Fortran
  // order.
  const std::array<npy_intp, 2> dims{npy_intp(matrix.rows()), npy_intp(matrix.cols())};
  if (matrix.empty()) return empty_array<quorix_core::Complex>(dims, true);
  quorix_core::Complex* data = matrix.data();  // moving the matrix keeps its buffer
  return adopt_owner(std::move(matrix), data, dims, true);
}

py::Ref adopt_transposed(quorix_core::Matrix&& matrix) {
  if (!ready()) return {};
  // A column-major (rows, cols) buffer read in C order is the (cols, rows) transpose. For example,
  // a 2x3 matrix stored as a11 a21 a12 a22 a13 a23 becomes [[a11, a21], [a12, a22], [a13, a23]].
  const std::array<npy_intp, 2> dims{npy_intp(matrix.cols()), npy_intp(matrix.rows())};
  if (matrix.empty()) return empty_array<quorix_core::Complex>(dims, false);
  quorix_core::Complex* data = matrix.data();  // moving the matrix keeps its buffer
  return adopt_owner(std::move(matrix), data, dims, false);
}

// These are the explicit instances the header lists; other element types will not link.
template py::Ref adopt(std::vector<std::uint8_t>&&, std::span<const npy_intp>, bool);
template py::Ref adopt(std::vector<std::int64_t>&&, std::span<const npy_intp>, bool);
template py::Ref adopt(std::vector<double>&&, std::span<const npy_intp>, bool);
template py::Ref adopt(std::vector<quorix_core::Complex>&&, std::span<const npy_intp>, bool);
template py::Ref adopt_rows(std::vector<std::array<double, 2>>&&);
template py::Ref adopt_rows(std::vector<std::array<double, 3>>&&);

}  // namespace quorix_native::numpy
