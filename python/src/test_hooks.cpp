// Objects that exercise the binding layer from the Python tests without adding
// anything to the module: reached through ctypes as the exported C function
// quorix_native_test_hooks(), which returns a dict of functions and classes.
// Compiled only into the test build (QUORIX_BUILD_TESTS, as scripts/test
// builds it), never into a plain install.
#include <cstdint>
#include <string>
#include <vector>

#include "broadcast.hpp"
#include "context.hpp"
#include "convert.hpp"
#include "family.hpp"
#include "module.hpp"
#include "numerics/broadcast.hpp"
#include "numerics/memory.hpp"
#include "threads.hpp"

namespace quorix_native::test_hooks {

// The ufunc engine's hooks (ufunc/test_hooks.cpp).
namespace ufunc_hooks {
// Its table ends with an entry whose name is null, like the two tables in this file; hooks() walks
// it up to that entry.
extern PyMethodDef functions[];
}  // namespace ufunc_hooks

namespace {

namespace fpmode = quorix_core::numerics::fpmode;

using quorix_core::Error;
using quorix_core::Result;

// Parameter binding and conversion of every plain kind.
py::Ref probe(py::Call& call) {
  // The starting values match the defaults written in the signature text: scale=2.5, flag=False,
  // label=None, shape=().
  std::uint64_t count = 0;
  double scale = 2.5;
  bool flag = false;
  std::optional<std::string> label;
  std::vector<std::uint64_t> shape;
  if (!call.parse(count, scale, flag, label, shape)) return {};
  // The shape is returned as a tuple built item by item. PyTuple_SET_ITEM takes the released
  // reference, so a failure part-way drops only the tuple and what it already holds.
  py::Ref extents = py::Ref::steal(PyTuple_New(Py_ssize_t(shape.size())));
  if (!extents) return {};
  for (std::size_t i = 0; i < shape.size(); ++i) {
    py::Ref extent = py::to_python(shape[i]);
    if (!extent) return {};
    PyTuple_SET_ITEM(extents.get(), Py_ssize_t(i), extent.release());
  }
  // Returns (count, scale, flag, label or None, shape tuple).
  return py::tuple(py::to_python(count), py::to_python(scale), py::to_python(flag),
                   label ? py::to_python(std::string_view(*label)) : py::none(), std::move(extents));
}

// Parses only the first positional argument, as a 32-bit int. The remaining positional arguments
// come back unconverted.
py::Ref collect(py::Call& call) {
  std::int32_t first = 0;
  if (!call.parse(first)) return {};
  py::Ref rest = py::Ref::steal(PyTuple_New(Py_ssize_t(call.varargs().size())));
  if (!rest) return {};
  for (std::size_t i = 0; i < call.varargs().size(); ++i)
    PyTuple_SET_ITEM(rest.get(), Py_ssize_t(i), Py_NewRef(call.varargs()[i]));
  return py::tuple(py::to_python(std::int64_t(first)), std::move(rest));
}

// The shape of a scalar entry point: one float in, one float out.
py::Ref scalar(py::Call& call) {
  // For example, 3.0 gives 9.0.
  double x = 0;
  if (!call.parse(x)) return {};
  return py::to_python(x * x);
}

// Raises the mapped exception of a core error of the given kind.
py::Ref raise_core(py::Call& call) {
  // `kind` picks the core Error that context::error maps: 0 invalid, 1 unsupported, 2 special
  // function, 3 non-finite, 4 not converged, 5 singular, 6 out of memory. Any other kind raises
  // ValueError.
  std::uint32_t kind = 0;
  std::string message;
  if (!call.parse(kind, message)) return {};
  switch (kind) {
    case 0: return context::error(Error::invalid(message));
    // For kind 1 the message is read with std::stoi, so it must be the text of an integer, such as
    // "2".
    case 1: return context::error(Error::unsupported(quorix_core::UnsupportedDerivative(std::stoi(message))));
    case 2: return context::error(Error::special_function(message));
    case 3: return context::error(Error::non_finite(message));
    case 4: return context::error(Error::not_converged(message));
    // Kind 5 takes no message, so the parsed message is ignored.
    case 5: return context::error(Error::singular());
    case 6: return context::error(Error::out_of_memory_message(message));
    default: return py::raise(PyExc_ValueError, "unknown error kind");
  }
}

// Runs core work through `detached`; reports whether the lock was released
// meanwhile, or the work's error when `fail` is set.
py::Ref detached_probe(py::Call& call) {
  // Moves a 1000-element vector into the work. The result is true only when that vector arrives
  // whole and this thread does not hold the interpreter lock while the work runs.
  bool fail = false;
  if (!call.parse(fail)) return {};
  std::vector<double> owned(1000, 1.0);
  auto released = context::detached([owned = std::move(owned), fail]() -> Result<bool> {
    // With `fail` set, the work returns a not-converged error, and the call then returns an empty
    // reference.
    if (fail) return Error::not_converged("work failed");
    return PyGILState_Check() == 0 && owned.size() == 1000;
  });
  if (!released) return {};
  return py::to_python(*released);
}

// Sums the block indices 0 .. n-1 on the shared worker pool, with the lock released.
py::Ref parallel_blocks(py::Call& call) {
  // Each block b writes only slots[b], so no two blocks share a slot. The total for n blocks is
  // n(n - 1) / 2; for example, 5 blocks give 10.
  std::uint64_t blocks = 0;
  if (!call.parse(blocks)) return {};
  std::vector<std::uint64_t> slots(blocks, 0);
  // The lock is released for the whole run, and for_each_block runs inside threads::install.
  py::without_lock([&] {
    quorix_core::threads::install([&] {
      quorix_core::threads::worker_pool::for_each_block(slots.size(), [&](std::size_t b) { slots[b] = b; });
    });
  });
  std::uint64_t total = 0;
  for (std::uint64_t value : slots) total += value;
  return py::to_python(total);
}

// The flush bits of the calling thread, as a body sees them.
py::Ref flush_bits(py::Call&) {
  // Only the flush bits are kept from the control register.
  return py::to_python(std::uint64_t(fpmode::read_control() & fpmode::flush_bits()));
}

// Fails the normal way: a Python error set, and an empty reference returned.
py::Ref fail_in_body(py::Call&) { return py::raise(PyExc_ValueError, "failed in body"); }

// Throws a C++ exception out of the function body instead of setting a Python error.
py::Ref throw_bad_alloc(py::Call&) { throw std::bad_alloc(); }

// Throws a C++ exception that is neither a Python error nor a memory failure.
py::Ref throw_fault(py::Call&) { throw std::runtime_error("internal fault"); }

// Calls `callable` with the flush bits set; gives (result, exception, flush
// bits after the call) and restores the control register.
py::Ref with_flush_modes(py::Call& call) {
  PyObject* callable = nullptr;
  if (!call.parse(callable)) return {};
  // The register is saved first and restored after reading `after`, so the caller's bits are back
  // whether the call succeeded or raised.
  const std::uint64_t before = fpmode::read_control();
  fpmode::write_control(before | fpmode::flush_bits());
  py::Ref result = py::Ref::steal(PyObject_CallNoArgs(callable));
  const std::uint64_t after = fpmode::read_control() & fpmode::flush_bits();
  fpmode::write_control(before);
  py::Ref exception = py::none();
  // The pending exception is fetched, which clears it, and then normalized so that `value` is an
  // exception instance. Its type and traceback are released, and the result slot becomes None.
  if (!result) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    exception = py::Ref::steal(value);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    result = py::none();
  }
  return py::tuple(std::move(result), std::move(exception), py::to_python(after));
}

// A saveable record: its state is its bytes; a state that starts with 0xFF is malformed.
struct ToyRecord {
  // The whole state: save_state returns these bytes, and from_state copies them back.
  std::vector<std::uint8_t> bytes;
  Result<std::vector<std::uint8_t>> save_state() const { return bytes; }
  static Result<ToyRecord> from_state(std::span<const std::uint8_t> state) {
    // An empty state gives an empty record. Only a first byte of 0xFF is refused.
    if (!state.empty() && state[0] == 0xFF) return Error::invalid("invalid native derivative state");
    return ToyRecord{std::vector<std::uint8_t>(state.begin(), state.end())};
  }
};

py::Ref toy_pullback(py::Call& call) {
  double cotangent = 0;
  if (!call.parse(cotangent)) return {};
  return py::to_python(cotangent * double(py::payload<ToyRecord>(call.self()).bytes.size()));
}

// A saveable family: its record function, its state functions, one derivative method.
struct ToyFamily {
  static constexpr const char* context_name = "ToyContext";
  static constexpr py::Text record_doc = "make_toy(text)\n--\n\n";
  static py::Ref record(py::Call& call);
  static constexpr py::Text state_spec_doc = "_state_spec(n)\n--\n\n";
  // The state size for n is n itself.
  static Result<std::uint64_t> state_spec(std::uint64_t n) { return n; }
  static auto derivatives() { return std::array{py::method<toy_pullback, "pullback($self, cotangent)\n--\n\n">()}; }
};

using ToyContext = family::Context<ToyFamily, ToyRecord>;

// Makes a context directly from a record holding the text's bytes.
py::Ref ToyFamily::record(py::Call& call) {
  std::string text;
  if (!call.parse(text)) return {};
  return ToyContext::make(ToyRecord{std::vector<std::uint8_t>(text.begin(), text.end())});
}

// A constructible class with a getter.
struct Solver {
  std::uint64_t rows;
};

// Declared ahead because solver_new names it, while its definition needs the method and getter
// tables that follow.
extern py::Class<Solver> solver_class;

// The constructor body that py::construct wires up, which parses rows.
py::Ref solver_new(py::Call& call) {
  std::uint64_t rows = 0;
  if (!call.parse(rows)) return {};
  return py::instance(solver_class, Solver{rows});
}

py::Ref solver_dimension(PyObject* self) { return py::to_python(py::payload<Solver>(self).rows); }

// Returns rtol times rows. For example, 4 rows with the default rtol give 4e-10.
py::Ref solver_solve(py::Call& call) {
  double rtol = 1e-10;
  if (!call.parse(rtol)) return {};
  return py::to_python(rtol * double(py::payload<Solver>(call.self()).rows));
}

constexpr py::Text solver_doc = "Solver(rows)\n--\n\nA solver built from its rows.";

PyMethodDef solver_methods[] = {
    py::method<solver_solve, "solve($self, *, rtol=1e-10)\n--\n\nSolves.">(),
    py::end_of_table,
};

PyGetSetDef solver_getters[] = {
    py::getter<solver_dimension>("dimension", "The number of rows."),
    py::end_of_getters,
};

// Combines the doc text, the solve method, the dimension getter and the constructor into one
// class.
py::Class<Solver> solver_class{"Solver", solver_doc.chars, solver_methods, solver_getters,
                               &py::construct<solver_new, solver_doc>};

// A description the interpreter refuses (a method both static and class).
PyObject* never_called(PyObject*, PyObject*) { return nullptr; }

// Its flags combine METH_STATIC with METH_CLASS, which the interpreter refuses.
PyMethodDef broken_methods[] = {
    {"both", &never_called, METH_NOARGS | METH_STATIC | METH_CLASS, nullptr},
    py::end_of_table,
};

py::Class<Solver> broken_class{"Broken", nullptr, broken_methods};

// Asks py::class_object to build the Broken class. A failure there returns empty with its error;
// otherwise the type is returned.
py::Ref make_broken_class(py::Call&) {
  const py::Maybe<PyTypeObject*> type = py::class_object(broken_class);
  if (!type) return {};
  return py::Ref::borrow(reinterpret_cast<PyObject*>(*type));
}

// hooks() registers each entry under its own name, stopping at end_of_table.
PyMethodDef hook_functions[] = {
    py::function<make_broken_class, "make_broken_class()\n--\n\n">(),
    py::function<probe, "probe(count, scale=2.5, *, flag=False, label=None, shape=())\n--\n\nConverts its arguments.">(),
    py::function<scalar, "scalar(x)\n--\n\n">(),
    py::function<collect, "collect(first, *rest)\n--\n\n">(),
    py::function<raise_core, "raise_core(kind, message)\n--\n\n">(),
    py::function<detached_probe, "detached_probe(fail)\n--\n\n">(),
    py::function<parallel_blocks, "parallel_blocks(blocks)\n--\n\n">(),
    py::function<flush_bits, "flush_bits()\n--\n\n">(),
    py::function<fail_in_body, "fail_in_body()\n--\n\n">(),
    py::function<throw_bad_alloc, "throw_bad_alloc()\n--\n\n">(),
    py::function<throw_fault, "throw_fault()\n--\n\n">(),
    py::function<with_flush_modes, "with_flush_modes(callable)\n--\n\n">(),
    ToyContext::record_function(),
    py::end_of_table,
};


// ---- Argument conversion, tangent checks and broadcast families -------------------------------
//
// Each hook runs one operation of convert.hpp or broadcast.hpp on its
// arguments and returns what the operation made, as NumPy arrays.

namespace convert_hooks {

using quorix_core::Complex;
using Shape = broadcast::Shape;
namespace core_broadcast = quorix_core::numerics::broadcast;

// Returns what the cotangent conversion produced for the argument.
py::Ref as_cotangent(py::Call& call) {
  convert::Cotangent cotangent;
  if (!call.parse(cotangent)) return {};
  return std::move(cotangent.ref);
}

// Returns what the real-tangent conversion produced for the argument.
py::Ref as_real_tangent(py::Call& call) {
  convert::RealTangent tangent;
  if (!call.parse(tangent)) return {};
  return std::move(tangent.ref);
}

// Returns what the real-cotangent conversion produced for the argument.
py::Ref as_real_cotangent(py::Call& call) {
  convert::RealCotangent cotangent;
  if (!call.parse(cotangent)) return {};
  return std::move(cotangent.ref);
}

// (layout code, the logical matrix read through the lent view as a Fortran array).
py::Ref lend(py::Call& call) {
  numpy::Array<Complex, 2> array;
  if (!call.parse(array)) return {};
  // lend either views the array or copies it, and the layout code returned first tells which.
  auto lent = convert::lend(array);
  if (!lent) return {};
  auto copy = context::value(convert::matrix_from_view(lent->view()));
  if (!copy) return {};
  return py::tuple(py::to_python(std::uint64_t(lent->layout())), convert::owned_matrix(std::move(*copy)));
}

py::Ref from_array(py::Call& call) {
  numpy::Array<Complex, 2> array;
  std::string name;
  if (!call.parse(array, name)) return {};
  // The array is moved in, and the name is passed along with it.
  auto copy = convert::from_array(std::move(array), name);
  if (!copy) return {};
  return convert::owned_matrix(std::move(*copy));
}

// Flattens the checked rows in order into a (count, D) array. For example, 2 rows with D = 3 give
// 6 values of shape (2, 3).
template <class T, std::size_t D>
py::Ref rows_of(py::Call& call) {
  numpy::Array<T, 2> array;
  std::string name;
  if (!call.parse(array, name)) return {};
  auto rows = convert::rows<T, D>(array, name);
  if (!rows) return {};
  std::vector<T> flat;
  for (const auto& row : *rows) flat.insert(flat.end(), row.begin(), row.end());
  return convert::to_array(std::move(flat), std::array{std::uint64_t(rows->size()), std::uint64_t(D)});
}

// The core matrix with element (i, j) = i + j 1j, through `matrix`.
py::Ref core_matrix(py::Call& call) {
  // Element (i, j) is i + j·1j. For example, (2, 1) holds 2 + 1j.
  std::uint64_t rows = 0, cols = 0;
  if (!call.parse(rows, cols)) return {};
  auto matrix = context::value(quorix_core::numerics::memory::zeros(rows, cols));
  if (!matrix) return {};
  for (std::size_t j = 0; j < cols; ++j)
    for (std::size_t i = 0; i < rows; ++i) (*matrix)(i, j) = Complex(double(i), double(j));
  return convert::matrix(*matrix);
}

// An owned column-major rows x cols matrix with element (i, j) = 10 i + j.
py::Ref owned_result(py::Call& call) {
  // Element (i, j) is 10i + j. On the real path it sits at index i + j·rows, so with 2 rows
  // element (1, 2) has index 5 and value 12. The complex path fills a core matrix instead.
  std::uint64_t rows = 0, cols = 0;
  bool real = false;
  if (!call.parse(rows, cols, real)) return {};
  auto element = [](std::size_t i, std::size_t j) { return 10.0 * double(i) + double(j); };
  if (real) {
    std::vector<double> values(rows * cols);
    for (std::size_t j = 0; j < cols; ++j)
      for (std::size_t i = 0; i < rows; ++i) values[i + j * rows] = element(i, j);
    return convert::to_array(std::move(values), std::array{rows, cols}, true);
  }
  auto matrix = context::value(quorix_core::numerics::memory::zeros(rows, cols));
  if (!matrix) return {};
  for (std::size_t j = 0; j < cols; ++j)
    for (std::size_t i = 0; i < rows; ++i) (*matrix)(i, j) = element(i, j);
  return convert::owned_matrix(std::move(*matrix));
}

// (blocks, bytes) the core's cache of freed matrix blocks retains.
py::Ref memory_cache(py::Call& call) {
  if (!call.parse()) return {};
  const auto usage = quorix_core::numerics::memory::cache_usage();
  // The two counts are returned as a pair of ints.
  return py::Ref::steal(Py_BuildValue("(KK)", static_cast<unsigned long long>(usage.blocks),
                                      static_cast<unsigned long long>(usage.bytes)));
}

// Empties that cache.
py::Ref release_memory_cache(py::Call& call) {
  // Takes no arguments; the parse rejects any that are given.
  if (!call.parse()) return {};
  quorix_core::numerics::memory::release_cache();
  return py::none();
}

// Shapes `values` (a flat list, complex or real) as a C-ordered array.
py::Ref shaped(py::Call& call) {
  // Copies the values into C order; when `real` is set, only their real parts are shaped.
  convert::Cotangent values;
  Shape shape;
  bool real = false;
  if (!call.parse(values, shape, real)) return {};
  auto view = convert::array_view(values);
  if (!view) return {};
  auto flat = context::value(convert::c_order_copy(*view));
  if (!flat) return {};
  if (!real) return broadcast::shaped(std::move(*flat), shape);
  std::vector<double> parts;
  for (const Complex& value : *flat) parts.push_back(value.re);
  return broadcast::shaped(std::move(parts), shape);
}

py::Ref layout_error(py::Call& call) {
  std::uint32_t kind = 0;
  if (!call.parse(kind)) return {};
  // The number is cast directly to a ShapeError.
  return convert::layout_error(convert::ShapeError(kind));
}

// Returns an owned C-ordered copy of a checked view, in the view's shape.
template <class T>
py::Ref c_order_array(const convert::ArrayView<T>& view) {
  auto flat = context::value(convert::c_order_copy(view));
  if (!flat) return {};
  return convert::to_array(std::move(*flat), view.shape);
}

// Returns the checked cotangent as a C-ordered array.
py::Ref finite_cotangent(py::Call& call) {
  convert::Cotangent cotangent;
  Shape shape;
  if (!call.parse(cotangent, shape)) return {};
  auto view = convert::finite_cotangent(cotangent, shape);
  if (!view) return {};
  return c_order_array(*view);
}

py::Ref matrix_cotangent(py::Call& call) {
  convert::Cotangent cotangent;
  std::uint64_t rows = 0, cols = 0;
  if (!call.parse(cotangent, rows, cols)) return {};
  // Checks the cotangent against rows x cols and returns it as an owned matrix.
  auto matrix = convert::matrix_cotangent(cotangent, rows, cols);
  if (!matrix) return {};
  return convert::owned_matrix(std::move(*matrix));
}

py::Ref merged_cotangent(py::Call& call) {
  convert::Cotangent cotangent;
  Shape shape;
  std::uint64_t rows = 0, cols = 0;
  if (!call.parse(cotangent, shape, rows, cols)) return {};
  // merged_cotangent takes exactly four extents, so any other count raises ValueError before the
  // conversion runs.
  if (shape.size() != 4) return py::raise(PyExc_ValueError, "four extents expected");
  auto matrix = convert::merged_cotangent(cotangent, {shape[0], shape[1], shape[2], shape[3]}, rows, cols);
  if (!matrix) return {};
  return convert::owned_matrix(std::move(*matrix));
}

py::Ref vector_cotangent(py::Call& call) {
  convert::Cotangent cotangent;
  std::uint64_t n = 0;
  if (!call.parse(cotangent, n)) return {};
  // Checks the cotangent as n values and returns them as a 1-D array.
  auto values = convert::vector_cotangent(cotangent, n);
  if (!values) return {};
  return convert::to_array(std::move(*values), std::array{n});
}

// Instantiated for both complex and real tangents. It returns the checked tangent in C order.
template <class Tangent>
py::Ref finite_tangent(py::Call& call) {
  Tangent tangent;
  Shape shape;
  if (!call.parse(tangent, shape)) return {};
  auto view = convert::finite_tangent(tangent, shape);
  if (!view) return {};
  return c_order_array(*view);
}

py::Ref scalar_tangent(py::Call& call) {
  convert::RealTangent tangent;
  if (!call.parse(tangent)) return {};
  // The checked single value is returned as a Python number.
  auto value = convert::scalar_tangent(tangent);
  if (!value) return {};
  return py::to_python(*value);
}

// Instantiated for both complex and real tangents. It returns n checked values.
template <class Tangent>
py::Ref vector_tangent(py::Call& call) {
  Tangent tangent;
  std::uint64_t n = 0;
  if (!call.parse(tangent, n)) return {};
  auto values = convert::vector_tangent(tangent, n);
  if (!values) return {};
  return convert::to_array(std::move(*values), std::array{n});
}

py::Ref check_broadcast(py::Call& call) {
  Shape shape;
  std::vector<Shape> argument_shapes;
  if (!call.parse(shape, argument_shapes)) return {};
  // None means the argument shapes broadcast to `shape`; otherwise the check's error is left set.
  if (!broadcast::checked_broadcast(shape, argument_shapes)) return {};
  return py::none();
}

py::Ref check_flat_shape(py::Call& call) {
  Shape shape;
  std::vector<std::uint64_t> lengths;
  if (!call.parse(shape, lengths)) return {};
  // None means the flat lengths agree with `shape`.
  if (!broadcast::checked_flat_shape(shape, lengths)) return {};
  return py::none();
}

// The flat tangents of `*tangents` as a tuple of 1-D arrays.
py::Ref tangents(py::Call& call) {
  // The output and argument shapes are parsed first. The remaining positional arguments are the
  // tangents, one per argument shape.
  broadcast::BroadcastShapes shapes;
  if (!call.parse(shapes.output, shapes.arguments)) return {};
  auto flat = broadcast::tangents(call.varargs(), shapes);
  if (!flat) return {};
  std::vector<py::Ref> arrays;
  for (auto& values : *flat) {
    const std::uint64_t n = values.size();
    arrays.push_back(convert::to_array(std::move(values), std::array{n}));
  }
  return py::tuple(std::span<py::Ref>(arrays));
}

py::Ref real_tangent(py::Call& call) {
  convert::RealTangent tangent;
  Shape argument_shape, shape;
  if (!call.parse(tangent, argument_shape, shape)) return {};
  // Broadcasts one real tangent of argument_shape to the flat output of `shape`.
  auto flat = broadcast::tangent(tangent, argument_shape, shape);
  if (!flat) return {};
  const std::uint64_t n = flat->size();
  return convert::to_array(std::move(*flat), std::array{n});
}

py::Ref cotangent(py::Call& call) {
  convert::Cotangent given;
  Shape shape;
  if (!call.parse(given, shape)) return {};
  // Checks the given cotangent against `shape` and returns it flat.
  auto flat = broadcast::cotangent(given, shape);
  if (!flat) return {};
  const std::uint64_t n = flat->size();
  return convert::to_array(std::move(*flat), std::array{n});
}

// reduce_broadcast of a flat gradient (complex, or its real parts when `real`).
py::Ref reduce_broadcast(py::Call& call) {
  convert::Cotangent flat;
  Shape shape, argument_shape;
  bool real = false;
  if (!call.parse(flat, shape, argument_shape, real)) return {};
  auto view = convert::array_view(flat);
  if (!view) return {};
  auto values = context::value(convert::c_order_copy(*view));
  if (!values) return {};
  // Complex values are reduced as they are; with `real` set, only the real parts are kept before
  // reduction.
  if (!real) return broadcast::gradient(std::move(*values), shape, argument_shape);
  std::vector<double> parts;
  for (const Complex& value : *values) parts.push_back(value.re);
  return broadcast::gradient(std::move(parts), shape, argument_shape);
}

// Gradients::reduce of flat gradients, one per argument shape.
py::Ref reduce_gradients(py::Call& call) {
  broadcast::BroadcastShapes shapes;
  if (!call.parse(shapes.output, shapes.arguments)) return {};
  broadcast::Gradients gradients;
  for (PyObject* item : call.varargs()) {
    convert::Cotangent flat;
    // Each gradient is converted as a cotangent and copied to C order, in argument order, before
    // Gradients::reduce consumes all of them.
    if (!convert::convert(item, flat)) return {};
    auto view = convert::array_view(flat);
    if (!view) return {};
    auto values = context::value(convert::c_order_copy(*view));
    if (!values) return {};
    gradients.flat.push_back(std::move(*values));
  }
  return std::move(gradients).reduce(shapes);
}

// ---- Two toy broadcast families: z^2 of one argument, a b of two -------------------------

std::size_t broadcast_threshold = 64;

// The residual of z². It holds the flat arguments and the output length.
struct SquareRecord {
  std::vector<Complex> z;
  std::size_t len = 0;

