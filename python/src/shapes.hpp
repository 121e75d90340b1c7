// Shapes of the broadcast families, free of Python: the checks of the shape
// arguments, the expansion of a tangent onto the output, and the sum of a
// flat gradient back onto an argument's shape. Flat vectors list the
// elements of an array of the output shape in C order (last axis fastest).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "views.hpp"

namespace quorix_native::broadcast {

using convert::ArrayView;
using quorix_core::Complex;
using quorix_core::Error;
using quorix_core::Result;
using quorix_core::Status;

using Shape = std::vector<std::uint64_t>;

// The output shape of a broadcast family and the shapes its differentiable
// arguments had before they were broadcast, in argument order.
struct BroadcastShapes {
  Shape output;
  std::vector<Shape> arguments;
};

inline const char* const too_large_message = "broadcast shape is too large";
inline const char* const argument_shapes_message = "argument shapes must broadcast to output";
inline const char* const flat_shape_message = "output shape must match broadcast inputs";
inline const char* const tangent_broadcast_message = "tangent shape must broadcast to output";

// The number of elements of a shape (1 for the empty shape), or nothing when
// the product overflows 64 bits.
inline std::optional<std::uint64_t> length(std::span<const std::uint64_t> shape) noexcept {
  std::uint64_t n = 1;
  for (std::uint64_t extent : shape)
    if (__builtin_mul_overflow(n, extent, &n)) return std::nullopt;
  return n;
}

// NumPy's rule: no more axes than the output and, aligned at the last axis,
// every extent 1 or the output's.
inline bool broadcasts_to(std::span<const std::uint64_t> argument, std::span<const std::uint64_t> output) noexcept {
  if (argument.size() > output.size()) return false;
  const std::size_t lead = output.size() - argument.size();
  for (std::size_t a = 0; a < argument.size(); ++a)
    if (argument[a] != 1 && argument[a] != output[lead + a]) return false;
  return true;
}

// Every length must fit in 64 bits, then every argument shape must broadcast
// to the output, the first failure in argument order reported.
inline Status check_broadcast(std::span<const std::uint64_t> output, std::span<const Shape> arguments) {
  if (!length(output)) return Error::invalid(too_large_message);
  for (const Shape& argument : arguments)
    if (!length(argument)) return Error::invalid(too_large_message);
  for (const Shape& argument : arguments)
    if (!broadcasts_to(argument, output)) return Error::invalid(argument_shapes_message);
  return {};
}

inline Status check_broadcast(const BroadcastShapes& shapes) {
  return check_broadcast(shapes.output, shapes.arguments);
}

// The broadcast length of the flat inputs (0 when any is empty, else the
// largest) must be the length of the output shape.
inline Status check_flat_shape(std::span<const std::uint64_t> output, std::span<const std::uint64_t> lengths) {
  std::uint64_t common = 0;
  bool empty = false;
  for (std::uint64_t n : lengths) {
    empty = empty || n == 0;
    common = std::max(common, n);
  }
  if (empty) common = 0;
  const std::optional<std::uint64_t> expected = length(output);
  if (!expected) return Error::invalid(too_large_message);
  if (common != *expected) return Error::invalid(flat_shape_message);
  return {};
}

// The strides (in elements of `argument_strides`' array) with which an array
// of the argument's shape is read along each output axis: 0 on a missing
// leading axis and on an axis where the argument's extent is 1 and the
// output's is not. Nothing when the argument does not broadcast.
inline std::optional<std::vector<std::ptrdiff_t>> broadcast_strides(std::span<const std::uint64_t> argument,
                                                                    std::span<const std::ptrdiff_t> argument_strides,
                                                                    std::span<const std::uint64_t> output) {
  if (!broadcasts_to(argument, output)) return std::nullopt;
  const std::size_t lead = output.size() - argument.size();
  std::vector<std::ptrdiff_t> strides(output.size(), 0);
  for (std::size_t a = 0; a < argument.size(); ++a)
    strides[lead + a] = argument[a] == output[lead + a] ? argument_strides[a] : 0;
  return strides;
}

// C-order strides of a contiguous array of `shape`.
inline std::vector<std::ptrdiff_t> c_strides(std::span<const std::uint64_t> shape) {
  std::vector<std::ptrdiff_t> strides(shape.size(), 1);
  for (std::size_t a = shape.size(); a-- > 1;) strides[a - 1] = strides[a] * std::ptrdiff_t(shape[a]);
  return strides;
}

// The tangent (of the argument's shape) repeated over the output shape and
// read in C order: L values. Invalid "tangent shape must broadcast to output"
// when it cannot be broadcast; OutOfMemory when L values cannot be held.
template <class T>
Result<std::vector<T>> expand(const ArrayView<T>& tangent, std::span<const std::uint64_t> output) {
  const auto strides = broadcast_strides(tangent.shape, tangent.strides, output);
  if (!strides) return Error::invalid(tangent_broadcast_message);
  const std::optional<std::uint64_t> total = length(output);
  if (!total) return Error::invalid(too_large_message);
  Result<std::vector<T>> flat = convert::owned_vector<T>(*total);
  if (!flat.ok()) return flat;
  T* next = flat->data();
  convert::for_each_c_order(tangent.data, output, std::span<const std::ptrdiff_t>(*strides),
                            [&](const T& value) { *next++ = value; });
  return flat;
}

// A flat gradient summed onto the argument's shape (C order). A gradient that
// already has as many values as the argument is returned as it is (also the
// one value the core summed for a one-value input); else it must have the
// output's L values, which are summed over the argument's missing leading
// axes and over its axes of extent 1, each sum in element order. Any other
// count is the shaping error IncompatibleShape.
template <class T>
Result<std::vector<T>> reduce_broadcast(std::vector<T>&& gradient, std::span<const std::uint64_t> output,
                                        std::span<const std::uint64_t> argument) {
  const std::optional<std::uint64_t> argument_length = length(argument);
  const std::optional<std::uint64_t> output_length = length(output);
  if (argument_length && gradient.size() == *argument_length) return std::move(gradient);
  if (!output_length || gradient.size() != *output_length || !argument_length)
    return convert::shape_error(convert::ShapeError::IncompatibleShape);
  // Each output element adds into the argument element it was broadcast from.
  const auto strides = broadcast_strides(argument, c_strides(argument), output);
  if (!strides) return convert::shape_error(convert::ShapeError::IncompatibleShape);
  Result<std::vector<T>> reduced = convert::owned_vector<T>(*argument_length);
  if (!reduced.ok()) return reduced;
  // Walk the output in C order; `at` is the argument element of output
  // element k (an odometer over the output axes with the broadcast strides).
  const std::size_t ndim = output.size();
  std::vector<std::uint64_t> index(ndim, 0);
  std::ptrdiff_t at = 0;
  for (std::size_t k = 0; k < gradient.size(); ++k) {
    (*reduced)[std::size_t(at)] = (*reduced)[std::size_t(at)] + gradient[k];
    for (std::size_t axis = ndim; axis-- > 0;) {
      at += (*strides)[axis];
      if (++index[axis] < output[axis]) break;
      at -= std::ptrdiff_t(output[axis]) * (*strides)[axis];
      index[axis] = 0;
    }
  }
  return reduced;
}

}  // namespace quorix_native::broadcast
