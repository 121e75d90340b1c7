#include "special/wigner/three_j.hpp"

#include <climits>
#include <cmath>

#include <math.h>

#include "special/mod.hpp"

namespace quorix_core::special::wigner {

namespace {

// ln(n!) of a label sum; sums beyond 32 bits (never met within the callers'
// limits) go to lgamma directly.
double ln_factorial(std::int64_t n) {
  if (n <= INT32_MAX) return log_factorial(static_cast<std::int32_t>(n));
  int sign = 0;
  return ::lgamma_r(static_cast<double>(n) + 1.0, &sign);
}

bool odd(std::int64_t n) { return (n & 1) != 0; }

double signed_root(double log_square, bool negative) {
  const double v = std::exp(log_square * 0.5);
  return negative ? -v : v;
}

}  // namespace

double highest(std::int32_t j1, std::int32_t j2, std::int32_t m1, std::int32_t m2) {
  const std::int64_t a1 = j1, a2 = j2, b1 = m1, b2 = m2;
  const std::int64_t big_j = a1 + a2;
  const std::int64_t m3 = -(b1 + b2);
  const double s = ln_factorial(2 * a1) + ln_factorial(2 * a2) + ln_factorial(big_j + m3) +
                   ln_factorial(big_j - m3) - ln_factorial(2 * big_j + 1) - ln_factorial(a1 - b1) -
                   ln_factorial(a1 + b1) - ln_factorial(a2 - b2) - ln_factorial(a2 + b2);
  return signed_root(s, odd(big_j - m3));
}

double initial_j(std::int32_t j1, std::int32_t j2, std::int32_t m1, std::int32_t m2) {
  const std::int64_t a1 = j1, a2 = j2, b1 = m1, b2 = m2;
  const double s = ln_factorial(a1 - b1) + ln_factorial(a1 + b1) + ln_factorial(2 * a1 - 2 * a2) +
                   ln_factorial(2 * a2) - ln_factorial(a2 - b2) - ln_factorial(a2 + b2) -
                   ln_factorial(a1 - a2 - b1 - b2) - ln_factorial(a1 - a2 + b1 + b2) - ln_factorial(2 * a1 + 1);
  return signed_root(s, odd(a1 + b1));
}

double initial_m(std::int32_t j1, std::int32_t j2, std::int32_t m1, std::int32_t m2) {
  const std::int64_t a1 = j1, a2 = j2, b1 = m1, b2 = m2;
  const double s = ln_factorial(a1 + b1) + ln_factorial(a2 + b2) + ln_factorial(a1 + a2 - b1 - b2) +
                   ln_factorial(2 * b1 + 2 * b2) - ln_factorial(a1 - b1) - ln_factorial(a2 - b2) -
                   ln_factorial(a1 - a2 + b1 + b2) - ln_factorial(a2 - a1 + b1 + b2) -
                   ln_factorial(a1 + a2 + b1 + b2 + 1);
  return signed_root(s, odd(a2 + b2));
}

double lowest(std::int32_t j1, std::int32_t j2, std::int32_t m1, std::int32_t m2, std::int32_t jmin) {
  const std::int64_t a1 = j1, a2 = j2, b1 = m1, b2 = m2;
  if (jmin == a1 - a2) return initial_j(j1, j2, m1, m2);
  if (jmin == a2 - a1) return initial_j(j2, j1, m2, m1);
  if (jmin == b1 + b2) return initial_m(j1, j2, m1, m2);
  return initial_m(j2, j1, -m2, -m1);
}

std::int64_t turn(std::int32_t j1, std::int32_t j2, std::int32_t m1, std::int32_t m2, std::int64_t jmin,
                  std::int64_t jmax, std::int64_t lo, std::int64_t hi) {
  const std::int64_t a1 = j1, a2 = j2, b1 = m1, b2 = m2;
  const std::int64_t m3 = -(b1 + b2);
  const auto a = [&](std::int64_t j) { return recurrence_a(a1, a2, j, m3); };
  const auto dj = [&](std::int64_t j) { return d(a1, a2, j, b1, b2, m3); };

  // Forward ratios rho(i) = f(i)/f(i-1) from rho(jmin) = +inf; the first
  // falling one stops the forward pass.
  double rho = INFINITY;
  std::int64_t forward_stop = hi + 1;
  for (std::int64_t i = jmin + 1; i <= hi; ++i) {
    if (i == 1) {
      rho = -static_cast<double>(b2 - b1) / a(1);
    } else {
      rho = (-dj(i - 1) - (a(i - 1) * static_cast<double>(i)) / rho) / (a(i) * static_cast<double>(i - 1));
    }
    if (std::fabs(rho) < 1.0) {
      forward_stop = i;
      break;
    }
  }
  if (forward_stop == hi + 1) return hi + 1;

  const std::int64_t t0 = std::max(forward_stop, lo);
  // A quarter of the way from |j1 - j2| to jmax.
  const std::int64_t quarter = std::llabs(a1 - a2) + (2 * std::min(a1, a2)) / 4;
  if (t0 >= quarter || t0 >= jmax) return t0;

  // Backward ratios sigma(j) = f(j-1)/f(j) from the top; the first falling
  // one (highest j) stops the backward pass.
  double sigma = -dj(jmax) / (a(jmax) * static_cast<double>(jmax + 1));
  std::int64_t backward_stop = t0;
  for (std::int64_t j = jmax; j > t0; --j) {
    if (std::fabs(sigma) < 1.0) {
      backward_stop = j;
      break;
    }
    if (j - 1 > t0)
      sigma = (-dj(j - 1) - (a(j) * static_cast<double>(j - 1)) / sigma) / (a(j - 1) * static_cast<double>(j));
  }
  return std::min(backward_stop, quarter);
}

Wigner3jRow Wigner3jRow::create(std::int32_t j1, std::int32_t j2, std::int32_t m1, std::int32_t m2) {
  const std::int64_t a1 = j1, a2 = j2, b1 = m1, b2 = m2;
  if (a1 < 0 || a2 < 0 || std::llabs(b1) > a1 || std::llabs(b2) > a2) return {};
  const std::int64_t jmin = std::max(std::llabs(a1 - a2), std::llabs(b1 + b2));
  const std::int64_t jmax = a1 + a2;
  Wigner3jRow row;
  row.jmin = static_cast<std::int32_t>(jmin);
  row.values.assign(static_cast<std::size_t>(jmax - jmin + 1), 0.0);
  visit(j1, j2, m1, m2, jmin, jmax,
        [&](std::int64_t j, double f) { row.values[static_cast<std::size_t>(j - jmin)] = f; });
  return row;
}

double wigner3j(std::int32_t j1, std::int32_t j2, std::int32_t j3, std::int32_t m1, std::int32_t m2,
                std::int32_t m3) {
  const std::int64_t a1 = j1, a2 = j2, a3 = j3, b1 = m1, b2 = m2, b3 = m3;
  if (a1 < 0 || a2 < 0 || a3 < 0) return 0.0;
  if (a3 < std::llabs(a1 - a2) || a3 > a1 + a2) return 0.0;
  if (std::llabs(b1) > a1 || std::llabs(b2) > a2 || std::llabs(b3) > a3) return 0.0;
  if (b1 + b2 + b3 != 0) return 0.0;
  double value = 0.0;
  visit(j1, j2, m1, m2, a3, a3, [&](std::int64_t, double f) { value = f; });
  return value;
}

}  // namespace quorix_core::special::wigner
