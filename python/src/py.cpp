/*
 * Implements the non-template half of the binding layer: raising exceptions and attaching notes or
 * causes, matching one call's arguments to a parsed signature, converting Python objects to native
 * values and results back, and building class objects. Every fallible function here returns an
 * empty `Failure` or `Maybe` with the Python exception pending, so callers pass failures on
 * unchanged. `Call::bind` fills `bound_`, which `Call::parse` then reads, so it must run first.
 * `class_object` caches the made type in its description, so only the first call builds it.
 */
#include "py.hpp"

#include <deque>
#include <type_traits>
#include <utility>

namespace quorix_native::py {

// ---- Raising ------------------------------------------------------------------------------

Failure raise(PyObject* type, const char* message) {
  PyErr_SetString(type, message);
  return {};
}

Failure raise(PyObject* type, const std::string& message) { return raise(type, message.c_str()); }

Failure type_error(PyObject* value, const char* expected) {
  if (value == Py_None) {
    PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", expected);
    return {};
  }
  // PyType_GetName gives a new reference; when it fails, its own exception is already pending and
  // is passed on instead of the TypeError.
  Ref name = Ref::steal(PyType_GetName(Py_TYPE(value)));
  if (!name) return {};
  PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%s'", name.get(), expected);
  return {};
}

namespace {

// The pending exception as one normalised object with its traceback attached.
PyObject* fetch_exception() {
  // PyErr_Fetch clears the indicator and hands over owned references. Normalising turns a bare
  // type or message into an exception instance, so `value` can carry the traceback. The result is
  // null when nothing was pending.
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return value;
}

void restore_exception(PyObject* value) {
  // PyErr_SetObject takes its own reference, so the one from fetch_exception is dropped here. The
  // traceback survives because it was attached to the instance.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(value)), value);
  Py_DECREF(value);
}

}  // namespace

void add_parameter_note(std::string_view parameter) {
  // The exception is taken off first, because calling add_note with an exception still pending
  // would not be a valid API call.
  PyObject* exception = fetch_exception();
  if (exception == nullptr) return;
  std::string text = "while processing '";
  text.append(parameter);
  text += '\'';
  Ref note = Ref::steal(PyUnicode_FromStringAndSize(text.data(), Py_ssize_t(text.size())));
  Ref done = note ? Ref::steal(PyObject_CallMethod(exception, "add_note", "O", note.get())) : Ref{};
  if (!done) {
    // The note is decoration: the original failure is the one to report.
    PyErr_Clear();
  }
  restore_exception(exception);
}

Failure raise_with_cause(PyObject* type, const std::string& message) {
  // With nothing pending, the new exception is simply left as set. Otherwise it is fetched back in
  // normalised form, so that it is an instance that can hold the cause.
  PyObject* cause = fetch_exception();
  PyErr_SetString(type, message.c_str());
  if (cause == nullptr) return {};
  PyObject* raised = fetch_exception();
  if (raised == nullptr) {
    Py_DECREF(cause);
    return {};
  }
  PyException_SetCause(raised, cause);  // steals cause
  restore_exception(raised);
  return {};
}

// ---- Calls ---------------------------------------------------------------------------------

namespace {

std::string quoted(std::string_view name) {
  std::string text = "'";
  text.append(name);
  text += '\'';
  return text;
}

}  // namespace

Maybe<> Call::bind() {
  const Signature& s = signature_;
  const std::string function(s.name);
  // Example: for "f(a, b=1, *, c=2)", positional is 2, so f(1, 2, 3) raises "f() takes 2
  // positional arguments but 3 were given". With "*tangents", the extra arguments are left unbound
  // for varargs().
  if (nargs_ > s.positional && !s.varargs) {
    return raise(PyExc_TypeError, function + "() takes " + std::to_string(s.positional) + " positional argument" +
                                     (s.positional == 1 ? "" : "s") + " but " + std::to_string(nargs_) +
                                     (nargs_ == 1 ? " was" : " were") + " given");
  }
  // With varargs, nargs_ may exceed positional; only the named slots are bound here.
  const std::size_t bound_by_position = std::min(nargs_, s.positional);
  for (std::size_t i = 0; i < bound_by_position; ++i) bound_[i] = args_[i];
  if (kwnames_ != nullptr) {
    const std::size_t nkw = std::size_t(PyTuple_GET_SIZE(kwnames_));
    for (std::size_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames_, Py_ssize_t(k));
      Py_ssize_t length = 0;
      const char* utf8 = PyUnicode_AsUTF8AndSize(key, &length);
      if (utf8 == nullptr) return {};
      const std::string_view keyword(utf8, std::size_t(length));
      std::size_t index = 0;
      while (index < s.count && s.params[index].name != keyword) ++index;
      if (index == s.count)
        return raise(PyExc_TypeError, function + "() got an unexpected keyword argument " + quoted(keyword));
      // A keyword naming a parameter already filled by position, or by an earlier keyword, is
      // rejected.
      if (bound_[index] != nullptr)
        return raise(PyExc_TypeError, function + "() got multiple values for argument " + quoted(keyword));
      // Keyword values follow the positional ones in the vectorcall array, so keyword k sits at
      // nargs_ + k.
      bound_[index] = args_[nargs_ + k];
    }
  }
  for (std::size_t i = 0; i < s.count; ++i) {
    // A parameter is required when its signature item has no "=".
    if (s.params[i].required && bound_[i] == nullptr)
      return raise(PyExc_TypeError, function + "() missing required argument " + quoted(s.params[i].name));
  }
  return ok;
}

