// The inner loops of two scalar special-function ufuncs: the real-argument
// loop of `lpmv` (float64 order, degree and argument -> float64) and
// `wignersmalld` (float64 labels l, m, k and a complex128 angle -> complex128).
#pragma once

#include <cstdint>

#include "special/legendre.hpp"
#include "special/wigner/rotation.hpp"
#include "ufunc/ffi.hpp"
#include "ufunc/loops/labels.hpp"

namespace quorix_native::ufunc::loops {

namespace legendre = quorix_core::special::legendre;
namespace wigner = quorix_core::special::wigner;

inline constexpr const char* real_lpmv_text =
    "real lpmv requires -1 <= x <= 1 for odd orders |order| <= degree; pass complex z for the continuation";

inline constexpr ffi::Settings scalar_function_settings{
    .constant_shortcut = true, .parallel_threshold = 1024, .clear_on_success = true};

// P_v^m(x) at real x: the angular function at x + 0i, which must come out
// real (odd orders give imaginary values outside [-1, 1]).
inline quorix_core::Result<double> legendre_real_element(double m, double v, double x) {
  const quorix_core::Result<ffi::Complex> value = legendre::angular_value(legendre::kind_legendre, v, m, {x, 0.0});
  if (!value.ok()) return value.error();
  if (value->im != 0.0) return quorix_core::Error::invalid(real_lpmv_text);
  return value->re;
}

// d^l_mk(theta): the labels l, m, k as float labels, in that order; l goes on
// unsigned, so a negative l is beyond the core's degree range.
inline quorix_core::Result<ffi::Complex> wigner_small_d_element(double l, double m, double k, ffi::Complex theta) {
  const quorix_core::Result<std::int32_t> degree = float_label(l);
  if (!degree.ok()) return degree.error();
  const quorix_core::Result<std::int32_t> order = float_label(m);
  if (!order.ok()) return order.error();
  const quorix_core::Result<std::int32_t> second = float_label(k);
  if (!second.ok()) return second.error();
  return wigner::wigner_small_d(static_cast<std::uint32_t>(*degree), *order, *second, theta);
}

inline constexpr ffi::LoopSpec legendre_real_loop[] = {
    ffi::loop<&legendre_real_element, scalar_function_settings, double, double, double>(),
};

inline constexpr ffi::LoopSpec wigner_small_d_loop[] = {
    ffi::loop<&wigner_small_d_element, scalar_function_settings, double, double, double, ffi::Complex>(),
};

}  // namespace quorix_native::ufunc::loops
