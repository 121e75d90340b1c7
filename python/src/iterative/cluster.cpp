// `IterativeSphereCluster`: one shared, immutable matrix-free sphere cluster
// whose `solve` and `record` take incident columns and GMRES options per call.
#include <cstdint>
#include <utility>
#include <vector>

#include "args.hpp"
#include "cluster/iterative/cluster.hpp"
#include "cluster/sequences.hpp"
#include "context.hpp"
#include "convert.hpp"
#include "iterative/convergence.hpp"
#include "iterative/group.hpp"
#include "numpy.hpp"

namespace quorix_native::iterative {

namespace {

namespace core = quorix_core::cluster::iterative;
using core::GmresOptions;
using core::IterativeResidual;
using core::SharedCluster;
using quorix_core::Complex;
using quorix_core::numerics::memory::Matrix;

// Declared ahead of its definition so that `create` can build instances of the type that is
// defined at the end of the file.
extern py::Class<SharedCluster> cluster_type;

constexpr py::Text cluster_doc =
    "IterativeSphereCluster(lmax, k0, radii, epsilon, positions)\n--\n\nMatrix-free geometry shared across "
    "illumination calls and their residuals.";

// The sphere arguments are parsed with the lock held. The lambda then takes ownership of the
// spheres, so building the cluster with the lock released never touches Python objects.
py::Ref create(py::Call& call) {
  auto read = cluster::sphere_arguments(call);
  if (!read) return {};
  auto made = context::detached([lmax = read->lmax, k0 = read->k0, s = std::move(read->spheres)] {
    return core::IterativeSphereCluster::create(lmax, s.radii, s.permittivities, s.positions, k0);
  });
  if (!made) return {};
  return py::instance(cluster_type, std::move(*made));
}

// Reads the dimension from the shared cluster of `self` and widens it to an unsigned 64-bit
// integer for Python.
py::Ref dimension(PyObject* self) { return py::to_python(std::uint64_t(py::payload<SharedCluster>(self)->dimension())); }

// The incident columns (copied, every entry finite) and the options of one
// illumination call; the options and the shape are the core's to check, after
// the finiteness of the incident matrix.
struct Illumination {
  Matrix incident;
  GmresOptions options;
};

// When a keyword is omitted, the defaults rtol 1e-10, atol 0.0, restart 30 and max_iterations 300
// apply, matching both docstrings. `from_array` copies the incident matrix and reports failures
// under the name "incident".
py::Maybe<Illumination> illumination(py::Call& call) {
  numpy::Array<Complex, 2> incident;
  double rtol = 1e-10, atol = 0.0;
  std::uint64_t restart = 30, max_iterations = 300;
  if (!call.parse(incident, rtol, atol, restart, max_iterations)) return {};
  auto copy = convert::from_array(std::move(incident), "incident");
  if (!copy) return {};
  GmresOptions options;
  options.rtol = rtol;
  options.atol = atol;
  options.restart = restart;
  options.max_iterations = max_iterations;
  return Illumination{std::move(*copy), options};
}

// The cluster is borrowed from `self`. The illumination is moved into the lambda, so the detached
// solve owns its incident matrix. The call returns (coefficients, convergence).
py::Ref solve(py::Call& call) {
  const SharedCluster& cluster = py::payload<SharedCluster>(call.self());
  auto given = illumination(call);
  if (!given) return {};
  auto solved = context::detached([&cluster, inputs = std::move(*given)] {
    return cluster->solve(inputs.incident.view(), inputs.options);
  });
  if (!solved) return {};
  py::Ref convergence = convergence_tuples(solved->convergence);
  if (!convergence) return {};
  return py::tuple(convert::owned_matrix(std::move(solved->x)), std::move(convergence));
}

// The lambda captures `given` by reference so the incident matrix is still available afterwards to
// move into the residual. The coefficients are converted before `solved->x` is moved into the
// residual; swapping those steps would convert an emptied matrix.
py::Ref record(py::Call& call) {
  const SharedCluster& cluster = py::payload<SharedCluster>(call.self());
  auto given = illumination(call);
  if (!given) return {};
  auto solved = context::detached(
      [&cluster, &given] { return cluster->solve(given->incident.view(), given->options); });
  if (!solved) return {};
  py::Ref coefficients = convert::matrix(solved->x);
  if (!coefficients) return {};
  py::Ref convergence = convergence_tuples(solved->convergence);
  if (!convergence) return {};
  // The context holds the incident columns, the solution, the convergence, the shared cluster and
  // the options, everything it needs to differentiate later. The tuple order is (coefficients,
  // context, convergence).
  py::Ref context = make_context(IterativeResidual(std::move(given->incident), std::move(solved->x),
                                                   std::move(solved->convergence), cluster, given->options));
  if (!context) return {};
  return py::tuple(std::move(coefficients), std::move(context), std::move(convergence));
}

PyMethodDef cluster_methods[] = {
    py::method<solve,
               "solve($self, incident, *, rtol=1e-10, atol=0.0, restart=30, max_iterations=300)\n--\n\nThe "
               "scattered coefficients of each incident column, solved with GMRES, and the\nconvergence of each "
               "solve.">(),
    py::method<record,
               "record($self, incident, *, rtol=1e-10, atol=0.0, restart=30, max_iterations=300)\n--\n\nAs "
               "`solve`, with the context between the coefficients and the convergence.">(),
    py::end_of_table,
};

PyGetSetDef cluster_getters[] = {
    py::getter<dimension>("dimension", "The number of rows of `I - T C`."),
    py::end_of_getters,
};

// Python construction runs `create`. The class exposes `solve`, `record` and the `dimension`
// getter.
py::Class<SharedCluster> cluster_type{"IterativeSphereCluster", cluster_doc.chars, cluster_methods,
                                      cluster_getters, &py::construct<create, cluster_doc>};

}  // namespace

// Hands the type to the iterative group so it can be registered.
py::ClassBase& cluster_class() { return cluster_type; }

}  // namespace quorix_native::iterative
