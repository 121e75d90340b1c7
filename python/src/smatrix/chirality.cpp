// Chirality-density forms of plane modes over an interval along the normal,
// with the contexts of their derivatives. Values and output tangents are
// (3, n) Fortran-ordered arrays over the core's column-major buffers.
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "family.hpp"
#include "smatrix/arguments.hpp"
#include "smatrix/bindings.hpp"
#include "smatrix/chirality.hpp"
#include "threads.hpp"

namespace quorix_native::smatrix {

namespace chirality = quorix_core::smatrix::chirality;
using chirality::ChiralityDensityResidual;
using chirality::OrientedChiralityResidual;
using quorix_core::Result;

namespace {

// Row count of every value, tangent and cotangent here: each mode contributes one column of three
// forms.
inline constexpr std::uint64_t forms = 3;

// One polarization byte per mode: a bytes or bytearray object byte by byte,
// any other sequence (a str refused) item by item, each an integer from 0 to
// 255 (OverflowError "out of range integral type conversion attempted").
struct Polarizations {
  std::vector<std::uint8_t> values;
};
// Picked by call.parse for the polarizations argument; bytes and bytearray are copied in one step,
// since every byte already lies in 0 to 255, and no range check is needed.
py::Maybe<> convert(PyObject* object, Polarizations& out) {
  if (PyBytes_Check(object)) {
    // The char buffer is reinterpreted as unsigned bytes, so a byte such as 200 stays 200 instead
    // of turning negative.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(object));
    out.values.assign(bytes, bytes + PyBytes_GET_SIZE(object));
    return py::ok;
  }
  if (PyByteArray_Check(object)) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(object));
    out.values.assign(bytes, bytes + PyByteArray_GET_SIZE(object));
    return py::ok;
  }
  return convert::list_items(object, out.values);
}

// The interval tangent: exactly two finite reals ("tangent must be finite with shape [2]").
py::Maybe<chirality::Interval> interval_tangent(convert::RealTangent& tangent) {
  // finite_tangent checks both the shape (2,) and that each entry is finite before returning a
  // view.
  const std::array<std::uint64_t, 1> shape{2};
  auto view = convert::finite_tangent(tangent, shape);
  if (!view) return {};
  // Strides index Complex or double elements directly, so for a contiguous array strides[0] is 1
  // and the second endpoint is data[1].
  return chirality::Interval{view->data[0], view->data[view->strides[0]]};
}

// The gradients of `record` for a (3, n) cotangent of the forms, read in
// place (any strides) with the lock released. Only its shape is tested here:
// the core tests its values once a mode fails (a non-finite cotangent always
// fails one) and then refuses it, which gives the cotangent error here.
template <class Record>
auto forms_pullback(const Record& record, convert::Cotangent& cotangent, std::size_t n)
    -> py::Maybe<typename decltype(record.pullback(quorix_core::ConstMatrixView{}))::value_type> {
  const std::array<std::uint64_t, 2> shape{forms, n};
  auto view = convert::cotangent_view(cotangent, shape);
  if (!view) return {};
  auto gradient = py::without_lock([&record, matrix = view->matrix()] { return record.pullback(matrix); });
  if (!gradient.ok() && gradient.error().message() == chirality::cotangent_text) return context::cotangent_error(shape);
  return context::value(std::move(gradient));
}

// A one-axis array's memory as an n x 1 view, borrowed for the call.
py::Maybe<quorix_core::ConstMatrixView> column_view(numpy::Array<Complex, 1>& array) {
  // The view borrows the array's memory; it stays valid only while the numpy::Array is alive.
  auto view = convert::array_view(array);
  if (!view) return {};
  // n rows, one column, the row step taken from the array and a column step of 0 since there is no
  // second column; ks of length 5 with stride 2 becomes a 5 x 1 view stepping by 2.
  return quorix_core::ConstMatrixView{view->data, std::size_t(view->shape[0]), 1, view->strides[0], 0};
}

// The interval gradient as a new float64 array of shape (2,).
py::Ref interval_array(const chirality::Interval& gradient) {
  // A new vector holding the two reals, wrapped as a float64 array of shape (2,).
  return convert::to_array(std::vector<double>(gradient.begin(), gradient.end()), std::array{std::uint64_t(2)});
}

// ---- chirality_density -----------------------------------------------------------------

struct DensityFamily {
  // The name of the context class that the family registers next to chirality_density.
  static constexpr const char* context_name = "ChiralityDensityContext";
  static constexpr py::Text record_doc =
      "chirality_density(ks, normal, interval)\n--\n\n"
      "Record the chirality-density coefficients of plane modes: `smatrix::chirality_density`.";
  static py::Ref record(py::Call& call);
  static py::Ref pushforward(py::Call& call);
  static py::Ref pullback(py::Call& call);
  static auto derivatives() {
    return std::array{py::method<pushforward, "pushforward($self, ks, normal, interval)\n--\n\n">(),
                      py::method<pullback, "pullback($self, cotangent)\n--\n\n">()};
  }
  static constexpr py::Text state_spec_doc = "_state_spec(n)\n--\n\n";
  // The state size depends on the mode count n and may be refused through the Result.
  static Result<std::uint64_t> state_spec(std::uint64_t n) { return ChiralityDensityResidual::state_size(n); }
};

