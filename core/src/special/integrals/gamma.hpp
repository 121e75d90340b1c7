// Upper incomplete gamma functions Gamma(s, z) = int_z^inf t^(s-1) e^(-t) dt for
// integer and half-integer degrees s and complex z, on the principal branch:
// the cut lies on the negative real axis, and there Im z = +0 reads arg z = pi,
// Im z = -0 reads arg z = -pi (as atan2 does).
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include "numerics/complex.hpp"

namespace quorix_core::special::integrals::gamma {

// A value with a magnitude sum of everything that entered it; times the unit
// roundoff it estimates the rounding error of the value.
struct BoundedValue {
  Complex value;
  double bound = 0.0;
};

// h with Gamma(s, z) = h z^s e^(-z), and whether the fraction settled.
struct ContinuedFraction {
  Complex h;
  bool converged = false;
};

// Gamma(s, z) for integer or half-integer s (a non-integer degree counts as a
// half-integer). Never fails: NaN and infinities propagate. Degrees beyond the
// 32-bit range (or NaN) give NaN.
Complex upper_gamma(double s, Complex z);

// z^s on the principal branch for integer or half-integer s: binary powering of
// z (or of a scaled 1/z), times sqrt(z) for a half-integer.
Complex half_power(Complex z, double s);

// Legendre's continued fraction for Gamma(s, z) e^z z^(-s), modified Lentz, at
// most 1000 steps.
ContinuedFraction continued_fraction(double s, Complex z);

// Gamma(s, z) = Gamma(s) - z^s sum_k (-z)^k / (k! (s + k)).
BoundedValue gamma_series(double s, Complex z);

// Gamma(s, z) = Gamma(s) - z^s e^(-z) sum_k z^k / (s (s + 1) ... (s + k)), s > 0.
BoundedValue gamma_kummer(double s, Complex z);

// A descending run of scaled values g_s(x) = x^(-s) Gamma(s, x), s = degree,
// degree - 1, ... On the other sheet g_s(x) = x^(-s) (Gamma(s, x) - 2 Gamma(s)).
// The user fills the fields: previous and cache empty, degree the first degree
// wanted, x, abs_x = |x|, exp_neg_x = e^(-x) and other_sheet.
// Values of lower degrees computed ahead, highest last: at most 16, kept in
// place so that a ladder never allocates.
struct LadderCache {
  std::array<Complex, 16> values{};
  std::size_t count = 0;

  bool empty() const { return count == 0; }
  std::size_t size() const { return count; }
  Complex back() const { return values[count - 1]; }
  void pop_back() { --count; }
  void push_back(Complex v) { values[count++] = v; }
};

struct ScaledGammaLadder {
  std::optional<Complex> previous;
  LadderCache cache;
  double degree = 0.0;
  Complex x;
  double abs_x = 0.0;
  Complex exp_neg_x;
  bool other_sheet = false;

  // g at `degree`; afterwards `degree` is one lower.
  Complex next_lower();
  // g_s(x) computed afresh.
  Complex seed(double s) const;
  // g at `degree` by a fresh downward run from a seed at or below min(1 - |x|, -1/2).
  Complex run_down() const;
};

}  // namespace quorix_core::special::integrals::gamma
