#include <gtest/gtest.h>

#include <cmath>

#include "numerics/memory.hpp"

namespace quorix_core::numerics::memory {
namespace {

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
  EXPECT_EQ(m->data()[1 + 2 * 2], (Complex{4.0, -1.0}));
  auto copy = m->try_clone();
  ASSERT_TRUE(copy.ok());
  EXPECT_EQ((*copy)(1, 2), (Complex{4.0, -1.0}));
  EXPECT_NE(copy->data(), m->data());
}

}  // namespace
}  // namespace quorix_core::numerics::memory
