// The inner loops of the vector-wave ufuncs, each element one call of the
// core's `vector_wave` written along an output core axis of 3:
//   vsh_X, vsh_Y, vsh_Z          the vector spherical harmonics at (theta, phi);
//   vsw_(r)M, vsw_(r)N           the parity spherical waves at (x, theta, phi);
//   vsw_(r)A                     the helicity spherical waves (N +- M) / sqrt 2;
//   vcw_(r)M, vcw_(r)N, vcw_(r)A the cylindrical waves at (kz, xrho, phi, z, k).
// The r forms are regular (j_l, J_m), the others outgoing (h_l, H_m). A real
// angle, kz, phi or z enters its complex slot with imaginary part 0.
#pragma once

#include <cstdint>
#include <limits>

#include "ufunc/ffi.hpp"
#include "ufunc/loops/labels.hpp"
#include "vectorwaves/vector_wave.hpp"

namespace quorix_native::ufunc::loops {

namespace vector_waves {

namespace vw = quorix_core::vectorwaves;
using vw::VectorWaveKind;

inline constexpr ffi::Settings settings{.constant_shortcut = true, .parallel_threshold = 1024,
                                        .clear_on_success = true};

// Polarization bytes of the parity waves.
inline constexpr std::uint8_t wave_m = 0;
inline constexpr std::uint8_t wave_n = 1;

// What tells the spherical ufuncs apart: the kind, the polarization byte (M or
// N; the harmonics read none) and the radial kind.
struct Spherical {
  VectorWaveKind kind;
  std::uint8_t polarization;
  bool singular;
};

inline constexpr Spherical vsh_X{VectorWaveKind::HarmonicX, 0, false};
inline constexpr Spherical vsh_Y{VectorWaveKind::HarmonicY, 0, false};
inline constexpr Spherical vsh_Z{VectorWaveKind::HarmonicZ, 0, false};
inline constexpr Spherical vsw_M{VectorWaveKind::SphericalWave, wave_m, true};
inline constexpr Spherical vsw_N{VectorWaveKind::SphericalWave, wave_n, true};
inline constexpr Spherical vsw_rM{VectorWaveKind::SphericalWave, wave_m, false};
inline constexpr Spherical vsw_rN{VectorWaveKind::SphericalWave, wave_n, false};

// The labels (l, m, polarization): degree, then order, must fit 32 bits; the
// degree keeps the bits of its 32-bit value, so a negative one is beyond 128.
inline quorix_core::Result<vw::WaveLabel> spherical_label(std::int64_t l, std::int64_t m, std::uint8_t polarization) {
  const quorix_core::Result<DegreeOrder> labels = integer_degree_order(l, m);
  if (!labels.ok()) return labels.error();
  return vw::WaveLabel{static_cast<std::uint32_t>(labels->l), labels->m, polarization};
}

// vsh(l, m, theta, phi)
template <Spherical wave, class Polar>
quorix_core::Result<ffi::Vector3> vsh_element(std::int64_t l, std::int64_t m, Polar theta, double phi) {
  const quorix_core::Result<vw::WaveLabel> label = spherical_label(l, m, wave.polarization);
  if (!label.ok()) return label.error();
  return vw::vector_wave(wave.kind, wave.singular, *label, {ffi::Complex(theta), ffi::Complex(phi), {}, {}, {}, {}},
                         false);
}

// vsw(l, m, x, theta, phi)
template <Spherical wave, class Polar>
quorix_core::Result<ffi::Vector3> vsw_element(std::int64_t l, std::int64_t m, ffi::Complex x, Polar theta,
                                              double phi) {
  const quorix_core::Result<vw::WaveLabel> label = spherical_label(l, m, wave.polarization);
  if (!label.ok()) return label.error();
  return vw::vector_wave(wave.kind, wave.singular, *label, {x, ffi::Complex(theta), ffi::Complex(phi), {}, {}, {}},
                         false);
}

// vsw_A(l, m, x, theta, phi, p): (N + (2p - 1) M) / sqrt 2.
template <bool singular, class Polar>
quorix_core::Result<ffi::Vector3> vsw_a_element(std::int64_t l, std::int64_t m, ffi::Complex x, Polar theta,
                                                double phi, std::int64_t p) {
  const quorix_core::Result<quorix_core::sw::Mode> mode = integer_wave_mode(l, m, p);
  if (!mode.ok()) return mode.error();
  const vw::WaveLabel label{mode->l, mode->m, mode->polarization};
  return vw::vector_wave(VectorWaveKind::SphericalWave, singular, label,
                         {x, ffi::Complex(theta), ffi::Complex(phi), {}, {}, {}}, true);
}

// The cylindrical labels (0, m, pol): m must fit 32 bits and pol, read
// unsigned, lie below 256; the core rejects pol from 2 on.
inline quorix_core::Result<vw::WaveLabel> cylindrical_label(std::int64_t m, std::int64_t pol) {
  if (!detail::fits_int32(m) || static_cast<std::uint64_t>(pol) > std::numeric_limits<std::uint8_t>::max()) {
    return quorix_core::Error::invalid(integer_labels_message);
  }
  return vw::WaveLabel{0, static_cast<std::int32_t>(m), static_cast<std::uint8_t>(pol)};
}

template <bool singular>
quorix_core::Result<ffi::Vector3> cylindrical_wave(const quorix_core::Result<vw::WaveLabel>& label,
                                                   const vw::WaveArguments& arguments, bool helicity) {
  if (!label.ok()) return label.error();
  return vw::vector_wave(VectorWaveKind::CylindricalWave, singular, *label, arguments, helicity);
}

// vcw_M(kz, m, xrho, phi, z)
template <bool singular>
quorix_core::Result<ffi::Vector3> vcw_m_element(double kz, std::int64_t m, ffi::Complex xrho, double phi, double z) {
  return cylindrical_wave<singular>(cylindrical_label(m, wave_m), {kz, xrho, phi, z, {}, {}}, false);
}

// vcw_N(kz, m, xrho, phi, z, k)
template <bool singular>
quorix_core::Result<ffi::Vector3> vcw_n_element(double kz, std::int64_t m, ffi::Complex xrho, double phi, double z,
                                                ffi::Complex k) {
  return cylindrical_wave<singular>(cylindrical_label(m, wave_n), {kz, xrho, phi, z, k, {}}, false);
}

// vcw_A(kz, m, xrho, phi, z, k, pol): (N + (2 pol - 1) M) / sqrt 2.
template <bool singular>
quorix_core::Result<ffi::Vector3> vcw_a_element(double kz, std::int64_t m, ffi::Complex xrho, double phi, double z,
                                                ffi::Complex k, std::int64_t pol) {
  return cylindrical_wave<singular>(cylindrical_label(m, pol), {kz, xrho, phi, z, k, {}}, true);
}

}  // namespace vector_waves

// lldd->D, then llDd->D.
template <vector_waves::Spherical wave>
inline constexpr ffi::LoopSpec vsh_loop[] = {
    ffi::loop<&vector_waves::vsh_element<wave, double>, vector_waves::settings, std::int64_t, std::int64_t, double,
              double>(),
    ffi::loop<&vector_waves::vsh_element<wave, ffi::Complex>, vector_waves::settings, std::int64_t, std::int64_t,
              ffi::Complex, double>(),
};

// llDdd->D, then llDDd->D.
template <vector_waves::Spherical wave>
inline constexpr ffi::LoopSpec vsw_loop[] = {
    ffi::loop<&vector_waves::vsw_element<wave, double>, vector_waves::settings, std::int64_t, std::int64_t,
              ffi::Complex, double, double>(),
    ffi::loop<&vector_waves::vsw_element<wave, ffi::Complex>, vector_waves::settings, std::int64_t, std::int64_t,
              ffi::Complex, ffi::Complex, double>(),
};

// llDddl->D, then llDDdl->D.
template <bool singular>
inline constexpr ffi::LoopSpec vsw_a_loop[] = {
    ffi::loop<&vector_waves::vsw_a_element<singular, double>, vector_waves::settings, std::int64_t, std::int64_t,
              ffi::Complex, double, double, std::int64_t>(),
    ffi::loop<&vector_waves::vsw_a_element<singular, ffi::Complex>, vector_waves::settings, std::int64_t,
              std::int64_t, ffi::Complex, ffi::Complex, double, std::int64_t>(),
};

// dlDdd->D
template <bool singular>
inline constexpr ffi::LoopSpec vcw_m_loop[] = {
    ffi::loop<&vector_waves::vcw_m_element<singular>, vector_waves::settings, double, std::int64_t, ffi::Complex,
              double, double>(),
};

// dlDddD->D
template <bool singular>
inline constexpr ffi::LoopSpec vcw_n_loop[] = {
    ffi::loop<&vector_waves::vcw_n_element<singular>, vector_waves::settings, double, std::int64_t, ffi::Complex,
              double, double, ffi::Complex>(),
};

// dlDddDl->D
template <bool singular>
inline constexpr ffi::LoopSpec vcw_a_loop[] = {
    ffi::loop<&vector_waves::vcw_a_element<singular>, vector_waves::settings, double, std::int64_t, ffi::Complex,
              double, double, ffi::Complex, std::int64_t>(),
};

}  // namespace quorix_native::ufunc::loops
