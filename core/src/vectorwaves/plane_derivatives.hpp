// Derivatives of a plane wave f = e(k) E, E = exp(i k.r), from the
// polarization vector with its partials over (kx, ky, kz):
//   df = (de/dk . dk) E + e E i (dk.r + k.dr),
//   d f_c / d k_j = de_c/dk_j E + e_c E i r_j,   d f_c / d r_j = e_c E i k_j.
// Shared by the element kernels and the shared-wavevector path of the arrays.
#pragma once

#include <optional>

#include "numerics/complex.hpp"
#include "pw/polarization.hpp"
#include "vectorwaves/vector_wave.hpp"

namespace quorix_core::vectorwaves {

struct PlaneGeometry {
  pw::polarization::Vector wavevector;
  pw::polarization::Vector position;
};

// E = exp(i (kx x + ky y + kz z)).
Complex plane_phase(const PlaneGeometry& geometry);

// The polarization vector with zero partials (wavevector held fixed).
pw::polarization::VectorJet fixed_polarization(const pw::polarization::Vector& e);

// The output tangent; not checked for finiteness.
WaveVector plane_tangent(const pw::polarization::VectorJet& e, const PlaneGeometry& geometry,
                         const pw::polarization::Vector& wavevector_tangent,
                         const pw::polarization::Vector& position_tangent);

// Gradients of (kx, ky, kz, x, y, z): sum_c conj(d f_c / d x_j) w_c, the
// components in order; nothing when a Jacobian entry or a gradient is not finite.
std::optional<WaveArguments> plane_gradient(const pw::polarization::VectorJet& e, const PlaneGeometry& geometry,
                                            const WaveVector& cotangent);

}  // namespace quorix_core::vectorwaves
