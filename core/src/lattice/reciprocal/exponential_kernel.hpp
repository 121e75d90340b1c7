// The Gaussian factor -e^(-x)/x of the reciprocal-space terms whose lattice
// dimension equals the wave's, with d/dx = (1 + x) e^(-x) / x^2.
#pragma once

#include <cstddef>

#include "numerics/jet.hpp"

namespace quorix_core::lattice::reciprocal {

template <std::size_t N>
numerics::jet::Jet<N> exponential_kernel(const numerics::jet::Jet<N>& x) {
  const Complex v = x.value;
  const Complex e = numerics::exp({-v.re, v.im == 0.0 ? 0.0 : -v.im});
  const double q = numerics::norm_sqr(v);
  const Complex t = e * numerics::conj(v);
  numerics::jet::Jet<N> r;
  r.value = {-(t.re / q), -(t.im / q)};
  const Complex v2 = v * v;
  const double q2 = numerics::norm_sqr(v2);
  const Complex u = ((Complex{1.0, 0.0} + v) * e) * numerics::conj(v2);
  const Complex f{u.re / q2, u.im / q2};
  for (std::size_t i = 0; i < N; ++i) r.tangents[i] = f * x.tangents[i];
  return r;
}

}  // namespace quorix_core::lattice::reciprocal
