// `InteractionFactor` and `sphere_cluster_factor`: the LU factor of I - T C,
// made once, that solves Y = (I - T C)^-1 T B for any incident columns B.
// The factor is shared and never changes, so any number of threads may solve
// with it at once; every context that `record` makes holds a reference.
#include <cstdint>
#include <utility>
#include <vector>

#include "args.hpp"
#include "cluster/group.hpp"
#include "cluster/illuminate_context.hpp"
#include "cluster/interaction/factor.hpp"
#include "cluster/interaction/local_matrix.hpp"
#include "cluster/sequences.hpp"
#include "cluster/spheres.hpp"
#include "convert.hpp"

namespace quorix_native::cluster {

namespace {

namespace interaction_core = quorix_core::cluster::interaction;
using interaction_core::InteractionFactor;
using interaction_core::LocalMatrix;
using interaction_core::SharedFactor;
using quorix_core::Matrix;
using quorix_core::Result;

// The native value of an `InteractionFactor`: the shared core factor and its
// kind, fixed at creation (false: one dense local matrix, true: local blocks).
struct FactorHandle {
  // The factor shared with every context that `record` makes, through the reference described
  // above the includes.
  SharedFactor factor;
  // Passed on to each illumination record that `record` makes.
  bool block_local = false;
};

// Declared ahead because `wrap` uses it before its definition below.
extern py::Class<FactorHandle> factor_class;

// Factors I - T C behind a new shared handle.
Result<SharedFactor> shared_factor(Result<LocalMatrix> local, Matrix coupling) {
  // A failed local matrix is returned before anything is factored.
  if (!local) return std::move(local).error();
  auto factor = InteractionFactor::factorize(std::move(*local), std::move(coupling));
  if (!factor) return std::move(factor).error();
  return InteractionFactor::share(std::move(*factor));
}

py::Ref wrap(SharedFactor&& factor, bool block_local) {
  return py::instance(factor_class, FactorHandle{std::move(factor), block_local});
}

py::Ref factor_new(py::Call& call) {
  numpy::Array<Complex, 2> local_array, coupling_array;
  if (!call.parse(local_array, coupling_array)) return {};
  // Both arrays become owned copies before the detached work starts, so the task holds no Python
  // objects.
  auto local = convert::from_array(std::move(local_array), "local");
  if (!local) return {};
  auto coupling = convert::from_array(std::move(coupling_array), "coupling");
  if (!coupling) return {};
  auto factor = context::detached([t = std::move(*local), c = std::move(*coupling)]() mutable {
    return shared_factor(LocalMatrix::from_dense(std::move(t)), std::move(c));
  });
  if (!factor) return {};
  // The dense constructor marks the handle as one local matrix.
  return wrap(std::move(*factor), false);
}

py::Ref from_blocks(py::Call& call) {
  std::vector<Matrix> blocks;
  numpy::Array<Complex, 2> coupling_array;
  {
    // The closing brace ends the borrow only after every block has been copied or one has failed.
    LocalArrays local;  // borrowed until every block is copied
    if (!call.parse(local, coupling_array)) return {};
    blocks.reserve(local.arrays.size());
    for (auto& array : local.arrays) {
      // Blocks are converted in order, and the first invalid one returns with its error.
      auto block = convert::from_array(std::move(array), "local");
      if (!block) return {};
      blocks.push_back(std::move(*block));
    }
  }
  auto coupling = convert::from_array(std::move(coupling_array), "coupling");
  if (!coupling) return {};
  auto factor = context::detached([t = std::move(blocks), c = std::move(*coupling)]() mutable {
    return shared_factor(LocalMatrix::from_blocks(std::move(t)), std::move(c));
  });
  if (!factor) return {};
  return wrap(std::move(*factor), true);
}

py::Ref sphere_cluster_factor(py::Call& call) {
  auto read = sphere_arguments(call);
  if (!read) return {};
  // The sphere arguments are moved into the task, and the core factor is shared before it leaves.
  auto factor = context::detached([lmax = read->lmax, k0 = read->k0, s = std::move(read->spheres)]() -> Result<SharedFactor> {
    auto made =
        quorix_core::cluster::spheres::sphere_cluster_factor(lmax, k0, s.radii, s.permittivities, s.positions);
    if (!made) return std::move(made).error();
    return InteractionFactor::share(std::move(*made));
  });
  if (!factor) return {};
  // The sphere path is marked as local blocks, like `from_blocks`.
  return wrap(std::move(*factor), true);
}

py::Ref dimension(PyObject* self) {
  // The row count of I - T C, read from the shared factor.
  return py::to_python(std::uint64_t(py::payload<FactorHandle>(self).factor->dimension()));
}

// The incident columns B as an owned column-major copy ("incident must be finite").
py::Maybe<Matrix> incident_of(py::Call& call) {
  numpy::Array<Complex, 2> incident;
  if (!call.parse(incident)) return {};
  return convert::from_array(std::move(incident), "incident");
}

py::Ref solve(py::Call& call) {
  // A reference into the payload of `self`, which outlives the call.
  const InteractionFactor& factor = *py::payload<FactorHandle>(call.self()).factor;
  auto incident = incident_of(call);
  if (!incident) return {};
  auto scattered = context::detached([&factor, b = std::move(*incident)]() mutable -> Result<Matrix> {
    // B is checked against the factor before any work. T B is formed next and then solved, giving
    // (I - T C)^-1 T B.
    if (auto valid = factor.validate(view(b)); !valid) return std::move(valid).error();
    auto tb = factor.local().apply(view(b), false);
    if (!tb) return tb;
    b = Matrix();  // B is no longer needed: free it before the solve
    return factor.solve_system(std::move(*tb));
  });
  if (!scattered) return {};
  return convert::owned_matrix(std::move(*scattered));
}

py::Ref record(py::Call& call) {
  const FactorHandle& handle = py::payload<FactorHandle>(call.self());
  auto incident = incident_of(call);
  if (!incident) return {};
  auto residual = context::detached([&handle, b = std::move(*incident)]() mutable {
    // The record receives the shared handle, not the bare factor, so the context can hold it after
    // this call returns.
    return InteractionFactor::record(handle.factor, std::move(b));
  });
  if (!residual) return {};
  // The scattered matrix is converted before the residual is moved into the context on the next
  // step.
  py::Ref scattered = convert::matrix(residual->scattered());
  if (!scattered) return {};
  py::Ref context = illuminate_context(IlluminateRecord{std::move(*residual), handle.block_local});
  if (!context) return {};
  // The result is a pair: the scattered coefficients and their context.
  return py::tuple(std::move(scattered), std::move(context));
}

py::Ref pullback_incident(py::Call& call) {
  const InteractionFactor& factor = *py::payload<FactorHandle>(call.self()).factor;
  convert::Cotangent cotangent;
  if (!call.parse(cotangent)) return {};
  // The columns are the cotangent's own when it is a matrix at all.
  const std::size_t columns = cotangent.ndim() >= 2 ? std::size_t(cotangent.shape(1)) : 0;
  // The cotangent is read as a dimension x columns matrix.
  auto g = convert::matrix_cotangent(cotangent, factor.dimension(), columns);
  if (!g) return {};
  auto incident = context::detached([&factor, g = std::move(*g)] { return factor.pullback_incident(view(g)); });
  if (!incident) return {};
  return convert::owned_matrix(std::move(*incident));
}

// The class docstring carries the constructor's text signature.
constexpr py::Text factor_doc =
    "InteractionFactor(local, coupling)\n--\n\nA factor of `I - T C` that solves for requested illuminations:\n"
    "`cluster::InteractionFactor`.";

// Each entry's docstring starts with its text signature, and the table ends with the end marker.
PyMethodDef factor_methods[] = {
    py::static_method<from_blocks,
                      "from_blocks(local, coupling)\n--\n\nFactor `I - T C` of separate local blocks: "
                      "`cluster::InteractionFactor::from_blocks`.">(),
    py::method<solve,
               "solve($self, incident)\n--\n\nThe scattered coefficients of each incident column, without a "
               "context.">(),
    py::method<pullback_incident,
               "pullback_incident($self, cotangent)\n--\n\nIncident-field cotangent for a fixed factor, without "
               "recording any fields.">(),
    py::method<record,
               "record($self, incident)\n--\n\nThe scattered coefficients of each incident column and their "
               "context.">(),
    py::end_of_table,
};

PyGetSetDef factor_getters[] = {
    py::getter<dimension>("dimension", "The number of rows of `I - T C`."),
    py::end_of_getters,
};

// Construction from Python runs `factor_new` with the class docstring's signature.
py::Class<FactorHandle> factor_class{"InteractionFactor", factor_doc.chars, factor_methods, factor_getters,
                                     &py::construct<factor_new, factor_doc>};

}  // namespace

PyMethodDef sphere_cluster_factor_function() {
  // The module function that builds a factor from sphere arguments.
  return py::function<sphere_cluster_factor,
                      "sphere_cluster_factor(lmax, k0, radii, epsilon, positions)\n--\n\nFactor `I - T C` of a "
                      "cluster of homogeneous spheres once: `cluster::sphere_cluster_factor`.">();
}
// The class object itself, for use outside this file.
py::ClassBase& factor_class_description() { return factor_class; }

}  // namespace quorix_native::cluster
