// NumPy side of the ufunc engine: loop records, creation of ufuncs through
// NumPy's ufunc C API (the table behind the `_UFUNC_API` capsule of
// "numpy._core.umath"), and the guard that every inner loop runs in: the
// frame of frame.hpp, then NumPy's floating-point flags cleared and a failure
// raised under the interpreter lock.
#pragma once

#ifndef PY_SSIZE_T_CLEAN
#define PY_SSIZE_T_CLEAN
#endif
#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include "py.hpp"
#include "ufunc/frame.hpp"
#include "ufunc/set_once.hpp"

namespace quorix_native::ufunc::ffi {

// NumPy's PyUFuncGenericFunction: argument pointers, dimensions, steps, data.
using LoopFunction = void (*)(char** args, const Step* dimensions, const Step* steps, void* data);

// The NumPy type numbers of the loops.
namespace type_number {
inline constexpr std::uint8_t int64 = 7;        // NPY_LONG
inline constexpr std::uint8_t float64 = 12;     // NPY_DOUBLE
inline constexpr std::uint8_t complex128 = 15;  // NPY_CDOUBLE
}  // namespace type_number

// Inputs a record can describe: its ten type bytes hold the inputs and the output.
inline constexpr std::size_t max_loop_inputs = 9;

// One inner loop of a ufunc.
struct LoopSpec {
  // Absent: one value per element (plain ufunc). Present with k: a vector of
  // k values along one trailing core axis of the output (generalised ufunc).
  std::optional<std::size_t> out_core;
  LoopFunction func = nullptr;
  std::size_t nin = 0;
  // The nin input type numbers, then the output's; the rest 0.
  std::array<std::uint8_t, 10> types{};
};

// NumPy's ufunc C API as registration found it.
struct UfuncApi {
  PyObject* capsule = nullptr;  // strong reference, kept for the life of the process
  void** table = nullptr;
  void (*clear_fp_errors)() = nullptr;  // PyUFunc_clearfperr
};

// Slot of PyUFunc_clearfperr in the table.
inline constexpr std::size_t clear_fp_errors_slot = 27;

// Filled once by registration, before any ufunc exists; read by every inner
// loop without a lock; an empty store is skipped.
inline SetOnce<UfuncApi> CLEAR_FP_ERRORS;

// Imports "numpy._core.umath", takes its `_UFUNC_API` capsule and fills
// CLEAR_FP_ERRORS unless already filled (then the new reference is dropped).
// Needs the interpreter lock.
py::Maybe<> load_ufunc_api();

// Makes a ufunc from its loop records, in record order, through
// PyUFunc_FromFuncAndDataAndSignature: one output, no identity, no loop data.
// The signature is the explicit one, or "(),...,()->(k)" for records with an
// output core length k, or none. The name copy and the arrays of loop
// functions and type numbers are never freed (NumPy keeps them); `doc` must
// stay valid for the life of the process. Needs the interpreter lock and a
// loaded API. Returns the new ufunc, or fails with ValueError "invalid loops
// of ufunc {}", "ufunc is too large", a null byte in the name or signature, or
// NumPy's own error.
py::Ref create(std::string_view name, std::span<const LoopSpec> loops, std::optional<std::string_view> signature,
                 const char* doc) noexcept;

// A check of a generalised ufunc's core dimensions (`core_dim_sizes`, one
// per named core dimension) that NumPy runs before it allocates an operand or
// calls a loop, so it also covers empty stacks: 0, or -1 with an exception set.
using CoreDimensionCheck = int (*)(PyObject* ufunc, Step* core_dim_sizes);

// Installs the check on a generalised ufunc made by `create`, where the running
// NumPy has the slot for it (2.1 and later); with an older NumPy the loops'
// own test is the only one.
void set_core_dimension_check(PyObject* ufunc, CoreDimensionCheck check) noexcept;

// Calls NumPy's PyUFunc_clearfperr when the store is filled.
void clear_fp_errors() noexcept;

// Raises the error as the pending Python exception of the calling thread,
// taking the interpreter lock itself: OutOfMemory as MemoryError, every other
// kind as ValueError with the error's text. An exception already pending is
// kept. Nothing is raised while the interpreter is finalizing.
void raise_error(Error error) noexcept;

// True while an exception that a loop raised on this thread is still pending.
// NumPy may call a loop again after a failed call (buffered or masked
// iteration): such calls do no work, so the first error stays the one raised.
bool failure_pending() noexcept;

// The guard of one inner-loop call: skips the call while an earlier failure
// is pending; otherwise clears the flush-to-zero modes, runs body() -> Status
// catching any escaping exception as the panic error, clears NumPy's
// floating-point flags (after a failure, and after a success when
// clear_on_success), raises a failure, and restores the caller's modes.
template <bool clear_on_success, class Body>
void guard(Body&& body) noexcept {
  if (failure_pending()) return;
  run_guarded(body, [](Status&& outcome) {
    if (!outcome.ok() || clear_on_success) clear_fp_errors();
    if (!outcome.ok()) raise_error(std::move(outcome).error());
  });
}

// The inner loop of a kernel over typed scalar inputs (see run_kernel): one
// LoopFunction per kernel, settings and input types.
template <auto kernel, Settings settings, class... Inputs>
void kernel_loop(char** args, const Step* dimensions, const Step* steps, void*) noexcept {
  guard<settings.clear_on_success>([&] {
    return run_kernel<kernel, settings, Inputs...>(make_call(sizeof...(Inputs), args, dimensions, steps));
  });
}

// The NumPy type number of a loop's input or output type.
template <class T>
inline constexpr std::uint8_t type_number_of = std::is_same_v<T, std::int64_t> ? type_number::int64
                                               : std::is_same_v<T, double>     ? type_number::float64
                                                                               : type_number::complex128;

// The loop record of a kernel over typed scalar inputs: NumPy's types read
// from the C++ ones (a Vector3 result is complex128 along an output core axis
// of 3). Naming it in a table row is what instantiates the loop.
template <auto kernel, Settings settings, class... Inputs>
constexpr LoopSpec loop() {
  static_assert(sizeof...(Inputs) <= max_loop_inputs);
  using Output = typename decltype(kernel(std::declval<Inputs>()...))::value_type;
  constexpr bool vector = std::is_same_v<Output, Vector3>;
  return LoopSpec{vector ? std::optional<std::size_t>(std::tuple_size_v<Vector3>) : std::nullopt,
                  &kernel_loop<kernel, settings, Inputs...>, sizeof...(Inputs),
                  {type_number_of<Inputs>..., type_number_of<std::conditional_t<vector, Complex, Output>>}};
}

}  // namespace quorix_native::ufunc::ffi
