#include "sw/coupling.hpp"

#include <algorithm>
#include <cmath>

#include "sw/coupling_rows.hpp"

namespace quorix_core::sw::coupling {

namespace {

// i^n, exact for every integer n (negative ones too).
Complex i_power(std::int64_t n) {
  switch (((n % 4) + 4) % 4) {
    case 0: return {1.0, 0.0};
    case 1: return {0.0, 1.0};
    case 2: return {-1.0, 0.0};
    default: return {0.0, -1.0};
  }
}

std::int64_t magnitude(std::int64_t v) { return v < 0 ? -v : v; }

// The labels of a source pair (l1, m1) and a destination pair (l2, m2).
struct Pair {
  std::int64_t l1, m1, l2, m2;

  std::int64_t q() const { return m1 - m2; }
};

// Every factor is formed in extended precision from exact integers and the
// coefficient rounded once to double.

// s0 = (-1)^m1 / 2 sqrt((2 l1 + 1)(2 l2 + 1) / (l1 (l1 + 1) l2 (l2 + 1))).
long double prefactor(const Pair& pair) {
  const auto numerator = static_cast<long double>((2 * pair.l1 + 1) * (2 * pair.l2 + 1));
  const auto denominator = static_cast<long double>(pair.l1 * (pair.l1 + 1) * (pair.l2 * (pair.l2 + 1)));
  const long double half_root = 0.5L * std::sqrt(numerator / denominator);
  return (pair.m1 & 1) ? -half_root : half_root;
}

// F of degree p: an integer for A, the root of an integer for B.
long double degree_factor(const Pair& pair, std::int64_t p, std::int32_t kind) {
  const std::int64_t l1 = pair.l1, l2 = pair.l2;
  if (kind == 0) return static_cast<long double>(l1 * (l1 + 1) + l2 * (l2 + 1) - p * (p + 1));
  const std::int64_t product = ((l1 + l2 + 1 + p) * (l1 + l2 + 1 - p)) * ((p + l2 - l1) * (p + l1 - l2));
  return std::sqrt(static_cast<long double>(product));
}

// The selection rules under which the coefficient of degree p vanishes.
bool vanishes(const Pair& pair, std::int64_t p, std::int32_t kind) {
  const std::int64_t gap = magnitude(pair.l1 - pair.l2);
  const std::int64_t sum = pair.l1 + pair.l2;
  return p < std::max(gap, magnitude(pair.q())) || p > sum || p - kind < gap || p - kind > sum ||
         ((sum + p - kind) & 1) != 0;
}

// Calls emit(p, c) for each nonzero coefficient of the kind, degrees descending.
// orders_row is W(l1 l2 j; m1, -m2, m2 - m1), zero_row W(l1 l2 j; 0 0 0).
template <class Emit>
void each_coefficient(const Pair& pair, long double s0, const SymbolRow& orders_row, const SymbolRow& zero_row,
                      std::int32_t kind, Emit&& emit) {
  const DegreeRange range = degrees(static_cast<std::uint32_t>(pair.l1), static_cast<std::int32_t>(pair.m1),
                                    static_cast<std::uint32_t>(pair.l2), static_cast<std::int32_t>(pair.m2), kind);
  const std::int64_t q = pair.q();
  for (std::int32_t i = 0; i < range.count; ++i) {
    const std::int64_t p = range.top - 2 * static_cast<std::int64_t>(i);
    if (vanishes(pair, p, kind)) continue;
    // R(p, q) = sqrt((p - q)! / (p + q)!)
    const long double r = factorial_ratio_root(static_cast<std::int32_t>(p - q), static_cast<std::int32_t>(p + q));
    const long double modulus = ((((s0 * degree_factor(pair, p, kind)) * static_cast<long double>(2 * p + 1)) * r) *
                                 orders_row.at(p)) *
                                zero_row.at(p - kind);
    const Complex c = i_power(pair.l2 - pair.l1 + p) * static_cast<double>(modulus);
    // Only exact zeros are left out: the squared modulus underflows for
    // coefficients below 2^-537.
    if (is_zero(c)) continue;
    emit(static_cast<std::int32_t>(p), c);
  }
}

SymbolRow orders_row_of(const Pair& pair) {
  return SymbolRow::create(static_cast<std::int32_t>(pair.l1), static_cast<std::int32_t>(pair.l2),
                           static_cast<std::int32_t>(pair.m1), static_cast<std::int32_t>(-pair.m2));
}

}  // namespace

DegreeRange degrees(std::uint32_t l1, std::int32_t m1, std::uint32_t l2, std::int32_t m2, std::int32_t kind) {
  const std::int64_t a = l1, b = l2;
  const std::int64_t top = a + b - kind;
  const std::int64_t lower = std::max(magnitude(a - b) + kind, magnitude(static_cast<std::int64_t>(m1) - m2));
  const std::int64_t count = std::max<std::int64_t>(top - lower + 2, 0) / 2;
  return DegreeRange{0, static_cast<std::int32_t>(count), static_cast<std::int32_t>(top)};
}

Coupling Coupling::create(std::uint32_t l1, std::int32_t m1, std::uint32_t l2, std::int32_t m2,
                          const SymbolRow& zero_row, bool same_parity, bool opposite_parity) {
  const Pair pair{l1, m1, l2, m2};
  const long double s0 = prefactor(pair);
  const SymbolRow orders_row = orders_row_of(pair);
  Coupling result;
  const auto fill = [&](std::vector<CouplingEntry>& list, std::int32_t kind) {
    list.reserve(static_cast<std::size_t>(degrees(l1, m1, l2, m2, kind).count));
    each_coefficient(pair, s0, orders_row, zero_row, kind,
                     [&](std::int32_t p, Complex c) { list.push_back(CouplingEntry{p, c}); });
  };
  if (same_parity) fill(result.same_parity, 0);
  if (opposite_parity) fill(result.opposite_parity, 1);
  return result;
}

std::vector<CouplingTerm> terms(const Mode& destination, const Mode& source, bool helicity) {
  const bool like = destination.polarization == source.polarization;
  if (helicity && !like) return {};
  const bool same_parity = helicity || like;
  const bool opposite_parity = helicity || !like;
  // Source (l1, m1) = (l, m), destination (l2, m2) = (lambda, mu).
  const Pair pair{source.l, source.m, destination.l, destination.m};
  const SymbolRow zero_row =
      SymbolRow::create(static_cast<std::int32_t>(source.l), static_cast<std::int32_t>(destination.l), 0, 0);
  const SymbolRow orders_row = orders_row_of(pair);
  const long double s0 = prefactor(pair);
  const auto q = static_cast<std::int32_t>(pair.q());
  std::vector<CouplingTerm> result;
  result.reserve(static_cast<std::size_t>(
      (same_parity ? degrees(source.l, source.m, destination.l, destination.m, 0).count : 0) +
      (opposite_parity ? degrees(source.l, source.m, destination.l, destination.m, 1).count : 0)));
  if (same_parity)
    each_coefficient(pair, s0, orders_row, zero_row, 0,
                     [&](std::int32_t p, Complex c) { result.push_back(CouplingTerm{p, q, c}); });
  if (opposite_parity) {
    // In the helicity basis the B terms carry the sign 2 qol - 1.
    const double sign = helicity && source.polarization == 0 ? -1.0 : 1.0;
    each_coefficient(pair, s0, orders_row, zero_row, 1, [&](std::int32_t p, Complex c) {
      result.push_back(CouplingTerm{p, q, helicity ? c * sign : c});
    });
  }
  return result;
}

}  // namespace quorix_core::sw::coupling
