// Lent matrices, the strided column-major copy, rows, texts and the broadcast
// shape rules of the binding layer: the parts of it that need no Python.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "../../../python/src/shapes.hpp"
#include "../../../python/src/views.hpp"
#include "threads/support.hpp"

namespace {

using quorix_core::Complex;
using quorix_core::ErrorKind;
using quorix_native::convert::ArrayView;
using quorix_core::ConstMatrixView;
using quorix_native::convert::LentMatrix;
using quorix_core::StridedView;
using Layout = LentMatrix::Layout;
namespace broadcast = quorix_native::broadcast;
namespace convert = quorix_native::convert;

// A buffer whose element k is (k, -k).
std::vector<Complex> numbered(std::size_t n) {
  // Every element is distinct, so a copy that misplaces one is caught.
  std::vector<Complex> values(n);
  for (std::size_t k = 0; k < n; ++k) values[k] = Complex(double(k), -double(k));
  return values;
}

// The logical matrix of a view, element by element through its strides.
void expect_same_matrix(const ConstMatrixView& expected, const ConstMatrixView& actual) {
  // Compares through each view's own strides, so views with different storage order count as the
  // same matrix; an ASSERT failure returns only from this helper.
  ASSERT_EQ(expected.rows, actual.rows);
  ASSERT_EQ(expected.cols, actual.cols);
  for (std::size_t i = 0; i < expected.rows; ++i)
    for (std::size_t j = 0; j < expected.cols; ++j) ASSERT_EQ(expected(i, j), actual(i, j)) << i << ", " << j;
}

// offset is where the view starts in the 64-element buffer; both strides count elements.
struct LendCase {
  const char* name;
  std::size_t rows, cols;
  std::ptrdiff_t offset, row_stride, col_stride;
  Layout layout;
};

TEST(ConvertLentMatrix, LayoutFollowsStridesAndViewIsTheSameLogicalMatrix) {
  const std::vector<Complex> buffer = numbered(64);
  // Here row stride 1 with column stride 3 over 3 rows is borrowed column-major and row stride 4
  // with column stride 1 over 4 columns is borrowed row-major; gaps (column stride 2, or 5 over 3
  // rows) and negative strides give an owned column-major copy. A stride on a length-1 axis does
  // not decide the layout, and neither do the strides of an empty matrix.
  const LendCase cases[] = {
      {"Fortran 3x4", 3, 4, 0, 1, 3, Layout::BorrowedColumnMajor},
      {"C 3x4", 3, 4, 0, 4, 1, Layout::BorrowedRowMajor},
      {"every second column of C 3x4", 3, 2, 0, 4, 2, Layout::OwnedColumnMajor},
      {"negative row stride", 3, 4, 8, -4, 1, Layout::OwnedColumnMajor},
      {"negative column stride", 3, 4, 9, 1, -3, Layout::OwnedColumnMajor},
      {"1x1 with odd strides", 1, 1, 5, 7, 9, Layout::BorrowedColumnMajor},
      {"1xn with column stride 1", 1, 5, 0, 99, 1, Layout::BorrowedColumnMajor},
      {"nx1 with row stride 1", 5, 1, 0, 1, 99, Layout::BorrowedColumnMajor},
      {"nx1 with row stride 2", 5, 1, 0, 2, 1, Layout::OwnedColumnMajor},
      {"1xn with column stride 2", 1, 5, 0, 1, 2, Layout::OwnedColumnMajor},
      {"0x4", 0, 4, 0, 4, 1, Layout::BorrowedColumnMajor},
      {"3x0 strided", 3, 0, 0, 7, 5, Layout::BorrowedColumnMajor},
      {"transposed with padding", 3, 4, 0, 1, 5, Layout::OwnedColumnMajor},
  };
  for (const LendCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Offset 8 with row stride -4, and offset 9 with column stride -3, make the negative-stride
    // views reach back exactly to element 0.
    const ConstMatrixView view{buffer.data() + c.offset, c.rows, c.cols, c.row_stride, c.col_stride};
    auto lent = LentMatrix::lend(view);
    ASSERT_TRUE(lent.ok());
    EXPECT_EQ(lent->layout(), c.layout);
    EXPECT_EQ(lent->rows(), c.rows);
    EXPECT_EQ(lent->cols(), c.cols);
    EXPECT_EQ(lent->len(), c.rows * c.cols);
    // Only borrowed layouts hand out the caller's pointer; an owned copy has storage of its own.
    if (c.layout != Layout::OwnedColumnMajor) {
      EXPECT_EQ(lent->data(), view.data);
    }
    expect_same_matrix(view, lent->view());
    // The copy stays where it is when the lent matrix moves (the core gets it by value).
    LentMatrix moved = std::move(*lent);
    expect_same_matrix(view, moved.view());
  }
}

// A 200 x 400 C-ordered matrix: 80,000 elements, 13 chunks of 32 columns.
TEST(ConvertMatrixFromView, StridedCopyIsBitwiseEqualOnOneAndFourThreads) {
  const std::size_t rows = 200, cols = 400;
  std::vector<Complex> buffer(rows * cols);
  // sin(k) and 1/(1 + k) give values that differ from index to index, so a misplaced element
  // changes the bytes.
  for (std::size_t k = 0; k < buffer.size(); ++k) buffer[k] = Complex(std::sin(double(k)), 1.0 / (1.0 + double(k)));
  const ConstMatrixView view{buffer.data(), rows, cols, std::ptrdiff_t(cols), 1};

  // Runs the copy under a ScopedRequest for the given thread count and moves the result out before
  // the request ends.
  auto copy_with = [&](std::size_t threads) {
    quorix_core::testing::ScopedRequest request(threads);
    auto copy = convert::matrix_from_view(view);
    EXPECT_TRUE(copy.ok());
    return std::move(*copy);
  };
  const auto one = copy_with(1);
  const auto four = copy_with(4);
  ASSERT_EQ(one.rows(), rows);
  ASSERT_EQ(one.cols(), cols);
  ASSERT_EQ(one.size(), rows * cols);
  // Byte comparison, not value comparison: the four-thread copy must equal the one-thread copy
  // exactly, and the one-thread copy is then checked against the view.
  ASSERT_EQ(0, std::memcmp(one.data(), four.data(), rows * cols * sizeof(Complex)));
  expect_same_matrix(view, one.view());
}

TEST(ConvertPooledCopies, EqualTheCopiesOneByOneOnAnyThreadsAndLayout) {
  // Mixed element types, lengths (long, short, one, none) and strides
  // (reversed, every second); copies of a long and a short array go together
  // only when one is long.
  const std::size_t long_n = convert::parallel_copy_elements + 3 * convert::copy_chunk_elements + 17;
  const std::vector<Complex> complex_source = numbered(2 * long_n);
  // 33 elements more than pooled_touch_bytes holds as Complex values.
  const std::vector<Complex> large_complex =
      numbered(quorix_core::numerics::parallel::pooled_touch_bytes / sizeof(Complex) + 33);
  std::vector<double> real_source(long_n);
  for (std::size_t k = 0; k < long_n; ++k) real_source[k] = std::ldexp(double(k), -7);
  // every_second reads indices 0, 2, up to 2(long_n - 1), all inside the 2 long_n source; reversed
  // starts at the last element and walks back.
  const ArrayView<Complex> every_second{complex_source.data(), {long_n}, {2}};
  const ArrayView<double> reversed{real_source.data() + long_n - 1, {long_n}, {-1}};
  const ArrayView<double> short_one{real_source.data(), {5}, {1}};
  const ArrayView<Complex> single{complex_source.data() + 3, {1}, {1}};
  const ArrayView<Complex> none{nullptr, {0}, {1}};
  // The expected results come from one-array copies, so the pooled copy is checked against the
  // sequential path.
  const auto want_complex = convert::c_order_copy(every_second);
  const auto want_reversed = convert::c_order_copy(reversed);
  ASSERT_TRUE(want_complex.ok() && want_reversed.ok());
  for (const std::size_t threads : {1, 4}) {
    quorix_core::testing::ScopedRequest request(threads);
    // The result is a tuple with one flat C-order vector per argument, in argument order and of
    // that argument's element type.
    auto together = convert::pooled_flat_copies(reversed, every_second, short_one);
    ASSERT_TRUE(together.ok());
    EXPECT_EQ(std::get<0>(*together), *want_reversed);
    EXPECT_EQ(std::get<1>(*together), *want_complex);
    EXPECT_EQ(std::get<2>(*together), (std::vector<double>(real_source.begin(), real_source.begin() + 5)));
    // Contiguous views, copied in one pass each once one fills a huge-page
    // backed buffer, in chunks below.
    const ArrayView<double> forward{real_source.data(), {long_n}, {1}};
    // skip = 1 leaves large_complex.size() - 1 elements; the second skip leaves 2 long_n - 1; both
    // are compared against the plain slices.
    for (const std::size_t skip : {std::size_t{1}, large_complex.size() - 2 * long_n + 1}) {
      const ArrayView<Complex> most{large_complex.data() + skip, {large_complex.size() - skip}, {1}};
      auto direct = convert::pooled_flat_copies(short_one, forward, most);
      ASSERT_TRUE(direct.ok());
      EXPECT_EQ(std::get<0>(*direct), (std::vector<double>(real_source.begin(), real_source.begin() + 5)));
      EXPECT_EQ(std::get<1>(*direct), real_source);
      EXPECT_EQ(std::get<2>(*direct), (std::vector<Complex>(large_complex.begin() + skip, large_complex.end())));
    }
    // No long argument here: two short views and an empty one with a null pointer.
    auto small = convert::pooled_flat_copies(short_one, single, none);
    ASSERT_TRUE(small.ok());
    EXPECT_EQ(std::get<0>(*small).size(), 5u);
    EXPECT_EQ(std::get<1>(*small), std::vector<Complex>{complex_source[3]});
    EXPECT_TRUE(std::get<2>(*small).empty());
  }
}

TEST(ConvertMatrixFromView, SmallAndSpecialLayouts) {
  const std::vector<Complex> buffer = numbered(64);
  struct Case {
    const char* name;
    ConstMatrixView view;
  };
  // Negative strides from element 63 reach 63 - 24 - 5 = 34 at (4, 5); a zero column stride makes
  // every column the same seven elements.
  const Case cases[] = {
      {"column-major block", {buffer.data(), 4, 5, 1, 4}},
      {"row-major", {buffer.data(), 4, 5, 5, 1}},
      {"negative strides", {buffer.data() + 63, 5, 6, -6, -1}},
      {"zero column stride (a repeated column)", {buffer.data(), 7, 40, 1, 0}},
      {"more than 32 rows in tiles", {buffer.data(), 33, 2, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto copy = convert::matrix_from_view(c.view);
    ASSERT_TRUE(copy.ok());
    expect_same_matrix(c.view, copy->view());
  }
  // A 0 x 5 view keeps its five columns though its pointer is null.
  auto empty = convert::matrix_from_view(ConstMatrixView{nullptr, 0, 5, 5, 1});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->rows(), 0u);
  EXPECT_EQ(empty->cols(), 5u);
  EXPECT_TRUE(empty->empty());
}

TEST(ConvertMatrixFromView, AnImpossibleCopyIsOutOfMemory) {
  const Complex one(1.0, 0.0);
  // A broadcast view (zero strides) of 2^30 x 2^29 elements, 2^63 bytes.
  auto huge = convert::matrix_from_view(ConstMatrixView{&one, std::size_t(1) << 30, std::size_t(1) << 29, 0, 0});
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().kind(), ErrorKind::OutOfMemory);
  EXPECT_EQ(huge.error().message(), "cannot allocate 9223372036854775808 bytes");
  // 2^40 x 2^40 = 2^80 entries: the byte count overflows, and the message gives the largest
  // size_t, 2^64 - 1, as the limit.
  auto overflow = convert::matrix_from_view(ConstMatrixView{&one, std::size_t(1) << 40, std::size_t(1) << 40, 0, 0});
  ASSERT_FALSE(overflow.ok());
  EXPECT_EQ(overflow.error().message(), "cannot allocate more than 18446744073709551615 bytes");
}

TEST(ConvertRows, ReadsThroughStridesAndChecksTheWidth) {
  const std::vector<double> buffer = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  // 4 x 3 in Fortran order: element (i, c) = buffer[i + 4 c].
  auto rows = convert::read_rows<double, 3>(StridedView<const double>{buffer.data(), 4, 3, 1, 4}, "positions");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 4u);
  EXPECT_EQ((*rows)[1], (std::array<double, 3>{1, 5, 9}));
  auto none = convert::read_rows<double, 3>(StridedView<const double>{buffer.data(), 0, 3, 3, 1}, "positions");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  // Width 2 for N = 3 is refused, and the message names the argument passed in.
  auto wrong = convert::read_rows<double, 3>(StridedView<const double>{buffer.data(), 4, 2, 2, 1}, "positions");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().text(), "positions must have shape (N, 3)");
  auto pairs = convert::read_rows<double, 2>(StridedView<const double>{buffer.data(), 4, 3, 3, 1}, "kpars");
  EXPECT_EQ(pairs.error().text(), "kpars must have shape (N, 2)");
}

