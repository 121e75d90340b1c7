/*
 * Binds field evaluation of spherical- or cylindrical-wave coefficients to Python. It records
 * either the field values at points or the matrix from coefficients to field samples, together
 * with a core residual that later serves forward (pushforward) and reverse (pullback) derivatives.
 * A record function parses its arguments and hands them to `evaluate` or `evaluate_operator`.
 * These copy the inputs into owned C++ data, run the core work through `context::detached`, and
 * wrap the result array and residual via `Family::recorded`. Each derivative method reads the
 * residual from `self`, checks the shape and finiteness of its tangent or cotangent, runs the core
 * step detached, and converts the result back to arrays. `group` registers the two context classes
 * and four record functions under "fields".
 */
#include "fields.hpp"

#include <array>
#include <cstdint>
#include <utility>

#include "family.hpp"
#include "plane.hpp"

namespace quorix_native::fields {

namespace core = quorix_core::fields;
namespace codec = quorix_core::saved;
using quorix_core::Matrix;
using quorix_core::Result;

namespace {

using Triple = std::array<Complex, 3>;

// ---- Arrays ------------------------------------------------------------------------------------

// n rows of three as a new C-ordered (n, 3) array.
template <class T>
py::Ref rows_array(const std::vector<std::array<T, 3>>& rows) {
  // The allocation goes through `context::value`, so a failed allocation raises. Row i, component
  // a lands at 3i + a. For example, row 2, component 1 is entry 7.
  auto flat = context::value(convert::owned_vector<T>(std::uint64_t(rows.size()) * 3));
  if (!flat) return {};
  for (std::size_t i = 0; i < rows.size(); ++i)
    for (std::size_t a = 0; a < 3; ++a) (*flat)[3 * i + a] = rows[i][a];
  // The flat buffer is moved into an array of shape (n, 3).
  return convert::to_array(std::move(*flat), std::array{std::uint64_t(rows.size()), std::uint64_t(3)});
}

template <class T>
py::Ref vector_array(std::vector<T>&& values) {
  // The values are moved into a one-dimensional array of their own length.
  const std::array shape{std::uint64_t(values.size())};
  return convert::to_array(std::move(values), shape);
}

// The 3P x M operator (or its tangent) as the (P, 3, M) array over its buffer.
py::Ref operator_array(Matrix&& matrix, std::size_t points) {
  // The matrix has 3P rows, so that P, 3 and its M columns give the shape.
  const std::array shape{std::uint64_t(points), std::uint64_t(3), std::uint64_t(matrix.cols())};
  return plane::field_array(std::move(matrix), shape);
}

// ---- Tangents ----------------------------------------------------------------------------------

// One finite entry per mode: shape (M,), or zero-dimensional when M = 1; else
// "tangent must be finite with shape [M]".
template <class Tangent>
py::Maybe<std::vector<convert::element_of<Tangent>>> mode_tangent(Tangent& tangent, std::size_t modes) {
  const std::array shape{std::uint64_t(modes)};
  // With one mode, a zero-dimensional tangent such as `np.array(0.5)` is accepted as a one-entry
  // list. It must still be finite, and the error names shape [M].
  if (modes == 1 && tangent.ndim() == 0) {
    auto view = convert::array_view(tangent);
    if (!view) return {};
    if (!convert::is_finite(*view->data)) return convert::tangent_error(shape);
    return std::vector<convert::element_of<Tangent>>{*view->data};
  }
  // Any other case must match shape (M,) and be finite. The entries are then copied in C order.
  // With M = 3, for example, a (3,) tangent passes and a (1,) tangent raises.
  auto view = convert::finite_tangent(tangent, shape);
  if (!view) return {};
  return context::value(convert::c_order_copy(*view));
}

// The rows of a finite real (n, 3) tangent.
py::Maybe<std::vector<Position>> position_rows(convert::RealTangent& tangent, std::size_t n, const char* name) {
  const std::array shape{std::uint64_t(n), std::uint64_t(3)};
  auto view = convert::finite_tangent(tangent, shape);
  if (!view) return {};
  // The name labels any error raised while the rows are read.
  return context::value(convert::read_rows<double, 3>(view->matrix(), name));
}

// The number of basis positions Q, which sizes the positions tangent as (Q, 3).
std::size_t position_count(const core::WaveSet& waves) { return waves.basis().positions().size(); }

// ---- Evaluation ----------------------------------------------------------------------------------

// The record functions over the modes of one basis kind (spherical or
// cylindrical): the field of coefficients, and the operator.
template <class Modes, class Family>
py::Ref record_field(py::Call& call) {
  Modes modes;
  convert::Positions positions;
  numpy::Array<Complex, 1> coefficients;
  numpy::Array<double, 2> points;
  Wavenumbers ks{};
  bool helicity = false, singular = false;
  // The parse order must follow the docstring: modes, positions, coefficients, points, ks,
  // helicity, singular.
  if (!call.parse(modes, positions, coefficients, points, ks, helicity, singular)) return {};
  // The modes and positions form one basis. `evaluate` returns the field array and its residual,
  // or nothing once it has raised.
  auto evaluated = evaluate(convert::basis_of(std::move(modes), std::move(positions)), std::move(coefficients),
                            std::move(points), ks, helicity, singular);
  if (!evaluated) return {};
  // The value and the residual are packaged into the family's recorded Python object.
  return Family::recorded(std::move(evaluated->value), std::move(evaluated->record));
}

template <class Modes, class Family>
py::Ref record_operator(py::Call& call) {
  Modes modes;
  convert::Positions positions;
  numpy::Array<double, 2> points;
  Wavenumbers ks{};
  bool helicity = false, singular = false;
  // Like `record_field` without coefficients: the operator maps any coefficients, so only the
  // geometry is needed.
  if (!call.parse(modes, positions, points, ks, helicity, singular)) return {};
  auto evaluated = evaluate_operator(convert::basis_of(std::move(modes), std::move(positions)), std::move(points),
                                     ks, helicity, singular);
  if (!evaluated) return {};
  return Family::recorded(std::move(evaluated->value), std::move(evaluated->record));
}

// ---- FieldContext ------------------------------------------------------------------------------

struct FieldContext {
  // The settings and static hooks of this struct parameterise `family::Context` through the
  // `Field` alias below.
  static constexpr const char* context_name = "FieldContext";
  static constexpr bool rebuild_without_lock = true;
  static constexpr py::Text record_doc =
      "field(modes, positions, coefficients, points, ks, helicity, singular)\n--\n\n"
      "Record the electric field of spherical-wave coefficients at points: `fields::field`.";
  static py::Ref record(py::Call& call);

