// The slots of the 22 fallback ufuncs and the forwarding step of the fast
// paths, free of Python: the store is a parameter, so the step's behaviour on
// an empty store is testable without an interpreter.
#pragma once

#include <array>
#include <cstddef>
#include <utility>

#include "special/coordinates.hpp"
#include "set_once.hpp"

namespace quorix_native::ufunc::fast_paths {

inline constexpr const char* unregistered_text = "native ufuncs are not registered";

// The slot order: the first group, then point and vector ufunc of each
// coordinate transform in the shared order.
enum Slot : std::size_t {
  translate = 0,
  vpw_M = 1,
  vpw_N = 2,
  vpw_A = 3,
  volume = 4,
  reciprocal = 5,
};

inline constexpr std::size_t first_group_size = 6;
inline constexpr std::size_t fallback_count = first_group_size + 2 * quorix_core::special::coordinates::kind_count;

// The point ufunc of a transform; its vector ufunc is the next slot.
inline constexpr std::size_t point_slot(quorix_core::special::coordinates::Kind kind) {
  return first_group_size + 2 * static_cast<std::size_t>(kind);
}

// One reference per slot.
template <class Ufunc>
using FallbackSlots = std::array<Ufunc, fallback_count>;

// The forwarding step: call(ufunc of `slot`) once the store is filled, else
// unregistered(unregistered_text).
template <class Ufunc, class Call, class Unregistered>
decltype(auto) forward(const SetOnce<FallbackSlots<Ufunc>>& store, std::size_t slot, Call&& call,
                       Unregistered&& unregistered) {
  const FallbackSlots<Ufunc>* slots = store.get();
  if (slots == nullptr) return std::forward<Unregistered>(unregistered)(unregistered_text);
  return std::forward<Call>(call)((*slots)[slot]);
}

}  // namespace quorix_native::ufunc::fast_paths