TEST(ConvertTexts, ShapesAsTupleAndAsListAndLayoutErrors) {
  using S = std::vector<std::uint64_t>;
  // Cotangent shapes print as tuples, with a trailing comma for one axis; tangent shapes print as
  // lists.
  EXPECT_EQ(convert::cotangent_message(S{}), "cotangent must be finite with shape ()");
  EXPECT_EQ(convert::cotangent_message(S{3}), "cotangent must be finite with shape (3,)");
  EXPECT_EQ(convert::cotangent_message(S{3, 4}), "cotangent must be finite with shape (3, 4)");
  EXPECT_EQ(convert::tangent_message(S{}), "tangent must be finite with shape []");
  EXPECT_EQ(convert::tangent_message(S{5}), "tangent must be finite with shape [5]");
  EXPECT_EQ(convert::tangent_message(S{3, 4, 1}), "tangent must be finite with shape [3, 4, 1]");
  // Each ShapeError kind has its own text, prefixed with ShapeError/ and the kind name.
  EXPECT_EQ(convert::layout_error_text(convert::ShapeError::IncompatibleShape),
            "ShapeError/IncompatibleShape: incompatible shapes");
  EXPECT_EQ(convert::layout_error_text(convert::ShapeError::IncompatibleLayout),
            "ShapeError/IncompatibleLayout: incompatible memory layout");
  EXPECT_EQ(convert::layout_error_text(convert::ShapeError::RangeLimited),
            "ShapeError/RangeLimited: the shape does not fit in type limits");
  EXPECT_EQ(convert::layout_error_text(convert::ShapeError::OutOfBounds),
            "ShapeError/OutOfBounds: out of bounds indexing");
  EXPECT_EQ(convert::layout_error_text(convert::ShapeError::Unsupported),
            "ShapeError/Unsupported: unsupported operation");
  EXPECT_EQ(convert::layout_error_text(convert::ShapeError::Overflow), "ShapeError/Overflow: arithmetic overflow");
}

