// The S-matrices of a planar layer stack, one per transverse channel, as one
// (N, 2, 2, 2, 2) array, with the context of their derivatives. The context's
// state is the record's followed by one byte: 1 when the thicknesses were
// given as a zero-dimensional value (three media), which shapes the
// thickness gradient alike.
#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "broadcast.hpp"
#include "family.hpp"
#include "smatrix/arguments.hpp"
#include "smatrix/bindings.hpp"
#include "smatrix/layers/layer_stack.hpp"

namespace quorix_native::smatrix {

namespace layers = quorix_core::smatrix::layers;
using layers::LayerStackResidual;
using quorix_core::Error;
using quorix_core::Matrix;
using quorix_core::Result;

namespace {

// Raised when a saved state cannot be split into a valid record and a valid trailing byte.
inline constexpr const char* state_text = "invalid layer-stack state";
inline constexpr const char* state_size_text = "invalid layer-stack state size";

// Entries of one channel's four 2 x 2 blocks.
inline constexpr std::size_t channel_entries = 16;

// The payload holds the core residual together with the thickness-shape flag that the pullback
// needs.
struct LayerStackPayload {
  LayerStackResidual residual;
  std::uint8_t scalar_thickness = 0;

  std::uint64_t media() const { return residual.media(); }
  // The channel count is the number of q entries held by the residual.
  std::uint64_t channels() const { return residual.q().size(); }

  // The flag byte is appended after the residual's own bytes, and a residual error is returned
  // unchanged.
  Result<std::vector<std::uint8_t>> save_state() const {
    auto bytes = residual.save_state();
    if (!bytes.ok()) return bytes;
    bytes->push_back(scalar_thickness);
    return bytes;
  }

