// The inner loops of the spherical translation ufuncs: `tl_vsw_A`, `tl_vsw_B`,
// `tl_vsw_rA` and `tl_vsw_rB` (the parity coefficients A, M to M, and B, N to
// M, between modes of polarization 0 and 0 or 1) and `sw_translate_sh`,
// `sw_translate_rh`, `sw_translate_sp` and `sw_translate_rp` (any two modes,
// helicity or parity basis, singular or regular). Every element evaluates a
// PolarTranslation prepared from its labels; when all labels are broadcast
// the loop prepares one translation before the elements and every element
// only evaluates it.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "basis.hpp"
#include "sw/mode.hpp"
#include "sw/polar.hpp"
#include "ufunc/ffi.hpp"
#include "ufunc/loops/labels.hpp"

namespace quorix_native::ufunc::loops {

namespace translations {

using quorix_core::sw::polar::ModePair;
using quorix_core::sw::polar::PolarTranslation;

// What tells the eight ufuncs apart.
struct Translation {
  // 4: (lambda_, mu, l, m), the tl_vsw ufuncs, whose modes have the
  // destination polarization 0 and `source_polarization`; 6: (lambda_, mu,
  // pol, l, m, qol), the sw_translate ufuncs.
  std::size_t labels;
  std::uint8_t source_polarization;
  bool helicity;
  bool singular;
  // The singular sw_translate coefficients are 0 below `vanishing_kr`.
  bool vanishes_near_origin;
};

// {labels, source_polarization, helicity, singular, vanishes_near_origin}
inline constexpr Translation tl_vsw_A{4, 0, false, true, false};
inline constexpr Translation tl_vsw_B{4, 1, false, true, false};
inline constexpr Translation tl_vsw_rA{4, 0, false, false, false};
inline constexpr Translation tl_vsw_rB{4, 1, false, false, false};
inline constexpr Translation sw_translate_sh{6, 0, true, true, true};
inline constexpr Translation sw_translate_rh{6, 0, true, false, false};
inline constexpr Translation sw_translate_sp{6, 0, false, true, true};
inline constexpr Translation sw_translate_rp{6, 0, false, false, false};

// |kr| below which a singular sw_translate coefficient is taken as 0: the
// displacement is the origin itself.
inline constexpr double vanishing_kr = 1e-16;

// The pool from 64 elements on: one evaluation sums up to hundreds of terms,
// each with its radial function.
inline constexpr ffi::Settings settings{.constant_shortcut = true, .parallel_threshold = 64, .clear_on_success = true};

// The modes of element i, with the representability checks of its labels
// ("invalid integer wave labels"); the ranges are left to the modes' check.
// A degree keeps the bits of its 32-bit value, so a negative one is out of
// range there.
template <Translation kind>
quorix_core::Result<ModePair> modes_at(const ffi::Call& call, std::size_t i) {
  auto label = [&](std::size_t k) { return ffi::load<std::int64_t>(call.input(k, i)); };
  if constexpr (kind.labels == 4) {
    const quorix_core::Result<DegreeOrder> destination = integer_degree_order(label(0), label(1));
    if (!destination.ok()) return destination.error();
    const quorix_core::Result<DegreeOrder> source = integer_degree_order(label(2), label(3));
    if (!source.ok()) return source.error();
    return ModePair{{0, static_cast<std::uint32_t>(destination->l), destination->m, 0},
                    {0, static_cast<std::uint32_t>(source->l), source->m, kind.source_polarization}};
  } else {
    const quorix_core::Result<quorix_core::sw::Mode> destination = integer_wave_mode(label(0), label(1), label(2));
    if (!destination.ok()) return destination.error();
    const quorix_core::Result<quorix_core::sw::Mode> source = integer_wave_mode(label(3), label(4), label(5));
    if (!source.ok()) return source.error();
    return ModePair{*destination, *source};
  }
}

// The translation preparation: the translation of element i's labels, or the
// first failing check ("invalid integer wave labels", then "invalid spherical
// mode", destination first).
template <Translation kind>
quorix_core::Result<PolarTranslation> prepare(const ffi::Call& call, std::size_t i) {
  const quorix_core::Result<ModePair> modes = modes_at<kind>(call, i);
  if (!modes.ok()) return modes.error();
  return PolarTranslation::create(modes->destination, modes->source, kind.helicity, kind.singular);
}

// The checks of `prepare` without the coupling terms.
template <Translation kind>
quorix_core::Status check_labels(const ffi::Call& call, std::size_t i) {
  const quorix_core::Result<ModePair> modes = modes_at<kind>(call, i);
  if (!modes.ok()) return modes.error();
  if (quorix_core::Status valid = quorix_core::basis::validate_mode(modes->destination); !valid.ok()) return valid;
  return quorix_core::basis::validate_mode(modes->source);
}

// The translation element: the coefficient of element i, from the shared
// translation or from its own, prepared and released here. The displacement
// follows the labels: x (or kr), theta and phi, real inputs widened with
// imaginary part 0.
template <Translation kind, class Radial, class Theta>
quorix_core::Result<ffi::Complex> element(const ffi::Call& call, const std::optional<PolarTranslation>& shared,
                                          std::size_t i) {
  const std::size_t at = kind.labels;
  const quorix_core::sw::polar::Point point{ffi::Complex(ffi::load<Radial>(call.input(at, i))),
                                            ffi::Complex(ffi::load<Theta>(call.input(at + 1, i))),
                                            ffi::Complex(ffi::load<double>(call.input(at + 2, i)))};
  if constexpr (kind.vanishes_near_origin) {
    // A NaN part is never small; theta and phi are not looked at.
    if (std::hypot(point[0].re, point[0].im) < vanishing_kr) {
      if (shared) return ffi::Complex{};
      if (quorix_core::Status valid = check_labels<kind>(call, i); !valid.ok()) return std::move(valid).error();
      return ffi::Complex{};
    }
  }
  if (shared) return shared->value(point);
  const quorix_core::Result<PolarTranslation> own = prepare<kind>(call, i);
  if (!own.ok()) return own.error();
  return own->value(point);
}

// Whether every label input is one broadcast value.
template <Translation kind>
bool labels_broadcast(const ffi::Call& call) noexcept {
  for (std::size_t k = 0; k < kind.labels; ++k) {
    if (call.steps[k] != 0) return false;
  }
  return true;
}

// The generic loop: the shared translation (n >= 2, labels broadcast) is
// prepared from element 0 before anything else and its failure ends the call
// with nothing written; then the frame's shortcut, sequential or parallel run.
// The shared translation is released when the body returns, before the guard
// raises.
template <Translation kind, class Radial, class Theta>
void translation_loop(char** args, const ffi::Step* dimensions, const ffi::Step* steps) noexcept {
  ffi::guard<settings.clear_on_success>([&]() -> quorix_core::Status {
    const ffi::Call call = ffi::make_call(kind.labels + 3, args, dimensions, steps);
    std::optional<PolarTranslation> shared;
    if (call.n >= 2 && labels_broadcast<kind>(call)) {
      quorix_core::Result<PolarTranslation> made = prepare<kind>(call, 0);
      if (!made.ok()) return std::move(made).error();
      shared.emplace(std::move(*made));
    }
    auto evaluate = [&call, &shared](std::size_t i) { return element<kind, Radial, Theta>(call, shared, i); };
    return ffi::run(call, settings, evaluate,
                    [&call](std::size_t i, const ffi::Complex& value) { ffi::store_result(call, i, value); });
  });
}

}  // namespace translations

// tl_vsw(lambda_, mu, l, m, x, theta, phi): x complex, theta real or complex.
template <translations::Translation kind, class Theta>
void tl_vsw_loop(char** args, const ffi::Step* dimensions, const ffi::Step* steps, void*) noexcept {
  translations::translation_loop<kind, ffi::Complex, Theta>(args, dimensions, steps);
}

// sw_translate(lambda_, mu, pol, l, m, qol, kr, theta, phi): kr real or complex.
template <translations::Translation kind, class Radial>
void sw_translate_loop(char** args, const ffi::Step* dimensions, const ffi::Step* steps, void*) noexcept {
  translations::translation_loop<kind, Radial, double>(args, dimensions, steps);
}

namespace translations {

inline constexpr std::uint8_t int64 = ffi::type_number::int64;
inline constexpr std::uint8_t complex128 = ffi::type_number::complex128;

template <Translation kind, class Theta>
constexpr ffi::LoopSpec tl_vsw_record() {
  return {std::nullopt, &tl_vsw_loop<kind, Theta>, 7,
          {int64, int64, int64, int64, complex128, ffi::type_number_of<Theta>, ffi::type_number::float64,
           complex128}};
}

template <Translation kind, class Radial>
constexpr ffi::LoopSpec sw_translate_record() {
  constexpr std::uint8_t real = ffi::type_number::float64;
  return {std::nullopt, &sw_translate_loop<kind, Radial>, 9,
          {int64, int64, int64, int64, int64, int64, ffi::type_number_of<Radial>, real, real, complex128}};
}

}  // namespace translations

// llllDdd->D, then llllDDd->D.
template <translations::Translation kind>
inline constexpr ffi::LoopSpec tl_vsw_loops[] = {translations::tl_vsw_record<kind, double>(),
                                                 translations::tl_vsw_record<kind, ffi::Complex>()};

// llllllddd->D, then llllllDdd->D.
template <translations::Translation kind>
inline constexpr ffi::LoopSpec sw_translate_loops[] = {translations::sw_translate_record<kind, double>(),
                                                       translations::sw_translate_record<kind, ffi::Complex>()};

}  // namespace quorix_native::ufunc::loops
