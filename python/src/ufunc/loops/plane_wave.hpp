// The inner loops of the fallback ufuncs `vpw_M`, `vpw_N` and `vpw_A`: the
// vector plane waves M_k(r) = -i phi_hat(k) exp(i k.r), N_k(r) =
// -theta_hat(k) exp(i k.r) and the helicity wave (N_k(r) + (2p - 1) M_k(r)) /
// sqrt 2 at a real point, in Cartesian components along an output core axis
// of 3, for a real or complex wavevector. When the wavevector (and for vpw_A
// the label) is one broadcast value, the polarization vector is formed once
// per call, and a quiet scan of the points' largest coordinates may prove
// that no element fails: the parallel pieces then write straight into the
// output. These loops leave NumPy's floating-point flags set by a successful
// run.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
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

// Sign bit of a float64: the other bits of |x| order like its values, with
// infinity above every finite value and NaN above infinity.
inline constexpr std::uint64_t magnitude_mask = ~(std::uint64_t{1} << 63);

// The largest |x|, |y| and |z| over the call's points, read as bits on the
// pool (no floating-point operation, so no flag): a NaN coordinate gives NaN.
inline std::array<double, 3> position_reach(const ffi::Call& call) {
  std::array<std::atomic<std::uint64_t>, 3> largest{};
  const std::size_t threads = quorix_core::threads::current_num_threads();
  const ffi::parallel::Chunks pieces(call.n, ffi::min_piece_length(call.n, threads));
  (void)ffi::parallel::run_chunks(pieces, true, ffi::parallel::Guard::none, [&](std::size_t j) -> quorix_core::Status {
    for (std::size_t c = 0; c < 3; ++c) {
      const char* at = call.input(position_input + c, pieces.begin(j));
      const ffi::Step step = call.steps[position_input + c];
      std::uint64_t piece_largest = 0;
      for (std::size_t i = pieces.begin(j), end = pieces.end(j); i < end; ++i, at += step) {
        std::uint64_t bits;
        std::memcpy(&bits, at, sizeof bits);
        piece_largest = std::max(piece_largest, bits & magnitude_mask);
      }
      std::atomic<std::uint64_t>& bound = largest[c];
      std::uint64_t seen = bound.load(std::memory_order_relaxed);
      while (seen < piece_largest && !bound.compare_exchange_weak(seen, piece_largest, std::memory_order_relaxed)) {
      }
    }
    return {};
  });
  return {std::bit_cast<double>(largest[0].load()), std::bit_cast<double>(largest[1].load()),
          std::bit_cast<double>(largest[2].load())};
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
    // With a shared vector every element fails or succeeds by its point
    // alone: the points' reach may prove that none fails.
    auto unfailing = [&call, &shared] {
      return shared && pw_polarization::field_value_succeeds_within(*shared, detail::wavevector_at<Wave>(call, 0),
                                                                    detail::position_reach(call));
    };
    return ffi::run(
        call, plane_wave_settings, element,
        [&call](std::size_t i, const ffi::Vector3& value) { ffi::store_result(call, i, value); }, unfailing);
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
