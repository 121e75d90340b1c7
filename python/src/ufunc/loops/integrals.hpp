// The inner loops of the integral ufuncs: `incgamma` (float64 degree,
// complex128 argument) and `intkambe` (float64 order, complex128 z and eta),
// each one complex value per element.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "special/integrals/integral_arrays.hpp"
#include "ufunc/ffi.hpp"
#include "ufunc/loops/labels.hpp"

namespace quorix_native::ufunc::loops {

namespace integrals = quorix_core::special::integrals;

inline constexpr ffi::Settings integral_settings{
    .constant_shortcut = true, .parallel_threshold = integrals::integral_parallel_threshold, .clear_on_success = true};

// Kambe arrays of a fixed odd order (the series with its upward recurrence,
// far dearer than the closed forms of the even orders) go to the pool early.
inline constexpr std::size_t kambe_odd_order_threshold = 8;

// Gamma(l, z): the degree check, then the core's value.
inline quorix_core::Result<ffi::Complex> gamma_element(double l, ffi::Complex z) {
  return integrals::incgamma_value(l, z);
}

// I_n(z, eta): the float label n first, then the Kambe check and value.
inline quorix_core::Result<ffi::Complex> kambe_element(double n, ffi::Complex z, ffi::Complex eta) {
  const quorix_core::Result<std::int32_t> order = float_label(n);
  if (!order.ok()) return order.error();
  return integrals::intkambe_value(*order, z, eta);
}

// The parallel threshold of one intkambe call: 8 when the order is one
// broadcast value that is not even, else 1024.
inline std::size_t kambe_threshold(const ffi::Call& call) noexcept {
  if (call.steps[0] == 0 && call.n >= 1) {
    const double v = ffi::load<double>(call.input(0, 0));
    if (v - 2.0 * std::trunc(v / 2.0) != 0.0) return kambe_odd_order_threshold;
  }
  return integrals::integral_parallel_threshold;
}

// dDD->D, with the threshold chosen per call.
void kambe_loop(char** args, const ffi::Step* dimensions, const ffi::Step* steps, void* data) noexcept;

inline constexpr ffi::LoopSpec gamma_loops[] = {
    ffi::loop<&gamma_element, integral_settings, double, ffi::Complex>(),
};

inline constexpr ffi::LoopSpec kambe_loops[] = {
    {std::nullopt, &kambe_loop, 3,
     {ffi::type_number::float64, ffi::type_number::complex128, ffi::type_number::complex128,
      ffi::type_number::complex128}},
};

}  // namespace quorix_native::ufunc::loops
