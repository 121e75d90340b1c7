// The distance beta . beta - k^2 of a reciprocal vector from the diffraction
// threshold |beta| = k, and the per-vector quantities q and x of the
// reciprocal-space term with the threshold test:
//   q = beta . beta / k^2,  x = (q - 1) / (2 eta^2)  (complex squares, no conjugation).
#pragma once

#include <array>
#include <cmath>
#include <cstddef>

#include "error.hpp"
#include "numerics/complex.hpp"
#include "numerics/jet.hpp"

namespace quorix_core::lattice::reciprocal {

using numerics::jet::Jet;

// beta_x^2 + beta_y^2 + beta_z^2 - k^2 as if in twice the working precision:
// the compensated dot product Dot2 (products split by fma, sums by TwoSum,
// all errors added once at the end), real and imaginary parts apart.
Complex compensated_threshold_distance(const std::array<Complex, 3>& beta, Complex k);

// The quantities of one reciprocal vector beta = kpar + G: its Cartesian
// components, q and x, jets of width N (beta has real values).
template <std::size_t N>
struct ReciprocalPoint {
  Jet<N> beta_x;
  Jet<N> beta_y;
  Jet<N> beta_z;
  Jet<N> q;
  Jet<N> x;
};

// Below this |d| (in max(|Re d|, |Im d|)) the origin's distance is recomputed.
inline constexpr double recompute_bound = 0.0625;
// |x| at or below this is a diffraction threshold.
inline constexpr double threshold_bound = 1e-14;

Error diffraction_threshold();

// Whether the origin's distance d is recomputed: max(|Re d|, |Im d|) < 0.0625, NaN not.
inline bool near_threshold(Complex d) {
  return std::fabs(d.re) < recompute_bound && std::fabs(d.im) < recompute_bound;
}

// Whether x lies at a diffraction threshold: |x| <= 1e-14 (a NaN x does not).
inline bool at_threshold(Complex x) { return std::hypot(x.re, x.im) <= threshold_bound; }

// The point of beta with q and x, or the threshold error. `exact_origin`: the
// vector is G = 0 of an unshifted Bloch vector, whose distance near the
// threshold is recomputed without cancellation (its value only; q and the
// tangents keep the rounded quotients). A real x gets the imaginary part -0.
template <std::size_t N>
Result<ReciprocalPoint<N>> reciprocal_point(const std::array<Jet<N>, 3>& beta, const Jet<N>& k, Complex eta,
                                            bool exact_origin) {
  ReciprocalPoint<N> p{beta[0], beta[1], beta[2], {}, {}};
  const Jet<N> beta2 = (beta[0] * beta[0] + beta[1] * beta[1]) + beta[2] * beta[2];
  const Jet<N> k2 = k * k;
  p.q = beta2 / k2;  // jet quotients are scaled
  const Jet<N> d = p.q - Jet<N>::constant(Complex{1.0, 0.0});
  const Complex e2 = (eta * eta) * 2.0;
  p.x = d / e2;
  if (exact_origin && near_threshold(d.value)) {
    const Complex exact = compensated_threshold_distance({beta[0].value, beta[1].value, beta[2].value}, k.value);
    p.x.value = (exact / k2.value) / e2;
  }
  if (p.x.value.im == 0.0) p.x.value.im = -0.0;
  if (at_threshold(p.x.value)) return diffraction_threshold();
  return p;
}

}  // namespace quorix_core::lattice::reciprocal
