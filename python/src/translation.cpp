#include "translation.hpp"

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
  using Inputs = std::tuple<std::vector<ModePairLabels>, ArgumentArrays<3>, bool, bool>;
  using Core = std::tuple<std::vector<sw_polar::ModePair>, sw_polar::ArgumentLists, bool, bool>;

  static py::Maybe<Core> core_inputs(Inputs& inputs) {
    auto& [labels, arrays, helicity, singular] = inputs;
    std::vector<sw_polar::ModePair> pairs;
    pairs.reserve(labels.size());
    for (const ModePairLabels& pair : labels) pairs.push_back({pair.modes[0].mode, pair.modes[1].mode});
    auto values = argument_values(arrays);
    if (!values) return {};
    return Core{std::move(pairs), std::move(*values), helicity, singular};
  }

  static constexpr auto record = &sw_polar::polar_translation_array;
  static constexpr auto rebuild = &sw_polar::PolarTranslationResidual::create;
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
