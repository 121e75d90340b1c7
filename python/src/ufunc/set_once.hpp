// A process-wide cell that is filled at most once and then read without a
// lock: the writer fills it under the cell's own once-lock and publishes it
// with release ordering; readers test the flag with acquire ordering.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

namespace quorix_native::ufunc {

template <class T>
class SetOnce {
 public:
  constexpr SetOnce() = default;
  SetOnce(const SetOnce&) = delete;
  SetOnce& operator=(const SetOnce&) = delete;

  // Stores value when the cell is empty; true when this call filled it (the
  // caller keeps ownership of what it passed otherwise).
  bool set(T value) {
    bool stored = false;
    std::call_once(once_, [&] {
      value_.emplace(std::move(value));
      filled_.store(true, std::memory_order_release);
      stored = true;
    });
    return stored;
  }

  // The stored value, or null while the cell is empty.
  const T* get() const noexcept { return filled_.load(std::memory_order_acquire) ? &*value_ : nullptr; }

 private:
  std::once_flag once_;
  std::atomic<bool> filled_{false};
  std::optional<T> value_;
};

}  // namespace quorix_native::ufunc
