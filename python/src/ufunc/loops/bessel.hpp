// The inner loops of the Bessel and Hankel ufuncs: one loop body over (real
// order, complex argument) -> complex value, instantiated per function kind,
// form (cylindrical or spherical) and derivative order.
#pragma once

#include <cstdint>
#include <optional>

#include "special/bessel.hpp"
#include "ufunc/ffi.hpp"

namespace quorix_native::ufunc::loops {

// Counts from here on go to the parallel driver: a Bessel element costs
// microseconds, so even modest arrays are worth the pool.
inline constexpr std::size_t bessel_parallel_threshold = 64;

inline constexpr ffi::Settings bessel_settings{
    .constant_shortcut = true, .parallel_threshold = bessel_parallel_threshold, .clear_on_success = true};

// NumPy's inner loop of one Bessel ufunc: inputs order (float64) and argument
// (complex128), output complex128. Instantiated in bessel.cpp for the kinds
// J, Y, H1, H2, both forms and derivatives 0 and 1.
template <quorix_core::special::bessel::Kind kind, bool spherical, std::uint8_t derivative>
void bessel_loop(char** args, const ffi::Step* dimensions, const ffi::Step* steps, void* data) noexcept;

// The one loop record (dD->D) of a Bessel ufunc.
template <quorix_core::special::bessel::Kind kind, bool spherical, std::uint8_t derivative>
inline constexpr ffi::LoopSpec bessel_loops[] = {
    {std::nullopt, &bessel_loop<kind, spherical, derivative>, 2,
     {ffi::type_number::float64, ffi::type_number::complex128, ffi::type_number::complex128}},
};

}  // namespace quorix_native::ufunc::loops
