// The inner loops of the angular ufuncs: `pi_fun`, `tau_fun` and the
// complex-argument loop of `lpmv` (the Ferrers functions of the core, checked
// there), and `sph_harm`, the scalar spherical harmonic
// Y_lm(theta, phi) = N_lm P_l^m(cos theta) e^(i m phi), read off the radial
// component i Y_lm of the vector harmonic Z_lm.
#pragma once

#include <cstdint>

#include "special/legendre.hpp"
#include "ufunc/ffi.hpp"
#include "ufunc/loops/labels.hpp"
#include "ufunc/loops/special_scalars.hpp"
#include "vectorwaves/vector_wave.hpp"

namespace quorix_native::ufunc::loops {

namespace vectorwaves = quorix_core::vectorwaves;

inline constexpr ffi::Settings angular_settings{
    .constant_shortcut = true, .parallel_threshold = 1024, .clear_on_success = true};

// The angular function of `kind` (0 Legendre, 1 pi, 2 tau); the degree is the
// first input, or the second when `order_first` (lpmv(m, v, z)). Degree and
// order go to the core unconverted.
template <std::uint8_t kind, bool order_first>
quorix_core::Result<ffi::Complex> angular_element(double first, double second, ffi::Complex x) {
  if constexpr (order_first) {
    return legendre::angular_value(kind, second, first, x);
  } else {
    return legendre::angular_value(kind, first, second, x);
  }
}

template <std::uint8_t kind, bool order_first>
inline constexpr ffi::LoopSpec angular_loop =
    ffi::loop<&angular_element<kind, order_first>, angular_settings, double, double, ffi::Complex>();

// ddd->d (real P_v^m), then ddD->D.
inline constexpr ffi::LoopSpec lpmv_loops[] = {legendre_real_loop[0], angular_loop<legendre::kind_legendre, true>};
inline constexpr ffi::LoopSpec pi_fun_loops[] = {angular_loop<legendre::kind_pi, false>};
inline constexpr ffi::LoopSpec tau_fun_loops[] = {angular_loop<legendre::kind_tau, false>};

// sph_harm(m, l, phi, theta): the label rule on l, then on m; l reaches the
// core unsigned, so a negative degree is out of its range. Z_lm = i Y_lm r_hat,
// so Y_lm = (-i) times the radial component, with -i written as -0 - 1i.
template <class Polar>
quorix_core::Result<ffi::Complex> sph_harm_element(double m, double l, double phi, Polar theta) {
  const quorix_core::Result<std::int32_t> degree = float_label(l);
  if (!degree.ok()) return degree.error();
  const quorix_core::Result<std::int32_t> order = float_label(m);
  if (!order.ok()) return order.error();
  const vectorwaves::WaveLabel label{static_cast<std::uint32_t>(*degree), *order, 0};
  const vectorwaves::WaveArguments arguments{ffi::Complex(theta), ffi::Complex(phi), {}, {}, {}, {}};
  const quorix_core::Result<vectorwaves::WaveVector> z =
      vectorwaves::vector_wave(vectorwaves::VectorWaveKind::HarmonicZ, false, label, arguments, false);
  if (!z.ok()) return z.error();
  constexpr ffi::Complex minus_i{-0.0, -1.0};
  return (*z)[0] * minus_i;
}

// dddd->D, then dddD->D.
inline constexpr ffi::LoopSpec sph_harm_loop[] = {
    ffi::loop<&sph_harm_element<double>, angular_settings, double, double, double, double>(),
    ffi::loop<&sph_harm_element<ffi::Complex>, angular_settings, double, double, double, ffi::Complex>(),
};

}  // namespace quorix_native::ufunc::loops
