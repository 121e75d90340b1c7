// The gamma function of a real argument: its reciprocal 1/Gamma(x) and the
// logarithm of its modulus.
#pragma once

#include <array>

namespace quorix_core::special {

// c_0 ... c_20 of the polynomial P(t) ~ 1/Gamma(1.5 + t) on [-0.5, 0.5); c_0 = 2/sqrt(pi).
extern const std::array<double, 21> RGAMMA_COEFFICIENTS;

// 1/Gamma(x) for any real x; exactly 0 at the non-positive integers. The
// recurrence moves x into [1, 2), where P(x - 1.5) takes over.
double rgamma(double x);

// 1/Gamma(1 + x) = sum d_k x^k for |x| <= 1/2, split into its even part and
// its odd part over x:
//   even = (1/Gamma(1 - x) + 1/Gamma(1 + x)) / 2,
//   odd  = (1/Gamma(1 - x) - 1/Gamma(1 + x)) / (2x).
// Temme's series needs the odd part at small x, where a difference of two
// reciprocal gammas would lose it to cancellation.
struct RgammaParts {
  double even;
  double odd;
};
RgammaParts rgamma_parts(double x);

// 1/Gamma(1 + x) = even - x odd from the parts, |x| <= 1/2.
double rgamma_1p(double x);

// ln|Gamma(x)| through the reentrant lgamma, which leaves the global signgam
// alone (so concurrent callers do not race on it).
double log_abs_gamma(double x);

}  // namespace quorix_core::special
