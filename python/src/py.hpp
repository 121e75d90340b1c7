// The one thin layer over the CPython C API that every binding is written on:
// owned references, the layer's one failure convention (below), parameter tables read from text signatures, argument conversion with the
// "while processing '{}'" note, entry trampolines (no C++ exception escapes,
// the floating-point guard around every body), lock release, and class
// objects built once from static descriptions.
//
// A binding body reads "convert, check, call the core, shape":
//
//   py::Ref set_num_threads(py::Call& call) {
//     std::optional<std::uint64_t> threads;      // None or an unsigned integer
//     if (!call.parse(threads)) return {};       // conversion error + parameter note, passed on
//     ...
//     return py::none();
//   }
//   PyMethodDef functions[] = {                  // a module group (no end marker)
//       py::function<set_num_threads, "set_num_threads(threads)\n--\n\nOverride ...">(),
//   };
//
// A class is a static description whose instances own one native value
// (context classes are made from a family description, family.hpp):
//
//   extern py::Class<Solver> solver_class;
//   py::Ref solve(py::Call& call) {
//     const Solver& solver = py::payload<Solver>(call.self());
//     ...
//   }
//   PyMethodDef solver_methods[] = {
//       py::method<solve, "solve($self, *, rtol=1e-10)\n--\n\nSolves.">(),
//       py::end_of_table,
//   };
//   py::Class<Solver> solver_class{"Solver", nullptr, solver_methods};
//   ... return py::instance(solver_class, Solver{rows});
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "numerics/complex.hpp"
#include "numerics/fpmode.hpp"

namespace quorix_native::py {

using quorix_core::numerics::FpModeGuard;

// ---- References ---------------------------------------------------------------

// An owned (strong) reference; empty means "failed, a Python exception is pending".
class Ref {
 public:
  Ref() noexcept = default;
  static Ref steal(PyObject* object) noexcept {
    Ref ref;
    ref.object_ = object;
    return ref;
  }
  static Ref borrow(PyObject* object) noexcept {
    Py_XINCREF(object);
    return steal(object);
  }
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(object_);
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(object_); }

  PyObject* get() const noexcept { return object_; }
  PyObject* release() noexcept { return std::exchange(object_, nullptr); }
  explicit operator bool() const noexcept { return object_ != nullptr; }

 private:
  PyObject* object_ = nullptr;
};

inline Ref none() { return Ref::borrow(Py_None); }

// ---- Failure convention -----------------------------------------------------------
//
// Every fallible function of the layer returns a result that is empty on
// failure, with the Python exception pending: py::Ref for a Python object,
// py::Maybe<T> for a native value, py::Maybe<> for a step that gives nothing.
// So `return {};` passes a failure on, `if (!step) return {};` tests for one,
// and `return py::raise(...)` starts one in any of them. Only the slots that
// CPython calls (entry trampolines, the module's exec slot) speak its -1/null.

struct Ok {};
inline constexpr Ok ok{};

template <class T = Ok>
using Maybe = std::optional<T>;

// The empty result of any fallible function, as raise() gives it.
struct Failure {
  template <class T>
  operator std::optional<T>() const noexcept {
    return std::nullopt;
  }
  operator Ref() const noexcept { return {}; }
};

// Sets the exception `type(message)`.
Failure raise(PyObject* type, const char* message);
Failure raise(PyObject* type, const std::string& message);
// TypeError "'{}' object is not an instance of '{}'" (for None: "'None' is not
// an instance of '{}'") with the type name of `value` and `expected`.
Failure type_error(PyObject* value, const char* expected);
// Adds the note "while processing '{}'" to the pending exception.
void add_parameter_note(std::string_view parameter);
// Replaces the pending exception by `type(message)` whose cause is the old one.
Failure raise_with_cause(PyObject* type, const std::string& message);

// ---- Text signatures ---------------------------------------------------------------

