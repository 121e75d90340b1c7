// The inner loops of the wave-expansion ufuncs: the amplitude of a regular
// spherical wave in a regular cylindrical wave (`cw_to_sw_h`, `cw_to_sw_p`) or
// in a plane wave (`pw_to_sw_h`, `pw_to_sw_p`), of a regular cylindrical wave
// in a plane wave (`pw_to_cw`), and of a singular cylindrical wave in the
// field of a chain of singular spherical waves on the z axis
// (`sw_periodic_to_cw_h`, `sw_periodic_to_cw_p`). An element checks its
// integer labels in argument order and hands them to the core's kernel, which
// checks every float input; the kernel's value or error is the element's.
#pragma once

#include <cstdint>

#include "cw/to_sw.hpp"
#include "pw/expand.hpp"
#include "sw/periodic_to_cw.hpp"
#include "ufunc/ffi.hpp"
#include "ufunc/loops/labels.hpp"

namespace quorix_native::ufunc::loops {

namespace expansions {

using quorix_core::cw::to_sw::CylindricalLabel;
using quorix_core::cw::to_sw::SphericalLabel;

inline constexpr ffi::Settings settings{.constant_shortcut = true, .parallel_threshold = 1024,
                                        .clear_on_success = true};

inline constexpr const char* order_text = "invalid order";
inline constexpr const char* polarization_text = "polarization must be 0 or 1";

// A cylindrical or plane-wave polarization passes only as exactly 0 or 1.
inline bool binary_polarization(std::int64_t pol) noexcept { return pol == 0 || pol == 1; }

// The cylindrical label (kz, m, pol): "invalid order" when m does not fit 32
// bits, then "polarization must be 0 or 1".
inline quorix_core::Result<CylindricalLabel> cylindrical_label(double kz, std::int64_t m, std::int64_t pol) {
  if (!detail::fits_int32(m)) return quorix_core::Error::invalid(order_text);
  if (!binary_polarization(pol)) return quorix_core::Error::invalid(polarization_text);
  return CylindricalLabel{kz, static_cast<std::int32_t>(m), static_cast<std::uint8_t>(pol)};
}

inline quorix_core::Result<SphericalLabel> spherical_label(std::int64_t l, std::int64_t m, std::int64_t pol) {
  const quorix_core::Result<quorix_core::sw::Mode> mode = integer_wave_mode(l, m, pol);
  if (!mode.ok()) return mode.error();
  return SphericalLabel{mode->l, mode->m, mode->polarization};
}

// cw_to_sw(l, m, polsw, kz, mu, polcw, k)
template <bool helicity>
quorix_core::Result<ffi::Complex> cw_to_sw_element(std::int64_t l, std::int64_t m, std::int64_t polsw, double kz,
                                                   std::int64_t mu, std::int64_t polcw, ffi::Complex k) {
  const quorix_core::Result<SphericalLabel> spherical = spherical_label(l, m, polsw);
  if (!spherical.ok()) return spherical.error();
  const quorix_core::Result<CylindricalLabel> cylindrical = cylindrical_label(kz, mu, polcw);
  if (!cylindrical.ok()) return cylindrical.error();
  return quorix_core::cw::to_sw::to_sw(*spherical, *cylindrical, helicity, k);
}

// pw_to_cw(kzcw, m, polcw, kx, ky, kzpw, polpw): kzcw and kzpw are compared
// exactly by the kernel.
template <class Transverse>
quorix_core::Result<ffi::Complex> pw_to_cw_element(double kzcw, std::int64_t m, std::int64_t polcw, double kx,
                                                   Transverse ky, double kzpw, std::int64_t polpw) {
  const quorix_core::Result<CylindricalLabel> cylindrical = cylindrical_label(kzcw, m, polcw);
  if (!cylindrical.ok()) return cylindrical.error();
  if (!binary_polarization(polpw)) return quorix_core::Error::invalid(polarization_text);
  return quorix_core::pw::expand::to_cw(cylindrical->kz, cylindrical->m, cylindrical->polarization,
                                        {ffi::Complex(kx), ffi::Complex(ky), ffi::Complex(kzpw)},
                                        static_cast<std::uint8_t>(polpw));
}

// pw_to_sw(l, m, polsw, kx, ky, kz, polpw)
template <bool helicity, class Wave>
quorix_core::Result<ffi::Complex> pw_to_sw_element(std::int64_t l, std::int64_t m, std::int64_t polsw, Wave kx,
                                                   Wave ky, Wave kz, std::int64_t polpw) {
  const quorix_core::Result<SphericalLabel> spherical = spherical_label(l, m, polsw);
  if (!spherical.ok()) return spherical.error();
  if (!binary_polarization(polpw)) return quorix_core::Error::invalid(polarization_text);
  return quorix_core::pw::expand::to_sw(spherical->l, spherical->m, spherical->polarization,
                                        {ffi::Complex(kx), ffi::Complex(ky), ffi::Complex(kz)},
                                        static_cast<std::uint8_t>(polpw), helicity);
}

// sw_periodic_to_cw(kz, m, pol, l, mu, qol, k, area)
template <bool helicity>
quorix_core::Result<ffi::Complex> sw_to_cw_element(double kz, std::int64_t m, std::int64_t pol, std::int64_t l,
                                                   std::int64_t mu, std::int64_t qol, ffi::Complex k, double area) {
  const quorix_core::Result<CylindricalLabel> cylindrical = cylindrical_label(kz, m, pol);
  if (!cylindrical.ok()) return cylindrical.error();
  const quorix_core::Result<SphericalLabel> spherical = spherical_label(l, mu, qol);
  if (!spherical.ok()) return spherical.error();
  return quorix_core::sw::periodic_to_cw::periodic_to_cw(*cylindrical, *spherical, helicity, k, area);
}

}  // namespace expansions

// llldllD->D
template <bool helicity>
inline constexpr ffi::LoopSpec cw_to_sw_loop[] = {
    ffi::loop<&expansions::cw_to_sw_element<helicity>, expansions::settings, std::int64_t, std::int64_t,
              std::int64_t, double, std::int64_t, std::int64_t, ffi::Complex>(),
};

// dlldddl->D, then dlldDdl->D.
inline constexpr ffi::LoopSpec pw_to_cw_loop[] = {
    ffi::loop<&expansions::pw_to_cw_element<double>, expansions::settings, double, std::int64_t, std::int64_t,
              double, double, double, std::int64_t>(),
    ffi::loop<&expansions::pw_to_cw_element<ffi::Complex>, expansions::settings, double, std::int64_t,
              std::int64_t, double, ffi::Complex, double, std::int64_t>(),
};

// llldddl->D, then lllDDDl->D.
template <bool helicity>
inline constexpr ffi::LoopSpec pw_to_sw_loop[] = {
    ffi::loop<&expansions::pw_to_sw_element<helicity, double>, expansions::settings, std::int64_t, std::int64_t,
              std::int64_t, double, double, double, std::int64_t>(),
    ffi::loop<&expansions::pw_to_sw_element<helicity, ffi::Complex>, expansions::settings, std::int64_t,
              std::int64_t, std::int64_t, ffi::Complex, ffi::Complex, ffi::Complex, std::int64_t>(),
};

// dlllllDd->D
template <bool helicity>
inline constexpr ffi::LoopSpec sw_to_cw_loop[] = {
    ffi::loop<&expansions::sw_to_cw_element<helicity>, expansions::settings, double, std::int64_t, std::int64_t,
              std::int64_t, std::int64_t, std::int64_t, ffi::Complex, double>(),
};

}  // namespace quorix_native::ufunc::loops
