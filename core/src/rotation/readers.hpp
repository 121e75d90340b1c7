// Element readers of the saved rotation record. Each reads count elements one
// after the other; the list grows as elements arrive and never reserves room
// for the stated count, so a count larger than the bytes left fails at the
// first short read. Every failure is saved::invalid().
#pragma once

#include <cstdint>
#include <vector>

#include "error.hpp"
#include "saved.hpp"

namespace quorix_core::rotation {

// An entry of the rotation matrix that can be nonzero: destination index
// (row) and source index (column).
struct IndexPair {
  std::uint64_t row = 0;
  std::uint64_t column = 0;

  bool operator==(const IndexPair&) const = default;
};

// count signed 32-bit orders, each with |m| <= 128.
Result<std::vector<std::int32_t>> read_orders(saved::Reader& reader, std::uint64_t count);
// count signed 32-bit integers, any value.
Result<std::vector<std::int32_t>> read_i32s(saved::Reader& reader, std::uint64_t count);
// count pairs (row u64, column u64), each with row < rows and column < columns.
Result<std::vector<IndexPair>> read_index_pairs(saved::Reader& reader, std::uint64_t count, std::uint64_t rows,
                                                std::uint64_t columns);

// 2l + 1 for a saved table degree 1 <= l <= 128, else saved::invalid().
Result<std::uint64_t> table_dimension(std::int32_t l);

}  // namespace quorix_core::rotation
