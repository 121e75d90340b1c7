// How many shells the halves of an Ewald sum need at least (`peak_shells`)
// and may use at most (`real_shells`, `reciprocal_shells`), from the largest
// max-norm index of a lattice point within a radius.
#pragma once

#include <cstdint>
#include <optional>

#include "lattice/cell/bloch_lattice.hpp"
#include "lattice/cell/reduction.hpp"
#include "lattice/real.hpp"
#include "numerics/complex.hpp"

namespace quorix_core::lattice::shells {

// Base shell limits by dimension; no limit exceeds 4 times the base.
inline constexpr std::uint32_t base_limit(std::uint64_t d) { return d == 1 ? 200 : d == 2 ? 32 : 16; }
// Re(1/(2 eta^2)) above this is a small split.
inline constexpr double small_split_bound = 5.092958178945745;

// radius L / (2 pi), L the longest dual vector sum_j M_ij rows_j of the
// visited basis (M the reduction's coordinate map, else the identity).
double largest_index(std::uint64_t d, const geometry::Matrix3& rows, const std::optional<cell::Reduction>& reduction,
                     double radius);

// The minimum shell count of the peak of |R|^p e^(-decay |R|^2).
std::int32_t peak_shells(const real::Wave& wave, std::uint64_t d, bool with_derivatives,
                         const geometry::Matrix3& rows, const std::optional<cell::Reduction>& reduction, double decay,
                         double offset);

std::uint32_t real_shells(const cell::BlochLattice& lattice, Complex k, Complex eta);

// Short limit in the high 32 bits, full limit in the low.
std::uint64_t reciprocal_shells(const cell::BlochLattice& lattice, const geometry::Vector3& kpar, Complex k,
                                Complex eta);

}  // namespace quorix_core::lattice::shells
