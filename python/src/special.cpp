#include "special.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "args.hpp"
#include "family.hpp"
#include "numerics/parallel.hpp"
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

// `derivative`: an int from 0 to 255 (std::uint8_t).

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
  using Inputs = std::tuple<numpy::Array<double, 1>, numpy::Array<Complex, 1>, std::string, Flag, std::uint8_t>;
  using ScalarInputs = std::tuple<double, Complex, std::string, Flag, std::uint8_t>;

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
                      derivative};
  }

  static constexpr auto record = &bessel::bessel_array;
  static constexpr auto rebuild = &bessel::BesselResidual::create;
};

using Bessel = family::Broadcast<BesselFamily>;

// The flat values of three broadcast inputs (family::flat_values), long
// arrays copied together on the worker pool; one-point inputs as they are.
template <class A, class B, class C>
py::Maybe<std::tuple<std::vector<A>, std::vector<B>, std::vector<C>>> flat_copies(numpy::Array<A, 1>& a,
                                                                                  numpy::Array<B, 1>& b,
                                                                                  numpy::Array<C, 1>& c) {
  auto a_view = convert::array_view(a);
  if (!a_view) return {};
  auto b_view = convert::array_view(b);
  if (!b_view) return {};
  auto c_view = convert::array_view(c);
  if (!c_view) return {};
  return context::value(convert::pooled_flat_copies(*a_view, *b_view, *c_view));
}
template <class A, class B, class C>
py::Maybe<std::tuple<std::vector<A>, std::vector<B>, std::vector<C>>> flat_copies(const A& a, const B& b,
                                                                                  const C& c) {
  return std::tuple{std::vector<A>{a}, std::vector<B>{b}, std::vector<C>{c}};
}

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
    auto copies = flat_copies(degrees, orders, arguments);
    if (!copies) return {};
    auto kind = context::value(args::angular_function(function));
    if (!kind) return {};
    auto& [degree_values, order_values, argument_values] = *copies;
    return std::tuple{std::move(degree_values), std::move(order_values), std::move(argument_values), *kind};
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

// The value of an exact int of one CPython digit (|value| < 2^30), read from
// the object's fields alone: no call into the interpreter, so pool workers may
// read it while the calling thread holds the lock and nothing can change it.
bool read_compact_int(PyObject* object, std::int32_t& out) {
  if (!PyLong_CheckExact(object)) return false;
  PyLongObject* value = reinterpret_cast<PyLongObject*>(object);
#if PY_VERSION_HEX >= 0x030C0000
  if (!PyUnstable_Long_IsCompact(value)) return false;
  out = std::int32_t(PyUnstable_Long_CompactValue(value));
#else
  const Py_ssize_t size = Py_SIZE(object);
  if (size < -1 || size > 1) return false;
  out = std::int32_t(size * Py_ssize_t(value->ob_digit[0]));
#endif
  return true;
}

// read_plain_triple for triples of compact ints, by reading fields only.
bool read_compact_triple(PyObject* object, LabelTriple& out) {
  if (!PyTuple_CheckExact(object) && !PyList_CheckExact(object)) return false;
  if (PySequence_Fast_GET_SIZE(object) != 3) return false;
  PyObject** items = PySequence_Fast_ITEMS(object);
  for (std::size_t i = 0; i < 3; ++i)
    if (!read_compact_int(items[i], out.labels[i])) return false;
  return true;
}

// The core's degree is unsigned: a negative degree becomes one beyond every
// valid degree, so the core refuses it with its degree text where it examines
// the degree (after the angles). It never wraps to a degree of its own.
wigner::WignerLabels core_labels(const LabelTriple& triple) {
  const auto [l, m, k] = triple.labels;
  return {l < 0 ? std::numeric_limits<std::uint32_t>::max() : std::uint32_t(l), m, k};
}

// A list or tuple of label triples, read straight into the core's labels.
struct LabelList {
  std::vector<wigner::WignerLabels> labels;
};

// Label lists from this length on are first read on the worker pool, in
// chunks of this many triples.
inline constexpr std::size_t pooled_label_count = 65536;
inline constexpr std::size_t label_chunk = 16384;

// The leading triples that read_compact_triple reads, read on the pool (the
// lock stays held, so no other thread runs Python meanwhile) into the core's
// labels: the index of the first other item, or the length. Each chunk writes
// its own labels.
std::size_t read_compact_prefix(std::span<PyObject* const> items, std::vector<wigner::WignerLabels>& out) {
  namespace parallel = quorix_core::numerics::parallel;
  if (items.empty()) return 0;
  const parallel::Chunks chunks(items.size(), label_chunk);
  std::vector<std::size_t> first_other(chunks.count(), items.size());
  (void)parallel::run_chunks(chunks, items.size() >= pooled_label_count, parallel::Guard::none,
                             [&](std::size_t j) -> quorix_core::Status {
                               LabelTriple triple;
                               for (std::size_t i = chunks.begin(j); i < chunks.end(j); ++i) {
                                 if (!read_compact_triple(items[i], triple)) {
                                   first_other[j] = i;
                                   return quorix_core::Error::invalid("not a compact label triple");
                                 }
                                 out[i] = core_labels(triple);
                               }
                               return {};
                             });
  // Every chunk below the lowest one that stopped has run to its end.
  return *std::min_element(first_other.begin(), first_other.end());
}

// The compact triples read on the pool, then from the first other item on
// each item as `convert` above reads it, in order, so that values and errors
// are those of reading item by item.
py::Maybe<> convert(PyObject* object, LabelList& out) {
  if (!py::is_list_or_tuple(object, "Sequence")) return {};
  const std::size_t length = std::size_t(PySequence_Fast_GET_SIZE(object));
  PyObject** items = PySequence_Fast_ITEMS(object);
  auto labels = context::value(
      quorix_core::numerics::parallel::try_slots<wigner::WignerLabels>(length, length >= pooled_label_count));
  if (!labels) return {};
  std::size_t i = read_compact_prefix(std::span<PyObject* const>(items, length), *labels);
  // The rest as Python iterates the list: a conversion can run Python code
  // that changes it, so the length is read again and the item held.
  for (; i < std::size_t(PySequence_Fast_GET_SIZE(object)); ++i) {
    const py::Ref item = py::Ref::borrow(PySequence_Fast_GET_ITEM(object, Py_ssize_t(i)));
    LabelTriple triple;
    if (!convert(item.get(), triple)) return {};
    if (i == labels->size()) labels->emplace_back();
    (*labels)[i] = core_labels(triple);
  }
  labels->resize(i);
  out.labels = std::move(*labels);
  return py::ok;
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
  using Inputs = std::tuple<LabelList, numpy::Array<Complex, 1>, numpy::Array<Complex, 1>, numpy::Array<Complex, 1>>;
  using ScalarInputs = std::tuple<LabelTriple, std::array<Complex, 3>>;
  using Core = std::tuple<std::vector<wigner::WignerLabels>, std::vector<Complex>, std::vector<Complex>,
                          std::vector<Complex>>;

  static py::Maybe<Core> core_inputs(Inputs& inputs) {
    auto& [labels, phi, theta, psi] = inputs;
    auto angles = flat_copies(phi, theta, psi);
    if (!angles) return {};
    auto& [phi_values, theta_values, psi_values] = *angles;
    return Core{std::move(labels.labels), std::move(phi_values), std::move(theta_values), std::move(psi_values)};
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
