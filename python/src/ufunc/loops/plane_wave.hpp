// The inner loops of the fallback ufuncs `vpw_M`, `vpw_N` and `vpw_A`: the
// vector plane waves M_k(r) = -i phi_hat(k) exp(i k.r), N_k(r) =
// -theta_hat(k) exp(i k.r) and the helicity wave (N_k(r) + (2p - 1) M_k(r)) /
// sqrt 2 at a real point, in Cartesian components along an output core axis
// of 3, for a real or complex wavevector. When the wavevector (and for vpw_A
// the label) is one broadcast value, the polarization vector is formed once
// per call. These loops leave NumPy's floating-point flags set by a
// successful run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "pw/polarization.hpp"
#include "ufunc/ffi.hpp"

namespace quorix_native::ufunc::loops {

namespace pw_polarization = quorix_core::pw::polarization;

enum class PlaneWave : std::uint8_t { m, n, a };

inline constexpr ffi::Settings plane_wave_settings{
    .constant_shortcut = true, .parallel_threshold = 1024, .clear_on_success = false};

namespace plane_wave_detail {

// Inputs: kx, ky, kz, x, y, z, then the label p of vpw_A.
inline constexpr std::size_t position_input = 3;
inline constexpr std::size_t label_input = 6;

template <PlaneWave wave>
inline constexpr std::size_t input_count = wave == PlaneWave::a ? 7 : 6;

template <class Wave>
pw_polarization::Vector wavevector_at(const ffi::Call& call, std::size_t i) {
  return {ffi::Complex(ffi::load<Wave>(call.input(0, i))), ffi::Complex(ffi::load<Wave>(call.input(1, i))),
          ffi::Complex(ffi::load<Wave>(call.input(2, i)))};
}

// The M vector from the wavenumbers, as `polarization(k, 0, false)` forms it:
// (i sin phi, -i cos phi, 0), or (0, -i, 0) on the z axis (k_rho = 0).
inline quorix_core::Result<pw_polarization::Vector> m_vector(const pw_polarization::Vector& k) {
  const quorix_core::Result<pw_polarization::Wavenumbers> parts = pw_polarization::wavenumbers(k);
  if (!parts.ok()) return parts.error();
  if (quorix_core::numerics::is_zero(parts->k_t)) return pw_polarization::Vector{{{}, {-0.0, -1.0}, {}}};
  constexpr ffi::Complex imaginary_unit{0.0, 1.0};
  return pw_polarization::Vector{{parts->sin_phi * imaginary_unit, -(parts->cos_phi * imaginary_unit), {}}};
}

// The polarization vector of element i; vpw_A checks its label first.
template <PlaneWave wave, class Wave>
quorix_core::Result<pw_polarization::Vector> polarization_at(const ffi::Call& call, std::size_t i) {
  const pw_polarization::Vector k = wavevector_at<Wave>(call, i);
  if constexpr (wave == PlaneWave::m) {
    return m_vector(k);
  } else if constexpr (wave == PlaneWave::n) {
    return pw_polarization::polarization(k, 1, false);
  } else {
    const std::int64_t p = ffi::load<std::int64_t>(call.input(label_input, i));
    if (p != 0 && p != 1) return quorix_core::Error::invalid(pw_polarization::label_text);
    return pw_polarization::polarization(k, static_cast<std::uint8_t>(p), true);
  }
}

// Whether every input of the polarization vector is one broadcast value.
template <PlaneWave wave>
bool polarization_broadcast(const ffi::Call& call) noexcept {
  const bool wavevector = call.steps[0] == 0 && call.steps[1] == 0 && call.steps[2] == 0;
  if constexpr (wave == PlaneWave::a) return wavevector && call.steps[label_input] == 0;
  return wavevector;
}

}  // namespace plane_wave_detail

// The loop: the shared polarization vector (n >= 2, broadcast inputs) is
// formed before any element and its failure ends the call with nothing
// written; element i is that vector, or its own, times exp(i k.r) at the real
// position (x, y, z).
template <PlaneWave wave, class Wave>
void plane_wave_loop(char** args, const ffi::Step* dimensions, const ffi::Step* steps, void*) noexcept {
  namespace detail = plane_wave_detail;
  ffi::guard<plane_wave_settings.clear_on_success>([&]() -> quorix_core::Status {
    const ffi::Call call = ffi::make_call(detail::input_count<wave>, args, dimensions, steps);
    std::optional<pw_polarization::Vector> shared;
    if (call.n >= 2 && detail::polarization_broadcast<wave>(call)) {
      quorix_core::Result<pw_polarization::Vector> e = detail::polarization_at<wave, Wave>(call, 0);
      if (!e.ok()) return std::move(e).error();
      shared = *e;
    }
    auto element = [&call, &shared](std::size_t i) -> quorix_core::Result<ffi::Vector3> {
      std::optional<pw_polarization::Vector> own;
      if (!shared) {
        quorix_core::Result<pw_polarization::Vector> e = detail::polarization_at<wave, Wave>(call, i);
        if (!e.ok()) return std::move(e).error();
        own = *e;
      }
      const pw_polarization::Vector position{ffi::load<double>(call.input(detail::position_input, i)),
                                             ffi::load<double>(call.input(detail::position_input + 1, i)),
                                             ffi::load<double>(call.input(detail::position_input + 2, i))};
      return pw_polarization::field_value(shared ? *shared : *own, detail::wavevector_at<Wave>(call, i), position);
    };
    return ffi::run(call, plane_wave_settings, element,
                    [&call](std::size_t i, const ffi::Vector3& value) { ffi::store_result(call, i, value); });
  });
}

// The record of one instance: the wavevector's type, three float64
// positions, the int64 label of vpw_A; complex128 along a core axis of 3.
template <PlaneWave wave, class Wave>
constexpr ffi::LoopSpec plane_wave_record() {
  constexpr std::uint8_t k = ffi::type_number_of<Wave>;
  constexpr std::uint8_t real = ffi::type_number::float64;
  constexpr std::uint8_t out = ffi::type_number::complex128;
  if constexpr (wave == PlaneWave::a) {
    return {3, &plane_wave_loop<wave, Wave>, 7, {k, k, k, real, real, real, ffi::type_number::int64, out}};
  } else {
    return {3, &plane_wave_loop<wave, Wave>, 6, {k, k, k, real, real, real, out}};
  }
}

// dddddd->D, then DDDddd->D (ddddddl->D, then DDDdddl->D for vpw_A).
template <PlaneWave wave>
inline constexpr ffi::LoopSpec plane_wave_loops[] = {plane_wave_record<wave, double>(),
                                                     plane_wave_record<wave, ffi::Complex>()};

}  // namespace quorix_native::ufunc::loops
