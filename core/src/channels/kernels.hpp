// Single radiation coefficients for the elementwise periodic-to-plane-wave
// ufuncs: the amplitude of one plane wave in the field of a periodic array of
// identical outgoing multipoles at the lattice points.
#pragma once

#include <cstdint>

#include "cw/mode.hpp"
#include "error.hpp"
#include "numerics/complex.hpp"
#include "sw/mode.hpp"

namespace quorix_core::channels {

inline constexpr const char* sw_kernel_text =
    "real transverse wavevector, finite axial component, polarization 0/1 and nonzero area required";
inline constexpr const char* cw_kernel_text =
    "finite vector with real kx/kz, polarization 0/1 and nonzero period required";
inline constexpr const char* kernel_nonfinite_text = "non-finite plane radiation coefficient";

// A lattice of spherical waves in the xy plane with unit-cell area `area`
// (either sign) and the plane wave (kx, ky, kz) of polarization p; kz with a
// negative imaginary part, or a real negative kz, is the downward wave.
Result<Complex> sw_periodic_to_pw(const sw::Mode& mode, Complex kx, Complex ky, Complex kz, std::uint8_t p,
                                  bool helicity, double area);

// A chain of cylindrical waves along x with period `period` (either sign) and
// the plane wave (kx, ky, kz) of polarization p; ky is the signed normal
// component. Zero unless the mode's kz equals Re kz exactly and its
// polarization is p.
Result<Complex> cw_periodic_to_pw(const cw::Mode& mode, Complex kx, Complex ky, Complex kz, std::uint8_t p,
                                  double period);

}  // namespace quorix_core::channels
