// The evaluation plan of the vector waves of one basis in one medium: per-mode
// normalizations, the mode groups of a spherical basis (position and, when the
// two wavenumbers differ, polarization), which groups share a table of
// solid-harmonic factors and which take their Hankel functions from one run.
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
#include "numerics/complex.hpp"
#include "special/harmonics.hpp"

namespace quorix_core::fields {

using basis::MultipoleBasis;
using basis::Position;
using basis::Wavenumbers;
using numerics::Complex;

inline constexpr const char* points_text = "field points must be finite";
inline constexpr const char* spherical_argument_text = "require a finite nonzero wavenumber and finite position";
inline constexpr const char* cylindrical_label_text = "require finite kz, |m| <= 128 and polarization 0 or 1";
inline constexpr const char* cylindrical_argument_text =
    "require a finite nonzero wavenumber and finite field position";
inline constexpr const char* cylindrical_cutoff_text = "cylindrical cutoff requires a limiting formulation";
inline constexpr const char* cylindrical_axis_text = "outgoing cylindrical wave is singular on the axis";
inline constexpr const char* spherical_mode_text = "invalid spherical mode";

// 4 pi and 1/sqrt(2) as doubles.
inline constexpr double four_pi = 12.566370614359172;
inline constexpr double inverse_sqrt2 = 0.7071067811865476;

// Below this |k r| a regular radial function comes from its power series.
inline constexpr double radial_series_radius = 0.5;

// i sqrt((2l + 1)/(4 pi l (l + 1))) sqrt((l - m)!/(l + m)!).
Complex normalization(std::int32_t l, std::int32_t m);

// R_l = z_l(k r)/r^l with z_l = j_l (regular) or h1_l (singular). It obeys
// dR_l/dr = -k r R_{l+1} and dR_l/dk = (l/k) R_l - r^2 R_{l+1}.
Result<Complex> scaled_radial(std::uint32_t l, bool singular, Complex k, double r);

// Invalid "field points must be finite" unless every coordinate is finite.
Status validate_points(std::span<const Position> points);

template <std::size_t N>
class SampleCache;
struct GeometryTangent;
struct AxialGradient;

// Reads the cotangent entry g(p, c, l) of (point, component, mode).
struct CotangentReader {
  const void* context = nullptr;
  Complex (*read)(const void* context, std::size_t p, std::size_t c, std::size_t l) = nullptr;
  Complex operator()(std::size_t p, std::size_t c, std::size_t l) const { return read(context, p, c, l); }
};

class WaveSet {
 public:
  // Validates the basis, then continues as of_valid_basis.
  static Result<WaveSet> create(MultipoleBasis basis, Wavenumbers ks, bool helicity, bool singular);
  // Checks the wavenumbers (finite, nonzero; equal in the parity basis), then plans.
  static Result<WaveSet> of_valid_basis(MultipoleBasis basis, Wavenumbers ks, bool helicity, bool singular);

  const MultipoleBasis& basis() const noexcept { return basis_; }
  std::size_t mode_count() const noexcept { return basis_.mode_count(); }
  const std::vector<Complex>& normalizations() const noexcept { return normalizations_; }
  const std::vector<std::optional<special::harmonics::SolidTable>>& tables() const noexcept { return tables_; }
  const std::vector<std::optional<std::pair<std::uint32_t, std::uint32_t>>>& degree_ranges() const noexcept {
    return degree_ranges_;
  }
  const Wavenumbers& ks() const noexcept { return ks_; }
  std::size_t radial_len() const noexcept { return radial_len_; }
  bool helicity() const noexcept { return helicity_; }
  bool singular() const noexcept { return singular_; }
  // The two wavenumbers differ in a part.
  bool split() const noexcept { return split_; }
  // The polarization group of a polarization: itself when split, else 0.
  std::size_t polarization_group(std::uint8_t polarization) const noexcept { return split_ ? polarization : 0; }
  // The mode group 2 p + polarization group of spherical mode i.
  std::size_t group(std::size_t i) const noexcept;
  // The wavenumber of polarization s: ks[s] when split, else ks[0].
  Complex wavenumber(std::uint8_t polarization) const noexcept { return ks_[polarization_group(polarization)]; }

  // The wave of mode i at point: values (N = 0), or the jet along the point
  // and the wavenumber (N = 4) and also kz (N = 5). The cache belongs to this
  // set and to this point.
  template <std::size_t N>
  Result<WaveOf<N>> wave(std::size_t i, const Position& point, SampleCache<N>& cache) const;

  // One band of the operator or of its tangent: points first .. first + n - 1
  // (n = the pieces' length / 3) into the pieces of the columns, one per mode,
  // rows 3 q .. 3 q + 2 for the band's point q. Without a tangent the waves,
  // with one their contraction (axial when the tangent carries kz).
  Status sampled_operator(std::span<const Position> points, std::size_t first,
                          std::span<const std::span<Complex>> columns, const GeometryTangent* tangent) const;

  // The reverse sweep of the field and operator records: per point, per mode,
  // per component, the cotangent g(p, c, l) weighted by the coefficient
  // (when given) pulled back to coefficients, points, positions, ks (and kz).
  Result<AxialGradient> pullback(std::span<const Position> points, const std::vector<Complex>* coefficients,
                                 CotangentReader cotangent, bool axial) const;

 private:
  WaveSet() = default;

  MultipoleBasis basis_;
  std::vector<Complex> normalizations_;
  std::vector<std::optional<special::harmonics::SolidTable>> tables_;
  std::vector<std::optional<std::pair<std::uint32_t, std::uint32_t>>> degree_ranges_;
  Wavenumbers ks_{};
  std::size_t radial_len_ = 0;
  bool helicity_ = false;
  bool singular_ = false;
  bool split_ = false;
};

struct SampledWaves {
  WaveSet waves;
  std::vector<Position> points;
};

// The basis, then the points, then the wavenumbers and the plan.
Result<SampledWaves> sampled_waves(MultipoleBasis basis, std::vector<Position> points, Wavenumbers ks,
                                   bool helicity, bool singular);

}  // namespace quorix_core::fields
