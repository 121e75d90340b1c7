// The inner kernels of the plane-wave fields and phases: one phase column,
// the tangent terms of the field, and the two block kernels of the field's
// reverse pass. The drivers in pw/field.cpp run them over parallel pieces.
#pragma once

#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

#include "pw/field.hpp"

namespace quorix_core::pw::field::kernels {

// The real and imaginary parts of one wavevector, for its phases at many points.
struct PhaseParts {
  std::array<double, 3> re;
  std::array<double, 3> im;

  static PhaseParts of(const Vector& k) noexcept { return {{k[0].re, k[1].re, k[2].re}, {k[0].im, k[1].im, k[2].im}}; }

  // exp(-B) (cos A + i sin A) with A = Re(k).r and B = Im(k).r, each summed x, y, z.
  Complex at(const Position& r) const noexcept {
    const double a = re[0] * r[0] + re[1] * r[1] + re[2] * r[2];
    const double b = im[0] * r[0] + im[1] * r[1] + im[2] * r[2];
    const double damping = std::exp(-b);
    return {damping * std::cos(a), damping * std::sin(a)};
  }
};

// Column of phases of one wavevector: column[i] = exp(i k.r_i).
void phase_column(std::span<const Position> points, const Vector& k, std::span<Complex> column);

// The tangent record of one wave: its phase parts, e, dk, and the factors
// i c, dc and c de of the tangent term.
struct WaveTangent {
  PhaseParts parts;
  Vector k{};
  Vector e{};
  Vector dk{};
  Complex ic{};
  Complex dc{};
  Vector c_de{};
};

// The tangent of wave j at point i:
//   phi ((dc + i c (dk.r + k.dr)) e + c de), each dot product summed x, y, z.
std::array<Complex, 3> tangent_term(const WaveTangent& wave, const Position& r, const Position& dr) noexcept;

// The weighted field's tangent at one point: the terms of all waves added in
// wave order into the three rows.
void field_tangent_at_point(std::span<const WaveTangent> waves, const Position& r, const Position& dr,
                            std::span<Complex> rows);

// Turns a wave's sums into its wavevector gradient: component b is
// k_b + sum_a conj(d e_a / d k_b) polarization_a; zero with fixed_vectors.
Vector wave_gradient(const WaveRecord& wave, const ModeSums& sums, bool fixed_vectors) noexcept;

// Point-block kernel: contracts points [first, last) against every wave in
// wave order, writing those points' gradients into `point_gradients` (indexed
// by point) and adding into `sums` (one per wave).
void point_block(const FieldResidual& record, std::span<const WaveRecord> waves, ConstMatrixView cotangent,
                 std::size_t first, std::size_t last, std::span<Position> point_gradients, std::span<ModeSums> sums);

// Mode-block kernel: for each wave of [first, last) in order, forms its record,
// contracts it over all points into `point_gradients` and writes its weight
// gradient (when weighted) and wavevector gradient into `gradient`. Fails with
// the first wave's polarization error.
Status mode_block(const FieldResidual& record, ConstMatrixView cotangent, std::size_t first, std::size_t last,
                  std::span<Position> point_gradients, FieldGradient& gradient);

// One block of the phase pullback: the partial gradients of the waves
// [wave_first, wave_last) and the points [point_first, point_last), visited
// wave by wave, each over its points in order.
PhasesGradient phase_gradient_block(const PhasesResidual& record, ConstMatrixView cotangent, std::size_t point_first,
                                    std::size_t point_last, std::size_t wave_first, std::size_t wave_last);

}  // namespace quorix_core::pw::field::kernels
