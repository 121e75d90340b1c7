/*
 * Gives the plane wave f = e(k) exp(i k.r) its forward and reverse derivatives from the
 * polarization jet, whose three tangents are the partials of each component over kx, ky and kz.
 * plane_tangent and plane_gradient each recompute the phase through plane_phase and apply the
 * product rule, once in the forward direction and once column by column. fixed_polarization builds
 * the jet for callers that hold the wavevector fixed, so only the phase term then contributes.
 */
#include "vectorwaves/plane_derivatives.hpp"

namespace quorix_core::vectorwaves {

using pw::polarization::Vector;
using pw::polarization::VectorJet;

Complex plane_phase(const PlaneGeometry& geometry) {
  const Vector& k = geometry.wavevector;
  const Vector& r = geometry.position;
  return numerics::exp(numerics::times_i(k[0] * r[0] + k[1] * r[1] + k[2] * r[2]));
}

VectorJet fixed_polarization(const Vector& e) {
  return {pw::polarization::Jet3::constant(e[0]), pw::polarization::Jet3::constant(e[1]),
          pw::polarization::Jet3::constant(e[2])};
}

WaveVector plane_tangent(const VectorJet& e, const PlaneGeometry& geometry, const Vector& wavevector_tangent,
                         const Vector& position_tangent) {
  const Vector& k = geometry.wavevector;
  const Vector& r = geometry.position;
  const Vector& dk = wavevector_tangent;
  const Vector& dr = position_tangent;
  const Complex phase = plane_phase(geometry);
  // i (dk.r + k.dr)
  const Complex phase_rate =
      numerics::times_i((dk[0] * r[0] + dk[1] * r[1] + dk[2] * r[2]) + (k[0] * dr[0] + k[1] * dr[1] + k[2] * dr[2]));
  WaveVector out;
  for (std::size_t c = 0; c < 3; ++c) {
    const Complex direction_rate =
        e[c].tangents[0] * dk[0] + e[c].tangents[1] * dk[1] + e[c].tangents[2] * dk[2];  // de_c/dk . dk
    // Product rule on e_c E. For example, with e_c = 1, zero partials, k = (1, 0, 0), r = 0 and dr
    // = (1, 0, 0), phase = 1 and phase_rate = i, so the tangent is i.
    out[c] = direction_rate * phase + (e[c].value * phase) * phase_rate;
  }
  return out;
}

std::optional<WaveArguments> plane_gradient(const VectorJet& e, const PlaneGeometry& geometry,
                                            const WaveVector& cotangent) {
  const Vector& k = geometry.wavevector;
  const Vector& r = geometry.position;
  const Complex phase = plane_phase(geometry);
  WaveArguments out{};
  for (std::size_t j = 0; j < 6; ++j) {
    std::array<Complex, 3> column;
    for (std::size_t c = 0; c < 3; ++c) {
      const Complex wave = e[c].value * phase;
      // Slots 0 to 2 are the wavevector and pick up both the partial of e and the i r_j factor.
      // Slots 3 to 5 are the position and use k of the matching axis; for example j = 4 is y and
      // uses k[1].
      column[c] = j < 3 ? e[c].tangents[j] * phase + wave * numerics::times_i(r[j]) : wave * numerics::times_i(k[j - 3]);
      // Stops at the first non-finite Jacobian entry, before it is folded into a gradient.
      if (!numerics::is_finite(column[c])) return std::nullopt;
    }
    out[j] = numerics::conj(column[0]) * cotangent[0] + numerics::conj(column[1]) * cotangent[1] +
             numerics::conj(column[2]) * cotangent[2];
    if (!numerics::is_finite(out[j])) return std::nullopt;
  }
  return out;
}

}  // namespace quorix_core::vectorwaves
