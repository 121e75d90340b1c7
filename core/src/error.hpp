// The one error type of the core and the value-or-error result type.
#pragma once

#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace quorix_core {

// The explicit values pin the number behind each kind within the one-byte underlying type.
enum class ErrorKind : std::uint8_t {
  Invalid = 0,
  Unsupported = 1,
  SpecialFunction = 2,
  NonFinite = 3,
  NotConverged = 4,
  Singular = 5,
  OutOfMemory = 6,
};

// Only meaningful inside an Unsupported error; unsupported_text maps each value to its sentence.
enum class UnsupportedDerivative : std::uint8_t {
  ZeroContrastChirality = 0,
  InvalidSingularValueCotangent = 1,
  UnresolvedSingularValueWeight = 2,
  RepeatedSingularValueWeights = 3,
};

const char* unsupported_text(UnsupportedDerivative kind) noexcept;

// A kind plus either a message or an unsupported-derivative kind. The constructor is private, so
// every Error comes from one of the named factories below.
class Error {
 public:
  static Error invalid(std::string message) { return Error(ErrorKind::Invalid, std::move(message)); }
  static Error unsupported(UnsupportedDerivative kind) {
    // The message stays empty; text() takes the sentence from unsupported_text instead.
    Error e(ErrorKind::Unsupported, {});
    e.unsupported_ = kind;
    return e;
  }
  static Error special_function(std::string message) {
    return Error(ErrorKind::SpecialFunction, std::move(message));
  }
  static Error non_finite(std::string message) { return Error(ErrorKind::NonFinite, std::move(message)); }
  static Error not_converged(std::string message) {
    return Error(ErrorKind::NotConverged, std::move(message));
  }
  // Singular carries no message; text() supplies a fixed phrase for it.
  static Error singular() { return Error(ErrorKind::Singular, {}); }
  static Error out_of_memory_message(std::string message) {
    return Error(ErrorKind::OutOfMemory, std::move(message));
  }
  // "cannot allocate {count*size} bytes", or "cannot allocate more than
  // 18446744073709551615 bytes" when the product overflows 64 bits.
  static Error out_of_memory(std::uint64_t count, std::uint64_t size);
  // "cannot allocate more than 18446744073709551615 bytes".
  static Error out_of_memory_overflow();

  ErrorKind kind() const noexcept { return kind_; }
  // The message of Invalid, SpecialFunction, NonFinite, NotConverged and OutOfMemory.
  const std::string& message() const noexcept { return message_; }
  UnsupportedDerivative unsupported_kind() const noexcept { return unsupported_; }
  // The display text.
  std::string text() const;

  // Compares kind, unsupported kind and message together, so errors with the same message but
  // different kinds are unequal.
  bool operator==(const Error&) const = default;

 private:
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  ErrorKind kind_;
  // Defaulted for every other kind, so two errors of the same non-Unsupported kind and message
  // compare equal.
  UnsupportedDerivative unsupported_ = UnsupportedDerivative::ZeroContrastChirality;
  std::string message_;
};

// A value of T or an Error.
template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  // The variant holds a value at index 0 and an Error at index 1; ok() reads that index.
  Result(const T& value) : data_(std::in_place_index<0>, value) {}
  Result(T&& value) : data_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : data_(std::in_place_index<1>, std::move(error)) {}
  // Takes anything T can be built from, except T, Error and Result itself. Those go to the
  // overloads above or to the copy and move constructors, so an Error is never wrapped as a value.
  template <class U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, T> &&
             !std::is_same_v<std::remove_cvref_t<U>, Error> &&
             !std::is_same_v<std::remove_cvref_t<U>, Result>)
  Result(U&& value) : data_(std::in_place_index<0>, std::forward<U>(value)) {}

  bool ok() const noexcept { return data_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  // std::get throws std::bad_variant_access when this holds an Error, so check ok() first.
  T& value() & { return std::get<0>(data_); }
  const T& value() const& { return std::get<0>(data_); }
  T&& value() && { return std::get<0>(std::move(data_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { return std::get<1>(data_); }
  // On an rvalue Result the error is moved out, which lets callers write return
  // std::move(r).error().
  Error&& error() && { return std::get<1>(std::move(data_)); }

 private:
  std::variant<T, Error> data_;
};

// Success without a value, or an Error.
template <>
class [[nodiscard]] Result<void> {
 public:
  // Default construction means success: the optional stays empty.
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  // Dereferences the optional, so it may be called only when ok() is false.
  const Error& error() const& { return *error_; }
  Error&& error() && { return std::move(*error_); }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace quorix_core