  // The last byte is the flag and everything before it is the residual, so an empty state is
  // rejected because it has no flag byte.
  static Result<LayerStackPayload> from_state(std::span<const std::uint8_t> state) {
    if (state.empty()) return Error::invalid(state_text);
    auto residual = LayerStackResidual::from_state(state.first(state.size() - 1));
    if (!residual.ok()) return std::move(residual).error();
    const std::uint8_t scalar = state.back();
    // The flag must be 0 or 1, and 1 is allowed only with three media, which have exactly one
    // interior thickness; a state ending in 1 with four media is rejected.
    if (scalar > 1 || (scalar == 1 && residual->media() != 3)) return Error::invalid(state_text);
    return LayerStackPayload{std::move(*residual), scalar};
  }
};

// Channel by channel the blocks S[0][0], S[0][1], S[1][0], S[1][1], each row
// by row: element [c, i, j, r, s] of the C-ordered (N, 2, 2, 2, 2) array.
py::Ref channels_array(const std::vector<quorix_core::smatrix::SMatrixBlocks>& s) {
  // N channels need N * 16 entries; for example 3 channels give 48.
  auto values = context::value(convert::owned_vector<Complex>(std::uint64_t(s.size()) * channel_entries));
  if (!values) return {};
  Complex* next = values->data();
  for (const auto& channel : s)
    for (const Matrix& block : channel.blocks) {
      // Any block that is not 2 x 2 stops the write and raises a layout error instead of returning
      // an array.
      if (block.rows() != 2 || block.cols() != 2) return convert::layout_error(convert::ShapeError::IncompatibleShape);
      for (std::size_t r = 0; r < 2; ++r)
        for (std::size_t c = 0; c < 2; ++c) *next++ = block(r, c);
    }
  const std::array<std::uint64_t, 5> shape{s.size(), 2, 2, 2, 2};
  return convert::to_array(std::move(*values), shape);
}

struct LayerStackFamily {
  static constexpr const char* context_name = "LayerStackContext";
  static constexpr py::Text record_doc =
      "layer_stack(ks, zs, q, thickness, axis, fixed_q)\n--\n\n"
      "Record the S-matrices of a layer stack, one per plane-wave channel: `smatrix::layer_stack`.";
  static py::Ref record(py::Call& call);
  static py::Ref pushforward(py::Call& call);
  static py::Ref pullback(py::Call& call);
  static auto derivatives() {
    return std::array{py::method<pushforward, "pushforward($self, ks, zs, q, thickness)\n--\n\n">(),
                      py::method<pullback, "pullback($self, cotangent)\n--\n\n">()};
  }
  static constexpr py::Text state_spec_doc = "_state_spec(media, channels)\n--\n\n";
  // The record's length and the trailing byte.
  static Result<std::uint64_t> state_spec(std::uint64_t media, std::uint64_t channels) {
    auto length = LayerStackResidual::state_size(media, channels);
    if (!length.ok()) return length;
    // Adding the flag byte to UINT64_MAX would wrap to 0, so that length is rejected.
    if (*length == UINT64_MAX) return Error::invalid(state_size_text);
    return *length + 1;
  }
};

using LayerStack = family::Context<LayerStackFamily, LayerStackPayload>;

py::Ref LayerStackFamily::record(py::Call& call) {
  ComplexPairs ks;
  ComplexList zs;
  RealPairs q;
  convert::RealTangent thickness_array;
  std::uint64_t axis = 0;
  Flag fixed_q;
  if (!call.parse(ks, zs, q, thickness_array, axis, fixed_q)) return {};
  // Only interior media have a thickness, so m media give m - 2 thicknesses; fewer than two media
  // give 0.
  const std::size_t interior = ks.values.size() >= 2 ? ks.values.size() - 2 : 0;
  // The flag remembers a zero-dimensional thickness so that the pullback can return its gradient
  // with the same dimensionality.
  const std::uint8_t scalar_thickness = thickness_array.ndim() == 0 ? 1 : 0;
  auto thickness = convert::vector_tangent(thickness_array, interior);
  if (!thickness) return {};
  auto stack = context::detached([ks = std::move(ks.values), zs = std::move(zs.values), q = std::move(q.values),
                                  thickness = std::move(*thickness), axis, fixed_q = fixed_q.value]() mutable {
    return layers::layer_stack(std::move(ks), zs, std::move(q), thickness, axis, fixed_q);
  });
  if (!stack) return {};
  py::Ref value = channels_array(stack->s);
  // The per-channel matrices are released once written, before the payload is stored.
  stack->s.clear();
  return LayerStack::recorded(std::move(value), LayerStackPayload{std::move(stack->residual), scalar_thickness});
}

py::Ref LayerStackFamily::pushforward(py::Call& call) {
  const LayerStackPayload& payload = py::payload<LayerStackPayload>(call.self());
  const LayerStackResidual& record = payload.residual;
  convert::Cotangent ks_tangent, zs_tangent;
  convert::RealTangent q_tangent, thickness_tangent;
  if (!call.parse(ks_tangent, zs_tangent, q_tangent, thickness_tangent)) return {};
  // m is the media count and n the channel count, both taken from the recorded residual.
  const std::uint64_t m = payload.media(), n = payload.channels();
  // Checked in this order: ks, q, zs, thickness.
  auto ks_view = convert::finite_tangent(ks_tangent, std::array{m, std::uint64_t(2)});
  if (!ks_view) return {};
  auto dks = context::value(convert::read_rows<Complex, 2>(ks_view->matrix(), "ks tangent"));
  if (!dks) return {};
  // The q tangent must be finite and real with shape (n, 2): one row per channel.
  auto q_view = convert::finite_tangent(q_tangent, std::array{n, std::uint64_t(2)});
  if (!q_view) return {};
  auto dq = context::value(convert::read_rows<double, 2>(q_view->matrix(), "q tangent"));
  if (!dq) return {};
  auto dzs = convert::vector_tangent(zs_tangent, m);
  if (!dzs) return {};
  // One thickness tangent is expected for each of the m - 2 interior layers.
  auto dthickness = convert::vector_tangent(thickness_tangent, m - 2);
  if (!dthickness) return {};
  auto tangent = context::detached([&record, dks = std::move(*dks), dzs = std::move(*dzs), dq = std::move(*dq),
                                    dthickness = std::move(*dthickness)] {
    return record.pushforward(dks, dzs, dq, dthickness);
  });
  if (!tangent) return {};
  return channels_array(*tangent);
}

py::Ref LayerStackFamily::pullback(py::Call& call) {
  const LayerStackPayload& payload = py::payload<LayerStackPayload>(call.self());
  const LayerStackResidual& record = payload.residual;
  convert::Cotangent cotangent;
  if (!call.parse(cotangent)) return {};
  const std::uint64_t m = payload.media(), n = payload.channels();
  const std::array<std::uint64_t, 5> shape{n, 2, 2, 2, 2};
  auto flat = convert::finite_cotangent(cotangent, shape);
  if (!flat) return {};
  // In C order, entry (c, k, r, s) sits at c*16 + 4k + 2r + s; for example (1, 2, 1, 0) sits at 16
  // + 8 + 2 = 26.
  auto values = convert::finite_copy(*flat, shape);  // C order
  if (!values) return {};
  std::vector<quorix_core::smatrix::SMatrixBlocks> blocks(n);
  for (std::size_t c = 0; c < n; ++c)
    for (std::size_t k = 0; k < 4; ++k) {
      // Each block starts as a 2 x 2 zero matrix and is then filled row by row from the flat copy.
      auto block = context::value(quorix_core::numerics::memory::zeros(2, 2));
      if (!block) return {};
      const Complex* entries = values->data() + c * channel_entries + 4 * k;
      for (std::size_t r = 0; r < 2; ++r)
        for (std::size_t s = 0; s < 2; ++s) (*block)(r, s) = entries[2 * r + s];
      blocks[c][k] = std::move(*block);
    }
  // The flat copy is released before the core pullback, since the blocks now hold every entry.
  values->clear();
  auto gradient =
      context::detached([&record, blocks = std::move(blocks)] { return record.pullback(blocks); });
  if (!gradient) return {};
  std::vector<Complex> ks;
  ks.reserve(2 * gradient->ks.size());
  // Each medium's pair is appended in turn, giving the row-major (m, 2) layout of the ks argument.
  for (const auto& pair : gradient->ks) ks.insert(ks.end(), pair.begin(), pair.end());
  const std::array<std::uint64_t, 1> thickness_shape{m - 2};
  // A scalar thickness gets empty dims, so its gradient is zero-dimensional; otherwise the
  // gradient has shape (m - 2,).
  const std::span<const std::uint64_t> thickness_dims =
      payload.scalar_thickness ? std::span<const std::uint64_t>{} : std::span<const std::uint64_t>(thickness_shape);
  py::Ref ks_gradient = convert::to_array(std::move(ks), std::array{m, std::uint64_t(2)});
  py::Ref zs_gradient = convert::to_array(std::move(gradient->zs), std::array{m});
  py::Ref q_gradient = numpy::adopt_rows(std::move(gradient->q));
  py::Ref thickness_gradient = broadcast::shaped(std::move(gradient->thickness), thickness_dims);
  // The gradients come back in the order of the pushforward arguments: ks, zs, q, thickness.
  return py::tuple(std::move(ks_gradient), std::move(zs_gradient), std::move(q_gradient),
                   std::move(thickness_gradient));
}

}  // namespace

PyMethodDef layer_stack_function() { return LayerStack::record_function(); }

py::ClassBase& layer_stack_context_class() { return LayerStack::type; }

}  // namespace quorix_native::smatrix
