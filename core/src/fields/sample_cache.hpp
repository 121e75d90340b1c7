// The scratch of one sample point for WaveSet::wave: radial functions per mode
// group and degree, the solid harmonics of one position per polarization
// group, and the parts of the last spherical and cylindrical key. Fresh for
// every point; never shared between points or threads.
#pragma once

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

  // An empty cache sized from the plan, or OutOfMemory.
  static Result<SampleCache> create(const WaveSet& waves) {
    const std::size_t slots = 2 * waves.basis().positions().size() * waves.radial_len();
    SampleCache cache;
    auto radial = numerics::memory::try_vector<Complex>(slots);
    if (!radial) return std::move(radial).error();
    auto filled = numerics::memory::try_vector<std::uint8_t>(slots);
    if (!filled) return std::move(filled).error();
    cache.radial = std::move(*radial);
    cache.radial_filled = std::move(*filled);
    return cache;
  }

  std::optional<SphericalKey> spherical_key;
  Parts spherical_parts{};
  std::optional<CylindricalKey> cylindrical_key;
  std::array<Number<N>, 3> cylindrical_m{};
  std::array<Number<N>, 3> cylindrical_n{};
  std::vector<Complex> radial;
  std::vector<std::uint8_t> radial_filled;
  std::array<HarmonicsSlot, 2> harmonics{};

 private:
  SampleCache() = default;
};

}  // namespace quorix_core::fields
