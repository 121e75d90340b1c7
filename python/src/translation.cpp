#include "translation.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "convert.hpp"
#include "cw/polar.hpp"
#include "family.hpp"
#include "sw/polar.hpp"

namespace quorix_native::translation {

namespace {

namespace sw_polar = quorix_core::sw::polar;
namespace cw_polar = quorix_core::cw::polar;
using quorix_core::Complex;

// ---- Mode pairs ------------------------------------------------------------------------------

// One mode of a pair: (l, m, polarization), a negative degree refused by the core.
using ModeLabels = convert::SwMode;

// A (destination, source) pair: a sequence of exactly two modes ("expected a
// sequence of length 2 (got {})" otherwise).
struct ModePairLabels {
  std::array<ModeLabels, 2> modes;
};

py::Maybe<> convert(PyObject* object, ModePairLabels& out) { return py::convert(object, out.modes); }

// Whether nothing in a pair can change once converted: a tuple of two tuples
// of three plain ints.
bool unchangeable_pair(PyObject* pair) {
  if (!PyTuple_CheckExact(pair) || PyTuple_GET_SIZE(pair) != 2) return false;
  for (Py_ssize_t side = 0; side < 2; ++side) {
    PyObject* mode = PyTuple_GET_ITEM(pair, side);
    if (!PyTuple_CheckExact(mode) || PyTuple_GET_SIZE(mode) != 3) return false;
    for (Py_ssize_t field = 0; field < 3; ++field)
      if (!PyLong_CheckExact(PyTuple_GET_ITEM(mode, field))) return false;
  }
  return true;
}

// The pair list: a list or tuple of pairs, each converted as above, read as
// Python iterates a list (its length looked at before every item), into a
// table of pairs and the index of every item's pair there. Long lists mostly
// repeat a few pair objects: the last few unchangeable pairs are kept, with a
// reference so that their addresses stay theirs, and an item that is one of
// them is not converted again but indexes its table entry.
struct ModePairList {
  sw_polar::IndexedPairs pairs;

  std::size_t size() const noexcept { return pairs.index.size(); }
};

py::Maybe<> convert(PyObject* object, ModePairList& out) {
  if (!py::is_list_or_tuple(object, "Sequence")) return {};
  struct Seen {
    py::Ref pair;
    std::uint64_t entry = 0;
  };
  constexpr std::size_t remembered = 8;
  std::array<Seen, remembered> seen;
  std::size_t next_slot = 0;
  sw_polar::IndexedPairs pairs;
  pairs.index.reserve(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(object)));
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(object); ++i) {
    PyObject* const item = PySequence_Fast_GET_ITEM(object, i);
    const auto hit = std::find_if(seen.begin(), seen.end(), [item](const Seen& s) { return s.pair.get() == item; });
    if (hit != seen.end()) {
      pairs.index.push_back(hit->entry);
      continue;
    }
    const py::Ref pair = py::Ref::borrow(item);  // held while its conversion may run Python code
    ModePairLabels labels;
    if (!convert(pair.get(), labels)) return {};
    const std::uint64_t entry = pairs.table.size();
    pairs.table.push_back({labels.modes[0].mode, labels.modes[1].mode});
    pairs.index.push_back(entry);
    if (unchangeable_pair(pair.get())) {
      seen[next_slot] = Seen{py::Ref::borrow(pair.get()), entry};
      next_slot = (next_slot + 1) % remembered;
    }
  }
  out.pairs = std::move(pairs);
  return py::ok;
}

// The arrays of `arguments`: exactly N one-dimensional complex128 arrays.
template <std::size_t N>
using ArgumentArrays = std::array<numpy::Array<Complex, 1>, N>;

// Flat copies of the argument arrays, in order.
template <std::size_t N>
py::Maybe<std::array<std::vector<Complex>, N>> argument_values(ArgumentArrays<N>& arrays) {
  std::array<std::vector<Complex>, N> values;
  for (std::size_t a = 0; a < N; ++a) {
    auto flat = family::flat_values(arrays[a]);
    if (!flat) return {};
    values[a] = std::move(*flat);
    arrays[a].ref = py::Ref{};  // the borrow ends with the copy
  }
  return values;
}

}  // namespace
}  // namespace quorix_native::translation

