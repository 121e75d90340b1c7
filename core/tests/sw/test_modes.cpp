/*
 * Checks the spherical mode list: its accepted degree range and error text, its length and
 * ordering, the closed-form index of each label, the grouping of a basis's modes by position
 * index, and label comparisons that ignore that index.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "basis.hpp"
#include "sw/modes.hpp"

namespace quorix_core::sw {
namespace {

TEST(Modes, DegreeRange) {
  // 0 and 129 sit just outside the accepted range, and the largest 32-bit value must be refused as
  // well.
  for (std::uint32_t lmax : {0u, 129u, 4294967295u}) {
    const auto list = modes(lmax);
    ASSERT_FALSE(list.ok()) << lmax;
    EXPECT_EQ(list.error().kind(), ErrorKind::Invalid);
    EXPECT_EQ(list.error().message(), "require 1 <= lmax <= 128");
  }
  const auto full = modes(128);
  ASSERT_TRUE(full.ok());
  // Each degree l gives 2l + 1 orders times two polarizations, so lmax L gives 2L(L + 2) entries:
  // 2 * 128 * 130 = 33280.
  EXPECT_EQ(full->size(), 33280u);
  EXPECT_TRUE(same_label(full->back(), Mode{0, 128, 128, 0}));
}

TEST(Modes, DegreeOneOrder) {
  const auto list = modes(1);
  ASSERT_TRUE(list.ok());
  // Orders ascend from -l, and within each order polarization 1 comes before 0.
  const std::vector<Mode> expected = {{0, 1, -1, 1}, {0, 1, -1, 0}, {0, 1, 0, 1},
                                      {0, 1, 0, 0},  {0, 1, 1, 1},  {0, 1, 1, 0}};
  EXPECT_EQ(*list, expected);
}

// (l, m, p) stands at 2 (l^2 - 1 + l + m) + (1 - p); every entry is a label.
TEST(Modes, IndexFormula) {
  const auto list = modes(12);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u * 12 * 14);
  std::size_t visited = 0;
  for (std::int32_t l = 1; l <= 12; ++l) {
    for (std::int32_t m = -l; m <= l; ++m) {
      for (std::uint8_t p : {0, 1}) {
        const auto at = static_cast<std::size_t>(2 * (l * l - 1 + l + m) + (1 - p));
        ASSERT_LT(at, list->size());
        EXPECT_EQ((*list)[at], (Mode{0, static_cast<std::uint32_t>(l), m, p})) << l << " " << m << " " << int(p);
        ++visited;
      }
    }
  }
  // Each index is checked against its own label, so this count shows the formula reaches every
  // entry exactly once.
  EXPECT_EQ(visited, list->size());
  const auto two = modes(2);
  // Worked: (2, -2, 1) gives 2(4 - 1 + 2 - 2) + 0 = 6, and (2, 2, 0) gives 2(4 - 1 + 2 + 2) + 1 =
  // 15, the last of 16 entries.
  EXPECT_EQ((*two)[6], (Mode{0, 2, -2, 1}));
  EXPECT_EQ((*two)[15], (Mode{0, 2, 2, 0}));
}

TEST(Groups, PositionsInAscendingOrderModesInBasisOrder) {
  const basis::SwBasis basis{{{2, 1, 0, 1}, {0, 2, -1, 0}, {2, 3, 3, 0}}, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}};
  // Keys ascend; each group holds the basis indices of its modes in basis order and their labels
  // with the position index set to 0.
  const PositionGroups expected = {
      {0, PositionGroup{{1}, {{0, 2, -1, 0}}}},
      {2, PositionGroup{{0, 2}, {{0, 1, 0, 1}, {0, 3, 3, 0}}}},
  };
  EXPECT_EQ(groups(basis), expected);  // position 1 carries no mode: no key
  // Reads only the modes: no positions and an index beyond them still group.
  const basis::SwBasis unchecked{{{7, 1, 0, 0}, {7, 1, 0, 0}}, {}};
  EXPECT_EQ(groups(unchecked), (PositionGroups{{7, PositionGroup{{0, 1}, {{0, 1, 0, 0}, {0, 1, 0, 0}}}}}));
  EXPECT_TRUE(groups(basis::SwBasis{}).empty());
}

TEST(ModeLabels, CompareWithoutPositionIndex) {
  EXPECT_TRUE(same_label(Mode{3, 2, -1, 1}, Mode{0, 2, -1, 1}));
  // Full equality still compares the position index.
  EXPECT_FALSE((Mode{3, 2, -1, 1} == Mode{0, 2, -1, 1}));
  EXPECT_FALSE(same_label(Mode{0, 2, -1, 1}, Mode{0, 2, -1, 0}));
  EXPECT_FALSE(same_label(Mode{0, 2, -1, 1}, Mode{0, 2, 1, 1}));
  EXPECT_FALSE(same_label(Mode{0, 3, -1, 1}, Mode{0, 2, -1, 1}));
  EXPECT_EQ(label(Mode{9, 4, 2, 1}), (Mode{0, 4, 2, 1}));
}

}  // namespace
}  // namespace quorix_core::sw
