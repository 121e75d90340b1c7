// Label conversions shared by the elementwise loops: integer wave labels
// (int64 inputs) and float labels (float64 inputs standing for integers).
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include "error.hpp"
#include "sw/mode.hpp"

namespace quorix_native::ufunc::loops {

inline constexpr const char* integer_labels_message = "invalid integer wave labels";
inline constexpr const char* float_labels_message = "special-function labels must be integers in [-260, 260]";
// Largest magnitude of a float label.
inline constexpr double float_label_limit = 260.0;

namespace detail {

inline bool fits_int32(std::int64_t x) noexcept {
  return x >= std::numeric_limits<std::int32_t>::min() && x <= std::numeric_limits<std::int32_t>::max();
}

}  // namespace detail

// Degree and order of a wave as 32-bit integers.
struct DegreeOrder {
  std::int32_t l = 0;
  std::int32_t m = 0;
};

// (l, m) when both fit a signed 32-bit integer, else Invalid "invalid integer
// wave labels". Ranges (1 <= l <= 128, |m| <= l) are left to the receiver.
inline quorix_core::Result<DegreeOrder> integer_degree_order(std::int64_t l, std::int64_t m) {
  if (!detail::fits_int32(l) || !detail::fits_int32(m)) return quorix_core::Error::invalid(integer_labels_message);
  return DegreeOrder{static_cast<std::int32_t>(l), static_cast<std::int32_t>(m)};
}

// The mode (l, m, pol): l and m must fit a signed 32-bit integer and pol, read
// as an unsigned 64-bit value, must be below 256 (so a negative pol fails);
// else Invalid "invalid integer wave labels". Only representability is
// checked: a negative l that fits becomes a large unsigned degree, which the
// receiving core function rejects with its own message.
inline quorix_core::Result<quorix_core::sw::Mode> integer_wave_mode(std::int64_t l, std::int64_t m, std::int64_t pol) {
  const quorix_core::Result<DegreeOrder> labels = integer_degree_order(l, m);
  if (!labels.ok()) return labels.error();
  if (static_cast<std::uint64_t>(pol) > std::numeric_limits<std::uint8_t>::max()) {
    return quorix_core::Error::invalid(integer_labels_message);
  }
  quorix_core::sw::Mode mode;
  mode.l = static_cast<std::uint32_t>(labels->l);
  mode.m = labels->m;
  mode.polarization = static_cast<std::uint8_t>(pol);
  return mode;
}

// A float64 label: accepted when |x| <= 260 with no fractional part
// (x - trunc(x) == 0; NaN and the infinities fail), then converted exactly;
// -0.0 gives 0. Else Invalid "special-function labels must be integers in
// [-260, 260]".
inline quorix_core::Result<std::int32_t> float_label(double x) {
  if (!(std::fabs(x) <= float_label_limit) || x - std::trunc(x) != 0.0) {
    return quorix_core::Error::invalid(float_labels_message);
  }
  return static_cast<std::int32_t>(x);
}

}  // namespace quorix_native::ufunc::loops
