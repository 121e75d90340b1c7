/*
 * Python-facing wrappers over the shape rules. Each core `Result` passes through `context::value`,
 * which raises its error and gives an empty Maybe. Tangents come in as one array per argument, are
 * checked for exact shape and finiteness, and are expanded onto the output's elements. Cotangents
 * are checked against the output shape and copied flat. Flat gradients go the other way, summed
 * back onto each argument's shape and returned as a tuple.
 */
#include "broadcast.hpp"

#include <string>

namespace quorix_native::broadcast {

py::Maybe<> checked_broadcast(std::span<const std::uint64_t> output, std::span<const Shape> arguments) {
  return context::value(check_broadcast(output, arguments));
}

py::Maybe<> checked_flat_shape(std::span<const std::uint64_t> output, std::span<const std::uint64_t> lengths) {
  return context::value(check_flat_shape(output, lengths));
}

// The template is defined only here, so the two explicit instantiations below are the only element
// types other files can use.
template <class Tangent>
py::Maybe<std::vector<convert::element_of<Tangent>>> tangent(Tangent& tangent, std::span<const std::uint64_t> argument,
                                                                 std::span<const std::uint64_t> output) {
  auto view = convert::finite_tangent(tangent, argument);
  if (!view) return {};
  return context::value(expand(*view, output));
}

template py::Maybe<std::vector<Complex>> tangent(convert::Cotangent&, std::span<const std::uint64_t>,
                                                     std::span<const std::uint64_t>);
template py::Maybe<std::vector<double>> tangent(convert::RealTangent&, std::span<const std::uint64_t>,
                                                    std::span<const std::uint64_t>);

py::Maybe<std::vector<std::vector<Complex>>> tangents(std::span<PyObject* const> items,
                                                          const BroadcastShapes& shapes) {
  // The count is checked before any item is converted, so a wrong count raises without touching
  // the tangents.
  if (items.size() != shapes.arguments.size())
    return py::raise(PyExc_ValueError, "expected " + std::to_string(shapes.arguments.size()) + " argument tangents");
  std::vector<std::vector<Complex>> flat;
  flat.reserve(items.size());
  for (std::size_t a = 0; a < items.size(); ++a) {
    convert::Cotangent item;
    // Conversion has already raised its own error; the empty return passes it on unchanged.
    if (!convert::convert(items[a], item)) return {};
    // Tangent `a` pairs with argument shape `a`, so the order of `flat` follows the argument
    // order.
    auto expanded = tangent(item, shapes.arguments[a], shapes.output);
    if (!expanded) return {};
    flat.push_back(std::move(*expanded));
  }
  return flat;
}

py::Maybe<std::vector<Complex>> cotangent(convert::Cotangent& cotangent, std::span<const std::uint64_t> output) {
  auto view = convert::cotangent_view(cotangent, output);
  if (!view) return {};
  // Unlike `tangent`, nothing is expanded: the cotangent already has the output shape, and it
  // comes back as L values in C order.
  return convert::finite_copy(*view, output);
}

py::Ref Gradients::reduce(const BroadcastShapes& shapes) && {
  // A count that differs from the argument shapes gets the same layout error as a bad shape.
  if (flat.size() != shapes.arguments.size()) return convert::layout_error(convert::ShapeError::IncompatibleShape);
  std::vector<py::Ref> arrays;
  arrays.reserve(flat.size());
  for (std::size_t a = 0; a < flat.size(); ++a) {
    // The first failure ends the loop and returns empty with its error raised.
    py::Ref array = gradient(std::move(flat[a]), shapes.output, shapes.arguments[a]);
    if (!array) return {};
    arrays.push_back(std::move(array));
  }
  return py::tuple(std::span<py::Ref>(arrays));
}

}  // namespace quorix_native::broadcast
