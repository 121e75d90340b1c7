// Bound families: a family (its record functions and its context class) is
// one description, from which this header makes the module functions and the
// class. A function body written here reads "convert, check, call the core,
// shape" once for every family.
//
// Adding a broadcast family (values over flat broadcast inputs, a context with
// pushforward and pullback). The Bessel family (special.cpp) is the example:
//
//   struct BesselFamily {
//     static constexpr const char* context_name = "BesselContext";
//     static constexpr py::Text record_doc = "bessel_record(orders, arguments, function, spherical, "
//         "derivative, shape, argument_shape)\n--\n\nRecord Bessel or ...";
//     static constexpr py::Text rebuild_doc = "bessel_context(...)\n--\n\n...";        // optional
//     static constexpr py::Text scalar_doc = "bessel_record_scalar(...)\n--\n\n...";   // optional
//     static constexpr std::size_t arguments = 1;  // differentiable broadcast inputs
//     // The parameters before `shape` and `argument_shape(s)`, in signature
//     // order, and those of the one-point record.
//     using Inputs = std::tuple<numpy::Array<double, 1>, numpy::Array<Complex, 1>, std::string, Flag, Derivative>;
//     using ScalarInputs = std::tuple<double, Complex, std::string, Flag, Derivative>;
//     // The family's own checks and copies: the arguments of the core calls.
//     static py::Maybe<std::tuple<...>> core_inputs(auto& inputs);
//     static constexpr auto record = &bessel::bessel_array;      // -> Result<{values, residual}>
//     static constexpr auto rebuild = &BesselResidual::create;   // -> Result<residual>
//   };
//   using Bessel = family::Broadcast<BesselFamily>;
//   PyMethodDef functions[] = {Bessel::rebuild_function(), Bessel::record_function(), Bessel::scalar_function()};
//   py::ClassBase* const classes[] = {&Bessel::Context::type};
//
// then list `functions` and `classes` in the module group (module.hpp). The
// residual's pushforward takes one span per differentiable argument, its
// pullback one cotangent span (broadcast.hpp). Steps, in order:
//   record:  convert; core_inputs; check_broadcast; record without the lock;
//            shape the values; end the borrows; (values, context)
//   rebuild: convert; check_flat_shape (lengths of the 1-D array inputs);
//            core_inputs; rebuild with the lock; check_broadcast; context
//   scalar:  convert; core_inputs; record with the lock; (0-d value, context)
//
// Adding any other family (as the solve and eigen-decomposition contexts):
// its description names the class, the record function's docstring and body
// (a py::Body: convert, check, call the core, shape, then `recorded`), and the
// derivative methods:
//
//   struct SolveFamily {
//     static constexpr const char* context_name = "SolveContext";
//     static constexpr const char* context_doc = "The context of `solve`: ...";  // optional
//     static constexpr py::Text record_doc = "solve(operator, rhs)\n--\n\nRecord the solution ...";
//     static py::Ref record(py::Call& call);  // ... return Solve::recorded(std::move(x), std::move(*residual));
//     static auto derivatives() {             // std::array of PyMethodDef, in table order
//       return std::array{py::method<pushforward, "pushforward($self, operator, rhs)\n--\n\n">(),
//                         py::method<pullback, "pullback($self, cotangent)\n--\n\n">()};
//     }
//     // Saved state: the byte length for the sizes of its signature.
//     static constexpr py::Text state_spec_doc = "_state_spec(n, rhs)\n--\n\n";
//     static Result<std::uint64_t> state_spec(std::uint64_t n, std::uint64_t rhs);
//   };
//   using Solve = family::Context<SolveFamily, SolveResidual>;
//   ... Solve::record_function() in the group's functions, &Solve::type in its classes.
//
// A description with `state_spec` gets `_state_spec`, `_state` and
// `_from_state` (Record::save_state, Record::from_state) ahead of its
// derivative methods; ToyContext in test_hooks.cpp is a small example. A
// `state_spec` that is a py::Body converts its own arguments (rotation.cpp:
// the kind of the mode lists follows from a later parameter). A description
// with `static constexpr bool rebuild_without_lock = true;` has `_from_state`
// copy the bytes with the lock held and rebuild with it released.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "broadcast.hpp"
#include "context.hpp"
#include "convert.hpp"
#include "numpy.hpp"
#include "py.hpp"

