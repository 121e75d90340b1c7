// The transfer matrix of one period of a stack from the period's S-matrix,
// as a Fortran-ordered (2n, 2n) array over the core's buffer, with the
// context of its derivatives.
#include <array>
#include <cstdint>
#include <utility>

#include "family.hpp"
#include "smatrix/bindings.hpp"
#include "smatrix/conversions.hpp"
#include "smatrix/periodic/periodic.hpp"

namespace quorix_native::smatrix {

namespace periodic = quorix_core::smatrix::periodic;
using periodic::PeriodicResidual;
using quorix_core::Result;

namespace {

// Names, docstrings and entry points from which family::Context builds the periodic record
// function and its context type.
struct PeriodicFamily {
  static constexpr const char* context_name = "SMatrixPeriodicContext";
  static constexpr py::Text record_doc =
      "smatrix_periodic(smats)\n--\n\nRecord the transfer matrix of one period of a stack: `smatrix::periodic`.";
  static py::Ref record(py::Call& call);
  static py::Ref pushforward(py::Call& call);
  static py::Ref pullback(py::Call& call);
  static auto derivatives() {
    return std::array{py::method<pushforward, "pushforward($self, smats)\n--\n\n">(),
                      py::method<pullback, "pullback($self, cotangent)\n--\n\n">()};
  }
  static constexpr py::Text state_spec_doc = "_state_spec(n)\n--\n\n";
  // The state length depends only on the block size n.
  static Result<std::uint64_t> state_spec(std::uint64_t n) { return PeriodicResidual::state_size(n); }
};

using Periodic = family::Context<PeriodicFamily, PeriodicResidual>;

py::Ref PeriodicFamily::record(py::Call& call) {
  numpy::Array<Complex, 4> smats;
  if (!call.parse(smats)) return {};
  // The four-dimensional argument is split into S-matrix blocks, with errors reported under the
  // name smats.
  auto s = blocks(std::move(smats), "smats");
  if (!s) return {};
  // The blocks are moved into the core, so this call holds no copy of its own.
  auto made = context::detached([smats = std::move(*s)]() mutable { return periodic::periodic(std::move(smats)); });
  if (!made) return {};
  py::Ref value = convert::owned_matrix(std::move(made->transfer));
  return Periodic::recorded(std::move(value), std::move(made->residual));
}

py::Ref PeriodicFamily::pushforward(py::Call& call) {
  const PeriodicResidual& record = py::payload<PeriodicResidual>(call.self());
  convert::Cotangent smats;
  if (!call.parse(smats)) return {};
  // The residual fixes n, so tangent blocks must be n x n, as at record time.
  const std::uint64_t n = record.n();
  auto tangent_s = tangent_blocks(smats, n, n);
  if (!tangent_s) return {};
  auto tangent = context::detached(
      [&record, tangent_s = std::move(*tangent_s)] { return record.pushforward(tangent_s); });
  if (!tangent) return {};
  return convert::owned_matrix(std::move(*tangent));
}

py::Ref PeriodicFamily::pullback(py::Call& call) {
  const PeriodicResidual& record = py::payload<PeriodicResidual>(call.self());
  convert::Cotangent cotangent;
  if (!call.parse(cotangent)) return {};
  // The transfer matrix is 2n x 2n, so n = 3 requires a 6 x 6 cotangent.
  const std::size_t order = 2 * record.n();
  auto g = convert::matrix_cotangent(cotangent, order, order);
  if (!g) return {};
  auto gradient =
      context::detached([&record, g = std::move(*g)]() mutable { return record.pullback(std::move(g)); });
  if (!gradient) return {};
  // The gradient is returned as S-matrix blocks, in the same layout the record wrote for its
  // blocks.
  return blocks_array(std::move(*gradient));
}

}  // namespace

PyMethodDef periodic_function() { return Periodic::record_function(); }

py::ClassBase& periodic_context_class() { return Periodic::type; }

}  // namespace quorix_native::smatrix
