#include "lattice/cell/bloch_lattice.hpp"

#include <cmath>

#include "numerics/finite.hpp"

namespace quorix_core::lattice::cell {

Result<BlochLattice> BlochLattice::create(std::span<const std::vector<double>> lattice,
                                          std::span<const double> kpar) {
  const std::size_t d = lattice.size();
  bool square = d >= 1 && d <= 3 && kpar.size() == d;
  for (const auto& row : lattice) square = square && row.size() == d;
  if (!square) {
    return Error::invalid("lattice must be a finite square 1D, 2D or 3D matrix, with matching Bloch vector");
  }
  Matrix3 rows{};
  Vector3 bloch{};
  for (std::size_t i = 0; i < d; ++i) {
    for (std::size_t j = 0; j < d; ++j) rows[i][j] = lattice[i][j];
    bloch[i] = kpar[i];
  }
  return from_array(rows, bloch, d);
}

Result<BlochLattice> BlochLattice::from_array(const Matrix3& lattice, const Vector3& kpar, std::uint64_t d) {
  bool valid = d >= 1 && d <= 3;
  for (std::size_t i = 0; valid && i < d; ++i) valid = numerics::is_finite(kpar[i]);
  if (!valid) return Error::invalid("invalid lattice dimension or Bloch vector");

  BlochLattice out;
  out.dim = d;
  for (std::size_t i = 0; i < d; ++i) {
    for (std::size_t j = 0; j < d; ++j) out.lattice[i][j] = lattice[i][j];
    out.kpar[i] = kpar[i];
  }
  auto reciprocal = geometry::reciprocal(out.lattice, d);
  if (!reciprocal) return std::move(reciprocal).error();
  out.reciprocal = *reciprocal;

  // The same determinant as in reciprocal (its terms in another order, the
  // sums commuted), so it is not zero here. A 3D determinant that overflows
  // while every 2 x 2 minor stays finite has left all-zero reciprocal vectors.
  const double det = *geometry::volume(out.lattice, d);
  if (!numerics::is_finite(det)) return Error::invalid("lattice is numerically singular");
  out.measure = std::fabs(det);

  out.direct_reduction = Reduction::create(out.lattice, d);
  out.reciprocal_reduction = Reduction::create(out.reciprocal, d);
  return out;
}

}  // namespace quorix_core::lattice::cell
