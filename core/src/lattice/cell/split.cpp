#include "lattice/cell/split.hpp"

#include <cmath>

namespace quorix_core::lattice::cell {

using numerics::Complex;

namespace {

// sqrt(2 pi).
constexpr double sqrt_two_pi = 2.5066282746310002;
// Largest |z| of the plain split sqrt(2 pi) / z.
constexpr double inverse_largest_plain = 0.125;

}  // namespace

Complex resolve_split(std::uint64_t d, Complex k, double measure, Complex eta) {
  if (eta.re != 0.0 || eta.im != 0.0) return eta;
  const double c = d == 1 ? measure : (d == 2 ? std::sqrt(measure) : std::cbrt(measure));
  const Complex z{k.re * c, k.im * c};
  // w = 1 / z.
  const double q = z.re * z.re + z.im * z.im;
  const Complex w{z.re / q, -z.im / q};
  // g = max(|z| / 8, 1); a NaN quotient fails the comparison and gives 1.
  const double quotient = inverse_largest_plain / std::hypot(w.re, w.im);
  const double g = quotient > 1.0 ? quotient : 1.0;
  return {w.re * sqrt_two_pi * g, w.im * sqrt_two_pi * g};
}

}  // namespace quorix_core::lattice::cell
