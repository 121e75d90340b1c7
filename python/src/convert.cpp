/*
 * Converts Python arguments into typed native values. Tangent and cotangent arrays are borrowed
 * when their dtype already fits, and otherwise coerced through numpy.asarray. Mode lists are read
 * from tuples of fixed length. array_view turns an array into a pointer plus element strides,
 * copying it first when its layout cannot be expressed that way. The later checks build on these
 * views: exact shape first, then finiteness. Results go back to Python as new arrays built by
 * numpy::adopt from owned vectors.
 */
#include "convert.hpp"

#include <algorithm>

#include "shapes.hpp"

namespace quorix_native::convert {

using context::value;

namespace {

// An interned name, made once per process (the module serves one interpreter).
PyObject* interned(PyObject*& slot, const char* text) {
  // If interning fails, the slot stays null and the next call tries again; the returned object is
  // kept by the slot.
  if (slot == nullptr) slot = PyUnicode_InternFromString(text);
  return slot;
}

// Cache slots for the interned names. real_name serves both the attribute lookup in real_part and
// the numpy.real function, both spelled "real".
PyObject* numpy_name = nullptr;
PyObject* asarray_name = nullptr;
PyObject* real_name = nullptr;

// numpy.<attribute>, importing the module by name.
py::Ref numpy_function(PyObject*& slot, const char* attribute) {
  PyObject* module_name = interned(numpy_name, "numpy");
  PyObject* name = interned(slot, attribute);
  if (module_name == nullptr || name == nullptr) return {};
  // The module is imported on every call and only the names are cached.
  py::Ref module = py::Ref::steal(PyImport_Import(module_name));
  if (!module) return {};
  return py::Ref::steal(PyObject_GetAttr(module.get(), name));
}

// True for a NumPy array (or subtype) whose dtype is equivalent to `type`.
bool is_array_of(PyObject* object, int type) {
  if (!PyArray_Check(object)) return false;
  // PyArray_DescrFromType returns a new reference, which is released once the dtypes have been
  // compared.
  PyArray_Descr* expected = PyArray_DescrFromType(type);
  const bool same = PyArray_EquivTypes(PyArray_DESCR(reinterpret_cast<PyArrayObject*>(object)), expected);
  Py_DECREF(expected);
  return same;
}

// Borrows `object` into `out` when it is an array of `type` already.
bool borrowed_as(PyObject* object, int type, py::Ref& out) {
  if (!is_array_of(object, type)) return false;
  // The argument itself is used, with no conversion or copy.
  out = py::Ref::borrow(object);
  return true;
}

// Takes ownership of the new descriptor reference.
py::Ref dtype(int type) { return py::Ref::steal(reinterpret_cast<PyObject*>(PyArray_DescrFromType(type))); }

// numpy.asarray(object, dtype of `type`), which must be an array of that type.
py::Ref asarray(PyObject* object, int type, const char* expected) {
  py::Ref function = numpy_function(asarray_name, "asarray");
  if (!function) return {};
  py::Ref descr = dtype(type);
  if (!descr) return {};
  // asarray is called with the object and the dtype as positional arguments. The result is checked
  // again, so anything other than an array of that dtype raises TypeError naming `expected`.
  py::Ref result = py::Ref::steal(PyObject_CallFunctionObjArgs(function.get(), object, descr.get(), nullptr));
  if (!result) return {};
  if (!is_array_of(result.get(), type)) return py::type_error(result.get(), expected);
  return result;
}

// The `real` attribute of an array, which must be a float64 array.
py::Ref real_part(PyObject* array) {
  PyObject* name = interned(real_name, "real");
  if (name == nullptr) return {};
  py::Ref real = py::Ref::steal(PyObject_GetAttr(array, name));
  if (!real) return {};
  // A result that is not float64 raises TypeError rather than being converted.
  if (!is_array_of(real.get(), NPY_FLOAT64)) return py::type_error(real.get(), "ndarray[float64]");
  return real;
}

}  // namespace

// ---- Argument types ----------------------------------------------------------------------

py::Maybe<> convert(PyObject* object, Cotangent& out) {
  // A complex128 array is borrowed as is; anything else goes through asarray. For example, the
  // list [1.0, 2.0] becomes a new complex128 array.
  if (!numpy::ready()) return {};
  if (borrowed_as(object, NPY_COMPLEX128, out.ref)) return py::ok;
  py::Ref array = asarray(object, NPY_COMPLEX128, "ndarray[complex128]");
  if (!array) return {};
  out.ref = std::move(array);
  return py::ok;
}

// A float64 array is borrowed. Other input is made complex128, every imaginary part must be
// exactly zero, and the float64 .real of that array is kept. For example, [1+0j, 2] gives [1.0,
// 2.0], while [1+1e-300j] raises ValueError.
py::Maybe<> convert(PyObject* object, RealTangent& out) {
  if (!numpy::ready()) return {};
  if (borrowed_as(object, NPY_FLOAT64, out.ref)) return py::ok;
  Cotangent complex;
  if (!convert(object, complex)) return {};
  auto view = array_view(complex);
  if (!view) return {};
  bool real = true;
  // NaN compares unequal to 0.0 and fails; -0.0 passes.
  for_each_c_order(*view, [&](const Complex& value) { real = real && value.im == 0.0; });
  if (!real) return py::raise(PyExc_ValueError, "tangent of a real input must be real");
  py::Ref part = real_part(complex.ref.get());
  if (!part) return {};
  out.ref = std::move(part);  // the view keeps the complex array alive
  return py::ok;
}

// Unlike RealTangent, imaginary parts are dropped without a check. A float64 array is borrowed, a
// complex128 array gives its .real, and other input goes through numpy.real and then asarray, so
// the Python complex 1+2j gives 1.0.
py::Maybe<> convert(PyObject* object, RealCotangent& out) {
  if (!numpy::ready()) return {};
  if (borrowed_as(object, NPY_FLOAT64, out.ref)) return py::ok;
  if (is_array_of(object, NPY_COMPLEX128)) {
    py::Ref part = real_part(object);
    if (!part) return {};
    out.ref = std::move(part);
    return py::ok;
  }
  py::Ref real = numpy_function(real_name, "real");
  if (!real) return {};
  py::Ref parts = py::Ref::steal(PyObject_CallOneArg(real.get(), object));
  if (!parts) return {};
  py::Ref array = asarray(parts.get(), NPY_FLOAT64, "ndarray[float64]");
  if (!array) return {};
  out.ref = std::move(array);
  return py::ok;
}

// ---- Sequence and flag arguments ------------------------------------------------------------

py::Maybe<> is_sequence(PyObject* object) {
  // A str passes PySequence_Check but is refused here with its own message.
  if (PyUnicode_Check(object)) return py::raise(PyExc_TypeError, str_sequence_text);
  if (!PySequence_Check(object)) return py::type_error(object, "Sequence");
  return py::ok;
}

// Only a Python bool or a NumPy bool scalar is accepted; an int such as 1 raises TypeError naming
// "bool". NumPy readiness is checked only when the NumPy scalar test is needed.
py::Maybe<> convert(PyObject* object, Flag& out) {
  if (PyBool_Check(object)) {
    out.value = object == Py_True;
    return py::ok;
  }
  if (!numpy::ready()) return {};
  if (!PyArray_IsScalar(object, Bool)) return py::type_error(object, "bool");
  const int truth = PyObject_IsTrue(object);
  if (truth < 0) return {};
  out.value = truth != 0;
  return py::ok;
}

// ---- Basis arguments ---------------------------------------------------------------------

py::Maybe<PyObject**> tuple_items(PyObject* item, Py_ssize_t count) {
  // PyTuple_Check also accepts tuple subclasses, and the length must equal count exactly. The
  // returned pointer is to the tuple's borrowed items and is valid while the tuple lives.
  if (!PyTuple_Check(item)) return py::type_error(item, "tuple");
  const Py_ssize_t length = PyTuple_GET_SIZE(item);
  if (length != count)
    return py::raise(PyExc_ValueError, "expected tuple of length " + std::to_string(count) +
                                           ", but got tuple of length " + std::to_string(length));
  return &PyTuple_GET_ITEM(item, 0);
}

namespace {

// Every item of a sequence through read(items of one mode, mode).
template <class Mode, class Read>
py::Maybe<> convert_modes(PyObject* object, std::vector<Mode>& out, Read read) {
  // Modes are built in a local vector, so `out` is left unchanged when any item fails. Only lists
  // and tuples have a size to reserve.
  std::vector<Mode> modes;
  if (PyList_Check(object) || PyTuple_Check(object)) modes.reserve(std::size_t(Py_SIZE(object)));
  if (!py::each_item(object, [&](PyObject* item) -> py::Maybe<> {
        // Each item is a 4-tuple: an index followed by the three labels. The mode is appended
        // before it is read, which is harmless because a failure discards the whole local vector.
        auto fields = tuple_items(item, 4);
        if (!fields || !read(*fields, modes.emplace_back())) return {};
        return py::ok;
      }))
    return {};
  out = std::move(modes);
  return py::ok;
}

// (l, m, polarization) of a spherical mode from three items.
py::Maybe<> read_labels(PyObject** f, quorix_core::sw::Mode& mode) {
  std::int32_t l = 0;
  if (!py::convert(f[0], l) || !py::convert(f[1], mode.m) || !py::convert(f[2], mode.polarization))
    return {};
  // A negative degree stays invalid for the core's check.
  mode.l = l < 0 ? UINT32_MAX : std::uint32_t(l);
  return py::ok;
}

// (kz, m, polarization) of a cylindrical mode from three items.
py::Maybe<> read_labels(PyObject** f, quorix_core::cw::Mode& mode) {
  if (!py::convert(f[0], mode.kz) || !py::convert(f[1], mode.m) || !py::convert(f[2], mode.polarization))
    return {};
  return py::ok;
}

template <class Mode>
py::Maybe<> read_mode(PyObject** f, Mode& mode) {
  // f[0] is the index, and the labels follow from f[1].
  if (!py::convert(f[0], mode.index)) return {};
  return read_labels(f + 1, mode);
}

template <class Mode>
py::Maybe<> convert_single(PyObject* object, Mode& out) {
  // A single mode is a 3-tuple of labels with no index.
  auto fields = tuple_items(object, 3);
  if (!fields) return {};
  return read_labels(*fields, out);
}

}  // namespace

// These read any sequence, without the list-or-tuple check that convert() adds.
py::Maybe<> read_items(PyObject* sequence, SwModes& out) {
  return convert_modes(sequence, out.modes, read_mode<quorix_core::sw::Mode>);
}

py::Maybe<> read_items(PyObject* sequence, CwModes& out) {
  return convert_modes(sequence, out.modes, read_mode<quorix_core::cw::Mode>);
}

py::Maybe<> convert(PyObject* object, SwModes& out) {
  // Only lists and tuples are accepted; any other object raises TypeError naming "Sequence".
  if (!py::is_list_or_tuple(object, "Sequence")) return {};
  return read_items(object, out);
}

py::Maybe<> convert(PyObject* object, CwModes& out) {
  if (!py::is_list_or_tuple(object, "Sequence")) return {};
  return read_items(object, out);
}

py::Maybe<> convert(PyObject* object, SwMode& out) { return convert_single(object, out.mode); }
py::Maybe<> convert(PyObject* object, CwMode& out) { return convert_single(object, out.mode); }

py::Maybe<> convert(PyObject* object, Positions& out) {
  return py::convert(object, out.positions);
}

// ---- Results as exceptions ------------------------------------------------------------------

py::Failure layout_error(ShapeError kind) { return py::raise(PyExc_ValueError, layout_error_text(kind)); }

// ---- Views of borrowed arrays ------------------------------------------------------------------

template <class T, int D>
py::Maybe<ArrayView<T>> array_view(numpy::Array<T, D>& array) {
  // A layout can be viewed in place only if the array is flagged aligned, its data pointer is a
  // multiple of alignof(T), and every byte stride is a whole number of elements. A complex128
  // array with a 24-byte stride fails and is copied.
  auto usable = [](PyArrayObject* a) {
    if (!PyArray_ISALIGNED(a) || reinterpret_cast<std::uintptr_t>(PyArray_DATA(a)) % alignof(T) != 0) return false;
    for (int axis = 0; axis < PyArray_NDIM(a); ++axis)
      if (PyArray_STRIDE(a, axis) % npy_intp(sizeof(T)) != 0) return false;
    return true;
  };
  if (!usable(array.get())) {
    // The C-order copy replaces array.ref, so the caller's Array now owns the copy and the view
    // points into it. The view is valid only while that Array holds it.
    py::Ref copy = py::Ref::steal(PyArray_NewCopy(array.get(), NPY_CORDER));
    if (!copy) return {};
    array.ref = std::move(copy);
  }
  PyArrayObject* a = array.get();
  ArrayView<T> view;
  view.data = static_cast<const T*>(PyArray_DATA(a));
  const int ndim = PyArray_NDIM(a);
  view.shape.resize(std::size_t(ndim));
  view.strides.resize(std::size_t(ndim));
  for (int axis = 0; axis < ndim; ++axis) {
    view.shape[std::size_t(axis)] = std::uint64_t(PyArray_DIM(a, axis));
    // Byte strides become element strides, and the division is exact after usable(). Negative
    // strides survive: a reversed complex128 slice with stride -16 bytes gives -1.
    view.strides[std::size_t(axis)] = std::ptrdiff_t(PyArray_STRIDE(a, axis) / npy_intp(sizeof(T)));
  }
  return view;
}

// Explicit instantiations for the element types and ranks in use; -1 is the any-rank form.
template py::Maybe<ArrayView<Complex>> array_view(numpy::Array<Complex, -1>&);
template py::Maybe<ArrayView<Complex>> array_view(numpy::Array<Complex, 1>&);
template py::Maybe<ArrayView<Complex>> array_view(numpy::Array<Complex, 2>&);
template py::Maybe<ArrayView<Complex>> array_view(numpy::Array<Complex, 4>&);
template py::Maybe<ArrayView<double>> array_view(numpy::Array<double, -1>&);
template py::Maybe<ArrayView<double>> array_view(numpy::Array<double, 1>&);
template py::Maybe<ArrayView<double>> array_view(numpy::Array<double, 2>&);
template py::Maybe<ArrayView<double>> array_view(numpy::Array<double, 3>&);
template py::Maybe<ArrayView<std::int32_t>> array_view(numpy::Array<std::int32_t, 1>&);
template py::Maybe<ArrayView<std::int64_t>> array_view(numpy::Array<std::int64_t, 1>&);

// The number of axes and every extent must match exactly, so (5,) does not match (1, 5).
bool has_axes(PyArrayObject* array, std::span<const std::uint64_t> expected) {
  if (std::size_t(PyArray_NDIM(array)) != expected.size()) return false;
  for (std::size_t axis = 0; axis < expected.size(); ++axis)
    if (std::uint64_t(PyArray_DIM(array, int(axis))) != expected[axis]) return false;
  return true;
}

// ---- Matrix and row arguments -------------------------------------------------------------------

py::Maybe<LentMatrix> lend(numpy::Array<Complex, 2>& array) {
  auto view = matrix_view(array);
  if (!view) return {};
  return value(LentMatrix::lend(*view));
}

py::Maybe<Matrix> from_array(numpy::Array<Complex, 2>&& array, const std::string& name) {
  // The array is moved into a local, so the caller's reference is released however the function
  // returns.
  numpy::Array<Complex, 2> held = std::move(array);  // released on every path
  auto view = matrix_view(held);
  if (!view) return {};
  auto copy = value(matrix_from_view(*view));
  if (!copy) return {};
  // Finiteness is tested on the copy, and the message starts with `name`.
  if (!all_finite(*copy)) return py::raise(PyExc_ValueError, name + " must be finite");
  return copy;
}

template <class T, std::size_t D>
py::Maybe<std::vector<std::array<T, D>>> rows(numpy::Array<T, 2>& array, const std::string& name) {
  // The width is judged before any element is read or copied.
  if (std::uint64_t(array.shape(1)) != D) return py::raise(PyExc_ValueError, rows_message(name, D));
  auto view = matrix_view(array);
  if (!view) return {};
  // read_rows reads the rows through the view; its errors become Python exceptions through
  // value().
  return value(read_rows<T, D>(*view, name));
}

template py::Maybe<std::vector<std::array<double, 2>>> rows<double, 2>(numpy::Array<double, 2>&,
                                                                           const std::string&);
template py::Maybe<std::vector<std::array<double, 3>>> rows<double, 3>(numpy::Array<double, 2>&,
                                                                           const std::string&);
template py::Maybe<std::vector<std::array<Complex, 3>>> rows<Complex, 3>(numpy::Array<Complex, 2>&,
                                                                             const std::string&);

// ---- Results -------------------------------------------------------------------------------------

template <class T>
py::Ref to_array(std::vector<T>&& values, std::span<const std::uint64_t> shape, bool fortran) {
  // The product of the shape must equal the number of values; shape (2, 2) needs exactly 4. The
  // shape must also have at most NPY_MAXDIMS axes, each fitting npy_intp, before numpy::adopt
  // takes ownership of the vector.
  const py::Maybe<std::uint64_t> length = broadcast::length(shape);
  if (!length || *length != values.size()) return layout_error(ShapeError::IncompatibleShape);
  if (shape.size() > std::size_t(NPY_MAXDIMS)) return layout_error(ShapeError::RangeLimited);
  std::array<npy_intp, NPY_MAXDIMS> dims{};
  for (std::size_t a = 0; a < shape.size(); ++a) {
    if (shape[a] > std::uint64_t(NPY_MAX_INTP)) return layout_error(ShapeError::RangeLimited);
    dims[a] = npy_intp(shape[a]);
  }
  return numpy::adopt(std::move(values), std::span<const npy_intp>(dims.data(), shape.size()), fortran);
}

template py::Ref to_array(std::vector<double>&&, std::span<const std::uint64_t>, bool);
template py::Ref to_array(std::vector<Complex>&&, std::span<const std::uint64_t>, bool);
template py::Ref to_array(std::vector<std::int64_t>&&, std::span<const std::uint64_t>, bool);
template py::Ref to_array(std::vector<std::uint8_t>&&, std::span<const std::uint64_t>, bool);

py::Ref matrix(const quorix_core::Matrix& source) {
  const std::size_t rows = source.rows(), cols = source.cols();
  std::uint64_t count = 0;
  // An overflowing rows * cols is reported as an out-of-memory error, which context::error raises
  // as MemoryError.
  if (__builtin_mul_overflow(std::uint64_t(rows), std::uint64_t(cols), &count))
    return context::error(Error::out_of_memory_overflow());
  auto values = value(owned_vector<Complex>(count));
  if (!values) return {};
  Complex* next = values->data();
  // Filled row by row, matching the C order that to_array is given.
  for (std::size_t i = 0; i < rows; ++i)
    for (std::size_t j = 0; j < cols; ++j) *next++ = source(i, j);
  return to_array(std::move(*values), std::array{std::uint64_t(rows), std::uint64_t(cols)});
}

py::Ref owned_matrix(Matrix&& source) { return numpy::adopt(std::move(source)); }

// ---- Tangent and cotangent checks ---------------------------------------------------------------------

py::Failure tangent_error(std::span<const std::uint64_t> shape) {
  return py::raise(PyExc_ValueError, tangent_message(shape));
}

// The shape is checked before any view or copy, and a mismatch raises the cotangent message, not
// the tangent one.
py::Maybe<ArrayView<Complex>> cotangent_view(Cotangent& cotangent, std::span<const std::uint64_t> shape) {
  if (!has_axes(cotangent.get(), shape)) return context::cotangent_error(shape);
  return array_view(cotangent);
}

py::Maybe<ArrayView<Complex>> finite_cotangent(Cotangent& cotangent, std::span<const std::uint64_t> shape) {
  auto view = cotangent_view(cotangent, shape);
  if (!view) return {};
  // A NaN or infinite entry raises the same shape message as a wrong shape.
  if (!view_finite(*view)) return context::cotangent_error(shape);
  return view;
}

py::Maybe<Matrix> matrix_cotangent(Cotangent& cotangent, std::size_t rows, std::size_t cols) {
  const std::array shape{std::uint64_t(rows), std::uint64_t(cols)};
  auto view = cotangent_view(cotangent, shape);
  if (!view) return {};
  auto copy = value(matrix_from_view(view->matrix()));
  if (!copy) return {};
  // Finiteness is tested on the contiguous copy rather than on the strided view.
  if (!all_finite(*copy)) return context::cotangent_error(shape);
  return copy;
}

py::Maybe<Matrix> merged_cotangent(Cotangent& cotangent, const std::array<std::uint64_t, 4>& shape,
                                       std::size_t rows, std::size_t cols) {
  auto view = cotangent_view(cotangent, shape);
  if (!view) return {};
  std::uint64_t count = 0;
  // The four axes must hold exactly rows * cols elements; for example, shape (2, 3, 4, 5) fits
  // rows 6, cols 20, which is 120.
  if (__builtin_mul_overflow(std::uint64_t(rows), std::uint64_t(cols), &count) || count != view->size())
    return layout_error(ShapeError::IncompatibleShape);
  // In C order the four axes are one rows x cols row-major matrix; a view when
  // the strides allow it, else a C-ordered copy.
  std::vector<Complex> c_order;
  // This view, with leading dimension cols and unit column stride, is right only for C-contiguous
  // data. Otherwise it is pointed at c_order, which is declared first so that it outlives
  // matrix_from_view.
  ConstMatrixView merged{view->data, rows, cols, std::ptrdiff_t(cols), 1};
  if (!view->c_contiguous()) {
    auto copy = value(c_order_copy(*view));
    if (!copy) return {};
    c_order = std::move(*copy);
    merged.data = c_order.data();
  }
  auto matrix = value(matrix_from_view(merged));
  if (!matrix) return {};
  if (!all_finite(*matrix)) return context::cotangent_error(shape);
  return matrix;
}

py::Maybe<std::vector<Complex>> vector_cotangent(Cotangent& cotangent, std::size_t n) {
  const std::array shape{std::uint64_t(n)};
  auto view = cotangent_view(cotangent, shape);
  if (!view) return {};
  // Copied to C order, then checked for finiteness against the same one-axis shape.
  return finite_copy(*view, shape);
}

py::Maybe<std::vector<Complex>> finite_copy(const ArrayView<Complex>& view, std::span<const std::uint64_t> shape) {
  // One strided pass to copy, then the finiteness test over contiguous memory.
  auto copy = value(c_order_copy(view));
  if (!copy) return {};
  if (!all_finite(std::span<const Complex>(*copy))) return context::cotangent_error(shape);
  return copy;
}

template <class Tangent>
py::Maybe<ArrayView<element_of<Tangent>>> finite_tangent(Tangent& tangent, std::span<const std::uint64_t> shape) {
  // The checks run in the order shape, view, finiteness, and a shape or finiteness failure raises
  // the same tangent message.
  if (!has_axes(tangent.get(), shape)) return tangent_error(shape);
  auto view = array_view(tangent);
  if (!view) return {};
  if (!view_finite(*view)) return tangent_error(shape);
  return view;
}

template py::Maybe<ArrayView<Complex>> finite_tangent(Cotangent&, std::span<const std::uint64_t>);
template py::Maybe<ArrayView<double>> finite_tangent(RealTangent&, std::span<const std::uint64_t>);

py::Maybe<double> scalar_tangent(RealTangent& tangent) {
  // An empty shape means a 0-D array, so data points at its single element.
  auto view = finite_tangent(tangent, std::span<const std::uint64_t>{});
  if (!view) return {};
  return *view->data;
}

template <class Tangent>
py::Maybe<std::vector<element_of<Tangent>>> vector_tangent(Tangent& tangent, std::size_t n) {
  using T = element_of<Tangent>;
  // For n = 1 a 0-D tangent is accepted as a one-element vector; otherwise the tangent must be 1-D
  // of length n, so shape (1,) also works when n = 1.
  if (n == 1 && tangent.ndim() == 0) {
    auto view = finite_tangent(tangent, std::span<const std::uint64_t>{});
    if (!view) return {};
    return std::vector<T>{*view->data};
  }
  auto view = finite_tangent(tangent, std::array{std::uint64_t(n)});
  if (!view) return {};
  // The result is always a C-ordered copy, whatever the tangent's strides.
  return value(c_order_copy(*view));
}

// Complex tangents for materials and real tangents for sizes or radii.
template py::Maybe<std::vector<Complex>> vector_tangent(Cotangent&, std::size_t);
template py::Maybe<std::vector<double>> vector_tangent(RealTangent&, std::size_t);

}  // namespace quorix_native::convert
