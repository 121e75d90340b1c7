// Vector plane waves at sample points and their translation phases, with the
// records that carry forward and reverse derivatives.
//
// Plane wave j has the complex wavevector k_j, the polarization label p_j and
// (optionally) the weight c_j; point i is the real r_i. The phase is
//   phi_ij = exp(i k_j.r_i) = exp(-B) (cos A + i sin A),
//   A = Re(kx) x + Re(ky) y + Re(kz) z,  B = Im(kx) x + Im(ky) y + Im(kz) z,
// both sums taken x, y, z, never through a complex exponential. The field is a
// 3P-row column with rows 3i + a = sum_j c_j e_j,a phi_ij (weighted), or the
// operator with column j = e_j phi_.j (unweighted), e_j the polarization
// vector of wave j.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "basis.hpp"
#include "error.hpp"
#include "numerics/complex.hpp"
#include "numerics/memory.hpp"
#include "numerics/view.hpp"
#include "pw/polarization.hpp"

namespace quorix_core::pw::field {

using basis::Position;
using numerics::Complex;
using numerics::ConstMatrixView;
using numerics::memory::Matrix;
using polarization::Vector;

// Work of at least this many point-wave pairs may run on the worker pool.
inline constexpr std::uint64_t parallel_pairs = 4096;
// Reverse mode cuts the longer axis into blocks of max(16, ceil(n / 32)) items.
inline constexpr std::size_t min_block = 16;
inline constexpr std::size_t max_blocks = 32;

inline constexpr const char* translate_arguments_text = "plane translation requires finite arguments";
inline constexpr const char* translate_overflow_text = "non-finite plane translation";
inline constexpr const char* field_arguments_text =
    "require nonempty plane modes, finite points, matching finite amplitudes and polarizations";
inline constexpr const char* field_overflow_text = "plane field overflow";
inline constexpr const char* phases_arguments_text = "require finite displacements and nonempty finite wavevectors";
inline constexpr const char* phases_overflow_text = "plane translation phase overflow";
inline constexpr const char* field_tangents_text = "invalid plane-field tangents";
inline constexpr const char* field_tangent_overflow_text = "plane field tangent overflow";
inline constexpr const char* field_cotangent_text = "invalid plane-field cotangent";
inline constexpr const char* phase_tangents_text = "invalid plane-phase tangents";
inline constexpr const char* phase_cotangent_text = "invalid plane-phase cotangent";

// Whether P W >= 4096 (a product beyond 64 bits counts as large).
bool parallel_work(std::size_t points, std::size_t waves) noexcept;
// max(16, ceil(max(points, waves) / 32)).
std::size_t block_size(std::size_t points, std::size_t waves) noexcept;

// exp(i k.r) for one wavevector and one displacement, as defined above.
Result<Complex> translate(const Vector& k, const Position& r);

// Reverse-mode sums of one wave: the weight gradient, the phase parts of the
// wavevector gradient (x, y, z) and the polarization cotangent (x, y, z).
struct ModeSums {
  Complex amplitude;
  Vector k{};
  Vector polarization{};

  ModeSums& operator+=(const ModeSums& other);
};

// Wave j of a field record: its polarization vector e, the Jacobian
// jacobian[a][b] = d e_a / d k_b (all zero when not asked for), k and c.
struct WaveRecord {
  Vector e{};
  std::array<Vector, 3> jacobian{};
  Vector k{};
  Complex c{1.0};
};

// Gradients of a field, in argument order.
struct FieldGradient {
  std::vector<Complex> weights;  // empty when unweighted
  std::vector<Position> points;
  std::vector<Vector> vectors;
};

// Gradients of a phase matrix.
struct PhasesGradient {
  std::vector<Position> points;
  std::vector<Vector> vectors;
};

// Which axis reverse mode cuts into blocks.
enum class Split : std::uint8_t { points, waves };

// The record of one `field` call: its inputs, owned and never changed. The
// polarization vectors are evaluated again by every derivative call.
// Derivatives by the weights, points and wavevectors; with fixed_vectors the
// wavevectors are constants (tangents checked and ignored, gradients zero).
class FieldResidual {
 public:
  // The counts must agree: W polarizations, and W coefficients when given
  // (`field` and the saved-state reader check them).
  FieldResidual(std::vector<Vector> vectors, std::vector<std::uint8_t> polarizations, std::vector<Position> points,
                std::optional<std::vector<Complex>> coefficients, bool helicity, bool fixed_vectors)
      : vectors_(std::move(vectors)),
        polarizations_(std::move(polarizations)),
        points_(std::move(points)),
        coefficients_(std::move(coefficients)),
        helicity_(helicity),
        fixed_vectors_(fixed_vectors) {}

  const std::vector<Vector>& vectors() const noexcept { return vectors_; }
  const std::vector<std::uint8_t>& polarizations() const noexcept { return polarizations_; }
  const std::vector<Position>& points() const noexcept { return points_; }
  const std::optional<std::vector<Complex>>& coefficients() const noexcept { return coefficients_; }
  bool helicity() const noexcept { return helicity_; }
  bool fixed_vectors() const noexcept { return fixed_vectors_; }
  bool weighted() const noexcept { return coefficients_.has_value(); }
  std::size_t wave_count() const noexcept { return vectors_.size(); }
  std::size_t point_count() const noexcept { return points_.size(); }
  // Columns of the value: 1 when weighted, else W.
  std::size_t columns() const noexcept { return weighted() ? 1 : wave_count(); }

