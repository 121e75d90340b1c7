// The verification of a whole sum whose real-space half was accepted at its
// shell limit by its last two shell moduli: the same request at the
// automatic split must agree in every component.
#pragma once

#include <cmath>
#include <cstddef>
#include <functional>

#include "error.hpp"
#include "lattice/accuracy.hpp"
#include "lattice/shells/shells.hpp"
#include "numerics/jet.hpp"

namespace quorix_core::lattice::ewald {

using numerics::jet::Jet;

// The request evaluated afresh at the automatic split (eta = 0).
template <std::size_t N>
using AutomaticSplit = std::function<Result<Jet<N>>()>;

// Agreement within 8e-13 + 2^-52 r0/scale of |S2_i| + scale in every
// component, scale = max(|S2|, 1); s1 itself when they agree.
template <std::size_t N>
Result<Jet<N>> verify_settled(const Jet<N>& s1, double r0, const AutomaticSplit<N>& automatic) {
  Result<Jet<N>> s2 = automatic ? automatic() : Result<Jet<N>>(shells::not_converged_error());
  if (!s2.ok()) {
    const Error& e = s2.error();
    const Error plain = shells::not_converged_error();
    if (e.kind() == ErrorKind::NotConverged && e.message() == plain.message())
      return Error::not_converged(plain.message() + ", neither at this split nor at the automatic one");
    return std::move(s2).error();
  }
  const double scale = std::fmax(numerics::abs(s2->value), 1.0);
  const double tol = std::fma(r0 / scale, accuracy::eps, 8e-13);
  const auto agree = [&](Complex a, Complex b) { return numerics::abs(a - b) <= tol * (numerics::abs(b) + scale); };
  if (!agree(s1.value, s2->value)) return shells::not_converged_error();
  for (std::size_t j = 0; j < N; ++j)
    if (!agree(s1.tangents[j], s2->tangents[j])) return shells::not_converged_error();
  return s1;
}

}  // namespace quorix_core::lattice::ewald
