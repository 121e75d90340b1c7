// Polarization vectors of plane waves with complex wavevectors.
//
// For k = (kx, ky, kz), with the algebraic norms (squares without conjugation)
//   k = sqrt(kx^2 + ky^2 + kz^2),  k_t = sqrt(kx^2 + ky^2),
//   cos(phi) = kx / k_t,  sin(phi) = ky / k_t,  cos(theta) = kz / k,  sin(theta) = k_t / k,
// the parity vectors are M = -i phi_hat = (i sin(phi), -i cos(phi), 0) (label 0)
// and N = -theta_hat = (-cos(theta) cos(phi), -cos(theta) sin(phi), sin(theta))
// (label 1); the helicity vector of label p is (N + (2p - 1) M) / sqrt(2).
// On the z axis (kx = ky = 0) phi is taken as 0: M = (0, -i, 0), N = (-kz/k, 0, 0).
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>

#include "error.hpp"
#include "numerics/complex.hpp"
#include "numerics/jet.hpp"

namespace quorix_core::pw::polarization {

using numerics::Complex;
// A complex Cartesian 3-vector (x, y, z): a wavevector or a polarization vector.
using Vector = std::array<Complex, 3>;
// A number with its partials over (kx, ky, kz).
using Jet3 = numerics::jet::Jet<3>;
// A polarization vector with the partials of each component over (kx, ky, kz).
using VectorJet = std::array<Jet3, 3>;

// The double nearest to 1/sqrt(2) (= sqrt(0.5)); 1.0 / std::sqrt(2.0) is one ulp lower.
inline constexpr double helicity_factor = 0.7071067811865476;

// Components are rescaled by their largest part only outside this range,
// where the squares would underflow or overflow.
inline constexpr double unscaled_min = 1e-150;
inline constexpr double unscaled_max = 1e150;

inline constexpr const char* nonfinite_wavevector_text = "wavevector must be finite";
inline constexpr const char* null_norm_text = "wavevector must have nonzero algebraic norm";
inline constexpr const char* null_transverse_text = "undefined polarization for a null transverse vector";
inline constexpr const char* label_text = "polarization must be 0 or 1";
inline constexpr const char* axis_derivative_text =
    "plane-wave direction derivative is undefined on the polarization axis; fix the wavevectors";
inline constexpr const char* position_text = "field position must be finite";
inline constexpr const char* nonfinite_field_text = "non-finite plane-wave field";

// k_t, cos(phi), sin(phi); all three 0 when kx = ky = 0.
struct Transverse {
  Complex k_t;
  Complex cos_phi;
  Complex sin_phi;
};

// k with the transverse values.
struct Wavenumbers {
  Complex k;
  Complex k_t;
  Complex cos_phi;
  Complex sin_phi;
};

// The transverse values of (kx, ky), or Invalid when kx^2 + ky^2 = 0 with
// (kx, ky) != 0.
Result<Transverse> transverse_values(Complex kx, Complex ky);

// k and the transverse values; Invalid for a non-finite wavevector, a null
// transverse vector or k = 0 (or k not finite), in this order.
Result<Wavenumbers> wavenumbers(const Vector& k);

// The direction record of one wavevector over a number type T: Complex for
// plain values, Jet3 for values with their partials over (kx, ky, kz).
template <class T>
struct Direction {
  T cos_phi;
  T sin_phi;
  T k;
  T k_t;

  // The value record (through wavenumbers).
  static Result<Direction> create(const Vector& wavevector)
    requires std::same_as<T, Complex>;
  // The derivative record from the wavenumbers of `wavevector`:
  //   d(cos phi) = ((1 - cos^2 phi) / k_t, -cos phi sin phi / k_t, 0),
  //   d(sin phi) = (-cos phi sin phi / k_t, (1 - sin^2 phi) / k_t, 0),
  //   dk = (kx, ky, kz) / k,  d(k_t) = (cos phi, sin phi, 0).
  // Invalid on the z axis (k_t = 0), where phi has no derivative.
  static Result<Direction> from_parts(const Vector& wavevector, const Wavenumbers& parts)
    requires std::same_as<T, Jet3>;
};

extern template struct Direction<Complex>;
extern template struct Direction<Jet3>;

// The polarization vector of label p (0 or 1) in the helicity or parity basis.
Result<Vector> polarization(const Vector& k, std::uint8_t p, bool helicity);

// polarization_jet<Complex> is `polarization`; polarization_jet<Jet3> adds the
// exact partials of every component over (kx, ky, kz) and fails on the z axis.
template <class T>
Result<std::array<T, 3>> polarization_jet(const Vector& k, std::uint8_t p, bool helicity);

extern template Result<Vector> polarization_jet<Complex>(const Vector&, std::uint8_t, bool);
extern template Result<VectorJet> polarization_jet<Jet3>(const Vector&, std::uint8_t, bool);

// What the direction records of wavevectors with the same (kx, ky) share: the
// transverse values and, off the z axis, their partials over (kx, ky, kz) (see
// Direction<Jet3>::from_parts).
struct TransverseFrame {
  Result<Transverse> values;
  Jet3 cos_phi;
  Jet3 sin_phi;
  Jet3 k_t;