// A string literal usable as a template argument (docstrings, names).
template <std::size_t N>
struct Text {
  char chars[N];
  consteval Text(const char (&text)[N]) { std::copy_n(text, N, chars); }
  constexpr std::string_view view() const { return {chars, N - 1}; }
};

struct Param {
  std::string_view name;
  bool keyword_only = false;
  bool required = true;
};

inline constexpr std::size_t max_params = 12;

// The parameters of a text signature "name($self, a, b=1, *, c=2)" or
// "name(*tangents)": named parameters in order, how many of them may come by
// position, and whether extra positional arguments are collected.
struct Signature {
  std::string_view name;
  std::array<Param, max_params> params{};
  std::size_t count = 0;
  std::size_t positional = 0;
  bool varargs = false;
};

// Reads the text signature at the head of a docstring "sig\n--\n\n...".
// Evaluated at compile time: a malformed docstring does not compile.
consteval Signature parse_signature(std::string_view doc) {
  Signature signature;
  const std::size_t open = doc.find('(');
  if (open == std::string_view::npos) throw "docstring must start with a text signature";
  std::size_t close = open;
  for (int depth = 0; close < doc.size(); ++close) {
    if (doc[close] == '(') ++depth;
    if (doc[close] == ')' && --depth == 0) break;
  }
  if (doc.substr(close + 1, 4) != "\n--\n") throw "docstring must start with a text signature and a line \"--\"";
  signature.name = doc.substr(0, open);
  std::string_view list = doc.substr(open + 1, close - open - 1);
  bool keyword_only = false;
  while (!list.empty()) {
    const std::size_t comma = list.find(", ");
    const std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 2);
    if (item == "$self") continue;
    if (item == "*") {
      keyword_only = true;
      continue;
    }
    if (item.front() == '*') {
      signature.varargs = true;
      keyword_only = true;
      continue;
    }
    if (signature.count == max_params) throw "too many parameters";
    const std::size_t equals = item.find('=');
    signature.params[signature.count++] = Param{item.substr(0, equals), keyword_only, equals == std::string_view::npos};
    if (!keyword_only) ++signature.positional;
  }
  return signature;
}

// The name before "(" as a NUL-terminated array, for PyMethodDef.
template <Text Doc>
inline constexpr auto name_of = [] {
  constexpr std::string_view name = parse_signature(Doc.view()).name;
  std::array<char, name.size() + 1> chars{};
  std::copy_n(name.data(), name.size(), chars.data());
  return chars;
}();

// ---- Argument conversion ---------------------------------------------------------------

// The text of an integer outside the range of its target type.
inline constexpr const char* integer_range_text = "out of range integral type conversion attempted";
// OverflowError with integer_range_text.
Failure integer_range_error();

// Each converter reads one Python object into a native value, or fails (the
// convention above). Integers accept anything with an index (the
// interpreter's TypeError otherwise); a value outside the target type, of any
// size or sign, is integer_range_error().
Maybe<> convert(PyObject* object, PyObject*& out);  // any object, borrowed
Maybe<> convert(PyObject* object, std::uint64_t& out);
Maybe<> convert(PyObject* object, std::int64_t& out);
Maybe<> convert(PyObject* object, std::uint32_t& out);
Maybe<> convert(PyObject* object, std::int32_t& out);
Maybe<> convert(PyObject* object, std::uint8_t& out);
Maybe<> convert(PyObject* object, double& out);
Maybe<> convert(PyObject* object, bool& out);
Maybe<> convert(PyObject* object, quorix_core::Complex& out);
Maybe<> convert(PyObject* object, std::string& out);

template <class T>
Maybe<> convert(PyObject* object, std::optional<T>& out) {
  if (object == Py_None) {
    out.reset();
    return ok;
  }
  T value{};
  if (!convert(object, value)) return {};
  out = std::move(value);
  return ok;
}

// A list or tuple, element by element (shapes, name lists); anything else is
// the layer's TypeError naming 'Sequence'.
Maybe<> is_list_or_tuple(PyObject* object, const char* expected);

