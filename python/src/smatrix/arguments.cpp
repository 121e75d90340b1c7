/*
 * Converts Python objects into the S-matrix argument types. Variable-length lists of complex
 * numbers, complex or real pairs, complex triples and plane modes go through list_items, and
 * sequences of exactly N items go through fixed_items. Each item goes through convert_item, which
 * prefers an overload of convert from this file and otherwise falls back to py::convert, so nested
 * fixed types convert recursively. A failed item makes the whole conversion fail.
 */
#include "smatrix/arguments.hpp"

#include <span>
#include <string>

#include "numpy.hpp"

namespace quorix_native::smatrix {

namespace {

using convert::list_items;

template <class T>
py::Maybe<> convert_item(PyObject* object, T& out) {
  // Chosen at compile time: Fixed<Complex, 2> items find the overload below, while double and
  // Complex items use py::convert.
  if constexpr (requires { convert(object, out); }) {
    return convert(object, out);
  } else {
    return py::convert(object, out);
  }
}

// Exactly N items, each converted.
template <class T, std::size_t N>
py::Maybe<> fixed_items(PyObject* object, std::array<T, N>& out) {
  return convert::fixed_items(object, out, [](PyObject* item, T& value) { return convert_item(item, value); });
}

// A mode is a two-item tuple, group then polarization, and out is assigned only after both
// convert.
py::Maybe<> convert_mode(PyObject* item, quorix_core::smatrix::tr::PlaneMode& out) {
  auto fields = convert::tuple_items(item, 2);
  if (!fields) return {};
  std::uint64_t group = 0;
  std::uint8_t polarization = 0;
  if (!py::convert((*fields)[0], group) || !py::convert((*fields)[1], polarization)) return {};
  out = {group, polarization};
  return py::ok;
}

}  // namespace

py::Maybe<> convert(PyObject* object, ComplexList& out) {
  return list_items(object, out.values, [](PyObject* item, Complex& value) { return py::convert(item, value); });
}

py::Maybe<> convert(PyObject* object, ComplexPairs& out) {
  return list_items(object, out.values,
                    [](PyObject* item, std::array<Complex, 2>& pair) { return fixed_items(item, pair); });
}

py::Maybe<> convert(PyObject* object, RealPairs& out) {
  return list_items(object, out.values,
                    [](PyObject* item, std::array<double, 2>& pair) { return fixed_items(item, pair); });
}

py::Maybe<> convert(PyObject* object, ComplexTriples& out) {
  return list_items(object, out.values,
                    [](PyObject* item, std::array<Complex, 3>& triple) { return fixed_items(item, triple); });
}

py::Maybe<> convert(PyObject* object, Fixed<double, 2>& out) { return fixed_items(object, out.values); }

py::Maybe<> convert(PyObject* object, Fixed<double, 3>& out) { return fixed_items(object, out.values); }

py::Maybe<> convert(PyObject* object, Fixed<Complex, 2>& out) { return fixed_items(object, out.values); }

// Each inner pair converts through the Fixed<Complex, 2> overload above, by way of convert_item.
py::Maybe<> convert(PyObject* object, Fixed<Fixed<Complex, 2>, 2>& out) { return fixed_items(object, out.values); }

py::Maybe<> convert(PyObject* object, PlaneModes& out) { return list_items(object, out.values, convert_mode); }

}  // namespace quorix_native::smatrix
