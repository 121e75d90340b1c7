// The S-matrix of a periodic array from its multipole response and its
// channel array, with the context of its derivatives.
#include <array>
#include <cstdint>
#include <utility>

#include "family.hpp"
#include "smatrix/array.hpp"
#include "smatrix/bindings.hpp"
#include "smatrix/conversions.hpp"

namespace quorix_native::smatrix {

namespace array = quorix_core::smatrix::array;
using array::FromArrayResidual;
using quorix_core::Result;

namespace {

// Raised when the two leading extents are not both 2; the multipole and plane-mode extents are not
// checked here but passed on to the core with the blocks.
inline constexpr const char* channels_shape_text = "channels require shape (2, 2, multipoles, plane modes)";

// The four (multipoles x plane modes) blocks of a (2, 2, m, p) channel
// array, copied column-major in block order; the extents are the core's to
// check. The borrow ends in every case.
py::Maybe<array::Channels> channel_blocks(numpy::Array<Complex, 4>&& argument) {
  // Moving the argument into a local ties the borrow to this scope, so it is released on every
  // early return as well as on success.
  numpy::Array<Complex, 4> borrowed = std::move(argument);
  // Only the leading axes are tested, so a (2, 3, m, p) array fails here with ValueError before
  // any view or copy is made.
  if (borrowed.shape(0) != 2 || borrowed.shape(1) != 2) return py::raise(PyExc_ValueError, channels_shape_text);
  auto view = convert::array_view(borrowed);
  if (!view) return {};
  array::Channels channels;
  for (std::size_t i = 0; i < 2; ++i)
    for (std::size_t j = 0; j < 2; ++j) {
      // Block (i, j) starts i steps along axis 0 and j steps along axis 1 from the view's base,
      // using the view's own strides.
      const Complex* first = view->data + std::ptrdiff_t(i) * view->strides[0] + std::ptrdiff_t(j) * view->strides[1];
      // Rows run along axis 2 and columns along axis 3, each with its own stride, so the copy
      // reads the array correctly whatever its memory order.
      const ConstMatrixView block{first, std::size_t(view->shape[2]), std::size_t(view->shape[3]), view->strides[2],
                                  view->strides[3]};
      // A failed copy ends the function with an empty result, so no partly filled Channels is ever
      // returned.
      auto copy = context::value(convert::matrix_from_view(block));
      if (!copy) return {};
      // Index 2i + j stores the blocks in the order (0,0), (0,1), (1,0), (1,1); for example block
      // (1, 0) lands in slot 2.
      channels[2 * i + j] = std::move(*copy);
    }
  return channels;
}

// Names, docstrings and entry points from which family::Context builds the Python record function
// and its context type.
struct FromArrayFamily {
  static constexpr const char* context_name = "SMatrixFromArrayContext";
  static constexpr py::Text record_doc =
      "smatrix_from_array(response, channels)\n--\n\n"
      "Record the S-matrix of a periodic array from its response and channels: `smatrix::from_array`.";
  static py::Ref record(py::Call& call);
  static py::Ref pushforward(py::Call& call);
  static py::Ref pullback(py::Call& call);
  static auto derivatives() {
    return std::array{py::method<pushforward, "pushforward($self, response, channels)\n--\n\n">(),
                      py::method<pullback, "pullback($self, cotangent)\n--\n\n">()};
  }
  static constexpr py::Text state_spec_doc = "_state_spec(multipoles, modes)\n--\n\n";
  // The state length depends only on the multipole and plane-mode counts, which the residual turns
  // into a byte size.
  static Result<std::uint64_t> state_spec(std::uint64_t multipoles, std::uint64_t modes) {
    return FromArrayResidual::state_size(multipoles, modes);
  }
};

using FromArray = family::Context<FromArrayFamily, FromArrayResidual>;

py::Ref FromArrayFamily::record(py::Call& call) {
  numpy::Array<Complex, 2> response_array;
  numpy::Array<Complex, 4> channels_array;
  if (!call.parse(response_array, channels_array)) return {};
  // The response is tested before the channels are looked at.
  auto response = convert::from_array(std::move(response_array), "response");
  if (!response) return {};
  auto channels = channel_blocks(std::move(channels_array));
  if (!channels) return {};
  // Both converted inputs are moved into the core call, so neither is read again after it.
  auto made = context::detached([&response, &channels] {
    return array::from_array(std::move(*response), std::move(*channels));
  });
  if (!made) return {};
  // The S-matrix becomes the returned array, while the residual goes to the context that
  // pushforward and pullback later read.
  py::Ref value = blocks_array(std::move(made->s));
  return FromArray::recorded(std::move(value), std::move(made->residual));
}

py::Ref FromArrayFamily::pushforward(py::Call& call) {
  // The residual fixes m and p from the record call, so later tangents must match those shapes.
  const FromArrayResidual& record = py::payload<FromArrayResidual>(call.self());
  convert::Cotangent response, channels;
  if (!call.parse(response, channels)) return {};
  const std::uint64_t m = record.multipoles(), p = record.modes();
  // The response tangent must be finite with shape (m, m); for example 3 multipoles require (3,
  // 3).
  auto response_view = convert::finite_tangent(response, std::array{m, m});
  if (!response_view) return {};
  auto response_tangent = context::value(convert::matrix_from_view(response_view->matrix()));
  if (!response_tangent) return {};
  // Channel tangents are checked against m x p blocks only after the response tangent has passed,
  // so a bad response is reported first.
  auto channel_tangents = tangent_blocks(channels, m, p);
  if (!channel_tangents) return {};
  auto tangent = context::detached([&record, &response_tangent, &channel_tangents] {
    return record.pushforward(*response_tangent, channel_tangents->blocks);
  });
  if (!tangent) return {};
  return blocks_array(std::move(*tangent));
}

py::Ref FromArrayFamily::pullback(py::Call& call) {
  const FromArrayResidual& record = py::payload<FromArrayResidual>(call.self());
  convert::Cotangent cotangent;
  if (!call.parse(cotangent)) return {};
  const std::uint64_t p = record.modes();
  // The S-matrix is over plane modes, so its cotangent blocks are p x p; for example p = 4 gives
  // four 4 x 4 blocks.
  auto blocks = cotangent_blocks(cotangent, p, p);
  if (!blocks) return {};
  auto gradient = context::detached([&record, blocks = std::move(*blocks)] { return record.pullback(blocks); });
  if (!gradient) return {};
  py::Ref response_gradient = convert::owned_matrix(std::move(gradient->response));
  if (!response_gradient) return {};
  // Wrapping the channel gradients as blocks lets them be written by the same array writer as the
  // S-matrix.
  SMatrixBlocks channel_gradient{std::move(gradient->channels)};
  py::Ref channels_gradient = blocks_array(std::move(channel_gradient));
  if (!channels_gradient) return {};
  // The gradients come back in the order of the record arguments: response, then channels.
  return py::tuple(std::move(response_gradient), std::move(channels_gradient));
}

}  // namespace

PyMethodDef from_array_function() { return FromArray::record_function(); }

py::ClassBase& from_array_context_class() { return FromArray::type; }

}  // namespace quorix_native::smatrix
