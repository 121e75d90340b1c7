// The scratch of one sample point for WaveSet::wave: radial functions per mode
// group and degree, the solid harmonics of one position per polarization
// group, and the parts of the last spherical and cylindrical key. Fresh for
// every point; never shared between points or threads.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <vector>

#include "error.hpp"
#include "fields/wave_jet.hpp"
#include "fields/wave_set.hpp"
#include "numerics/complex.hpp"
#include "numerics/jet.hpp"
#include "numerics/memory.hpp"

namespace quorix_core::fields {

// A number with N tangents (x, y, z, k[, kz]): a plain complex for N = 0.
template <std::size_t N>
using Number = std::conditional_t<N == 0, Complex, numerics::jet::Jet<N>>;

template <std::size_t N>
class SampleCache {
 public:
  // Complex numbers per (l, m) of a harmonics slot: value and gradient, and
  // the nine second derivatives when derivatives are carried.
  static constexpr std::size_t harmonic_block = N == 0 ? 4 : 13;
  using Parts = std::conditional_t<N == 0, SphericalPartValues, SphericalParts>;

  struct SphericalKey {
    std::size_t position = 0;
    std::size_t group = 0;  // polarization group
    std::uint32_t l = 0;
    std::int32_t m = 0;
    bool operator==(const SphericalKey&) const = default;
  };
  struct CylindricalKey {
    std::size_t position = 0;
    std::size_t group = 0;
    std::int32_t m = 0;
    std::uint64_t kz_bits = 0;  // kz compared bit for bit
    bool operator==(const CylindricalKey&) const = default;
  };
  struct HarmonicsSlot {
    std::optional<std::size_t> position;
    std::vector<Complex> block;  // harmonic_block entries at (l^2 + l + m) * harmonic_block
  };

  // The scaled offset of a spherical mode group from its origin: x = d / u,
  // k' = k u, r2 = |x|^2, r = |x|.
  struct Geometry {
    std::array<double, 3> x{};
    Complex ks{};
    double r2 = 0.0;
    double r = 0.0;
    double u = 0.0;
  };

  // An empty cache sized from the plan, or OutOfMemory.
  static Result<SampleCache> create(const WaveSet& waves) {
    const std::size_t groups = 2 * waves.basis().positions().size();
    const std::size_t slots = groups * waves.radial_len();
    SampleCache cache;
    auto radial = numerics::memory::try_vector<Complex>(2 * slots);
    if (!radial) return std::move(radial).error();
    auto filled = numerics::memory::try_vector<std::uint8_t>(2 * slots + groups);
    if (!filled) return std::move(filled).error();
    auto geometry = numerics::memory::try_vector<Geometry>(groups);
    if (!geometry) return std::move(geometry).error();
    cache.radial = std::move(*radial);
    cache.radial_filled = std::move(*filled);
    cache.geometry = std::move(*geometry);
    cache.slots_ = slots;
    return cache;
  }

  // Empty again for another point; the storage is kept.
  void reset() noexcept {
    std::fill(radial_filled.begin(), radial_filled.end(), std::uint8_t{0});
    for (HarmonicsSlot& slot : harmonics) slot.position.reset();
    spherical_key.reset();
    cylindrical_key.reset();
  }

  // R_l of group g at radial[g * radial_len + l], its flag at radial_filled[same].
  // The factor T = ((l + 1)/k') R_l - r^2 R_{l+1} of the same degree, and
  // whether it is known.
  Complex& factor(std::size_t slot) noexcept { return radial[slots_ + slot]; }
  std::uint8_t& factor_filled(std::size_t slot) noexcept { return radial_filled[slots_ + slot]; }
  // Whether the geometry of group g is known.
  std::uint8_t& geometry_filled(std::size_t group) noexcept { return radial_filled[2 * slots_ + group]; }

  std::optional<SphericalKey> spherical_key;
  Parts spherical_parts{};
  std::optional<CylindricalKey> cylindrical_key;
  std::array<Number<N>, 3> cylindrical_m{};
  std::array<Number<N>, 3> cylindrical_n{};
  std::vector<Complex> radial;
  std::vector<std::uint8_t> radial_filled;
  std::array<HarmonicsSlot, 2> harmonics{};
  std::vector<Geometry> geometry;
  HarmonicJet harmonic;  // a harmonic outside the tables

 private:
  SampleCache() = default;

  std::size_t slots_ = 0;
};

}  // namespace quorix_core::fields
