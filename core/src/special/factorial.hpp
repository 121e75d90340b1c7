// Logarithms of factorials and square roots of factorial ratios.
#pragma once

#include <cstdint>

namespace quorix_core::special {

// ln(n!) = lgamma(n + 1); n in 0..256 from a once-filled table, +inf for n < 0.
double log_factorial(std::int32_t n);

// sqrt((a - b)! / (a + b)!)
double factorial_ratio_sqrt(std::int32_t a, std::int32_t b);

}  // namespace quorix_core::special
