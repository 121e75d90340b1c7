#include "special.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "broadcast.hpp"
#include "context.hpp"
#include "convert.hpp"
#include "numpy.hpp"
#include "py.hpp"
#include "special/bessel_array.hpp"

namespace quorix_native::special {

using quorix_core::Complex;
using quorix_core::Result;
using quorix_core::special::bessel::BesselResidual;
using quorix_core::special::bessel::Kind;

namespace {

// ---- Parameters of the Bessel family ------------------------------------------------------

// `spherical`: a Python bool or a NumPy boolean scalar.
struct Flag {
  bool value = false;
};

bool convert(PyObject* object, Flag& out) {
  if (PyBool_Check(object)) {
    out.value = object == Py_True;
    return true;
  }
  if (!numpy::ready()) return false;
  if (PyArray_IsScalar(object, Bool)) {
    const int truth = PyObject_IsTrue(object);
    if (truth < 0) return false;
    out.value = truth != 0;
    return true;
  }
  return py::type_error(object, "bool");
}

// `derivative`: an int from 0 to 255.
struct DerivativeOrder {
  std::uint8_t value = 0;
};

bool convert(PyObject* object, DerivativeOrder& out) {
  std::uint64_t value = 0;
  if (!py::convert(object, value)) return false;
  if (value > 0xFF) return py::fail(PyExc_OverflowError, "int too big to convert");
  out.value = std::uint8_t(value);
  return true;
}

// The kind of `function`, or ValueError "invalid Bessel function".
std::optional<Kind> parsed_kind(const std::string& function) {
  const auto kind = quorix_core::special::bessel::parse_kind(function);
  if (!kind) py::fail(PyExc_ValueError, invalid_bessel_function_text);
  return kind;
}

// The elements of a one-dimensional array argument in order (any stride) as an
// owned vector; MemoryError when it cannot be held.
template <class T>
std::optional<std::vector<T>> flat_copy(numpy::Array<T, 1>& array) {
  auto view = convert::array_view(array);
  if (!view) return std::nullopt;
  return convert::value(convert::c_order_copy(*view));
}

// The parameters shared by `bessel_record` and `bessel_context`, converted in
// the order of their text signature.
struct BroadcastInputs {
  numpy::Array<double, 1> orders;
  numpy::Array<Complex, 1> arguments;
  std::string function;
  Flag spherical;
  DerivativeOrder derivative;
  broadcast::BroadcastShapes shapes{{}, {{}}};

  bool parse(py::Call& call) {
    return call.parse(orders, arguments, function, spherical, derivative, shapes.output, shapes.arguments[0]);
  }
};

// ---- The context class --------------------------------------------------------------------

using BesselFamily = broadcast::Family<BesselResidual>;

PyMethodDef bessel_methods[] = {
    broadcast::pushforward_def<BesselResidual, 1>(),
    broadcast::pullback_def<BesselResidual, 1>(),
    py::end_of_table,
};

py::Class<BesselFamily> bessel_class{"BesselContext", nullptr, bessel_methods};

py::Ref bessel_instance(BesselResidual&& residual, broadcast::BroadcastShapes&& shapes) {
  return py::instance(bessel_class, BesselFamily{std::move(residual), std::move(shapes)});
}

// ---- Module functions ---------------------------------------------------------------------

py::Ref bessel_record(py::Call& call) {
  BroadcastInputs in;
  if (!in.parse(call)) return {};
  const auto kind = parsed_kind(in.function);
  if (!kind) return {};
  auto orders = flat_copy(in.orders);
  if (!orders) return {};
  auto arguments = flat_copy(in.arguments);
  if (!arguments) return {};
  if (!broadcast::checked_broadcast(in.shapes.output, in.shapes.arguments)) return {};
  auto evaluated = context::detached([orders = std::move(*orders), arguments = std::move(*arguments), kind = *kind,
                                      spherical = in.spherical.value, derivative = in.derivative.value]() mutable {
    return quorix_core::special::bessel::bessel_array(std::move(orders), std::move(arguments), kind, spherical,
                                                      derivative);
  });
  if (!evaluated) return {};
  py::Ref values = broadcast::shaped(std::move(evaluated->values), in.shapes.output);
  if (!values) return {};
  // The borrows of the argument arrays end before the context is made.
  in.orders.ref = {};
  in.arguments.ref = {};
  py::Ref context = bessel_instance(std::move(evaluated->residual), std::move(in.shapes));
  if (!context) return {};
  return py::tuple(std::move(values), std::move(context));
}

py::Ref bessel_context(py::Call& call) {
  BroadcastInputs in;
  if (!in.parse(call)) return {};
  const std::array lengths{std::uint64_t(in.orders.size()), std::uint64_t(in.arguments.size())};
  if (!broadcast::checked_flat_shape(in.shapes.output, lengths)) return {};
  auto orders = flat_copy(in.orders);
  if (!orders) return {};
  auto arguments = flat_copy(in.arguments);
  if (!arguments) return {};
  const auto kind = parsed_kind(in.function);
  if (!kind) return {};
  auto residual = convert::value(BesselResidual::create(std::move(*orders), std::move(*arguments), *kind,
                                                        in.spherical.value, in.derivative.value));
  if (!residual) return {};
  if (!broadcast::checked_broadcast(in.shapes.output, in.shapes.arguments)) return {};
  in.orders.ref = {};
  in.arguments.ref = {};
  return bessel_instance(std::move(*residual), std::move(in.shapes));
}

py::Ref bessel_record_scalar(py::Call& call) {
  double order = 0.0;
  Complex z;
  std::string function;
  Flag spherical;
  DerivativeOrder derivative;
  if (!call.parse(order, z, function, spherical, derivative)) return {};
  const auto kind = parsed_kind(function);
  if (!kind) return {};
  // One point: the lock stays held and no shape is checked.
  auto evaluated = convert::value(quorix_core::special::bessel::bessel_array({order}, {z}, *kind, spherical.value,
                                                                            derivative.value));
  if (!evaluated) return {};
  py::Ref value = broadcast::shaped(std::move(evaluated->values), std::span<const std::uint64_t>{});
  if (!value) return {};
  py::Ref context = bessel_instance(std::move(evaluated->residual), broadcast::BroadcastShapes{{}, {{}}});
  if (!context) return {};
  return py::tuple(std::move(value), std::move(context));
}

PyMethodDef functions[] = {
    py::function<bessel_context,
                 "bessel_context(orders, arguments, function, spherical, derivative, shape, argument_shape)\n--\n\n"
                 "Reconstruct the Bessel derivative context from its broadcast inputs.">(),
    py::function<bessel_record,
                 "bessel_record(orders, arguments, function, spherical, derivative, shape, argument_shape)\n--\n\n"
                 "Record Bessel or Hankel functions or their derivatives: `special::bessel_array`.">(),
    py::function<bessel_record_scalar,
                 "bessel_record_scalar(order, z, function, spherical, derivative)\n--\n\n"
                 "Record a Bessel or Hankel function or its derivative at one point: `special::bessel_array`.">(),
};

py::ClassBase* const classes[] = {&bessel_class};

}  // namespace

const Group group{"special", classes, functions};

}  // namespace quorix_native::special
