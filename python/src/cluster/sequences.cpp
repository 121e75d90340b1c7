/*
 * Fills the cluster argument structs from Python objects and parses the sphere-cluster arguments.
 * Lists of blocks, tangents, positions and sizes go through `convert::list_items`, with a per-item
 * reader where the item needs one. Modes first pass a sequence check and are then read item by
 * item, and fixed-length values use `convert::fixed_items`.
 */
#include "cluster/sequences.hpp"

#include <cstddef>
#include <string>
#include <utility>

#include "context.hpp"

namespace quorix_native::cluster {

namespace {

// Modes from any sequence but a str, item by item.
template <class Modes>
py::Maybe<> modes_of(PyObject* object, Modes& out) {
  if (!convert::is_sequence(object)) return {};
  return convert::read_items(object, out);
}

}  // namespace

py::Maybe<> convert(PyObject* object, LocalArrays& out) {
  // The item reader is numpy's own converter for a 2-D complex array.
  return convert::list_items(object, out.arrays, [](PyObject* item, numpy::Array<Complex, 2>& array) {
    return numpy::convert(item, array);
  });
}

py::Maybe<> convert(PyObject* object, LocalTangents& out) {
  // Tangent items go through the generic cotangent converter.
  return convert::list_items(object, out.tangents,
                    [](PyObject* item, convert::Cotangent& tangent) { return convert::convert(item, tangent); });
}

py::Maybe<> convert(PyObject* object, SwClusterModes& out) { return modes_of(object, out.modes); }
py::Maybe<> convert(PyObject* object, CwClusterModes& out) { return modes_of(object, out.modes); }

py::Maybe<> convert(PyObject* object, ClusterPositions& out) {
  return convert::list_items(object, out.positions.positions, [](PyObject* item, quorix_core::basis::Position& row) {
    return convert::fixed_items(item, row);
  });
}

py::Maybe<> convert(PyObject* object, WavenumberPair& out) { return convert::fixed_items(object, out.values); }

// Each size is read as an unsigned 64-bit integer, so no per-item reader is needed.
py::Maybe<> convert(PyObject* object, BlockSizes& out) { return convert::list_items(object, out.sizes); }

std::optional<SphereArguments> sphere_arguments(py::Call& call) {
  SphereArguments out;
  numpy::Array<double, 1> radii;
  numpy::Array<Complex, 1> epsilon;
  numpy::Array<double, 2> positions;
  if (!call.parse(out.lmax, out.k0, radii, epsilon, positions)) return std::nullopt;
  // Each view checks its array before any sphere is built.
  auto radii_view = convert::array_view(radii);
  if (!radii_view) return std::nullopt;
  auto epsilon_view = convert::array_view(epsilon);
  if (!epsilon_view) return std::nullopt;
  auto positions_view = convert::matrix_view(positions);
  if (!positions_view) return std::nullopt;
  // `args::spheres` combines the three checked views into the sphere data, which is then moved
  // into the result.
  auto spheres = context::value(args::spheres(*radii_view, *epsilon_view, *positions_view));
  if (!spheres) return std::nullopt;
  out.spheres = std::move(*spheres);
  return out;
}

}  // namespace quorix_native::cluster
