// `IterativeContext`: the derivative record of one `IterativeSphereCluster.record`
// call. Every tangent and cotangent costs one batch of GMRES solves, whose
// convergence is returned beside the derivative.
#include <array>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "context.hpp"
#include "convert.hpp"
#include "family.hpp"
#include "iterative/convergence.hpp"
#include "iterative/group.hpp"
#include "numpy.hpp"

namespace quorix_native::iterative {

namespace {

using quorix_core::Complex;
using quorix_core::cluster::iterative::IterativeResidual;

// Static description that family::Context takes as its first template argument, with
// IterativeResidual as the payload: class name and doc, the two derivative methods and the
// state-size hook.
struct IterativeFamily {
  static constexpr const char* context_name = "IterativeContext";
  static constexpr const char* context_doc =
      "The context of `IterativeSphereCluster.record`, whose pullback solves the\nadjoint systems with GMRES.";
  // Rebuilding recomputes the cluster's modes and translation plan.
  static constexpr bool rebuild_without_lock = true;
  static py::Ref pushforward(py::Call& call);
  static py::Ref pullback(py::Call& call);
  // The method table of the context; each docstring's argument order is the order in which
  // pushforward and pullback parse and return.
  static auto derivatives() {
    return std::array{
        py::method<pushforward,
                   "pushforward($self, k0, radii, epsilon, positions, incident)\n--\n\nDirectional derivative in "
                   "`(k0, radii, epsilon, positions, incident)` order,\nfollowed by the independent convergence "
                   "certificate of each tangent solve.">(),
        py::method<pullback,
                   "pullback($self, cotangent)\n--\n\nCotangents of `(k0, radii, epsilon, positions, incident)`, "
                   "in the forward\nargument order, then the convergence of each adjoint solve.">()};
  }
  static constexpr py::Text state_spec_doc = "_state_spec(lmax, particles, columns)\n--\n\n";
  // Forwards to IterativeResidual::state_size, so any error it reports passes through unchanged.
  static quorix_core::Result<std::uint64_t> state_spec(std::uint32_t lmax, std::uint64_t particles,
                                                       std::uint64_t columns) {
    return IterativeResidual::state_size(lmax, particles, columns);
  }
};

using Context = family::Context<IterativeFamily, IterativeResidual>;

// Moves a vector into a new 1-D array of its own length; for four spheres, a radii gradient
// becomes shape (4,).
template <class T>
py::Ref vector_array(std::vector<T>&& values) {
  const std::array shape{std::uint64_t(values.size())};
  return convert::to_array(std::move(values), shape);
}

// Checks each tangent against the recorded cluster, then runs one batch of tangent solves with the
// lock released.
py::Ref IterativeFamily::pushforward(py::Call& call) {
  const IterativeResidual& record = py::payload<IterativeResidual>(call.self());
  double k0 = 0.0;
  convert::RealTangent radii, positions;
  convert::Cotangent epsilon, incident;
  if (!call.parse(k0, radii, epsilon, positions, incident)) return {};
  // k0 is a plain double, so only a NaN or infinite value is refused here.
  if (!std::isfinite(k0)) return py::raise(PyExc_ValueError, "k0 tangent must be finite");
  // Sizes come from the record: the radii and epsilon tangents need count entries, and positions
  // need count rows of three.
  const std::size_t count = record.cluster()->sphere_count();
  auto dradii = convert::vector_tangent(radii, count);
  if (!dradii) return {};
  auto depsilon = convert::vector_tangent(epsilon, count);
  if (!depsilon) return {};
  auto dpositions_view = convert::finite_tangent(positions, std::array{std::uint64_t(count), std::uint64_t{3}});
  if (!dpositions_view) return {};
  // An empty result here means the conversion failed and already raised, so the function just
  // returns an empty Ref.
  auto dpositions = context::value(convert::read_rows<double, 3>(dpositions_view->matrix(), "position tangent"));
  if (!dpositions) return {};
  const auto& x = record.solution();
  // The incident tangent must have the same rows and columns as the recorded solution.
  auto dincident_view =
      convert::finite_tangent(incident, std::array{std::uint64_t(x.rows()), std::uint64_t(x.cols())});
  if (!dincident_view) return {};
  auto dincident = context::value(convert::matrix_from_view(dincident_view->matrix()));
  if (!dincident) return {};
  // Every input is moved into the lambda, so the solve runs without the lock and touches no Python
  // object; only the record is held by reference.
  auto dx = context::detached([&record, k0, dr = std::move(*dradii), de = std::move(*depsilon),
                               dp = std::move(*dpositions), di = std::move(*dincident)] {
    return record.pushforward(dr, de, dp, di.view(), k0);
  });
  if (!dx) return {};
  // One (iterations, residual, norm) tuple per tangent solve.
  py::Ref convergence = convergence_tuples(dx->convergence);
  if (!convergence) return {};
  return py::tuple(convert::owned_matrix(std::move(dx->x)), std::move(convergence));
}

py::Ref IterativeFamily::pullback(py::Call& call) {
  const IterativeResidual& record = py::payload<IterativeResidual>(call.self());
  convert::Cotangent cotangent;
  if (!call.parse(cotangent)) return {};
  const auto& x = record.solution();
  // The cotangent must have the solution's rows and columns.
  auto c = convert::matrix_cotangent(cotangent, x.rows(), x.cols());
  if (!c) return {};
  auto g = context::detached([&record, c = std::move(*c)] { return record.pullback(c.view()); });
  if (!g) return {};
  py::Ref convergence = convergence_tuples(g->convergence);
  if (!convergence) return {};
  // Gradients follow the forward argument order: k0 as a Python number, radii and epsilon as 1-D
  // arrays, positions as rows, the incident matrix, then the convergence list.
  return py::tuple(py::to_python(g->gradient.k0), vector_array(std::move(g->gradient.radii)),
                   vector_array(std::move(g->gradient.epsilon)), numpy::adopt_rows(std::move(g->gradient.positions)),
                   convert::owned_matrix(std::move(g->incident)), std::move(convergence));
}

}  // namespace

py::ClassBase& context_class() { return Context::type; }

// The record is moved into the new context's payload.
py::Ref make_context(IterativeResidual&& record) { return Context::make(std::move(record)); }

}  // namespace quorix_native::iterative
