// The inner loops of the Bessel and Hankel ufuncs: (real order, complex
// argument) -> complex value of the function that the kind, the form
// (cylindrical or spherical) and the derivative order select.
#pragma once

#include <cstdint>

#include "special/bessel.hpp"
#include "special/bessel_array.hpp"
#include "special/bessel_radial.hpp"
#include "ufunc/ffi.hpp"

namespace quorix_native::ufunc::loops {

namespace bessel = quorix_core::special::bessel;

// Arrays from the core's Bessel threshold on go to the pool, as in bessel_array.
inline constexpr ffi::Settings bessel_settings{
    .constant_shortcut = true, .parallel_threshold = bessel::bessel_parallel_threshold, .clear_on_success = true};

// One element: the core's value, its error unchanged; the core checks the inputs.
template <bessel::Kind kind, bool spherical, std::uint8_t derivative>
quorix_core::Result<ffi::Complex> bessel_element(double order, ffi::Complex z) {
  return bessel::bessel(kind, spherical, derivative, order, z);
}

// The one loop (dD->D) of a Bessel ufunc.
template <bessel::Kind kind, bool spherical, std::uint8_t derivative>
inline constexpr ffi::LoopSpec bessel_loops[] = {
    ffi::loop<&bessel_element<kind, spherical, derivative>, bessel_settings, double, ffi::Complex>(),
};

}  // namespace quorix_native::ufunc::loops
