// The three-term recurrence f_{v-1} + f_{v+1} = (2v/z) f_v of the Bessel and
// Hankel functions: its coefficient held to about twice double precision, and
// the pair of consecutive members that a run carries along.
#pragma once

#include <cmath>

#include "numerics/complex.hpp"
#include "special/cbessel/double_double.hpp"

namespace quorix_core::special::cbessel {

// The coefficient 2v/z of the three-term recurrence f_{v-1} + f_{v+1} = (2v/z) f_v.
// A rounded 1/z would act like a perturbed argument z(1 + eps) at every step
// and cost |z| eps in the oscillatory region; 2/z is therefore held as an
// unevaluated sum hi + lo, and v hi + v lo leaves only uncorrelated roundings.
struct TwoOverZ {
  Complex hi;
  Complex lo;
  // z on the real axis (and |z|^2 in range): hi.re + lo.re is 2/x, the
  // imaginary parts are zero.
  bool real = false;
  Complex at(double order) const { return hi * order + lo * order; }
  // 2 order / x as a double-double (real axis only).
  DoubleDouble real_at(double order) const {
    const DoubleDouble p = two_prod(order, hi.re);
    return two_sum(p.hi, p.lo + order * lo.re);
  }
};

inline TwoOverZ two_over_z(Complex z) {
  const double x = z.re;
  const double y = z.im;
  const double hx = x * x;
  const double hy = y * y;
  const double q_hi0 = hx + hy;
  if (!(q_hi0 > 0x1p-960 && q_hi0 < 0x1p960)) return {numerics::ratio(Complex{2.0, 0.0}, z), Complex{0.0, 0.0}};
  // |z|^2 = q_hi + q_lo exactly to about 2^-106.
  const double lx = std::fma(x, x, -hx);
  const double ly = std::fma(y, y, -hy);
  const double bb = q_hi0 - hx;
  const double sum_err = (hx - (q_hi0 - bb)) + (hy - bb);
  double q_lo = sum_err + lx + ly;
  const double q_hi = q_hi0 + q_lo;
  q_lo = q_lo - (q_hi - q_hi0);
  // 1/|z|^2 = u + u_lo
  const double u = 1.0 / q_hi;
  const double residual = std::fma(-q_hi, u, 1.0) - q_lo * u;
  const double u_lo = u * residual;
  const double tx = 2.0 * x;
  const double ty = -2.0 * y;
  const Complex hi{tx * u, ty * u};
  const Complex lo{std::fma(tx, u, -hi.re) + tx * u_lo, std::fma(ty, u, -hi.im) + ty * u_lo};
  return {hi, lo, y == 0.0};
}

// The pair (f_k, f_{k+1}) carried along a three-term recurrence, with the
// step f_{k+2} = c_k f_{k+1} - f_k (forward) or f_{k-1} = c_k f_k - f_{k+1}
// (backward; the same form with the roles swapped) and a power-of-two
// rescaling. PlainPair works in complex doubles; RealPair, for real z, lets
// the real and imaginary parts recur separately in double-double arithmetic.
class PlainPair {
 public:
  PlainPair(Complex a, Complex b) : a_(a), b_(b) {}
  void step(const TwoOverZ& coefficient, double order) {
    const Complex next = coefficient.at(order) * b_ - a_;
    a_ = b_;
    b_ = next;
  }
  Complex lead() const { return b_; }
  Complex trail() const { return a_; }
  void rescale(double factor) {
    a_ *= factor;
    b_ *= factor;
  }

 private:
  Complex a_;
  Complex b_;
};

class RealPair {
 public:
  RealPair(Complex a, Complex b) : ar_{a.re, 0.0}, ai_{a.im, 0.0}, br_{b.re, 0.0}, bi_{b.im, 0.0} {}
  void step(const TwoOverZ& coefficient, double order) {
    const DoubleDouble c = coefficient.real_at(order);
    const DoubleDouble nr = recurrence_step(c, br_, ar_);
    const DoubleDouble ni = recurrence_step(c, bi_, ai_);
    ar_ = br_;
    ai_ = bi_;
    br_ = nr;
    bi_ = ni;
  }
  Complex lead() const { return {br_.hi + br_.lo, bi_.hi + bi_.lo}; }
  Complex trail() const { return {ar_.hi + ar_.lo, ai_.hi + ai_.lo}; }
  void rescale(double factor) {
    ar_ = scaled_by(ar_, factor);
    ai_ = scaled_by(ai_, factor);
    br_ = scaled_by(br_, factor);
    bi_ = scaled_by(bi_, factor);
  }

 private:
  DoubleDouble ar_, ai_, br_, bi_;
};

}  // namespace quorix_core::special::cbessel
