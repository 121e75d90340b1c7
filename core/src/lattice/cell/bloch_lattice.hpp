// A one-, two- or three-dimensional Bloch lattice: lattice vectors, reciprocal
// vectors, Bloch vector, cell measure and the optional integer reductions of
// both bases. A plain fixed-size value, immutable after construction and read
// concurrently by the workers of batched lattice sums.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "error.hpp"
#include "lattice/cell/reduction.hpp"
#include "lattice/geometry/cell_vectors.hpp"

namespace quorix_core::saved {
class Reader;
}  // namespace quorix_core::saved

namespace quorix_core::lattice::cell {

struct BlochLattice {
  // Lattice dimension d: 1, 2 or 3.
  std::uint64_t dim = 0;
  // Row i is the lattice vector a_i along the lattice coordinates; rows and
  // columns >= d are 0.
  Matrix3 lattice{};
  // Row i is the reciprocal vector b_i, a_i . b_j = 2 pi delta_ij over the
  // d x d block; outside it 2 pi on the diagonal and 0 elsewhere.
  Matrix3 reciprocal{};
  // Bloch vector in lattice coordinates; components >= d are 0.
  Vector3 kpar{};
  // Pitch, area or volume: |det| of the d x d block, finite and > 0.
  double measure = 0.0;
  // Reductions of the lattice vectors and of the reciprocal vectors; absent
  // when a basis is already reduced or its reduction gave up.
  std::optional<Reduction> direct_reduction;
  std::optional<Reduction> reciprocal_reduction;

  // From d rows of d reals and a Bloch vector of d reals. Invalid "lattice must
  // be a finite square 1D, 2D or 3D matrix, with matching Bloch vector" for a
  // row count outside 1 to 3 or a length other than d; then as from_array.
  static Result<BlochLattice> create(std::span<const std::vector<double>> lattice, std::span<const double> kpar);

  // From the d x d block of lattice and the first d components of kpar; the
  // rest of both arrays is not read. Invalid "invalid lattice dimension or
  // Bloch vector" for d outside 1 to 3 or a non-finite Bloch component, the
  // errors of geometry::reciprocal, and "lattice is numerically singular" for
  // a non-finite determinant.
  static Result<BlochLattice> from_array(const Matrix3& lattice, const Vector3& kpar, std::uint64_t d);

  // The saved lattice record (lattice/saved.hpp).
  void write_state(std::vector<std::uint8_t>& state) const;
  static Result<BlochLattice> read_state(quorix_core::saved::Reader& reader);
};

}  // namespace quorix_core::lattice::cell
