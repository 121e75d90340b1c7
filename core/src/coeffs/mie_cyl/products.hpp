// Products of the fixed-size column-major blocks of the cylinder recursion.
#pragma once

#include <array>
#include <cstddef>

#include "numerics/complex.hpp"

namespace quorix_core::coeffs::mie_cyl::products {

using numerics::conj;

// Which factor enters conjugate-transposed.
enum class Op { plain, adjoint };

// (R x C) = op(a) op(b), op(a) of R x K and op(b) of K x C; a stored with
// `a_rows` rows, b with `b_rows` rows.
template <std::size_t R, std::size_t K, std::size_t C, Op OpA = Op::plain, Op OpB = Op::plain, std::size_t NA,
          std::size_t NB>
std::array<Complex, R * C> product(const std::array<Complex, NA>& a, const std::array<Complex, NB>& b) {
  constexpr std::size_t a_rows = OpA == Op::plain ? R : K;
  constexpr std::size_t b_rows = OpB == Op::plain ? K : C;
  static_assert(NA == R * K && NB == K * C);
  auto at = [&](std::size_t i, std::size_t k) { return OpA == Op::plain ? a[i + a_rows * k] : conj(a[k + a_rows * i]); };
  auto bt = [&](std::size_t k, std::size_t j) { return OpB == Op::plain ? b[k + b_rows * j] : conj(b[j + b_rows * k]); };
  std::array<Complex, R * C> out{};
  for (std::size_t j = 0; j < C; ++j)
    for (std::size_t i = 0; i < R; ++i) {
      Complex sum = at(i, 0) * bt(0, j);
      for (std::size_t k = 1; k < K; ++k) sum += at(i, k) * bt(k, j);
      out[i + R * j] = sum;
    }
  return out;
}

template <std::size_t N>
std::array<Complex, N> difference(const std::array<Complex, N>& a, const std::array<Complex, N>& b) {
  std::array<Complex, N> out;
  for (std::size_t k = 0; k < N; ++k) out[k] = a[k] - b[k];
  return out;
}

template <std::size_t N>
std::array<Complex, N> sum(const std::array<Complex, N>& a, const std::array<Complex, N>& b) {
  std::array<Complex, N> out;
  for (std::size_t k = 0; k < N; ++k) out[k] = a[k] + b[k];
  return out;
}

}  // namespace quorix_core::coeffs::mie_cyl::products
