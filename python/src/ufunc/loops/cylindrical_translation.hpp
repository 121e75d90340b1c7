// The inner loops of the cylindrical translation ufuncs: `tl_vcw` and
// `tl_vcw_r` (the coefficient Z_(m-mu)(xrho) exp(i ((m - mu) phi + kz1 z)),
// Z = H1 or J) and `cw_translate_s` and `cw_translate_r` (the same between
// polarized modes, 0 between unlike polarizations). The orders reach the core
// as the int64 values of the arrays; a real radial argument is widened with
// imaginary part 0.
#pragma once

#include <cstdint>

#include "cw/polar.hpp"
#include "ufunc/ffi.hpp"

namespace quorix_native::ufunc::loops {

namespace cw_polar = quorix_core::cw::polar;

// Singular translations (and both polarized ones) are dear enough for the pool
// from 64 elements; the regular unpolarized coefficient from 512.
template <bool singular>
inline constexpr ffi::Settings tl_vcw_settings{
    .constant_shortcut = true,
    .parallel_threshold = singular ? cw_polar::singular_parallel_threshold : cw_polar::regular_parallel_threshold,
    .clear_on_success = true};
inline constexpr ffi::Settings cw_translate_settings{
    .constant_shortcut = true, .parallel_threshold = cw_polar::singular_parallel_threshold, .clear_on_success = true};

// tl_vcw(kz1, mu, kz2, m, xrho, phi, z): the core's value or error; the loop
// adds no check.
template <bool singular, class Radial>
quorix_core::Result<ffi::Complex> tl_vcw_element(double kz1, std::int64_t mu, double kz2, std::int64_t m, Radial xrho,
                                                 double phi, double z) {
  return cw_polar::tl_vcw(mu, m, ffi::Complex(xrho), ffi::Complex(phi), ffi::Complex(z), singular, kz1, kz2);
}

// cw_translate(kz, mu, pol, qz, m, qol, krr, phi, z): the polarizations are
// checked first, then unlike ones give 0; the singular coefficient also
// vanishes for a displacement with |krr|, |z| < 1e-16.
template <bool singular, class Radial>
quorix_core::Result<ffi::Complex> cw_translate_element(double kz, std::int64_t mu, std::int64_t pol, double qz,
                                                       std::int64_t m, std::int64_t qol, Radial krr, double phi,
                                                       double z) {
  return cw_polar::translate(mu, pol, m, qol, ffi::Complex(krr), ffi::Complex(phi), ffi::Complex(z), singular, kz, qz);
}

// One instance of the translation loop: the flag and the type of the radial
// argument select it.
template <bool singular, class Radial>
inline constexpr ffi::LoopSpec tl_vcw_loop =
    ffi::loop<&tl_vcw_element<singular, Radial>, tl_vcw_settings<singular>, double, std::int64_t, double,
              std::int64_t, Radial, double, double>();

template <bool singular, class Radial>
inline constexpr ffi::LoopSpec cw_translate_loop =
    ffi::loop<&cw_translate_element<singular, Radial>, cw_translate_settings, double, std::int64_t, std::int64_t,
              double, std::int64_t, std::int64_t, Radial, double, double>();

// dldlDdd->D: a real xrho is cast to complex by NumPy.
inline constexpr ffi::LoopSpec tl_vcw_loops[] = {tl_vcw_loop<true, ffi::Complex>};
// dldlddd->D, then dldlDdd->D.
inline constexpr ffi::LoopSpec tl_vcw_r_loops[] = {tl_vcw_loop<false, double>, tl_vcw_loop<false, ffi::Complex>};

// dlldllddd->D, then dlldllDdd->D.
template <bool singular>
inline constexpr ffi::LoopSpec cw_translate_loops[] = {cw_translate_loop<singular, double>,
                                                       cw_translate_loop<singular, ffi::Complex>};

}  // namespace quorix_native::ufunc::loops