namespace quorix_native::family {

// ---- The context class of a family ------------------------------------------------------

template <class D>
concept Saveable = requires { D::state_spec; };

// The argument of `_from_state`: one-dimensional, unless the description
// names another array type as `StateArray` (context::AnyStateArray).
template <class D>
struct state_argument {
  using type = context::StateArray;
};
template <class D>
  requires requires { typename D::StateArray; }
struct state_argument<D> {
  using type = typename D::StateArray;
};

// The class docstring: a description's optional `context_doc`.
template <class D>
constexpr const char* context_doc() {
  if constexpr (requires { D::context_doc; }) return D::context_doc;
  return nullptr;
}

namespace detail {

template <class R, class... A>
std::tuple<std::decay_t<A>...> parameters_of(R (*)(A...));

// Converts the call's parameters into the tuple's elements, in order.
template <class Tuple>
py::Maybe<> parse_tuple(py::Call& call, Tuple& values) {
  return std::apply([&](auto&... value) { return call.parse(value...); }, values);
}

}  // namespace detail

// The class whose instances own a Payload; its methods in the conventional
// order: `_state_spec`, `_state`, `_from_state` for a saveable description,
// then the derivative methods that `derivatives()` lists.
template <class D, class Payload, auto derivatives = &D::derivatives>
struct Context {
  static py::Ref make(Payload&& payload) { return py::instance(type, std::move(payload)); }

  // The tuple (value, new context) of a record function, or (values..., new
  // context) for several values. An empty value (its conversion failed, the
  // exception pending) makes no context: the payload stays with the caller,
  // whose record is then dropped.
  static py::Ref recorded(py::Ref&& value, Payload&& payload) {
    return with_context(std::span<py::Ref>(&value, 1), std::move(payload));
  }
  template <std::size_t N>
  static py::Ref recorded(py::Ref (&&values)[N], Payload&& payload) {
    return with_context(std::span<py::Ref>(values), std::move(payload));
  }

  static PyMethodDef record_function() { return py::function<D::record, D::record_doc>(); }

  static py::Ref state_spec(py::Call& call) {
    if constexpr (requires(py::Call& c) { { D::state_spec(c) } -> std::same_as<py::Ref>; }) {
      return D::state_spec(call);  // a body that converts its own arguments
    } else {
      decltype(detail::parameters_of(&D::state_spec)) sizes{};
      if (!detail::parse_tuple(call, sizes)) return {};
      const auto length = context::value(std::apply(&D::state_spec, std::move(sizes)));
      if (!length) return {};
      return py::to_python(std::uint64_t(*length));
    }
  }
  static py::Ref state(py::Call& call) { return context::state_array(py::payload<Payload>(call.self())); }
  static py::Ref from_state(py::Call& call) {
    typename state_argument<D>::type bytes;
    if (!call.parse(bytes)) return {};
    py::Maybe<Payload> restored;
    if constexpr (requires { D::rebuild_without_lock; }) {
      restored = context::restore_state_detached<Payload>(bytes);
    } else {
      restored = context::restore_state<Payload>(bytes);
    }
    if (!restored) return {};
    return make(std::move(*restored));
  }

  static auto method_table() {
    const auto derivative_methods = derivatives();
    constexpr std::size_t state_methods = Saveable<D> ? 3 : 0;
    constexpr std::size_t count = state_methods + std::tuple_size_v<decltype(derivatives())>;
    std::array<PyMethodDef, count + 1> table{};
    std::size_t at = 0;
    if constexpr (Saveable<D>) {
      table[at++] = py::static_method<state_spec, D::state_spec_doc>();
      table[at++] = py::method<state, "_state($self)\n--\n\n">();
      table[at++] = py::static_method<from_state, "_from_state(state)\n--\n\n">();
    }
    for (const PyMethodDef& method : derivative_methods) table[at++] = method;
    table[at] = py::end_of_table;
    return table;
  }

