// The per-evaluation rule of the branch sheets of the reciprocal-space term.
#pragma once

#include "numerics/complex.hpp"

namespace quorix_core::lattice::reciprocal {

struct SheetRule {
  // Sheets are followed only inside a cone around the positive real axis.
  bool restricted = false;
  // tan^2 of the cone's half-angle.
  double cone_bound = 0.0;
  Complex k_squared;
  // The argument of (k eta)^2.
  double reference_phase = 0.0;
  // A small split: the half-integer-order sums weigh their orders and may run twice.
  bool small_split = false;
};

}  // namespace quorix_core::lattice::reciprocal
