/*
 * Computes the principal complex square root for the cases the inline fast path leaves out: zero
 * imaginary parts, infinities and NaNs, magnitudes that need rescaling, and the left half-plane.
 */
#include "numerics/complex.hpp"

namespace quorix_core::numerics {

namespace {

Complex sqrt_finite(double x, double y) {
  const double r = std::sqrt(std::fma(x, x, y * y));
  const double h = std::sqrt((std::fabs(x) + r) * 0.5);
  const double d = h + h;
  if (x >= 0.0) return {h, y / d};
  // For x < 0, h is the magnitude of the imaginary part and takes the sign of y; the real part
  // comes from |y|/d, which avoids cancellation in x + r.
  return {std::fabs(y) / d, std::copysign(h, y)};
}

}  // namespace

Complex detail::complex_sqrt_general(Complex z) {
  const double x = z.re;
  const double y = z.im;
  if (y == 0.0) {
    if (!std::signbit(x)) return {std::sqrt(x), y};
    // On the negative real axis the root is purely imaginary, and its sign follows the sign of the
    // zero imaginary part.
    return {0.0, std::copysign(std::sqrt(-x), y)};
  }
  if (!std::isfinite(x) || !std::isfinite(y)) {
    if (x == 0.0) {
      const double t = std::sqrt(std::fabs(y) * 0.5);
      return {t, std::copysign(t, y)};
    }
    const double r = std::hypot(x, y);
    const double theta = std::atan2(y, x);
    double s, c;
    ::sincos(theta * 0.5, &s, &c);
    const double root = std::sqrt(r);
    return {root * c, root * s};
  }
  const double s = std::fmax(std::fabs(x), std::fabs(y));
  if (s < detail::sqrt_rescale_low || s > detail::sqrt_rescale_high) {
    const Complex w = sqrt_finite(x / s, y / s);
    const double root = std::sqrt(s);
    return {w.re * root, w.im * root};
  }
  return sqrt_finite(x, y);
}

}  // namespace quorix_core::numerics
