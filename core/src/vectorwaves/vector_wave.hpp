// The pointwise vector functions of the wave expansions: vector spherical
// harmonics, vector spherical, cylindrical and plane waves, each as M, N or
// helicity wave A = (N + (2 pol - 1) M) / sqrt 2, regular or outgoing.
//
// Spherical waves (x = k r), z_l = j_l or h_l:
//   M = z_l(x) X_lm,
//   N = curl M / k = sqrt(l(l + 1)) (z_l(x)/x) Z_lm + (z_l'(x) + z_l(x)/x) Y_lm.
// Cylindrical waves (xrho = k_rho rho), Z_m = J_m or H_m, E = e^(i (kz z + m phi)):
//   M = (i m Z_m/xrho, -Z_m', 0) E,
//   N = curl M / k = (i kz Z_m', -kz m Z_m/xrho, k_rho Z_m) E / k,
//   k_rho = sqrt(k^2 - kz^2) (principal root).
// Plane waves: the polarization vector of the wavevector times e^(i k.r).
// Components: spherical kinds in (r, theta, phi), cylindrical in (rho, phi, z),
// plane waves in (x, y, z).
#pragma once

#include <array>
#include <cstdint>

#include "error.hpp"
#include "numerics/complex.hpp"

namespace quorix_core::vectorwaves {

// The kind of a vector wave; the code is the argument layout:
//   0 HarmonicX, 1 HarmonicY, 2 HarmonicZ   theta, phi
//   3 SphericalWave                         x = k r, theta, phi
//   4 CylindricalWave                       kz, xrho = k_rho rho, phi, z, k
//   5 PlaneWave                             kx, ky, kz, x, y, z
enum class VectorWaveKind : std::uint8_t {
  HarmonicX = 0,
  HarmonicY = 1,
  HarmonicZ = 2,
  SphericalWave = 3,
  CylindricalWave = 4,
  PlaneWave = 5,
};

// Degree, order and polarization; every kind validates all three.
struct WaveLabel {
  std::uint32_t l = 0;
  std::int32_t m = 0;
  std::uint8_t pol = 0;
};

// Six complex argument slots; those a kind does not use must still be finite.
using WaveArguments = std::array<Complex, 6>;
// Three complex components.
using WaveVector = std::array<Complex, 3>;

inline constexpr const char* wave_arguments_text =
    "require finite wave arguments, 0 <= l <= 128, |m| <= 128 and polarization 0 or 1";
inline constexpr const char* non_finite_wave_text = "non-finite vector wave or undefined derivative";
inline constexpr const char* cylindrical_zero_k_text = "cylindrical N waves require nonzero k";

// Largest degree and order magnitude of a vector wave.
inline constexpr std::uint32_t max_wave_degree = 128;
inline constexpr std::uint32_t max_wave_order = 128;

// Below this |x| (|xrho|) a regular wave forms z_l(x)/x from the neighbours,
// (j_(l-1) + j_(l+1)) / (2l + 1) (and m J_m/xrho as (J_(m-1) + J_(m+1)) / 2).
inline constexpr double small_argument_radius = 0.5;

// The vector wave of `kind` at the arguments. `singular` selects outgoing
// waves (kinds 3 and 4), `helicity` the helicity basis (kinds 3 to 5); the
// harmonics ignore both and the polarization. Invalid wave_arguments_text for
// a bad label or a non-finite slot; the errors of the radial functions and the
// plane-wave routines unchanged; Invalid cylindrical_zero_k_text for a
// cylindrical N or A wave at k = 0; NonFinite non_finite_wave_text when a
// component is not finite. Allocates nothing of its own.
Result<WaveVector> vector_wave(VectorWaveKind kind, bool singular, WaveLabel label, const WaveArguments& arguments,
                               bool helicity);

}  // namespace quorix_core::vectorwaves