  // The record of wave j, with the polarization Jacobian when `derivative`;
  // the polarization error of that wave otherwise.
  Result<WaveRecord> mode(std::size_t j, bool derivative) const;

  // Invalid unless there is one finite weight tangent per weight (none when
  // unweighted), one finite point tangent per point and one finite wavevector
  // tangent per wave.
  Status validate_tangents(std::span<const Complex> weights, std::span<const Position> points,
                           std::span<const Vector> vectors) const;

  // Adds the contributions of one wave over a run of points, in order:
  // `rows` holds the run's cotangent rows (3 per point, one column), `point_gradients`
  // the run's point gradients. With q = sum_a conj(e_a) g_a:
  //   amplitude += conj(phi) q (weighted), point gradient a += Re(conj(i k_a c phi) q),
  //   unless fixed_vectors: k_a += r_a conj(i c phi) q, polarization_a += conj(c phi) g_a.
  static void contract(bool weighted, bool fixed_vectors, const WaveRecord& wave, std::span<const Position> points,
                       ConstMatrixView rows, std::span<Position> point_gradients, ModeSums& sums);

  // The field's tangent (3P x 1 or 3P x W). A wave's polarization Jacobian is
  // evaluated only when its effective wavevector tangent is nonzero.
  Result<Matrix> pushforward(std::span<const Complex> weights, std::span<const Position> points,
                             std::span<const Vector> vectors) const;

  // The gradients for a cotangent of the value's shape. Cuts the waves into
  // blocks when W >= P, else the points; the sums across blocks run in block
  // order, so the result does not depend on the thread count.
  Result<FieldGradient> pullback(ConstMatrixView cotangent) const;
  // As pullback with the blocked axis given (the same gradients to rounding).
  Result<FieldGradient> pullback(ConstMatrixView cotangent, Split split) const;

  // Saved state (pw/saved.cpp): P, W, the weighted, helicity and fixed_vectors
  // bytes, the points, wavevectors, polarizations and (weighted) weights.
  static Result<std::uint64_t> state_size(std::uint64_t points, std::uint64_t waves, bool weighted);
  Result<std::vector<std::uint8_t>> save_state() const;
  static Result<FieldResidual> from_state(std::span<const std::uint8_t> state);

 private:
  std::vector<Vector> vectors_;
  std::vector<std::uint8_t> polarizations_;
  std::vector<Position> points_;
  std::optional<std::vector<Complex>> coefficients_;
  bool helicity_;
  bool fixed_vectors_;
};

struct FieldValue {
  Matrix value;
  FieldResidual residual;
};

// The weighted field (3P x 1) or the field operator (3P x W) with its record.
// Checks the counts and the finiteness of points and weights, then forms the
// polarization of every wave in order (its first error returned unchanged).
Result<FieldValue> field(std::vector<Vector> vectors, std::vector<std::uint8_t> polarizations,
                         std::vector<Position> points, std::optional<std::vector<Complex>> coefficients, bool helicity,
                         bool fixed_vectors);

// The record of one `phases` call: points and wavevectors, owned.
class PhasesResidual {
 public:
  PhasesResidual(std::vector<Position> points, std::vector<Vector> vectors)
      : points_(std::move(points)), vectors_(std::move(vectors)) {}

  const std::vector<Position>& points() const noexcept { return points_; }
  const std::vector<Vector>& vectors() const noexcept { return vectors_; }
  std::size_t point_count() const noexcept { return points_.size(); }
  std::size_t wave_count() const noexcept { return vectors_.size(); }

  // Invalid unless there are P finite point tangents and W finite wavevector tangents.
  Status validate_tangents(std::span<const Position> points, std::span<const Vector> vectors) const;
  // The P x W tangent i phi_ij (dk_j.r_i + k_j.dr_i).
  Result<Matrix> pushforward(std::span<const Position> points, std::span<const Vector> vectors) const;
  // The gradients for a P x W cotangent Q (any strides); with w = conj(phi) Q(i, j):
  //   point i, axis a: Re(k_a) Im(w) - Im(k_a) Re(w);  wave j, axis a: r_a (Im(w) - i Re(w)).
  // Cuts the waves into blocks when P < W, else the points.
  Result<PhasesGradient> pullback(ConstMatrixView cotangent) const;

  // Saved state (pw/saved.cpp): P, W, the points, the wavevectors.
  Result<std::vector<std::uint8_t>> save_state() const;
  static Result<PhasesResidual> from_state(std::span<const std::uint8_t> state);

 private:
  std::vector<Position> points_;
  std::vector<Vector> vectors_;
};

struct PhasesValue {
  Matrix value;
  PhasesResidual residual;
};

// The P x W matrix of phases phi_ij with its record.
Result<PhasesValue> phases(std::vector<Position> points, std::vector<Vector> vectors);

}  // namespace quorix_core::pw::field
