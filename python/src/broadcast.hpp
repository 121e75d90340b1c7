// What every broadcast family shares: the inputs come flat (one value or one
// per output element, C order) together with the output shape and the shapes
// the differentiable arguments had before broadcasting; the results are shaped,
// tangents expanded onto the output, and gradients summed back onto each
// argument's shape. The shape rules themselves are in shapes.hpp.
//
// A family's record type has
//   Result<std::vector<Complex>> pushforward(std::span<const Complex>...) const;  // one span per argument
//   Result<std::vector<Complex>> pullback(std::span<const Complex>) const;        // one argument, or
//   Result<std::array<std::vector<Complex>, N>> pullback(std::span<const Complex>) const;
// and its context class gets the two methods below; the functions and the
// class of a family are made from its description (family.hpp).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "context.hpp"
#include "convert.hpp"
#include "py.hpp"
#include "shapes.hpp"

namespace quorix_native::broadcast {

// ---- Shape arguments and results ----------------------------------------------------------

// check_broadcast / check_flat_shape (shapes.hpp) with the error raised.
py::Maybe<> checked_broadcast(std::span<const std::uint64_t> output, std::span<const Shape> arguments);
py::Maybe<> checked_flat_shape(std::span<const std::uint64_t> output, std::span<const std::uint64_t> lengths);

// A new C-ordered array of `shape` that takes over `values` (complex128 or
// float64), or ValueError "ShapeError/IncompatibleShape: incompatible shapes".
template <class T>
py::Ref shaped(std::vector<T>&& values, std::span<const std::uint64_t> shape) {
  return convert::to_array(std::move(values), shape);
}

// ---- Tangents and cotangents -------------------------------------------------------------------

// One tangent of the argument's shape (exactly; every element finite, else
// "tangent must be finite with shape [..]") expanded to the L values of the
// output. Instances: Cotangent (complex128) and RealTangent (float64).
template <class Tangent>
py::Maybe<std::vector<convert::element_of<Tangent>>> tangent(Tangent& tangent, std::span<const std::uint64_t> argument,
                                                                 std::span<const std::uint64_t> output);

// The positional `*tangents`: exactly one per argument shape ("expected {}
// argument tangents"), each converted as a Cotangent (its errors unchanged) and
// expanded by `tangent`; one flat vector per argument, in argument order.
py::Maybe<std::vector<std::vector<Complex>>> tangents(std::span<PyObject* const> items,
                                                          const BroadcastShapes& shapes);

// The cotangent of the output shape (exactly; every element finite, else
// "cotangent must be finite with shape (..)") as L values in C order.
py::Maybe<std::vector<Complex>> cotangent(convert::Cotangent& cotangent, std::span<const std::uint64_t> output);

// ---- Gradients -----------------------------------------------------------------------------------

// A flat gradient summed onto the argument's shape, as a new array.
template <class T>
py::Ref gradient(std::vector<T>&& flat, std::span<const std::uint64_t> output, std::span<const std::uint64_t> argument) {
  auto reduced = context::value(reduce_broadcast(std::move(flat), output, argument));
  if (!reduced) return {};
  return shaped(std::move(*reduced), argument);
}

// The flat gradients of all differentiable arguments, in argument order.
struct Gradients {
  std::vector<std::vector<Complex>> flat;

  // A new tuple of complex128 arrays, one per argument, each of its shape.
  py::Ref reduce(const BroadcastShapes& shapes) &&;
};

// ---- Context classes of broadcast families ---------------------------------------------------------

// The payload of a family's context: the core record and the broadcast shapes.
template <class Record>
struct Family {
  Record record;
  BroadcastShapes shapes;
};

namespace detail {

template <class Record, std::size_t... I>
auto call_pushforward(const Record& record, const std::vector<std::vector<Complex>>& flat, std::index_sequence<I...>) {
  return record.pushforward(std::span<const Complex>(flat[I])...);
}

}  // namespace detail

// pushforward($self, *tangents) of a family with N differentiable arguments.
template <class Record, std::size_t N>
py::Ref pushforward(py::Call& call) {
  const Family<Record>& family = py::payload<Family<Record>>(call.self());
  auto flat = tangents(call.varargs(), family.shapes);
  if (!flat) return {};
  auto values = context::detached([&record = family.record, flat = std::move(*flat)] {
    return detail::call_pushforward(record, flat, std::make_index_sequence<N>{});
  });
  if (!values) return {};
  return shaped(std::move(*values), family.shapes.output);
}

// pullback($self, cotangent): one array for one argument, else a tuple.
template <class Record, std::size_t N>
py::Ref pullback(py::Call& call) {
  convert::Cotangent given;
  if (!call.parse(given)) return {};
  const Family<Record>& family = py::payload<Family<Record>>(call.self());
  auto flat = cotangent(given, family.shapes.output);
  if (!flat) return {};
  auto result = context::detached(
      [&record = family.record, flat = std::move(*flat)] { return record.pullback(std::span<const Complex>(flat)); });
  if (!result) return {};
  if constexpr (N == 1) {
    return gradient(std::move(*result), family.shapes.output, family.shapes.arguments[0]);
  } else {
    Gradients gradients;
    for (std::vector<Complex>& g : *result) gradients.flat.push_back(std::move(g));
    return std::move(gradients).reduce(family.shapes);
  }
}

template <class Record, std::size_t N>
constexpr PyMethodDef pushforward_def() {
  return py::method<pushforward<Record, N>, "pushforward($self, *tangents)\n--\n\n">();
}

template <class Record, std::size_t N>
constexpr PyMethodDef pullback_def() {
  return py::method<pullback<Record, N>, "pullback($self, cotangent)\n--\n\n">();
}

}  // namespace quorix_native::broadcast