  inline static auto methods = method_table();

 private:
  static py::Ref with_context(std::span<py::Ref> values, Payload&& payload) {
    for (const py::Ref& value : values)
      if (!value) return {};
    std::vector<py::Ref> items(std::make_move_iterator(values.begin()), std::make_move_iterator(values.end()));
    items.push_back(make(std::move(payload)));
    if (!items.back()) return {};
    return py::tuple(std::span<py::Ref>(items));
  }

 public:
  inline static py::Class<Payload> type{D::context_name, context_doc<D>(), methods.data()};
};

// ---- Broadcast families ------------------------------------------------------------------

// The flat values of a broadcast input: a copy of a one-dimensional array (any
// stride; MemoryError when it cannot be held), or the one value of a scalar.
template <class T>
py::Maybe<std::vector<T>> flat_values(numpy::Array<T, 1>& array) {
  auto view = convert::array_view(array);
  if (!view) return {};
  return context::value(convert::c_order_copy(*view));
}
template <class T>
py::Maybe<std::vector<T>> flat_values(const T& value) {
  return std::vector<T>{value};
}

// flat_values with long inputs copied on the worker pool (the same values).
template <class T>
py::Maybe<std::vector<T>> pooled_values(numpy::Array<T, 1>& array) {
  auto view = convert::array_view(array);
  if (!view) return {};
  return context::value(convert::pooled_flat_copy(*view));
}
template <class T>
py::Maybe<std::vector<T>> pooled_values(const T& value) {
  return flat_values(value);
}

namespace detail {

template <class A>
inline constexpr bool is_flat_array = false;
template <class T>
inline constexpr bool is_flat_array<numpy::Array<T, 1>> = true;
template <class T>
inline constexpr bool is_flat_array<std::vector<T>> = true;  // a flat sequence input (label triples)

// A fixed number of one-dimensional arrays in one parameter (translation arguments).
template <class A>
inline constexpr bool is_flat_array_list = false;
template <class T, std::size_t K>
inline constexpr bool is_flat_array_list<std::array<numpy::Array<T, 1>, K>> = true;

// The lengths of the one-dimensional array and sequence inputs (and of the
// arrays of an array list), in order.
template <class Tuple>
std::vector<std::uint64_t> flat_lengths(const Tuple& inputs) {
  std::vector<std::uint64_t> lengths;
  const auto add = [&]<class A>(const A& input) {
    if constexpr (is_flat_array<A>) lengths.push_back(std::uint64_t(input.size()));
    if constexpr (is_flat_array_list<A>)
      for (const auto& array : input) lengths.push_back(std::uint64_t(array.size()));
  };
  std::apply([&](const auto&... input) { (add(input), ...); }, inputs);
  return lengths;
}

}  // namespace detail

// The module functions and the context class of the broadcast family that D
// describes (see the head of this file).
template <class D>
struct Broadcast {
  static constexpr std::size_t N = D::arguments;
  using Core = typename decltype(D::core_inputs(std::declval<typename D::Inputs&>()))::value_type;
  using Evaluated = typename decltype(std::apply(D::record, std::declval<Core>()))::value_type;
  using Record = decltype(Evaluated::residual);
  using Payload = broadcast::Family<Record>;

  static auto derivatives() {
    return std::array{broadcast::pushforward_def<Record, N>(), broadcast::pullback_def<Record, N>()};
  }
  using Context = family::Context<D, Payload, derivatives>;

