#include "rotation.hpp"

#include <array>
#include <cstdint>
#include <utility>

#include "family.hpp"
#include "rotation/residual.hpp"

namespace quorix_native::rotation {

namespace {

namespace core = quorix_core::rotation;
using core::RotationResidual;
using quorix_core::Complex;

// The record of a spherical (cylindrical) rotation: the two bases built from
// the converted modes and positions, the core call without the lock, then
// the value as a new C-ordered array (c_ordered_value).
template <class Modes, auto rotate>
py::Ref rotated(py::Call& call);

struct RotationFamily {
  static constexpr const char* context_name = "RotationContext";
  static constexpr py::Text record_doc =
      "rotation(destination, source, destination_positions, source_positions, angles)\n--\n\n"
      "Record the rotation matrix of a spherical basis: `rotation::sw_rotation`.";
  static py::Ref record(py::Call& call) { return rotated<convert::SwModes, &core::sw_rotation>(call); }
  static py::Ref pushforward(py::Call& call);
  static py::Ref pullback(py::Call& call);
  static auto derivatives() {
    return std::array{py::method<pushforward, "pushforward($self, angles)\n--\n\n">(),
                      py::method<pullback, "pullback($self, cotangent)\n--\n\n">()};
  }
  // The mode lists are converted after `cylindrical`, which says their kind;
  // their conversion errors carry no parameter note. The lock stays held.
  static constexpr py::Text state_spec_doc = "_state_spec(destination, source, cylindrical=False)\n--\n\n";
  static py::Ref state_spec(py::Call& call);
};

using Rotation = family::Context<RotationFamily, RotationResidual>;

constexpr py::Text cylindrical_doc =
    "cylindrical_rotation(destination, source, destination_positions, source_positions, angles)\n--\n\n"
    "Record the rotation matrix of a cylindrical basis: `rotation::cw_rotation`.";

// The value as a new C-ordered array: its transpose zero-filled column-major,
// then the record's pairs written, which hold every entry that can be nonzero
// (the matrix is exactly +0.0 elsewhere). A copy of the whole matrix would
// read every page of a matrix that is mostly zero.
py::Ref c_ordered_value(const RotationResidual& record) {
  const quorix_core::Matrix& matrix = record.matrix();
  auto transposed = context::value(quorix_core::numerics::memory::zeros(matrix.cols(), matrix.rows()));
  if (!transposed) return {};
  for (const core::IndexPair& p : record.pairs()) (*transposed)(p.column, p.row) = matrix(p.row, p.column);
  return numpy::adopt_transposed(std::move(*transposed));
}

template <class Modes, auto rotate>
py::Ref rotated(py::Call& call) {
  Modes destination, source;
  convert::Positions destination_positions, source_positions;
  core::Angles angles{};
  if (!call.parse(destination, source, destination_positions, source_positions, angles)) return {};
  auto record = context::detached([d = convert::basis_of(std::move(destination), std::move(destination_positions)),
                                   s = convert::basis_of(std::move(source), std::move(source_positions)),
                                   angles] { return rotate(d, s, angles); });
  if (!record) return {};
  py::Ref matrix = c_ordered_value(*record);
  return Rotation::recorded(std::move(matrix), std::move(*record));
}

py::Ref cylindrical(py::Call& call) { return rotated<convert::CwModes, &core::cw_rotation>(call); }

template <class Modes>
py::Maybe<std::uint64_t> state_length(PyObject* destination, PyObject* source) {
  Modes d, s;
  if (!convert::convert(destination, d) || !convert::convert(source, s)) return {};
  if constexpr (std::is_same_v<Modes, convert::SwModes>)
    return context::value(RotationResidual::sw_state_size(d.modes, s.modes));
  else
    return context::value(RotationResidual::cw_state_size(d.modes, s.modes));
}

py::Ref RotationFamily::state_spec(py::Call& call) {
  bool cylindrical = false;
  if (!call.parse_one(2, cylindrical)) return {};
  const auto length = cylindrical ? state_length<convert::CwModes>(call[0], call[1])
                                  : state_length<convert::SwModes>(call[0], call[1]);
  if (!length) return {};
  return py::to_python(*length);
}

py::Ref RotationFamily::pushforward(py::Call& call) {
  const RotationResidual& record = py::payload<RotationResidual>(call.self());
  convert::RealTangent tangent;
  if (!call.parse(tangent)) return {};
  constexpr std::array<std::uint64_t, 1> shape{3};
  // The shape first, with its own text; then the shared finiteness check.
  auto finite = convert::exact_tangent(tangent, shape);
  if (!finite) return {};
  const auto at = [&](std::ptrdiff_t k) { return finite->data[k * finite->strides[0]]; };
  const core::Angles angles{at(0), at(1), at(2)};
  auto dr = context::detached([&record, angles] { return record.pushforward(angles); });
  if (!dr) return {};
  return convert::owned_matrix(std::move(*dr));
}

py::Ref RotationFamily::pullback(py::Call& call) {
  const RotationResidual& record = py::payload<RotationResidual>(call.self());
  convert::Cotangent cotangent;
  if (!call.parse(cotangent)) return {};
  // Lent to the core without a copy. The core's one finiteness scan of the
  // whole cotangent stands for the binding's: its failure is the cotangent error.
  const std::array<std::uint64_t, 2> shape{record.matrix().rows(), record.matrix().cols()};
  auto g = convert::cotangent_view(cotangent, shape);
  if (!g) return {};
  auto gradient = py::without_lock([&record, view = g->matrix()] { return record.pullback(view); });
  if (!gradient) {
    if (gradient.error().kind() == quorix_core::ErrorKind::Invalid && gradient.error().message() == core::cotangent_text)
      return context::cotangent_error(shape);
    return context::error(std::move(gradient).error());
  }
  py::Ref list = py::Ref::steal(PyList_New(3));
  if (!list) return {};
  for (std::size_t k = 0; k < 3; ++k) {
    py::Ref item = py::to_python((*gradient)[k]);
    if (!item) return {};
    PyList_SET_ITEM(list.get(), Py_ssize_t(k), item.release());
  }
  return list;
}

// ---- The group -------------------------------------------------------------------------------------

PyMethodDef functions[] = {py::function<cylindrical, cylindrical_doc>(), Rotation::record_function()};

py::ClassBase* const classes[] = {&Rotation::type};

}  // namespace

const Group group{"rotation", classes, functions};

}  // namespace quorix_native::rotation
