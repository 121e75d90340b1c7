// S-matrices as four dense blocks and their one shape-and-finiteness check.
#pragma once

#include <array>
#include <cstdint>

#include "error.hpp"
#include "numerics/memory.hpp"

namespace quorix_core::smatrix {

using numerics::memory::Matrix;

// S[0][0], S[0][1], S[1][0], S[1][1], each column-major; the mode order is the caller's.
struct SMatrixBlocks {
  std::array<Matrix, 4> blocks;

  Matrix& operator[](std::size_t b) noexcept { return blocks[b]; }
  const Matrix& operator[](std::size_t b) const noexcept { return blocks[b]; }
};

inline constexpr const char* blocks_text = "S matrices require four finite, equally sized nonempty square blocks";

// The block size n: four n x n blocks with finite entries, n >= 1.
Result<std::uint64_t> dimension(const SMatrixBlocks& s);

// Four zero blocks of size n, or OutOfMemory.
Result<SMatrixBlocks> zero_blocks(std::uint64_t n);

}  // namespace quorix_core::smatrix
