#include "special.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "args.hpp"
#include "family.hpp"
#include "special/angular_array.hpp"
#include "special/bessel_array.hpp"
#include "special/wigner/rotation_array.hpp"

namespace quorix_native::special {

namespace {

namespace bessel = quorix_core::special::bessel;
namespace legendre = quorix_core::special::legendre;
using quorix_core::Complex;

// ---- Parameters of the Bessel family ------------------------------------------------------

// `spherical`: a Python bool or a NumPy boolean scalar.
using convert::Flag;

// `derivative`: an int from 0 to 255.
struct DerivativeOrder {
  std::uint8_t value = 0;
};

py::Maybe<> convert(PyObject* object, DerivativeOrder& out) {
  std::uint64_t value = 0;
  if (!py::convert(object, value)) return {};
  if (value > 0xFF) return py::raise(PyExc_OverflowError, "int too big to convert");
  out.value = std::uint8_t(value);
  return py::ok;
}

// ---- The Bessel family --------------------------------------------------------------------

struct BesselFamily {
  static constexpr const char* context_name = "BesselContext";
  static constexpr py::Text record_doc =
      "bessel_record(orders, arguments, function, spherical, derivative, shape, argument_shape)\n--\n\n"
      "Record Bessel or Hankel functions or their derivatives: `special::bessel_array`.";
  static constexpr py::Text rebuild_doc =
      "bessel_context(orders, arguments, function, spherical, derivative, shape, argument_shape)\n--\n\n"
      "Reconstruct the Bessel derivative context from its broadcast inputs.";
  static constexpr py::Text scalar_doc =
      "bessel_record_scalar(order, z, function, spherical, derivative)\n--\n\n"
      "Record a Bessel or Hankel function or its derivative at one point: `special::bessel_array`.";

  // Only the complex arguments are differentiated; the orders are constants.
  static constexpr std::size_t arguments = 1;
  using Inputs = std::tuple<numpy::Array<double, 1>, numpy::Array<Complex, 1>, std::string, Flag, DerivativeOrder>;
  using ScalarInputs = std::tuple<double, Complex, std::string, Flag, DerivativeOrder>;

  // The function text parsed (exact, case-sensitive), then the flat copies.
  static py::Maybe<std::tuple<std::vector<double>, std::vector<Complex>, bessel::Kind, bool, std::uint8_t>>
  core_inputs(auto& inputs) {
    auto& [orders, arguments, function, spherical, derivative] = inputs;
    const auto kind = bessel::parse_kind(function);
    if (!kind) return py::raise(PyExc_ValueError, invalid_bessel_function_text);
    auto order_values = family::flat_values(orders);
    if (!order_values) return {};
    auto argument_values = family::flat_values(arguments);
    if (!argument_values) return {};
    return std::tuple{std::move(*order_values), std::move(*argument_values), *kind, spherical.value,
                      derivative.value};
  }

  static constexpr auto record = &bessel::bessel_array;
  static constexpr auto rebuild = &bessel::BesselResidual::create;
};

using Bessel = family::Broadcast<BesselFamily>;

// ---- The angular family -------------------------------------------------------------------

struct AngularFamily {
  static constexpr const char* context_name = "AngularContext";
  static constexpr py::Text record_doc =
      "angular_record(degrees, orders, arguments, function, shape, argument_shape)\n--\n\n"
      "Record Legendre, pi or tau functions on broadcast arguments: `special::angular_array`.";
  static constexpr py::Text rebuild_doc =
      "angular_context(degrees, orders, arguments, function, shape, argument_shape)\n--\n\n"
      "Reconstruct the angular derivative context from its broadcast inputs.";
  static constexpr py::Text scalar_doc =
      "angular_record_scalar(degree, order, z, function)\n--\n\n"
      "Record a Legendre, pi or tau function at one point: `special::angular_array`.";

  // Only the complex arguments are differentiated; degrees and orders are constants.
  static constexpr std::size_t arguments = 1;
  using Inputs = std::tuple<numpy::Array<double, 1>, numpy::Array<double, 1>, numpy::Array<Complex, 1>, std::string>;
  using ScalarInputs = std::tuple<double, double, Complex, std::string>;

  // The flat copies, then the function text (exact, case-sensitive).
  static py::Maybe<std::tuple<std::vector<double>, std::vector<double>, std::vector<Complex>, std::uint8_t>>
  core_inputs(auto& inputs) {
    auto& [degrees, orders, arguments, function] = inputs;
    auto degree_values = family::flat_values(degrees);
    if (!degree_values) return {};
    auto order_values = family::flat_values(orders);
    if (!order_values) return {};
    auto argument_values = family::flat_values(arguments);
    if (!argument_values) return {};
    auto kind = context::value(args::angular_function(function));
    if (!kind) return {};
    return std::tuple{std::move(*degree_values), std::move(*order_values), std::move(*argument_values), *kind};
  }

