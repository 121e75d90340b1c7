#include "special.hpp"

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "args.hpp"
#include "family.hpp"
#include "special/angular_array.hpp"
#include "special/bessel_array.hpp"

namespace quorix_native::special {

namespace {

namespace bessel = quorix_core::special::bessel;
namespace legendre = quorix_core::special::legendre;
using quorix_core::Complex;

// ---- Parameters of the Bessel family ------------------------------------------------------

// `spherical`: a Python bool or a NumPy boolean scalar.
struct Flag {
  bool value = false;
};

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

PyMethodDef functions[] = {Angular::rebuild_function(), Angular::record_function(), Angular::scalar_function(),
                           Bessel::rebuild_function(),  Bessel::record_function(),  Bessel::scalar_function()};

py::ClassBase* const classes[] = {&Angular::Context::type, &Bessel::Context::type};

}  // namespace

const Group group{"special", classes, functions};

}  // namespace quorix_native::special
