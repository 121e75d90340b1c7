// Helpers of the channel tests: bases, tolerant comparisons, table access.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "channels/arrays.hpp"
#include "channels/channel.hpp"

namespace quorix_core::channels::test {

using Vec = std::array<Complex, 3>;

inline double modulus(Complex v) { return std::hypot(v.re, v.im); }

// |a - b| <= tol max(1, |b|).
inline ::testing::AssertionResult near(Complex a, Complex b, double tol) {
  const double err = std::hypot(a.re - b.re, a.im - b.im);
  if (err <= tol * std::max(1.0, modulus(b))) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "(" << a.re << ", " << a.im << ") vs (" << b.re << ", " << b.im
                                       << "), error " << err;
}

// Complex number i of a table of (re, im) pairs.
inline Complex at(const double* table, std::size_t i) { return {table[2 * i], table[2 * i + 1]}; }
inline Vec vec(const double* table, std::size_t i) { return {at(table, 3 * i), at(table, 3 * i + 1), at(table, 3 * i + 2)}; }

inline Vec add(const Vec& a, const Vec& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
inline Vec scale(const Vec& a, Complex s) { return {a[0] * s, a[1] * s, a[2] * s}; }

// The wave or plane-wave vector of label p from its two parity parts: in the
// helicity basis (n + (2p - 1) m) / sqrt(2), in the parity basis n for p = 1 and m for 0.
inline Vec polarized(const Vec& m, const Vec& n, std::uint8_t p, bool helicity) {
  if (!helicity) return p == 1 ? n : m;
  return scale(add(n, scale(m, double(2 * int(p) - 1))), 0.7071067811865476);
}

// Every mode of degrees 1..lmax, both polarizations, at position 0.
inline basis::SwBasis sphere_basis(std::uint32_t lmax, std::vector<Position> positions) {
  basis::SwBasis b;
  b.positions = std::move(positions);
  for (std::uint64_t i = 0; i < b.positions.size(); ++i)
    for (std::uint32_t l = 1; l <= lmax; ++l)
      for (std::int32_t m = -std::int32_t(l); m <= std::int32_t(l); ++m)
        for (std::uint8_t s = 0; s < 2; ++s) b.modes.push_back({i, l, m, s});
  return b;
}

inline basis::CwBasis cylinder_basis(double kz, std::int32_t mmax, std::vector<Position> positions) {
  basis::CwBasis b;
  b.positions = std::move(positions);
  for (std::uint64_t i = 0; i < b.positions.size(); ++i)
    for (std::int32_t m = -mmax; m <= mmax; ++m)
      for (std::uint8_t s = 0; s < 2; ++s) b.modes.push_back({i, kz, m, s});
  return b;
}

inline ::testing::AssertionResult error_is(const Error& e, ErrorKind kind, const std::string& text) {
  if (e.kind() == kind && e.message() == text) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got kind " << int(e.kind()) << " '" << e.message() << "'";
}

}  // namespace quorix_core::channels::test
