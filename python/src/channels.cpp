/*
 * Binds the two channel families, spheres and cylinders, as a module function and a context class
 * each, built by `family::Context` from `ChannelsFamily<Kind>`. `record` parses the arguments and
 * runs the core entry inside `context::detached` with owned captures. It shapes the value with
 * `channel_array` without copying and stores the residual in a new context. `pushforward` reads
 * its tangents through `channel_tangents` and shapes the tangent the same way. `pullback` merges
 * the (2, 2, n, C) cotangent into a 4n x C matrix and returns the four gradients as a tuple.
 * `group` lists both functions and both classes under "channels".
 */
#include "channels.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include "family.hpp"

namespace quorix_native::channels {

namespace core = quorix_core::channels;
using convert::ShapeError;
using core::Position;
using core::Transverse;
using core::Wavenumbers;
using quorix_core::Complex;
using quorix_core::Matrix;
using quorix_core::Result;

namespace {

// ---- Arguments -------------------------------------------------------------------------------

// Channel polarizations: a list or tuple of integers 0 to 255 (OverflowError
// above), or a bytes object.
struct Polarizations {
  std::vector<std::uint8_t> values;
};
// A bytes object is taken byte by byte, one polarization per byte, with no range check needed.
py::Maybe<> convert(PyObject* object, Polarizations& out) {
  if (PyBytes_Check(object)) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(object));
    out.values.assign(bytes, bytes + PyBytes_GET_SIZE(object));
    return py::ok;
  }
  // Any other object goes through the generic vector conversion, which applies the 0 to 255 limit.
  return py::convert(object, out.values);
}

// Transverse vectors: a list or tuple of sequences of exactly two floats.
struct TransverseList {
  std::vector<Transverse> values;
};
py::Maybe<> convert(PyObject* object, TransverseList& out) {
  // Each element must convert to one `Transverse`; the first bad one fails the whole list.
  return py::convert(object, out.values);
}

// ---- The two families --------------------------------------------------------------------------

struct SphereKind {
  using Residual = core::SphericalChannelsResidual;
  using Modes = convert::SwModes;
  // The core entry that `record` calls with the basis, ks, q, polarizations, measure and the two
  // flags.
  static constexpr auto channels = &core::spherical_channels;
  static constexpr const char* context_name = "SphericalChannelsContext";
  static constexpr py::Text record_doc =
      "spherical_channels(modes, positions, ks, q, polarizations, area, helicity, fixed_q)\n--\n\n"
      "Record the channels of a periodic sphere array: `channels::spherical_channels`.";
};

struct CylinderKind {
  using Residual = core::CylindricalChannelsResidual;
  using Modes = convert::CwModes;
  static constexpr auto channels = &core::cylindrical_channels;
  static constexpr const char* context_name = "CylindricalChannelsContext";
  static constexpr py::Text record_doc =
      "cylindrical_channels(modes, positions, ks, q, polarizations, period, helicity, fixed_q)\n--\n\n"
      "Record the channels of a periodic cylinder array: `channels::cylindrical_channels`.";
};

// The module function and the context of one kind; the two differ only in
// the basis, the core entry and the names.
template <class Kind>
struct ChannelsFamily : Kind {
  using Residual = typename Kind::Residual;
  // `_from_state` reads the bytes of an array of any shape.
  using StateArray = context::AnyStateArray;

  static py::Ref record(py::Call& call);
  static py::Ref pushforward(py::Call& call);
  static py::Ref pullback(py::Call& call);
  // `pushforward` takes four tangents in the order positions, ks, q, measure, and `pullback` takes
  // one cotangent of the value's shape.
  static auto derivatives() {
    return std::array{py::method<pushforward, "pushforward($self, positions, ks, q, measure)\n--\n\n">(),
                      py::method<pullback, "pullback($self, cotangent)\n--\n\n">()};
  }
  static constexpr py::Text state_spec_doc = "_state_spec(multipoles, positions, channels)\n--\n\n";
  // The state size for these counts comes from the residual type, so both kinds share this code.
  static Result<std::uint64_t> state_spec(std::uint64_t multipoles, std::uint64_t positions, std::uint64_t channels) {
    return Residual::state_size(multipoles, positions, channels);
  }
};

template <class Kind>
using ContextOf = family::Context<ChannelsFamily<Kind>, typename Kind::Residual>;
using Spherical = ContextOf<SphereKind>;
using Cylindrical = ContextOf<CylinderKind>;

// (2, 2, n, C): the shape of a record's value, tangents and cotangents.
template <class Residual>
std::array<std::uint64_t, 4> array_shape(const Residual& record) {
  // The modes give n and the recorded q vectors give C, e.g. 3 modes and 5 channels give (2, 2, 3,
  // 5).
  return {2, 2, std::uint64_t(record.basis.modes.size()), std::uint64_t(record.q.size())};
}

template <class Kind>
py::Ref ChannelsFamily<Kind>::record(py::Call& call) {
  typename Kind::Modes modes;
  convert::Positions positions;
  Wavenumbers ks{};
  TransverseList q;
  Polarizations polarizations;
  double measure = 0.0;
  bool helicity = false, fixed_q = false;
  // The parse order matches the text signature in `record_doc`, with `measure` standing for the
  // area or the period.
  if (!call.parse(modes, positions, ks, q, polarizations, measure, helicity, fixed_q)) return {};
  // Every argument is moved or copied into the task, so the core call holds no Python objects.
  auto evaluated = context::detached([modes = std::move(modes), positions = std::move(positions), ks,
                                      q = std::move(q.values), polarizations = std::move(polarizations.values),
                                      measure, helicity, fixed_q]() mutable {
    return Kind::channels(convert::basis_of(std::move(modes), std::move(positions)), ks, std::move(q),
                          std::move(polarizations), measure, helicity, fixed_q);
  });
  if (!evaluated) return {};
  // `value` is the 4n x C matrix and `residual` is the record the context keeps.
  auto& [value, residual] = *evaluated;
  // The mode count is read from the residual before the residual is moved into the context on the
  // next line.
  py::Ref array = channel_array(std::move(value), residual.basis.modes.size());
  return ContextOf<Kind>::recorded(std::move(array), std::move(residual));
}