  // `axial` selects the variant that takes an extra kz tangent, one real entry per mode.
  static py::Ref push(py::Call& call, bool axial);
  static py::Maybe<std::vector<Triple>> cotangent(convert::Cotangent& cotangent, std::size_t points);
  static py::Ref pushforward(py::Call& call) { return push(call, false); }
  static py::Ref pushforward_axial(py::Call& call) { return push(call, true); }
  static py::Ref pullback(py::Call& call) { return pull(call, false); }
  static py::Ref pullback_axial(py::Call& call) { return pull(call, true); }
  static py::Ref pull(py::Call& call, bool axial);
  // Each docstring's argument order must match the order in which `push` parses its arguments.
  static auto derivatives() {
    return std::array{
        py::method<pushforward, "pushforward($self, coefficients, points, positions, ks)\n--\n\n">(),
        py::method<pushforward_axial, "pushforward_axial($self, coefficients, points, positions, ks, kz)\n--\n\n">(),
        py::method<pullback, "pullback($self, cotangent)\n--\n\n">(),
        py::method<pullback_axial, "pullback_axial($self, cotangent)\n--\n\n">()};
  }

  // The operator record's state followed by the M coefficients.
  static constexpr py::Text state_spec_doc = "_state_spec(modes, positions, points, cylindrical)\n--\n\n";
  // The state is the operator residual's state plus M complex coefficients. A failed size from the
  // operator state is returned unchanged.
  static Result<std::uint64_t> state_spec(std::uint64_t modes, std::uint64_t positions, std::uint64_t points,
                                          bool cylindrical) {
    auto size = core::OperatorResidual::state_size(modes, positions, points, cylindrical);
    if (!size) return size;
    return codec::StateSize().add(*size).add(modes, codec::complex_bytes).total();
  }
};

using Field = family::Context<FieldContext, core::FieldResidual>;

py::Ref FieldContext::record(py::Call& call) { return record_field<convert::SwModes, Field>(call); }

constexpr py::Text cylindrical_field_doc =
    "cylindrical_field(modes, positions, coefficients, points, ks, helicity, singular)\n--\n\n"
    "Record the electric field of cylindrical-wave coefficients at points: `fields::field`.";

// Cylindrical records use the same `Field` context as spherical ones, so they share its derivative
// methods and state layout.
py::Ref cylindrical_field(py::Call& call) { return record_field<convert::CwModes, Field>(call); }

py::Ref FieldContext::push(py::Call& call, bool axial) {
  // The residual stored in `self` fixes every expected size: M modes, P points and Q positions.
  const core::FieldResidual& record = py::payload<core::FieldResidual>(call.self());
  convert::Cotangent coefficients_tangent, ks_tangent;
  convert::RealTangent points_tangent, positions_tangent, kz_tangent;
  // The axial form parses one more argument, the kz tangent. The result of whichever parse runs is
  // reduced to a bool.
  const bool parsed = axial ? bool(call.parse(coefficients_tangent, points_tangent, positions_tangent, ks_tangent,
                                              kz_tangent))
                            : bool(call.parse(coefficients_tangent, points_tangent, positions_tangent, ks_tangent));
  if (!parsed) return {};
  const std::size_t modes = record.coefficients().size();
  // The coefficients tangent must have shape (M,), or a zero-dimensional shape when M is 1.
  auto coefficients = mode_tangent(coefficients_tangent, modes);
  if (!coefficients) return {};
  // Builds the points tangent (P, 3), the positions tangent (Q, 3) and the ks tangent (2,), each
  // checked finite.
  auto geometry = GeometryTangent::create(points_tangent, positions_tangent, ks_tangent, record.points().size(),
                                          position_count(record.waves()));
  if (!geometry) return {};
  // Stays empty for the plain pushforward, so that `view` leaves kz unset.
  std::optional<std::vector<double>> kz;
  if (axial) {
    auto copied = mode_tangent(kz_tangent, modes);
    if (!copied) return {};
    kz = std::move(*copied);
  }
  // The lambda captures by reference and reads the parsed tangents and the residual. These locals
  // outlive the call. The view borrows `kz` from this scope.
  auto tangent = context::detached([&record, &coefficients, &geometry, &kz, axial] {
    const core::GeometryTangent view = geometry->view(kz);
    return axial ? record.pushforward_axial(*coefficients, view) : record.pushforward(*coefficients, view);
  });
  if (!tangent) return {};
  // The result is one row of three per point.
  return rows_array(*tangent);
}

py::Maybe<std::vector<Triple>> FieldContext::cotangent(convert::Cotangent& cotangent, std::size_t points) {
  const std::array shape{std::uint64_t(points), std::uint64_t(3)};
  // The cotangent must be finite with shape (P, 3). It is read as complex triples.
  auto view = convert::finite_cotangent(cotangent, shape);
  if (!view) return {};
  return context::value(convert::read_rows<Complex, 3>(view->matrix(), "cotangent"));
}

// The gradient arrays in the order of the record's inputs: coefficients
// (M,) complex for the field record, points (P, 3) and positions (Q, 3) real,
// ks (2,) complex, then kz (M,) real for the axial pullbacks.
py::Ref gradient_tuple(core::AxialGradient&& gradient, bool coefficients, bool axial) {
  // An axial field pullback yields five arrays (coefficients, points, positions, ks, kz). A plain
  // operator pullback yields three (points, positions, ks).
  core::FieldGradient& g = gradient.gradient;
  std::vector<py::Ref> items;
  if (coefficients) items.push_back(vector_array(std::move(g.coefficients)));
  items.push_back(rows_array(g.points));
  items.push_back(rows_array(g.positions));
  // The two wavenumber entries are copied into a fresh (2,) complex array.
  items.push_back(vector_array(std::vector<Complex>{g.ks[0], g.ks[1]}));
  if (axial) items.push_back(vector_array(std::move(gradient.kz)));
  return py::tuple(std::span<py::Ref>(items));
}

// A record's pullback (plain or axial) with the lock released, as the gradient tuple.
template <class Record, class Cotangent>
py::Ref pulled(const Record& record, const Cotangent& cotangent, bool coefficients, bool axial) {
  // A plain pullback is wrapped with an empty kz, so that one tuple builder serves both forms.
  // `axial` false keeps that empty kz out of the tuple.
  auto gradient = context::detached([&record, &cotangent, axial]() -> Result<core::AxialGradient> {
    if (axial) return record.pullback_axial(cotangent);
    auto plain = record.pullback(cotangent);
    if (!plain) return std::move(plain).error();
    return core::AxialGradient{std::move(*plain), {}};
  });
  if (!gradient) return {};
  return gradient_tuple(std::move(*gradient), coefficients, axial);
}

py::Ref FieldContext::pull(py::Call& call, bool axial) {
  const core::FieldResidual& record = py::payload<core::FieldResidual>(call.self());
  convert::Cotangent cotangent_argument;
  if (!call.parse(cotangent_argument)) return {};
  auto rows = cotangent(cotangent_argument, record.points().size());
  if (!rows) return {};
  // `true`: the field record takes coefficients as an input, so their gradient leads the tuple.
  return pulled(record, std::span<const Triple>(*rows), true, axial);
}

// ---- FieldOperatorContext -------------------------------------------------------------------------

struct FieldOperatorContext {
  // The operator record's counterpart of `FieldContext`. Its derivatives take no coefficients
  // tangent.
  static constexpr const char* context_name = "FieldOperatorContext";
  static constexpr bool rebuild_without_lock = true;
  static constexpr py::Text record_doc =
      "field_operator(modes, positions, points, ks, helicity, singular)\n--\n\n"
      "Record the matrix from spherical-wave coefficients to field samples: `fields::operator`.";
  static py::Ref record(py::Call& call);

