#include "ufunc/ffi.hpp"

#include <climits>
#include <cstddef>
#include <exception>
#include <new>
#include <string>
#include <type_traits>

// NumPy's ufunc API is used by this unit alone, through the table behind the
// `_UFUNC_API` capsule: the table pointer below is NumPy's PyUFunc_API under a
// name of our own, set by load_ufunc_api. No NumPy array API is used.
#define NO_IMPORT_ARRAY
#define PY_UFUNC_UNIQUE_SYMBOL quorix_native_ufunc_api
// The ufunc object's layout up to the core-dimension slot of NumPy 2.1; its
// presence is checked at run time against the size of the running NumPy's type.
#define NPY_TARGET_VERSION NPY_2_1_API_VERSION
#include <numpy/arrayobject.h>
#include <numpy/ufuncobject.h>

#include "context.hpp"

namespace quorix_native::ufunc::ffi {

static_assert(std::is_same_v<LoopFunction, PyUFuncGenericFunction>, "inner loops have NumPy's generic signature");
static_assert(std::is_same_v<Step, npy_intp>, "steps are npy_intp");
static_assert(type_number::int64 == NPY_LONG && type_number::float64 == NPY_DOUBLE &&
              type_number::complex128 == NPY_CDOUBLE && sizeof(long) == 8);

namespace {

// Set when a loop raised an exception on this thread; cleared once the
// exception is found consumed.
thread_local bool raised_on_this_thread = false;

bool interpreter_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

py::Failure value_error(const std::string& text) {
  py::Ref message = py::Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (message) PyErr_SetObject(PyExc_ValueError, message.get());
  return {};
}

py::Failure invalid_loops(std::string_view name) { return value_error("invalid loops of ufunc " + std::string(name)); }

// ValueError at a null byte inside `text`.
py::Maybe<> no_null_byte(std::string_view what, std::string_view text) {
  const std::size_t at = text.find('\0');
  if (at == std::string_view::npos) return py::ok;
  return value_error(std::string(what) + " contains a null byte at position " + std::to_string(at));
}

// "(),(),...,()->(k)" for nin inputs.
std::string derived_signature(std::size_t nin, std::size_t out_core) {
  std::string inputs;
  for (std::size_t k = 0; k < nin; ++k) inputs += k == 0 ? "()" : ",()";
  return inputs + "->(" + std::to_string(out_core) + ")";
}

py::Ref create_unchecked(std::string_view name, std::span<const LoopSpec> loops,
                           std::optional<std::string_view> signature, const char* doc) {
  // Loop check: at least one record, all agreeing with the first.
  if (loops.empty()) return invalid_loops(name);
  const LoopSpec& first = loops.front();
  for (const LoopSpec& loop : loops) {
    if (loop.nin != first.nin || loop.out_core != first.out_core) return invalid_loops(name);
  }

  // Signature: explicit, derived from the output core length, or none.
  std::optional<std::string> signature_text;
  const bool too_large = loops.size() > static_cast<std::size_t>(INT_MAX) || first.nin > static_cast<std::size_t>(INT_MAX);
  if (signature.has_value()) {
    if (first.out_core.has_value()) return invalid_loops(name);
    if (!no_null_byte("signature", *signature)) return {};
    signature_text.emplace(*signature);
  } else if (first.out_core.has_value() && !too_large) {
    signature_text = derived_signature(first.nin, *first.out_core);
  }

  if (too_large) return value_error("ufunc is too large");
  if (!no_null_byte("name", name)) return {};
  if (first.nin == 0 || first.nin > max_loop_inputs) return invalid_loops(name);
  if (quorix_native_ufunc_api == nullptr) return py::raise(PyExc_RuntimeError, "NumPy's ufunc API is not loaded");

  // NumPy keeps pointers to the name and both arrays for the life of the
  // ufunc, which lives until the process ends: they are never freed.
  const std::size_t width = first.nin + 1;
  char* name_copy = new char[name.size() + 1];
  name.copy(name_copy, name.size());
  name_copy[name.size()] = '\0';
  auto* functions = new PyUFuncGenericFunction[loops.size()];
  char* type_numbers = new char[loops.size() * width];
  for (std::size_t r = 0; r < loops.size(); ++r) {
    functions[r] = loops[r].func;
    for (std::size_t k = 0; k < width; ++k) type_numbers[r * width + k] = static_cast<char>(loops[r].types[k]);
  }

  py::Ref ufunc = py::Ref::steal(PyUFunc_FromFuncAndDataAndSignature(
      functions, nullptr, type_numbers, static_cast<int>(loops.size()), static_cast<int>(first.nin), 1, PyUFunc_None,
      name_copy, doc, 0, signature_text.has_value() ? signature_text->c_str() : nullptr));
  if (!ufunc && PyErr_Occurred() == nullptr)
    return py::raise(PyExc_SystemError, "attempted to fetch exception but none was set");
  return ufunc;
}

}  // namespace

py::Maybe<> load_ufunc_api() {
  py::Ref umath = py::Ref::steal(PyImport_ImportModule("numpy._core.umath"));
  if (!umath) return {};
  py::Ref capsule = py::Ref::steal(PyObject_GetAttrString(umath.get(), "_UFUNC_API"));
  if (!capsule) return {};
  if (!PyCapsule_CheckExact(capsule.get())) return py::type_error(capsule.get(), "PyCapsule");
  auto** table = static_cast<void**>(PyCapsule_GetPointer(capsule.get(), nullptr));
  if (table == nullptr) {
    if (PyErr_Occurred() == nullptr)
      return py::raise(PyExc_SystemError, "attempted to fetch exception but none was set");
    return {};
  }
  UfuncApi api;
  api.capsule = capsule.get();
  api.table = table;
  api.clear_fp_errors = reinterpret_cast<void (*)()>(table[clear_fp_errors_slot]);
  // The store keeps the capsule for the life of the process once it is filled.
  if (CLEAR_FP_ERRORS.set(api)) capsule.release();
  quorix_native_ufunc_api = CLEAR_FP_ERRORS.get()->table;
  return py::ok;
}

py::Ref create(std::string_view name, std::span<const LoopSpec> loops, std::optional<std::string_view> signature,
               const char* doc) noexcept {
  try {
    return create_unchecked(name, loops, signature, doc);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "ufunc creation failed");
  }
  return {};
}

