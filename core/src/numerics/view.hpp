// The one strided view of borrowed matrix memory: element (i, j) is
// data[i * row_stride + j * col_stride], strides in elements, any sign,
// zero for a repeated row or column. It owns nothing and copies nothing; the
// owning matrix is numerics/memory.hpp's Matrix.
#pragma once

#include <cstddef>

#include "numerics/complex.hpp"

namespace quorix_core::numerics {

template <class T>
struct StridedView {
  T* data = nullptr;
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::ptrdiff_t row_stride = 1;
  std::ptrdiff_t col_stride = 0;

  T& operator()(std::size_t i, std::size_t j) const noexcept {
    return data[static_cast<std::ptrdiff_t>(i) * row_stride + static_cast<std::ptrdiff_t>(j) * col_stride];
  }
  std::size_t size() const noexcept { return rows * cols; }
  bool empty() const noexcept { return rows == 0 || cols == 0; }

  StridedView transposed() const noexcept { return {data, cols, rows, col_stride, row_stride}; }
  // The nr x nc block whose first element is (i, j).
  StridedView block(std::size_t i, std::size_t j, std::size_t nr, std::size_t nc) const noexcept {
    return {empty() ? data : &(*this)(i, j), nr, nc, row_stride, col_stride};
  }
  operator StridedView<const T>() const noexcept { return {data, rows, cols, row_stride, col_stride}; }

  // Column-major contiguous: (rows = 1 or rs = 1) and (cols = 1 or cs = rows).
  bool column_major() const noexcept {
    return (rows == 1 || row_stride == 1) && (cols == 1 || col_stride == static_cast<std::ptrdiff_t>(rows));
  }
  // Row-major contiguous: (cols = 1 or cs = 1) and (rows = 1 or rs = cols).
  bool row_major() const noexcept {
    return (cols == 1 || col_stride == 1) && (rows == 1 || row_stride == static_cast<std::ptrdiff_t>(cols));
  }
};

using MatrixView = StridedView<Complex>;
using ConstMatrixView = StridedView<const Complex>;

}  // namespace quorix_core::numerics

namespace quorix_core {
using numerics::ConstMatrixView;
using numerics::MatrixView;
using numerics::StridedView;
}  // namespace quorix_core
