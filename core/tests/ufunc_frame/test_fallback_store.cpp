// The forwarding step of the fast paths over a store of stand-in ufuncs:
// an empty store reports that the ufuncs are not registered and calls
// nothing; a filled one hands over the ufunc of the slot and keeps its first
// contents.
#include <gtest/gtest.h>

#include <string>

#include "../../../python/src/ufunc/fallback_store.hpp"

namespace quorix_native::ufunc::fast_paths {
namespace {

using Store = SetOnce<FallbackSlots<int>>;

// "called <ufunc>" or "unregistered: <text>".
std::string forwarded(const Store& store, std::size_t slot) {
  return forward(
      store, slot, [](int ufunc) { return "called " + std::to_string(ufunc); },
      [](const char* text) { return std::string("unregistered: ") + text; });
}

FallbackSlots<int> numbered(int offset) {
  FallbackSlots<int> slots{};
  for (std::size_t s = 0; s < slots.size(); ++s) slots[s] = offset + static_cast<int>(s);
  return slots;
}

TEST(FallbackStore, EmptyStoreReportsUnregisteredWithoutCalling) {
  const Store store;
  EXPECT_EQ(forwarded(store, Slot::translate), "unregistered: native ufuncs are not registered");
  EXPECT_EQ(forwarded(store, Slot::reciprocal), "unregistered: native ufuncs are not registered");
}

TEST(FallbackStore, FilledStoreForwardsToTheSlotAndKeepsItsFirstSet) {
  Store store;
  ASSERT_TRUE(store.set(numbered(100)));
  EXPECT_FALSE(store.set(numbered(500)));
  EXPECT_EQ(forwarded(store, Slot::vpw_A), "called 103");
  EXPECT_EQ(forwarded(store, Slot::volume), "called 104");
  // The coordinate transforms follow in their order, point then vector ufunc.
  using quorix_core::special::coordinates::Kind;
  EXPECT_EQ(forwarded(store, point_slot(Kind::car2cyl)), "called 106");
  EXPECT_EQ(forwarded(store, point_slot(Kind::pol2car) + 1), "called 121");
  EXPECT_EQ(fallback_count, 22u);
}

}  // namespace
}  // namespace quorix_native::ufunc::fast_paths
