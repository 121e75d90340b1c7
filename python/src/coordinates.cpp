/*
 * Converts points, or vector components attached to points, from one coordinate system to another,
 * and keeps what is needed to differentiate that conversion later. Each record function parses its
 * arrays under the lock, copies them in C order into a PointRecord or VectorRecord, runs the
 * conversion through context::detached, shapes the result with broadcast::shaped, and hands both
 * the values and the record to its family's context type. The rebuild functions build the same
 * record without converting. A context's pushforward and pullback read the record as their
 * payload, check and flatten the tangent or cotangent, run a walk over the recorded points
 * detached, and shape the result back; vector gradients are reduced to each argument's own shape.
 * Every walk steps d elements at a time, d being the dimension of the transform kind.
 */
#include "coordinates.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "args.hpp"
#include "family.hpp"
#include "special/coordinates.hpp"

namespace quorix_native::coordinates {

namespace {

namespace core = quorix_core::special::coordinates;
using broadcast::Shape;
using core::Kind;
using quorix_core::Complex;
using quorix_core::Error;
using quorix_core::Result;
using quorix_core::Status;

// ---- Payloads ------------------------------------------------------------------------------

// The points in C order, their shape (last axis d) and the transform.
struct PointRecord {
  std::vector<double> points;
  Shape shape;
  Kind kind;
};

// The vectors and the points in C order, each d elements (one, reused at
// every output point) or one per output point; the output shape and the
// shapes of both inputs before broadcasting.
struct VectorRecord {
  std::vector<Complex> vectors;
  std::vector<double> points;
  Shape shape;
  std::array<Shape, 2> argument_shapes;
  Kind kind;
};

// ---- Walks over the points (no Python; run without the lock) ------------------------------

// The d values at `at`, padded with zeros to three.
template <class T>
std::array<T, 3> padded(const std::vector<T>& values, std::size_t at, std::size_t d) {
  // Reads values[at] and values[at + 1] unconditionally and values[at + 2] only when d is 3, so a
  // two-dimensional kind gets a zero third component: with d = 2 and at = 4 the result is
  // {values[4], values[5], 0}.
  return {values[at], values[at + 1], d == 3 ? values[at + 2] : T{}};
}

// Writes back only the first d of the three components, so the padding component of a
// two-dimensional kind is dropped.
template <class T>
void store(std::vector<T>& out, std::size_t at, const std::array<T, 3>& values, std::size_t d) {
  for (std::size_t k = 0; k < d; ++k) out[at + k] = values[k];
}

// Element of output point i in a copy that holds one vector or one per point.
std::size_t element(std::size_t copy_size, std::size_t i, std::size_t d) { return copy_size == d ? 0 : i * d; }

// Tests all three components, the zero padding included, through numerics::all_finite.
bool finite(const std::array<Complex, 3>& v) {
  return quorix_core::numerics::all_finite(std::span<const Complex>(v));
}

// Validates each recorded point before converting it; the first invalid point ends the walk, and
// its error becomes the whole result, so no partial output is returned.
Result<std::vector<double>> convert_points(const PointRecord& record) {
  const std::size_t d = core::dimension(record.kind);
  // One output component per input component; a failed result from owned_vector is returned as is.
  Result<std::vector<double>> out = convert::owned_vector<double>(record.points.size());
  if (!out.ok()) return out;
  // Steps one point of d components at a time: a length of 12 with d = 3 visits at = 0, 3, 6 and
  // 9.
  for (std::size_t at = 0; at + d <= record.points.size(); at += d) {
    const core::Point p = padded(record.points, at, d);
    if (Status valid = core::validate(p); !valid.ok()) return std::move(valid).error();
    store(*out, at, core::point(p, record.kind), d);
  }
  return out;
}

// Applies a point derivative to every recorded point and its d components of `direction`.
template <class Derivative>
Result<std::vector<double>> point_derivative(const PointRecord& record, const std::vector<double>& direction,
                                             Derivative derivative) {
  const std::size_t d = core::dimension(record.kind);
  Result<std::vector<double>> out = convert::owned_vector<double>(record.points.size());
  if (!out.ok()) return out;
  // The bound also stops at the end of `direction`, so a shorter direction leaves the later output
  // elements as owned_vector made them.
  for (std::size_t at = 0; at + d <= record.points.size() && at + d <= direction.size(); at += d) {
    // The derivative receives the padded point, the kind and the padded direction components taken
    // at the same offset.
    Result<core::Point> result = derivative(padded(record.points, at, d), record.kind, padded(direction, at, d));
    if (!result.ok()) return std::move(result).error();
    store(*out, at, *result, d);
  }
  return out;
}

// Dereferences broadcast::length unchecked; vector_record refuses any shape whose length it cannot
// give, so a record built there always has one.
std::uint64_t output_length(const VectorRecord& record) { return *broadcast::length(record.shape); }

Result<std::vector<Complex>> convert_vectors(const VectorRecord& record) {
  const std::size_t d = core::dimension(record.kind);
  // n counts components, not points: for shape (4, 3), n is 12 and the loop visits n / d = 4
  // points.
  const std::size_t n = std::size_t(output_length(record));
  Result<std::vector<Complex>> out = convert::owned_vector<Complex>(n);
  if (!out.ok()) return out;
  for (std::size_t i = 0; i < n / d; ++i) {
    // element picks offset 0 when the copy holds a single point (size d), else i * d, so one
    // recorded point can serve every output point.
    const core::Point p = padded(record.points, element(record.points.size(), i, d), d);
    if (Status valid = core::validate(p); !valid.ok()) return std::move(valid).error();
    const core::Vector v = padded(record.vectors, element(record.vectors.size(), i, d), d);
    // A point is checked by core::validate, a vector only for finiteness; either failure ends the
    // walk with its error.
    if (!finite(v)) return Error::invalid(vector_components_text);
    store(*out, i * d, core::vector(v, p, record.kind), d);
  }
  return out;
}

// dv and dp are indexed per output point (i * d), while the recorded vectors and points may be a
// single shared copy; the points are not validated again here.
Result<std::vector<Complex>> vector_pushforward(const VectorRecord& record, const std::vector<Complex>& dv,
                                                const std::vector<double>& dp) {
  const std::size_t d = core::dimension(record.kind);
  const std::size_t n = std::size_t(output_length(record));
  Result<std::vector<Complex>> out = convert::owned_vector<Complex>(n);
  if (!out.ok()) return out;
  for (std::size_t i = 0; i < n / d; ++i) {
    const core::Point p = padded(record.points, element(record.points.size(), i, d), d);
    const core::Vector v = padded(record.vectors, element(record.vectors.size(), i, d), d);
    Result<core::Vector> result =
        core::vector_pushforward(v, p, record.kind, padded(dv, i * d, d), padded(dp, i * d, d));
    if (!result.ok()) return std::move(result).error();
    store(*out, i * d, *result, d);
  }
  return out;
}

// The flat gradients of the vectors and the points, each the length of its recorded copy rather
// than of the output.
struct FlatGradients {
  std::vector<Complex> vectors;
  std::vector<double> points;
};

// Gradients with the lengths of the recorded copies: a one-vector (or
// one-point) copy gets all contributions summed at element 0 in point order.
Result<FlatGradients> vector_pullback(const VectorRecord& record, const std::vector<Complex>& cotangent) {
  const std::size_t d = core::dimension(record.kind);
  const std::size_t n = std::size_t(output_length(record));
  // Sized like the recorded copies, so a shared vector or point gets a gradient only d elements
  // long.
  Result<std::vector<Complex>> vectors = convert::owned_vector<Complex>(record.vectors.size());
  if (!vectors.ok()) return vectors.error();
  Result<std::vector<double>> points = convert::owned_vector<double>(record.points.size());
  if (!points.ok()) return points.error();
  for (std::size_t i = 0; i < n / d; ++i) {
    const std::size_t vector_at = element(record.vectors.size(), i, d);
    const std::size_t point_at = element(record.points.size(), i, d);
    Result<core::VectorGradient> result = core::vector_pullback(
        padded(record.vectors, vector_at, d), padded(record.points, point_at, d), record.kind,
        padded(cotangent, i * d, d));
    if (!result.ok()) return std::move(result).error();
    // With d = 3, one recorded vector (size 3) and n = 12, the four output points each add their
    // vector gradient into elements 0 to 2.
    for (std::size_t k = 0; k < d; ++k) {
      (*vectors)[vector_at + k] += result->vector[k];
      (*points)[point_at + k] += result->point[k];
    }
  }
  return FlatGradients{std::move(*vectors), std::move(*points)};
}

// ---- Shared preparations (with the lock) -----------------------------------------------------

py::Maybe<Kind> transform(const std::string& name) {
  // args::transform maps the name to a code or gives an error, which context::value raises; the
  // code is then cast to Kind.
  auto code = context::value(args::transform(name));
  if (!code) return {};
  return Kind(*code);
}

// The one error of every misplaced or mis-sized last axis, shared by the point and vector checks.
py::Failure last_axis_error() { return py::raise(PyExc_ValueError, last_axis_text); }

template <class T>
py::Maybe<std::vector<T>> c_order(numpy::Array<T>& array) {
  // array_view may first replace a misaligned or unevenly strided array with an aligned copy;
  // c_order_copy then copies the elements in C order, and a failure in either step is raised.
  auto view = convert::array_view(array);
  if (!view) return {};
  return context::value(convert::c_order_copy(*view));
}

// Checks the transform name and then the last axis before copying, so a wrong shape is refused
// without reading any element.
py::Maybe<PointRecord> point_record(numpy::Array<double>& points, const std::string& name) {
  const auto kind = transform(name);
  if (!kind) return {};
  // A zero-dimensional array, or a last axis whose extent is not d (for example 2 for a
  // three-dimensional kind), gives the last-axis error.
  if (points.ndim() < 1 || std::size_t(points.shape(points.ndim() - 1)) != core::dimension(*kind))
    return last_axis_error();
  auto copy = c_order(points);
  if (!copy) return {};
  // The record keeps the array's full shape, last axis included; both the converted values and the
  // gradients are shaped to it.
  Shape shape(std::size_t(points.ndim()));
  for (int axis = 0; axis < points.ndim(); ++axis) shape[std::size_t(axis)] = std::uint64_t(points.shape(axis));
  return PointRecord{std::move(*copy), std::move(shape), *kind};
}

// The parsed arguments shared by both vector functions; the two arrays stay borrowed for as long
// as this lives.
struct VectorInputs {
  numpy::Array<Complex> vectors;
  numpy::Array<double> points;
  std::string kind;
  Shape shape;
  std::array<Shape, 2> argument_shapes;
};

// Parses in the order of the Python signature: vectors, points, kind, shape, argument_shapes.
py::Maybe<> parse(py::Call& call, VectorInputs& in) {
  return call.parse(in.vectors, in.points, in.kind, in.shape, in.argument_shapes);
}

// Checks all shapes first, then copies the two arrays in C order, then checks the sizes of the
// copies, so no array is copied while the shapes are still wrong.
py::Maybe<VectorRecord> vector_record(VectorInputs& in) {
  const auto kind = transform(in.kind);
  if (!kind) return {};
  const std::size_t d = core::dimension(*kind);
  if (in.shape.empty()) return last_axis_error();
  // An empty result from broadcast::length gives the too-large error; output_length relies on this
  // check having passed.
  const auto total = broadcast::length(in.shape);
  if (!total) return py::raise(PyExc_ValueError, broadcast::too_large_message);
  // The output shape and both argument shapes must each end in an axis of extent d.
  for (const Shape* shape : {&in.shape, &in.argument_shapes[0], &in.argument_shapes[1]})
    if (shape->empty() || shape->back() != d) return last_axis_error();
  // checked_broadcast raises its own error when it fails, so the result is simply passed on.
  if (!broadcast::checked_broadcast(in.shape, in.argument_shapes)) return {};
  auto vectors = c_order(in.vectors);
  if (!vectors) return {};
  auto points = c_order(in.points);
  if (!points) return {};
  // Each copy must hold one vector or point (size d) or one per output element (size equal to the
  // output length): with shape (4, 3), a copy of size 3 or 12 passes, and one of size 6 is refused
  // because `element` cannot walk a partial broadcast.
  for (std::size_t size : {vectors->size(), points->size()})
    if (size != d && size != *total) return py::raise(PyExc_ValueError, inputs_text);
  return VectorRecord{std::move(*vectors), std::move(*points), std::move(in.shape), std::move(in.argument_shapes),
                      *kind};
}

// A real cotangent of exactly `shape`, every element finite, copied in C order.
py::Maybe<std::vector<double>> real_cotangent(convert::RealCotangent& cotangent, std::span<const std::uint64_t> shape) {
  // The axes are read from the array header before array_view may copy it; finiteness is checked
  // on the copy, and a non-finite element gives the same cotangent error as a wrong shape.
  if (!convert::has_axes(cotangent.get(), shape)) return context::cotangent_error(shape);
  auto view = convert::array_view(cotangent);
  if (!view) return {};
  auto copy = context::value(convert::c_order_copy(*view));
  if (!copy) return {};
  if (!quorix_core::numerics::all_finite(std::span<const double>(*copy))) return context::cotangent_error(shape);
  return copy;
}

// ---- The point family ------------------------------------------------------------------------

py::Ref point_pushforward(py::Call& call) {
  convert::RealTangent tangent;
  if (!call.parse(tangent)) return {};
  const PointRecord& record = py::payload<PointRecord>(call.self());
  // The tangent is broadcast from the record's shape to that same shape, so it must take the shape
  // of the points.
  auto flat = broadcast::tangent(tangent, record.shape, record.shape);
  if (!flat) return {};
  auto values = context::detached([&record, flat = std::move(*flat)] {
    return point_derivative(record, flat, &core::point_pushforward);
  });
  if (!values) return {};
  return broadcast::shaped(std::move(*values), record.shape);
}

py::Ref point_pullback(py::Call& call) {
  convert::RealCotangent cotangent;
  if (!call.parse(cotangent)) return {};
  const PointRecord& record = py::payload<PointRecord>(call.self());
  // The point cotangent is real, so real_cotangent checks and copies it.
  auto flat = real_cotangent(cotangent, record.shape);
  if (!flat) return {};
  auto gradient = context::detached([&record, flat = std::move(*flat)] {
    return point_derivative(record, flat, &core::point_pullback);
  });
  if (!gradient) return {};
  return broadcast::shaped(std::move(*gradient), record.shape);
}

struct PointFamily {
  // Names, docstrings and derivative methods from which family::Context builds the point context
  // type and its record function.
  static constexpr const char* context_name = "CoordinatesContext";
  static constexpr const char* context_doc =
      "The context of `coordinates_record`: a copy of the points, whose shape the\n"
      "values and the gradients share.";
  static constexpr py::Text record_doc =
      "coordinates_record(points, kind)\n--\n\n"
      "Record points in another coordinate system: `special::coordinates::point`.";
  static constexpr py::Text rebuild_doc =
      "coordinates_context(points, kind)\n--\n\n"
      "Restore an input-only point context without evaluating converted coordinates.";
  static py::Ref record(py::Call& call);
  static py::Ref rebuild(py::Call& call);
  static auto derivatives() {
    return std::array{py::method<point_pushforward, "pushforward($self, points_tangent)\n--\n\n">(),
                      py::method<point_pullback, "pullback($self, cotangent)\n--\n\n">()};
  }
};

using Points = family::Context<PointFamily, PointRecord>;

// values and record are declared outside the block so that they outlive the borrowed points array,
// which ends its borrow before the context is made.
py::Ref PointFamily::record(py::Call& call) {
  py::Ref values;
  py::Maybe<PointRecord> record;
  {
    numpy::Array<double> points;  // borrowed until the end of this block
    std::string kind;
    if (!call.parse(points, kind)) return {};
    record = point_record(points, kind);
    if (!record) return {};
    // The lambda holds the record by reference; the record stays in `record` while the conversion
    // runs.
    auto converted = context::detached([&recorded = *record] { return convert_points(recorded); });
    if (!converted) return {};
    values = broadcast::shaped(std::move(*converted), record->shape);
    if (!values) return {};
  }
  // The context receives the shaped values and takes over the record for use by its derivatives.
  return Points::recorded(std::move(values), std::move(*record));
}

// No conversion runs, so the points are checked for shape only and never pass core::validate.
py::Ref PointFamily::rebuild(py::Call& call) {
  numpy::Array<double> points;
  std::string kind;
  if (!call.parse(points, kind)) return {};
  auto record = point_record(points, kind);
  if (!record) return {};
  return Points::make(std::move(*record));
}

// ---- The vector family -----------------------------------------------------------------------

py::Ref vector_pushforward(py::Call& call) {
  convert::Cotangent vectors_tangent;
  convert::RealTangent points_tangent;
  if (!call.parse(vectors_tangent, points_tangent)) return {};
  const VectorRecord& record = py::payload<VectorRecord>(call.self());
  // Each tangent is broadcast from its own argument's shape to the output shape, which gives flat
  // arrays indexed per output point.
  auto dv = broadcast::tangent(vectors_tangent, record.argument_shapes[0], record.shape);
  if (!dv) return {};
  auto dp = broadcast::tangent(points_tangent, record.argument_shapes[1], record.shape);
  if (!dp) return {};
  auto values = context::detached([&record, dv = std::move(*dv), dp = std::move(*dp)] {
    return coordinates::vector_pushforward(record, dv, dp);
  });
  if (!values) return {};
  return broadcast::shaped(std::move(*values), record.shape);
}

py::Ref vector_pullback(py::Call& call) {
  convert::Cotangent cotangent;
  if (!call.parse(cotangent)) return {};
  const VectorRecord& record = py::payload<VectorRecord>(call.self());
  // The cotangent takes the output shape.
  auto flat = broadcast::cotangent(cotangent, record.shape);
  if (!flat) return {};
  auto gradients = context::detached(
      [&record, flat = std::move(*flat)] { return coordinates::vector_pullback(record, flat); });
  if (!gradients) return {};
  // broadcast::gradient shapes each flat gradient, which has the length of its recorded copy, back
  // to its argument's shape; the two results are returned as a (vectors, points) tuple.
  py::Ref vectors = broadcast::gradient(std::move(gradients->vectors), record.shape, record.argument_shapes[0]);
  if (!vectors) return {};
  py::Ref points = broadcast::gradient(std::move(gradients->points), record.shape, record.argument_shapes[1]);
  if (!points) return {};
  return py::tuple(std::move(vectors), std::move(points));
}

// The vector counterpart of PointFamily: its pushforward takes one tangent per input, and its
// pullback returns one gradient per input.
struct VectorFamily {
  static constexpr const char* context_name = "VectorCoordinatesContext";
  static constexpr const char* context_doc =
      "The context of `vector_coordinates_record`: copies of the vectors and the points.";
  static constexpr py::Text record_doc =
      "vector_coordinates_record(vectors, points, kind, shape, argument_shapes)\n--\n\n"
      "Record vector components in another coordinate system: `special::coordinates::vector`.";
  static constexpr py::Text rebuild_doc =
      "vector_coordinates_context(vectors, points, kind, shape, argument_shapes)\n--\n\n"
      "Restore an input-only vector context without evaluating converted vectors.";
  static py::Ref record(py::Call& call);
  static py::Ref rebuild(py::Call& call);
  static auto derivatives() {
    return std::array{
        py::method<vector_pushforward, "pushforward($self, vectors_tangent, points_tangent)\n--\n\n">(),
        py::method<vector_pullback, "pullback($self, cotangent)\n--\n\n">()};
  }
};

using Vectors = family::Context<VectorFamily, VectorRecord>;

// Same block structure as PointFamily::record: the inputs stay borrowed only while the record is
// built and converted.
py::Ref VectorFamily::record(py::Call& call) {
  py::Ref values;
  py::Maybe<VectorRecord> record;
  {
    VectorInputs inputs;  // borrowed until the end of this block
    if (!parse(call, inputs)) return {};
    record = vector_record(inputs);
    if (!record) return {};
    auto converted = context::detached([&recorded = *record] { return convert_vectors(recorded); });
    if (!converted) return {};
    values = broadcast::shaped(std::move(*converted), record->shape);
    if (!values) return {};
  }
  return Vectors::recorded(std::move(values), std::move(*record));
}

// No conversion runs, so neither the points nor the vectors pass core::validate or the finiteness
// test.
py::Ref VectorFamily::rebuild(py::Call& call) {
  VectorInputs inputs;
  if (!parse(call, inputs)) return {};
  auto record = vector_record(inputs);
  if (!record) return {};
  return Vectors::make(std::move(*record));
}

// For each family, a rebuild function built from its own docstring and a record function built by
// its context type.
PyMethodDef functions[] = {
    py::function<PointFamily::rebuild, PointFamily::rebuild_doc>(),
    Points::record_function(),
    py::function<VectorFamily::rebuild, VectorFamily::rebuild_doc>(),
    Vectors::record_function(),
};

// The two context types registered next to the functions.
py::ClassBase* const classes[] = {&Points::type, &Vectors::type};

}  // namespace

// Bundles these classes and functions under the name "coordinates".
const Group group{"coordinates", classes, functions};

}  // namespace quorix_native::coordinates