TEST(ConvertFinite, BlocksAndTailsFindEveryNonFinitePart) {
  const double bad[] = {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                        std::numeric_limits<double>::quiet_NaN()};
  // Lengths below, at and above 64 and longer ones split differently into whole blocks and a tail;
  // each non-finite value is planted at the start, the middle and the end.
  for (std::size_t n : {1u, 63u, 64u, 65u, 200u, 257u, 520u}) {
    // -0.0 and 1e308 are finite extremes that must not be flagged.
    std::vector<Complex> values(n, Complex(-0.0, 1e308));
    EXPECT_TRUE(convert::all_finite(std::span<const Complex>(values)));
    for (double b : bad) {
      for (std::size_t at : {std::size_t(0), n / 2, n - 1}) {
        std::vector<Complex> broken = values;
        // Only the imaginary part is broken, so both parts must be checked.
        broken[at].im = b;
        EXPECT_FALSE(convert::all_finite(std::span<const Complex>(broken))) << n << " " << at;
      }
    }
  }
}

TEST(ConvertArrayView, CopiesAndFinitenessInCOrderOnEveryLayout) {
  const std::vector<double> source = {1, 2, 3, 4, 5, 6};
  const ArrayView<double> c_order{source.data(), {2, 3}, {3, 1}};
  // Element (i, j) is source[i + 3j], which is not C-contiguous.
  const ArrayView<double> transposed{source.data(), {3, 2}, {1, 3}};
  // The stride of 99 lies on a length-1 axis, so the view still counts as C-contiguous.
  const ArrayView<double> unit_axis{source.data(), {1, 6}, {99, 1}};
  EXPECT_TRUE(c_order.c_contiguous());
  EXPECT_FALSE(transposed.c_contiguous());
  EXPECT_TRUE(unit_axis.c_contiguous());
  EXPECT_EQ(*convert::c_order_copy(c_order), source);
  // The transpose read row by row: (1, 4), (2, 5), (3, 6).
  EXPECT_EQ(*convert::c_order_copy(transposed), (std::vector<double>{1, 4, 2, 5, 3, 6}));
  EXPECT_EQ(*convert::c_order_copy(unit_axis), source);
  // From element 5 with stride -2: 6, 4, 2.
  EXPECT_EQ(*convert::c_order_copy(ArrayView<double>{source.data() + 5, {3}, {-2}}), (std::vector<double>{6, 4, 2}));
  EXPECT_TRUE(convert::c_order_copy(ArrayView<double>{nullptr, {0, 3}, {3, 1}})->empty());
  std::vector<double> broken = source;
  broken[4] = std::numeric_limits<double>::quiet_NaN();
  // The NaN at index 4 is found through both the C-order and the transposed view.
  EXPECT_FALSE(convert::view_finite(ArrayView<double>{broken.data(), {2, 3}, {3, 1}}));
  EXPECT_FALSE(convert::view_finite(ArrayView<double>{broken.data(), {3, 2}, {1, 3}}));
  EXPECT_TRUE(convert::view_finite(ArrayView<double>{broken.data(), {2}, {2}}));  // elements 0 and 2
}