  Result<std::vector<Complex>> pushforward(std::span<const Complex> t) const {
    return core_broadcast::pushforward(len, {t}, "square tangent must be finite and broadcast to output",
                                       broadcast_threshold, [&](std::size_t i) -> Result<Complex> {
                                         // The tangent of z² is 2 z t at each index.
                                         return Complex(2.0) * core_broadcast::read(z, i) * core_broadcast::read(t, i);
                                       });
  }
  Result<std::vector<Complex>> pullback(std::span<const Complex> w) const {
    auto parts = core_broadcast::pullback<1>(
        len, w, "square cotangent must be finite and match output", {z.size()}, broadcast_threshold,
        [&](std::size_t i, Complex wi) -> Result<std::array<Complex, 1>> {
          // The pullback is the conjugate of 2z times w. For example, z = 1 + 1j and w = 1 give 2
          // - 2j.
          return std::array{quorix_core::numerics::conj(Complex(2.0) * core_broadcast::read(z, i)) * wi};
        });
    // An error from the pullback is passed on as it is; otherwise only the single argument's
    // gradient is returned.
    if (!parts.ok()) return std::move(parts).error();
    return std::move((*parts)[0]);
  }
};

struct SquareArray {
  std::vector<Complex> values;
  SquareRecord residual;
};

// len is set after z has been moved into the record, so it reads the record's own copy.
Result<SquareArray> square_array(std::vector<Complex> z) {
  SquareRecord record{std::move(z), 0};
  record.len = record.z.size();
  auto values = core_broadcast::map(record.len, broadcast_threshold, 1,
                                    [&](std::size_t i) -> Result<Complex> { return record.z[i] * record.z[i]; });
  if (!values.ok()) return std::move(values).error();
  return SquareArray{std::move(*values), std::move(record)};
}

// The residual of a b. Values are read through core_broadcast::read at every index, because an
// input may hold one value against len.
struct ProductRecord {
  std::vector<Complex> a, b;
  std::size_t len = 0;

