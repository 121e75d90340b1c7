// The derivative record of one lattice sum and its directional derivative.
#pragma once

#include <array>

#include "lattice/sum_tangent.hpp"
#include "numerics/complex.hpp"

namespace quorix_core::lattice {

// Value and derivatives, 18 complex numbers in this order: value, d/dk,
// d/d(split), d/dr_x, d/dr_y, d/dr_z, d/dkpar_0..2, d/da_ij row-major.
// Entries beyond the lattice dimension are 0. The k and split entries are
// complex derivatives; the others are derivatives along real inputs.
struct Derivatives {
  Complex value;
  Complex k;
  Complex split;
  std::array<Complex, 3> shift{};
  std::array<Complex, 3> kpar{};
  std::array<std::array<Complex, 3>, 3> lattice{};

  // dS/dk t_k + dS/d(split) t_eta (complex products) + the real entries times
  // their tangents, in record order; the value is not used.
  Complex pushforward(const SumTangent& t) const;
};

}  // namespace quorix_core::lattice
