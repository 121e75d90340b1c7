// `sphere_cluster` and `SphereClusterContext`.
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "args.hpp"
#include "cluster/group.hpp"
#include "cluster/sequences.hpp"
#include "cluster/spheres.hpp"
#include "family.hpp"

namespace quorix_native::cluster {

namespace {

namespace spheres_core = quorix_core::cluster::spheres;
using quorix_core::Complex;
using spheres_core::SphereClusterResidual;

// Hooks for `family::Context`: the `sphere_cluster` function, `SphereClusterContext` with its two
// derivative methods, and `_state_spec`.
struct SphereClusterFamily {
  static constexpr const char* context_name = "SphereClusterContext";
  static constexpr py::Text record_doc =
      "sphere_cluster(lmax, k0, radii, epsilon, positions)\n--\n\nRecord the T-matrix of a cluster of homogeneous "
      "spheres: `cluster::sphere_cluster`.";
  static py::Ref record(py::Call& call);
  static py::Ref pushforward(py::Call& call);
  static py::Ref pullback(py::Call& call);
  static auto derivatives() {
    return std::array{
        py::method<pushforward,
                   "pushforward($self, k0, radii, epsilon, positions)\n--\n\nTangent of the interacting T-matrix "
                   "for `(k0, radii, epsilon, positions)`.">(),
        py::method<pullback,
                   "pullback($self, cotangent)\n--\n\nCotangents of `(k0, radii, epsilon, positions)`, in the "
                   "forward argument order.">()};
  }
  static constexpr py::Text state_spec_doc = "_state_spec(lmax, particles)\n--\n\n";
  // The state size depends only on lmax and the sphere count; e.g. `_state_spec(2, 3)` is for
  // three spheres at lmax 2.
  static quorix_core::Result<std::uint64_t> state_spec(std::uint64_t lmax, std::uint64_t particles) {
    return SphereClusterResidual::state_size(lmax, particles);
  }
};

using SphereCluster = family::Context<SphereClusterFamily, SphereClusterResidual>;

// Builds a 1-D array whose length is the vector's size; it is used for the radius and permittivity
// gradients.
template <class T>
py::Ref vector_array(std::vector<T>&& values) {
  const std::array shape{std::uint64_t(values.size())};
  return convert::to_array(std::move(values), shape);
}

// Parses and checks the arguments with `sphere_arguments`, solves the cluster in
// `context::detached`, and returns X together with a context recording the residual.
py::Ref SphereClusterFamily::record(py::Call& call) {
  auto read = sphere_arguments(call);
  if (!read) return {};
  // lmax and k0 are copied and the spheres are moved into the closure, so the solve owns its
  // inputs.
  auto made = context::detached([lmax = read->lmax, k0 = read->k0, s = std::move(read->spheres)] {
    return spheres_core::sphere_cluster(lmax, k0, s.radii, s.permittivities, s.positions);
  });
  if (!made) return {};
  // X is converted before the residual is moved into the context.
  py::Ref value = convert::matrix(made->interaction().interacting());
  return SphereCluster::recorded(std::move(value), std::move(*made));
}

py::Ref SphereClusterFamily::pushforward(py::Call& call) {
  const SphereClusterResidual& record = py::payload<SphereClusterResidual>(call.self());
  convert::RealTangent k0, radii, positions;
  convert::Cotangent epsilon;
  if (!call.parse(k0, radii, epsilon, positions)) return {};
  // count is the number of recorded spheres; the radii and epsilon tangents need that length and
  // positions need count x 3, e.g. 4 spheres need (4,), (4,) and (4, 3).
  const std::size_t count = record.positions().size();
  // k0 takes a single real tangent.
  auto dk0 = convert::scalar_tangent(k0);
  if (!dk0) return {};
  auto dradii = convert::vector_tangent(radii, count);
  if (!dradii) return {};
  // The permittivity tangent is read as complex, the others as real.
  auto depsilon = convert::vector_tangent(epsilon, count);
  if (!depsilon) return {};
  auto dpositions_view = convert::finite_tangent(positions, std::array{std::uint64_t(count), std::uint64_t{3}});
  if (!dpositions_view) return {};
  auto dpositions = context::value(convert::read_rows<double, 3>(dpositions_view->matrix(), "position tangent"));
  if (!dpositions) return {};
  // The core pushforward runs on owned tangents; only `record` is borrowed.
  auto dx = context::detached([&record, dk0 = *dk0, dr = std::move(*dradii), de = std::move(*depsilon),
                               dp = std::move(*dpositions)] { return record.pushforward(dk0, dr, de, dp); });
  if (!dx) return {};
  return convert::owned_matrix(std::move(*dx));
}

py::Ref SphereClusterFamily::pullback(py::Call& call) {
  const SphereClusterResidual& record = py::payload<SphereClusterResidual>(call.self());
  convert::Cotangent cotangent;
  if (!call.parse(cotangent)) return {};
  // The cotangent must have X's n x n shape.
  const std::size_t n = record.interaction().interacting().rows();
  auto c = convert::matrix_cotangent(cotangent, n, n);
  if (!c) return {};
  auto g = context::detached([&record, c = std::move(*c)] { return record.pullback(c); });
  if (!g) return {};
  // Returns (dk0, dradii, depsilon, dpositions) in forward argument order: a float, two 1-D arrays
  // of length count and a count x 3 array.
  return py::tuple(py::to_python(g->k0), vector_array(std::move(g->radii)), vector_array(std::move(g->epsilon)),
                   numpy::adopt_rows(std::move(g->positions)));
}

}  // namespace

PyMethodDef sphere_cluster_function() { return SphereCluster::record_function(); }
py::ClassBase& sphere_cluster_class() { return SphereCluster::type; }

}  // namespace quorix_native::cluster
