// Integer change to a shorter, nearly orthogonal basis of the same lattice.
#pragma once

#include <cstdint>
#include <optional>

#include "lattice/geometry/cell_vectors.hpp"

namespace quorix_core::lattice::cell {

using geometry::Matrix3;
using geometry::Vector3;

// Reduced vector i = sum over j of transform_ij a_j. Both matrices hold
// integers of magnitude at most 2^20 and are the identity outside the d x d
// block; transform times the transpose of inverse_transpose is the identity.
// inverse_transpose maps the reciprocal vectors of the given basis to those of
// the reduced basis.
struct Reduction {
  Matrix3 transform{};
  Matrix3 inverse_transpose{};

  // The reduction of the d rows of the d x d block of matrix: pairwise size
  // reduction (and, in 3D, the four sums and differences of the other two
  // vectors), each step accepted only when it shortens a vector strictly, at
  // most 64 passes. None when nothing changed, for d = 1, or when it gives up:
  // a non-finite coefficient, or a coefficient or transform entry above 2^20.
  static std::optional<Reduction> create(const Matrix3& matrix, std::uint64_t d);

  // Coordinates in the given basis of the point whose coordinates in the
  // reduced basis are v: transform^T v over the first d components; v itself
  // without a reduction.
  static Vector3 given(const std::optional<Reduction>& reduction, const Vector3& v, std::uint64_t d);

  // Coordinates v in the given basis (v_i = r . b_i / (2 pi)) to rounded
  // coordinates in the reduced basis: inverse_transpose v over the first d
  // components, rounded half away from zero; v rounded without a reduction.
  static Vector3 round(const std::optional<Reduction>& reduction, const Vector3& v, std::uint64_t d);
};

}  // namespace quorix_core::lattice::cell