  static Result<ProductRecord> create(std::vector<Complex> a, std::vector<Complex> b, std::size_t len) {
    return ProductRecord{std::move(a), std::move(b), len};
  }

  Result<std::vector<Complex>> pushforward(std::span<const Complex> ta, std::span<const Complex> tb) const {
    return core_broadcast::pushforward(
        len, {ta, tb}, "product tangents must be finite and broadcast to output", broadcast_threshold,
        [&](std::size_t i) -> Result<Complex> {
          // The product rule: ta b + a tb.
          return core_broadcast::read(ta, i) * core_broadcast::read(b, i) +
                 core_broadcast::read(a, i) * core_broadcast::read(tb, i);
        });
  }
  Result<std::array<std::vector<Complex>, 2>> pullback(std::span<const Complex> w) const {
    return core_broadcast::pullback<2>(
        len, w, "product cotangent must be finite and match output", {a.size(), b.size()}, broadcast_threshold,
        [&](std::size_t i, Complex wi) -> Result<std::array<Complex, 2>> {
          using quorix_core::numerics::conj;
          // The two gradients are conj(b) w and conj(a) w. For example, a = 2, b = 1j and w = 1
          // give (-1j, 2).
          return std::array{conj(core_broadcast::read(b, i)) * wi, conj(core_broadcast::read(a, i)) * wi};
        });
  }
};

struct ProductArray {
  std::vector<Complex> values;
  ProductRecord residual;
};

// len comes from core_inputs, which has already checked it against both lengths.
Result<ProductArray> product_array(std::vector<Complex> a, std::vector<Complex> b, std::size_t len) {
  ProductRecord record{std::move(a), std::move(b), len};
  auto values = core_broadcast::map(record.len, broadcast_threshold, 1, [&](std::size_t i) -> Result<Complex> {
    return core_broadcast::read(record.a, i) * core_broadcast::read(record.b, i);
  });
  if (!values.ok()) return std::move(values).error();
  return ProductArray{std::move(*values), std::move(record)};
}

// z^2 of one argument: a record function only.
struct SquareFamily {
  // Has no rebuild and no rebuild_doc, so only Square::record_function is registered.
  static constexpr const char* context_name = "SquareContext";
  static constexpr py::Text record_doc = "square_record(arguments, shape, argument_shape)\n--\n\n";
  static constexpr std::size_t arguments = 1;
  using Inputs = std::tuple<numpy::Array<Complex, 1>>;
  static py::Maybe<std::tuple<std::vector<Complex>>> core_inputs(Inputs& inputs) {
    auto z = family::flat_values(std::get<0>(inputs));
    if (!z) return {};
    return std::tuple{std::move(*z)};
  }
  static constexpr auto record = &square_array;
};

// a b of two arguments (flat lengths 1 or the common one), with its rebuild.
struct ProductFamily {
  static constexpr const char* context_name = "ProductContext";
  static constexpr py::Text record_doc = "product_record(a, b, shape, argument_shapes)\n--\n\n";
  static constexpr py::Text rebuild_doc = "product_context(a, b, shape, argument_shapes)\n--\n\n";
  static constexpr std::size_t arguments = 2;
  using Inputs = std::tuple<numpy::Array<Complex, 1>, numpy::Array<Complex, 1>>;
  static py::Maybe<std::tuple<std::vector<Complex>, std::vector<Complex>, std::size_t>> core_inputs(Inputs& inputs) {
    auto a = family::flat_values(std::get<0>(inputs));
    if (!a) return {};
    auto b = family::flat_values(std::get<1>(inputs));
    if (!b) return {};
    // The common output length. Two lengths that neither match nor equal 1 are refused with this
    // message.
    auto len = context::value(
        core_broadcast::length({a->size(), b->size()}, "product arrays must have equal lengths or scalar inputs"));
    if (!len) return {};
    return std::tuple{std::move(*a), std::move(*b), *len};
  }
  static constexpr auto record = &product_array;
  // Rebuilds the record directly from the broadcast inputs, without computing values.
  static constexpr auto rebuild = &ProductRecord::create;
};

using Square = family::Broadcast<SquareFamily>;
using Product = family::Broadcast<ProductFamily>;

// The entries are copied into the dict by hooks(), and end_of_table ends the walk.
PyMethodDef functions[] = {
    py::function<as_cotangent, "as_cotangent(cotangent)\n--\n\n">(),
    py::function<as_real_tangent, "as_real_tangent(tangent)\n--\n\n">(),
    py::function<as_real_cotangent, "as_real_cotangent(cotangent)\n--\n\n">(),
    py::function<lend, "lend(matrix)\n--\n\n">(),
    py::function<from_array, "from_array(matrix, name)\n--\n\n">(),
    py::function<rows_of<double, 2>, "rows2(rows, name)\n--\n\n">(),
    py::function<rows_of<double, 3>, "rows3(rows, name)\n--\n\n">(),
    py::function<rows_of<Complex, 3>, "complex_rows3(rows, name)\n--\n\n">(),
    py::function<core_matrix, "core_matrix(rows, cols)\n--\n\n">(),
    py::function<owned_result, "owned_result(rows, cols, real)\n--\n\n">(),
    py::function<memory_cache, "memory_cache()\n--\n\n">(),
    py::function<release_memory_cache, "release_memory_cache()\n--\n\n">(),
    py::function<shaped, "shaped(values, shape, real)\n--\n\n">(),
    py::function<layout_error, "layout_error(kind)\n--\n\n">(),
    py::function<finite_cotangent, "finite_cotangent(cotangent, shape)\n--\n\n">(),
    py::function<matrix_cotangent, "matrix_cotangent(cotangent, rows, cols)\n--\n\n">(),
    py::function<merged_cotangent, "merged_cotangent(cotangent, shape, rows, cols)\n--\n\n">(),
    py::function<vector_cotangent, "vector_cotangent(cotangent, n)\n--\n\n">(),
    py::function<finite_tangent<convert::Cotangent>, "finite_tangent(tangent, shape)\n--\n\n">(),
    py::function<finite_tangent<convert::RealTangent>, "finite_real_tangent(tangent, shape)\n--\n\n">(),
    py::function<scalar_tangent, "scalar_tangent(tangent)\n--\n\n">(),
    py::function<vector_tangent<convert::Cotangent>, "vector_tangent(tangent, n)\n--\n\n">(),
    py::function<vector_tangent<convert::RealTangent>, "vector_real_tangent(tangent, n)\n--\n\n">(),
    py::function<check_broadcast, "check_broadcast(shape, argument_shapes)\n--\n\n">(),
    py::function<check_flat_shape, "check_flat_shape(shape, lengths)\n--\n\n">(),
    py::function<tangents, "tangents(shape, argument_shapes, *tangents)\n--\n\n">(),
    py::function<real_tangent, "real_tangent(tangent, argument_shape, shape)\n--\n\n">(),
    py::function<cotangent, "cotangent(cotangent, shape)\n--\n\n">(),
    py::function<reduce_broadcast, "reduce_broadcast(gradient, shape, argument_shape, real)\n--\n\n">(),
    py::function<reduce_gradients, "reduce_gradients(shape, argument_shapes, *gradients)\n--\n\n">(),
    Square::record_function(),
    Product::record_function(),
    Product::rebuild_function(),
    py::end_of_table,
};

// Added to the dict under each class's name.
py::ClassBase* const classes[] = {&Square::Context::type, &Product::Context::type};

}  // namespace convert_hooks

// Builds one dict from the three function tables and the classes. Each function is created with no
// self and no module and stored under its name. Any failure returns empty, which releases the
// partly filled dict.
py::Ref hooks() {
  py::Ref dict = py::Ref::steal(PyDict_New());
  if (!dict) return {};
  for (PyMethodDef* definition = hook_functions; definition->ml_name != nullptr; ++definition) {
    py::Ref function = py::Ref::steal(PyCFunction_NewEx(definition, nullptr, nullptr));
    if (!function || PyDict_SetItemString(dict.get(), definition->ml_name, function.get()) != 0) return {};
  }
  for (PyMethodDef* definition = convert_hooks::functions; definition->ml_name != nullptr; ++definition) {
    py::Ref function = py::Ref::steal(PyCFunction_NewEx(definition, nullptr, nullptr));
    if (!function || PyDict_SetItemString(dict.get(), definition->ml_name, function.get()) != 0) return {};
  }
  for (PyMethodDef* definition = ufunc_hooks::functions; definition->ml_name != nullptr; ++definition) {
    py::Ref function = py::Ref::steal(PyCFunction_NewEx(definition, nullptr, nullptr));
    if (!function || PyDict_SetItemString(dict.get(), definition->ml_name, function.get()) != 0) return {};
  }
  for (py::ClassBase* description : convert_hooks::classes) {
    const py::Maybe<PyTypeObject*> type = py::class_object(*description);
    if (!type || PyDict_SetItemString(dict.get(), description->name, reinterpret_cast<PyObject*>(*type)) != 0)
      return {};
  }
  // Toy contexts and Solver are added by name. The Broken class is not added here and is reached
  // only through make_broken_class.
  for (py::ClassBase* description : {static_cast<py::ClassBase*>(&ToyContext::type), static_cast<py::ClassBase*>(&solver_class)}) {
    const py::Maybe<PyTypeObject*> type = py::class_object(*description);
    if (!type || PyDict_SetItemString(dict.get(), description->name, reinterpret_cast<PyObject*>(*type)) != 0)
      return {};
  }
  return dict;
}

}  // namespace

}  // namespace quorix_native::test_hooks

// Exported with default visibility so that ctypes can find it by name. The dict is built inside
// py::guarded.
extern "C" __attribute__((visibility("default"))) PyObject* quorix_native_test_hooks() {
  return quorix_native::py::guarded([] { return quorix_native::test_hooks::hooks(); });
}