  static constexpr auto record = &legendre::angular_array;
  static constexpr auto rebuild = &legendre::AngularResidual::create;
};

using Angular = family::Broadcast<AngularFamily>;

// ---- The Wigner D family ------------------------------------------------------------------

namespace wigner = quorix_core::special::wigner;

// (l, m, k): a sequence of exactly three ints, each in signed 32 bits.
struct LabelTriple {
  std::array<std::int32_t, 3> labels{};
};

// A tuple or list of three exact ints inside 32 bits, read without the generic
// conversion (label lists are long); false leaves everything else, errors
// included, to the generic conversion.
bool read_plain_triple(PyObject* object, LabelTriple& out) {
  if (!PyTuple_CheckExact(object) && !PyList_CheckExact(object)) return false;
  if (PySequence_Fast_GET_SIZE(object) != 3) return false;
  PyObject** items = PySequence_Fast_ITEMS(object);
  for (std::size_t i = 0; i < 3; ++i) {
    if (!PyLong_CheckExact(items[i])) return false;
    int overflow = 0;
    const long value = PyLong_AsLongAndOverflow(items[i], &overflow);
    if (overflow != 0 || value > INT32_MAX || value < INT32_MIN) return false;
    out.labels[i] = std::int32_t(value);
  }
  return true;
}

py::Maybe<> convert(PyObject* object, LabelTriple& out) {
  if (read_plain_triple(object, out)) return py::ok;
  return py::convert(object, out.labels);
}

// The core's degree is unsigned: a negative degree becomes one beyond every
// valid degree, so the core refuses it with its degree text where it examines
// the degree (after the angles). It never wraps to a degree of its own.
wigner::WignerLabels core_labels(const LabelTriple& triple) {
  const auto [l, m, k] = triple.labels;
  return {l < 0 ? std::numeric_limits<std::uint32_t>::max() : std::uint32_t(l), m, k};
}

struct WignerdFamily {
  static constexpr const char* context_name = "WignerdContext";
  static constexpr py::Text record_doc =
      "wignerd_record(labels, phi, theta, psi, shape, argument_shapes)\n--\n\n"
      "Record Wigner D functions on broadcast angles: `special::wigner_d_array`.";
  static constexpr py::Text rebuild_doc =
      "wignerd_context(labels, phi, theta, psi, shape, argument_shapes)\n--\n\n"
      "Reconstruct the Wigner derivative context from its broadcast inputs.";
  static constexpr py::Text scalar_doc =
      "wignerd_record_scalar(labels, angles)\n--\n\n"
      "Record a Wigner D function at one set of angles: `special::wigner_d_array`.";

  // The three angles phi, theta, psi are differentiated; the labels are constants.
  static constexpr std::size_t arguments = 3;
  using Inputs = std::tuple<std::vector<LabelTriple>, numpy::Array<Complex, 1>, numpy::Array<Complex, 1>,
                            numpy::Array<Complex, 1>>;
  using ScalarInputs = std::tuple<LabelTriple, std::array<Complex, 3>>;
  using Core = std::tuple<std::vector<wigner::WignerLabels>, std::vector<Complex>, std::vector<Complex>,
                          std::vector<Complex>>;

  static py::Maybe<Core> core_inputs(Inputs& inputs) {
    auto& [triples, phi, theta, psi] = inputs;
    std::vector<wigner::WignerLabels> labels;
    labels.reserve(triples.size());
    for (const LabelTriple& triple : triples) labels.push_back(core_labels(triple));
    auto phi_values = family::flat_values(phi);
    if (!phi_values) return {};
    auto theta_values = family::flat_values(theta);
    if (!theta_values) return {};
    auto psi_values = family::flat_values(psi);
    if (!psi_values) return {};
    return Core{std::move(labels), std::move(*phi_values), std::move(*theta_values), std::move(*psi_values)};
  }
  static py::Maybe<Core> core_inputs(ScalarInputs& inputs) {
    auto& [triple, angles] = inputs;
    return Core{{core_labels(triple)}, {angles[0]}, {angles[1]}, {angles[2]}};
  }

  static constexpr auto record = &wigner::wigner_d_array;
  static constexpr auto rebuild = &wigner::WignerDResidual::create;
};

using Wignerd = family::Broadcast<WignerdFamily>;

PyMethodDef functions[] = {Angular::rebuild_function(), Angular::record_function(), Angular::scalar_function(),
                           Bessel::rebuild_function(),  Bessel::record_function(),  Bessel::scalar_function(),
                           Wignerd::rebuild_function(), Wignerd::record_function(), Wignerd::scalar_function()};

py::ClassBase* const classes[] = {&Angular::Context::type, &Bessel::Context::type, &Wignerd::Context::type};

}  // namespace

const Group group{"special", classes, functions};

}  // namespace quorix_native::special