void set_core_dimension_check(PyObject* ufunc, CoreDimensionCheck check) noexcept {
  constexpr std::size_t slot_end = offsetof(PyUFuncObject, process_core_dims_func) + sizeof(void*);
  if (static_cast<std::size_t>(Py_TYPE(ufunc)->tp_basicsize) < slot_end) return;
  reinterpret_cast<PyUFuncObject*>(ufunc)->process_core_dims_func =
      reinterpret_cast<PyUFunc_ProcessCoreDimsFunc*>(check);
}

void clear_fp_errors() noexcept {
  if (const UfuncApi* api = CLEAR_FP_ERRORS.get()) api->clear_fp_errors();
}

void raise_error(Error error) noexcept {
  if (interpreter_finalizing()) return;
  const PyGILState_STATE state = PyGILState_Ensure();
  if (PyErr_Occurred() == nullptr) {
    try {
      context::error(std::move(error));
    } catch (...) {
      PyErr_NoMemory();
    }
  }
  raised_on_this_thread = true;
  PyGILState_Release(state);
}

bool failure_pending() noexcept {
  if (!raised_on_this_thread) return false;
  if (interpreter_finalizing()) return true;
  const PyGILState_STATE state = PyGILState_Ensure();
  const bool pending = PyErr_Occurred() != nullptr;
  PyGILState_Release(state);
  if (!pending) raised_on_this_thread = false;
  return pending;
}

}  // namespace quorix_native::ufunc::ffi
