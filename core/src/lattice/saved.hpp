// The saved lattice record: a BlochLattice inside the saved state of the
// records that hold one. 474 bytes, little-endian, no tag, version or length
// prefix (the embedding record checks the length of the whole state):
//
//   offset  size  content
//        0     8  dim (u64), 1 to 3
//        8    72  lattice, 9 f64 row by row
//       80    72  reciprocal, 9 f64 row by row
//      152    24  kpar, 3 f64
//      176     8  measure (f64)
//      184     1  1 when direct_reduction is present, else 0
//      185   144  its transform, then its inverse_transpose (9 f64 each, row
//                 by row); 18 zeros when absent
//      329     1  1 when reciprocal_reduction is present, else 0
//      330   144  its transform and inverse_transpose, or 18 zeros
//
// Every f64 is the stored value bit for bit; the reader recomputes nothing.
// It checks the framing and that every real is finite (the framing error
// "invalid native derivative state"), that dim is 1 to 3, measure > 0 and each
// flag 0 or 1 (invalid()), and nothing else. The eighteen reals after a flag 0
// must be finite too and are dropped.
#pragma once

#include <cstdint>

#include "error.hpp"
#include "lattice/cell/bloch_lattice.hpp"
#include "../saved.hpp"  // the byte codec; a plain "saved.hpp" here is this file

namespace quorix_core::lattice::saved {

// Length of the record in bytes.
inline constexpr std::uint64_t record_bytes = 474;

// Invalid "invalid saved lattice geometry".
Error invalid();

}  // namespace quorix_core::lattice::saved
