// The core-call frame shared by every entry point: mapping of core errors to
// Python exceptions, core work with the interpreter lock released, and the
// bridge between a derivative record and its saved state.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "error.hpp"
#include "numerics/memory.hpp"
#include "numpy.hpp"
#include "py.hpp"

namespace quorix_native::context {

// Raises the exception of a core error: OutOfMemory -> MemoryError with its
// message; every other kind -> ValueError with the error's display text.
py::Failure error(quorix_core::Error error);

// ValueError "cotangent must be finite with shape {}", the expected shape
// written as a Python tuple: (), (5,), (3, 4).
py::Failure cotangent_error(std::span<const std::uint64_t> shape);

// The value of a core result, or its error raised (py::Maybe<> for a Status).
template <class T>
py::Maybe<T> value(quorix_core::Result<T>&& result) {
  if (!result.ok()) return error(std::move(result).error());
  return std::move(result).value();
}
py::Maybe<> value(quorix_core::Status&& status);

// Runs `work` with the interpreter lock released. The callable owns its inputs
// and is destroyed before the lock is taken back; it returns a Result<T> or a
// Status, given back as by value().
template <class F>
auto detached(F&& work) {
  using R = std::invoke_result_t<std::decay_t<F>&>;
  std::optional<R> result;
  {
    py::Unlocked unlocked;
    std::decay_t<F> local = std::forward<F>(work);
    result.emplace(local());
  }
  return value(std::move(*result));
}

// `_state`: the record's state bytes, written with the lock released, as a new
// writeable uint8 array that owns them.
template <class Record>
py::Ref state_array(const Record& record) {
  auto bytes = py::without_lock([&] { return record.save_state(); });
  if (!bytes.ok()) return error(std::move(bytes).error());
  return numpy::bytes_array(std::move(bytes).value());
}

using StateArray = numpy::Array<std::uint8_t, 1>;
// A state array of any number of axes, read in memory order.
using AnyStateArray = numpy::Array<std::uint8_t>;

// The bytes of a state array, or TypeError "The given array is not contiguous
// or is misaligned." (an empty array gives zero bytes). Instances: StateArray,
// AnyStateArray.
template <int Dims>
py::Maybe<std::span<const std::uint8_t>> state_bytes(const numpy::Array<std::uint8_t, Dims>& state);

// `_from_state`: the record rebuilt from the state array, with the lock held.
template <class Record, int Dims>
py::Maybe<Record> restore_state(const numpy::Array<std::uint8_t, Dims>& state) {
  const auto bytes = state_bytes(state);
  if (!bytes) return {};
  return value(Record::from_state(*bytes));
}

// The same from a copy of the bytes taken with the lock held, rebuilt with
// the lock released.
template <class Record, int Dims>
py::Maybe<Record> restore_state_detached(const numpy::Array<std::uint8_t, Dims>& state) {
  const auto bytes = state_bytes(state);
  if (!bytes) return {};
  auto copy = quorix_core::numerics::memory::try_vector<std::uint8_t>(bytes->size());
  if (!copy.ok()) return error(std::move(copy).error());
  std::copy(bytes->begin(), bytes->end(), copy->begin());
  return detached([copy = std::move(*copy)] { return Record::from_state(copy); });
}

}  // namespace quorix_native::context
