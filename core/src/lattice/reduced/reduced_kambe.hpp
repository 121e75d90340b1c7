// Closed forms of the reduced incomplete-gamma values through Kambe integrals,
// with w = sqrt(y):
//   R_n(x, y) = 2 w^n I_(n-1)(sqrt(-2 x y), -i/w),
// and the polar square root that they take.
#pragma once

#include <cstdint>

#include "lattice/reduced/sheets.hpp"
#include "numerics/complex.hpp"
#include "special/integrals/gamma.hpp"

namespace quorix_core::lattice::reduced {

using special::integrals::gamma::BoundedValue;

// Principal square root in polar form: exact on the axes, else
// sqrt(|z|) (cos(theta/2), sin(theta/2)), theta = atan2(Im z, Re z).
Complex polar_sqrt(Complex z);

// The Kambe arguments r = sqrt(-2 x y) (Im r = 1e-100 when zero; a zero
// imaginary part of x taken as +0) and v = -i/w.
struct KambeArguments {
  Complex r;
  Complex v;
};
KambeArguments kambe_arguments(Complex x, Complex w);

// R_n for even n with its magnitude bound; w = sqrt(y) with Re w >= 0. With
// FollowPhase, the turns m of v^2 r^2 / 2 away from the phase add
// -i pi m J~_(n/2)(r) to the Kambe integral.
BoundedValue reduced_kambe(std::int32_t n, SheetMode mode, Complex x, Complex w, double phase);

}  // namespace quorix_core::lattice::reduced
