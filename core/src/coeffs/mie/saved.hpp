// Saved body of a MieResidual with n >= 1 interfaces: 184 + 1048 n bytes,
// little-endian, no tag or version (offsets in bytes):
//
//   offset        size      content
//        0           8      n (u64)
//        8         8 n      size parameters (f64)
//    8 + 8 n  48 (n + 1)    materials: epsilon, mu, kappa (six f64 each)
//  56 + 56 n     992 n      interfaces, core first (below)
//  56 + 1048 n      64      A^-1, 2 x 2 complex, column-major
// 120 + 1048 n      64      T, 2 x 2 complex, column-major
//
// An interface body is 992 bytes: its four arguments (64), the impedances
// (32), the four radial records of eight complex each in the order j, j~, h,
// h~, j', j~', h', h~' (512), M_i column-major (256) and S_i column-major (128).
//
// Values are taken as stored, without finiteness tests; only the count and the
// length are checked. The degree is not part of the body.
#pragma once

#include <cstdint>
#include <span>

#include "coeffs/mie/residual.hpp"
#include "../../saved.hpp"  // the byte codec; a plain "saved.hpp" here is this file

namespace quorix_core::coeffs::mie::saved {

using quorix_core::saved::Bytes;
using quorix_core::saved::Reader;

inline constexpr const char* invalid_text = "invalid Mie derivative state";

// Body bytes apart from the interfaces, and per interface (with its size
// parameter and its share of the materials).
inline constexpr std::uint64_t fixed_bytes = 184;
inline constexpr std::uint64_t interface_bytes = 1048;
inline constexpr std::uint64_t interface_body_bytes = 992;

// Invalid "invalid Mie derivative state".
Error invalid();

// 184 + 1048 n, or invalid() for n = 0 or on overflow.
Result<std::uint64_t> state_size(std::uint64_t n);

// Appends the body.
void write_state(const MieResidual& residual, Bytes& buffer);
// One body; bytes after it are left in the reader.
Result<MieResidual> read_state(Reader& reader);
// A buffer holding exactly the body.
Result<Bytes> save_state(const MieResidual& residual);
// The residual of a state that holds exactly one body.
Result<MieResidual> from_state(std::span<const std::uint8_t> state);

}  // namespace quorix_core::coeffs::mie::saved
