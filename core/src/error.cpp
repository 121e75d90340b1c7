/*
 * Turns errors into display text. Each unsupported-derivative kind maps to a fixed sentence.
 * Out-of-memory messages are built from a byte count, with a fixed ceiling message when that count
 * overflows 64 bits. Error::text picks, by kind, between a fixed phrase, a prefixed message and
 * the stored message.
 */
#include "error.hpp"

#include <limits>

namespace quorix_core {

const char* unsupported_text(UnsupportedDerivative kind) noexcept {
  switch (kind) {
    case UnsupportedDerivative::ZeroContrastChirality:
      return "chirality is not differentiable at zero contrast";
    case UnsupportedDerivative::InvalidSingularValueCotangent:
      return "invalid singular-value cotangent";
    case UnsupportedDerivative::UnresolvedSingularValueWeight:
      return "nonzero singular-value weight at zero or below numerical resolution is not supported";
    case UnsupportedDerivative::RepeatedSingularValueWeights:
      return "repeated singular values require equal cotangent weights";
  }
  // Reached only by a value outside the four enumerators, such as one cast from a raw byte.
  return "unsupported derivative";
}

Error Error::out_of_memory_overflow() {
  return out_of_memory_message("cannot allocate more than " +
                               std::to_string(std::numeric_limits<std::uint64_t>::max()) + " bytes");
}

Error Error::out_of_memory(std::uint64_t count, std::uint64_t size) {
  std::uint64_t bytes = 0;
  // The GCC/Clang builtin reports overflow instead of wrapping: count 2^63 with size 2 gives the
  // ceiling message, not a byte count of 0.
  if (__builtin_mul_overflow(count, size, &bytes)) return out_of_memory_overflow();
  return out_of_memory_message("cannot allocate " + std::to_string(bytes) + " bytes");
}

std::string Error::text() const {
  switch (kind_) {
    case ErrorKind::SpecialFunction:
      return "special-function evaluation failed: " + message_;
    case ErrorKind::Singular:
      return "singular linear system";
    case ErrorKind::Unsupported:
      return unsupported_text(unsupported_);
    // Covers Invalid, NonFinite, NotConverged and OutOfMemory, whose stored message is the whole
    // text.
    default:
      return message_;
  }
}

}  // namespace quorix_core
