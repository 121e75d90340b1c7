#include "special/factorial.hpp"

#include <array>
#include <cmath>

#include "special/gamma_function.hpp"

namespace quorix_core::special {

namespace {

constexpr int log_factorial_table_size = 257;

struct LogFactorialTable {
  std::array<double, log_factorial_table_size> entries;
  LogFactorialTable() {
    for (int n = 0; n < log_factorial_table_size; ++n) entries[n] = log_abs_gamma(static_cast<double>(n) + 1.0);
  }
};

// Built completely on first use; function-local statics are initialised once,
// with concurrent first callers waiting for the fill.
const LogFactorialTable& log_factorial_table() {
  static const LogFactorialTable table;
  return table;
}

}  // namespace

double log_factorial(std::int32_t n) {
  const auto& table = log_factorial_table();
  if (n >= 0 && n < log_factorial_table_size) return table.entries[n];
  return log_abs_gamma(static_cast<double>(n) + 1.0);
}

double factorial_ratio_sqrt(std::int32_t a, std::int32_t b) {
  const std::int32_t d = a - b;
  const std::int32_t s = a + b;
  return std::exp((log_factorial(d) - log_factorial(s)) * 0.5);
}

}  // namespace quorix_core::special
