// Saved state of a CylinderResidual with n_kz axial wavenumbers, l blocks and
// n layers: 24 + l (121 + 1304 n) bytes, little-endian (offsets in bytes):
//
//   offset                     size           content
//        0                        8           n_kz (u64)
//        8                        8           n, the layers (u64)
//       16                        8           l = n_kz (2 mmax + 1) (u64)
//   24 + b (121 + 1304 n)         8           block b: kz index (u64)
//   32 + b (121 + 1304 n)         1           block b: mirrored flag, 0 or 1
//   33 + b (121 + 1304 n)   112 + 1304 n      block b: body of its record
//
// A mirrored block writes the body of the record it shares; after a restore
// every block owns its record and keeps its flag.
#pragma once

#include <cstdint>

#include "tmatrix/cylinder/residual.hpp"

namespace quorix_core::tmatrix::cylinder::saved {

inline constexpr std::uint64_t header_bytes = 24;
// Block bytes apart from the record's interfaces: index, flag, the body's fixed part.
inline constexpr std::uint64_t block_fixed_bytes = 121;

}  // namespace quorix_core::tmatrix::cylinder::saved
