/*
 * Builds a SumTangent that moves only the Bloch vector and the d x d lattice, after checking that
 * both shapes and all entries are valid.
 */
#include "lattice/sum_tangent.hpp"

#include "numerics/finite.hpp"

namespace quorix_core::lattice {

Result<SumTangent> SumTangent::with_lattice(std::span<const double> bloch, std::span<const std::vector<double>> lattice,
                                            std::uint64_t d) {
  // d = 0 with empty spans passes and gives an all-zero lattice tangent.
  bool valid = d <= 3 && bloch.size() == d && lattice.size() == d;
  for (std::size_t i = 0; valid && i < d; ++i) valid = numerics::is_finite(bloch[i]) && lattice[i].size() == d;
  for (std::size_t i = 0; valid && i < d; ++i) {
    for (std::size_t j = 0; valid && j < d; ++j) valid = numerics::is_finite(lattice[i][j]);
  }
  if (!valid) return Error::invalid(lattice_tangent_text);
  // Fields beyond d keep their zero initialisers, and shift is never set here.
  SumTangent t;
  for (std::size_t i = 0; i < d; ++i) {
    t.bloch[i] = bloch[i];
    for (std::size_t j = 0; j < d; ++j) t.lattice[i][j] = lattice[i][j];
  }
  return t;
}

}  // namespace quorix_core::lattice
