// Channel arrays of periodic arrays and their derivative records.
//
// The array of a basis of n multipoles and C channels is a column-major
// complex matrix of 4n rows and C columns; column j belongs to channel j and
// holds four blocks of n rows in basis mode order: expansion coefficients of
// the upward (rows 0..n-1) and downward (n..2n-1) plane wave, then radiation
// coefficients of the upward (2n..3n-1) and downward (3n..4n-1) plane wave.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "basis.hpp"
#include "error.hpp"
#include "numerics/complex.hpp"
#include "numerics/memory.hpp"
#include "saved.hpp"

namespace quorix_core::channels {

using basis::Position;
using basis::Wavenumbers;
using numerics::ConstMatrixView;

// One transverse vector: (qx, qy) for spheres, (kz, kx) for cylinders.
using Transverse = std::array<double, 2>;

inline constexpr const char* channels_text =
    "channels require finite transverse vectors, polarizations 0/1, nonzero wavenumbers and positive unit-cell "
    "measure";
inline constexpr const char* parity_text = "parity channels require an achiral medium";
inline constexpr const char* tangent_text = "channel tangents must be finite and match the input shapes";
inline constexpr const char* sphere_cotangent_text = "invalid channel cotangent";
inline constexpr const char* cylinder_cotangent_text = "invalid cylindrical channel cotangent";
inline constexpr const char* sphere_nonfinite_text = "non-finite plane-wave channel";
inline constexpr const char* cylinder_nonfinite_text = "non-finite cylindrical plane-wave channel";

// Checks, in order: C >= 1 channels with C polarizations, finite transverse
// vectors, polarizations 0/1, finite nonzero ks, a finite positive measure;
// then, in the parity basis, equal ks.
Status validate_channels(const Wavenumbers& ks, std::span<const Transverse> q,
                         std::span<const std::uint8_t> polarizations, bool helicity, double measure);

// Tangent counts P and C and finiteness of every tangent.
Status validate_channel_tangent(std::span<const Position> positions, const Wavenumbers& ks,
                                std::span<const Transverse> q, double measure, std::uint64_t position_count,
                                std::uint64_t channel_count);

// Cotangents of a channel array.
struct ChannelGradient {
  std::vector<Position> positions;
  std::vector<Transverse> q;
  Wavenumbers ks{};
  double measure = 0.0;
  bool operator==(const ChannelGradient&) const = default;
};

// The derivative record of spherical_channels.
struct SphericalChannelsResidual {
  basis::SwBasis basis;
  std::vector<Transverse> q;
  std::vector<std::uint8_t> polarizations;
  Wavenumbers ks{};
  double measure = 0.0;
  bool helicity = true;
  bool fixed_q = false;

  // Directional derivative of the array (4n x C).
  Result<Matrix> pushforward(std::span<const Position> positions, const Wavenumbers& ks_tangent,
                             std::span<const Transverse> q_tangent, double measure_tangent) const;
  // Cotangents of the inputs for a 4n x C cotangent of the array.
  Result<ChannelGradient> pullback(ConstMatrixView cotangent) const;

  Result<std::uint64_t> state_size() const;
  // The state length of a record of these many multipoles, positions and channels.
  static Result<std::uint64_t> state_size(std::uint64_t multipoles, std::uint64_t positions, std::uint64_t channels);
  Result<saved::Bytes> save_state() const;
  static Result<SphericalChannelsResidual> from_state(std::span<const std::uint8_t> state);
  bool operator==(const SphericalChannelsResidual&) const = default;
};

// The derivative record of cylindrical_channels; the coefficients do not
// depend on the polarization basis, so it keeps no helicity flag.
struct CylindricalChannelsResidual {
  basis::CwBasis basis;
  std::vector<Transverse> q;
  std::vector<std::uint8_t> polarizations;
  Wavenumbers ks{};
  double measure = 0.0;
  bool fixed_q = false;

  Result<Matrix> pushforward(std::span<const Position> positions, const Wavenumbers& ks_tangent,
                             std::span<const Transverse> q_tangent, double measure_tangent) const;
  Result<ChannelGradient> pullback(ConstMatrixView cotangent) const;

  Result<std::uint64_t> state_size() const;
  static Result<std::uint64_t> state_size(std::uint64_t multipoles, std::uint64_t positions, std::uint64_t channels);
  Result<saved::Bytes> save_state() const;
  static Result<CylindricalChannelsResidual> from_state(std::span<const std::uint8_t> state);
  bool operator==(const CylindricalChannelsResidual&) const = default;
};

// The channel array of a sphere array with unit-cell area `area`.
Result<std::pair<Matrix, SphericalChannelsResidual>> spherical_channels(basis::SwBasis basis, Wavenumbers ks,
                                                                        std::vector<Transverse> q,
                                                                        std::vector<std::uint8_t> polarizations,
                                                                        double area, bool helicity, bool fixed_q);

// The channel array of a cylinder chain with the given period.
Result<std::pair<Matrix, CylindricalChannelsResidual>> cylindrical_channels(basis::CwBasis basis, Wavenumbers ks,
                                                                            std::vector<Transverse> q,
                                                                            std::vector<std::uint8_t> polarizations,
                                                                            double period, bool helicity,
                                                                            bool fixed_q);

// The channel body of a saved state: ks, u64 C, C triples (q0, q1 as f64,
// polarization u8) and the measure.
struct ChannelBody {
  Wavenumbers ks{};
  std::vector<Transverse> q;
  std::vector<std::uint8_t> polarizations;
  double measure = 0.0;
};
void write_channel_state(saved::Bytes& buffer, const Wavenumbers& ks, std::span<const Transverse> q,
                         std::span<const std::uint8_t> polarizations, double measure);
// Reads the body that must be followed by exactly one (flags) byte; the values
// are not checked for finiteness.
Result<ChannelBody> read_channel_state(saved::Reader& reader);

}  // namespace quorix_core::channels