// Lists and tuples of lists and tuples: both declared before either reads its
// items.
template <class T, std::size_t N>
Maybe<> convert(PyObject* object, std::array<T, N>& out);
template <class T>
Maybe<> convert(PyObject* object, std::vector<T>& out);

// The items of a sequence are read one at a time, never copied out all at
// once: the length (len()) is all that is known before an item is read, so a
// wrong length costs nothing whatever the sequence holds (a NumPy array of any
// size, a broadcast view with no memory behind it).
//
// The length of a sequence: a list's or tuple's own, else len().
Maybe<std::size_t> length_of(PyObject* sequence);
// Item i of a sequence (a list or tuple item held, else sequence[i]).
Ref item_of(PyObject* sequence, std::size_t i);

// read(item) for the items of a sequence in order, as Python iterates them:
// reading an item can run Python code that changes a list, so the length is
// read again before every item and the item is held while it is read.
template <class F>
Maybe<> each_item(PyObject* sequence, F&& read) {
  for (std::size_t i = 0;; ++i) {
    const Maybe<std::size_t> length = length_of(sequence);
    if (!length) return {};
    if (i >= *length) return ok;
    const Ref item = item_of(sequence, i);
    if (!item || !read(item.get())) return {};
  }
}

// ValueError "expected a sequence of length {expected} (got {length})".
Failure length_error(std::size_t expected, std::size_t length);

// read(item, j) for the N items of a sequence; any other length, read before
// the first item and again before every other as in each_item, is the
// length_error.
template <std::size_t N, class F>
Maybe<> exactly_items(PyObject* sequence, F&& read) {
  for (std::size_t j = 0;; ++j) {
    const Maybe<std::size_t> length = length_of(sequence);
    if (!length) return {};
    if (*length != N) return length_error(N, *length);
    if (j == N) return ok;
    const Ref item = item_of(sequence, j);
    if (!item || !read(item.get(), j)) return {};
  }
}

// A list or tuple of exactly N items.
template <class T, std::size_t N>
Maybe<> convert(PyObject* object, std::array<T, N>& out) {
  if (!is_list_or_tuple(object, "Sequence")) return {};
  return exactly_items<N>(object, [&out](PyObject* item, std::size_t j) { return convert(item, out[j]); });
}

// A list or tuple of any length.
template <class T>
Maybe<> convert(PyObject* object, std::vector<T>& out) {
  if (!is_list_or_tuple(object, "Sequence")) return {};
  std::vector<T> values;
  values.reserve(static_cast<std::size_t>(Py_SIZE(object)));
  if (!each_item(object, [&values](PyObject* item) -> Maybe<> {
        T value{};
        if (!convert(item, value)) return {};
        values.push_back(std::move(value));
        return ok;
      }))
    return {};
  out = std::move(values);
  return ok;
}

// ---- Result conversion -------------------------------------------------------------------

Ref to_python(bool value);
Ref to_python(std::uint64_t value);
Ref to_python(std::int64_t value);
Ref to_python(double value);
Ref to_python(quorix_core::Complex value);
Ref to_python(std::string_view value);
// A new tuple that takes over the given references (empty if any is empty).
Ref tuple(std::span<Ref> items);
template <class... R>
Ref tuple(R&&... items) {
  std::array<Ref, sizeof...(R)> array{std::move(items)...};
  return tuple(std::span<Ref>(array));
}

// ---- Calls ------------------------------------------------------------------------------

// The arguments of one call matched against a signature. Parameters are
// bound by position or keyword; omitted optional ones stay null.
class Call {
 public:
  Call(PyObject* self, PyObject* const* args, std::size_t nargs, PyObject* kwnames,
       const Signature& signature) noexcept
      : self_(self), args_(args), nargs_(nargs), kwnames_(kwnames), signature_(signature) {}

  // Matches the arguments; TypeError for a call that does not fit.
  Maybe<> bind();

