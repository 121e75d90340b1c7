// The per-evaluation rule of the branch sheets of the reciprocal-space term.
#pragma once

#include <cmath>

#include "lattice/reduced/sheets.hpp"
#include "numerics/complex.hpp"

namespace quorix_core::lattice::reciprocal {

// Re(k eta) < 0, tested as Re k Re eta < Im k Im eta: the split points away
// from the wavenumber.
inline bool split_opposes(Complex k, Complex eta) { return k.re * eta.re < k.im * eta.im; }

// The sheet of one reciprocal vector: the mode of the incomplete-gamma values
// and, for FollowPhase, the phase they follow.
struct SheetChoice {
  reduced::SheetMode mode = reduced::SheetMode::Zero;
  double phase = 0.0;
};

struct SheetRule {
  // Sheets are followed only inside a cone around the positive real axis.
  bool restricted = false;
  // tan^2 of the cone's half-angle.
  double cone_bound = 0.0;
  Complex k_squared;
  // The argument of (k eta)^2.
  double reference_phase = 0.0;
  // A small split: the half-integer-order sums weigh their orders and may run twice.
  bool small_split = false;

  static constexpr double half_pi = 1.5707963267948966;
  static constexpr double pi = 3.141592653589793;
  // Half-angle margin of the cone beyond the argument of (k eta)^2.
  static constexpr double cone_margin = 0.5;
  // Re(1/(2 eta^2)) above this is a small split.
  static constexpr double small_split_bound = 5.092958178945745;

  // The rule of one evaluation at wavenumber k and split eta.
  static SheetRule create(Complex k, Complex eta) {
    SheetRule r;
    const Complex ke = k * eta;
    const Complex ke2 = ke * ke;
    const double phi = std::atan2(ke2.im, ke2.re);
    r.restricted = std::fabs(phi) + cone_margin < half_pi;
    if (r.restricted) {
      const double t = std::tan(std::fabs(phi) + cone_margin);
      r.cone_bound = t * t;
    }
    r.k_squared = k * k;
    r.reference_phase = phi;
    const Complex e2 = (eta * eta) * 2.0;
    r.small_split = (Complex{1.0, 0.0} / e2).re > small_split_bound;
    return r;
  }

  // The sheet for kappa^2 = k^2 - beta_par^2: sheet 0 outside the cone of a
  // restricted rule, else the phase theta - pi - phi with theta = arg kappa^2
  // in [0, 2 pi) (0 on the positive real axis, pi on the negative one).
  SheetChoice select(Complex beta_par_squared) const {
    const Complex kappa2 = k_squared - beta_par_squared;
    if (restricted && !(kappa2.re > 0.0 && kappa2.im * kappa2.im <= kappa2.re * (kappa2.re * cone_bound)))
      return {reduced::SheetMode::Zero, 0.0};
    double theta;
    if (kappa2.im == 0.0) {
      theta = kappa2.re > 0.0 ? 0.0 : pi;
    } else {
      theta = std::fmod(std::atan2(kappa2.im, kappa2.re), reduced::two_pi);
      if (theta < 0.0) theta += reduced::two_pi;
    }
    return {reduced::SheetMode::FollowPhase, (theta - pi) - reference_phase};
  }
};

}  // namespace quorix_core::lattice::reciprocal
