// One coefficient of the rotation of cylindrical modes about the z axis: the
// mode (kz, mu, pol) rotated by phi picks up exp(-i mu phi) and couples only
// to the identical mode (qz, m, qol).
#pragma once

#include <cstdint>

#include "error.hpp"
#include "numerics/complex.hpp"

namespace quorix_core::rotation {

inline constexpr const char* polarization_text = "polarization must be 0 or 1";
inline constexpr const char* cylindrical_labels_text = "finite axial/angle arguments and |orders| <= 128 required";

// exp(-i mu phi) when (kz, mu, pol) == (qz, m, qol) exactly, else 0. Invalid
// polarization_text unless pol and qol are 0 or 1 (tested first), then
// cylindrical_labels_text unless kz, qz, phi are finite and |mu|, |m| <= 128.
Result<Complex> cw_rotate(std::int64_t mu, std::int64_t pol, std::int64_t m, std::int64_t qol, double kz, double qz,
                          double phi);

}  // namespace quorix_core::rotation
