#include "fast_paths_coordinates.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "args.hpp"
#include "context.hpp"
#include "fast_paths_binding.hpp"
#include "numerics/finite.hpp"
#include "numpy.hpp"
#include "ufunc/loops/coordinates.hpp"

namespace quorix_native::ufunc::fast_paths {

namespace {

using quorix_core::Complex;
namespace coordinates = quorix_core::special::coordinates;
using coordinates::Kind;

// ---- Direct input ------------------------------------------------------------------------------

// The three values of one point or vector; the third is 0 for the polar pair.
template <class T>
using Values = std::array<T, 3>;

// A complex number of Python or NumPy, or a complex array: NumPy's complex
// scalars and arrays convert to float with only a warning, dropping the
// imaginary part.
bool complex_number(PyObject* item) {
  return PyComplex_Check(item) || PyArray_IsScalar(item, ComplexFloating) ||
         (PyArray_Check(item) && PyTypeNum_ISCOMPLEX(PyArray_TYPE(reinterpret_cast<PyArrayObject*>(item))));
}

// One list or tuple element as a real number, as PyFloat_AsDouble reads it,
// or nothing; a complex number is no real element.
std::optional<double> real_element(PyObject* item) {
  if (PyFloat_Check(item)) return PyFloat_AS_DOUBLE(item);
  if (complex_number(item)) return std::nullopt;
  const double value = PyFloat_AsDouble(item);
  if (value == -1.0 && PyErr_Occurred() != nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  return value;
}

std::optional<Complex> complex_element(PyObject* item) {
  const Py_complex value = PyComplex_AsCComplex(item);
  if (value.real == -1.0 && PyErr_Occurred() != nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  return Complex(value.real, value.imag);
}

template <class T>
inline constexpr int type_number = std::is_same_v<T, double> ? NPY_DOUBLE : NPY_COMPLEX128;

// The n values of an exact ndarray, one-dimensional, of a dtype equivalent to
// T's, aligned and contiguous, into `values`; false for any other array.
template <class T>
bool array_input(PyArrayObject* array, std::size_t n, Values<T>& values) {
  if (PyArray_NDIM(array) != 1) return false;
  PyArray_Descr* expected = PyArray_DescrFromType(type_number<T>);
  const bool equivalent = PyArray_EquivTypes(PyArray_DESCR(array), expected);
  Py_DECREF(expected);
  if (!equivalent || PyArray_DIM(array, 0) != static_cast<npy_intp>(n)) return false;
  const auto* data = static_cast<const T*>(PyArray_DATA(array));
  if (data == nullptr || !PyArray_ISALIGNED(array) ||
      !(PyArray_IS_C_CONTIGUOUS(array) || PyArray_IS_F_CONTIGUOUS(array))) {
    return false;
  }
  std::copy_n(data, n, values.begin());
  return true;
}

// `coordinate_input`: the n values of an exact list, tuple or ndarray (no
// subclass) of real or complex numbers into `values` (the others 0), or
// false; never raises. (Filled in place: a record of values handed back
// through memory costs the direct path a stalled copy.)
template <class T>
bool coordinate_input(PyObject* object, std::size_t n, Values<T>& values) {
  values = Values<T>{};
  if (PyArray_CheckExact(object)) return array_input<T>(reinterpret_cast<PyArrayObject*>(object), n, values);
  if (!PyList_CheckExact(object) && !PyTuple_CheckExact(object)) return false;
  for (std::size_t i = 0; i < n; ++i) {
    // An element's conversion may run Python code that changes the list: the
    // length is read again and the element held while it converts.
    if (PySequence_Fast_GET_SIZE(object) != static_cast<Py_ssize_t>(n)) return false;
    const py::Ref item = py::Ref::borrow(PySequence_Fast_GET_ITEM(object, static_cast<Py_ssize_t>(i)));
    std::optional<T> value;
    if constexpr (std::is_same_v<T, double>) {
      value = real_element(item.get());
    } else {
      value = complex_element(item.get());
    }
    if (!value) return false;
    values[i] = *value;
  }
  return true;
}

// ---- Results -----------------------------------------------------------------------------------

// A new one-dimensional float64 or complex128 array of the first n values.
template <class T>
py::Ref result_array(const Values<T>& values, std::size_t n) {
  npy_intp length = static_cast<npy_intp>(n);
  py::Ref array = py::Ref::steal(PyArray_SimpleNew(1, &length, type_number<T>));
  if (!array) return {};
  std::copy_n(values.begin(), n, static_cast<T*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get()))));
  return array;
}

// ValueError "vector components must be finite" unless every part of every
// component is finite.
template <class T>
py::Maybe<> finite_vector(const Values<T>& vector) {
  if (quorix_core::numerics::all_finite(std::span<const T>(vector))) return py::ok;
  return context::error(quorix_core::Error::invalid(loops::vector_components_text));
}

// ---- coordinate_call ---------------------------------------------------------------------------

// The direct computation of one transform, or the forwarded call. `vector` is
// null for a point function.
template <Kind kind, std::size_t N>
py::Ref coordinate_call(const Bound<N>& bound, const std::array<const char*, N>& names, PyObject* points,
                        PyObject* vector) {
  constexpr std::size_t n = coordinates::dimension(kind);
  const std::size_t slot = point_slot(kind) + (vector == nullptr ? 0 : 1);
  const auto forwarded = [&] { return forward_call(slot, bound, names); };
  if (bound.options()) return forwarded();
  if (!numpy::ready()) return {};
  coordinates::Point point;
  if (!coordinate_input(points, n, point)) return forwarded();
  if (vector == nullptr) {
    if (!context::value(coordinates::validate(point))) return {};
    return result_array(coordinates::point(point, kind), n);
  }
  if (Values<double> real; coordinate_input(vector, n, real)) {
    if (!context::value(coordinates::validate(point))) return {};
    if (!finite_vector(real)) return {};
    return result_array(coordinates::vector(real, point, kind), n);
  }
  Values<Complex> complex;
  if (!coordinate_input(vector, n, complex)) return forwarded();
  if (!context::value(coordinates::validate(point))) return {};
  if (!finite_vector(complex)) return {};
  return result_array(coordinates::vector(complex, point, kind), n);
}

// ---- Names and docstrings ----------------------------------------------------------------------

constexpr std::string_view source_word(Kind kind) {
  switch (kind) {
    case Kind::car2cyl:
    case Kind::car2sph:
    case Kind::car2pol: return "Cartesian";
    case Kind::cyl2car:
    case Kind::cyl2sph: return "cylindrical";
    case Kind::sph2car:
    case Kind::sph2cyl: return "spherical";
    case Kind::pol2car: return "polar";
  }
  return {};
}

constexpr std::string_view target_word(Kind kind) {
  switch (kind) {
    case Kind::cyl2car:
    case Kind::sph2car:
    case Kind::pol2car: return "Cartesian";
    case Kind::car2cyl:
    case Kind::sph2cyl: return "cylindrical";
    case Kind::car2sph:
    case Kind::cyl2sph: return "spherical";
    case Kind::car2pol: return "polar";
  }
  return {};
}

constexpr std::string function_name(Kind kind, bool vector) {
  return (vector ? "v" : "") + std::string(args::transform_names[static_cast<std::size_t>(kind)]);
}

constexpr std::string docstring(Kind kind, bool vector) {
  const std::string name = function_name(kind, vector);
  const std::string source(source_word(kind)), target(target_word(kind));
  const std::string mirrors = "Mirrors ``quorix.special." + name + "``.\n\n";
  const std::string differences = "Differences from quorix: ``ValueError`` for non-finite input.";
  if (!vector) {
    return name + "(points, *args, **kwargs)\n--\n\nTransform " + source + " points to " + target +
           " coordinates.\n\nThe last axis holds the components; ufunc options are supported.\n\n" + mirrors +
           differences;
  }
  return name + "(vector, points, *args, **kwargs)\n--\n\nTransform vector components from the " + source +
         " to the " + target +
         " basis.\n\nPositions are given in the input coordinate system; the last axis\nholds the components and "
         "ufunc options are supported.\n\n" +
         mirrors + differences;
}

// A text made at compile time, as a NUL-terminated array of static storage.
template <std::string (*make)(Kind, bool), Kind kind, bool vector>
inline constexpr auto static_text = [] {
  std::array<char, make(kind, vector).size() + 1> chars{};
  const std::string text = make(kind, vector);
  std::copy(text.begin(), text.end(), chars.begin());
  return chars;
}();

// ---- Functions -----------------------------------------------------------------------------------

template <Kind kind, bool vector>
py::Ref coordinate_function(PyObject* const* args, std::size_t positional, PyObject* kwnames) {
  constexpr const char* name = static_text<function_name, kind, vector>.data();
  if constexpr (vector) {
    static constexpr std::array<const char*, 2> names = {"vector", "points"};
    Bound<2> bound;
    if (!bind(bound, name, names, args, positional, kwnames)) return {};
    py::FpModeGuard mode;
    return coordinate_call<kind>(bound, names, bound.named[1], bound.named[0]);
  } else {
    static constexpr std::array<const char*, 1> names = {"points"};
    Bound<1> bound;
    if (!bind(bound, name, names, args, positional, kwnames)) return {};
    py::FpModeGuard mode;
    return coordinate_call<kind>(bound, names, bound.named[0], nullptr);
  }
}

template <Kind kind, bool vector>
constexpr PyMethodDef coordinate_method() {
  return method<coordinate_function<kind, vector>>(static_text<function_name, kind, vector>.data(),
                                                   static_text<docstring, kind, vector>.data());
}

template <std::size_t... codes>
std::array<PyMethodDef, coordinate_function_count> coordinate_table(std::index_sequence<codes...>) {
  return {(codes % 2 == 0 ? coordinate_method<static_cast<Kind>(codes / 2), false>()
                          : coordinate_method<static_cast<Kind>(codes / 2), true>())...};
}

}  // namespace

const std::array<PyMethodDef, coordinate_function_count>& coordinate_methods() {
  static const std::array<PyMethodDef, coordinate_function_count> methods =
      coordinate_table(std::make_index_sequence<coordinate_function_count>{});
  return methods;
}

}  // namespace quorix_native::ufunc::fast_paths
