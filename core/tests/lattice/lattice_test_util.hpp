// Reference lattices of data/lattice_table.inc and a bitwise comparison of
// lattices, shared by the lattice tests.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <span>

#include "lattice/cell/bloch_lattice.hpp"

namespace quorix_core::lattice::test {

using cell::BlochLattice;
using geometry::Matrix3;
using geometry::Vector3;

// One reference case; reciprocal and volume are the expected outputs for lattice and kpar at
// dimension d.
struct LatticeCase {
  const char* name;
  std::uint64_t d;
  Matrix3 lattice;
  Vector3 kpar;
  // The d x d block of 2 pi A^(-T) and det A, by mpmath.
  Matrix3 reciprocal;
  double volume;
};

inline constexpr LatticeCase lattice_cases[] = {
#include "lattice/data/lattice_table.inc"
};

// Compares bit patterns, so 0.0 and -0.0 differ, and a NaN matches only a NaN with the same bits.
inline bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

inline bool same_bits(const Matrix3& a, const Matrix3& b) {
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j) {
      if (!same_bits(a[i][j], b[i][j])) return false;
    }
  }
  return true;
}

// Two absent reductions match, and one present against one absent never does; two present ones
// compare their transform and inverse transpose.
inline bool same_bits(const std::optional<cell::Reduction>& a, const std::optional<cell::Reduction>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (same_bits(a->transform, b->transform) && same_bits(a->inverse_transpose, b->inverse_transpose));
}

// Compares the dimension, both matrices, the three Bloch components, the measure and both
// reductions, each bit by bit.
inline bool same_bits(const BlochLattice& a, const BlochLattice& b) {
  return a.dim == b.dim && same_bits(a.lattice, b.lattice) && same_bits(a.reciprocal, b.reciprocal) &&
         same_bits(a.kpar[0], b.kpar[0]) && same_bits(a.kpar[1], b.kpar[1]) && same_bits(a.kpar[2], b.kpar[2]) &&
         same_bits(a.measure, b.measure) && same_bits(a.direct_reduction, b.direct_reduction) &&
         same_bits(a.reciprocal_reduction, b.reciprocal_reduction);
}

}  // namespace quorix_core::lattice::test
