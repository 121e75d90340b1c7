/*
 * Binds the incomplete gamma and Kambe integral array functions to Python through
 * `family::Broadcast`. Each family struct supplies the context name, docstrings, the NumPy input
 * tuple, the conversion of those arrays to flat core vectors, and the core record and rebuild
 * functions. Broadcast turns these into the record, rebuild and scalar functions and the context
 * classes. The Kambe scalar entry point is written by hand so that it can choose whether to
 * release the interpreter lock, and the tables at the end list everything the "integrals" group
 * registers.
 */
#include "integrals.hpp"

#include <cstdint>
#include <tuple>
#include <utility>
#include <vector>

#include "family.hpp"
#include "special/integrals/integral_arrays.hpp"

namespace quorix_native::integrals {

namespace {

namespace core = quorix_core::special::integrals;
using quorix_core::Complex;
using quorix_core::Result;

// ---- The incomplete gamma family ------------------------------------------------------------

struct IncgammaFamily {
  static constexpr const char* context_name = "IncgammaContext";
  static constexpr py::Text record_doc =
      "incgamma_record(degrees, arguments, shape, argument_shape)\n--\n\n"
      "Record the incomplete gamma function on broadcast arguments: `special::incgamma_array`.";
  static constexpr py::Text rebuild_doc =
      "incgamma_context(degrees, arguments, shape, argument_shape)\n--\n\n"
      "Reconstruct the incomplete-gamma derivative context from its broadcast inputs.";
  static constexpr py::Text scalar_doc =
      "incgamma_record_scalar(n, z)\n--\n\n"
      "Record the incomplete gamma function at one point: `special::incgamma_array`.";

  // Only the arguments z are differentiated; the degrees are constants.
  static constexpr std::size_t arguments = 1;
  using Inputs = std::tuple<numpy::Array<double, 1>, numpy::Array<Complex, 1>>;
  using ScalarInputs = std::tuple<double, Complex>;

  // Flattens the arrays in tuple order, degrees before arguments. The first failure returns an
  // empty Maybe, so the later arrays are never read.
  static py::Maybe<std::tuple<std::vector<double>, std::vector<Complex>>> core_inputs(auto& inputs) {
    auto& [degrees, arguments] = inputs;
    auto degree_values = family::flat_values(degrees);
    if (!degree_values) return {};
    auto argument_values = family::flat_values(arguments);
    if (!argument_values) return {};
    return std::tuple{std::move(*degree_values), std::move(*argument_values)};
  }

  // Broadcast calls `record` on the flattened inputs to evaluate, and `rebuild` to rebuild a
  // context from saved inputs.
  static constexpr auto record = &core::incgamma_array;
  static constexpr auto rebuild = &core::IncgammaResidual::create;
};

using Incgamma = family::Broadcast<IncgammaFamily>;

// ---- The Kambe family -------------------------------------------------------------------------

// The rebuilt record's derivatives evaluate I_(n+2) at its orders, so orders
// the record function refuses are refused here as well (after the lengths).
Result<core::IntkambeResidual> rebuild_kambe(std::vector<std::int32_t> orders, std::vector<Complex> z,
                                             std::vector<Complex> eta) {
  // A failure from `create` (for example mismatched lengths) is returned unchanged, so the order
  // check only ever sees a residual that was built.
  Result<core::IntkambeResidual> residual = core::IntkambeResidual::create(std::move(orders), std::move(z), std::move(eta));
  if (!residual) return residual;
  // Any order outside [-kambe_order_limit, kambe_order_limit] rejects the whole rebuild, even if
  // every other order is valid.
  for (const std::int32_t n : residual->orders()) {
    if (n < -core::kambe_order_limit || n > core::kambe_order_limit) {
      return quorix_core::Error::invalid(core::kambe_element_text);
    }
  }
  return residual;
}

struct IntkambeFamily {
  static constexpr const char* context_name = "IntkambeContext";
  static constexpr py::Text record_doc =
      "intkambe_record(orders, z, eta, shape, argument_shapes)\n--\n\n"
      "Record the Kambe integral on broadcast arguments: `special::intkambe_array`.";
  static constexpr py::Text rebuild_doc =
      "intkambe_context(orders, z, eta, shape, argument_shapes)\n--\n\n"
      "Reconstruct the Kambe derivative context from its broadcast inputs.";
  static constexpr py::Text scalar_doc =
      "intkambe_record_scalar(n, z, eta)\n--\n\n"
      "Record the Kambe integral at one point: `special::intkambe_array`.";

