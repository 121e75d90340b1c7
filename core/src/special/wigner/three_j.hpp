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

// The turning point t for the window [lo, hi] inside the row [jmin, jmax] of
// valid labels: the forward pass yields the symbols with j < t, the backward
// pass those with j >= t. Never below jmin + 1; hi + 1 when the symbols grow
// forward over the whole window.
std::int64_t turn(std::int32_t j1, std::int32_t j2, std::int32_t m1, std::int32_t m2, std::int64_t lo,
                  std::int64_t hi);

namespace detail {

// The labels of a row in 64 bits, with m3 = -(m1 + m2), jmin and jmax.
struct RowLabels {
  std::int64_t j1, j2, m1, m2, m3, jmin, jmax;

  RowLabels(std::int32_t a1, std::int32_t a2, std::int32_t b1, std::int32_t b2)
      : j1(a1), j2(a2), m1(b1), m2(b2), m3(-(m1 + m2)),
        jmin(std::max(std::llabs(j1 - j2), std::llabs(m3))), jmax(j1 + j2) {}

  double a(std::int64_t j) const { return recurrence_a(j1, j2, j, m3); }
  double d_of(std::int64_t j) const { return d(j1, j2, j, m1, m2, m3); }
};

// The forward pass at j, from f(jmin - 1) = 0 and f(jmin) = lowest; A(j + 1) of
// one step is the A(j) of the next.
struct ForwardPass {
  const RowLabels& row;
  std::int64_t j;
  double f;
  double before = 0.0;
  double a_here;

  explicit ForwardPass(const RowLabels& r)
      : row(r),
        j(r.jmin),
        f(lowest(static_cast<std::int32_t>(r.j1), static_cast<std::int32_t>(r.j2), static_cast<std::int32_t>(r.m1),
                 static_cast<std::int32_t>(r.m2), static_cast<std::int32_t>(r.jmin))),
        a_here(r.a(r.jmin)) {}

  // f(j + 1) = (-(d(j) f(j)) - f(j - 1) (A(j) (j + 1))) / (A(j + 1) j);
  // f(1) = -(f(0) (m2 - m1)) / A(1).
  void step() {
    const double a_next = row.a(j + 1);
    double next;
    if (j == 0) {
      next = -(f * static_cast<double>(row.m2 - row.m1)) / a_next;
    } else {
      next = (-(row.d_of(j) * f) - before * (a_here * static_cast<double>(j + 1))) /
             (a_next * static_cast<double>(j));
    }
    before = f;
    f = next;
    a_here = a_next;
    ++j;
  }
};

// The backward pass at j, from f(jmax) = highest; A(j) of one step is the
// A(j + 1) of the next.
struct BackwardPass {
  const RowLabels& row;
  std::int64_t j;
  double f;
  double after = 0.0;
  double a_above = 0.0;

  explicit BackwardPass(const RowLabels& r)
      : row(r),
        j(r.jmax),
        f(highest(static_cast<std::int32_t>(r.j1), static_cast<std::int32_t>(r.j2), static_cast<std::int32_t>(r.m1),
                  static_cast<std::int32_t>(r.m2))) {}

  // f(jmax - 1) = -(d(jmax) f(jmax)) / (A(jmax) (jmax + 1));
  // f(j - 1) = (-(d(j) f(j)) - f(j + 1) (A(j + 1) j)) / (A(j) (j + 1)).
  void step() {
    const double a_here = row.a(j);
    double next;
    if (j == row.jmax) {
      next = -(row.d_of(j) * f) / (a_here * static_cast<double>(j + 1));
    } else {
      next = (-(row.d_of(j) * f) - after * (a_above * static_cast<double>(j))) / (a_here * static_cast<double>(j + 1));
    }
    after = f;
    f = next;
    a_above = a_here;
    --j;
  }
};

}  // namespace detail

// Runs the passes only as far as the window [lo, hi] (inside the row of valid
// labels) needs and calls visitor(j, f(j)) for each lo <= j <= hi.
template <class Visitor>
void visit(std::int32_t j1, std::int32_t j2, std::int32_t m1, std::int32_t m2, std::int64_t lo, std::int64_t hi,
           Visitor&& visitor) {
  const detail::RowLabels row(j1, j2, m1, m2);
  const std::int64_t t = turn(j1, j2, m1, m2, lo, hi);

  const std::int64_t forward_end = std::min(hi, t - 1);
  if (std::max(row.jmin, lo) <= forward_end) {
    detail::ForwardPass pass(row);
    for (;; pass.step()) {
      if (pass.j >= lo) visitor(pass.j, pass.f);
      if (pass.j == forward_end) break;
    }
  }
  const std::int64_t backward_end = std::max(lo, t);
  if (backward_end <= std::min(hi, row.jmax)) {
    detail::BackwardPass pass(row);
    for (;; pass.step()) {
      if (pass.j <= hi) visitor(pass.j, pass.f);
      if (pass.j == backward_end) break;
    }
  }
}

}  // namespace quorix_core::special::wigner
