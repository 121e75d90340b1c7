// Objects that exercise the binding layer from the Python tests without adding
// anything to the module: reached through ctypes as the exported C function
// quorix_native_test_hooks(), which returns a dict of functions and classes.
#include <cstdint>
#include <string>
#include <vector>

#include "context.hpp"
#include "module.hpp"
#include "threads.hpp"

namespace quorix_native::test_hooks {

namespace {

namespace fpmode = quorix_core::numerics::fpmode;

using quorix_core::Error;
using quorix_core::Result;

// Parameter binding and conversion of every plain kind.
py::Ref probe(py::Call& call) {
  std::uint64_t count = 0;
  double scale = 2.5;
  bool flag = false;
  std::optional<std::string> label;
  std::vector<std::uint64_t> shape;
  if (!call.parse(count, scale, flag, label, shape)) return {};
  py::Ref extents = py::Ref::steal(PyTuple_New(Py_ssize_t(shape.size())));
  if (!extents) return {};
  for (std::size_t i = 0; i < shape.size(); ++i) {
    py::Ref extent = py::to_python(shape[i]);
    if (!extent) return {};
    PyTuple_SET_ITEM(extents.get(), Py_ssize_t(i), extent.release());
  }
  return py::tuple(py::to_python(count), py::to_python(scale), py::to_python(flag),
                   label ? py::to_python(std::string_view(*label)) : py::none(), std::move(extents));
}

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
  double x = 0;
  if (!call.parse(x)) return {};
  return py::to_python(x * x);
}

// Raises the mapped exception of a core error of the given kind.
py::Ref raise_core(py::Call& call) {
  std::uint32_t kind = 0;
  std::string message;
  if (!call.parse(kind, message)) return {};
  switch (kind) {
    case 0: return context::error(Error::invalid(message));
    case 1: return context::error(Error::unsupported(quorix_core::UnsupportedDerivative(std::stoi(message))));
    case 2: return context::error(Error::special_function(message));
    case 3: return context::error(Error::non_finite(message));
    case 4: return context::error(Error::not_converged(message));
    case 5: return context::error(Error::singular());
    case 6: return context::error(Error::out_of_memory_message(message));
    default: return py::raise(PyExc_ValueError, "unknown error kind");
  }
}

// Runs core work through `detached`; reports whether the lock was released
// meanwhile, or the work's error when `fail` is set.
py::Ref detached_probe(py::Call& call) {
  bool fail = false;
  if (!call.parse(fail)) return {};
  std::vector<double> owned(1000, 1.0);
  auto released = context::detached([owned = std::move(owned), fail]() -> Result<bool> {
    if (fail) return Error::not_converged("work failed");
    return PyGILState_Check() == 0 && owned.size() == 1000;
  });
  if (!released) return {};
  return py::to_python(*released);
}

// Sums the block indices 0 .. n-1 on the shared worker pool, with the lock released.
py::Ref parallel_blocks(py::Call& call) {
  std::uint64_t blocks = 0;
  if (!call.parse(blocks)) return {};
  std::vector<std::uint64_t> slots(blocks, 0);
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
  return py::to_python(std::uint64_t(fpmode::read_control() & fpmode::flush_bits()));
}

py::Ref fail_in_body(py::Call&) { return py::raise(PyExc_ValueError, "failed in body"); }

py::Ref throw_bad_alloc(py::Call&) { throw std::bad_alloc(); }

py::Ref throw_fault(py::Call&) { throw std::runtime_error("internal fault"); }

// Calls `callable` with the flush bits set; gives (result, exception, flush
// bits after the call) and restores the control register.
py::Ref with_flush_modes(py::Call& call) {
  PyObject* callable = nullptr;
  if (!call.parse(callable)) return {};
  const std::uint64_t before = fpmode::read_control();
  fpmode::write_control(before | fpmode::flush_bits());
  py::Ref result = py::Ref::steal(PyObject_CallNoArgs(callable));
  const std::uint64_t after = fpmode::read_control() & fpmode::flush_bits();
  fpmode::write_control(before);
  py::Ref exception = py::none();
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
  std::vector<std::uint8_t> bytes;
  Result<std::vector<std::uint8_t>> save_state() const { return bytes; }
  static Result<ToyRecord> from_state(std::span<const std::uint8_t> state) {
    if (!state.empty() && state[0] == 0xFF) return Error::invalid("invalid native derivative state");
    return ToyRecord{std::vector<std::uint8_t>(state.begin(), state.end())};
  }
};

extern py::Class<ToyRecord> toy_context;

py::Ref toy_pullback(py::Call& call) {
  double cotangent = 0;
  if (!call.parse(cotangent)) return {};
  return py::to_python(cotangent * double(py::payload<ToyRecord>(call.self()).bytes.size()));
}

py::Ref toy_state_spec(py::Call& call) {
  std::uint64_t n = 0;
  if (!call.parse(n)) return {};
  return py::to_python(n);
}

PyMethodDef toy_methods[] = {
    py::static_method<toy_state_spec, "_state_spec(n)\n--\n\n">(),
    context::state_def<ToyRecord, toy_context>(),
    context::from_state_def<ToyRecord, toy_context>(),
    py::method<toy_pullback, "pullback($self, cotangent)\n--\n\n">(),
    py::end_of_table,
};

py::Class<ToyRecord> toy_context{"ToyContext", nullptr, toy_methods};

py::Ref make_toy(py::Call& call) {
  std::string text;
  if (!call.parse(text)) return {};
  return py::instance(toy_context, ToyRecord{std::vector<std::uint8_t>(text.begin(), text.end())});
}

// A constructible class with a getter.
struct Solver {
  std::uint64_t rows;
};

extern py::Class<Solver> solver_class;

py::Ref solver_new(py::Call& call) {
  std::uint64_t rows = 0;
  if (!call.parse(rows)) return {};
  return py::instance(solver_class, Solver{rows});
}

py::Ref solver_dimension(PyObject* self) { return py::to_python(py::payload<Solver>(self).rows); }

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

py::Class<Solver> solver_class{"Solver", solver_doc.chars, solver_methods, solver_getters,
                               &py::construct<solver_new, solver_doc>};

// A description the interpreter refuses (a method both static and class).
PyObject* never_called(PyObject*, PyObject*) { return nullptr; }

PyMethodDef broken_methods[] = {
    {"both", &never_called, METH_NOARGS | METH_STATIC | METH_CLASS, nullptr},
    py::end_of_table,
};

py::Class<Solver> broken_class{"Broken", nullptr, broken_methods};

py::Ref make_broken_class(py::Call&) {
  PyTypeObject* type = py::class_object(broken_class);
  return type != nullptr ? py::Ref::borrow(reinterpret_cast<PyObject*>(type)) : py::Ref{};
}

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
    py::function<make_toy, "make_toy(text)\n--\n\n">(),
    py::end_of_table,
};

py::Ref hooks() {
  py::Ref dict = py::Ref::steal(PyDict_New());
  if (!dict) return {};
  for (PyMethodDef* definition = hook_functions; definition->ml_name != nullptr; ++definition) {
    py::Ref function = py::Ref::steal(PyCFunction_NewEx(definition, nullptr, nullptr));
    if (!function || PyDict_SetItemString(dict.get(), definition->ml_name, function.get()) != 0) return {};
  }
  for (py::ClassBase* description : {static_cast<py::ClassBase*>(&toy_context), static_cast<py::ClassBase*>(&solver_class)}) {
    PyTypeObject* type = py::class_object(*description);
    if (type == nullptr || PyDict_SetItemString(dict.get(), description->name, reinterpret_cast<PyObject*>(type)) != 0)
      return {};
  }
  return dict;
}

}  // namespace

}  // namespace quorix_native::test_hooks

extern "C" __attribute__((visibility("default"))) PyObject* quorix_native_test_hooks() {
  return quorix_native::py::guarded([] { return quorix_native::test_hooks::hooks(); });
}
