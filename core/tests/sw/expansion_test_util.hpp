// Bases and helpers shared by the expansion tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "basis.hpp"
#include "numerics/complex.hpp"
#include "numerics/memory.hpp"
#include "sw/expansion.hpp"
#include "sw/modes.hpp"

namespace quorix_core::sw::expansion::test {

inline Mode at(std::uint64_t index, const Mode& label) { return Mode{index, label.l, label.m, label.polarization}; }

// A basis over `positions`: position 0 carries modes(2) in the default order,
// position 1 `extra` random labels of degree <= 6, position 2 modes(2)
// shuffled; the modes of the positions are interleaved in the basis.
inline SwBasis mixed_basis(unsigned seed, std::vector<Position> positions, std::size_t extra = 12) {
  std::mt19937 rng(seed);
  std::vector<Mode> plain = *modes(2);
  std::vector<Mode> scrambled = plain;
  std::shuffle(scrambled.begin(), scrambled.end(), rng);
  std::vector<Mode> random;
  while (random.size() < extra) {
    const auto l = static_cast<std::uint32_t>(std::uniform_int_distribution<int>(1, 6)(rng));
    const int m = std::uniform_int_distribution<int>(-static_cast<int>(l), static_cast<int>(l))(rng);
    const Mode label{0, l, m, static_cast<std::uint8_t>(std::uniform_int_distribution<int>(0, 1)(rng))};
    if (std::find(random.begin(), random.end(), label) == random.end()) random.push_back(label);
  }
  const std::vector<Mode>* lists[3] = {&plain, &random, &scrambled};
  SwBasis basis;
  basis.positions = std::move(positions);
  for (std::size_t i = 0; i < std::max({plain.size(), random.size()}); ++i)
    for (std::uint64_t p = 0; p < 3 && p < basis.positions.size(); ++p)
      if (i < lists[p]->size()) basis.modes.push_back(at(p, (*lists[p])[i]));
  return basis;
}

// The same modes listed position by position, each position's in their
// order: every block's rows are then consecutive.
inline SwBasis grouped(SwBasis basis) {
  std::stable_sort(basis.modes.begin(), basis.modes.end(), [](const Mode& a, const Mode& b) { return a.index < b.index; });
  return basis;
}

// modes(lmax) at each of the given positions, position by position.
inline SwBasis uniform_basis(std::uint32_t lmax, std::vector<Position> positions) {
  SwBasis basis;
  basis.positions = std::move(positions);
  const std::vector<Mode> labels = *modes(lmax);
  for (std::uint64_t p = 0; p < basis.positions.size(); ++p)
    for (const Mode& label : labels) basis.modes.push_back(at(p, label));
  return basis;
}

inline std::vector<Complex> to_vector(const Matrix& m) { return {m.data(), m.data() + m.size()}; }

// Bitwise equality of two matrices, signed zeros and NaN payloads included.
inline bool same_bits(const Matrix& a, const Matrix& b) {
  return a.rows() == b.rows() && a.cols() == b.cols() &&
         (a.size() == 0 || std::memcmp(a.data(), b.data(), a.size() * sizeof(Complex)) == 0);
}

inline bool same_bits(const ExpansionGradient& a, const ExpansionGradient& b) {
  const auto bytes = [](const auto& v) { return v.size() * sizeof(v[0]); };
  return a.destination.size() == b.destination.size() && a.source.size() == b.source.size() &&
         std::memcmp(a.destination.data(), b.destination.data(), bytes(a.destination)) == 0 &&
         std::memcmp(a.source.data(), b.source.data(), bytes(a.source)) == 0 &&
         std::memcmp(a.ks.data(), b.ks.data(), sizeof(a.ks)) == 0;
}

inline Matrix random_matrix(std::size_t rows, std::size_t cols, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Matrix m = *numerics::memory::zeros(rows, cols);
  for (std::size_t i = 0; i < m.size(); ++i) m.data()[i] = Complex{u(rng), u(rng)};
  return m;
}

inline std::vector<Position> random_positions(std::size_t n, unsigned seed, double scale = 0.3) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-scale, scale);
  std::vector<Position> out(n);
  for (Position& p : out) p = {u(rng), u(rng), u(rng)};
  return out;
}

}  // namespace quorix_core::sw::expansion::test
