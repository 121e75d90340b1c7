// Finiteness of numbers, spans, strided views and matrices: the one family of
// tests for "no part is infinite or NaN".
//
// A double is infinite or NaN exactly when its eleven exponent bits are all
// set. The bulk forms test that on the bits, as integer arithmetic over blocks
// that the compiler vectorises, with an early exit between blocks.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "numerics/complex.hpp"
#include "numerics/view.hpp"

namespace quorix_core::numerics {

inline bool is_finite(double value) { return std::isfinite(value); }
inline bool is_finite(Complex value) { return std::isfinite(value.re) && std::isfinite(value.im); }

// True when every value is finite.
inline bool all_finite(std::span<const double> values) {
  // The masked exponent plus one unit of it carries into the sign bit exactly
  // when all eleven bits are set. Two lanes per vector (SSE2 has 64-bit adds
  // but no 64-bit compares), four vectors per step, blocks of 256 values
  // between the early exits.
  using Lanes = std::uint64_t __attribute__((vector_size(16)));
  constexpr std::uint64_t exponent_bits = 0x7FF0000000000000u;
  constexpr std::uint64_t exponent_unit = 0x0010000000000000u;
  constexpr std::size_t step = 8;
  constexpr std::size_t block = 256;
  const Lanes mask = {exponent_bits, exponent_bits};
  const Lanes unit = {exponent_unit, exponent_unit};
  const double* data = values.data();
  const std::size_t n = values.size();
  const std::size_t whole = n - n % step;
  std::size_t i = 0;
  while (i < whole) {
    const std::size_t end = std::min(whole, i + block);
    // Four named carries: as an array indexed in an inner loop they stay in
    // memory, one load and store per vector.
    Lanes carry0 = {}, carry1 = {}, carry2 = {}, carry3 = {};
    for (; i < end; i += step) {
      Lanes bits0, bits1, bits2, bits3;
      std::memcpy(&bits0, data + i, sizeof bits0);
      std::memcpy(&bits1, data + i + 2, sizeof bits1);
      std::memcpy(&bits2, data + i + 4, sizeof bits2);
      std::memcpy(&bits3, data + i + 6, sizeof bits3);
      carry0 |= (bits0 & mask) + unit;
      carry1 |= (bits1 & mask) + unit;
      carry2 |= (bits2 & mask) + unit;
      carry3 |= (bits3 & mask) + unit;
    }
    const Lanes any = (carry0 | carry1) | (carry2 | carry3);
    if (((any[0] | any[1]) >> 63) != 0) return false;
  }
  std::uint64_t tail = 0;
  for (; i < n; ++i) {
    std::uint64_t bits;
    std::memcpy(&bits, data + i, sizeof bits);
    tail |= (bits & exponent_bits) + exponent_unit;
  }
  return (tail >> 63) == 0;
}

inline bool all_finite(std::span<const Complex> values) {
  static_assert(sizeof(Complex) == 2 * sizeof(double));
  return all_finite(std::span<const double>(reinterpret_cast<const double*>(values.data()), 2 * values.size()));
}

// True when every element of the view is finite: one span when the view is
// contiguous, one span per column when its columns are (per row when its rows
// are: a C-ordered matrix), else element by element.
template <class T>
bool all_finite(StridedView<const T> view) {
  if (view.empty()) return true;
  if (view.column_major()) return all_finite(std::span<const T>(view.data, view.size()));
  if (view.row_stride == 1) {
    for (std::size_t j = 0; j < view.cols; ++j)
      if (!all_finite(std::span<const T>(&view(0, j), view.rows))) return false;
    return true;
  }
  if (view.col_stride == 1) {
    for (std::size_t i = 0; i < view.rows; ++i)
      if (!all_finite(std::span<const T>(&view(i, 0), view.cols))) return false;
    return true;
  }
  for (std::size_t j = 0; j < view.cols; ++j)
    for (std::size_t i = 0; i < view.rows; ++i)
      if (!is_finite(view(i, j))) return false;
  return true;
}

// The same for a complex view or anything that converts to one (Matrix, MatrixView).
inline bool all_finite(ConstMatrixView view) { return all_finite<Complex>(view); }

}  // namespace quorix_core::numerics
