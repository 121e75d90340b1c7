#include "sw/coupling_rows.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

#include "special/wigner/three_j.hpp"

namespace quorix_core::sw::coupling {

namespace {

// n! for every factorial a row meets: the largest is (2 jmax + 1)! with
// jmax = 2 max_row_degree, about 10^1166, far inside the long double range
// (10^4932). Each entry carries at most n roundings of 2^-64.
constexpr std::int32_t factorial_count = 4 * max_row_degree + 2;

const std::array<long double, factorial_count>& factorials() {
  static const std::array<long double, factorial_count> table = [] {
    std::array<long double, factorial_count> t{};
    t[0] = 1.0L;
    for (std::int32_t n = 1; n < factorial_count; ++n) t[static_cast<std::size_t>(n)] = t[static_cast<std::size_t>(n - 1)] * n;
    return t;
  }();
  return table;
}

// The product of the factorials of `up` over those of `down`.
template <std::size_t U, std::size_t D>
long double factorial_quotient(const std::array<std::int64_t, U>& up, const std::array<std::int64_t, D>& down) {
  const auto& f = factorials();
  long double numerator = 1.0L, denominator = 1.0L;
  for (std::int64_t n : up) numerator *= f[static_cast<std::size_t>(n)];
  for (std::int64_t n : down) denominator *= f[static_cast<std::size_t>(n)];
  return numerator / denominator;
}

long double signed_root(long double square, bool negative) {
  const long double v = std::sqrt(square);
  return negative ? -v : v;
}

bool odd(std::int64_t n) { return (n & 1) != 0; }

// The closed forms of three_j.hpp at jmax = j1 + j2, at j = j1 - j2 and at
// j = m1 + m2, as factorial quotients.
long double highest(std::int64_t j1, std::int64_t j2, std::int64_t m1, std::int64_t m2) {
  const std::int64_t big_j = j1 + j2, m3 = -(m1 + m2);
  return signed_root(factorial_quotient<4, 5>({2 * j1, 2 * j2, big_j + m3, big_j - m3},
                                              {2 * big_j + 1, j1 - m1, j1 + m1, j2 - m2, j2 + m2}),
                     odd(big_j - m3));
}

long double initial_j(std::int64_t j1, std::int64_t j2, std::int64_t m1, std::int64_t m2) {
  return signed_root(factorial_quotient<4, 5>({j1 - m1, j1 + m1, 2 * j1 - 2 * j2, 2 * j2},
                                              {j2 - m2, j2 + m2, j1 - j2 - m1 - m2, j1 - j2 + m1 + m2, 2 * j1 + 1}),
                     odd(j1 + m1));
}

long double initial_m(std::int64_t j1, std::int64_t j2, std::int64_t m1, std::int64_t m2) {
  return signed_root(factorial_quotient<4, 5>({j1 + m1, j2 + m2, j1 + j2 - m1 - m2, 2 * m1 + 2 * m2},
                                              {j1 - m1, j2 - m2, j1 - j2 + m1 + m2, j2 - j1 + m1 + m2,
                                               j1 + j2 + m1 + m2 + 1}),
                     odd(j2 + m2));
}

long double lowest(std::int64_t j1, std::int64_t j2, std::int64_t m1, std::int64_t m2, std::int64_t jmin) {
  if (jmin == j1 - j2) return initial_j(j1, j2, m1, m2);
  if (jmin == j2 - j1) return initial_j(j2, j1, m2, m1);
  if (jmin == m1 + m2) return initial_m(j1, j2, m1, m2);
  return initial_m(j2, j1, -m2, -m1);
}

// The recurrence
//   j A(j+1) f(j+1) + d(j) f(j) + (j+1) A(j) f(j-1) = 0,
//   A(j) = sqrt((j^2 - m3^2)(j^2 - (j1 - j2)^2)((j1 + j2 + 1)^2 - j^2)),
//   d(j) = (j(j+1)(m2 - m1) + m3 (j2(j2+1) - j1(j1+1)))(2j + 1),
// both from exact integers (below 2^49 for degrees up to 2 max_row_degree).
struct Recurrence {
  std::int64_t j1, j2, m1, m2, m3;

  long double a(std::int64_t j) const {
    const std::int64_t product = (j * j - m3 * m3) * ((j * j - (j1 - j2) * (j1 - j2)) *
                                                      ((j1 + j2 + 1) * (j1 + j2 + 1) - j * j));
    return std::sqrt(static_cast<long double>(product));
  }
  long double d(std::int64_t j) const {
    return static_cast<long double>((j * (j + 1) * (m2 - m1) + m3 * (j2 * (j2 + 1) - j1 * (j1 + 1))) * (2 * j + 1));
  }
};

}  // namespace

long double factorial_ratio_root(std::int32_t a, std::int32_t b) {
  const auto& f = factorials();
  return std::sqrt(f[static_cast<std::size_t>(a)] / f[static_cast<std::size_t>(b)]);
}

SymbolRow SymbolRow::create(std::int32_t j1, std::int32_t j2, std::int32_t m1, std::int32_t m2) {
  const Recurrence r{j1, j2, m1, m2, -(static_cast<std::int64_t>(m1) + m2)};
  const std::int64_t jmin = std::max(std::llabs(r.j1 - r.j2), std::llabs(r.m3));
  const std::int64_t jmax = r.j1 + r.j2;
  SymbolRow row;
  row.jmin = static_cast<std::int32_t>(jmin);
  row.values.assign(static_cast<std::size_t>(jmax - jmin + 1), 0.0L);
  const auto slot = [&](std::int64_t j) -> long double& { return row.values[static_cast<std::size_t>(j - jmin)]; };
  // The forward pass yields j < t, the backward pass j >= t.
  const std::int64_t t = special::wigner::turn(j1, j2, m1, m2, jmin, jmax);

  if (jmin < t) {
    long double before = 0.0L, f = lowest(r.j1, r.j2, r.m1, r.m2, jmin);
    long double a_here = r.a(jmin);
    slot(jmin) = f;
    for (std::int64_t j = jmin; j + 1 < std::min(t, jmax + 1); ++j) {
      const long double a_next = r.a(j + 1);
      const long double next = j == 0 ? -(f * static_cast<long double>(r.m2 - r.m1)) / a_next
                                      : (-(r.d(j) * f) - before * (a_here * (j + 1))) / (a_next * j);
      before = f;
      f = next;
      a_here = a_next;
      slot(j + 1) = f;
    }
  }
  if (t <= jmax) {
    long double after = 0.0L, f = highest(r.j1, r.j2, r.m1, r.m2);
    long double a_above = 0.0L;
    slot(jmax) = f;
    for (std::int64_t j = jmax; j > t; --j) {
      const long double a_here = r.a(j);
      const long double next = j == jmax ? -(r.d(j) * f) / (a_here * (j + 1))
                                         : (-(r.d(j) * f) - after * (a_above * j)) / (a_here * (j + 1));
      after = f;
      f = next;
      a_above = a_here;
      slot(j - 1) = f;
    }
  }
  return row;
}

}  // namespace quorix_core::sw::coupling