// ---- Broadcast shapes ---------------------------------------------------------------

using Shape = broadcast::Shape;

// Returns the error text, or an empty string when the shapes broadcast, so expectations compare
// plain strings.
std::string check(const Shape& output, std::vector<Shape> arguments) {
  auto status = broadcast::check_broadcast(output, arguments);
  return status.ok() ? "" : status.error().text();
}

TEST(ConvertBroadcastShapes, CheckBroadcastFollowsNumPysRule) {
  // Shapes align from the last axis, and missing leading axes and axes of length 1 stretch, so
  // (3), (1, 3) and () fit (2, 3), and (1) fits a zero-length output.
  EXPECT_EQ(check({2, 3}, {{3}}), "");
  EXPECT_EQ(check({2, 3}, {{1, 3}}), "");
  EXPECT_EQ(check({2, 3}, {{}}), "");
  EXPECT_EQ(check({0}, {{0}, {1}}), "");
  // (2) does not match the trailing 3, (1, 3) has more axes than (3), and 2 cannot stretch to 0.
  EXPECT_EQ(check({2, 3}, {{2}}), "argument shapes must broadcast to output");
  EXPECT_EQ(check({3}, {{1, 3}}), "argument shapes must broadcast to output");
  EXPECT_EQ(check({0}, {{2}}), "argument shapes must broadcast to output");
  // 2^32 x 2^32 = 2^64 elements does not fit in 64 bits, so the shape is refused.
  EXPECT_EQ(check({std::uint64_t(1) << 32, std::uint64_t(1) << 32}, {{1}}), "broadcast shape is too large");
  // The lengths of every shape are checked before any broadcast.
  EXPECT_EQ(check({2}, {{5}, {std::uint64_t(1) << 32, std::uint64_t(1) << 32}}), "broadcast shape is too large");
}

