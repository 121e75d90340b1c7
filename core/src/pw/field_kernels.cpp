/*
 * Evaluates plane-wave phases, their forward tangents and blocks of the reverse pass over spans of
 * points and waves. PhaseParts turns exp(i k.r) with complex k into a damped cosine and sine, and
 * both phase_column and phase_gradient_block use it. field_tangent_at_point adds tangent_term over
 * the waves at one point. point_block and mode_block split the field's reverse pass by points or
 * by waves; both leave the per-wave contraction to FieldResidual::contract, and mode_block then
 * turns each wave's ModeSums into a wavevector gradient through wave_gradient.
 */
#include "pw/field_kernels.hpp"

namespace quorix_core::pw::field::kernels {

namespace {

// (v_x x + v_y y) + v_z z for a complex vector v and a real point.
Complex dot(const Vector& v, const Position& r) noexcept { return v[0] * r[0] + v[1] * r[1] + v[2] * r[2]; }

}  // namespace

void phase_column(std::span<const Position> points, const Vector& k, std::span<Complex> column) {
  // k is split into real and imaginary parts once, outside the point loop.
  const PhaseParts parts = PhaseParts::of(k);
  // column must hold at least points.size() entries; the indexing is unchecked.
  for (std::size_t i = 0; i < points.size(); ++i) column[i] = parts.at(points[i]);
}

std::array<Complex, 3> tangent_term(const WaveTangent& wave, const Position& r, const Position& dr) noexcept {
  const Complex phi = wave.parts.at(r);
  // u is the scalar factor of e: dc plus i c times the tangent of the exponent, dk.r + k.dr.
  const Complex u = wave.dc + wave.ic * (dot(wave.dk, r) + dot(wave.k, dr));
  std::array<Complex, 3> term;
  for (std::size_t a = 0; a < 3; ++a) term[a] = phi * (u * wave.e[a] + wave.c_de[a]);
  return term;
}

void field_tangent_at_point(std::span<const WaveTangent> waves, const Position& r, const Position& dr,
                            std::span<Complex> rows) {
  // The terms are added in wave order, so the rounding depends on that order.
  Complex x{}, y{}, z{};
  for (const WaveTangent& wave : waves) {
    const std::array<Complex, 3> term = tangent_term(wave, r, dr);
    x += term[0];
    y += term[1];
    z += term[2];
  }
  rows[0] = x;
  rows[1] = y;
  rows[2] = z;
}

Vector wave_gradient(const WaveRecord& wave, const ModeSums& sums, bool fixed_vectors) noexcept {
  // Fixed wavevectors get a zero gradient and their sums are ignored.
  if (fixed_vectors) return Vector{};
  Vector gradient;
  for (std::size_t b = 0; b < 3; ++b) {
    // Applies the conjugate transpose of the polarization Jacobian, column b, to the three
    // polarization sums.
    const Complex chain = conj(wave.jacobian[0][b]) * sums.polarization[0] +
                          conj(wave.jacobian[1][b]) * sums.polarization[1] +
                          conj(wave.jacobian[2][b]) * sums.polarization[2];
    gradient[b] = sums.k[b] + chain;
  }
  return gradient;
}

void point_block(const FieldResidual& record, std::span<const WaveRecord> waves, ConstMatrixView cotangent,
                 std::size_t first, std::size_t last, std::span<Position> point_gradients, std::span<ModeSums> sums) {
  // Points and gradient slots are sliced alike, so slots[i] belongs to points[i], while sums stays
  // indexed by wave.
  const std::span<const Position> points = std::span<const Position>(record.points()).subspan(first, last - first);
  const std::span<Position> slots = point_gradients.subspan(first, last - first);
  const bool weighted = record.weighted();
  for (std::size_t j = 0; j < waves.size(); ++j) {
    // Rows from 3*first hold this block's x, y, z triples; a weighted residual has one cotangent
    // column for all waves.
    const ConstMatrixView rows = cotangent.block(3 * first, weighted ? 0 : j, 3 * (last - first), 1);
    FieldResidual::contract(weighted, record.fixed_vectors(), waves[j], points, rows, slots, sums[j]);
  }
}

Status mode_block(const FieldResidual& record, ConstMatrixView cotangent, std::size_t first, std::size_t last,
                  std::span<Position> point_gradients, FieldGradient& gradient) {
  const bool weighted = record.weighted();
  const bool fixed = record.fixed_vectors();
  for (std::size_t j = first; j < last; ++j) {
    // The second argument is true only when the wavevectors vary, since only then does
    // wave_gradient read the Jacobian.
    Result<WaveRecord> wave = record.mode(j, !fixed);
    // Waves before j have already written their gradients when this returns.
    if (!wave.ok()) return std::move(wave).error();
    ModeSums sums;
    const ConstMatrixView rows = cotangent.block(0, weighted ? 0 : j, cotangent.rows, 1);
    FieldResidual::contract(weighted, fixed, *wave, record.points(), rows, point_gradients, sums);
    if (weighted) gradient.weights[j] = sums.amplitude;
    gradient.vectors[j] = wave_gradient(*wave, sums, fixed);
  }
  return {};
}

PhasesGradient phase_gradient_block(const PhasesResidual& record, ConstMatrixView cotangent, std::size_t point_first,
                                    std::size_t point_last, std::size_t wave_first, std::size_t wave_last) {
  // Zeroed partial gradients, indexed from the block starts.
  PhasesGradient part{std::vector<Position>(point_last - point_first), std::vector<Vector>(wave_last - wave_first)};
  const std::vector<Position>& points = record.points();
  for (std::size_t j = wave_first; j < wave_last; ++j) {
    const Vector& k = record.vectors()[j];
    const PhaseParts parts = PhaseParts::of(k);
    Vector& wave = part.vectors[j - wave_first];
    for (std::size_t i = point_first; i < point_last; ++i) {
      const Position& r = points[i];
      const Complex w = conj(parts.at(r)) * cotangent(i, j);
      Position& point = part.points[i - point_first];
      for (std::size_t a = 0; a < 3; ++a) {
        // Adds Im(conj(k_a) w) to the point's gradient.
        point[a] += k[a].re * w.im - k[a].im * w.re;
        // Complex{w.im, -w.re} is -i w.
        wave[a] += r[a] * Complex{w.im, -w.re};
      }
    }
  }
  return part;
}

}  // namespace quorix_core::pw::field::kernels
