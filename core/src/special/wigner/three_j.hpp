// Wigner 3j symbols (j1 j2 j3; m1 m2 m3) with integer labels, by the
// three-term recurrence in j run from both ends of a row:
//
//   j A(j+1) f(j+1) + d(j) f(j) + (j+1) A(j) f(j-1) = 0,   f(j) = (j1 j2 j; m1 m2 m3),
//   A(j) = sqrt((j^2 - m3^2)(j^2 - (j1 - j2)^2)((j1 + j2 + 1)^2 - j^2)),
//   d(j) = (j(j+1)(m2 - m1) + m3 (j2(j2+1) - j1(j1+1)))(2j + 1),
//
// forward from the lowest j and backward from the highest, each pass starting
// from the exact closed form at its end and running while the symbols grow in
// its direction. A row and a single symbol share the pass routine `visit`, so
// `wigner3j` equals the row's entry bit for bit. Label arithmetic is done in
// 64 bits; the callers keep labels within magnitude 260.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace quorix_core::special::wigner {

// The symbols (j1 j2 j; m1 m2 -m1-m2) for j = jmin .. j1 + j2; empty with jmin 0
// when j1 < 0, j2 < 0, |m1| > j1 or |m2| > j2.
struct Wigner3jRow {
  std::vector<double> values;
  std::int32_t jmin = 0;

  static Wigner3jRow create(std::int32_t j1, std::int32_t j2, std::int32_t m1, std::int32_t m2);
};

// (j1 j2 j3; m1 m2 m3); 0 where the selection rules forbid it.
double wigner3j(std::int32_t j1, std::int32_t j2, std::int32_t j3, std::int32_t m1, std::int32_t m2,
                std::int32_t m3);

// The recurrence coefficient d(j) (exact integer products, then double arithmetic).
inline double d(std::int64_t j1, std::int64_t j2, std::int64_t j, std::int64_t m1, std::int64_t m2,
                std::int64_t m3) {
  const double jj = static_cast<double>(j * (j + 1));
  const double dm = static_cast<double>(m2 - m1);
  const double dj = static_cast<double>(j2 * (j2 + 1) - j1 * (j1 + 1));
  return (jj * dm + static_cast<double>(m3) * dj) * static_cast<double>(2 * j + 1);
}

// The recurrence coefficient A(j); zero at j = jmin.
inline double recurrence_a(std::int64_t j1, std::int64_t j2, std::int64_t j, std::int64_t m3) {
  const auto square = [](std::int64_t v) {
    const double x = static_cast<double>(v);
    return x * x;
  };
  const double jsq = square(j);
  return std::sqrt((jsq - square(m3)) * ((jsq - square(j1 - j2)) * (square(j1 + j2 + 1) - jsq)));
}

// Closed forms: the symbol at jmax = j1 + j2, at j = j1 - j2, at j = m1 + m2,
// and the one of the latter two (with the labels exchanged as needed) at jmin.
double highest(std::int32_t j1, std::int32_t j2, std::int32_t m1, std::int32_t m2);
double initial_j(std::int32_t j1, std::int32_t j2, std::int32_t m1, std::int32_t m2);
double initial_m(std::int32_t j1, std::int32_t j2, std::int32_t m1, std::int32_t m2);
double lowest(std::int32_t j1, std::int32_t j2, std::int32_t m1, std::int32_t m2, std::int32_t jmin);

// The turning point t for the window [lo, hi] inside the row [jmin, jmax]: the
// forward pass yields the symbols with j < t, the backward pass those with j >= t.
std::int64_t turn(std::int32_t j1, std::int32_t j2, std::int32_t m1, std::int32_t m2, std::int64_t jmin,
                  std::int64_t jmax, std::int64_t lo, std::int64_t hi);

// Runs the passes only as far as the window [lo, hi] (inside the row of valid
// labels) needs and calls visitor(j, f(j)) for each lo <= j <= hi.
template <class Visitor>
void visit(std::int32_t j1, std::int32_t j2, std::int32_t m1, std::int32_t m2, std::int64_t lo, std::int64_t hi,
           Visitor&& visitor) {
  const std::int64_t a1 = j1, a2 = j2, b1 = m1, b2 = m2;
  const std::int64_t m3 = -(b1 + b2);
  const std::int64_t jmin = std::max(std::llabs(a1 - a2), std::llabs(m3));
  const std::int64_t jmax = a1 + a2;
  const std::int64_t t = turn(j1, j2, m1, m2, jmin, jmax, lo, hi);

  // Forward from f(jmin - 1) = 0 and f(jmin) = lowest.
  const std::int64_t forward_end = std::min(hi, t - 1);
  if (std::max(jmin, lo) <= forward_end) {
    double before = 0.0;
    double f = lowest(j1, j2, m1, m2, static_cast<std::int32_t>(jmin));
    for (std::int64_t j = jmin;; ++j) {
      if (j >= lo) visitor(j, f);
      if (j == forward_end) break;
      double next;
      if (j == 0) {
        next = -(f * static_cast<double>(b2 - b1)) / recurrence_a(a1, a2, 1, m3);
      } else {
        next = (-(d(a1, a2, j, b1, b2, m3) * f) -
                before * (recurrence_a(a1, a2, j, m3) * static_cast<double>(j + 1))) /
               (recurrence_a(a1, a2, j + 1, m3) * static_cast<double>(j));
      }
      before = f;
      f = next;
    }
  }

  // Backward from f(jmax) = highest.
  const std::int64_t backward_end = std::max(lo, t);
  if (backward_end <= std::min(hi, jmax)) {
    double after = 0.0;
    double f = highest(j1, j2, m1, m2);
    for (std::int64_t j = jmax;; --j) {
      if (j <= hi) visitor(j, f);
      if (j == backward_end) break;
      double next;
      if (j == jmax) {
        next = -(d(a1, a2, jmax, b1, b2, m3) * f) /
               (recurrence_a(a1, a2, jmax, m3) * static_cast<double>(jmax + 1));
      } else {
        next = (-(d(a1, a2, j, b1, b2, m3) * f) -
                after * (recurrence_a(a1, a2, j + 1, m3) * static_cast<double>(j))) /
               (recurrence_a(a1, a2, j, m3) * static_cast<double>(j + 1));
      }
      after = f;
      f = next;
    }
  }
}

}  // namespace quorix_core::special::wigner
