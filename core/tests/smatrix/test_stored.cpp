// Stored blocks: orientation rules, views, saved form, list readers and the
// finiteness scan.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

#include "smatrix/saved.hpp"
#include "smatrix/stored.hpp"
#include "smatrix_test_util.hpp"

namespace quorix_core::smatrix::test {
namespace {

using numerics::ConstMatrixView;
namespace codec = quorix_core::saved;

// In these cases, transposed is true exactly for the two sources whose column stride is 1. Those
// sources are stored as a 3 by 4 transpose. Each entry k in memory is (k, -0.5k), so a misplaced
// entry cannot match by chance.
TEST(StoredBlock, OrientationFollowsTheSourceAndTheViewReproducesEveryEntry) {
  std::vector<Complex> memory(200);
  for (std::size_t k = 0; k < memory.size(); ++k) memory[k] = Complex{double(k), -0.5 * double(k)};
  const Complex* base = memory.data();
  struct Case {
    const char* name;
    ConstMatrixView source;
    bool transposed;
  };
  const Case cases[] = {
      {"F order", {base, 4, 3, 1, 4}, false},
      {"C order", {base, 4, 3, 3, 1}, true},
      {"sliced", {base, 4, 3, 2, 20}, false},
      {"row stride 1, long columns", {base, 4, 3, 1, 7}, false},
      {"negative strides", {base + 150, 4, 3, -2, -30}, false},
      {"negative row stride, column stride 1", {base + 60, 4, 3, -10, 1}, true},
  };
  for (const Case& c : cases) {
    auto stored = StoredBlock::copy_view(c.source);
    ASSERT_TRUE(stored.ok()) << c.name;
    EXPECT_EQ(stored->transposed(), c.transposed) << c.name;
    EXPECT_EQ(stored->rows(), c.transposed ? 3u : 4u) << c.name;
    const ConstMatrixView v = stored->view();
    ASSERT_EQ(v.rows, 4u);
    ASSERT_EQ(v.cols, 3u);
    for (std::size_t i = 0; i < 4; ++i)
      for (std::size_t j = 0; j < 3; ++j) EXPECT_EQ(v(i, j), c.source(i, j)) << c.name;
  }
  // A C-ordered source is stored as its own memory.
  auto c_order = StoredBlock::copy_view({base, 4, 3, 3, 1});
  // For a C-ordered source, the column-major transpose is the same 12 contiguous values, copied
  // byte for byte.
  EXPECT_EQ(std::memcmp(c_order->data().data(), base, 12 * sizeof(Complex)), 0);
}

TEST(StoredBlock, SavedFormRoundTripsAndRefusesBadFlagsAndShortStates) {
  std::vector<Complex> memory{{1, 2}, {-0.0, 3}, {4, 5e-320}, {6, -7}};
  auto stored = StoredBlock::copy_view({memory.data(), 2, 2, 2, 1});
  ASSERT_TRUE(stored.ok());
  std::vector<std::uint8_t> bytes;
  saved::write_stored(bytes, *stored);
  // The saved form is one flag byte followed by 16 bytes per entry. The flag is 1 here because the
  // source has column stride 1.
  ASSERT_EQ(bytes.size(), 1u + 16 * 4);
  EXPECT_EQ(bytes[0], 1);
  codec::Reader reader(bytes);
  auto back = saved::read_stored(reader, 2);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(reader.finish().ok());
  EXPECT_TRUE(back->transposed());
  // The entries include -0.0 and a subnormal, so memcmp checks that the round trip keeps every
  // bit.
  EXPECT_EQ(std::memcmp(back->data().data(), stored->data().data(), 4 * sizeof(Complex)), 0);

  std::vector<std::uint8_t> bad_flag = bytes;
  bad_flag[0] = 2;
  const std::vector<std::uint8_t> flag_only(bytes.begin(), bytes.begin() + 1);
  const std::vector<std::uint8_t> short_state(bytes.begin(), bytes.end() - 1);
  std::vector<std::uint8_t> non_finite = bytes;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Offset 1 + 24 is the imaginary part of the second stored entry.
  std::memcpy(non_finite.data() + 1 + 24, &nan, 8);
  for (const auto& state : {bad_flag, flag_only, short_state, non_finite, std::vector<std::uint8_t>{}}) {
    codec::Reader r(state);
    EXPECT_EQ(error_of(saved::read_stored(r, 2)).message(), "invalid native derivative state");
  }
}

TEST(StoredBlock, FlagAndComplexListReaders) {
  const std::vector<std::uint8_t> flags{0, 1, 1, 0};
  codec::Reader reader(flags);
  // Bytes 0 and 1 map to false and true. A byte of 2, or a count beyond the data, is refused.
  EXPECT_EQ(*saved::read_flags(reader, 4), (std::vector<bool>{false, true, true, false}));
  for (const auto& [state, count] : {std::pair{std::vector<std::uint8_t>{0, 2}, 2}, std::pair{flags, 5}}) {
    codec::Reader r(state);
    EXPECT_EQ(error_of(saved::read_flags(r, count)).message(), "invalid native derivative state");
  }
  std::vector<std::uint8_t> values;
  codec::write_complex(values, {1.5, -2.0});
  codec::write_complex(values, {0.0, std::numeric_limits<double>::infinity()});
  codec::Reader one(values);
  // A count of 1 reads only the finite first value. A count of 2 reaches the infinity, and a count
  // of 3 runs past the data, so both are refused.
  EXPECT_EQ(*saved::read_complex_values(one, 1), (std::vector<Complex>{{1.5, -2.0}}));
  codec::Reader two(values);
  EXPECT_EQ(error_of(saved::read_complex_values(two, 2)).message(), "invalid native derivative state");
  codec::Reader three(values);
  EXPECT_EQ(error_of(saved::read_complex_values(three, 3)).message(), "invalid native derivative state");
}

TEST(StoredBlock, AnyNonfiniteSeesImaginaryPartsOnly) {
  const double tiny = std::numeric_limits<double>::denorm_min();
  std::vector<Complex> finite{{-0.0, 0.0}, {0.0, -0.0}, {tiny, -tiny}, {1e308, -1e-310}};
  // Signed zeros, subnormals and 1e308 all count as finite, in both orientations. A view with zero
  // rows over a null pointer also reports nothing.
  EXPECT_FALSE(any_nonfinite({finite.data(), 2, 2, 1, 2}));
  EXPECT_FALSE(any_nonfinite({finite.data(), 2, 2, 2, 1}));
  EXPECT_FALSE(any_nonfinite({nullptr, 0, 3, 1, 0}));
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::infinity()}) {
    std::vector<Complex> m = finite;
    m[3].im = bad;
    EXPECT_TRUE(any_nonfinite({m.data(), 2, 2, 1, 2}));
    EXPECT_TRUE(any_nonfinite({m.data(), 2, 2, 2, 1}));
    // From m.data() + 3, strides -1 and -2 reach offsets 3 down to 0. So the bad entry is found
    // through a negative-stride view as well.
    EXPECT_TRUE(any_nonfinite({m.data() + 3, 2, 2, -1, -2}));
  }
}

}  // namespace
}  // namespace quorix_core::smatrix::test
