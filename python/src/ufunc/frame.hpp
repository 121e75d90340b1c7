// The inner-loop frame of the module's ufuncs, free of Python: element
// addressing over NumPy's strided arguments, the exact overlap test, the
// constant-input shortcut, the sequential run, the parallel element driver
// with lowest-index error reporting, and the catch that turns any escaping
// exception into an ordinary error. ffi.hpp adds the NumPy side (flag clearing
// and raising under the interpreter lock).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "error.hpp"
#include "numerics/complex.hpp"
#include "numerics/fpmode.hpp"
#include "numerics/memory.hpp"
#include "numerics/parallel.hpp"
#include "threads.hpp"

namespace quorix_native::ufunc::ffi {

using quorix_core::Error;
using quorix_core::Result;
using quorix_core::Status;
using quorix_core::numerics::Complex;

// NumPy's npy_intp: element counts and byte steps.
using Step = std::intptr_t;

// One element of a vector-output loop: three complex components.
using Vector3 = std::array<Complex, 3>;

// The error of a failure that escaped an element instead of being returned.
inline constexpr const char* panic_message = "native special-function loop panicked";

// Parallel threshold of a loop that never leaves the calling thread.
inline constexpr std::size_t sequential_only = SIZE_MAX;

// Frame settings, constant per loop.
struct Settings {
  // With every input broadcast (step 0) and n >= 2, element 0 is computed
  // once and written to all n outputs.
  bool constant_shortcut = true;
  // Counts from here on go to the parallel driver (when no input overlaps
  // the output and the thread budget is at least 2).
  std::size_t parallel_threshold = sequential_only;
  // Clear NumPy's floating-point flags after successful runs as well, not
  // only after failed ones.
  bool clear_on_success = true;
};

// The raw arguments of one inner-loop call: `nin` inputs, then one output.
struct Call {
  std::size_t nin = 0;
  char* const* args = nullptr;
  // nin + 1 outer steps, then the core steps (for a loop whose only core
  // axis is the output's: the step between the components of one element).
  const Step* steps = nullptr;
  std::size_t n = 0;