  PyObject* self() const noexcept { return self_; }
  // The object given for parameter i (borrowed), or null when omitted.
  PyObject* operator[](std::size_t i) const noexcept { return bound_[i]; }
  // Positional arguments beyond the named ones ("*tangents").
  std::span<PyObject* const> varargs() const noexcept {
    return nargs_ > signature_.positional ? std::span(args_ + signature_.positional, nargs_ - signature_.positional)
                                          : std::span<PyObject* const>{};
  }
  std::string_view parameter_name(std::size_t i) const noexcept { return signature_.params[i].name; }

  // Converts the leading parameters in order into `out...`; omitted optional
  // parameters keep the value already in their variable (the default). A failed
  // conversion keeps its exception and gets the note naming the parameter.
  template <class... T>
  Maybe<> parse(T&... out) {
    static_assert(sizeof...(T) <= max_params);
    std::size_t i = 0;
    if ((parse_one(i++, out) && ...)) return ok;
    return {};
  }
  template <class T>
  Maybe<> parse_one(std::size_t i, T& out) {
    if (bound_[i] == nullptr || convert(bound_[i], out)) return ok;
    add_parameter_note(signature_.params[i].name);
    return {};
  }

 private:
  PyObject* self_;
  PyObject* const* args_;
  std::size_t nargs_;
  PyObject* kwnames_;
  const Signature& signature_;
  std::array<PyObject*, max_params> bound_{};
};

using Body = Ref (*)(Call&);

// ---- Entry trampolines ----------------------------------------------------------------

// Runs `body` so that nothing escapes to the interpreter: std::bad_alloc
// becomes MemoryError, any other C++ exception SystemError with its text.
template <class F>
PyObject* guarded(F&& body) noexcept {
  try {
    return body().release();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& fault) {
    PyErr_SetString(PyExc_SystemError, fault.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unknown native failure");
  }
  return nullptr;
}

template <Body F, Text Doc>
PyObject* entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  static constexpr Signature signature = parse_signature(Doc.view());
  return guarded([&] {
    Call call(self, args, static_cast<std::size_t>(PyVectorcall_NARGS(nargs)), kwnames, signature);
    if (!call.bind()) return Ref{};
    FpModeGuard guard;
    return F(call);
  });
}

template <Body F, Text Doc>
constexpr PyMethodDef method_def(int extra_flags) {
  return {name_of<Doc>.data(), reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&entry<F, Doc>)),
          METH_FASTCALL | METH_KEYWORDS | extra_flags, Doc.chars};
}

// A module function; its parameters come from the text signature in `Doc`.
template <Body F, Text Doc>
constexpr PyMethodDef function() {
  return method_def<F, Doc>(0);
}
// An instance method ("name($self, ...)"); `call.self()` is the instance.
template <Body F, Text Doc>
constexpr PyMethodDef method() {
  return method_def<F, Doc>(0);
}
// A static method (called on the class, no receiver).
template <Body F, Text Doc>
constexpr PyMethodDef static_method() {
  return method_def<F, Doc>(METH_STATIC);
}

inline constexpr PyMethodDef end_of_table{nullptr, nullptr, 0, nullptr};

// ---- Interpreter lock ------------------------------------------------------------------

// Releases the interpreter lock for its lifetime; nothing in its scope may
// touch a Python object or a reference count.
class Unlocked {
 public:
  Unlocked() noexcept : state_(PyEval_SaveThread()) {}
  ~Unlocked() { PyEval_RestoreThread(state_); }
  Unlocked(const Unlocked&) = delete;
  Unlocked& operator=(const Unlocked&) = delete;

 private:
  PyThreadState* state_;
};

template <class F>
decltype(auto) without_lock(F&& work) {
  Unlocked unlocked;
  return std::forward<F>(work)();
}

// ---- Class objects -----------------------------------------------------------------------

// The memory of an instance: the object header, then the native value it owns.
template <class P>
struct Instance {
  PyObject_HEAD
  P value;
};

