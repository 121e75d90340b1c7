#include "cluster/sequences.hpp"

#include <cstddef>
#include <string>
#include <utility>

#include "context.hpp"

namespace quorix_native::cluster {

namespace {

// The mode converters of convert.hpp read a list or a tuple: other
// sequences are handed to them as a tuple.
template <class Modes>
py::Maybe<> modes_of(PyObject* object, Modes& out) {
  if (PyUnicode_Check(object)) return py::raise(PyExc_TypeError, str_sequence_text);
  if (PyList_Check(object) || PyTuple_Check(object)) return convert::convert(object, out);
  if (!PySequence_Check(object)) return py::type_error(object, "Sequence");
  py::Ref tuple = py::Ref::steal(PySequence_Tuple(object));
  if (!tuple) return {};
  return convert::convert(tuple.get(), out);
}

constexpr auto scalar = [](PyObject* item, auto& value) { return py::convert(item, value); };

}  // namespace

py::Maybe<> convert(PyObject* object, LocalArrays& out) {
  return convert::list_items(object, out.arrays, [](PyObject* item, numpy::Array<Complex, 2>& array) {
    return numpy::convert(item, array);
  });
}

py::Maybe<> convert(PyObject* object, LocalTangents& out) {
  return convert::list_items(object, out.tangents,
                    [](PyObject* item, convert::Cotangent& tangent) { return convert::convert(item, tangent); });
}

py::Maybe<> convert(PyObject* object, SwClusterModes& out) { return modes_of(object, out.modes); }
py::Maybe<> convert(PyObject* object, CwClusterModes& out) { return modes_of(object, out.modes); }

py::Maybe<> convert(PyObject* object, ClusterPositions& out) {
  return convert::list_items(object, out.positions.positions, [](PyObject* item, quorix_core::basis::Position& row) {
    return convert::fixed_items(item, row, scalar);
  });
}

py::Maybe<> convert(PyObject* object, WavenumberPair& out) { return convert::fixed_items(object, out.values, scalar); }

py::Maybe<> convert(PyObject* object, BlockSizes& out) { return convert::list_items(object, out.sizes, scalar); }

std::optional<SphereArguments> sphere_arguments(py::Call& call) {
  SphereArguments out;
  numpy::Array<double, 1> radii;
  numpy::Array<Complex, 1> epsilon;
  numpy::Array<double, 2> positions;
  if (!call.parse(out.lmax, out.k0, radii, epsilon, positions)) return std::nullopt;
  auto radii_view = convert::array_view(radii);
  if (!radii_view) return std::nullopt;
  auto epsilon_view = convert::array_view(epsilon);
  if (!epsilon_view) return std::nullopt;
  auto positions_view = convert::matrix_view(positions);
  if (!positions_view) return std::nullopt;
  auto spheres = context::value(args::spheres(*radii_view, *epsilon_view, *positions_view));
  if (!spheres) return std::nullopt;
  out.spheres = std::move(*spheres);
  return out;
}

}  // namespace quorix_native::cluster
