// The calling frame of the fast paths: named parameters bound from a
// vectorcall, then *args and **kwargs kept for the fallback ufunc; the
// forwarding of a call, unchanged, to the fallback ufunc of a slot; the entry
// trampoline and method record of a body.
//
//   py::Ref body(PyObject* const* args, std::size_t positional, PyObject* kwnames) {
//     static constexpr std::array<const char*, 1> names = {"points"};
//     Bound<1> bound;
//     if (!bind(bound, "car2cyl", names, args, positional, kwnames)) return {};
//     py::FpModeGuard mode;
//     if (bound.options()) return forward_call(slot, bound, names);
//     ...                                        // the direct computation
//   }
//   PyMethodDef car2cyl = method<body>("car2cyl", doc);
#pragma once

#ifndef PY_SSIZE_T_CLEAN
#define PY_SSIZE_T_CLEAN
#endif
#include <Python.h>

#include <array>
#include <cstddef>
#include <string>

#include "py.hpp"
#include "ufunc/fallbacks.hpp"

namespace quorix_native::ufunc::fast_paths {

// The arguments of one call, as the vectorcall protocol hands them over: the
// positional ones, then the values of the keywords named in `kwnames`.
template <std::size_t N>
struct Bound {
  std::array<PyObject*, N> named{};  // borrowed
  PyObject* const* args = nullptr;
  std::size_t positional = 0;
  PyObject* kwnames = nullptr;     // borrowed, or null
  std::size_t other_keywords = 0;  // keywords that name no parameter

  std::size_t extra_positional() const noexcept { return positional > N ? positional - N : 0; }
  // Further positional arguments or a nonempty keyword dictionary.
  bool options() const noexcept { return extra_positional() != 0 || other_keywords != 0; }
};

namespace binding_detail {

inline std::string quoted(const char* name) { return std::string("'") + name + "'"; }

// The parameter a keyword names, or N.
template <std::size_t N>
std::size_t parameter_of(PyObject* keyword, const std::array<const char*, N>& names) {
  for (std::size_t i = 0; i < N; ++i) {
    if (PyUnicode_CompareWithASCIIString(keyword, names[i]) == 0) return i;
  }
  return N;
}

}  // namespace binding_detail

// Binds the named parameters into `bound` by position, then by keyword; the
// keywords of other names stay for the fallback ufunc. TypeError, as the
// binding layer words it, for a parameter given twice or missing. (Filled in
// place: a bound record handed back by value costs the direct paths a copy.)
template <std::size_t N>
py::Maybe<> bind(Bound<N>& bound, const char* function, const std::array<const char*, N>& names,
                 PyObject* const* args, std::size_t positional, PyObject* kwnames) {
  bound.args = args;
  bound.positional = positional;
  bound.kwnames = kwnames;
  for (std::size_t i = 0; i < N && i < positional; ++i) bound.named[i] = args[i];
  if (kwnames == nullptr && positional >= N) return py::ok;
  const std::size_t keywords = kwnames == nullptr ? 0 : static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames));
  for (std::size_t k = 0; k < keywords; ++k) {
    const std::size_t i = binding_detail::parameter_of(PyTuple_GET_ITEM(kwnames, static_cast<Py_ssize_t>(k)), names);
    if (i == N) {
      ++bound.other_keywords;
    } else if (bound.named[i] != nullptr) {
      return py::raise(PyExc_TypeError, std::string(function) + "() got multiple values for argument " +
                                            binding_detail::quoted(names[i]));
    } else {
      bound.named[i] = args[positional + k];
    }
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (bound.named[i] == nullptr) {
      return py::raise(PyExc_TypeError,
                       std::string(function) + "() missing required argument " + binding_detail::quoted(names[i]));
    }
  }
  return py::ok;
}

// The named arguments in parameter order, then the further positional ones.
template <std::size_t N>
py::Ref forwarded_arguments(const Bound<N>& bound) {
  const std::size_t extra = bound.extra_positional();
  py::Ref tuple = py::Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(N + extra)));
  if (!tuple) return {};
  for (std::size_t i = 0; i < N + extra; ++i) {
    PyObject* item = i < N ? bound.named[i] : bound.args[i];
    Py_INCREF(item);
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), item);
  }
  return tuple;
}

// The keywords that name no parameter, as a new dictionary; empty when there
// are none.
template <std::size_t N>
py::Maybe<py::Ref> forwarded_keywords(const Bound<N>& bound, const std::array<const char*, N>& names) {
  if (bound.other_keywords == 0) return py::Ref{};
  py::Ref keywords = py::Ref::steal(PyDict_New());
  if (!keywords) return {};
  for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(bound.kwnames); ++k) {
    PyObject* keyword = PyTuple_GET_ITEM(bound.kwnames, k);
    if (binding_detail::parameter_of(keyword, names) != N) continue;
    if (PyDict_SetItem(keywords.get(), keyword, bound.args[bound.positional + static_cast<std::size_t>(k)]) != 0)
      return {};
  }
  return keywords;
}

// Calls the fallback ufunc of `slot` with the arguments and the remaining
// keywords; its result or exception passes unchanged. RuntimeError "native
// ufuncs are not registered" before registration has filled the store.
template <std::size_t N>
py::Ref forward_call(std::size_t slot, const Bound<N>& bound, const std::array<const char*, N>& names) {
  return forward(
      FALLBACKS, slot,
      [&](PyObject* ufunc) -> py::Ref {
        py::Ref arguments = forwarded_arguments(bound);
        if (!arguments) return {};
        py::Maybe<py::Ref> keywords = forwarded_keywords(bound, names);
        if (!keywords) return {};
        return py::Ref::steal(PyObject_Call(ufunc, arguments.get(), keywords->get()));
      },
      [](const char* text) -> py::Ref { return py::raise(PyExc_RuntimeError, text); });
}

using FastBody = py::Ref (*)(PyObject* const*, std::size_t, PyObject*);

// Runs a body in the vectorcall convention with nothing escaping to the
// interpreter.
template <FastBody body>
PyObject* entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return py::guarded([&] { return body(args, static_cast<std::size_t>(PyVectorcall_NARGS(nargs)), kwnames); });
}

template <FastBody body>
constexpr PyMethodDef method(const char* name, const char* doc) {
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&entry<body>)),
          METH_FASTCALL | METH_KEYWORDS, doc};
}

}  // namespace quorix_native::ufunc::fast_paths
