// Python arguments into core inputs and core results into NumPy arrays: the
// argument types of the derivative methods (Cotangent, RealTangent,
// RealCotangent), sequences and flags, lent and copied matrices, row
// arguments, result matrices, the shaping error, and the tangent and
// cotangent checks. The Python-free
// parts (views, LentMatrix, matrix_from_view) are in views.hpp.
//
// A derivative method reads:
//
//   convert::Cotangent cotangent;
//   if (!call.parse(cotangent)) return {};             // any array-like, noted on failure
//   auto flat = convert::vector_cotangent(cotangent, n);  // "cotangent must be finite with shape (n,)"
//   if (!flat) return {};
//   auto gradient = context::detached([&record, flat = std::move(*flat)] { return record.pullback(flat); });
//   if (!gradient) return {};
//   return convert::to_array(std::move(*gradient), std::array{std::uint64_t(n)});
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "basis.hpp"
#include "context.hpp"
#include "numerics/memory.hpp"
#include "numpy.hpp"
#include "py.hpp"
#include "views.hpp"

namespace quorix_native::convert {

// ---- Argument types ------------------------------------------------------------------

// A complex128 array of any number of dimensions, borrowed read-only: the
// cotangent of every pullback and every complex tangent. Other objects go
// through numpy.asarray(object, complex128).
struct Cotangent : numpy::Array<Complex> {};

// A float64 array of any number of dimensions: the tangent of a real input.
// Other objects are converted as a Cotangent whose imaginary parts must all
// be zero (ValueError "tangent of a real input must be real"); the argument is
// then the real-part view of the complex array.
struct RealTangent : numpy::Array<double> {};

// The cotangent of an output that is real: a float64 array; a complex128
// array gives its real part (imaginary parts dropped), any other object
// numpy.asarray(numpy.real(object), float64).
struct RealCotangent : numpy::Array<double> {};

// The element type of an array argument.
template <class A>
using element_of = std::remove_cvref_t<decltype(*std::declval<const A&>().data())>;

py::Maybe<> convert(PyObject* object, Cotangent& out);
py::Maybe<> convert(PyObject* object, RealTangent& out);
py::Maybe<> convert(PyObject* object, RealCotangent& out);

// ---- Sequence and flag arguments ------------------------------------------------------------

inline constexpr const char* str_sequence_text = "Can't extract `str` to `Vec`";

// Any sequence but a str (TypeError "Can't extract `str` to `Vec`"), NumPy
// arrays included; anything else the layer's TypeError naming 'Sequence'.
py::Maybe<> is_sequence(PyObject* object);

// The sequence handed to `read`, which takes its items one at a time
// (py::each_item, py::exactly_items): nothing is copied out first.
template <class F>
py::Maybe<> sequence_items(PyObject* object, F&& read) {
  if (!is_sequence(object)) return {};
  return read(object);
}

// Exactly N items of any sequence but a str (ValueError "expected a sequence
// of length {N} (got {})" otherwise), each read by read_one(item, value).
template <class T, std::size_t N, class F>
py::Maybe<> fixed_items(PyObject* object, std::array<T, N>& out, F&& read_one) {
  return sequence_items(object, [&](PyObject* items) {
    return py::exactly_items<N>(items, [&](PyObject* item, std::size_t j) { return read_one(item, out[j]); });
  });
}

// The same, each item through py::convert.
template <class T, std::size_t N>
py::Maybe<> fixed_items(PyObject* object, std::array<T, N>& out) {
  return fixed_items(object, out, [](PyObject* item, T& value) { return py::convert(item, value); });
}

// Any number of items of any sequence but a str, each read by
// read_one(item, value); `out` is replaced only when every item was read.
template <class T, class F>
py::Maybe<> list_items(PyObject* object, std::vector<T>& out, F&& read_one) {
  return sequence_items(object, [&](PyObject* items) -> py::Maybe<> {
    std::vector<T> values;
    // Only a list or tuple holds its items: another length may be any number.
    if (PyList_Check(items) || PyTuple_Check(items)) values.reserve(std::size_t(Py_SIZE(items)));
    if (!py::each_item(items, [&](PyObject* item) -> py::Maybe<> {
          values.emplace_back();
          return read_one(item, values.back());
        }))
      return {};
    out = std::move(values);
    return py::ok;
  });
}

// The same, each item through py::convert.
template <class T>
py::Maybe<> list_items(PyObject* object, std::vector<T>& out) {
  return list_items(object, out, [](PyObject* item, T& value) { return py::convert(item, value); });
}

// A Python bool or a NumPy boolean scalar (TypeError naming 'bool' otherwise).
struct Flag {
  bool value = false;
};
py::Maybe<> convert(PyObject* object, Flag& out);

// ---- Basis arguments ---------------------------------------------------------------------
//
// The modes of a basis: a list or tuple (a str is refused) of tuples of exactly
// four items, (position index, l, m, polarization) read as (u64, i32, i32, u8)
// for spherical modes and (position index, kz, m, polarization) as
// (u64, f64, i32, u8) for cylindrical ones. An item that is not a tuple is the
// layer's TypeError naming 'tuple'; a tuple of another length ValueError
// "expected tuple of length 4, but got tuple of length {}"; a polarization
// above 255 OverflowError. The core validates the values.
struct SwModes {
  std::vector<quorix_core::sw::Mode> modes;
};
struct CwModes {
  std::vector<quorix_core::cw::Mode> modes;
};
py::Maybe<> convert(PyObject* object, SwModes& out);
py::Maybe<> convert(PyObject* object, CwModes& out);
// The same from any sequence its caller accepted, item by item.
py::Maybe<> read_items(PyObject* sequence, SwModes& out);
py::Maybe<> read_items(PyObject* sequence, CwModes& out);

// The items of a tuple of exactly `count` items: the layer's TypeError naming
// 'tuple' for any other object, ValueError "expected tuple of length
// {count}, but got tuple of length {}" for another length.
py::Maybe<PyObject**> tuple_items(PyObject* item, Py_ssize_t count);

// One mode without a position index: a tuple of exactly three items, (l, m,
// polarization) as (i32, i32, u8) or (kz, m, polarization) as (f64, i32, u8),
// by the rules of the basis modes ("expected tuple of length 3, ...").
struct SwMode {
  quorix_core::sw::Mode mode;
};
struct CwMode {
  quorix_core::cw::Mode mode;
};
py::Maybe<> convert(PyObject* object, SwMode& out);
py::Maybe<> convert(PyObject* object, CwMode& out);

// The positions of a basis: a list or tuple of sequences of exactly three
// floats ("expected a sequence of length 3 (got {})" otherwise), one per index.
struct Positions {
  std::vector<quorix_core::basis::Position> positions;
};
py::Maybe<> convert(PyObject* object, Positions& out);

// A basis of the converted modes and positions (validated by the core).
template <class Modes>
auto basis_of(Modes&& modes, Positions&& positions) {
  return quorix_core::basis::Basis<typename decltype(modes.modes)::value_type>{std::move(modes.modes),
                                                                               std::move(positions.positions)};
}

// ---- Results as exceptions ---------------------------------------------------------------

// (A core result's value or its raised error is context::value.)
// ValueError "ShapeError/{name}: {description}" of a failed array shaping.
py::Failure layout_error(ShapeError kind);

// ---- Views of borrowed arrays ---------------------------------------------------------------

// The element view of a borrowed array. An array whose data are misaligned or
// whose strides are no multiple of the element size is first replaced (in the
// holder, for the rest of the call) by an aligned C-ordered copy.
template <class T, int D>
py::Maybe<ArrayView<T>> array_view(numpy::Array<T, D>& array);

// The same for a two-dimensional array, as a matrix view.
template <class T, int D>
py::Maybe<StridedView<const T>> matrix_view(numpy::Array<T, D>& array) {
  auto view = array_view(array);
  if (!view) return {};
  return view->matrix();
}

// Whether an array's axes are exactly `expected`, read from its header alone:
// a shape is judged before array_view may copy a misaligned array of any size.
bool has_axes(PyArrayObject* array, std::span<const std::uint64_t> expected);

// ---- Matrix and row arguments ------------------------------------------------------------------

// The matrix lent to the core: the array's memory when it is contiguous in
// either order (valid while the array stays borrowed), else a column-major
// copy (MemoryError when it cannot be made).
py::Maybe<LentMatrix> lend(numpy::Array<Complex, 2>& array);

// The column-major copy of a complex matrix argument, or ValueError
// "{name} must be finite"; the argument's borrow ends in every case.
py::Maybe<Matrix> from_array(numpy::Array<Complex, 2>&& array, const std::string& name);

// The N rows of an N x D argument, or ValueError "{name} must have shape (N, {D})".
// Instances: (float64, 2), (float64, 3), (complex128, 3).
template <class T, std::size_t D>
py::Maybe<std::vector<std::array<T, D>>> rows(numpy::Array<T, 2>& array, const std::string& name);

// The rows of width D of a two-axis tangent under `name` (ValueError "{name}
// must have shape (N, {D})"); another number of axes is the shaping error.
// Both are judged from the array's axes before any element is read.
template <std::size_t D, class Tangent>
py::Maybe<std::vector<std::array<element_of<Tangent>, D>>> tangent_rows(Tangent& tangent, const std::string& name) {
  if (tangent.ndim() != 2) return layout_error(ShapeError::IncompatibleShape);
  if (std::uint64_t(tangent.shape(1)) != D) return py::raise(PyExc_ValueError, rows_message(name, D));
  auto view = matrix_view(tangent);
  if (!view) return {};
  return context::value(read_rows<element_of<Tangent>, D>(*view, name));
}

// ---- Results -------------------------------------------------------------------------------------

// A new array of `shape` that takes over `values` (C order, or Fortran order),
// or the shaping ValueError when they do not fit. Instances: float64,
// complex128, int64, uint8.
template <class T>
py::Ref to_array(std::vector<T>&& values, std::span<const std::uint64_t> shape, bool fortran = false);

// The core's dense matrix as a new C-ordered complex128 array (one copy), or
// MemoryError "cannot allocate {} bytes" / "cannot allocate more than {} bytes".
py::Ref matrix(const quorix_core::Matrix& source);

// A new Fortran-ordered array that takes over the owned matrix's buffer.
py::Ref owned_matrix(Matrix&& source);

// ---- Tangent and cotangent checks ------------------------------------------------------------------

// (The cotangent error, "cotangent must be finite with shape {}" with the
// shape as a tuple, is context::cotangent_error.)
// ValueError "tangent must be finite with shape {}" (shape as a list).
py::Failure tangent_error(std::span<const std::uint64_t> shape);

// The cotangent's view when it has exactly the expected shape (no finiteness
// test), else the cotangent error.
py::Maybe<ArrayView<Complex>> cotangent_view(Cotangent& cotangent, std::span<const std::uint64_t> shape);
// The same, after every element was found finite.
py::Maybe<ArrayView<Complex>> finite_cotangent(Cotangent& cotangent, std::span<const std::uint64_t> shape);
// A rows x cols cotangent as an owned column-major matrix, every element finite.
py::Maybe<Matrix> matrix_cotangent(Cotangent& cotangent, std::size_t rows, std::size_t cols);
// A four-axis cotangent read in C order as a rows x cols matrix (element (i, j)
// at flat position i * cols + j), as an owned column-major matrix.
py::Maybe<Matrix> merged_cotangent(Cotangent& cotangent, const std::array<std::uint64_t, 4>& shape,
                                       std::size_t rows, std::size_t cols);
// The elements of a cotangent view of `shape`, copied in C order, every one
// finite (else the cotangent error with `shape`).
py::Maybe<std::vector<Complex>> finite_copy(const ArrayView<Complex>& view, std::span<const std::uint64_t> shape);
// A cotangent of exactly one axis of extent n, copied; every element finite.
py::Maybe<std::vector<Complex>> vector_cotangent(Cotangent& cotangent, std::size_t n);

// The tangent's view when it has exactly the expected shape and every element
// is finite, else the tangent error. Instances: RealTangent (float64) and
// Cotangent (complex128), any number of axes.
template <class Tangent>
py::Maybe<ArrayView<element_of<Tangent>>> finite_tangent(Tangent& tangent, std::span<const std::uint64_t> shape);
// The same when a shape of its own text comes first: ValueError "tangent must
// have shape {}" (the shape as a list) for other axes, read before any element.
template <class Tangent>
py::Maybe<ArrayView<element_of<Tangent>>> exact_tangent(Tangent& tangent, std::span<const std::uint64_t> shape) {
  if (!has_axes(tangent.get(), shape)) return py::raise(PyExc_ValueError, "tangent must have shape " + list_text(shape));
  return finite_tangent(tangent, shape);
}
// The one value of a zero-dimensional real tangent.
py::Maybe<double> scalar_tangent(RealTangent& tangent);
// n finite values: one axis of extent n, or (for n = 1) a zero-dimensional tangent.
template <class Tangent>
py::Maybe<std::vector<element_of<Tangent>>> vector_tangent(Tangent& tangent, std::size_t n);

}  // namespace quorix_native::convert
