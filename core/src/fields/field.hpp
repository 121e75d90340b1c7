// Fields of wave coefficients at sample points, the matrix from coefficients
// to field samples, their derivative records with forward and reverse
// derivatives along coefficients, points, positions, wavenumbers and (axial)
// the kz of cylindrical modes, and the records' saved state.
//
// Field F(p) = sum_l c_l E_l(p). Operator: 3P x L, column-major, entry
// (3p + c, l) = component c of mode l's wave at point p.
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
#include "fields/wave_jet.hpp"
#include "fields/wave_set.hpp"
#include "numerics/complex.hpp"
#include "numerics/memory.hpp"
#include "numerics/view.hpp"
#include "saved.hpp"

namespace quorix_core::fields {

inline constexpr const char* coefficients_text = "require one finite field coefficient per mode";
inline constexpr const char* coefficient_tangent_text = "invalid field coefficient tangent";
inline constexpr const char* geometry_tangent_text = "invalid field geometry tangent";
inline constexpr const char* axial_tangent_text = "invalid field axial tangent";
inline constexpr const char* axial_basis_text = "axial field derivatives require a cylindrical basis";
inline constexpr const char* field_cotangent_text = "invalid field cotangent";
inline constexpr const char* operator_cotangent_text = "invalid field operator cotangent";

// One complex triple (x, y, z) per sample point.
using FieldValues = std::vector<std::array<Complex, 3>>;

// Points per band of the operator and its tangents: ceil(P / (8 T)) in [1, 64].
inline constexpr std::size_t max_band_points = 64;
std::size_t band_points(std::size_t points, std::size_t threads) noexcept;

// Tangents of the geometric inputs, borrowed for one call.
struct GeometryTangent {
  std::span<const Position> points;
  std::span<const Position> positions;
  Wavenumbers ks{};
  std::optional<std::span<const double>> kz;  // one per mode, axial derivatives only

  // Invalid unless P point and S position triples, all finite, and finite ks;
  // then, with kz: a cylindrical basis and L finite entries.
  Status validate(const WaveSet& waves, std::size_t point_count) const;
  // dE_l(p) = J d + dE/dk dks[pol(l)] (+ dE/dkz dkz_l), d = dpoint_p - dposition_pos(l).
  std::array<Complex, 3> contract(const MultipoleBasis& basis, std::size_t p, std::size_t l, const WaveJet& jet) const;
};

// Cotangents of a pullback.
struct FieldGradient {
  std::vector<Complex> coefficients;  // L for the field record, empty for the operator record
  std::vector<Position> points;
  std::vector<Position> positions;
  Wavenumbers ks{};

  bool operator==(const FieldGradient&) const = default;
};

// A gradient with the kz cotangents of the axial pullbacks.
struct AxialGradient {
  FieldGradient gradient;
  std::vector<double> kz;

  bool operator==(const AxialGradient&) const = default;
};

// Partial reverse sums of one chunk of points.
struct Accumulator {
  FieldGradient gradient;
  std::vector<double> kz;

  // Zeros: L coefficients when `coefficients`, S positions, L kz when `axial`.
  static Result<Accumulator> create(std::size_t modes, std::size_t positions, bool coefficients, bool axial);
  // Adds other entry by entry (coefficients, positions, kz, ks).
  void add(const Accumulator& other);
};

class FieldResidual {
 public:
  FieldResidual(WaveSet waves, std::vector<Position> points, std::vector<Complex> coefficients)
      : waves_(std::move(waves)), points_(std::move(points)), coefficients_(std::move(coefficients)) {}

  const WaveSet& waves() const noexcept { return waves_; }
  const std::vector<Position>& points() const noexcept { return points_; }
  const std::vector<Complex>& coefficients() const noexcept { return coefficients_; }

  // Field tangent from a coefficient tangent and a geometry tangent (kz ignored / used).
  Result<FieldValues> pushforward(std::span<const Complex> coefficients, const GeometryTangent& tangent) const;
  Result<FieldValues> pushforward_axial(std::span<const Complex> coefficients, const GeometryTangent& tangent) const;
  Result<FieldGradient> pullback(std::span<const std::array<Complex, 3>> cotangent) const;
  Result<AxialGradient> pullback_axial(std::span<const std::array<Complex, 3>> cotangent) const;

  Result<saved::Bytes> save_state() const;
  static Result<FieldResidual> from_state(std::span<const std::uint8_t> state);

 private:
  Result<FieldValues> pushforward_impl(std::span<const Complex> coefficients, const GeometryTangent& tangent,
                                       bool axial) const;
  Result<AxialGradient> pullback_impl(std::span<const std::array<Complex, 3>> cotangent, bool axial) const;

  WaveSet waves_;
  std::vector<Position> points_;
  std::vector<Complex> coefficients_;
};

class OperatorResidual {
 public:
  OperatorResidual(WaveSet waves, std::vector<Position> points) : waves_(std::move(waves)), points_(std::move(points)) {}

  const WaveSet& waves() const noexcept { return waves_; }
  const std::vector<Position>& points() const noexcept { return points_; }

  // Operator tangent, 3P x L.
  Result<Matrix> pushforward(const GeometryTangent& tangent) const;
  Result<Matrix> pushforward_axial(const GeometryTangent& tangent) const;
  Result<FieldGradient> pullback(ConstMatrixView cotangent) const;
  Result<AxialGradient> pullback_axial(ConstMatrixView cotangent) const;

  // 59 + R M + 24 Q + 24 P bytes, R = 17 (spherical) or 21 (cylindrical).
  static Result<std::uint64_t> state_size(std::uint64_t modes, std::uint64_t positions, std::uint64_t points,
                                          bool cylindrical);
  Result<saved::Bytes> save_state() const;
  static Result<OperatorResidual> from_state(std::span<const std::uint8_t> state);

 private:
  Result<Matrix> pushforward_impl(const GeometryTangent& tangent, bool axial) const;
  Result<AxialGradient> pullback_impl(ConstMatrixView cotangent, bool axial) const;

  WaveSet waves_;
  std::vector<Position> points_;
};

struct FieldValue {
  FieldValues values;
  FieldResidual residual;
};

struct OperatorValue {
  Matrix matrix;
  OperatorResidual residual;
};

// The field of the coefficients at the points, with its record.
Result<FieldValue> field(MultipoleBasis basis, std::vector<Complex> coefficients, std::vector<Position> points,
                         Wavenumbers ks, bool helicity, bool singular);

// The 3P x L operator of the basis at the points, with its record.
Result<OperatorValue> field_operator(MultipoleBasis basis, std::vector<Position> points, Wavenumbers ks, bool helicity,
                                     bool singular);

// The sampled-field state: P, the basis record, ks, helicity, radial kind, the points.
Status write_sampled_state(saved::Bytes& out, const WaveSet& waves, std::span<const Position> points);

struct SampledState {
  WaveSet waves;
  std::vector<Position> points;
  std::span<const std::uint8_t> rest;  // the unread bytes
};
Result<SampledState> read_sampled_state(std::span<const std::uint8_t> state, bool coefficients);

}  // namespace quorix_core::fields