TEST(ConvertBroadcastShapes, CheckFlatShapeComparesTheBroadcastLength) {
  // lengths are flat input lengths; a length of 1 stretches, and the common length must equal the
  // output's element count.
  auto text = [](const Shape& output, std::vector<std::uint64_t> lengths) {
    auto status = broadcast::check_flat_shape(output, lengths);
    return status.ok() ? std::string() : status.error().text();
  };
  // Lengths 1 and 0 give 0, the size of (0); 1 and 6 give 6 = 2 x 3; () has size 1.
  EXPECT_EQ(text({0}, {1, 0}), "");
  EXPECT_EQ(text({2, 3}, {1, 6}), "");
  EXPECT_EQ(text({}, {1, 1}), "");
  // 5 is not 6, and lengths 1 and 0 give 0, not the size 1 of (1).
  EXPECT_EQ(text({2, 3}, {1, 5}), "output shape must match broadcast inputs");
  EXPECT_EQ(text({1}, {1, 0}), "output shape must match broadcast inputs");
  EXPECT_EQ(text({std::uint64_t(1) << 32, std::uint64_t(1) << 32}, {1, 1}), "broadcast shape is too large");
}

TEST(ConvertBroadcastShapes, ExpandRepeatsMissingAndUnitAxes) {
  const std::vector<double> row = {1, 2, 3};
  ArrayView<double> tangent{row.data(), {3}, {1}};
  // The result is the output shape flattened in C order, the row repeated once per output row.
  auto flat = broadcast::expand(tangent, Shape{2, 3});
  ASSERT_TRUE(flat.ok());
  EXPECT_EQ(*flat, (std::vector<double>{1, 2, 3, 1, 2, 3}));

  const std::vector<double> column = {1, 2};  // shape (2, 1), read through stride 1
  // Shape (2, 1) stretched to (2, 3) repeats each value three times along its row.
  auto repeated = broadcast::expand(ArrayView<double>{column.data(), {2, 1}, {1, 1}}, Shape{2, 3});
  EXPECT_EQ(*repeated, (std::vector<double>{1, 1, 1, 2, 2, 2}));

  const double scalar = 7;
  // A zero-dimensional source fills all four entries; an output with a zero axis gives an empty
  // result.
  EXPECT_EQ(*broadcast::expand(ArrayView<double>{&scalar, {}, {}}, Shape{2, 2}), (std::vector<double>(4, 7)));
  EXPECT_TRUE(broadcast::expand(ArrayView<double>{&scalar, {}, {}}, Shape{0, 2})->empty());

  // A transposed source: shape (3, 2) read with strides (1, 3).
  const std::vector<double> source = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(*broadcast::expand(ArrayView<double>{source.data(), {3, 2}, {1, 3}}, Shape{3, 2}),
            (std::vector<double>{1, 4, 2, 5, 3, 6}));

  // (3) cannot broadcast to (2), so expand refuses with the tangent message.
  auto refused = broadcast::expand(ArrayView<double>{row.data(), {3}, {1}}, Shape{2});
  EXPECT_EQ(refused.error().text(), "tangent shape must broadcast to output");
}

