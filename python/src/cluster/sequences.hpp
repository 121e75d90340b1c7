// Sequence arguments of the cluster bindings: any Python sequence but a str
// (TypeError "Can't extract `str` to `Vec`"), read item by item in order.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "args.hpp"
#include "basis.hpp"
#include "convert.hpp"
#include "numerics/complex.hpp"
#include "numpy.hpp"
#include "py.hpp"

namespace quorix_native::cluster {

using quorix_core::Complex;

// The local blocks: two-dimensional complex128 arrays, borrowed for the call.
struct LocalArrays {
  std::vector<numpy::Array<Complex, 2>> arrays;
};
// The tangents of the local blocks: any array-likes, as complex arrays.
struct LocalTangents {
  std::vector<convert::Cotangent> tangents;
};
// Modes as tuples of four items (convert.hpp), from any sequence.
struct SwClusterModes {
  convert::SwModes modes;
};
struct CwClusterModes {
  convert::CwModes modes;
};
// Positions: sequences of exactly three floats ("expected a sequence of
// length 3 (got {})"); a (P, 3) array qualifies.
struct ClusterPositions {
  convert::Positions positions;
};
// The two medium wavenumbers: exactly two numbers, each read as complex.
struct WavenumberPair {
  std::array<Complex, 2> values{};
};
// Block orders of a saved-state length.
struct BlockSizes {
  std::vector<std::uint64_t> sizes;
};

py::Maybe<> convert(PyObject* object, LocalArrays& out);
py::Maybe<> convert(PyObject* object, LocalTangents& out);
py::Maybe<> convert(PyObject* object, SwClusterModes& out);
py::Maybe<> convert(PyObject* object, CwClusterModes& out);
py::Maybe<> convert(PyObject* object, ClusterPositions& out);
py::Maybe<> convert(PyObject* object, WavenumberPair& out);
py::Maybe<> convert(PyObject* object, BlockSizes& out);

// The arguments (lmax, k0, radii, epsilon, positions) of the sphere-cluster
// builders, parsed and checked in that order; empty with the error set.
struct SphereArguments {
  std::uint32_t lmax = 0;
  double k0 = 0.0;
  args::Spheres spheres;
};
std::optional<SphereArguments> sphere_arguments(py::Call& call);

}  // namespace quorix_native::cluster