template <class Kind>
py::Ref ChannelsFamily<Kind>::pushforward(py::Call& call) {
  const Residual& record = py::payload<Residual>(call.self());
  convert::RealTangent positions_tangent;
  convert::Cotangent ks_tangent;
  convert::RealTangent q_tangent;
  double measure_tangent = 0.0;
  if (!call.parse(positions_tangent, ks_tangent, q_tangent, measure_tangent)) return {};
  auto tangents = channel_tangents(positions_tangent, ks_tangent, q_tangent, measure_tangent);
  if (!tangents) return {};
  // The record is captured by reference; it is the payload of `self`, which the call keeps alive.
  auto tangent = context::detached([&record, &tangents] {
    return record.pushforward(tangents->positions, tangents->ks, tangents->q, tangents->measure);
  });
  if (!tangent) return {};
  return channel_array(std::move(*tangent), record.basis.modes.size());
}

template <class Kind>
py::Ref ChannelsFamily<Kind>::pullback(py::Call& call) {
  const Residual& record = py::payload<Residual>(call.self());
  convert::Cotangent cotangent;
  if (!call.parse(cotangent)) return {};
  const std::size_t multipoles = record.basis.modes.size();
  // The (2, 2, n, C) cotangent becomes a 4n x C matrix, the inverse of the layout that
  // `channel_array` produces.
  auto matrix = convert::merged_cotangent(cotangent, array_shape(record), 4 * multipoles, record.q.size());
  if (!matrix) return {};
  auto gradient = context::detached([&record, &matrix] { return record.pullback(matrix->view()); });
  if (!gradient) return {};
  // The ks gradient is copied into a vector so it can become a new array of shape [2].
  std::vector<Complex> ks(gradient->ks.begin(), gradient->ks.end());
  // The tuple order matches the tangent order of `pushforward`: positions, ks, q, measure.
  return py::tuple(numpy::adopt_rows(std::move(gradient->positions)),
                   convert::to_array(std::move(ks), std::array{std::uint64_t(2)}),
                   numpy::adopt_rows(std::move(gradient->q)), py::to_python(gradient->measure));
}

// ---- The group -------------------------------------------------------------------------------------

PyMethodDef functions[] = {Cylindrical::record_function(), Spherical::record_function()};

// The two class lists list the cylinder kind first and the sphere kind second, in the same order.
py::ClassBase* const classes[] = {&Cylindrical::type, &Spherical::type};

}  // namespace

py::Ref channel_array(Matrix&& value, std::size_t multipoles) {
  // Both tests are needed: 13 rows with n = 3 passes the division (13 / 4 = 3) but fails the
  // remainder.
  if (value.rows() / 4 != multipoles || value.rows() % 4 != 0)
    return convert::layout_error(ShapeError::IncompatibleShape);
  const npy_intp n = npy_intp(multipoles);
  const npy_intp channels = npy_intp(value.cols());
  py::Ref matrix = convert::owned_matrix(std::move(value));  // (4n, C), Fortran order
  if (!matrix) return {};
  // Column j holds the four blocks of n rows: a C-ordered (C, 2, 2, n) array
  // whose channel axis is moved last.
  constexpr npy_intp item = npy_intp(sizeof(Complex));
  npy_intp dims[4] = {2, 2, n, channels};
  // With n = 3 the strides are (96, 48, 16, 192). Element [1][0][2][j] then lies at byte 128 + 192
  // j, which is element 8 + 12 j: row (2·1 + 0)·3 + 2 = 8 of column j in the 12-row column-major
  // buffer.
  npy_intp strides[4] = {2 * n * item, n * item, item, 4 * n * item};
  auto* base = reinterpret_cast<PyArrayObject*>(matrix.get());
  // The new array only points into the matrix buffer; nothing is copied.
  py::Ref array = py::Ref::steal(PyArray_NewFromDescr(&PyArray_Type, PyArray_DescrFromType(NPY_COMPLEX128), 4, dims,
                                                      strides, PyArray_DATA(base), NPY_ARRAY_WRITEABLE, nullptr));
  if (!array) return {};
  // PyArray_SetBaseObject steals the matrix, also on failure.
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), matrix.release()) != 0) return {};
  return array;
}

py::Maybe<ChannelTangents> channel_tangents(convert::RealTangent& positions, convert::Cotangent& ks,
                                            convert::RealTangent& q, double measure) {
  ChannelTangents tangents;
  // Each row must have exactly three columns.
  auto position_rows = convert::tangent_rows<3>(positions, "position tangent");
  if (!position_rows) return {};
  tangents.positions = std::move(*position_rows);
  const std::array<std::uint64_t, 1> ks_shape{2};
  auto ks_view = convert::finite_tangent(ks, ks_shape);
  if (!ks_view) return {};
  // The second ks value is read through the stride, so non-contiguous ks tangents work.
  tangents.ks = {ks_view->data[0], ks_view->data[ks_view->strides[0]]};
  // Each row must have exactly two columns.
  auto q_rows = convert::tangent_rows<2>(q, "wavevector tangent");
  if (!q_rows) return {};
  tangents.q = std::move(*q_rows);
  tangents.measure = measure;
  return tangents;
}

// The group name, with the two classes and the two record functions.
const Group group{"channels", classes, functions};

}  // namespace quorix_native::channels
