// What the array, derivative and state code needs to know of the two channel
// kinds (internal to the channels folder).
#pragma once

#include <cstddef>
#include <cstdint>

#include "channels/arrays.hpp"
#include "channels/channel.hpp"

namespace quorix_core::channels::detail {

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
};

}  // namespace quorix_core::channels::detail
