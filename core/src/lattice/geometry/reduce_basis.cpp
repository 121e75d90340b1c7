/*
 * Tries a shortening in floating point first and accepts it only if the squared length falls below
 * shortening_factor times the old one. Only then does it update the integer transform and its
 * inverse transpose exactly, with overflow checks, and commit the new vector last.
 */
#include "lattice/geometry/reduce_basis.hpp"

#include <cassert>
#include <cstdlib>

namespace quorix_core::lattice::geometry::reduce_basis {

namespace {

// Symmetric bound: both +max_entry and -max_entry are still allowed.
bool too_large(std::int64_t v) { return v > max_entry || v < -max_entry; }

// row_to += c row_from, exactly; false on 64-bit overflow.
bool add_multiple(std::array<std::int64_t, 3>& row_to, const std::array<std::int64_t, 3>& row_from,
                  std::int64_t c) {
  for (std::size_t k = 0; k < 3; ++k) {
    std::int64_t product = 0;
    if (__builtin_mul_overflow(c, row_from[k], &product)) return false;
    if (__builtin_add_overflow(row_to[k], product, &row_to[k])) return false;
  }
  return true;
}

}  // namespace

Basis Basis::create(const Matrix3& matrix, std::uint64_t d) {
  Basis basis;
  // A d above 3 is capped at 3; entries outside the block stay zero.
  for (std::size_t i = 0; i < d && i < 3; ++i) {
    for (std::size_t j = 0; j < d && j < 3; ++j) basis.vectors[i][j] = matrix[i][j];
  }
  return basis;
}

Step Basis::shorten(std::size_t i, std::span<const Term> terms) {
  assert(i < 3 && !terms.empty() && terms.size() <= 2);
  // Repeats the asserted preconditions so that release builds also return failed.
  if (i >= 3) return Step::failed;
  for (const Term& t : terms) {
    assert(t.j < 3 && t.j != i);
    if (t.j >= 3 || t.j == i || too_large(t.c)) return Step::failed;
  }

  Vector3 w = vectors[i];
  for (const Term& t : terms) {
    const double c = static_cast<double>(t.c);
    // The terms read vectors[t.j] with t.j != i, which this loop never modifies, so the order of
    // the terms does not matter.
    for (std::size_t k = 0; k < 3; ++k) w[k] = w[k] + c * vectors[t.j][k];
  }
  // With |b_i|^2 = 1, a w of squared length 0.999999995 is not below 0.99999999, so the step is
  // unchanged.
  if (dot(w, w) >= shortening_factor * dot(vectors[i], vectors[i])) return Step::unchanged;

  // T' = E T and U' = E^(-T) U with E = I + sum of c e_i e_j^T; row i of U
  // is not changed by these updates.
  for (const Term& t : terms) {
    if (!add_multiple(transform[i], transform[t.j], t.c)) return Step::failed;
    if (!add_multiple(inverse_transpose[t.j], inverse_transpose[i], -t.c)) return Step::failed;
  }
  // All nine entries are checked, because the update touches row i of T and rows t.j of U.
  for (std::size_t r = 0; r < 3; ++r) {
    for (std::size_t k = 0; k < 3; ++k) {
      if (too_large(transform[r][k]) || too_large(inverse_transpose[r][k])) return Step::failed;
    }
  }
  // Assigned only after every check, so a failed step leaves vectors as it was, even if the
  // integer matrices were partly updated.
  vectors[i] = w;
  return Step::changed;
}

}  // namespace quorix_core::lattice::geometry::reduce_basis
