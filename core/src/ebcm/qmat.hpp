// The Q matrix of the extended boundary condition method for a surface of
// revolution about z, with its derivative record and saved state.
//
// The surface is sampled along its generating curve r(theta) in the x-z plane.
// With the point P_s = r_s (sin t_s, 0, cos t_s), the weight
// W_s = sin t_s w_s (times r_s with the radial area factor) and the
// unnormalized normal N_s = r_s r^ - r'_s t^,
//
//   Q_ij = sum_s F[p_i][q_j] W_s N_s . (A_i(P_s) x B_j(P_s))   for m_i = m_j,
//
// zero otherwise. A_i is the regular helicity wave of destination mode
// (l_i, -m_i, p_i) in the first medium, B_j the regular or outgoing wave of
// source mode (l_j, m_j, q_j) in the second, F[p][q] = s(q) z0 + s(p) z1 with
// s(0) = -1, s(1) = +1.
//
// Saved state, 122 + 32 n + 9 (a + b) bytes: n, a, b (u64), singular and
// radial_area_factor (one byte each), the a destination and b source modes
// (l u32, m i32, polarization u8), the n polar angles, weights, radii and
// slopes (f64), the four ks and the two zs (complex).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "basis.hpp"
#include "error.hpp"
#include "fields/wave_jet.hpp"
#include "fields/wave_set.hpp"
#include "numerics/complex.hpp"
#include "numerics/memory.hpp"
#include "saved.hpp"
#include "sw/mode.hpp"

namespace quorix_core::ebcm {

using basis::Position;
using fields::SphericalJet;
using fields::WaveSet;
using fields::WaveValue;
using numerics::Complex;
using numerics::memory::Matrix;

inline constexpr const char* validation_text =
    "require nonempty modes, finite matching surface samples, positive radii and polar angles in [0, pi]";
inline constexpr const char* non_finite_text = "non-finite EBCM integral";
inline constexpr const char* tangents_text = "invalid EBCM tangents";
inline constexpr const char* non_finite_tangent_text = "non-finite EBCM tangent";
inline constexpr const char* cotangent_text = "invalid EBCM cotangent";

// pi as a double: the largest polar angle accepted.
inline constexpr double pi = 3.141592653589793;

// A spherical mode without a position: the mode's index is always 0.
using ModeTriple = sw::Mode;

// Samples of the generating curve, one entry per sample in each column.
struct Surface {
  std::vector<double> polar_angles;
  std::vector<double> weights;
  std::vector<double> radii;
  std::vector<double> slopes;  // dr/dtheta

  bool operator==(const Surface&) const = default;
};

// Wavenumbers of polarizations 0 and 1 in the destination medium, then in the source medium.
using MediumWavenumbers = std::array<Complex, 4>;
// Impedances of the destination and of the source medium.
using Impedances = std::array<Complex, 2>;
// F[p][q] = s(q) z0 + s(p) z1.
using ImpedanceFactor = std::array<std::array<Complex, 2>, 2>;

// The weight and normal at one sample (its waves go straight into the layout
// of the column fill).
struct Sample {
  double weight = 0.0;
  std::array<double, 3> normal{};
};

// A sample with the tangents of its weight and normal.
struct SampleTangent {
  Sample value;
  double weight = 0.0;
  std::array<double, 3> normal{};
};

// Cotangents of the differentiable inputs of `qmat`.
struct QmatGradient {
  std::vector<double> radii;
  std::vector<double> slopes;
  MediumWavenumbers ks{};
  Impedances zs{};

  bool operator==(const QmatGradient&) const = default;
};

// For each order m present, the destination rows of that order in row order.
class OrderGroups {
 public:
  // The rows of order m (empty when there are none).
  std::span<const std::size_t> rows(std::int32_t m) const noexcept;
  void append(std::int32_t m, std::size_t row);

 private:
  // Orders lie in [-max_degree, max_degree]: slot m + max_degree.
  std::vector<std::vector<std::size_t>> slots_;
};

// The record of one Q matrix: copies of every input, nothing derived.
struct QmatResidual {
  std::vector<ModeTriple> destination;
  std::vector<ModeTriple> source;
  Surface samples;
  MediumWavenumbers ks{};
  Impedances zs{};
  bool singular = false;
  bool radial_area_factor = false;

  // The sample checks, then every destination and every source mode.
  Status validate() const;
  // The destination (regular, orders negated) and source wave sets.
  Result<std::pair<WaveSet, WaveSet>> wave_sets() const;
  static OrderGroups rows_by_order(std::span<const ModeTriple> destination);

  std::size_t sample_count() const noexcept { return samples.polar_angles.size(); }

  // dQ along the radius and slope tangents (n each), the ks and the zs tangents.
  Result<Matrix> pushforward(std::span<const double> radius_tangents, std::span<const double> slope_tangents,
                             const MediumWavenumbers& ks_tangents, const Impedances& zs_tangents) const;
  // The cotangents of the inputs for the cotangent G (a x b) of Q.
  Result<QmatGradient> pullback(ConstMatrixView cotangent) const;

  // 122 + 32 n + 9 (a + b); Invalid for a zero count or an overflow.
  static Result<std::uint64_t> state_size(std::uint64_t samples, std::uint64_t destinations,
                                          std::uint64_t sources);
  Result<saved::Bytes> save_state() const;
  static Result<QmatResidual> from_state(std::span<const std::uint8_t> state);

  bool operator==(const QmatResidual&) const = default;
};

// F from the two impedances.
ImpedanceFactor impedance_factor(const Impedances& zs);

// Entries 0 .. 14 of the waves of modes 0 .. count - 1 of `waves` at `point`,
// from one fresh sample cache: values alone (N = 0; the derivative entries are
// zero) or with the point Jacobian and d/dk (N = 4).
template <std::size_t N>
Result<std::vector<SphericalJet>> evaluate_waves(const WaveSet& waves, std::size_t count, const Position& point);

// Q (a x b, column-major) and its record; the arguments become the record.
Result<std::pair<Matrix, QmatResidual>> qmat(std::vector<ModeTriple> destination, std::vector<ModeTriple> source,
                                             Surface samples, const MediumWavenumbers& ks, const Impedances& zs,
                                             bool singular, bool radial_area_factor);

}  // namespace quorix_core::ebcm
