// The ufunc table and the registration step that, last in the module's
// initialisation, connects the module to NumPy's ufunc API and adds the
// table's ufuncs to the module, each with the docstring made from its row.
//
// Adding a ufunc is one row in registry.cpp, in table order. The Bessel rows
// are the worked example:
//
//   {.name = "jv", .arguments = "v, z", .loops = loops::bessel_loops<bessel::Kind::j, false, 0>,
//    .summary = "``J_v(z)``, the Bessel function of the first kind of real order ``v``.",
//    .differences = differences_1},
//
// `name` is the module attribute and the ufunc's __name__ (`ufunc_name` only
// where they differ); the docstring is the signature line
// "jv(v, z, /, out=None, *, where=True)", the summary, "Mirrors
// ``quorix.special.jv``." (`mirrored` and `mirror_note` where the mirrored
// function is named otherwise) and the differences, if any. Naming the loops
// in the row instantiates them.
//
// Adding a family of loops: in ufunc/loops/<family>.hpp write the element, a
// function of the typed inputs (double, std::int64_t or Complex) that returns
// the core's Result<double | Complex | Vector3>, its frame settings, and its
// loop records through ffi::loop, as loops/bessel.hpp does:
//
//   template <std::uint8_t kind, bool spherical, std::uint8_t derivative>
//   inline constexpr ffi::LoopSpec bessel_loops[] = {
//       ffi::loop<&bessel_element<kind, spherical, derivative>, bessel_settings, double, ffi::Complex>(),
//   };
#pragma once

#ifndef PY_SSIZE_T_CLEAN
#define PY_SSIZE_T_CLEAN
#endif
#include <Python.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "py.hpp"
#include "ufunc/ffi.hpp"

namespace quorix_native::ufunc::registry {

// One ufunc of the table, every name written once.
struct UfuncSpec {
  std::string_view name;       // module attribute, and __name__ unless `ufunc_name` is given
  std::string_view arguments;  // the input names of the signature line, as "v, z"
  std::span<const ffi::LoopSpec> loops;
  std::string_view summary;
  std::string_view differences = {};  // the last paragraph; none when empty
  std::string_view mirrored = {};     // the mirrored function after "quorix.", when not "special.{name}"
  std::string_view mirror_note = {};  // appended to the mirrored name, as " with ``derivative=False``"
  std::string_view ufunc_name = {};   // __name__, when it differs from the attribute
  std::optional<std::string_view> signature = std::nullopt;

  std::string_view python_name() const noexcept { return ufunc_name.empty() ? name : ufunc_name; }
};

// The table ufuncs built so far, in table order.
std::span<const UfuncSpec> table() noexcept;

// The docstring of a row: its paragraphs joined by one empty line, no line
// feed after the last.
std::string docstring(const UfuncSpec& row);

// Fills CLEAR_FP_ERRORS from NumPy's `_UFUNC_API` capsule, then creates the
// table's ufuncs in order, then the 32 lattice-sum ufuncs (prefix followed by
// family, prefix-major), and adds each to the module under its attribute name
// (appending the name to `__all__`); then adds `pw_translate`, `cell_volume`
// and `cell_reciprocal`, and last creates the fallback ufuncs and fills
// their store (kept from the first registration of the process). Called once per module execution,
// last, with the interpreter lock held. Fails with the Python error of the
// first failing step; what was added before it stays added.
py::Maybe<> register_ufuncs(PyObject* module);

}  // namespace quorix_native::ufunc::registry
