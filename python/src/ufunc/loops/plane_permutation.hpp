// The inner loops of the plane-wave permutation ufuncs `pw_permute_xyz_h`,
// `pw_permute_xyz_p`, `pw_permute_xyz_inverse_h` and
// `pw_permute_xyz_inverse_p`: the amplitude of polarization p, after one
// cyclic permutation of the Cartesian axes (two turns for the inverse), of the
// plane wave (kx, ky, kz) of polarization q, in the helicity or parity basis.
#pragma once

#include <cstdint>

#include "pw/permute.hpp"
#include "ufunc/ffi.hpp"

namespace quorix_native::ufunc::loops {

inline constexpr const char* plane_polarization_text = "polarization must be 0 or 1";

inline constexpr ffi::Settings pw_permute_settings{
    .constant_shortcut = true, .parallel_threshold = 1024, .clear_on_success = true};

// Turns of the forward permutation (x, y, z) -> (z, x, y) and of its inverse.
inline constexpr std::uint64_t forward_turns = 1;
inline constexpr std::uint64_t inverse_turns = 2;

// T[p][q] at k: both labels 0 or 1 (one text for either), then the core's
// value or error. A real wavevector component enters with imaginary part 0.
template <std::uint64_t turns, bool helicity, class Wave>
quorix_core::Result<ffi::Complex> pw_permute_element(Wave kx, Wave ky, Wave kz, std::int64_t p, std::int64_t q) {
  if ((p != 0 && p != 1) || (q != 0 && q != 1)) return quorix_core::Error::invalid(plane_polarization_text);
  return quorix_core::pw::permute::permute_xyz({ffi::Complex(kx), ffi::Complex(ky), ffi::Complex(kz)},
                                               static_cast<std::uint8_t>(p), static_cast<std::uint8_t>(q), turns,
                                               helicity);
}

template <std::uint64_t turns, bool helicity, class Wave>
inline constexpr ffi::LoopSpec pw_permute_loop =
    ffi::loop<&pw_permute_element<turns, helicity, Wave>, pw_permute_settings, Wave, Wave, Wave, std::int64_t,
              std::int64_t>();

// dddll->D, then DDDll->D.
template <std::uint64_t turns, bool helicity>
inline constexpr ffi::LoopSpec pw_permute_loops[] = {pw_permute_loop<turns, helicity, double>,
                                                     pw_permute_loop<turns, helicity, ffi::Complex>};

}  // namespace quorix_native::ufunc::loops
