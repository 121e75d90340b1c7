/*
 * Checks that an S-matrix's four blocks share one nonempty square size with finite entries, and
 * builds four zero blocks of a given size.
 */
#include "smatrix/blocks.hpp"

#include <span>
#include <utility>

#include "numerics/finite.hpp"

namespace quorix_core::smatrix {

Result<std::uint64_t> dimension(const SMatrixBlocks& s) {
  const std::size_t n = s[0].rows();
  // Block 0 sets n; the loop then checks that block as well, so a non-square first block fails
  // there.
  if (n == 0) return Error::invalid(blocks_text);
  for (const Matrix& block : s.blocks) {
    if (block.rows() != n || block.cols() != n) return Error::invalid(blocks_text);
    if (!numerics::all_finite(std::span<const Complex>(block.data(), block.size()))) {
      return Error::invalid(blocks_text);
    }
  }
  return std::uint64_t{n};
}

Result<SMatrixBlocks> zero_blocks(std::uint64_t n) {
  SMatrixBlocks s;
  for (Matrix& block : s.blocks) {
    Result<Matrix> z = numerics::memory::zeros(n, n);
    // An allocation failure returns at once, and any blocks already made are dropped with s.
    if (!z) return std::move(z).error();
    block = std::move(*z);
  }
  return s;
}

}  // namespace quorix_core::smatrix
