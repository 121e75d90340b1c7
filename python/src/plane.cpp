/*
 * Binds the plane-wave routines to Python as four recording families: fields at points, phases,
 * spherical or cylindrical expansions, and cyclic axis permutations. It also binds a one-shot
 * polarization function. Each family parses its arguments, runs the core routine inside
 * context::detached, and wraps the value as an array. The residual is kept in a context whose
 * pushforward and pullback read tangents and cotangents against the residual's counts. Sequence
 * arguments are read item by item through read_listed and the convert overloads. Results come back
 * through rows_array, fortran_matrix and field_array, and the group exposes six functions and four
 * classes under the name plane.
 */
#include "plane.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "family.hpp"
#include "pw/field.hpp"
#include "pw/permute.hpp"
#include "pw/polarization.hpp"
#include "pw/saved.hpp"

namespace quorix_native::plane {

namespace field = quorix_core::pw::field;
namespace expand = quorix_core::pw::expand;
namespace permute = quorix_core::pw::permute;
namespace codec = quorix_core::saved;
using convert::ShapeError;
using quorix_core::Complex;
using quorix_core::Matrix;
using quorix_core::Result;
using quorix_core::basis::Position;
using quorix_core::pw::polarization::Vector;

namespace {

// ---- Arguments -------------------------------------------------------------------------------

// Sequence arguments are lists, tuples or NumPy arrays of at least one axis,
// read item by item as the array's nested list: the items of a one-axis array
// are its Python scalars (as tolist gives them), those of a larger array its
// sub-arrays. Anything else is the layer's TypeError naming 'Sequence'.
py::Maybe<> is_listed(PyObject* object) {
  // NumPy's API must be loaded before PyArray_Check can be called.
  if (!numpy::ready()) return {};
  // A zero-axis array has no items, so it falls through to the list-or-tuple test and fails there.
  if (PyArray_Check(object) && PyArray_NDIM(reinterpret_cast<PyArrayObject*>(object)) > 0) return py::ok;
  return py::is_list_or_tuple(object, "Sequence");
}

// The items of a listed sequence of scalars: a one-axis array as its list of
// Python scalars, anything else as it stands.
py::Ref scalar_items(PyObject* object) {
  // Lists and tuples are returned borrowed, as they stand.
  if (!PyArray_Check(object)) return py::Ref::borrow(object);
  // tolist turns NumPy scalars into Python ints, floats or complex numbers, so py::convert sees
  // the same kinds of value as it does for a list. A null result keeps NumPy's exception.
  return py::Ref::steal(PyObject_CallMethod(object, "tolist", nullptr));
}

// Exactly N scalars; the length is judged before any item is read.
template <class T, std::size_t N>
py::Maybe<> read_listed(PyObject* object, std::array<T, N>& out) {
  if (!is_listed(object)) return {};
  const py::Maybe<std::size_t> length = py::length_of(object);
  if (!length) return {};
  // Checking the length first means a wrong-length input fails with the length error alone. For
  // example, a wave vector of four numbers reports 4 against 3 before any item is converted.
  if (*length != N) return py::length_error(N, *length);
  const py::Ref items = scalar_items(object);
  if (!items) return {};
  // Each item j converts into out[j].
  return py::exactly_items<N>(items.get(), [&out](PyObject* item, std::size_t j) { return py::convert(item, out[j]); });
}

// Any number of items: fixed-length sequences as read_listed reads them, or
// scalars through py::convert.
template <class T>
py::Maybe<> read_listed(PyObject* object, std::vector<T>& out) {
  if (!is_listed(object)) return {};
  // This is true when T is itself a fixed-size array that read_listed can read, such as a wave
  // vector or a position, so each item is a sequence in its own right.
  constexpr bool nested = requires(PyObject* item, T& value) { read_listed(item, value); };
  // Nested items are taken from the object as it stands, so a two-axis array yields its row
  // sub-arrays, each then checked by the inner read_listed. Only scalar lists go through tolist.
  const py::Ref items = nested ? py::Ref::borrow(object) : scalar_items(object);
  if (!items) return {};
  // Values are built in a local vector, so out is replaced only after every item has converted.
  std::vector<T> values;
  if (!py::each_item(items.get(), [&values](PyObject* item) -> py::Maybe<> {
        // Each slot is added before its item converts. On a failure, the local vector is dropped,
        // so a partial list never reaches out.
        T& value = values.emplace_back();
        if constexpr (nested) {
          return read_listed(item, value);
        } else {
          return py::convert(item, value);
        }
      }))
    return {};
  out = std::move(values);
  return py::ok;
}

// A sequence of polarizations, integers 0 to 255.
struct Bytes {
  std::vector<std::uint8_t> values;
};
py::Maybe<> convert(PyObject* object, Bytes& out) { return read_listed(object, out.values); }

// Wave vectors as sequences of exactly three complex numbers.
struct WaveVector {
  Vector value{};
};
// Vector is a fixed-size array, so the array overload of read_listed applies and demands exactly
// three items.
py::Maybe<> convert(PyObject* object, WaveVector& out) { return read_listed(object, out.value); }
struct WaveVectors {
  std::vector<Vector> values;
};
// Each item is read as one wave vector through the nested branch, with the same three-item length
// check as WaveVector.
py::Maybe<> convert(PyObject* object, WaveVectors& out) { return read_listed(object, out.values); }

// Basis positions, sequences of exactly three floats.
struct PositionList {
  convert::Positions positions;
};
// Reads one three-float row per basis position into the positions member of convert::Positions.
py::Maybe<> convert(PyObject* object, PositionList& out) { return read_listed(object, out.positions.positions); }

// ---- Results ---------------------------------------------------------------------------------

// n rows of three as a new C-ordered (n, 3) array.
template <class T>
py::Ref rows_array(const std::vector<std::array<T, 3>>& rows) {
  // The rows are flattened in C order: row i, axis a lands at 3i + a. For example, the second
  // row's third entry lands at 5.
  auto flat = context::value(convert::owned_vector<T>(std::uint64_t(rows.size()) * 3));
  if (!flat) return {};
  for (std::size_t i = 0; i < rows.size(); ++i)
    for (std::size_t a = 0; a < 3; ++a) (*flat)[3 * i + a] = rows[i][a];
  return convert::to_array(std::move(*flat), std::array{std::uint64_t(rows.size()), std::uint64_t(3)});
}

py::Ref fortran_matrix(Matrix&& value, std::size_t rows, std::size_t cols) {
  // A core result of unexpected extents is refused with the shape error before any array is built.
  if (value.rows() != rows || value.cols() != cols) return convert::layout_error(ShapeError::IncompatibleShape);
  return convert::owned_matrix(std::move(value));
}

// ---- Fields ------------------------------------------------------------------------------------

// (P, 3) weighted, (P, 3, W) for the operator.
std::vector<std::uint64_t> field_shape(const field::FieldResidual& record) {
  // A weighted field has one column per point component. The operator keeps one column per wave,
  // so 10 points and 4 waves give (10, 3, 4).
  if (record.weighted()) return {record.point_count(), 3};
  return {record.point_count(), 3, record.wave_count()};
}

// The field cotangent read in C order as the 3P x C matrix (entry (3p + k, j)
// is element [p, k, j]), copied column-major; a view of the borrowed memory
// when the point and component strides merge, else through a C-ordered copy.
py::Maybe<Matrix> field_cotangent(convert::Cotangent& cotangent, std::span<const std::uint64_t> shape) {
  // The view checks the cotangent against the expected shape first.
  auto view = convert::cotangent_view(cotangent, shape);
  if (!view) return {};
  const std::size_t rows = 3 * std::size_t(shape[0]);
  // The weighted shape has one column. For example, shape (10, 3, 4) gives a 30 x 4 matrix, and
  // (10, 3) gives a 30 x 1 one.
  const std::size_t cols = shape.size() == 3 ? std::size_t(shape[2]) : 1;
  // The column stride matters only for the operator shape, whose third axis it steps along.
  const std::ptrdiff_t column_stride = shape.size() == 3 ? view->strides[2] : 0;
  std::vector<Complex> c_order;
  // Rows step by the component stride. Row 3p + k lies p point strides plus k component strides
  // in, which equals (3p + k) component strides only when the point stride is three component
  // strides.
  convert::ConstMatrixView merged{view->data, rows, cols, view->strides[1], column_stride};
  // With one point, the point stride is never taken, so any layout merges. Otherwise an
  // unmergeable layout, such as a transposed or sliced array, is first copied to C order, where
  // the row stride is cols and the column stride is 1.
  if (shape[0] > 1 && view->strides[0] != 3 * view->strides[1]) {
    auto copy = context::value(convert::c_order_copy(*view));
    if (!copy) return {};
    c_order = std::move(*copy);
    merged = {c_order.data(), rows, cols, std::ptrdiff_t(cols), 1};
  }
  // The result is its own column-major copy, so neither the borrowed memory nor the local C-order
  // copy is needed after this returns.
  auto matrix = context::value(convert::matrix_from_view(merged));
  if (!matrix) return {};
  // Entries are tested for finiteness after copying, and any failure is reported with the expected
  // shape.
  if (!convert::all_finite(*matrix)) return context::cotangent_error(shape);
  return matrix;
}

// The residual records whether the field was weighted, and field_shape reads that to lay out the
// value, the tangent and the cotangent alike.
struct FieldFamily {
  static constexpr const char* context_name = "PlaneFieldContext";
  static constexpr py::Text record_doc =
      "plane_field(vectors, polarizations, points, coefficients, helicity, fixed_vectors)\n--\n\n"
      "Record weighted plane-wave fields at points, or their operator: `pw::field`.";
  static py::Ref record(py::Call& call);
  static py::Ref pushforward(py::Call& call);
  static py::Ref pullback(py::Call& call);
  static auto derivatives() {
    return std::array{py::method<pushforward, "pushforward($self, coefficients, points, vectors)\n--\n\n">(),
                      py::method<pullback, "pullback($self, cotangent)\n--\n\n">()};
  }
  static constexpr py::Text state_spec_doc = "_state_spec(points, modes, weighted)\n--\n\n";
  static Result<std::uint64_t> state_spec(std::uint64_t points, std::uint64_t modes, bool weighted) {
    return field::FieldResidual::state_size(points, modes, weighted);
  }
};

using Field = family::Context<FieldFamily, field::FieldResidual>;

py::Ref FieldFamily::record(py::Call& call) {
  numpy::Array<Complex, 2> vectors_array;
  Bytes polarizations;
  numpy::Array<double, 2> points_array;
  std::optional<numpy::Array<Complex, 1>> coefficients_array;
  bool helicity = false, fixed_vectors = false;
  if (!call.parse(vectors_array, polarizations, points_array, coefficients_array, helicity, fixed_vectors))
    return {};
  // The array is read into owned rows of three, with 'vectors' named in any error, so the detached
  // lambda can take them by move.
  auto vectors = convert::rows<Complex, 3>(vectors_array, "vectors");
  if (!vectors) return {};
  auto points = convert::rows<double, 3>(points_array, "points");
  if (!points) return {};
  std::optional<std::vector<Complex>> coefficients;
  if (coefficients_array) {
    // Coefficients may be strided, so they are copied into a contiguous C-ordered vector before
    // the detached call.
    auto view = convert::array_view(*coefficients_array);
    if (!view) return {};
    auto copy = context::value(convert::c_order_copy(*view));
    if (!copy) return {};
    coefficients = std::move(*copy);
  }
  auto evaluated = context::detached([vectors = std::move(*vectors), polarizations = std::move(polarizations.values),
                                      points = std::move(*points), coefficients = std::move(coefficients), helicity,
                                      fixed_vectors]() mutable {
    return field::field(std::move(vectors), std::move(polarizations), std::move(points), std::move(coefficients),
                        helicity, fixed_vectors);
  });
  if (!evaluated) return {};
  // The residual chooses the layout of the result: (P, 3) or (P, 3, W).
  py::Ref value = field_array(std::move(evaluated->value), field_shape(evaluated->residual));
  return Field::recorded(std::move(value), std::move(evaluated->residual));
}

py::Ref FieldFamily::pushforward(py::Call& call) {
  const field::FieldResidual& record = py::payload<field::FieldResidual>(call.self());
  convert::Cotangent coefficients_tangent;
  convert::RealTangent points_tangent;
  convert::Cotangent vectors_tangent;
  if (!call.parse(coefficients_tangent, points_tangent, vectors_tangent)) return {};
  // The expected coefficient-tangent length is the wave count for a weighted record and zero for
  // the operator.
  auto weights = convert::vector_tangent(coefficients_tangent, record.weighted() ? record.wave_count() : 0);
  if (!weights) return {};
  auto points = convert::tangent_rows<3>(points_tangent, "point tangent");
  if (!points) return {};
  auto vectors = convert::tangent_rows<3>(vectors_tangent, "wavevector tangent");
  if (!vectors) return {};
  auto tangent = context::detached([&record, &weights, &points, &vectors] {
    return record.pushforward(*weights, *points, *vectors);
  });
  if (!tangent) return {};
  // The tangent has the value's layout, so field_array shapes it the same way.
  return field_array(std::move(*tangent), field_shape(record));
}

py::Ref FieldFamily::pullback(py::Call& call) {
  const field::FieldResidual& record = py::payload<field::FieldResidual>(call.self());
  convert::Cotangent cotangent;
  if (!call.parse(cotangent)) return {};
  // The cotangent must have the value's shape.
  const std::vector<std::uint64_t> shape = field_shape(record);
  auto matrix = field_cotangent(cotangent, shape);
  if (!matrix) return {};
  auto gradient = context::detached([&record, &matrix] { return record.pullback(matrix->view()); });
  if (!gradient) return {};
  // The gradient has three parts: the coefficient weights as a flat array, then points and vectors
  // as (n, 3) arrays.
  const std::array weights_shape{std::uint64_t(gradient->weights.size())};
  return py::tuple(convert::to_array(std::move(gradient->weights), weights_shape), rows_array(gradient->points),
                   rows_array(gradient->vectors));
}

// ---- Phases ------------------------------------------------------------------------------------

struct PhasesFamily {
  static constexpr const char* context_name = "PlanePhasesContext";
  static constexpr py::Text record_doc =
      "plane_phases(points, vectors)\n--\n\nRecord the phases `exp(i k.r)` of plane waves at points: `pw::phases`.";
  static py::Ref record(py::Call& call);
  static py::Ref pushforward(py::Call& call);
  static py::Ref pullback(py::Call& call);
  static auto derivatives() {
    return std::array{py::method<pushforward, "pushforward($self, points, vectors)\n--\n\n">(),
                      py::method<pullback, "pullback($self, cotangent)\n--\n\n">()};
  }
  static constexpr py::Text state_spec_doc = "_state_spec(points, modes)\n--\n\n";
  // 16 + 24 P + 48 W: the two counts, the points, the wave vectors.
  static Result<std::uint64_t> state_spec(std::uint64_t points, std::uint64_t modes) {
    // Following the sizes above, 10 points and 4 modes give 16 + 240 + 192 = 448 bytes.
    return codec::StateSize()
        .add(16)
        .add(points, codec::position_bytes)
        .add(modes, quorix_core::pw::saved::vector_bytes)
        .total();
  }
};

using Phases = family::Context<PhasesFamily, field::PhasesResidual>;

py::Ref PhasesFamily::record(py::Call& call) {
  numpy::Array<double, 2> points_array;
  numpy::Array<Complex, 2> vectors_array;
  if (!call.parse(points_array, vectors_array)) return {};
  auto points = convert::rows<double, 3>(points_array, "points");
  if (!points) return {};
  auto vectors = convert::rows<Complex, 3>(vectors_array, "vectors");
  if (!vectors) return {};
  auto evaluated = context::detached([points = std::move(*points), vectors = std::move(*vectors)]() mutable {
    return field::phases(std::move(points), std::move(vectors));
  });
  if (!evaluated) return {};
  // The value is a complex matrix with one phase per point and wave, returned in Fortran order.
  return Phases::recorded(convert::owned_matrix(std::move(evaluated->value)), std::move(evaluated->residual));
}

py::Ref PhasesFamily::pushforward(py::Call& call) {
  const field::PhasesResidual& record = py::payload<field::PhasesResidual>(call.self());
  convert::RealTangent points_tangent;
  convert::Cotangent vectors_tangent;
  if (!call.parse(points_tangent, vectors_tangent)) return {};
  auto points = convert::tangent_rows<3>(points_tangent, "point tangent");
  if (!points) return {};
  auto vectors = convert::tangent_rows<3>(vectors_tangent, "wavevector tangent");
  if (!vectors) return {};
  auto tangent = context::detached([&record, &points, &vectors] { return record.pushforward(*points, *vectors); });
  if (!tangent) return {};
  // The tangent must come back as point_count by wave_count, the value's extents.
  return fortran_matrix(std::move(*tangent), record.point_count(), record.wave_count());
}

py::Ref PhasesFamily::pullback(py::Call& call) {
  const field::PhasesResidual& record = py::payload<field::PhasesResidual>(call.self());
  convert::Cotangent cotangent;
  if (!call.parse(cotangent)) return {};
  const std::array shape{std::uint64_t(record.point_count()), std::uint64_t(record.wave_count())};
  // The cotangent is read against the (P, W) shape of the value.
  auto view = convert::finite_cotangent(cotangent, shape);
  if (!view) return {};
  // Unlike the other pullbacks, this one lends the cotangent instead of copying it, and the lambda
  // captures only the lent view, by value.
  auto lent = context::value(convert::LentMatrix::lend(view->matrix()));
  if (!lent) return {};
  auto gradient = context::detached([&record, matrix = lent->view()] { return record.pullback(matrix); });
  if (!gradient) return {};
  // The phases have only two differentiable inputs, so the result is a pair of (n, 3) arrays:
  // points, then vectors.
  return py::tuple(rows_array(gradient->points), rows_array(gradient->vectors));
}

// ---- Expansions ----------------------------------------------------------------------------------

// The expansion of one member: its modes, the shared positions, vectors and
// polarizations; basis and expansion built without the lock.
template <class Modes>
py::Ref expanded(py::Call& call) {
  Modes modes;
  PositionList positions;
  WaveVectors vectors;
  Bytes polarizations;
  bool helicity = false, fixed_vectors = false;
  // The parse order matches the docstrings of both plane_expansion and
  // cylindrical_plane_expansion.
  if (!call.parse(modes, positions, vectors, polarizations, helicity, fixed_vectors)) return {};
  auto evaluated = context::detached([modes = std::move(modes), positions = std::move(positions.positions),
                                      vectors = std::move(vectors.values),
                                      polarizations = std::move(polarizations.values), helicity,
                                      fixed_vectors]() mutable {
    // The basis pairs the member's modes with the shared positions. The spherical and cylindrical
    // entries differ only in the type of the modes.
    expand::MultipoleBasis basis = convert::basis_of(std::move(modes), std::move(positions));
    return expand::expansion(std::move(basis), std::move(vectors), std::move(polarizations), helicity,
                             fixed_vectors);
  });
  if (!evaluated) return {};
  // Both entries record into the one Expansion context class, so cylindrical results share its
  // derivatives and saved state.
  return finish_plane_expansion(std::move(*evaluated));
}

struct ExpansionFamily {
  static constexpr const char* context_name = "PlaneExpansionContext";
  static constexpr py::Text record_doc =
      "plane_expansion(modes, positions, vectors, polarizations, helicity, fixed_vectors)\n--\n\n"
      "Record the expansion of plane waves in a spherical basis: `pw::expansion`.";
  static py::Ref record(py::Call& call) { return expanded<convert::SwModes>(call); }
  static py::Ref pushforward(py::Call& call);
  static py::Ref pullback(py::Call& call);
  static auto derivatives() {
    return std::array{py::method<pushforward, "pushforward($self, positions, vectors)\n--\n\n">(),
                      py::method<pullback, "pullback($self, cotangent)\n--\n\n">()};
  }
  // cylindrical defaults to False in the docstring because both kinds of expansion share this
  // class and its state size.
  static constexpr py::Text state_spec_doc = "_state_spec(multipoles, positions, modes, cylindrical=False)\n--\n\n";
  static Result<std::uint64_t> state_spec(std::uint64_t multipoles, std::uint64_t positions, std::uint64_t modes,
                                          bool cylindrical) {
    return expand::ExpansionResidual::state_size(multipoles, positions, modes, cylindrical);
  }
};

using Expansion = family::Context<ExpansionFamily, expand::ExpansionResidual>;

constexpr py::Text cylindrical_doc =
    "cylindrical_plane_expansion(modes, positions, vectors, polarizations, helicity, fixed_vectors)\n--\n\n"
    "Record the expansion of plane waves in a cylindrical basis: `pw::expansion`.";

// The cylindrical entry has no context class of its own; its results are Expansion contexts.
py::Ref cylindrical(py::Call& call) { return expanded<convert::CwModes>(call); }

py::Ref ExpansionFamily::pushforward(py::Call& call) {
  const expand::ExpansionResidual& record = py::payload<expand::ExpansionResidual>(call.self());
  convert::RealTangent positions_tangent;
  convert::Cotangent vectors_tangent;
  if (!call.parse(positions_tangent, vectors_tangent)) return {};
  auto positions = convert::tangent_rows<3>(positions_tangent, "position tangent");
  if (!positions) return {};
  auto vectors = convert::tangent_rows<3>(vectors_tangent, "wavevector tangent");
  if (!vectors) return {};
  auto tangent =
      context::detached([&record, &positions, &vectors] { return record.pushforward(*positions, *vectors); });
  if (!tangent) return {};
  // The rows are the basis modes and the columns are the waves, as in the value.
  return fortran_matrix(std::move(*tangent), record.basis().mode_count(), record.wave_count());
}

py::Ref ExpansionFamily::pullback(py::Call& call) {
  const expand::ExpansionResidual& record = py::payload<expand::ExpansionResidual>(call.self());
  convert::Cotangent cotangent;
  if (!call.parse(cotangent)) return {};
  // The cotangent must be mode_count by wave_count.
  auto matrix = convert::matrix_cotangent(cotangent, record.basis().mode_count(), record.wave_count());
  if (!matrix) return {};
  auto gradient = context::detached([&record, &matrix] { return record.pullback(matrix->view()); });
  if (!gradient) return {};
  return py::tuple(rows_array(gradient->positions), rows_array(gradient->vectors));
}

// ---- Permutations --------------------------------------------------------------------------------

// Polarizations given as reals: exactly 0.0 (either sign) or 1.0, in index order.
py::Maybe<std::vector<std::uint8_t>> polarization_bytes(numpy::Array<double, 1>& array) {
  // The view gives the array's extent and element stride, so a non-contiguous array is read in
  // place.
  auto view = convert::array_view(array);
  if (!view) return {};
  auto bytes = context::value(convert::owned_vector<std::uint8_t>(view->shape[0]));
  if (!bytes) return {};
  for (std::size_t j = 0; j < bytes->size(); ++j) {
    const double value = view->data[std::ptrdiff_t(j) * view->strides[0]];
    // value == 0.0 also holds for -0.0, so either sign of zero gives 0. For example, [1.0, -0.0,
    // 1.0] gives bytes 1, 0, 1, while 0.5 is refused.
    if (value == 0.0) (*bytes)[j] = 0;
    else if (value == 1.0) (*bytes)[j] = 1;
    else return py::raise(PyExc_ValueError, "polarizations must be 0 or 1");
  }
  return bytes;
}

struct PermutationFamily {
  static constexpr const char* context_name = "PlanePermutationContext";
  static constexpr py::Text record_doc =
      "plane_permutation(vectors, polarizations, turns, helicity)\n--\n\n"
      "Record the coefficients of plane waves under a cyclic change of the axes: `pw::permutation`.";
  static py::Ref record(py::Call& call);
  static py::Ref pushforward(py::Call& call);
  static py::Ref pullback(py::Call& call);
  static auto derivatives() {
    return std::array{py::method<pushforward, "pushforward($self, vectors)\n--\n\n">(),
                      py::method<pullback, "pullback($self, cotangent)\n--\n\n">()};
  }
  static constexpr py::Text state_spec_doc = "_state_spec(modes)\n--\n\n";
  static Result<std::uint64_t> state_spec(std::uint64_t modes) {
    return permute::PermutationResidual::state_size(modes);
  }
};

using Permutation = family::Context<PermutationFamily, permute::PermutationResidual>;

py::Ref PermutationFamily::record(py::Call& call) {
  numpy::Array<Complex, 2> vectors_array;
  numpy::Array<double, 1> polarizations_array;
  std::uint64_t turns = 0;
  bool helicity = false;
  if (!call.parse(vectors_array, polarizations_array, turns, helicity)) return {};
  auto vectors = convert::rows<Complex, 3>(vectors_array, "vectors");
  if (!vectors) return {};
  // Here the polarizations come as a float64 array, unlike the integer sequences the other
  // families read.
  auto polarizations = polarization_bytes(polarizations_array);
  if (!polarizations) return {};
  auto evaluated = context::detached([vectors = std::move(*vectors), polarizations = std::move(*polarizations), turns,
                                      helicity]() mutable {
    return permute::permutation(std::move(vectors), std::move(polarizations), turns, helicity);
  });
  if (!evaluated) return {};
  // The value must be 2 by wave_count, which is checked before it is wrapped.
  py::Ref value = fortran_matrix(std::move(evaluated->value), 2, evaluated->residual.wave_count());
  return Permutation::recorded(std::move(value), std::move(evaluated->residual));
}

py::Ref PermutationFamily::pushforward(py::Call& call) {
  const permute::PermutationResidual& record = py::payload<permute::PermutationResidual>(call.self());
  convert::Cotangent vectors_tangent;
  if (!call.parse(vectors_tangent)) return {};
  auto vectors = convert::tangent_rows<3>(vectors_tangent, "wavevector tangent");
  if (!vectors) return {};
  auto tangent = context::detached([&record, &vectors] { return record.pushforward(*vectors); });
  if (!tangent) return {};
  // The tangent has the value's two rows and wave_count columns.
  return fortran_matrix(std::move(*tangent), 2, record.wave_count());
}

py::Ref PermutationFamily::pullback(py::Call& call) {
  const permute::PermutationResidual& record = py::payload<permute::PermutationResidual>(call.self());
  convert::Cotangent cotangent;
  if (!call.parse(cotangent)) return {};
  // The cotangent must have the value's 2 x W shape.
  auto matrix = convert::matrix_cotangent(cotangent, 2, record.wave_count());
  if (!matrix) return {};
  auto gradient = context::detached([&record, &matrix] { return record.pullback(matrix->view()); });
  if (!gradient) return {};
  return rows_array(*gradient);  // the one differentiable input: a bare array
}

// ---- One polarization vector --------------------------------------------------------------------

constexpr py::Text polarization_doc =
    "plane_polarization(vector, pol, helicity)\n--\n\nThe polarization vector of one plane wave: `pw::polarization`.";

// With the lock held: a list of three Python complex numbers.
py::Ref one_polarization(py::Call& call) {
  WaveVector vector;
  std::uint8_t pol = 0;  // an integer 0 to 255
  bool helicity = false;
  if (!call.parse(vector, pol, helicity)) return {};
  // This is computed directly for a single wave, with no detached section, and a failing result
  // ends the call with an empty return.
  auto e = context::value(quorix_core::pw::polarization::polarization(vector.value, pol, helicity));
  if (!e) return {};
  py::Ref list = py::Ref::steal(PyList_New(3));
  if (!list) return {};
  for (std::size_t a = 0; a < 3; ++a) {
    py::Ref item = py::to_python((*e)[a]);
    if (!item) return {};
    // PyList_SET_ITEM steals the item, hence the release. Items already set are freed with the
    // list if a later conversion fails.
    PyList_SET_ITEM(list.get(), Py_ssize_t(a), item.release());
  }
  return list;
}

// ---- The group -------------------------------------------------------------------------------------

PyMethodDef functions[] = {py::function<cylindrical, cylindrical_doc>(), Expansion::record_function(),
                           Field::record_function(),     Permutation::record_function(),
                           Phases::record_function(),    py::function<one_polarization, polarization_doc>()};

// The cylindrical function has no entry here because it records into Expansion's class.
py::ClassBase* const classes[] = {&Expansion::type, &Field::type, &Permutation::type, &Phases::type};

}  // namespace

// Turns the (3P, C) column-major value into (P, 3) or (P, 3, C) without copying. Any other extents
// are refused.
py::Ref field_array(Matrix&& value, std::span<const std::uint64_t> shape) {
  const bool weighted = shape.size() == 2;
  // For example, shape (10, 3, 4) needs a 30 x 4 value, and (10, 3) needs a 30 x 1 one.
  if ((shape.size() != 2 && shape.size() != 3) || shape[1] != 3 || value.rows() / 3 != shape[0] ||
      value.rows() % 3 != 0 || value.cols() != (weighted ? 1 : shape[2]))
    return convert::layout_error(ShapeError::IncompatibleShape);
  const npy_intp points = npy_intp(shape[0]);
  py::Ref matrix = convert::owned_matrix(std::move(value));  // (3P, C), Fortran order
  if (!matrix) return {};
  auto* array = reinterpret_cast<PyArrayObject*>(matrix.get());
  if (weighted) {
    // One column: its 3P entries in order are the C-ordered (P, 3) array.
    npy_intp dims[2] = {points, 3};
    PyArray_Dims newshape{dims, 2};
    // A single column is contiguous in either order, so the reshape can be a view of the matrix
    // array.
    return py::Ref::steal(PyArray_Newshape(array, &newshape, NPY_CORDER));
  }
  // (3P, C) in Fortran order is (3, P, C) with strides 16, 48, 48 P bytes;
  // swapping the first two axes gives (P, 3, C).
  npy_intp dims[3] = {3, points, npy_intp(shape[2])};
  PyArray_Dims newshape{dims, 3};
  // With 10 points and 4 waves, the (30, 4) matrix becomes (3, 10, 4) with strides of 16, 48 and
  // 480 bytes.
  py::Ref split = py::Ref::steal(PyArray_Newshape(array, &newshape, NPY_FORTRANORDER));
  if (!split) return {};
  npy_intp order[3] = {1, 0, 2};
  PyArray_Dims permutation{order, 3};
  // The transposed array is a view that keeps the reshaped array as its base, so the buffer stays
  // alive through the chain of bases.
  return py::Ref::steal(PyArray_Transpose(reinterpret_cast<PyArrayObject*>(split.get()), &permutation));
}

// The shared end of both expansion entries: it checks the value against mode_count by wave_count
// and records it in an Expansion context.
py::Ref finish_plane_expansion(expand::ExpansionValue&& evaluated) {
  const std::size_t modes = evaluated.residual.basis().mode_count();
  py::Ref value = fortran_matrix(std::move(evaluated.value), modes, evaluated.residual.wave_count());
  return Expansion::recorded(std::move(value), std::move(evaluated.residual));
}

// The name plane and these two lists are what Group carries to the module's exec function.
const Group group{"plane", classes, functions};

}  // namespace quorix_native::plane