  // A text signature names the inputs, then `shape` and `argument_shape`
  // (one argument) or `argument_shapes` (a sequence of exactly N shapes);
  // a description whose signature says otherwise does not compile.
  static consteval bool broadcast_signature(std::string_view doc) {
    const py::Signature signature = py::parse_signature(doc);
    const std::size_t inputs = std::tuple_size_v<typename D::Inputs>;
    return signature.count == inputs + 2 && signature.params[inputs].name == "shape" &&
           signature.params[inputs + 1].name == (N == 1 ? "argument_shape" : "argument_shapes");
  }
  static_assert(broadcast_signature(D::record_doc.view()));

  static py::Maybe<> parse(py::Call& call, typename D::Inputs& inputs, broadcast::BroadcastShapes& shapes) {
    return std::apply(
        [&](auto&... input) -> py::Maybe<> {
          if constexpr (N == 1) {
            shapes.arguments.resize(1);
            return call.parse(input..., shapes.output, shapes.arguments[0]);
          } else {
            std::array<broadcast::Shape, N> arguments;
            if (!call.parse(input..., shapes.output, arguments)) return {};
            shapes.arguments.assign(std::make_move_iterator(arguments.begin()),
                                    std::make_move_iterator(arguments.end()));
            return py::ok;
          }
        },
        inputs);
  }

  static py::Ref record(py::Call& call) {
    broadcast::BroadcastShapes shapes;
    py::Ref values;
    py::Maybe<Record> residual;
    {
      typename D::Inputs inputs;  // borrowed until the end of this block
      if (!parse(call, inputs, shapes)) return {};
      auto core = D::core_inputs(inputs);
      if (!core) return {};
      if (!broadcast::checked_broadcast(shapes.output, shapes.arguments)) return {};
      auto evaluated = context::detached(
          [core = std::move(*core)]() mutable { return std::apply(D::record, std::move(core)); });
      if (!evaluated) return {};
      values = broadcast::shaped(std::move(evaluated->values), shapes.output);
      if (!values) return {};
      residual.emplace(std::move(evaluated->residual));
    }
    return Context::recorded(std::move(values), Payload{std::move(*residual), std::move(shapes)});
  }

  static py::Ref rebuild(py::Call& call) {
    broadcast::BroadcastShapes shapes;
    py::Maybe<Record> residual;
    {
      typename D::Inputs inputs;
      if (!parse(call, inputs, shapes)) return {};
      if (!broadcast::checked_flat_shape(shapes.output, detail::flat_lengths(inputs))) return {};
      auto core = D::core_inputs(inputs);
      if (!core) return {};
      residual = context::value(std::apply(D::rebuild, std::move(*core)));
      if (!residual) return {};
      if (!broadcast::checked_broadcast(shapes.output, shapes.arguments)) return {};
    }
    return Context::make(Payload{std::move(*residual), std::move(shapes)});
  }

  // One point: the lock stays held and no shape is checked.
  static py::Ref record_scalar(py::Call& call) {
    typename D::ScalarInputs inputs;
    if (!detail::parse_tuple(call, inputs)) return {};
    auto core = D::core_inputs(inputs);
    if (!core) return {};
    auto evaluated = context::value(std::apply(D::record, std::move(*core)));
    if (!evaluated) return {};
    py::Ref value = broadcast::shaped(std::move(evaluated->values), std::span<const std::uint64_t>{});
    return Context::recorded(std::move(value),
                             Payload{std::move(evaluated->residual), {{}, std::vector<broadcast::Shape>(N)}});
  }

  static PyMethodDef record_function() { return py::function<record, D::record_doc>(); }
  static PyMethodDef rebuild_function() {
    static_assert(broadcast_signature(D::rebuild_doc.view()));
    return py::function<rebuild, D::rebuild_doc>();
  }
  static PyMethodDef scalar_function() {
    static_assert(py::parse_signature(D::scalar_doc.view()).count == std::tuple_size_v<typename D::ScalarInputs>);
    return py::function<record_scalar, D::scalar_doc>();
  }
};

}  // namespace quorix_native::family
