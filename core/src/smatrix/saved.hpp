// Saved forms of stored blocks and the element lists of S-matrix records.
#pragma once

#include <cstdint>
#include <vector>

#include "error.hpp"
#include "numerics/complex.hpp"
#include "../saved.hpp"  // the byte codec; a plain "saved.hpp" here is smatrix/saved.hpp
#include "smatrix/stored.hpp"

namespace quorix_core::smatrix::saved {

// The flag byte, then the n^2 entries in storage order: 1 + 16 n^2 bytes.
void write_stored(std::vector<std::uint8_t>& buffer, const StoredBlock& block);
// One saved n x n block.
Result<StoredBlock> read_stored(quorix_core::saved::Reader& reader, std::uint64_t n);
// `count` bytes, each 0 or 1.
Result<std::vector<bool>> read_flags(quorix_core::saved::Reader& reader, std::uint64_t count);
// `count` complex numbers with finite parts.
Result<std::vector<Complex>> read_complex_values(quorix_core::saved::Reader& reader, std::uint64_t count);

}  // namespace quorix_core::smatrix::saved
