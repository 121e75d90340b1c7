/*
 * Evaluates even-order R_n through Kambe integrals, R_n = 2 w^n I_(n-1)(r, v), after taking the
 * principal root in polar form. When a FollowPhase sheet lies whole turns away, it adds a scaled
 * Bessel J correction.
 */
#include "lattice/reduced/reduced_kambe.hpp"

#include <cmath>
#include <numbers>

#include "special/bessel_radial.hpp"
#include "special/integrals/kambe.hpp"

namespace quorix_core::lattice::reduced {

Complex polar_sqrt(Complex z) {
  if (z.im == 0.0) {
    // On the real axis the sign bit picks the branch, so z = -4 - 0i gives -2i.
    if (!std::signbit(z.re)) return {std::sqrt(z.re), z.im};
    return {0.0, std::copysign(std::sqrt(-z.re), z.im)};
  }
  if (z.re == 0.0) {
    const double t = std::sqrt(std::fabs(z.im) / 2.0);
    return {t, std::copysign(t, z.im)};
  }
  const double modulus = std::sqrt(numerics::abs(z));
  const double half = std::atan2(z.im, z.re) / 2.0;
  return {modulus * std::cos(half), modulus * std::sin(half)};
}

KambeArguments kambe_arguments(Complex x, Complex w) {
  // A zero Im x gives +0 rather than the -0 of -2 * 0.
  const Complex c{-2.0 * x.re, x.im == 0.0 ? 0.0 : -2.0 * x.im};
  Complex r = polar_sqrt(w * (w * c));
  if (r.im == 0.0) r.im = 1e-100;
  const double q = numerics::norm_sqr(w);
  // v = -i/w, computed as -i conj(w)/|w|^2.
  return {r, {-w.im / q, -w.re / q}};
}

BoundedValue reduced_kambe(std::int32_t n, SheetMode mode, Complex x, Complex w, double phase) {
  // Normalises to Re w >= 0, as the closed form requires.
  if (w.re < 0.0) w = -w;
  const KambeArguments args = kambe_arguments(x, w);
  const Complex r = args.r;
  const Complex v = args.v;
  BoundedValue k = special::integrals::kambe::kambe_with_bound(n - 1, r, v);
  if (mode == SheetMode::FollowPhase) {
    const Complex half_r2{(r.re * r.re - r.im * r.im) / 2.0, r.re * r.im};
    const Complex z = v * (v * half_r2);
    // m counts whole turns between phase and arg(v^2 r^2/2). For example, phase 7 against argument
    // 0.7 gives m = round(6.3/6.283) = 1.
    const double m = std::round((phase - std::atan2(z.im, z.re)) / two_pi);
    if (m != 0.0) {
      const std::int32_t order = n / 2;
      const std::int32_t order_abs = order < 0 ? -order : order;
      const Result<Complex> bessel =
          special::bessel::bessel(special::bessel::Kind::j, false, 0, static_cast<double>(order_abs), r);
      const Complex j = bessel.ok() ? *bessel : Complex{NAN, NAN};
      Complex scaled = j;
      // A negative order scales J by (-1)^|order| r^|order|; a positive one divides by r^order.
      if (order <= -1) {
        const double sign = order_abs % 2 == 0 ? 1.0 : -1.0;
        scaled = (j * sign) * numerics::powi(r, order_abs);
      } else if (order >= 1) {
        scaled = numerics::ratio(j, numerics::powi(r, order));
      }
      const Complex correction = Complex{0.0, -std::numbers::pi * m} * scaled;
      k.value = k.value + correction;
      // The bound widens by (|r| + 8) times the correction's magnitude.
      k.bound = k.bound + (numerics::abs(r) + 8.0) * numerics::abs(correction);
    }
  }
  const Complex power = numerics::powi(w, n);
  // Both the value and the bound take the factor 2 w^n.
  return {(k.value * 2.0) * power, 2.0 * k.bound * numerics::abs(power)};
}

}  // namespace quorix_core::lattice::reduced
