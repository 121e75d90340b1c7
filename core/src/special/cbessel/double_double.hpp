// Double-double numbers (an unevaluated sum hi + lo, |lo| <= ulp(hi)/2) for
// the three-term recurrences of real argument: with the recurrence
// coefficient 2v/x held to about 2^-106, a run of N steps keeps the rounding
// of each step near 2^-106 instead of 2^-53, so the values stay within a few
// ulps of the envelope however long the oscillatory stretch is.
// Error-free transformations after T. J. Dekker, Numer. Math. 18 (1971) 224;
// the product uses a fused multiply-add where the exact low part is intended.
#pragma once

#include <cmath>

namespace quorix_core::special::cbessel {

struct DoubleDouble {
  double hi = 0.0;
  double lo = 0.0;
};

// a + b exactly as hi + lo (Knuth's two-sum).
inline DoubleDouble two_sum(double a, double b) {
  const double s = a + b;
  const double bb = s - a;
  const double err = (a - (s - bb)) + (b - bb);
  return {s, err};
}

// a b exactly as hi + lo.
inline DoubleDouble two_prod(double a, double b) {
  const double p = a * b;
  return {p, std::fma(a, b, -p)};
}

// c b - a for double-double c, b and a, to about 2^-104 relative to the
// largest of |c b| and |a|: one step of f_{k+1} = c_k f_k - f_{k-1}.
inline DoubleDouble recurrence_step(const DoubleDouble& c, const DoubleDouble& b, const DoubleDouble& a) {
  DoubleDouble p = two_prod(c.hi, b.hi);
  const double cross = c.hi * b.lo + c.lo * b.hi;
  const DoubleDouble s = two_sum(p.hi, -a.hi);
  const double lo = s.lo + (p.lo + cross - a.lo);
  const double hi = s.hi + lo;
  return {hi, lo - (hi - s.hi)};
}

inline DoubleDouble scaled_by(const DoubleDouble& a, double power_of_two) {
  return {a.hi * power_of_two, a.lo * power_of_two};
}

}  // namespace quorix_core::special::cbessel
