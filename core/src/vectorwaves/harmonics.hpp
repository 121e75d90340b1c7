// Normalised scalar spherical harmonics with the two angular parts of the
// vector spherical harmonics, at complex polar and azimuthal angles.
//
//   Y_lm(theta, phi) = N_lm P_l^m(cos theta) e^(i m phi),
//   N_lm = sqrt((2l + 1)(l - m)! / (4 pi (l + m)!)),  Condon-Shortley phase,
//   pi_lm  = m Y_lm / (sin theta sqrt(l(l + 1))),
//   tau_lm = (dY_lm/dtheta) / sqrt(l(l + 1)),
// with pi and tau formed without dividing by sin theta. sin theta is taken on
// the branch with a non-negative real part and is exactly 0 on real multiples
// of pi.
//
// The vector spherical harmonics, components in (r_hat, theta_hat, phi_hat):
//   X_lm = (0, -pi, -i tau),  Y_lm = (0, i tau, -pi) = r_hat x X_lm,
//   Z_lm = (i y, 0, 0) = i Y_lm r_hat.
//
// One algorithm serves complex numbers and the jets Jet<1>, Jet<2> and Jet<3>,
// whose tangents are carried through every operation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "numerics/complex.hpp"
#include "numerics/jet.hpp"

namespace quorix_core::vectorwaves {

using numerics::jet::Jet;

// Y_lm and the vector parts pi and tau at one point of the sphere.
template <class T>
struct HarmonicParts {
  T y{};
  T pi{};
  T tau{};
};

// Y_lm with pi and tau (when `with_parts` and l >= 1; else they are zero), or
// nothing when |m| > l. Unchecked: the callers keep l and |m| <= 128 and pass
// finite angles. The Jet<3> instance (tangents x, theta, phi) always computes
// pi and tau.
template <class T>
std::optional<HarmonicParts<T>> harmonics(std::uint32_t l, std::int32_t m, bool with_parts, const T& theta,
                                          const T& phi);

extern template std::optional<HarmonicParts<Complex>> harmonics(std::uint32_t, std::int32_t, bool, const Complex&,
                                                                const Complex&);
extern template std::optional<HarmonicParts<Jet<1>>> harmonics(std::uint32_t, std::int32_t, bool, const Jet<1>&,
                                                               const Jet<1>&);
extern template std::optional<HarmonicParts<Jet<2>>> harmonics(std::uint32_t, std::int32_t, bool, const Jet<2>&,
                                                               const Jet<2>&);
extern template std::optional<HarmonicParts<Jet<3>>> harmonics(std::uint32_t, std::int32_t, bool, const Jet<3>&,
                                                               const Jet<3>&);

namespace detail {

inline Complex times_i(const Complex& a) { return numerics::times_i(a); }
template <std::size_t N>
Jet<N> times_i(const Jet<N>& a) {
  return a * Complex{0.0, 1.0};
}

}  // namespace detail

// A vector in spherical unit-vector components (r, theta, phi).
template <class T>
using SphericalVector = std::array<T, 3>;

// X_lm = (0, -pi, -i tau); the zero vector without parts.
template <class T>
SphericalVector<T> harmonic_x(const std::optional<HarmonicParts<T>>& parts) {
  if (!parts) return {};
  return {T{}, -parts->pi, -detail::times_i(parts->tau)};
}

// Y_lm = (0, i tau, -pi); the zero vector without parts.
template <class T>
SphericalVector<T> harmonic_y(const std::optional<HarmonicParts<T>>& parts) {
  if (!parts) return {};
  return {T{}, detail::times_i(parts->tau), -parts->pi};
}

// Z_lm = (i y, 0, 0); the zero vector without parts.
template <class T>
SphericalVector<T> harmonic_z(const std::optional<HarmonicParts<T>>& parts) {
  if (!parts) return {};
  return {detail::times_i(parts->y), T{}, T{}};
}

}  // namespace quorix_core::vectorwaves
