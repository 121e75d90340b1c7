/*
 * Computes beta . beta - k^2 for complex beta and k with a compensated dot product, so the
 * cancellation near a diffraction threshold loses little, and builds the error reported when a
 * lattice sum sits on that threshold.
 */
#include "lattice/reciprocal/threshold_distance.hpp"

namespace quorix_core::lattice::reciprocal {
namespace {

// Dot2 over products u_i v_i in the given order: the rounded sum plus the
// sum of every product and addition error.
template <std::size_t M>
double dot2(const std::array<double, M>& u, const std::array<double, M>& v) {
  double sum = 0.0;
  double errors = 0.0;
  for (std::size_t i = 0; i < M; ++i) {
    const double p = u[i] * v[i];
    const double product_error = std::fma(u[i], v[i], -p);
    const double s = sum + p;
    const double z = s - sum;
    // TwoSum: the exact rounding error of sum + p, whichever of the two is larger in magnitude.
    const double addition_error = (sum - (s - z)) + (p - z);
    sum = s;
    errors = (errors + product_error) + addition_error;
  }
  return sum + errors;
}

}  // namespace

Complex compensated_threshold_distance(const std::array<Complex, 3>& beta, Complex k) {
  const double a0 = beta[0].re, b0 = beta[0].im;
  const double a1 = beta[1].re, b1 = beta[1].im;
  const double a2 = beta[2].re, b2 = beta[2].im;
  // Re(beta . beta - k^2) = sum(a_i^2 - b_i^2) - (Re k^2 - Im k^2), written as pairs u_i v_i such
  // as -b0 * b0 and -k.re * k.re.
  const double re = dot2<8>({a0, -b0, a1, -b1, a2, -b2, -k.re, k.im}, {a0, b0, a1, b1, a2, b2, k.re, k.im});
  // Im(beta . beta - k^2) = 2 sum a_i b_i - 2 Re k Im k.
  const double im = dot2<4>({2.0 * a0, 2.0 * a1, 2.0 * a2, -2.0 * k.re}, {b0, b1, b2, k.im});
  return {re, im};
}

Error diffraction_threshold() {
  return Error::invalid("lattice sum is at a diffraction threshold; supply a limiting complex wavenumber");
}

}  // namespace quorix_core::lattice::reciprocal
