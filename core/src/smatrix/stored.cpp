/*
 * Copies borrowed S-matrix blocks into owned column-major storage, choosing the orientation in
 * which the source's contiguous direction becomes the stored columns. It rebuilds the logical view
 * over that copy and scans views for non-finite entries.
 */
#include "smatrix/stored.hpp"

#include <algorithm>
#include <utility>

#include "numerics/finite.hpp"

namespace quorix_core::smatrix {

Result<StoredBlock> StoredBlock::copy_view(ConstMatrixView source) {
  // A source with column stride 1 but another row stride has contiguous rows, so storing its
  // transpose turns each row into one contiguous stored column.
  const bool transposed = source.row_stride != 1 && source.col_stride == 1;
  // Stored column j is source row j (transposed) or source column j.
  const ConstMatrixView stored = transposed ? source.transposed() : source;
  Result<Matrix> data = numerics::memory::uninitialized(stored.rows, stored.cols);
  if (!data) return std::move(data).error();
  for (std::size_t j = 0; j < stored.cols; ++j) {
    Complex* out = data->col(j);
    // Contiguous stored columns are copied in one run; other strides go entry by entry.
    if (stored.row_stride == 1) {
      std::copy_n(&stored(0, j), stored.rows, out);
    } else {
      for (std::size_t i = 0; i < stored.rows; ++i) out[i] = stored(i, j);
    }
  }
  return StoredBlock(std::move(*data), transposed);
}

ConstMatrixView StoredBlock::view() const noexcept {
  const auto rows = static_cast<std::ptrdiff_t>(data_.rows());
  // For a transposed copy the row and column counts swap. For example, stored data 3 x 2 gives a 2
  // x 3 view with row stride 3 and column stride 1.
  if (transposed_) return {data_.data(), data_.cols(), data_.rows(), rows, 1};
  return {data_.data(), data_.rows(), data_.cols(), 1, rows};
}

bool any_nonfinite(ConstMatrixView view) {
  if (view.empty()) return false;
  // Transposition does not change finiteness, so row-major views are scanned through their
  // transpose.
  if (view.row_major()) return !numerics::all_finite(view.transposed());
  return !numerics::all_finite(view);
}

}  // namespace quorix_core::smatrix