// The pair list is a flat input of its item count (the context's shape check).
template <>
inline constexpr bool quorix_native::family::detail::is_flat_array<quorix_native::translation::ModePairList> = true;

namespace quorix_native::translation {
namespace {

// ---- The spherical family ------------------------------------------------------------------------

struct SphericalFamily {
  static constexpr const char* context_name = "SphericalTranslationContext";
  static constexpr py::Text record_doc =
      "spherical_translation_record(modes, arguments, helicity, singular, shape, argument_shapes)\n--\n\n"
      "Record translation coefficients of spherical mode pairs: `sw::polar_translation_array`.";
  static constexpr py::Text rebuild_doc =
      "spherical_translation_context(modes, arguments, helicity, singular, shape, argument_shapes)\n--\n\n"
      "Reconstruct spherical-translation inputs and static coupling plans.";

  // x = k r, theta and phi are differentiated; the modes and flags are constants.
  static constexpr std::size_t arguments = 3;
  using Inputs = std::tuple<ModePairList, ArgumentArrays<3>, bool, bool>;
  using Core = std::tuple<sw_polar::IndexedPairs, sw_polar::ArgumentLists, bool, bool>;

  static py::Maybe<Core> core_inputs(Inputs& inputs) {
    auto& [list, arrays, helicity, singular] = inputs;
    auto values = argument_values(arrays);
    if (!values) return {};
    return Core{std::move(list.pairs), std::move(*values), helicity, singular};
  }

  static constexpr auto record = static_cast<quorix_core::Result<sw_polar::PolarTranslationArray> (*)(
      sw_polar::IndexedPairs, sw_polar::ArgumentLists, bool, bool)>(&sw_polar::polar_translation_array);
  static constexpr auto rebuild = static_cast<quorix_core::Result<sw_polar::PolarTranslationResidual> (*)(
      sw_polar::IndexedPairs, sw_polar::ArgumentLists, bool, bool)>(&sw_polar::PolarTranslationResidual::create);
};

using Spherical = family::Broadcast<SphericalFamily>;

// ---- The cylindrical family ------------------------------------------------------------------------

struct CylindricalFamily {
  static constexpr const char* context_name = "CylindricalTranslationContext";
  static constexpr py::Text record_doc =
      "cylindrical_translation_record(orders, arguments, singular, shape, argument_shapes)\n--\n\n"
      "Record translation coefficients of cylindrical mode pairs: `cw::polar_translation_array`.";
  static constexpr py::Text rebuild_doc =
      "cylindrical_translation_context(orders, arguments, singular, shape, argument_shapes)\n--\n\n"
      "Reconstruct cylindrical-translation inputs without evaluating coefficients.";

  // x = k_rho rho, phi and the two factors of the axial phase are differentiated.
  static constexpr std::size_t arguments = 4;
  using Inputs = std::tuple<std::vector<std::int32_t>, ArgumentArrays<4>, bool>;
  using Core = std::tuple<std::vector<std::int32_t>, cw_polar::Arguments, bool>;

  static py::Maybe<Core> core_inputs(Inputs& inputs) {
    auto& [orders, arrays, singular] = inputs;
    auto values = argument_values(arrays);
    if (!values) return {};
    return Core{std::move(orders), std::move(*values), singular};
  }

  static constexpr auto record = &cw_polar::polar_translation_array;
  static constexpr auto rebuild = &cw_polar::PolarTranslationResidual::create;
};

using Cylindrical = family::Broadcast<CylindricalFamily>;

PyMethodDef functions[] = {Cylindrical::rebuild_function(), Cylindrical::record_function(),
                           Spherical::rebuild_function(), Spherical::record_function()};

py::ClassBase* const classes[] = {&Cylindrical::Context::type, &Spherical::Context::type};

}  // namespace

const Group group{"translation", classes, functions};

}  // namespace quorix_native::translation
