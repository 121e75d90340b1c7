/*
 * Computes 1/Gamma(x) for real x by shifting x into [1, 2) with Gamma(x + 1) = x Gamma(x) and
 * evaluating a degree-20 polynomial there. It also sums the Taylor series of 1/Gamma(1 + x) as
 * even and odd halves, which rgamma_1p recombines, and forwards ln|Gamma| to the reentrant lgamma.
 */
#include "special/gamma_function.hpp"

#include <array>
#include <cmath>

#include <math.h>

namespace quorix_core::special {

const std::array<double, 21> RGAMMA_COEFFICIENTS = {
    1.1283791670955126,     -0.0411745264452831,     -0.5266544355255445,    0.17510202604393457,
    0.050966860247706074,   -0.042155169368535604,   0.006612897826824127,   0.002120731442572938,
    -0.0011107302545948906, 0.00015235762076747688,  2.5355204923814165e-05, -1.3896805717913756e-05,
    2.1562032905141724e-06, 5.7942640540526726e-08,  -8.913551118311116e-08, 1.7103469415915374e-08,
    -9.313686445241901e-10, -2.6804741033496623e-10, 7.458932233316326e-11,  -8.012807061414718e-12,
    -8.382343033451855e-14,
};

double rgamma(double x) {
  double n = std::trunc(x);
  // n is floor(x), since trunc rounds toward zero. For example, x = -0.3 gives n = -1; the loop
  // then forms c = -0.3 * 0.7 = -0.21, and x ends at 1.7.
  if (x < n) n -= 1.0;
  double c = 1.0;
  double d = 1.0;
  if (n <= 0.0) {
    // x (x + 1) ... (x - n): 1 - n factors, moving x into [1, 2).
    for (double i = 0.0; i < 1.0 - n; i += 1.0) {
      // At a non-positive integer one factor is exactly zero, so the result is exactly 0; for
      // example, x = -2 gives c = (-2)(-1)(0).
      c *= x;
      x += 1.0;
    }
  } else if (n >= 2.0) {
    // (x - 1)(x - 2) ... : n - 1 factors.
    for (double i = 0.0; i < n - 1.0; i += 1.0) {
      // For example, x = 3.5 gives n = 3, so d = 2.5 * 1.5 = 3.75 and x ends at 1.5, because
      // Gamma(3.5) = 3.75 Gamma(1.5).
      x -= 1.0;
      d *= x;
    }
  }
  const auto& k = RGAMMA_COEFFICIENTS;
  const double t = x - 1.5;
  const double t2 = t * t;
  const double t4 = t2 * t2;
  const double t8 = t4 * t4;
  const double t16 = t8 * t8;
  // The 21 coefficients fall into groups of eight, eight and five, built from t and t2 and joined
  // through t4, t8 and t16.
  const double e0 = (k[0] + k[1] * t + (k[2] + k[3] * t) * t2) + t4 * (k[4] + k[5] * t + (k[6] + k[7] * t) * t2);
  const double e1 =
      (k[8] + k[9] * t + (k[10] + k[11] * t) * t2) + t4 * (k[12] + k[13] * t + (k[14] + k[15] * t) * t2);
  const double e2 = (k[16] + k[17] * t + (k[18] + k[19] * t) * t2) + k[20] * t4;
  const double p = t16 * e2 + (e0 + t8 * e1);
  return c * p / d;
}

namespace {

// 1/Gamma(1 + x) = sum d_k x^k (Taylor coefficients, computed with mpmath at
// 40 digits); used for |x| <= 1/2.
constexpr std::array<double, 31> reciprocal_gamma_taylor = {
    1.0,
    5.77215664901532860607e-1,
    -6.55878071520253881077e-1,
    -4.2002635034095235529e-2,
    1.66538611382291489502e-1,
    -4.21977345555443367482e-2,
    -9.62197152787697356211e-3,
    7.2189432466630995424e-3,
    -1.16516759185906511211e-3,
    -2.15241674114950972816e-4,
    1.28050282388116186153e-4,
    -2.01348547807882386557e-5,
    -1.25049348214267065735e-6,
    1.13302723198169588237e-6,
    -2.05633841697760710345e-7,
    6.11609510448141581786e-9,
    5.00200764446922293006e-9,
    -1.18127457048702014459e-9,
    1.04342671169110051049e-10,
    7.78226343990507125405e-12,
    -3.69680561864220570819e-12,
    5.10037028745447597902e-13,
    -2.05832605356650678322e-14,
    -5.34812253942301798237e-15,
    1.22677862823826079016e-15,
    -1.18125930169745876951e-16,
    1.18669225475160033258e-18,
    1.41238065531803178156e-18,
    -2.29874568443537020659e-19,
    1.71440632192733743338e-20,
    1.33735173049369311486e-22,
};

}  // namespace

RgammaParts rgamma_parts(double x) {
  const double x2 = x * x;
  double even = 0.0;
  double odd = 0.0;
  // A single descending Horner pass over x^2 sends even indices to even and odd indices to odd, so
  // 1/Gamma(1 + x) = even + x odd before the sign flip.
  for (int k = 30; k >= 0; --k) {
    if (k % 2 == 0)
      even = even * x2 + reciprocal_gamma_taylor[k];
    else
      odd = odd * x2 + reciprocal_gamma_taylor[k];
  }
  // odd is negated to fit the (1/Gamma(1 - x) - 1/Gamma(1 + x))/(2x) form, and rgamma_1p undoes
  // this with even - x odd.
  return {even, -odd};
}

double rgamma_1p(double x) {
  const RgammaParts g = rgamma_parts(x);
  return g.even - x * g.odd;
}

double log_abs_gamma(double x) {
  int sign = 0;
  return ::lgamma_r(x, &sign);
}

}  // namespace quorix_core::special
