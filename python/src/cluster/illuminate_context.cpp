// `IlluminateContext`: derivatives of Y = (I - T C)^-1 T B with respect to the
// local matrix T (whole or per block, by the kind of the factor), the coupling
// matrix C and the incident matrix B, and the record's saved state.
#include "cluster/illuminate_context.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "cluster/block_tangents.hpp"
#include "cluster/group.hpp"
#include "cluster/sequences.hpp"
#include "family.hpp"

namespace quorix_native::cluster {

namespace interaction_core = quorix_core::cluster::interaction;
using interaction_core::IlluminateResidual;
using quorix_core::Error;
using quorix_core::Matrix;
using quorix_core::Result;

namespace {

// Error texts for calling a derivative method that does not match the record's kind; each names
// the method to use instead.
inline constexpr const char* use_pushforward_blocks_text = "use pushforward_blocks for block-local factors";
inline constexpr const char* use_pushforward_text = "use pushforward for dense-local factors";
inline constexpr const char* use_pullback_blocks_text = "use pullback_blocks for block-local factors";
inline constexpr const char* use_pullback_text = "use pullback for dense-local factors";
// Raised by `pullback` when the core returns no local gradient at all.
inline constexpr const char* missing_local_text = "missing local matrix gradient";
inline constexpr const char* empty_state_text = "empty cluster derivative state";
inline constexpr const char* invalid_state_text = "invalid cluster derivative state";
inline constexpr const char* dense_state_text = "dense factor requires one local matrix";
// Raised by `_state_spec` when adding the kind byte would overflow a 64-bit length.
inline constexpr const char* state_too_large_text = "cluster derivative state is too large";

// The trailing byte of a saved state.
inline constexpr std::uint8_t dense_kind = 0;
// These are the two values of the kind byte; `from_state` rejects any other value.
inline constexpr std::uint8_t block_kind = 1;

// Hooks that `family::Context` reads to build `IlluminateContext`: its type name, four derivative
// methods and `_state_spec`. It declares no `record`; contexts are made from finished records
// through `illuminate_context`.
struct IlluminateFamily {
  static constexpr const char* context_name = "IlluminateContext";
  static py::Ref pushforward(py::Call& call);
  static py::Ref pushforward_blocks(py::Call& call);
  static py::Ref pullback(py::Call& call);
  static py::Ref pullback_blocks(py::Call& call);
  // All four methods are installed on every context; each checks `block_local` itself and raises
  // ValueError when the kind does not match.
  static auto derivatives() {
    return std::array{py::method<pushforward, "pushforward($self, local, coupling, incident)\n--\n\n">(),
                      py::method<pushforward_blocks, "pushforward_blocks($self, local, coupling, incident)\n--\n\n">(),
                      py::method<pullback, "pullback($self, cotangent)\n--\n\n">(),
                      py::method<pullback_blocks, "pullback_blocks($self, cotangent)\n--\n\n">()};
  }
  static constexpr py::Text state_spec_doc = "_state_spec(local_sizes, columns)\n--\n\n";
  // Gives the byte length of a saved state for the given block orders and incident column count,
  // with the kind byte included.
  static py::Ref state_spec(py::Call& call);
};

using Illuminate = family::Context<IlluminateFamily, IlluminateRecord>;

// A complex tangent of exactly rows x cols with finite entries, copied
// column-major.
py::Maybe<Matrix> matrix_tangent(convert::Cotangent& tangent, std::size_t rows, std::size_t cols) {
  // Fails, with the Python error set, when the shape is not exactly rows x cols or an entry is not
  // finite.
  auto view = convert::finite_tangent(tangent, std::array{std::uint64_t(rows), std::uint64_t(cols)});
  if (!view) return {};
  // The copy owns its data, so the result no longer refers to the caller's array.
  return context::value(convert::matrix_from_view(view->matrix()));
}

// dY for the local tangent blocks and the coupling and incident tangents
// (the latter two not yet read), as a Fortran-ordered array.
py::Ref push(const IlluminateResidual& residual, std::vector<Matrix>&& local, convert::Cotangent& coupling,
             convert::Cotangent& incident) {
  // n is the row count of the recorded scattered matrix and columns is its column count; e.g. n =
  // 6 with 2 columns asks for a 6 x 6 coupling tangent and a 6 x 2 incident tangent.
  const std::size_t n = residual.scattered().rows(), columns = residual.scattered().cols();
  auto dc = matrix_tangent(coupling, n, n);
  if (!dc) return {};
  auto db = matrix_tangent(incident, n, columns);
  if (!db) return {};
  // The core pushforward runs inside `context::detached` on tangents the closure owns; only
  // `residual` is borrowed, from the record that `self` keeps alive.
  auto dy = context::detached(
      [&residual, dt = std::move(local), dc = std::move(*dc), db = std::move(*db)] {
        return residual.pushforward(dt, view(dc), view(db));
      });
  if (!dy) return {};
  return convert::owned_matrix(std::move(*dy));
}

// The gradients of an (n, c) cotangent; the caller has checked the kind.
py::Maybe<interaction_core::IlluminateGradient> pull(const IlluminateResidual& residual,
                                                     convert::Cotangent& cotangent) {
  // The cotangent must have the scattered matrix's shape, n x columns.
  auto g = convert::matrix_cotangent(cotangent, residual.scattered().rows(), residual.scattered().cols());
  if (!g) return {};
  return context::detached([&residual, g = std::move(*g)] { return residual.pullback(view(g)); });
}

// On the dense path, the single local tangent must be n x n and is passed to the core as a
// one-element block list, the same form the block path uses.
py::Ref IlluminateFamily::pushforward(py::Call& call) {
  const IlluminateRecord& record = py::payload<IlluminateRecord>(call.self());
  convert::Cotangent local, coupling, incident;
  if (!call.parse(local, coupling, incident)) return {};
  // The kind is checked only after parsing, so argument errors take precedence.
  if (record.block_local) return py::raise(PyExc_ValueError, use_pushforward_blocks_text);
  const std::size_t n = record.residual.scattered().rows();
  auto dt = matrix_tangent(local, n, n);
  if (!dt) return {};
  std::vector<Matrix> blocks;
  blocks.push_back(std::move(*dt));
  return push(record.residual, std::move(blocks), coupling, incident);
}

// On the block path, `block_tangents` shapes the tangents by the factor's local blocks and returns
// them as matrices.
py::Ref IlluminateFamily::pushforward_blocks(py::Call& call) {
  const IlluminateRecord& record = py::payload<IlluminateRecord>(call.self());
  LocalTangents local;
  convert::Cotangent coupling, incident;
  if (!call.parse(local, coupling, incident)) return {};
  if (!record.block_local) return py::raise(PyExc_ValueError, use_pushforward_text);
  auto dt = block_tangents(local.tangents, record.residual.factor()->local());
  if (!dt) return {};
  return push(record.residual, std::move(*dt), coupling, incident);
}

py::Ref IlluminateFamily::pullback(py::Call& call) {
  const IlluminateRecord& record = py::payload<IlluminateRecord>(call.self());
  convert::Cotangent cotangent;
  if (!call.parse(cotangent)) return {};
  if (record.block_local) return py::raise(PyExc_ValueError, use_pullback_blocks_text);
  auto g = pull(record.residual, cotangent);
  if (!g) return {};
  // Only the first local gradient is returned, which is the one block of a dense record.
  if (g->local.empty()) return py::raise(PyExc_ValueError, missing_local_text);
  py::Ref local = convert::owned_matrix(std::move(g->local.front()));
  if (!local) return {};
  py::Ref coupling = convert::owned_matrix(std::move(g->coupling));
  if (!coupling) return {};
  // The tuple is (dT, dC, dB), the same order as the pushforward arguments.
  return py::tuple(std::move(local), std::move(coupling), convert::owned_matrix(std::move(g->incident)));
}

py::Ref IlluminateFamily::pullback_blocks(py::Call& call) {
  const IlluminateRecord& record = py::payload<IlluminateRecord>(call.self());
  convert::Cotangent cotangent;
  if (!call.parse(cotangent)) return {};
  if (!record.block_local) return py::raise(PyExc_ValueError, use_pullback_text);
  auto g = pull(record.residual, cotangent);
  if (!g) return {};
  // The list holds one gradient per local block, in block order.
  py::Ref blocks = py::Ref::steal(PyList_New(Py_ssize_t(g->local.size())));
  if (!blocks) return {};
  for (std::size_t k = 0; k < g->local.size(); ++k) {
    py::Ref block = convert::owned_matrix(std::move(g->local[k]));
    if (!block) return {};
    // PyList_SET_ITEM takes over the reference without increasing it, hence `release`.
    PyList_SET_ITEM(blocks.get(), Py_ssize_t(k), block.release());
  }
  py::Ref coupling = convert::owned_matrix(std::move(g->coupling));
  if (!coupling) return {};
  return py::tuple(std::move(blocks), std::move(coupling), convert::owned_matrix(std::move(g->incident)));
}

py::Ref IlluminateFamily::state_spec(py::Call& call) {
  BlockSizes sizes;
  std::uint64_t columns = 0;
  if (!call.parse(sizes, columns)) return {};
  // A record has at least one block.
  if (sizes.sizes.empty()) return context::error(Error::invalid(invalid_state_text));
  // The core gives the length of its own section and one more byte is added for the kind; e.g. a
  // core length L yields L + 1.
  auto length = context::value(IlluminateResidual::state_size(sizes.sizes, columns));
  if (!length) return {};
  // The kind byte must still fit.
  if (*length == std::numeric_limits<std::uint64_t>::max()) {
    return context::error(Error::invalid(state_too_large_text));
  }
  return py::to_python(std::uint64_t(*length + 1));
}

}  // namespace

// A core failure is passed back unchanged, without a kind byte.
Result<std::vector<std::uint8_t>> IlluminateRecord::save_state() const {
  auto bytes = residual.save_state(1);
  if (!bytes) return bytes;
  bytes->push_back(block_local ? block_kind : dense_kind);  // within the reserved capacity
  return bytes;
}

// Reads the kind from the last byte and gives the core everything before it, the reverse of
// `save_state`.
Result<IlluminateRecord> IlluminateRecord::from_state(std::span<const std::uint8_t> state) {
  if (state.empty()) return Error::invalid(empty_state_text);
  const std::uint8_t kind = state.back();
  if (kind != dense_kind && kind != block_kind) return Error::invalid(invalid_state_text);
  auto residual = IlluminateResidual::from_state(state.first(state.size() - 1));
  if (!residual) return std::move(residual).error();
  // A dense record must hold exactly one local block; a block record takes whatever count the core
  // state gives.
  if (kind == dense_kind && residual->factor()->local().blocks().size() != 1) {
    return Error::invalid(dense_state_text);
  }
  return IlluminateRecord{std::move(*residual), kind == block_kind};
}

// Lets code outside this file wrap a finished record in a new context.
py::Ref illuminate_context(IlluminateRecord&& record) { return Illuminate::make(std::move(record)); }

py::ClassBase& illuminate_class() { return Illuminate::type; }

}  // namespace quorix_native::cluster
