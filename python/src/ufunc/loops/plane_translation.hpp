// The inner loops of the fallback ufunc "translate": the plane-wave
// translation phase exp(i (kx x + ky y + kz z)) for a real or complex
// wavevector and a real translation.
#pragma once

#include "pw/field.hpp"
#include "ufunc/ffi.hpp"

namespace quorix_native::ufunc::loops {

inline constexpr ffi::Settings pw_translate_settings{
    .constant_shortcut = true, .parallel_threshold = 512, .clear_on_success = true};

// exp(i k.r): the core's value or error; a real wavevector component enters
// with imaginary part 0.
template <class Wave>
quorix_core::Result<ffi::Complex> pw_translate_element(Wave kx, Wave ky, Wave kz, double x, double y, double z) {
  return quorix_core::pw::field::translate({ffi::Complex(kx), ffi::Complex(ky), ffi::Complex(kz)}, {x, y, z});
}

template <class Wave>
inline constexpr ffi::LoopSpec pw_translate_loop =
    ffi::loop<&pw_translate_element<Wave>, pw_translate_settings, Wave, Wave, Wave, double, double, double>();

// dddddd->D, then DDDddd->D.
inline constexpr ffi::LoopSpec pw_translate_loops[] = {pw_translate_loop<double>, pw_translate_loop<ffi::Complex>};

}  // namespace quorix_native::ufunc::loops
