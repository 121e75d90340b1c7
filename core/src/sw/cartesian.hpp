// One spherical translation coefficient across a Cartesian displacement, with
// its derivatives along x, y, z and the wavenumber k:
//
//   T = sum over terms (p, q, c) of c z_p(k r) P_p^q(cos theta) e^{i q phi},
//
// z_p = j_p (regular) or the outgoing spherical Hankel function h_p (singular).
#pragma once

#include <array>
#include <cstdint>

#include "error.hpp"
#include "numerics/complex.hpp"
#include "numerics/jet.hpp"
#include "special/bessel_radial.hpp"
#include "sw/mode.hpp"

namespace quorix_core::sw::cartesian {

inline constexpr const char* finite_text = "wavenumber and displacement must be finite";

// The value and its derivatives along x, y, z and k, in the slots of a jet.
using Translation = numerics::jet::Jet<4>;

// A displacement as distance and unit direction. It is resolved when its
// largest |coordinate| is at least the smallest normal double; otherwise
// r = 0 and direction = 0.
struct Geometry {
  bool resolved = false;
  double r = 0.0;
  std::array<double, 3> direction{};
};

// The geometry of a finite displacement, scaled by its largest |coordinate|
// so that no square underflows or overflows.
Geometry resolve(const std::array<double, 3>& displacement);

// t = z_p(k r) Y_p^q(u) with Y_p^q(u) = P_p^q(cos theta) e^{i q phi} the solid
// harmonic at the unit direction u, and its derivatives along x, y, z and k,
// from the radial values (z, z', z'') of degree p at k r. At an unresolved
// displacement the limits at zero: t = z for p = 0, the gradient of degree 1
// (r Y_1^q is (x - iy)/2, z, -(x + iy) for q = -1, 0, 1), else 0.
Translation harmonic(std::uint32_t p, std::int32_t q, const Geometry& geometry,
                     const special::bessel::RadialTriple& radial, Complex k);

// The coefficient translating the source wave into the destination wave across
// displacement = destination position - source position, regular or singular,
// in the helicity or the parity basis. Fails on an invalid mode, on a
// non-finite k or coordinate, and with the radial function's errors; a
// singular coefficient at an unresolved displacement is five exact zeros.
Result<Translation> cartesian_translation(const Mode& destination, const Mode& source,
                                          const std::array<double, 3>& displacement, bool helicity, bool singular,
                                          Complex k);

}  // namespace quorix_core::sw::cartesian
