// The inner loops of three wave-geometry ufuncs: `first_brillouin_1d`
// (ufunc name "firstbrillouin1d"), `wave_vector_z` and `refractive_indices`
// (two values per element along an output core axis of 2). The last two are
// closed formulas: sequential, never failing, NaN passed on as a value.
#pragma once

#include <array>
#include <cmath>

#include "numerics/complex.hpp"
#include "ufunc/ffi.hpp"

namespace quorix_native::ufunc::loops {

inline constexpr const char* brillouin_input_text = "require finite wavevector and positive reciprocal pitch";
inline constexpr const char* brillouin_overflow_text = "wavevector reduction overflow";

inline constexpr ffi::Settings brillouin_settings{
    .constant_shortcut = true, .parallel_threshold = 1024, .clear_on_success = true};
inline constexpr ffi::Settings closed_form_settings{
    .constant_shortcut = true, .parallel_threshold = ffi::sequential_only, .clear_on_success = true};

// kpar reduced into (-b/2, b/2]: w = kpar - b rint(kpar/b) (ties to even, the
// product rounded before the difference), then shifted by b at most once
// each way.
inline quorix_core::Result<double> first_brillouin_1d_element(double kpar, double b) {
  if (!std::isfinite(kpar) || !std::isfinite(b) || !(b > 0.0)) {
    return quorix_core::Error::invalid(brillouin_input_text);
  }
  const double multiple = b * std::rint(kpar / b);
  double w = kpar - multiple;
  if (w > b / 2.0) w = w - b;
  if (w <= -b / 2.0) w = w + b;
  if (!std::isfinite(w)) return quorix_core::Error::invalid(brillouin_overflow_text);
  return w;
}

// v^2 as (re^2 - im^2, 2 re im).
inline ffi::Complex square(ffi::Complex v) { return {v.re * v.re - v.im * v.im, 2.0 * v.re * v.im}; }

// kz = sqrt(k^2 - kx^2 - ky^2) on the branch with Im kz >= 0.
inline quorix_core::Result<ffi::Complex> wave_vector_z_element(ffi::Complex kx, ffi::Complex ky, ffi::Complex k) {
  const ffi::Complex kz = quorix_core::numerics::complex_sqrt((square(k) - square(kx)) - square(ky));
  if (kz.im < 0.0) return -kz;
  return kz;
}

// The same with every input given imaginary part +0.
inline quorix_core::Result<ffi::Complex> wave_vector_z_real_element(double kx, double ky, double k) {
  return wave_vector_z_element({kx, 0.0}, {ky, 0.0}, {k, 0.0});
}

// (n - kappa, kappa + n), n = sqrt(epsilon mu): the refractive indices of
// negative and positive helicity.
using RealPair = std::array<double, 2>;
using ComplexPair = std::array<ffi::Complex, 2>;

inline RealPair refractive_indices_real(double epsilon, double mu, double kappa) {
  const double n = std::sqrt(epsilon * mu);
  return {n - kappa, kappa + n};
}

// Each index of the complex pair is negated when its imaginary part is below 0.
inline ComplexPair refractive_indices(ffi::Complex epsilon, ffi::Complex mu, ffi::Complex kappa) {
  const ffi::Complex n = quorix_core::numerics::complex_sqrt(epsilon * mu);
  const auto upper = [](ffi::Complex v) { return v.im < 0.0 ? -v : v; };
  return {upper(n - kappa), upper(kappa + n)};
}

// ddd->d and DDD->D with an output core axis of 2.
void refractive_indices_real_loop(char** args, const ffi::Step* dimensions, const ffi::Step* steps,
                                  void* data) noexcept;
void refractive_indices_loop(char** args, const ffi::Step* dimensions, const ffi::Step* steps, void* data) noexcept;

inline constexpr ffi::LoopSpec first_brillouin_1d_loop[] = {
    ffi::loop<&first_brillouin_1d_element, brillouin_settings, double, double>(),
};

inline constexpr ffi::LoopSpec wave_vector_z_loops[] = {
    ffi::loop<&wave_vector_z_real_element, closed_form_settings, double, double, double>(),
    ffi::loop<&wave_vector_z_element, closed_form_settings, ffi::Complex, ffi::Complex, ffi::Complex>(),
};

inline constexpr ffi::LoopSpec refractive_indices_loops[] = {
    {2, &refractive_indices_real_loop, 3,
     {ffi::type_number::float64, ffi::type_number::float64, ffi::type_number::float64, ffi::type_number::float64}},
    {2, &refractive_indices_loop, 3,
     {ffi::type_number::complex128, ffi::type_number::complex128, ffi::type_number::complex128,
      ffi::type_number::complex128}},
};

}  // namespace quorix_native::ufunc::loops