TEST(ConvertBroadcastShapes, ReduceSumsOverBroadcastAxes) {
  // The gradient arrives in the output's C order and is summed over each axis the argument was
  // broadcast along.
  auto reduce = [](std::vector<double> gradient, const Shape& output, const Shape& argument) {
    return broadcast::reduce_broadcast(std::move(gradient), output, argument);
  };
  const std::vector<double> six = {1, 2, 3, 10, 20, 30};
  // Onto (3): 1 + 10, 2 + 20, 3 + 30; onto (2, 1): 1 + 2 + 3 and 10 + 20 + 30; onto (): all six,
  // 66.
  EXPECT_EQ(*reduce(six, {2, 3}, {3}), (std::vector<double>{11, 22, 33}));
  EXPECT_EQ(*reduce(six, {2, 3}, {1, 3}), (std::vector<double>{11, 22, 33}));
  EXPECT_EQ(*reduce(six, {2, 3}, {2, 1}), (std::vector<double>{6, 60}));
  EXPECT_EQ(*reduce(six, {2, 3}, {}), (std::vector<double>{66}));
  EXPECT_EQ(*reduce(six, {2, 3}, {2, 3}), six);
  EXPECT_EQ(*reduce({1, 2, 3, 4}, {4}, {}), (std::vector<double>{10}));
  // One value that the core already summed is returned without summation.
  EXPECT_EQ(*reduce({5}, {4}, {}), (std::vector<double>{5}));
  // An empty gradient for output (0) reduces onto (1) as a single zero, the sum of nothing.
  EXPECT_EQ(*reduce({}, {0}, {1}), (std::vector<double>{0}));
  // Three axes, the middle one broadcast: (2, 3, 2) onto (2, 1, 2).
  std::vector<double> twelve(12);
  for (std::size_t k = 0; k < 12; ++k) twelve[k] = double(k);
  EXPECT_EQ(*reduce(twelve, {2, 3, 2}, {2, 1, 2}), (std::vector<double>{0 + 2 + 4, 1 + 3 + 5, 6 + 8 + 10, 7 + 9 + 11}));
  // Five values cannot be the gradient of a (2, 3) output, so the shapes are refused.
  EXPECT_EQ(reduce({1, 2, 3, 4, 5}, {2, 3}, {3}).error().text(), "ShapeError/IncompatibleShape: incompatible shapes");

  std::vector<Complex> complex_gradient = {Complex(1, 1), Complex(2, -1), Complex(0.5, 0)};
  // Complex sums: 1 + 2 + 0.5 = 3.5 and 1 - 1 + 0 = 0.
  auto summed = broadcast::reduce_broadcast(std::move(complex_gradient), Shape{3}, Shape{1});
  EXPECT_EQ(*summed, (std::vector<Complex>{Complex(3.5, 0)}));
}

}  // namespace