// ---- Argument conversion ------------------------------------------------------------------

Maybe<> convert(PyObject* object, PyObject*& out) {
  // Borrowed without a new reference; it stays valid only while the call's arguments do.
  out = object;
  return ok;
}

Failure integer_range_error() { return raise(PyExc_OverflowError, integer_range_text); }

namespace {

// The integer index of `object` when it lies in the range of T.
template <class T>
Maybe<> convert_integer(PyObject* object, T& out) {
  // PyNumber_Index accepts int, bool and anything with __index__, but raises the interpreter's
  // TypeError for a float.
  Ref index = Ref::steal(PyNumber_Index(object));
  if (!index) return {};
  int overflow = 0;  // the sign of a value beyond 64 signed bits
  const long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (overflow == 0) {
    // -1 is also a real value, so only a pending error marks a failure.
    if (value == -1 && PyErr_Occurred()) return {};
    // Example: 300 into uint8_t, or -1 into uint64_t, gives integer_range_error.
    if (!std::in_range<T>(value)) return integer_range_error();
    out = T(value);
    return ok;
  }
  if constexpr (std::is_same_v<T, std::uint64_t>) {
    // From 2^63 on, only the unsigned reading tells whether it fits.
    if (overflow > 0) {
      // 2^64 - 1 reads back as the all-ones value with no error, hence the PyErr_Occurred test.
      // From 2^64 upward the OverflowError is cleared, so the layer's uniform message replaces it.
      const unsigned long long wide = PyLong_AsUnsignedLongLong(index.get());
      if (wide != static_cast<unsigned long long>(-1) || !PyErr_Occurred()) {
        out = wide;
        return ok;
      }
      PyErr_Clear();
    }
  }
  return integer_range_error();
}

}  // namespace

Maybe<> convert(PyObject* object, std::uint64_t& out) { return convert_integer(object, out); }
Maybe<> convert(PyObject* object, std::int64_t& out) { return convert_integer(object, out); }
Maybe<> convert(PyObject* object, std::uint32_t& out) { return convert_integer(object, out); }
Maybe<> convert(PyObject* object, std::int32_t& out) { return convert_integer(object, out); }
Maybe<> convert(PyObject* object, std::uint8_t& out) { return convert_integer(object, out); }

Maybe<> convert(PyObject* object, double& out) {
  // The -1.0 ambiguity is resolved the same way as for integers.
  const double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred()) return {};
  out = value;
  return ok;
}

Maybe<> convert(PyObject* object, bool& out) {
  // Strictly bool: 0 and 1 are rejected here, unlike for the integer converters.
  if (!PyBool_Check(object)) return type_error(object, "bool");
  out = object == Py_True;
  return ok;
}

Maybe<> convert(PyObject* object, quorix_core::Complex& out) {
  const Py_complex value = PyComplex_AsCComplex(object);
  // PyComplex_AsCComplex signals failure with a real part of -1.0 and a pending error.
  if (value.real == -1.0 && PyErr_Occurred()) return {};
  out = quorix_core::Complex{value.real, value.imag};
  return ok;
}

Maybe<> convert(PyObject* object, std::string& out) {
  if (!PyUnicode_Check(object)) return type_error(object, "str");
  Py_ssize_t length = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(object, &length);
  if (utf8 == nullptr) return {};
  out.assign(utf8, std::size_t(length));
  return ok;
}

