// The inner loops of the Wigner ufuncs: `wigner3j` (the 3j symbol, 0 where the
// selection rules forbid it) and `wignerd` (D^l_mk(phi, theta, psi) =
// e^(-i m phi) d^l_mk(theta) e^(-i k psi) at complex angles). Their float64
// labels pass the label rule first, in argument order.
#pragma once

#include <array>
#include <cstdint>

#include "special/wigner/rotation.hpp"
#include "special/wigner/three_j.hpp"
#include "ufunc/ffi.hpp"
#include "ufunc/loops/labels.hpp"

namespace quorix_native::ufunc::loops {

inline constexpr ffi::Settings wigner_settings{
    .constant_shortcut = true, .parallel_threshold = 1024, .clear_on_success = true};

// Within [-260, 260] the symbol never fails.
inline quorix_core::Result<double> wigner3j_element(double j1, double j2, double j3, double m1, double m2,
                                                    double m3) {
  std::array<std::int32_t, 6> labels{};
  const std::array<double, 6> inputs{j1, j2, j3, m1, m2, m3};
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    const quorix_core::Result<std::int32_t> label = float_label(inputs[k]);
    if (!label.ok()) return label.error();
    labels[k] = *label;
  }
  return quorix_core::special::wigner::wigner3j(labels[0], labels[1], labels[2], labels[3], labels[4], labels[5]);
}

// l goes on unsigned, so a negative degree is out of the core's range; the
// core checks the angles before the degree.
inline quorix_core::Result<ffi::Complex> wigner_d_element(double l, double m, double k, ffi::Complex phi,
                                                          ffi::Complex theta, ffi::Complex psi) {
  const quorix_core::Result<std::int32_t> degree = float_label(l);
  if (!degree.ok()) return degree.error();
  const quorix_core::Result<std::int32_t> order = float_label(m);
  if (!order.ok()) return order.error();
  const quorix_core::Result<std::int32_t> second = float_label(k);
  if (!second.ok()) return second.error();
  return quorix_core::special::wigner::wigner_d(static_cast<std::uint32_t>(*degree), *order, *second,
                                                {phi, theta, psi});
}

// dddddd->d
inline constexpr ffi::LoopSpec wigner3j_loop[] = {
    ffi::loop<&wigner3j_element, wigner_settings, double, double, double, double, double, double>(),
};

// dddDDD->D
inline constexpr ffi::LoopSpec wigner_d_loop[] = {
    ffi::loop<&wigner_d_element, wigner_settings, double, double, double, ffi::Complex, ffi::Complex,
              ffi::Complex>(),
};

}  // namespace quorix_native::ufunc::loops
