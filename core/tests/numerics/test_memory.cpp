/*
 * Tests allocation of complex matrices and vectors: zeros and filled return either storage of
 * positive zeros or an OutOfMemory error naming the refused byte count. Storage is column-major,
 * and empty shapes keep their dimensions. ConstMatrixView carries a pointer, sizes and signed row
 * and column strides; all_finite must reach every element through any such layout.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "numerics/memory.hpp"

namespace quorix_core::numerics::memory {
namespace {

// 18446744073709551615 is 2^64 - 1, the largest uint64; byte counts beyond it are reported with
// this text rather than a wrapped count.
constexpr const char* overflow_text = "cannot allocate more than 18446744073709551615 bytes";

TEST(Memory, RefusedSizesReportTheirByteCounts) {
  const struct {
    std::uint64_t rows, cols;
    const char* text;
  } cases[] = {
      {1, std::uint64_t{1} << 59, "cannot allocate 9223372036854775808 bytes"},
      {1, std::uint64_t{1} << 60, overflow_text},
      {std::uint64_t{1} << 32, std::uint64_t{1} << 32, overflow_text},
      {UINT64_MAX, 2, overflow_text},
  };
  // 2^59 elements give 2^63 bytes, 16 per element, still countable; 2^60 elements would need 2^64
  // bytes, one past the maximum; 2^32 times 2^32 already overflows the element count.
  for (const auto& c : cases) {
    auto m = zeros(c.rows, c.cols);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().kind(), ErrorKind::OutOfMemory);
    EXPECT_EQ(m.error().text(), c.text);
  }
  auto v = filled(std::uint64_t{1} << 60);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().text(), overflow_text);
}

TEST(Memory, EmptyMatricesKeepTheirDimensions) {
  // A zero row or column count is a valid allocation, not an error.
  for (auto [r, c] : {std::pair<std::uint64_t, std::uint64_t>{0, 5}, {5, 0}, {0, 0}}) {
    auto m = zeros(r, c);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->rows(), r);
    EXPECT_EQ(m->cols(), c);
    EXPECT_TRUE(m->empty());
  }
  auto v = filled(0);
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE(v->empty());
}

TEST(Memory, FreshElementsArePositiveZero) {
  auto m = zeros(7, 3);
  ASSERT_TRUE(m.ok());
  for (std::size_t j = 0; j < 3; ++j)
    for (std::size_t i = 0; i < 7; ++i) {
      EXPECT_EQ((*m)(i, j).re, 0.0);
      // The value test alone would accept -0.0; signbit rejects it.
      EXPECT_FALSE(std::signbit((*m)(i, j).re));
      EXPECT_FALSE(std::signbit((*m)(i, j).im));
    }
  auto v = filled(11);
  ASSERT_TRUE(v.ok());
  for (const Complex& z : *v) EXPECT_TRUE(z.re == 0.0 && !std::signbit(z.re) && z.im == 0.0 && !std::signbit(z.im));
}

TEST(Memory, ColumnMajorLayoutAndClone) {
  auto m = zeros(2, 3);
  ASSERT_TRUE(m.ok());
  (*m)(1, 2) = Complex{4.0, -1.0};
  // Column-major index is i + j * rows: (1, 2) in a 2-row matrix is 1 + 2 * 2 = 5.
  EXPECT_EQ(m->data()[1 + 2 * 2], (Complex{4.0, -1.0}));
  auto copy = m->try_clone();
  ASSERT_TRUE(copy.ok());
  EXPECT_EQ((*copy)(1, 2), (Complex{4.0, -1.0}));
  // The clone has storage of its own, so writes to one do not reach the other.
  EXPECT_NE(copy->data(), m->data());
}

TEST(Memory, MatrixViewIsColumnMajorWithAUsableLeadingDimension) {
  auto m = zeros(3, 2);
  ASSERT_TRUE(m.ok());
  (*m)(2, 1) = Complex{5.0, 6.0};
  const ConstMatrixView v = *m;
  EXPECT_EQ(v.data, m->data());
  EXPECT_EQ(v(2, 1), (Complex{5.0, 6.0}));
  EXPECT_TRUE(v.column_major());
  EXPECT_EQ(v.transposed()(1, 2), (Complex{5.0, 6.0}));
  // The block starts at (1, 1) with 2 rows and 1 column, so the matrix's (2, 1) is the block's (1,
  // 0).
  EXPECT_EQ(v.block(1, 1, 2, 1)(1, 0), (Complex{5.0, 6.0}));
  auto empty = zeros(0, 4);
  ASSERT_TRUE(empty.ok());
  // BLAS requires a leading dimension of at least max(1, rows), so a 0-row matrix reports 1 rather
  // than 0.
  EXPECT_EQ(view(*empty).col_stride, 1);  // a leading dimension BLAS accepts
}

// Every view form of all_finite on every layout: contiguous, padded columns,
// transposed, negative and zero strides.
TEST(Finite, ViewsOfEveryLayoutFindEveryNonFinitePart) {
  std::vector<Complex> buffer(40);
  // Real parts are indices and imaginary parts are -1e308, near the edge of range but finite, so
  // only a real NaN may fail the check.
  for (std::size_t k = 0; k < buffer.size(); ++k) buffer[k] = Complex(double(k), -1e308);
  const struct {
    const char* name;
    std::ptrdiff_t offset;
    std::size_t rows, cols;
    std::ptrdiff_t row_stride, col_stride;
  } layouts[] = {
      {"column-major", 0, 4, 5, 1, 4},   {"padded columns", 0, 3, 5, 1, 8}, {"row-major", 0, 4, 5, 5, 1},
      {"negative strides", 39, 4, 5, -1, -8}, {"repeated column", 2, 6, 7, 1, 0}, {"empty", 0, 0, 3, 1, 0},
  };
  for (const auto& c : layouts) {
    SCOPED_TRACE(c.name);
    // With offset 39 and strides -1 and -8, element (3, 4) lands at 39 - 3 - 32 = 4; a column
    // stride of 0 makes every column alias the same 6 elements starting at index 2.
    const ConstMatrixView v{buffer.data() + c.offset, c.rows, c.cols, c.row_stride, c.col_stride};
    EXPECT_TRUE(all_finite(v));
    for (std::size_t i = 0; i < c.rows; ++i)
      for (std::size_t j = 0; j < c.cols; ++j) {
        std::vector<Complex> broken = buffer;
        // Same address rule as the view, so each poisoned element is the one the view sees at (i,
        // j); with stride 0 several (i, j) hit the same element.
        const std::ptrdiff_t at = c.offset + std::ptrdiff_t(i) * c.row_stride + std::ptrdiff_t(j) * c.col_stride;
        broken[std::size_t(at)].re = std::numeric_limits<double>::quiet_NaN();
        EXPECT_FALSE(all_finite(ConstMatrixView{broken.data() + c.offset, c.rows, c.cols, c.row_stride, c.col_stride}))
            << i << ", " << j;
      }
  }
  EXPECT_TRUE(is_finite(1e308) && !is_finite(-std::numeric_limits<double>::infinity()));
  // A complex is finite only if both its parts are.
  EXPECT_FALSE(is_finite(Complex{0.0, std::numeric_limits<double>::quiet_NaN()}));
}

}  // namespace
}  // namespace quorix_core::numerics::memory
