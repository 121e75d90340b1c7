// Private copies of S-matrix blocks kept by derivative records, and the
// finiteness scan of borrowed blocks.
#pragma once

#include <cstdint>

#include "error.hpp"
#include "numerics/memory.hpp"
#include "numerics/view.hpp"

namespace quorix_core::smatrix {

using numerics::ConstMatrixView;
using numerics::memory::Matrix;

// A copy of a block in one of its two contiguous orientations. The stored
// matrix D is column-major; the logical block is D, or D^T when `transposed`.
class StoredBlock {
 public:
  // A row-contiguous source (row stride != 1, column stride 1) is stored as its
  // transpose, every other source column by column. OutOfMemory when the
  // buffer cannot be had.
  static Result<StoredBlock> copy_view(ConstMatrixView source);
  // Wraps a column-major matrix as the stored matrix.
  StoredBlock(Matrix data, bool transposed) : data_(std::move(data)), transposed_(transposed) {}

  // The logical block as a strided view over the stored data.
  ConstMatrixView view() const noexcept;

  const Matrix& data() const noexcept { return data_; }
  std::uint64_t rows() const noexcept { return data_.rows(); }
  std::uint64_t cols() const noexcept { return data_.cols(); }
  bool transposed() const noexcept { return transposed_; }

 private:
  Matrix data_;
  bool transposed_ = false;
};

// True when a real or imaginary part of an entry is NaN or infinite.
bool any_nonfinite(ConstMatrixView view);

}  // namespace quorix_core::smatrix
