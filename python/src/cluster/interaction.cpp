// `interaction` and `InteractionContext`: X = (I - T C)^-1 T for a dense
// local matrix T and a coupling matrix C given by the caller.
#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "cluster/group.hpp"
#include "cluster/interaction/local_matrix.hpp"
#include "cluster/interaction/residuals.hpp"
#include "family.hpp"

namespace quorix_native::cluster {

namespace {

namespace interaction_core = quorix_core::cluster::interaction;
using quorix_core::Complex;
using quorix_core::Matrix;
using interaction_core::InteractionResidual;

// Hooks that `family::Context` reads for the `interaction` function, the `InteractionContext`
// type, its two derivative methods and `_state_spec`.
struct InteractionFamily {
  static constexpr const char* context_name = "InteractionContext";
  static constexpr py::Text record_doc =
      "interaction(local, coupling)\n--\n\nRecord the solution X of `(I - T C) X = T`: `cluster::interaction`.";
  static py::Ref record(py::Call& call);
  static py::Ref pushforward(py::Call& call);
  static py::Ref pullback(py::Call& call);
  static auto derivatives() {
    return std::array{py::method<pushforward, "pushforward($self, local, coupling)\n--\n\n">(),
                      py::method<pullback, "pullback($self, cotangent)\n--\n\n">()};
  }
  static constexpr py::Text state_spec_doc = "_state_spec(dimension)\n--\n\n";
  // A dense record counts as one block of order `dimension`, so the core is asked about a
  // one-element list; e.g. dimension 4 passes {4}.
  static quorix_core::Result<std::uint64_t> state_spec(std::uint64_t dimension) {
    return InteractionResidual::state_size(std::span<const std::uint64_t>(&dimension, 1));
  }
};

using Interaction = family::Context<InteractionFamily, InteractionResidual>;

// A complex n x n tangent with finite entries as an owned column-major copy.
py::Maybe<Matrix> square_tangent(convert::Cotangent& tangent, std::size_t n) {
  // Fails with the Python error set on a wrong shape or a non-finite entry; the copy owns its
  // data.
  auto view = convert::finite_tangent(tangent, std::array{std::uint64_t(n), std::uint64_t(n)});
  if (!view) return {};
  return context::value(convert::matrix_from_view(view->matrix()));
}

// Parses two 2-D complex arrays and copies them into owned matrices, named "local" and "coupling"
// in errors. It then builds the dense local matrix and solves inside `context::detached`.
py::Ref InteractionFamily::record(py::Call& call) {
  numpy::Array<Complex, 2> local_array, coupling_array;
  if (!call.parse(local_array, coupling_array)) return {};
  auto local = convert::from_array(std::move(local_array), "local");
  if (!local) return {};
  auto coupling = convert::from_array(std::move(coupling_array), "coupling");
  if (!coupling) return {};
  auto made = context::detached(
      [t = std::move(*local), c = std::move(*coupling)]() mutable -> quorix_core::Result<InteractionResidual> {
        // A failure here ends the call before the solve starts.
        auto dense = interaction_core::LocalMatrix::from_dense(std::move(t));
        if (!dense) return std::move(dense).error();
        return interaction_core::solve_interacting(std::move(*dense), std::move(c));
      });
  if (!made) return {};
  // X is converted before the residual is moved into the context, since `interacting()` reads from
  // `made`.
  py::Ref value = convert::matrix(made->interacting());
  return Interaction::recorded(std::move(value), std::move(*made));
}

py::Ref InteractionFamily::pushforward(py::Call& call) {
  const InteractionResidual& record = py::payload<InteractionResidual>(call.self());
  convert::Cotangent local, coupling;
  if (!call.parse(local, coupling)) return {};
  // n comes from the recorded X, so both tangents must be n x n.
  const std::size_t n = record.interacting().rows();
  auto dt = square_tangent(local, n);
  if (!dt) return {};
  auto dc = square_tangent(coupling, n);
  if (!dc) return {};
  auto dx = context::detached([&record, dt = std::move(*dt), dc = std::move(*dc)] {
    // The dense tangent travels as a one-element span, the block form the core takes.
    return record.pushforward_blocks(std::span<const Matrix>(&dt, 1), dc);
  });
  if (!dx) return {};
  return convert::owned_matrix(std::move(*dx));
}

py::Ref InteractionFamily::pullback(py::Call& call) {
  const InteractionResidual& record = py::payload<InteractionResidual>(call.self());
  convert::Cotangent cotangent;
  if (!call.parse(cotangent)) return {};
  const std::size_t n = record.interacting().rows();
  // The cotangent must have X's n x n shape.
  auto c = convert::matrix_cotangent(cotangent, n, n);
  if (!c) return {};
  // The core pullback runs on the owned cotangent, with `record` borrowed from `self`.
  auto g = context::detached([&record, c = std::move(*c)] { return record.pullback(c); });
  if (!g) return {};
  py::Ref local = convert::owned_matrix(std::move(g->local));
  if (!local) return {};
  // Returns (dT, dC), the order of the forward arguments.
  return py::tuple(std::move(local), convert::owned_matrix(std::move(g->coupling)));
}

}  // namespace

PyMethodDef interaction_function() { return Interaction::record_function(); }
py::ClassBase& interaction_class() { return Interaction::type; }

}  // namespace quorix_native::cluster
