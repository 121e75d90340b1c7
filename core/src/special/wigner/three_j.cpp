#include "special/wigner/three_j.hpp"

#include <climits>
#include <cmath>

#include <math.h>

#include "special/factorial.hpp"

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

namespace {

// The first i in (jmin, hi] whose forward ratio rho(i) = f(i)/f(i-1) falls
// below 1 in magnitude, from rho(jmin) = +inf; hi + 1 when there is none.
std::int64_t forward_stop(const detail::RowLabels& row, std::int64_t hi) {
  double rho = INFINITY;
  double a_before = row.a(row.jmin);
  for (std::int64_t i = row.jmin + 1; i <= hi; ++i) {
    const double a_here = row.a(i);
    if (i == 1) {
      rho = -static_cast<double>(row.m2 - row.m1) / a_here;
    } else {
      rho = (-row.d_of(i - 1) - (a_before * static_cast<double>(i)) / rho) / (a_here * static_cast<double>(i - 1));
    }
    if (std::fabs(rho) < 1.0) return i;
    a_before = a_here;
  }
  return hi + 1;
}

// A quarter of the way from |j1 - j2| to jmax.
std::int64_t quarter(const detail::RowLabels& row) {
  return std::llabs(row.j1 - row.j2) + (2 * std::min(row.j1, row.j2)) / 4;
}

// The backward ratios sigma(j) = f(j-1)/f(j) from the top, one step at a time.
struct BackwardRatios {
  const detail::RowLabels& row;
  std::int64_t j;
  double a_here;
  double sigma;

  explicit BackwardRatios(const detail::RowLabels& r)
      : row(r), j(r.jmax), a_here(r.a(r.jmax)),
        sigma(-r.d_of(r.jmax) / (a_here * static_cast<double>(r.jmax + 1))) {}

  bool falling() const { return std::fabs(sigma) < 1.0; }

  // sigma(j - 1) = (-d(j - 1) - (A(j) (j - 1))/sigma(j)) / (A(j - 1) j)
  void step() {
    const double a_below = row.a(j - 1);
    sigma = (-row.d_of(j - 1) - (a_here * static_cast<double>(j - 1)) / sigma) / (a_below * static_cast<double>(j));
    a_here = a_below;
    --j;
  }
};

}  // namespace

std::int64_t turn(std::int32_t j1, std::int32_t j2, std::int32_t m1, std::int32_t m2, std::int64_t lo,
                  std::int64_t hi) {
  const detail::RowLabels row(j1, j2, m1, m2);
  const std::int64_t stop = forward_stop(row, hi);
  if (stop == hi + 1) return hi + 1;
  const std::int64_t t0 = std::max(stop, lo);
  const std::int64_t q = quarter(row);
  if (t0 >= q || t0 >= row.jmax) return t0;
  // The first falling backward ratio met from the top, or t0.
  BackwardRatios ratios(row);
  while (ratios.j > t0 && !ratios.falling()) {
    if (ratios.j - 1 == t0) return std::min(t0, q);
    ratios.step();
  }
  return std::min(ratios.j, q);
}

// The row runs `turn` over its whole range with the backward pass interleaved
// with the backward ratio scan: both descend from jmax, and every symbol the
// scan passes lies at or above the turning point. The two recurrences are
// independent chains of divisions, so the processor overlaps them; the steps
// are those of `visit`, so the entries equal `wigner3j` bit for bit.
Wigner3jRow Wigner3jRow::create(std::int32_t j1, std::int32_t j2, std::int32_t m1, std::int32_t m2) {
  const std::int64_t a1 = j1, a2 = j2, b1 = m1, b2 = m2;
  if (a1 < 0 || a2 < 0 || std::llabs(b1) > a1 || std::llabs(b2) > a2) return {};
  const detail::RowLabels labels(j1, j2, m1, m2);
  Wigner3jRow row;
  row.jmin = static_cast<std::int32_t>(labels.jmin);
  row.values.assign(static_cast<std::size_t>(labels.jmax - labels.jmin + 1), 0.0);
  const auto store = [&](std::int64_t j, double f) { row.values[static_cast<std::size_t>(j - labels.jmin)] = f; };

  detail::BackwardPass backward(labels);
  bool backward_started = false;
  std::int64_t t = forward_stop(labels, labels.jmax);
  if (t != labels.jmax + 1) {
    const std::int64_t t0 = t;
    const std::int64_t q = quarter(labels);
    if (t0 < q && t0 < labels.jmax) {
      BackwardRatios ratios(labels);
      backward_started = true;
      store(backward.j, backward.f);
      std::int64_t stop = t0;
      while (ratios.j > t0) {
        if (ratios.falling()) {
          stop = ratios.j;
          break;
        }
        // Not falling at j: the turning point lies below j, so f(j - 1) is needed.
        backward.step();
        store(backward.j, backward.f);
        if (ratios.j - 1 > t0) {
          ratios.step();
        } else {
          break;
        }
      }
      t = std::min(stop, q);
    }
  }
  if (labels.jmin < t) {
    detail::ForwardPass forward(labels);
    for (;; forward.step()) {
      store(forward.j, forward.f);
      if (forward.j == std::min(labels.jmax, t - 1)) break;
    }
  }
  if (t <= labels.jmax) {
    if (!backward_started) store(backward.j, backward.f);
    while (backward.j > t) {
      backward.step();
      store(backward.j, backward.f);
    }
  }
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
