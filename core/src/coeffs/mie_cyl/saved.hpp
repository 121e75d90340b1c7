// Saved body of a MieCylResidual with n >= 1 interfaces: 112 + 1304 n bytes,
// little-endian, no tag or version (offsets in bytes):
//
//   offset             size     content
//        0                8     n (u64)
//        8                8     m + 128 (u64, 0 .. 256)
//       16               16     kz, k0 (f64)
//       32              8 n     radii (f64)
//   32 + 8 n     48 (n + 1)     materials: epsilon, mu, kappa (six f64 each)
//   80 + 56 n          1152     interface 0: core inner side (208), outer side
//                               (304), M_out^-1 (256), T_0 (256), C_0 (128)
//                 1248 each     interfaces i >= 1: inner side (304), outer side
//                               (304), M_out^-1, T_i, C_i
//   1304 n - 16          64     A^-1, 2 x 2 complex, column-major
//   1304 n + 48          64     T
//
// The sides are laid out in side.hpp. Values are taken as stored, without
// finiteness tests; only the count, the order and the length are checked.
#pragma once

#include <cstdint>

#include "../../saved.hpp"  // the byte codec; a plain "saved.hpp" here is this file
#include "coeffs/mie_cyl/residual.hpp"

namespace quorix_core::coeffs::mie_cyl::saved {

inline constexpr const char* invalid_text = "invalid cylindrical Mie derivative state";

// Body bytes apart from the interfaces, and per interface (with its radius
// and its share of the materials).
inline constexpr std::uint64_t fixed_bytes = 112;
inline constexpr std::uint64_t interface_bytes = 1304;
// The stored order is m + 128, at most this.
inline constexpr std::uint64_t max_stored_order = 256;

// Invalid "invalid cylindrical Mie derivative state".
Error invalid();

// 112 + 1304 n, or invalid() for n = 0 or on overflow.
Result<std::uint64_t> state_size(std::uint64_t n);

}  // namespace quorix_core::coeffs::mie_cyl::saved