  static py::Ref push(py::Call& call, bool axial);
  static py::Maybe<Matrix> cotangent(convert::Cotangent& cotangent, std::size_t points, std::size_t modes);
  static py::Ref pull(py::Call& call, bool axial);
  static py::Ref pushforward(py::Call& call) { return push(call, false); }
  static py::Ref pushforward_axial(py::Call& call) { return push(call, true); }
  static py::Ref pullback(py::Call& call) { return pull(call, false); }
  static py::Ref pullback_axial(py::Call& call) { return pull(call, true); }
  static auto derivatives() {
    return std::array{py::method<pushforward, "pushforward($self, points, positions, ks)\n--\n\n">(),
                      py::method<pushforward_axial, "pushforward_axial($self, points, positions, ks, kz)\n--\n\n">(),
                      py::method<pullback, "pullback($self, cotangent)\n--\n\n">(),
                      py::method<pullback_axial, "pullback_axial($self, cotangent)\n--\n\n">()};
  }

  static constexpr py::Text state_spec_doc = "_state_spec(modes, positions, points, cylindrical)\n--\n\n";
  static Result<std::uint64_t> state_spec(std::uint64_t modes, std::uint64_t positions, std::uint64_t points,
                                          bool cylindrical) {
    // Only the residual's state. The operator stores no coefficients, unlike
    // `FieldContext::state_spec`.
    return core::OperatorResidual::state_size(modes, positions, points, cylindrical);
  }
};

using Operator = family::Context<FieldOperatorContext, core::OperatorResidual>;

py::Ref FieldOperatorContext::record(py::Call& call) { return record_operator<convert::SwModes, Operator>(call); }

constexpr py::Text cylindrical_operator_doc =
    "cylindrical_field_operator(modes, positions, points, ks, helicity, singular)\n--\n\n"
    "Record the matrix from cylindrical-wave coefficients to field samples: `fields::operator`.";

// Cylindrical operators share the `Operator` context with the spherical ones.
py::Ref cylindrical_field_operator(py::Call& call) { return record_operator<convert::CwModes, Operator>(call); }

py::Ref FieldOperatorContext::push(py::Call& call, bool axial) {
  const core::OperatorResidual& record = py::payload<core::OperatorResidual>(call.self());
  convert::Cotangent ks_tangent;
  convert::RealTangent points_tangent, positions_tangent, kz_tangent;
  const bool parsed = axial ? bool(call.parse(points_tangent, positions_tangent, ks_tangent, kz_tangent))
                            : bool(call.parse(points_tangent, positions_tangent, ks_tangent));
  if (!parsed) return {};
  // Only the axial kz tangent depends on the mode count M, taken from the residual's waves.
  const std::size_t modes = record.waves().mode_count();
  auto geometry = GeometryTangent::create(points_tangent, positions_tangent, ks_tangent, record.points().size(),
                                          position_count(record.waves()));
  if (!geometry) return {};
  std::optional<std::vector<double>> kz;
  if (axial) {
    auto copied = mode_tangent(kz_tangent, modes);
    if (!copied) return {};
    kz = std::move(*copied);
  }
  auto tangent = context::detached([&record, &geometry, &kz, axial] {
    const core::GeometryTangent view = geometry->view(kz);
    return axial ? record.pushforward_axial(view) : record.pushforward(view);
  });
  if (!tangent) return {};
  // The tangent matrix comes back shaped (P, 3, M), like the recorded operator.
  return operator_array(std::move(*tangent), record.points().size());
}

// The (P, 3, M) cotangent as the 3P x M column-major matrix, row 3p + c of
// column j = cotangent[p, c, j]: the point and component axes merge into one
// strided row axis when their strides allow, else the elements are copied one
// by one.
py::Maybe<Matrix> FieldOperatorContext::cotangent(convert::Cotangent& cotangent, std::size_t points,
                                                  std::size_t modes) {
  // Strides here are counted in elements, as the indexing into `view->data` below shows.
  const std::array shape{std::uint64_t(points), std::uint64_t(3), std::uint64_t(modes)};
  auto view = convert::cotangent_view(cotangent, shape);
  if (!view) return {};
  const auto& strides = view->strides;
  py::Maybe<Matrix> matrix;
  // When the point stride is three times the component stride, entry (p, c) sits at (3p + c) times
  // the component stride, so the two axes read as one row axis with no copy. For example, a
  // C-ordered (P, 3, M) array has strides (3M, M, 1) and merges. An F-ordered one, with strides
  // (1, P, 3P), is copied. With at most one point, the point stride is never used.
  if (points <= 1 || strides[0] == 3 * strides[1]) {
    matrix = context::value(convert::matrix_from_view({view->data, 3 * points, modes, strides[1], strides[2]}));
  } else {
    matrix = context::value(quorix_core::numerics::memory::zeros(3 * points, modes));
    if (matrix) {
      for (std::size_t j = 0; j < modes; ++j)
        for (std::size_t p = 0; p < points; ++p)
          for (std::size_t c = 0; c < 3; ++c)
            (*matrix)(3 * p + c, j) = view->data[std::ptrdiff_t(p) * strides[0] + std::ptrdiff_t(c) * strides[1] +
                                                 std::ptrdiff_t(j) * strides[2]];
    }
  }
  if (!matrix) return {};
  // Finiteness is checked once the matrix is built, whichever path built it. It raises with the
  // expected (P, 3, M) shape.
  if (!convert::all_finite(*matrix)) return context::cotangent_error(shape);
  return matrix;
}

py::Ref FieldOperatorContext::pull(py::Call& call, bool axial) {
  const core::OperatorResidual& record = py::payload<core::OperatorResidual>(call.self());
  convert::Cotangent cotangent_argument;
  if (!call.parse(cotangent_argument)) return {};
  auto matrix = cotangent(cotangent_argument, record.points().size(), record.waves().mode_count());
  if (!matrix) return {};
  // `false`: the operator has no coefficients input, so the gradient tuple begins with points.
  return pulled(record, matrix->view(), false, axial);
}

// ---- The group -------------------------------------------------------------------------------------

PyMethodDef functions[] = {py::function<cylindrical_field, cylindrical_field_doc>(),
                           py::function<cylindrical_field_operator, cylindrical_operator_doc>(),
                           Field::record_function(), Operator::record_function()};

// The two context types registered with the group.
py::ClassBase* const classes[] = {&Field::type, &Operator::type};

}  // namespace

py::Maybe<Evaluated<core::FieldResidual>> evaluate(MultipoleBasis&& basis, numpy::Array<Complex, 1>&& coefficients,
                                                   numpy::Array<double, 2>&& points, Wavenumbers ks, bool helicity,
                                                   bool singular) {
  // Borrowed until the end of this call, on every path.
  numpy::Array<Complex, 1> coefficients_array = std::move(coefficients);
  numpy::Array<double, 2> points_array = std::move(points);
  auto coefficients_view = convert::array_view(coefficients_array);
  if (!coefficients_view) return {};
  // The coefficients are copied in C order into an owned list, and the points are read as (n, 3)
  // rows. Only owned C++ data is moved into the detached task.
  auto coefficient_list = context::value(convert::c_order_copy(*coefficients_view));
  if (!coefficient_list) return {};
  auto rows = convert::rows<double, 3>(points_array, "points");
  if (!rows) return {};
  auto evaluated = context::detached([basis = std::move(basis), coefficient_list = std::move(*coefficient_list),
                                      rows = std::move(*rows), ks, helicity, singular]() mutable {
    return core::field(std::move(basis), std::move(coefficient_list), std::move(rows), ks, helicity, singular);
  });
  if (!evaluated) return {};
  // The field values become a (P, 3) array. The residual is moved into the result for recording.
  py::Ref value = rows_array(evaluated->values);
  if (!value) return {};
  return Evaluated<core::FieldResidual>{std::move(value), std::move(evaluated->residual)};
}

py::Maybe<Evaluated<core::OperatorResidual>> evaluate_operator(MultipoleBasis&& basis,
                                                               numpy::Array<double, 2>&& points, Wavenumbers ks,
                                                               bool helicity, bool singular) {
  numpy::Array<double, 2> points_array = std::move(points);
  // The points are read into owned rows before the detached core call, as in `evaluate`.
  auto rows = convert::rows<double, 3>(points_array, "points");
  if (!rows) return {};
  auto evaluated = context::detached([basis = std::move(basis), rows = std::move(*rows), ks, helicity,
                                      singular]() mutable {
    return core::field_operator(std::move(basis), std::move(rows), ks, helicity, singular);
  });
  if (!evaluated) return {};
  // The point count comes from the residual and shapes the (P, 3, M) result.
  const std::size_t point_count = evaluated->residual.points().size();
  py::Ref value = operator_array(std::move(evaluated->matrix), point_count);
  if (!value) return {};
  return Evaluated<core::OperatorResidual>{std::move(value), std::move(evaluated->residual)};
}

py::Maybe<GeometryTangent> GeometryTangent::create(convert::RealTangent& points, convert::RealTangent& positions,
                                                   convert::Cotangent& ks, std::size_t point_count,
                                                   std::size_t position_count) {
  GeometryTangent tangent;
  // Each part is checked in turn, and the first bad one raises with its own name in the message.
  auto point_rows = position_rows(points, point_count, "points tangent");
  if (!point_rows) return {};
  tangent.points = std::move(*point_rows);
  auto position_list = position_rows(positions, position_count, "positions tangent");
  if (!position_list) return {};
  tangent.positions = std::move(*position_list);
  auto ks_view = convert::finite_tangent(ks, std::array{std::uint64_t(2)});
  if (!ks_view) return {};
  // Anything other than exactly two wavenumber entries raises ValueError.
  if (ks_view->shape[0] != 2) return py::raise(PyExc_ValueError, "wavenumber tangent must have shape (2,)");
  // The second entry lies one stride (in elements) past the first. A strided view such as `x[::2]`
  // is therefore read without a copy.
  tangent.ks = {ks_view->data[0], ks_view->data[ks_view->strides[0]]};
  return tangent;
}

core::GeometryTangent GeometryTangent::view(const std::optional<std::vector<double>>& kz) const {
  // kz stays unset unless the caller supplied it.
  core::GeometryTangent tangent{points, positions, ks, std::nullopt};
  // The view holds a span over the caller's kz vector, so that vector must outlive the view.
  // `push` keeps both in the same scope.
  if (kz) tangent.kz = std::span<const double>(*kz);
  return tangent;
}

// Registers the two classes and four functions under the name "fields".
const Group group{"fields", classes, functions};

}  // namespace quorix_native::fields
