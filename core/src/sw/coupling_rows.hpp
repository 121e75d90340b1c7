// Rows of Wigner 3j symbols in extended precision (long double, a 64-bit
// significand on the x86-64 targets) for the coupling coefficients, which
// multiply two symbols with four more factors and round once to double.
//
// The row runs the three-term recurrence of special::wigner::Wigner3jRow from
// the same turning point, forward from the closed form at jmin and backward
// from the one at jmax; the closed forms are exact factorial products rather
// than exponentials of log-factorial sums, the recurrence coefficients exact
// integers up to one square root.
#pragma once

#include <cstdint>
#include <vector>

namespace quorix_core::sw::coupling {

// (j1 j2 j; m1 m2 -m1-m2) for j = jmin .. j1 + j2. The labels must satisfy
// 0 <= |m1| <= j1 <= max_row_degree and 0 <= |m2| <= j2 <= max_row_degree.
struct SymbolRow {
  std::vector<long double> values;
  std::int32_t jmin = 0;

  static SymbolRow create(std::int32_t j1, std::int32_t j2, std::int32_t m1, std::int32_t m2);

  // The symbol at j, 0 outside the row.
  long double at(std::int64_t j) const {
    const std::int64_t i = j - jmin;
    if (i < 0 || i >= static_cast<std::int64_t>(values.size())) return 0.0L;
    return values[static_cast<std::size_t>(i)];
  }
};

// The largest degree of a row: the highest degree of a spherical mode.
inline constexpr std::int32_t max_row_degree = 128;

// sqrt(a! / b!) for 0 <= a, b <= 2 * (2 max_row_degree) + 1, in extended precision.
long double factorial_ratio_root(std::int32_t a, std::int32_t b);

}  // namespace quorix_core::sw::coupling
