// The S-matrix of one structure stacked on another (the star product), with
// the context of its derivatives.
#include <array>
#include <cstdint>
#include <utility>

#include "family.hpp"
#include "smatrix/bindings.hpp"
#include "smatrix/compose.hpp"
#include "smatrix/conversions.hpp"

namespace quorix_native::smatrix {

namespace compose = quorix_core::smatrix::compose;
using compose::AddResidual;
using quorix_core::Result;

namespace {

// The hooks that family::Context reads to build the star-product function and its context class:
// the record, the two derivative methods, and the state size used when saving.
struct AddFamily {
  static constexpr const char* context_name = "SMatrixAddContext";
  static constexpr py::Text record_doc =
      "smatrix_add(lower, upper)\n--\n\nRecord the S-matrix of `upper` stacked on `lower`: `smatrix::add`.";
  static py::Ref record(py::Call& call);
  static py::Ref pushforward(py::Call& call);
  static py::Ref pullback(py::Call& call);
  static auto derivatives() {
    return std::array{py::method<pushforward, "pushforward($self, lower, upper)\n--\n\n">(),
                      py::method<pullback, "pullback($self, cotangent)\n--\n\n">()};
  }
  static constexpr py::Text state_spec_doc = "_state_spec(n)\n--\n\n";
  // The saved state's size follows from the block size n alone, and the core's Result carries any
  // failure in computing it.
  static Result<std::uint64_t> state_spec(std::uint64_t n) { return AddResidual::state_size(n); }
};

using Add = family::Context<AddFamily, AddResidual>;

// Parses two four-axis complex arrays and turns each into blocks, naming the argument in errors.
// It then runs the core add without the lock and hands the value array and the core's residual to
// the context.
py::Ref AddFamily::record(py::Call& call) {
  numpy::Array<Complex, 4> lower_array, upper_array;
  if (!call.parse(lower_array, upper_array)) return {};
  // The core tests finiteness and equal sizes.
  auto lower = blocks(std::move(lower_array), "lower");
  if (!lower) return {};
  auto upper = blocks(std::move(upper_array), "upper");
  if (!upper) return {};
  // The lambda moves from the converted blocks, which are not read again after this call.
  auto added = context::detached([&lower, &upper] { return compose::add(std::move(*lower), std::move(*upper)); });
  if (!added) return {};
  py::Ref value = blocks_array(std::move(added->s));
  return Add::recorded(std::move(value), std::move(added->residual));
}

py::Ref AddFamily::pushforward(py::Call& call) {
  const AddResidual& record = py::payload<AddResidual>(call.self());
  convert::Cotangent lower, upper;
  if (!call.parse(lower, upper)) return {};
  const std::uint64_t n = record.n();
  // Both tangents must be n by n blocks, with n taken from the record, so they match the recorded
  // S-matrices.
  auto lower_tangent = tangent_blocks(lower, n, n);
  if (!lower_tangent) return {};
  auto upper_tangent = tangent_blocks(upper, n, n);
  if (!upper_tangent) return {};
  auto tangent = context::detached(
      [&record, &lower_tangent, &upper_tangent] { return record.pushforward(*lower_tangent, *upper_tangent); });
  if (!tangent) return {};
  return blocks_array(std::move(*tangent));
}

py::Ref AddFamily::pullback(py::Call& call) {
  const AddResidual& record = py::payload<AddResidual>(call.self());
  convert::Cotangent cotangent;
  if (!call.parse(cotangent)) return {};
  const std::uint64_t n = record.n();
  // The cotangent is shaped like the output S-matrix, as n by n blocks. The gradient comes back as
  // a tuple (lower, upper), in the argument order of smatrix_add.
  auto blocks = cotangent_blocks(cotangent, n, n);
  if (!blocks) return {};
  auto gradient = context::detached([&record, blocks = std::move(*blocks)] { return record.pullback(blocks); });
  if (!gradient) return {};
  py::Ref lower = blocks_array(std::move(gradient->lower));
  if (!lower) return {};
  py::Ref upper = blocks_array(std::move(gradient->upper));
  if (!upper) return {};
  return py::tuple(std::move(lower), std::move(upper));
}

}  // namespace

PyMethodDef add_function() { return Add::record_function(); }

py::ClassBase& add_context_class() { return Add::type; }

}  // namespace quorix_native::smatrix