  static TransverseFrame create(Complex kx, Complex ky);
};

// polarization_jet<Jet3>(k, p, helicity) with the frame of (k[0], k[1]) given:
// the same failures, values and partials to rounding (each quotient by k is
// a product with 1/k).
Result<VectorJet> polarization_jet_in_frame(const Vector& k, std::uint8_t p, bool helicity,
                                            const TransverseFrame& frame);

// The helicity-basis vector of label p at a wavevector whose components are
// jets over N outer directions, with its N tangents per component by the
// chain rule de/dt_n = (de/dkx) dkx/dt_n + (de/dky) dky/dt_n + (de/dkz) dkz/dt_n.
// A wave that stays on the z axis (kx, ky and all their tangents exactly 0)
// gets the axis vector with zero tangents. With `frame` (that of the values
// of k[0], k[1]) the transverse part is not recomputed; the result is the same.
template <std::size_t N>
Result<std::array<numerics::jet::Jet<N>, 3>> polarization_from_inputs(const std::array<numerics::jet::Jet<N>, 3>& k,
                                                                      std::uint8_t p,
                                                                      const TransverseFrame* frame = nullptr);

// e exp(i k.r) at a complex position r (the exponent's dot product summed x, y,
// z, without conjugation). Invalid for a non-finite position, NonFinite when a
// component of the result is not finite; a phase that underflows gives zeros.
Result<Vector> field_value(const Vector& e, const Vector& k, const Vector& r);

// Bounds of the proof below. Parts of k and coordinates up to 2^500 keep every
// product in k.r below 2^1000; factors raised to 2^-500 keep the bound's own
// products off the subnormals; and an exponent up to 700 with ln max(|e|, 1)
// leaves e^9.78 (ln DBL_MAX = 709.78) for the factor 2 of a complex product
// and the roundings of k.r and exp.
inline constexpr double proof_largest_factor = 0x1p500;
inline constexpr double proof_smallest_factor = 0x1p-500;
inline constexpr double proof_largest_exponent = 700.0;

// True only when field_value(e, k, r) succeeds for every real position r
// (zero imaginary parts) with |r_j| <= reach[j]: e and k finite, every part
// of k and every reach at most 2^500, and
//   B = sum_j max(|Im k_j|, 2^-500) max(reach_j, 2^-500) <= 700 - ln max(E, 1),
// E the largest part of e, so that |e_c exp(i k.r)| <= 2 E exp(B) stays finite.
// A NaN reach (or one above 2^500) proves nothing. Raises no floating-point
// exception flag but inexact.
bool field_value_succeeds_within(const Vector& e, const Vector& k, const std::array<double, 3>& reach) noexcept;

// ---------------------------------------------------------------------------

template <std::size_t N>
Result<std::array<numerics::jet::Jet<N>, 3>> polarization_from_inputs(const std::array<numerics::jet::Jet<N>, 3>& k,
                                                                      std::uint8_t p, const TransverseFrame* frame) {
  using Outer = numerics::jet::Jet<N>;
  const Vector value{k[0].value, k[1].value, k[2].value};
  std::array<Outer, 3> out{};
  if (numerics::jet::is_zero(k[0]) && numerics::jet::is_zero(k[1])) {
    Result<Vector> e = polarization(value, p, true);
    if (!e.ok()) return std::move(e).error();
    for (std::size_t c = 0; c < 3; ++c) out[c] = Outer::constant((*e)[c]);
    return out;
  }
  Result<VectorJet> e =
      frame != nullptr ? polarization_jet_in_frame(value, p, true, *frame) : polarization_jet<Jet3>(value, p, true);
  if (!e.ok()) return std::move(e).error();
  for (std::size_t c = 0; c < 3; ++c) {
    const Jet3& ec = (*e)[c];
    out[c].value = ec.value;
    for (std::size_t n = 0; n < N; ++n) {
      out[c].tangents[n] =
          ec.tangents[0] * k[0].tangents[n] + ec.tangents[1] * k[1].tangents[n] + ec.tangents[2] * k[2].tangents[n];
    }
  }
  return out;
}

}  // namespace quorix_core::pw::polarization
