// The inner loops of the plane-wave channel ufuncs: the amplitude of one
// diffracted plane wave (kx, ky, kz, pol) in the field of a periodic array of
// singular waves, `cw_periodic_to_pw` for a chain of cylindrical waves along
// x and `sw_periodic_to_pw_h`, `sw_periodic_to_pw_p` for a lattice of
// spherical waves in the xy plane. The loops check the integer labels, then
// the core's kernel checks everything else. Real wave-vector components enter
// as complex numbers with imaginary part +0.0; only ky (chains) or kz
// (lattices) may be complex.
#pragma once

#include <cstdint>

#include "channels/kernels.hpp"
#include "pw/polarization.hpp"
#include "ufunc/ffi.hpp"
#include "ufunc/loops/labels.hpp"

namespace quorix_native::ufunc::loops {

inline constexpr const char* channel_order_message = "invalid order";

inline constexpr ffi::Settings channel_settings{
    .constant_shortcut = true, .parallel_threshold = 1024, .clear_on_success = true};

namespace detail {

inline bool is_polarization(std::int64_t pol) noexcept { return pol == 0 || pol == 1; }

}  // namespace detail

// periodic_to_pw(kx, ky, kz, pol, qz, m, qol, area): m must fit a signed
// 32-bit integer, qol (read as unsigned) and pol must be 0 or 1, in this order.
template <class Ky>
quorix_core::Result<ffi::Complex> cw_to_pw_element(double kx, Ky ky, double kz, std::int64_t pol, double qz,
                                                   std::int64_t m, std::int64_t qol, double area) {
  if (!detail::fits_int32(m)) return quorix_core::Error::invalid(channel_order_message);
  if (static_cast<std::uint64_t>(qol) >= 2 || !detail::is_polarization(pol)) {
    return quorix_core::Error::invalid(quorix_core::pw::polarization::label_text);
  }
  quorix_core::cw::Mode mode;
  mode.kz = qz;
  mode.m = static_cast<std::int32_t>(m);
  mode.polarization = static_cast<std::uint8_t>(qol);
  return quorix_core::channels::cw_periodic_to_pw(mode, ffi::Complex(kx), ffi::Complex(ky), ffi::Complex(kz),
                                                  static_cast<std::uint8_t>(pol), area);
}

// sw_periodic_to_pw_{h,p}(kx, ky, kz, pol, l, m, qol, area): the labels
// through integer_wave_mode, then pol.
template <bool helicity, class Kz>
quorix_core::Result<ffi::Complex> sw_to_pw_element(double kx, double ky, Kz kz, std::int64_t pol, std::int64_t l,
                                                   std::int64_t m, std::int64_t qol, double area) {
  const quorix_core::Result<quorix_core::sw::Mode> mode = integer_wave_mode(l, m, qol);
  if (!mode.ok()) return mode.error();
  if (!detail::is_polarization(pol)) return quorix_core::Error::invalid(quorix_core::pw::polarization::label_text);
  return quorix_core::channels::sw_periodic_to_pw(*mode, ffi::Complex(kx), ffi::Complex(ky), ffi::Complex(kz),
                                                  static_cast<std::uint8_t>(pol), helicity, area);
}

// One instance per type of the complex-capable component.
template <class Ky>
inline constexpr ffi::LoopSpec cw_to_pw_loop =
    ffi::loop<&cw_to_pw_element<Ky>, channel_settings, double, Ky, double, std::int64_t, double, std::int64_t,
              std::int64_t, double>();

template <bool helicity, class Kz>
inline constexpr ffi::LoopSpec sw_to_pw_loop =
    ffi::loop<&sw_to_pw_element<helicity, Kz>, channel_settings, double, double, Kz, std::int64_t, std::int64_t,
              std::int64_t, std::int64_t, double>();

// dddldlld->D, then dDdldlld->D.
inline constexpr ffi::LoopSpec cw_to_pw_loops[] = {cw_to_pw_loop<double>, cw_to_pw_loop<ffi::Complex>};

// dddlllld->D, then ddDlllld->D.
template <bool helicity>
inline constexpr ffi::LoopSpec sw_to_pw_loops[] = {sw_to_pw_loop<helicity, double>,
                                                   sw_to_pw_loop<helicity, ffi::Complex>};

}  // namespace quorix_native::ufunc::loops