// The static description of one class; its class object is made on first need
// and kept for the life of the process (the description is its cell).
struct ClassBase {
  const char* name;         // bare class name
  const char* doc;          // null: no docstring
  PyMethodDef* methods;     // null-terminated, or null
  PyGetSetDef* getters;     // null-terminated, or null
  newfunc constructor;      // null: the class cannot be instantiated from Python
  Py_ssize_t size;
  destructor dealloc;
  PyTypeObject* type = nullptr;
};

template <class P>
void dealloc_instance(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<Instance<P>*>(self)->value.~P();
  type->tp_free(self);
  Py_DECREF(type);
}

template <class P>
struct Class : ClassBase {
  constexpr Class(const char* name, const char* doc, PyMethodDef* methods, PyGetSetDef* getters = nullptr,
                  newfunc constructor = nullptr)
      : ClassBase{name, doc, methods, getters, constructor, sizeof(Instance<P>), &dealloc_instance<P>} {}
};

// The class object (borrowed, lives for the process), or RuntimeError "An
// error occurred while initializing class {}" caused by the failure.
Maybe<PyTypeObject*> class_object(ClassBase& description);

// A new instance of the class that takes over `value`.
template <class P>
Ref instance(Class<P>& description, P&& value) {
  const Maybe<PyTypeObject*> made = class_object(description);
  if (!made) return {};
  PyTypeObject* type = *made;
  PyObject* object = type->tp_alloc(type, 0);
  if (object == nullptr) return {};
  ::new (static_cast<void*>(&reinterpret_cast<Instance<P>*>(object)->value)) P(std::move(value));
  return Ref::steal(object);
}

// The native value of an instance of `Class<P>` (a method's receiver).
template <class P>
const P& payload(PyObject* self) noexcept {
  return reinterpret_cast<const Instance<P>*>(self)->value;
}

// Constructor of a constructible class; `Doc` is the class docstring, whose
// text signature names the constructor's parameters; `call.self()` is the type.
template <Body F, Text Doc>
PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  static constexpr Signature signature = parse_signature(Doc.view());
  return guarded([&] {
    // Lay the tuple and the dict out as one vectorcall argument list.
    const std::size_t nargs = static_cast<std::size_t>(PyTuple_GET_SIZE(args));
    const std::size_t nkw = kwargs != nullptr ? static_cast<std::size_t>(PyDict_GET_SIZE(kwargs)) : 0;
    std::array<PyObject*, 2 * max_params> flat{};
    if (nargs + nkw > flat.size()) {
      PyErr_Format(PyExc_TypeError, "%s() takes at most %d arguments", type->tp_name, int(max_params));
      return Ref{};
    }
    for (std::size_t i = 0; i < nargs; ++i) flat[i] = PyTuple_GET_ITEM(args, Py_ssize_t(i));
    Ref kwnames;
    if (nkw != 0) {
      kwnames = Ref::steal(PyTuple_New(Py_ssize_t(nkw)));
      if (!kwnames) return Ref{};
      Py_ssize_t position = 0, index = 0;
      PyObject *key, *value;
      while (PyDict_Next(kwargs, &position, &key, &value)) {
        Py_INCREF(key);
        PyTuple_SET_ITEM(kwnames.get(), index, key);
        flat[nargs + std::size_t(index++)] = value;
      }
    }
    Call call(reinterpret_cast<PyObject*>(type), flat.data(), nargs, kwnames.get(), signature);
    if (!call.bind()) return Ref{};
    FpModeGuard guard;
    return F(call);
  });
}

// A read-only attribute computed from the instance.
template <Ref (*F)(PyObject* self)>
PyObject* get_entry(PyObject* self, void*) noexcept {
  return guarded([&] {
    FpModeGuard guard;
    return F(self);
  });
}

template <Ref (*F)(PyObject* self)>
constexpr PyGetSetDef getter(const char* name, const char* doc) {
  return {name, &get_entry<F>, nullptr, doc, nullptr};
}

inline constexpr PyGetSetDef end_of_getters{nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace quorix_native::py
