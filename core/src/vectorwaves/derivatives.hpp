// Forward and reverse derivatives of one vector wave (vector_wave.hpp).
//
// Every argument slot is an independent complex variable and every kind is
// holomorphic in the slots it reads, so the derivatives are complex ones:
//   pushforward  t_c = sum_j (d f_c / d x_j) t_j,
//   pullback     g_j = sum_c conj(d f_c / d x_j) w_c.
// The radial functions enter by the chain rule with their explicit
// derivatives; the harmonics and the cylindrical phase are carried on jets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "error.hpp"
#include "numerics/complex.hpp"
#include "numerics/jet.hpp"
#include "pw/polarization.hpp"
#include "vectorwaves/vector_wave.hpp"

namespace quorix_core::vectorwaves {

using numerics::jet::Jet;
using Jet5 = Jet<5>;
// Three components, each with its tangents.
template <std::size_t N>
using JetVector = std::array<Jet<N>, 3>;

inline constexpr const char* wave_tangents_text = "vector-wave tangents must be finite";
inline constexpr const char* wave_cotangent_text = "vector-wave cotangent must be finite";

// (N + (2p - 1) M) / sqrt 2 on every value and tangent.
template <std::size_t N>
JetVector<N> helicity_combination(const JetVector<N>& n_wave, const JetVector<N>& m_wave, std::uint8_t pol) {
  const double sign = pol == 1 ? 1.0 : -1.0;
  JetVector<N> out;
  for (std::size_t c = 0; c < 3; ++c) out[c] = (n_wave[c] + m_wave[c] * sign) * pw::polarization::helicity_factor;
  return out;
}

// f(x) as a jet: the value f and the tangents of x times f'(x).
template <std::size_t N>
Jet<N> chain(Complex value, Complex derivative, const Jet<N>& x) {
  Jet<N> out = Jet<N>::constant(value);
  for (std::size_t k = 0; k < N; ++k) out.tangents[k] = derivative * x.tangents[k];
  return out;
}

// The output tangent from one tangent per slot. Invalid wave_tangents_text
// for a non-finite tangent; with all tangents zero the value's errors or the
// zero tangent; else the errors of vector_wave and the kind's derivative
// errors, NonFinite non_finite_wave_text for a non-finite tangent.
Result<WaveVector> vector_wave_pushforward(VectorWaveKind kind, bool singular, WaveLabel label,
                                           const WaveArguments& arguments, bool helicity,
                                           const WaveArguments& tangents);

// One gradient per slot from a cotangent of the three components. Invalid
// wave_cotangent_text for a non-finite cotangent; a zero cotangent evaluates
// the wave and gives zeros; NonFinite non_finite_wave_text when an entry of
// the Jacobian is not finite.
Result<WaveArguments> vector_wave_pullback(VectorWaveKind kind, bool singular, WaveLabel label,
                                           const WaveArguments& arguments, bool helicity, const WaveVector& cotangent);

// The cylindrical wave on jets over five directions (slots kz, xrho, phi, z,
// k); slot 5 only takes part in the validation of the label and the values.
Result<JetVector<5>> evaluate(bool singular, WaveLabel label, const Jet5& kz, const Jet5& xrho, const Jet5& phi,
                              const Jet5& z, const Jet5& k, Complex slot5, bool helicity);

}  // namespace quorix_core::vectorwaves