using Density = family::Context<DensityFamily, ChiralityDensityResidual>;

py::Ref DensityFamily::record(py::Call& call) {
  // Declared outside the block so the result outlives the parsed arrays, whose borrows end when
  // the block closes.
  py::Maybe<chirality::ChiralityDensity> made;
  {
    numpy::Array<Complex, 1> ks_array, normal_array;  // borrowed until the end of this block
    Fixed<double, 2> interval;
    // ks and normal parse as one-axis complex arrays, the interval as exactly two reals.
    if (!call.parse(ks_array, normal_array, interval)) return {};
    auto ks = column_view(ks_array);
    if (!ks) return {};
    auto normal = column_view(normal_array);
    if (!normal) return {};
    // Both conditions are needed for the in-place path: with one pool thread, or fewer modes than
    // chirality::parallel_modes, the copy path below is taken.
    if (ks->rows >= chirality::parallel_modes && quorix_core::threads::current_num_threads() >= 2) {
      // Read in place on the pool: the core copies them into the record beside the evaluation.
      made = context::detached([ks = *ks, normal = *normal, &interval] {
        return chirality::chirality_density(ks, normal, interval.values);
      });
    } else {
      // On one thread the copies first, evaluated from where they are warm (the same forms).
      auto ks_copy = family::pooled_values(ks_array);
      if (!ks_copy) return {};
      auto normal_copy = family::pooled_values(normal_array);
      if (!normal_copy) return {};
      made = context::detached([ks = std::move(*ks_copy), normal = std::move(*normal_copy), &interval]() mutable {
        return chirality::chirality_density(std::move(ks), std::move(normal), interval.values);
      });
    }
    // Shared by both branches: a core failure leaves made empty.
    if (!made) return {};
  }
  // The forms are moved into an owned (3, n) array and the residual into the context, so nothing
  // is copied after the evaluation.
  py::Ref value = convert::owned_matrix(std::move(made->forms));
  return Density::recorded(std::move(value), std::move(made->residual));
}

py::Ref DensityFamily::pushforward(py::Call& call) {
  const ChiralityDensityResidual& record = py::payload<ChiralityDensityResidual>(call.self());
  convert::Cotangent ks, normal;
  convert::RealTangent interval;
  if (!call.parse(ks, normal, interval)) return {};
  // n is the recorded mode count; the ks and normal tangents must each have n entries.
  const std::size_t n = record.ks().size();
  auto dks = convert::vector_tangent(ks, n);
  if (!dks) return {};
  auto dnormal = convert::vector_tangent(normal, n);
  if (!dnormal) return {};
  // Validated last, so an error in ks or normal is reported before one in the interval.
  auto dinterval = interval_tangent(interval);
  if (!dinterval) return {};
  // Everything is captured by reference; the tangents live in this frame until the call returns.
  auto tangent = context::detached([&] { return record.pushforward(*dks, *dnormal, *dinterval); });
  if (!tangent) return {};
  return convert::owned_matrix(std::move(*tangent));
}

py::Ref DensityFamily::pullback(py::Call& call) {
  const ChiralityDensityResidual& record = py::payload<ChiralityDensityResidual>(call.self());
  convert::Cotangent cotangent;
  if (!call.parse(cotangent)) return {};
  const std::size_t n = record.ks().size();
  // Only the (3, n) shape is checked here; forms_pullback maps the core's cotangent failure to the
  // shape-based error.
  auto gradient = forms_pullback(record, cotangent, n);
  if (!gradient) return {};
  const std::array<std::uint64_t, 1> shape{n};
  // The ks and normal gradients are length-n arrays; the tuple follows the order of pushforward's
  // arguments.
  py::Ref ks = convert::to_array(std::move(gradient->ks), shape);
  if (!ks) return {};
  py::Ref normal = convert::to_array(std::move(gradient->normal), shape);
  if (!normal) return {};
  py::Ref interval = interval_array(gradient->interval);
  if (!interval) return {};
  return py::tuple(std::move(ks), std::move(normal), std::move(interval));
}

// ---- oriented_chirality ------------------------------------------------------------------

