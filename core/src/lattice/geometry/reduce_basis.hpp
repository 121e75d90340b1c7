// Working state of a pairwise basis reduction: the current vectors and the
// integer change of basis that produced them.
//
// Invariant after every accepted step: vectors = T times the input rows (up to
// rounding) and T times the transpose of U = identity, exactly.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "lattice/geometry/cell_vectors.hpp"

namespace quorix_core::lattice::geometry::reduce_basis {

// Largest magnitude of a coefficient or a transform entry: beyond it the
// reduction gives up.
inline constexpr std::int64_t max_entry = std::int64_t{1} << 20;
// A step must lower the squared length below this fraction of the old one;
// anything closer to 1 is rounding noise.
inline constexpr double shortening_factor = 0.99999999;

using IntMatrix3 = std::array<std::array<std::int64_t, 3>, 3>;

// b_i += c b_j.
struct Term {
  std::size_t j = 0;
  std::int64_t c = 0;
};

enum class Step : std::uint8_t { unchanged, changed, failed };

// (x + y) + z of the componentwise products.
inline double dot(const Vector3& u, const Vector3& v) { return (u[0] * v[0] + u[1] * v[1]) + u[2] * v[2]; }

struct Basis {
  // Current basis, one vector per row.
  Matrix3 vectors{};
  // T so far: reduced vector i = sum over j of T_ij a_j.
  IntMatrix3 transform{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  // U = T^(-T) so far.
  IntMatrix3 inverse_transpose{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};

  // The d x d block of matrix, zero-padded, with identity transforms.
  static Basis create(const Matrix3& matrix, std::uint64_t d);

  // Replaces b_i by w = b_i + sum of c b_j over the one or two terms (j != i)
  // when that shortens it strictly: |w|^2 < shortening_factor |b_i|^2. failed
  // when a coefficient or an updated transform entry exceeds max_entry; the
  // integer matrices may then be partly updated and the state is to be dropped.
  Step shorten(std::size_t i, std::span<const Term> terms);
};

}  // namespace quorix_core::lattice::geometry::reduce_basis