  // z and eta are differentiated, in this order; the orders are constants.
  static constexpr std::size_t arguments = 2;
  using Inputs = std::tuple<numpy::Array<std::int32_t, 1>, numpy::Array<Complex, 1>, numpy::Array<Complex, 1>>;
  using ScalarInputs = std::tuple<std::int32_t, Complex, Complex>;

  static py::Maybe<std::tuple<std::vector<std::int32_t>, std::vector<Complex>, std::vector<Complex>>> core_inputs(
      auto& inputs) {
    auto& [orders, z, eta] = inputs;
    auto order_values = family::flat_values(orders);
    if (!order_values) return {};
    auto z_values = family::flat_values(z);
    if (!z_values) return {};
    auto eta_values = family::flat_values(eta);
    if (!eta_values) return {};
    return std::tuple{std::move(*order_values), std::move(*z_values), std::move(*eta_values)};
  }

  static constexpr auto record = &core::intkambe_array;
  // The rebuild goes through `rebuild_kambe` rather than `IntkambeResidual::create` directly, so a
  // rebuilt context refuses the same orders as a recorded one.
  static constexpr auto rebuild = &rebuild_kambe;
};

using Intkambe = family::Broadcast<IntkambeFamily>;

// One point. An odd order takes the series and its upward recurrence, long
// enough to be worth releasing the interpreter lock; an even order keeps it.
py::Ref intkambe_record_scalar(py::Call& call) {
  // The tuple is destructured so that `parse` writes straight into it. Its element types decide
  // how n, z and eta are converted.
  IntkambeFamily::ScalarInputs inputs;
  auto& [n, z, eta] = inputs;
  if (!call.parse(n, z, eta)) return {};
  // A scalar call has an empty output shape and one empty shape per differentiated argument, here
  // two, for z and eta.
  broadcast::BroadcastShapes shapes{{}, std::vector<broadcast::Shape>(IntkambeFamily::arguments)};
  // Captures by value, so the lambda owns its three numbers and does not depend on this frame once
  // it runs detached. Each core vector has exactly one element.
  auto evaluate = [n, z, eta] { return core::intkambe_array({n}, {z}, {eta}); };
  py::Maybe<core::IntkambeArray> evaluated;
  // Parity uses C++ remainder, so n = -3 gives -1 and takes the odd branch, while n = 4 gives 0
  // and is evaluated with the lock held.
  if (n % 2 == 0) {
    evaluated = context::value(evaluate());
  } else {
    // On the odd path the empty shapes are checked before the lock is released, and a failed check
    // returns null without evaluating.
    if (!broadcast::checked_broadcast(shapes.output, shapes.arguments)) return {};
    evaluated = context::detached(evaluate);
  }
  if (!evaluated) return {};
  // With the empty output shape, the single value comes back as a zero-dimensional array.
  py::Ref value = broadcast::shaped(std::move(evaluated->values), shapes.output);
  // The payload keeps the residual together with the shapes, which is what the context needs to
  // differentiate and to rebuild itself.
  return Intkambe::Context::recorded(std::move(value),
                                     Intkambe::Payload{std::move(evaluated->residual), std::move(shapes)});
}

// The Kambe scalar entry is the hand-written function above, while the incomplete gamma scalar
// entry comes from Broadcast.
PyMethodDef functions[] = {
    Incgamma::rebuild_function(),
    Incgamma::record_function(),
    Incgamma::scalar_function(),
    Intkambe::rebuild_function(),
    Intkambe::record_function(),
    py::function<intkambe_record_scalar, IntkambeFamily::scalar_doc>(),
};

py::ClassBase* const classes[] = {&Incgamma::Context::type, &Intkambe::Context::type};

}  // namespace

const Group group{"integrals", classes, functions};

}  // namespace quorix_native::integrals
