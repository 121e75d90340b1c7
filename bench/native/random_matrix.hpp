// Random test matrices of the native benchmarks.
#pragma once

#include <cstdint>
#include <random>
#include <utility>

#include "numerics/memory.hpp"

namespace quorix_bench {

// Entries with real and imaginary parts uniform in [-1, 1).
inline quorix_core::Matrix random_matrix(std::size_t rows, std::size_t cols, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  auto m = quorix_core::numerics::memory::zeros(rows, cols);
  for (std::size_t e = 0; e < m->size(); ++e) {
    const double re = u(rng);
    m->data()[e] = {re, u(rng)};
  }
  return std::move(*m);
}

}  // namespace quorix_bench
