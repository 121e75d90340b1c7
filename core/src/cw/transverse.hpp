// The transverse wavenumber k_rho = sqrt(k^2 - kz^2) of a cylindrical wave, on
// the branch Im k_rho >= 0 (a real k_rho is non-negative), as a number and as
// a jet that carries five tangent directions through.
#pragma once

#include "numerics/complex.hpp"
#include "numerics/jet.hpp"

namespace quorix_core::cw {

// The principal root s of k^2 - kz^2, negated when Im s < 0 (strictly: a
// negative zero keeps s).
Complex transverse_wavenumber(Complex k, double kz);

// The same for jets in k and kz, with tangents dw / (2 s) where
// dw = 2 k dk - 2 kz dkz, negated together with the value. The tangents are
// not finite at k_rho = 0; callers exclude that point.
numerics::jet::Jet<5> transverse(const numerics::jet::Jet<5>& k, const numerics::jet::Jet<5>& kz);

}  // namespace quorix_core::cw
