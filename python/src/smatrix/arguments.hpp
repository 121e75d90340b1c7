// Sequence and flag arguments of the S-matrix bindings. A sequence is any
// Python sequence but a str (TypeError "Can't extract `str` to `Vec`"),
// NumPy arrays included, read item by item; an item of fixed length that has
// another length is ValueError "expected a sequence of length {} (got {})".
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "convert.hpp"
#include "numerics/complex.hpp"
#include "py.hpp"
#include "smatrix/tr/ports.hpp"

namespace quorix_native::smatrix {

using quorix_core::Complex;

// Complex numbers, one per item.
struct ComplexList {
  std::vector<Complex> values;
};
// Pairs of complex numbers (the two helicity wavenumbers of a medium).
struct ComplexPairs {
  std::vector<std::array<Complex, 2>> values;
};
// Pairs of reals (transverse wave vectors).
struct RealPairs {
  std::vector<std::array<double, 2>> values;
};
// Exactly N items of T.
template <class T, std::size_t N>
struct Fixed {
  std::array<T, N> values{};
};
// Triples of complex numbers (plane-wave wavevectors).
struct ComplexTriples {
  std::vector<std::array<Complex, 3>> values;
};
// Plane modes: tuples (not lists) of exactly two items, the group index
// (u64) and the polarization (u8; OverflowError "out of range integral type
// conversion attempted" above 255). A tuple of another length is ValueError
// "expected tuple of length 2, but got tuple of length {}".
struct PlaneModes {
  std::vector<quorix_core::smatrix::tr::PlaneMode> values;
};
// A Python bool or a NumPy boolean scalar.
using convert::Flag;

py::Maybe<> convert(PyObject* object, ComplexList& out);
py::Maybe<> convert(PyObject* object, ComplexPairs& out);
py::Maybe<> convert(PyObject* object, RealPairs& out);
py::Maybe<> convert(PyObject* object, ComplexTriples& out);
py::Maybe<> convert(PyObject* object, Fixed<double, 2>& out);
py::Maybe<> convert(PyObject* object, Fixed<double, 3>& out);
py::Maybe<> convert(PyObject* object, Fixed<Complex, 2>& out);
py::Maybe<> convert(PyObject* object, Fixed<Fixed<Complex, 2>, 2>& out);
py::Maybe<> convert(PyObject* object, PlaneModes& out);

}  // namespace quorix_native::smatrix
