// What the array, derivative and state code needs to know of the two channel
// kinds (internal to the channels folder).
#pragma once

#include <cstddef>
#include <cstdint>

#include "channels/arrays.hpp"
#include "channels/channel.hpp"
#include "channels/factor_cache.hpp"

namespace quorix_core::channels::detail {

// Checks 1 to 5 of validate_channels (no parity rule), for the cylindrical state reader.
Status validate_cylinder_data(const Wavenumbers& ks, std::span<const Transverse> q,
                              std::span<const std::uint8_t> polarizations, double measure);

struct SphereKind {
  using Residual = SphericalChannelsResidual;
  using Mode = sw::Mode;
  template <class T>
  using Channel = SphericalChannel<T>;
  using JetType = SphereJet;
  static constexpr std::size_t measure_slot = 6;
  static constexpr const char* cotangent_text = sphere_cotangent_text;
  static constexpr const char* nonfinite_text = sphere_nonfinite_text;
  // The q slots of component 0 and 1 (none is width).
  static constexpr std::size_t q_slot[2] = {4, 5};
  static bool helicity(const Residual& r) { return r.helicity; }
  template <class T>
  static Coupling<T> entry(const Channel<T>& c, const Mode& mode, std::uint8_t p, const double* r, bool helicity) {
    return c.entry(mode, p, r, helicity);
  }
  template <class T, class Factors>
  static Coupling<T> entry(const Channel<T>& c, const Mode& mode, std::uint8_t p, const double* r, bool helicity,
                           const Factors& factors) {
    return c.entry(mode, p, r, helicity, factors);
  }
  // Highest degree of a basis (the size of its factor caches).
  static std::int32_t lmax(const basis::SwBasis& b) {
    std::uint32_t l = 1;
    for (const Mode& mode : b.modes) l = mode.l > l ? mode.l : l;
    return std::int32_t(l);
  }
};

struct CylinderKind {
  using Residual = CylindricalChannelsResidual;
  using Mode = cw::Mode;
  template <class T>
  using Channel = CylindricalChannel<T>;
  using JetType = CylinderJet;
  static constexpr std::size_t measure_slot = 5;
  static constexpr const char* cotangent_text = cylinder_cotangent_text;
  static constexpr const char* nonfinite_text = cylinder_nonfinite_text;
  static constexpr std::size_t q_slot[2] = {6, 4};
  static bool helicity(const Residual&) { return false; }
  template <class T>
  static Coupling<T> entry(const Channel<T>& c, const Mode& mode, std::uint8_t p, const double* r, bool) {
    return c.entry(mode, p, r);
  }
  template <class T, class Factors>
  static Coupling<T> entry(const Channel<T>& c, const Mode& mode, std::uint8_t p, const double* r, bool,
                           const Factors&) {
    return c.entry(mode, p, r);
  }
  // Cylinders need no Legendre factors.
  static std::int32_t lmax(const basis::CwBasis&) { return 0; }
};

}  // namespace quorix_core::channels::detail
