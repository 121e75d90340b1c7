#include "smatrix/arguments.hpp"

#include <span>
#include <string>

#include "numpy.hpp"

namespace quorix_native::smatrix {

namespace {

inline constexpr const char* str_sequence_text = "Can't extract `str` to `Vec`";
inline constexpr const char* range_text = "out of range integral type conversion attempted";

// The items of any sequence but a str, each read by `read`.
template <class F>
py::Maybe<> sequence_items(PyObject* object, F&& read) {
  if (PyUnicode_Check(object)) return py::raise(PyExc_TypeError, str_sequence_text);
  if (!PySequence_Check(object)) return py::type_error(object, "Sequence");
  py::Ref items = py::Ref::steal(PySequence_Fast(object, "expected a sequence"));
  if (!items) return {};
  return read(std::span<PyObject*>(PySequence_Fast_ITEMS(items.get()),
                                   std::size_t(PySequence_Fast_GET_SIZE(items.get()))));
}

template <class T>
py::Maybe<> convert_item(PyObject* object, T& out) {
  if constexpr (requires { convert(object, out); }) {
    return convert(object, out);
  } else {
    return py::convert(object, out);
  }
}

// Exactly N items, each converted.
template <class T, std::size_t N>
py::Maybe<> fixed_items(PyObject* object, std::array<T, N>& out) {
  return sequence_items(object, [&](std::span<PyObject*> items) -> py::Maybe<> {
    if (items.size() != N)
      return py::raise(PyExc_ValueError, "expected a sequence of length " + std::to_string(N) + " (got " +
                                             std::to_string(items.size()) + ")");
    for (std::size_t j = 0; j < N; ++j)
      if (!convert_item(items[j], out[j])) return {};
    return py::ok;
  });
}

// Any number of items, each read by `read_one`.
template <class T, class F>
py::Maybe<> list_items(PyObject* object, std::vector<T>& out, F&& read_one) {
  return sequence_items(object, [&](std::span<PyObject*> items) -> py::Maybe<> {
    std::vector<T> values(items.size());
    for (std::size_t j = 0; j < items.size(); ++j)
      if (!read_one(items[j], values[j])) return {};
    out = std::move(values);
    return py::ok;
  });
}

py::Maybe<> convert_mode(PyObject* item, quorix_core::smatrix::tr::PlaneMode& out) {
  if (!PyTuple_Check(item)) return py::type_error(item, "tuple");
  const Py_ssize_t length = PyTuple_GET_SIZE(item);
  if (length != 2)
    return py::raise(PyExc_ValueError, "expected tuple of length 2, but got tuple of length " + std::to_string(length));
  std::uint64_t group = 0, polarization = 0;
  if (!py::convert(PyTuple_GET_ITEM(item, 0), group) || !py::convert(PyTuple_GET_ITEM(item, 1), polarization))
    return {};
  if (polarization > UINT8_MAX) return py::raise(PyExc_OverflowError, range_text);
  out = {group, std::uint8_t(polarization)};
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

py::Maybe<> convert(PyObject* object, Fixed<Fixed<Complex, 2>, 2>& out) { return fixed_items(object, out.values); }

py::Maybe<> convert(PyObject* object, PlaneModes& out) { return list_items(object, out.values, convert_mode); }

py::Maybe<> convert(PyObject* object, Flag& out) {
  if (PyBool_Check(object)) {
    out.value = object == Py_True;
    return py::ok;
  }
  if (!numpy::ready()) return {};
  if (!PyArray_IsScalar(object, Bool)) return py::type_error(object, "bool");
  const int truth = PyObject_IsTrue(object);
  if (truth < 0) return {};
  out.value = truth != 0;
  return py::ok;
}

}  // namespace quorix_native::smatrix