struct OrientedFamily {
  // The context class registered next to oriented_chirality.
  static constexpr const char* context_name = "OrientedChiralityContext";
  static constexpr py::Text record_doc =
      "oriented_chirality(transverse, normal, polarizations, axis, interval)\n--\n\n"
      "Record the signed helicity forms of plane modes for any normal: `smatrix::oriented_chirality`.";
  static py::Ref record(py::Call& call);
  static py::Ref pushforward(py::Call& call);
  static py::Ref pullback(py::Call& call);
  static auto derivatives() {
    return std::array{py::method<pushforward, "pushforward($self, transverse, normal, interval)\n--\n\n">(),
                      py::method<pullback, "pullback($self, cotangent)\n--\n\n">()};
  }
  static constexpr py::Text state_spec_doc = "_state_spec(n)\n--\n\n";
  static Result<std::uint64_t> state_spec(std::uint64_t n) { return OrientedChiralityResidual::state_size(n); }
};

using Oriented = family::Context<OrientedFamily, OrientedChiralityResidual>;

// Unlike chirality_density, every input is copied before evaluation regardless of the mode count.
py::Ref OrientedFamily::record(py::Call& call) {
  py::Maybe<chirality::OrientedChirality> made;
  {
    numpy::Array<double, 2> transverse_array;  // borrowed until the end of this block
    numpy::Array<Complex, 1> normal_array;
    Polarizations polarizations;
    std::uint64_t axis = 0;
    Fixed<double, 2> interval;
    if (!call.parse(transverse_array, normal_array, polarizations, axis, interval)) return {};
    // Reads the (n, 2) real array as rows of two reals, raising with the name "transverse" on a
    // bad shape.
    auto transverse = convert::rows<double, 2>(transverse_array, "transverse");
    if (!transverse) return {};
    auto normal = family::pooled_values(normal_array);
    if (!normal) return {};
    // The parsed polarization bytes are moved out of their wrapper so the core owns them without a
    // copy.
    made = context::detached([transverse = std::move(*transverse), normal = std::move(*normal),
                              polarizations = std::move(polarizations.values), axis, &interval]() mutable {
      return chirality::oriented_chirality(std::move(transverse), std::move(normal), std::move(polarizations), axis,
                                           interval.values);
    });
    if (!made) return {};
  }
  py::Ref value = convert::owned_matrix(std::move(made->forms));
  return Oriented::recorded(std::move(value), std::move(made->residual));
}

py::Ref OrientedFamily::pushforward(py::Call& call) {
  const OrientedChiralityResidual& record = py::payload<OrientedChiralityResidual>(call.self());
  convert::RealTangent transverse;
  convert::Cotangent normal;
  convert::RealTangent interval;
  if (!call.parse(transverse, normal, interval)) return {};
  // The mode count comes from the recorded normal components, which fixes the expected tangent
  // shapes.
  const std::size_t n = record.normal().size();
  // The transverse tangent must be n rows of two finite reals.
  const std::array<std::uint64_t, 2> rows_shape{n, 2};
  auto transverse_view = convert::finite_tangent(transverse, rows_shape);
  if (!transverse_view) return {};
  // read_rows copies the strided view into pairs, naming "transverse tangent" in any error.
  auto dtransverse =
      context::value(convert::read_rows<double, 2>(transverse_view->matrix(), "transverse tangent"));
  if (!dtransverse) return {};
  auto dnormal = convert::vector_tangent(normal, n);
  if (!dnormal) return {};
  auto dinterval = interval_tangent(interval);
  if (!dinterval) return {};
  // No polarization or axis tangent is taken: they are discrete, and the record keeps them.
  auto tangent = context::detached([&] { return record.pushforward(*dtransverse, *dnormal, *dinterval); });
  if (!tangent) return {};
  return convert::owned_matrix(std::move(*tangent));
}

py::Ref OrientedFamily::pullback(py::Call& call) {
  const OrientedChiralityResidual& record = py::payload<OrientedChiralityResidual>(call.self());
  convert::Cotangent cotangent;
  if (!call.parse(cotangent)) return {};
  const std::size_t n = record.normal().size();
  // Shares forms_pullback with chirality_density; n is the recorded normal length.
  auto gradient = forms_pullback(record, cotangent, n);
  if (!gradient) return {};
  // The transverse gradient returns in the same (n, 2) layout as its input.
  py::Ref transverse = convert::to_array(std::move(gradient->transverse), std::array{std::uint64_t(n), std::uint64_t(2)});
  if (!transverse) return {};
  py::Ref normal = convert::to_array(std::move(gradient->normal), std::array{std::uint64_t(n)});
  if (!normal) return {};
  py::Ref interval = interval_array(gradient->interval);
  if (!interval) return {};
  return py::tuple(std::move(transverse), std::move(normal), std::move(interval));
}

}  // namespace

// These four entry points are what bindings.hpp declares for the group to register.
PyMethodDef chirality_density_function() { return Density::record_function(); }
py::ClassBase& chirality_density_context_class() { return Density::type; }

PyMethodDef oriented_chirality_function() { return Oriented::record_function(); }
py::ClassBase& oriented_chirality_context_class() { return Oriented::type; }

}  // namespace quorix_native::smatrix
