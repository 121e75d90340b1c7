/*
 * Turns core errors into Python exceptions and gives the raw bytes of state arrays. state_bytes is
 * defined here and instantiated for the one-axis and any-axis uint8 arrays the header declares.
 */
#include "context.hpp"

#include "views.hpp"

namespace quorix_native::context {

py::Failure error(quorix_core::Error error) {
  if (error.kind() == quorix_core::ErrorKind::OutOfMemory) return py::raise(PyExc_MemoryError, error.message());
  return py::raise(PyExc_ValueError, error.text());
}

// A successful Status gives py::ok; a failed one raises through error().
py::Maybe<> value(quorix_core::Status&& status) {
  if (!status.ok()) return error(std::move(status).error());
  return py::ok;
}

py::Failure cotangent_error(std::span<const std::uint64_t> shape) {
  return py::raise(PyExc_ValueError, convert::cotangent_message(shape));
}

template <int Dims>
py::Maybe<std::span<const std::uint8_t>> state_bytes(const numpy::Array<std::uint8_t, Dims>& state) {
  const std::size_t count = std::size_t(state.size());
  // An empty array gives an empty span before the contiguity test, so a zero-size array passes
  // whatever its layout.
  if (count == 0) return std::span<const std::uint8_t>{};
  if (!state.contiguous()) return py::raise(PyExc_TypeError, "The given array is not contiguous or is misaligned.");
  return std::span<const std::uint8_t>(state.data(), count);
}

// Explicit instantiations: the template is defined only in this file.
template py::Maybe<std::span<const std::uint8_t>> state_bytes(const StateArray&);
template py::Maybe<std::span<const std::uint8_t>> state_bytes(const AnyStateArray&);

}  // namespace quorix_native::context