  const char* input(std::size_t k, std::size_t i) const noexcept {
    return args[k] + static_cast<Step>(i) * steps[k];
  }
  char* output(std::size_t i) const noexcept { return args[nin] + static_cast<Step>(i) * steps[nin]; }
  Step core_step() const noexcept { return steps[nin + 1]; }
  bool inputs_broadcast() const noexcept {
    for (std::size_t k = 0; k < nin; ++k) {
      if (steps[k] != 0) return false;
    }
    return true;
  }
};

// NumPy's call as a Call; a negative count counts as 0.
inline Call make_call(std::size_t nin, char* const* args, const Step* dimensions, const Step* steps) noexcept {
  return Call{nin, args, steps, dimensions[0] < 0 ? 0 : static_cast<std::size_t>(dimensions[0])};
}

// ---------------------------------------------------------------------------
// Reading inputs and writing results (byte copies: NumPy's buffers need not be
// aligned for our types).

template <class T>
T load(const char* at) noexcept {
  if constexpr (std::is_same_v<T, Complex>) {
    double parts[2];
    std::memcpy(parts, at, sizeof parts);
    return Complex(parts[0], parts[1]);
  } else {
    static_assert(std::is_same_v<T, double> || std::is_same_v<T, std::int64_t>, "float64, int64 or complex128");
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
  }
}

inline void store_at(char* at, double value) noexcept { std::memcpy(at, &value, sizeof value); }

inline void store_at(char* at, const Complex& value) noexcept {
  const double parts[2] = {value.re, value.im};
  std::memcpy(at, parts, sizeof parts);
}

// Writes the result of element i to the output; a vector goes along the
// output's core axis.
template <class T>
void store_result(const Call& call, std::size_t i, const T& value) noexcept {
  if constexpr (std::is_same_v<T, Vector3>) {
    char* at = call.output(i);
    const Step core = call.core_step();
    for (std::size_t c = 0; c < value.size(); ++c) store_at(at + static_cast<Step>(c) * core, value[c]);
  } else {
    store_at(call.output(i), value);
  }
}

// ---------------------------------------------------------------------------
// Overlap test.

namespace overlap {

__extension__ using Address = __int128;

// Closed hull of the element start addresses base + i * step, i < n (n >= 1),
// computed exactly.
struct Hull {
  Address low;
  Address high;
};

inline Hull hull(const char* base, Step step, std::size_t n) noexcept {
  const Address first = static_cast<Address>(reinterpret_cast<std::uintptr_t>(base));
  const Address last = first + static_cast<Address>(n - 1) * static_cast<Address>(step);
  return first <= last ? Hull{first, last} : Hull{last, first};
}

inline bool meet(const Hull& a, const Hull& b) noexcept { return !(a.high < b.low || b.high < a.low); }

}  // namespace overlap

// True when every input's element start addresses stay clear of the output's,
// or the input is an exact alias of the output (same base, same nonzero step).
// Element widths and core axes play no part. Needs n >= 1.
inline bool inputs_clear_of_output(const Call& call) noexcept {
  const char* out = call.args[call.nin];
  const Step out_step = call.steps[call.nin];
  const overlap::Hull out_hull = overlap::hull(out, out_step, call.n);
  for (std::size_t k = 0; k < call.nin; ++k) {
    const char* in = call.args[k];
    const Step step = call.steps[k];
    if (!overlap::meet(overlap::hull(in, step, call.n), out_hull)) continue;
    const bool exact_alias = in == out && step == out_step && step != 0;
    if (!exact_alias) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Parallel element driver and the run of one call, both on the chunked kernel
// of numerics/parallel.hpp.

namespace parallel = quorix_core::numerics::parallel;

// Smallest piece of the driver for n elements on t threads: max(1, n / (4 t)).
inline std::size_t min_piece_length(std::size_t n, std::size_t threads) noexcept {
  return std::max<std::size_t>(1, n / (4 * std::max<std::size_t>(threads, 1)));
}

// The values of the parallel driver, one buffer per piece of the element
// range: each piece fills its own buffer on the worker that evaluates it, so
// that no thread clears or faults in the slots of all n elements first. All
// buffers are reserved before any element runs; reading element i finds it in
// piece i / piece length.
template <class T>
class PieceSlots {
  // A vector of bool packs its values into bits: no element to refer to.
  static_assert(!std::is_same_v<T, bool>, "slots of bool");

 public:
  // Room for the values of every piece, or OutOfMemory for all n values
  // (n x sizeof(T) bytes) when any buffer cannot be had.
  static Result<PieceSlots> reserve(const parallel::Chunks& pieces) {
    auto no_room = [&] { return Error::out_of_memory(pieces.n, sizeof(T)); };
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(std::uint64_t{pieces.n}, std::uint64_t{sizeof(T)}, &bytes) ||
        pieces.n >= quorix_core::numerics::memory::max_elements || bytes > static_cast<std::uint64_t>(PTRDIFF_MAX)) {
      return no_room();
    }
    // The buffers of one call are freed together and taken again by the
    // next: keep them in the C library's warm heap rather than mapped afresh.
    quorix_core::numerics::memory::keep_heap_warm(static_cast<std::size_t>(2 * bytes));
    PieceSlots slots(pieces);
    try {
      slots.buffers_.resize(pieces.count());
      for (std::size_t j = 0; j < pieces.count(); ++j) slots.buffers_[j].reserve(pieces.end(j) - pieces.begin(j));
    } catch (const std::bad_alloc&) {
      return no_room();
    } catch (const std::length_error&) {
      return no_room();
    }
    return slots;
  }

  std::size_t size() const noexcept { return pieces_.n; }
  const T& operator[](std::size_t i) const noexcept { return buffers_[i / pieces_.size][i % pieces_.size]; }

  const parallel::Chunks& pieces() const noexcept { return pieces_; }
  // Piece j's values so far, in index order from pieces().begin(j); appending
  // up to the piece's length never reallocates.
  std::vector<T>& piece(std::size_t j) noexcept { return buffers_[j]; }
  const std::vector<T>& piece(std::size_t j) const noexcept { return buffers_[j]; }

 private:
  explicit PieceSlots(const parallel::Chunks& pieces) : pieces_(pieces) {}

  parallel::Chunks pieces_;
  std::vector<std::vector<T>> buffers_;
};

// Evaluates element(i) for every index into reserved slots, on the pool the
// calling thread works for, each piece in ascending order into its own buffer.
// A piece stops at its first error and pieces above a failure already found
// are skipped, so every index below the lowest failure is evaluated, each at
// most once, and the lowest failing index's error is returned.
template <class T, class Element>
Status fill_pieces(PieceSlots<T>& slots, Element& element) {
  const parallel::Chunks& pieces = slots.pieces();
  return parallel::run_chunks(pieces, true, parallel::Guard::none, [&](std::size_t j) -> Status {
    // Filled through a local handle: the handles of neighbouring pieces share
    // cache lines, which appending in place would bounce between workers.
    std::vector<T> values = std::move(slots.piece(j));
    for (std::size_t i = pieces.begin(j), end = pieces.end(j); i < end; ++i) {
      Result<T> value = element(i);
      if (!value.ok()) return std::move(value).error();
      values.push_back(std::move(*value));
    }
    slots.piece(j) = std::move(values);
    return {};
  });
}

// Slots for n elements in pieces of min_piece_length(n, t) elements, t the
// threads of the calling thread's pool.
template <class T>
Result<PieceSlots<T>> reserve_pieces(std::size_t n) {
  return PieceSlots<T>::reserve(parallel::Chunks(n, min_piece_length(n, quorix_core::threads::current_num_threads())));
}

// The values element(i), i < n, in index order, or the error of the lowest
// failing index: the slots are reserved before the first element runs (so
// running out of memory takes precedence over any element's error and
// evaluates nothing), then filled by fill_pieces. Meant to run inside
// threads::install; off any pool the pieces run in order on the calling thread.
template <class Element>
Result<PieceSlots<parallel::value_t<Element>>> drive(std::size_t n, Element& element) {
  Result<PieceSlots<parallel::value_t<Element>>> slots = reserve_pieces<parallel::value_t<Element>>(n);
  if (!slots.ok()) return slots;
  if (Status status = fill_pieces(*slots, element); !status.ok()) return std::move(status).error();
  return slots;
}

// The proof of run() that no element can fail: none, so the parallel path
// keeps every value until all have succeeded.
struct NoProof {
  bool operator()() const noexcept { return false; }
};

// Runs the elements of one call and writes their results through
// store(i, value): the constant-input shortcut, else the parallel driver for
// counts at or above the threshold (no overlapping input, budget >= 2), else
// the kernel's one-thread case, in index order up to the first failing
// element. On the parallel path and in the shortcut nothing is written when an
// element fails; sequentially the elements before the failing one stay written.
//
// unfailing() -> bool is asked on the parallel path only, once it is chosen:
// true must be a proof, from a read-only look at the inputs, that no element
// of this call can fail. The pieces then store their values straight into the
// output on the workers that evaluate them (when the output rows are
// distinct), with no slots and no second pass.
template <class Element, class Store, class Proof = NoProof>
Status run(const Call& call, const Settings& settings, Element&& element, Store&& store, Proof&& unfailing = {}) {
  using T = parallel::value_t<Element>;
  const std::size_t n = call.n;
  if (settings.constant_shortcut && n >= 2 && call.inputs_broadcast()) {
    Result<T> value = element(std::size_t{0});
    if (!value.ok()) return std::move(value).error();
    for (std::size_t i = 0; i < n; ++i) store(i, *value);
    return {};
  }
  const bool pooled = n >= 2 && settings.parallel_threshold != sequential_only && inputs_clear_of_output(call) &&
                      n >= settings.parallel_threshold && quorix_core::threads::current_num_threads() >= 2;
  if (!pooled) return parallel::each_value(parallel::Chunks(n, n), false, parallel::Guard::none, element, store);
  // A zero output step keeps the sequential order of the stores.
  const bool spread = call.steps[call.nin] != 0;
  if (spread && unfailing()) {
    const parallel::Chunks pieces(n, min_piece_length(n, quorix_core::threads::current_num_threads()));
    return parallel::each_value(pieces, true, parallel::Guard::none, element, store);
  }
  // Reserved on the calling thread, whose heap the buffers return to and are
  // taken from again by the next call, then filled as drive does.
  Result<PieceSlots<T>> values = reserve_pieces<T>(n);
  if (!values.ok()) return std::move(values).error();
  if (Status status = quorix_core::threads::install([&] { return fill_pieces(*values, element); }); !status.ok()) {
    return status;
  }
  // Every element succeeded: each piece goes out on the pool as well when the
  // output rows are distinct.
  const parallel::Chunks& pieces = values->pieces();
  return parallel::run_chunks(pieces, spread, parallel::Guard::none, [&](std::size_t j) -> Status {
    const std::vector<T>& piece = values->piece(j);
    const std::size_t first = pieces.begin(j);
    for (std::size_t k = 0; k < piece.size(); ++k) store(first + k, piece[k]);
    return {};
  });
}

// Runs body() -> Status; any exception that escapes it (also one carried back
// from a pool worker) becomes SpecialFunction "native special-function loop
// panicked".
template <class Body>
Status contain_panics(Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
  }
  return Error::special_function(panic_message);
}

// The frame of one call without Python: clears the flush-to-zero modes, runs
// body() under contain_panics, hands the outcome to finish(Status&&) (which
// clears NumPy's flags and raises) and restores the caller's modes last.
template <class Body, class Finish>
void run_guarded(Body&& body, Finish&& finish) noexcept {
  quorix_core::numerics::FpModeGuard mode;
  finish(contain_panics(body));
}

// The elements of a loop built from a kernel over typed scalar inputs:
// element i is kernel(input 0 at i, ..., input nin-1 at i) -> Result<T>, where
// each input type is double (float64), std::int64_t (int64) or Complex
// (complex128), and T is double, Complex or Vector3 (core length 3).
template <auto kernel, class... Inputs>
auto kernel_element(const Call& call) {
  return [&call](std::size_t i) {
    return [&]<std::size_t... k>(std::index_sequence<k...>) {
      return kernel(load<Inputs>(call.input(k, i))...);
    }(std::index_sequence_for<Inputs...>{});
  };
}

template <auto kernel, Settings settings, class... Inputs>
Status run_kernel(const Call& call) {
  auto element = kernel_element<kernel, Inputs...>(call);
  using T = parallel::value_t<decltype(element)>;
  return run(call, settings, element, [&call](std::size_t i, const T& value) { store_result(call, i, value); });
}

}  // namespace quorix_native::ufunc::ffi
