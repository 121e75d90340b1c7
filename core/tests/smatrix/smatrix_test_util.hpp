// Shared helpers of the S-matrix tests: blocks from values, comparisons, the
// error of a call that must fail and random numbers.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <utility>

#include "error.hpp"
#include "numerics/complex.hpp"
#include "smatrix/blocks.hpp"

namespace quorix_core::smatrix::test {

using numerics::Complex;

inline double modulus(Complex v) { return std::hypot(v.re, v.im); }

// |a - b| <= tol max(1, |b|).
inline ::testing::AssertionResult near(Complex a, Complex b, double tol) {
  const double err = modulus(a - b);
  if (err <= tol * std::max(1.0, modulus(b))) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "(" << a.re << ", " << a.im << ") vs (" << b.re << ", " << b.im
                                       << "), error " << err;
}

// Four n x n blocks, every entry from f(block, i, j).
template <class F>
SMatrixBlocks blocks_from(std::size_t n, F&& f) {
  SMatrixBlocks s = *zero_blocks(n);
  for (std::size_t b = 0; b < 4; ++b)
    for (std::size_t j = 0; j < n; ++j)
      for (std::size_t i = 0; i < n; ++i) s[b](i, j) = f(b, i, j);
  return s;
}

// Re sum conj(c) x over every entry of the four blocks.
inline double inner(const SMatrixBlocks& c, const SMatrixBlocks& x) {
  double sum = 0.0;
  for (std::size_t b = 0; b < 4; ++b)
    for (std::size_t k = 0; k < c[b].size(); ++k) sum += (numerics::conj(c[b].data()[k]) * x[b].data()[k]).re;
  return sum;
}

// U B U of a 2 x 2 block, U = [[-1, 1], [1, 1]] / sqrt 2: from helicities to
// parities (0 = M = s, 1 = N = p).
inline std::array<std::array<Complex, 2>, 2> parity(const numerics::memory::Matrix& block) {
  const double h = 1.0 / std::sqrt(2.0);
  const double u[2][2] = {{-h, h}, {h, h}};
  std::array<std::array<Complex, 2>, 2> out{};
  for (std::size_t i = 0; i < 2; ++i)
    for (std::size_t j = 0; j < 2; ++j)
      for (std::size_t a = 0; a < 2; ++a)
        for (std::size_t b = 0; b < 2; ++b) out[i][j] += u[i][a] * block(a, b) * u[b][j];
  return out;
}

template <class T>
Error error_of(Result<T> r) {
  if (r.ok()) {
    ADD_FAILURE() << "expected an error";
    return Error::invalid("<success>");
  }
  return std::move(r).error();
}

class Random {
 public:
  explicit Random(unsigned seed) : rng_(seed) {}
  double real(double lo = -1.0, double hi = 1.0) { return std::uniform_real_distribution<double>(lo, hi)(rng_); }
  Complex complex(double scale = 1.0) { return {scale * real(), scale * real()}; }

 private:
  std::mt19937_64 rng_;
};

}  // namespace quorix_core::smatrix::test