Maybe<> is_list_or_tuple(PyObject* object, const char* expected) {
  if (PyList_Check(object) || PyTuple_Check(object)) return ok;
  return type_error(object, expected);
}

Maybe<std::size_t> length_of(PyObject* sequence) {
  // Lists and tuples report their size directly, without calling __len__.
  if (PyList_Check(sequence) || PyTuple_Check(sequence)) return std::size_t(Py_SIZE(sequence));
  const Py_ssize_t length = PySequence_Size(sequence);
  if (length < 0) return {};
  return std::size_t(length);
}

Ref item_of(PyObject* sequence, std::size_t i) {
  if (PyList_Check(sequence) || PyTuple_Check(sequence))
    return Ref::borrow(PySequence_Fast_GET_ITEM(sequence, Py_ssize_t(i)));
  return Ref::steal(PySequence_GetItem(sequence, Py_ssize_t(i)));
}

Failure length_error(std::size_t expected, std::size_t length) {
  return raise(PyExc_ValueError, "expected a sequence of length " + std::to_string(expected) + " (got " +
                                     std::to_string(length) + ")");
}

// ---- Result conversion ----------------------------------------------------------------------

Ref to_python(bool value) { return Ref::borrow(value ? Py_True : Py_False); }
Ref to_python(std::uint64_t value) { return Ref::steal(PyLong_FromUnsignedLongLong(value)); }
Ref to_python(std::int64_t value) { return Ref::steal(PyLong_FromLongLong(value)); }
Ref to_python(double value) { return Ref::steal(PyFloat_FromDouble(value)); }
Ref to_python(quorix_core::Complex value) { return Ref::steal(PyComplex_FromDoubles(value.re, value.im)); }
Ref to_python(std::string_view value) {
  return Ref::steal(PyUnicode_FromStringAndSize(value.data(), Py_ssize_t(value.size())));
}

Ref tuple(std::span<Ref> items) {
  // Every item is checked before any is released, so a failure leaves each reference with its
  // owner and none leaks.
  for (const Ref& item : items)
    if (!item) return {};
  Ref result = Ref::steal(PyTuple_New(Py_ssize_t(items.size())));
  if (!result) return {};
  // PyTuple_SET_ITEM steals the reference that release() gives up.
  for (std::size_t i = 0; i < items.size(); ++i) PyTuple_SET_ITEM(result.get(), Py_ssize_t(i), items[i].release());
  return result;
}

// ---- Class objects ------------------------------------------------------------------------------

Maybe<PyTypeObject*> class_object(ClassBase& description) {
  if (description.type != nullptr) return description.type;
  // Type names are kept by the interpreter for the life of the class object.
  static std::deque<std::string>* full_names = new std::deque<std::string>();
  std::string full_name = std::string("quorix_rs._native.") + description.name;

  // At most five slots plus the zero terminator fit the six entries.
  std::array<PyType_Slot, 6> slots{};
  std::size_t n = 0;
  slots[n++] = {Py_tp_dealloc, reinterpret_cast<void*>(description.dealloc)};
  if (description.doc != nullptr && description.doc[0] != '\0')
    slots[n++] = {Py_tp_doc, const_cast<char*>(description.doc)};
  if (description.methods != nullptr) slots[n++] = {Py_tp_methods, description.methods};
  if (description.getters != nullptr) slots[n++] = {Py_tp_getset, description.getters};
  if (description.constructor != nullptr)
    slots[n++] = {Py_tp_new, reinterpret_cast<void*>(description.constructor)};
  slots[n] = {0, nullptr};

  unsigned int flags = Py_TPFLAGS_DEFAULT;
  // Without tp_new, calling the class from Python raises instead of inheriting a default
  // constructor.
  if (description.constructor == nullptr) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;

  full_names->push_back(std::move(full_name));
  PyType_Spec spec{full_names->back().c_str(), int(description.size), 0, flags, slots.data()};
  PyObject* type = PyType_FromSpec(&spec);
  if (type == nullptr) {
    // No type keeps this name, so it is dropped.
    full_names->pop_back();
    return raise_with_cause(PyExc_RuntimeError,
                            std::string("An error occurred while initializing class ") + description.name);
  }
  // The new reference is never released; the cached type lives for the process, and later calls
  // return it at the first check.
  description.type = reinterpret_cast<PyTypeObject*>(type);
  return description.type;
}

}  // namespace quorix_native::py
