// The inner loops of the rotation ufuncs: `sw_rotate`, the Wigner D function
// D^l_(mu m)(phi, theta, psi) between spherical modes of equal degree and
// polarization, and `cw_rotate`, exp(-i mu phi) between equal cylindrical
// modes.
#pragma once

#include <cstdint>

#include "basis.hpp"
#include "rotation/cylindrical_kernel.hpp"
#include "special/wigner/rotation.hpp"
#include "ufunc/ffi.hpp"
#include "ufunc/loops/labels.hpp"

namespace quorix_native::ufunc::loops {

inline constexpr ffi::Settings rotation_settings{
    .constant_shortcut = true, .parallel_threshold = 1024, .clear_on_success = true};

// sw_rotate(lambda_, mu, pol, l, m, qol, phi, theta, psi): both triples
// converted, then both modes checked, then the labels compared; the angles are
// read only for equal degree and polarization.
inline quorix_core::Result<ffi::Complex> sw_rotate_element(std::int64_t lambda, std::int64_t mu, std::int64_t pol,
                                                           std::int64_t l, std::int64_t m, std::int64_t qol,
                                                           double phi, double theta, double psi) {
  const quorix_core::Result<quorix_core::sw::Mode> destination = integer_wave_mode(lambda, mu, pol);
  if (!destination.ok()) return destination.error();
  const quorix_core::Result<quorix_core::sw::Mode> source = integer_wave_mode(l, m, qol);
  if (!source.ok()) return source.error();
  if (quorix_core::Status valid = quorix_core::basis::validate_mode(*destination); !valid.ok()) {
    return std::move(valid).error();
  }
  if (quorix_core::Status valid = quorix_core::basis::validate_mode(*source); !valid.ok()) {
    return std::move(valid).error();
  }
  if (destination->l != source->l || destination->polarization != source->polarization) return ffi::Complex{};
  // Real angles with +0 imaginary parts, in the order alpha, beta, gamma.
  return quorix_core::special::wigner::wigner_d(source->l, destination->m, source->m,
                                                {ffi::Complex(phi, 0.0), ffi::Complex(theta, 0.0),
                                                 ffi::Complex(psi, 0.0)});
}

// cw_rotate(kz, mu, pol, qz, m, qol, phi): the core's kernel, which checks
// everything.
inline quorix_core::Result<ffi::Complex> cw_rotate_element(double kz, std::int64_t mu, std::int64_t pol, double qz,
                                                           std::int64_t m, std::int64_t qol, double phi) {
  return quorix_core::rotation::cw_rotate(mu, pol, m, qol, kz, qz, phi);
}

// llllllddd->D.
inline constexpr ffi::LoopSpec sw_rotate_loop[] = {
    ffi::loop<&sw_rotate_element, rotation_settings, std::int64_t, std::int64_t, std::int64_t, std::int64_t,
              std::int64_t, std::int64_t, double, double, double>(),
};

// dlldlld->D.
inline constexpr ffi::LoopSpec cw_rotate_loop[] = {
    ffi::loop<&cw_rotate_element, rotation_settings, double, std::int64_t, std::int64_t, double, std::int64_t,
              std::int64_t, double>(),
};

}  // namespace quorix_native::ufunc::loops
