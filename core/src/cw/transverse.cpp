/*
 * Computes the transverse wavenumber k_rho = sqrt(k^2 - kz^2), as a value and as a five-tangent
 * jet, keeping the root with nonnegative imaginary part. The jet differentiates by dw / (2
 * sqrt(w)).
 */
#include "cw/transverse.hpp"

namespace quorix_core::cw {

using numerics::jet::Jet;

Complex transverse_wavenumber(Complex k, double kz) {
  const Complex kz_complex{kz, 0.0};
  const Complex s = numerics::complex_sqrt(k * k - kz_complex * kz_complex);
  // Negation picks the other root when the principal one has Im < 0. Example: 1 - 2i becomes -1 +
  // 2i.
  return s.im < 0.0 ? -s : s;
}

Jet<5> transverse(const Jet<5>& k, const Jet<5>& kz) {
  const Jet<5> w = k * k - kz * kz;
  const Complex s = numerics::complex_sqrt(w.value);
  // 1 / (2 s) = conj(s) / (2 |s|^2)
  const double modulus_squared = norm_sqr(s);
  const Complex half_reciprocal{0.5 * s.re / modulus_squared, -0.5 * s.im / modulus_squared};
  Jet<5> k_rho;
  k_rho.value = s;
  for (std::size_t j = 0; j < 5; ++j) k_rho.tangents[j] = w.tangents[j] * half_reciprocal;
  // Negating the whole jet flips the tangents with the value, so they stay the derivatives of the
  // chosen root.
  return s.im < 0.0 ? -k_rho : k_rho;
}

}  // namespace quorix_core::cw
