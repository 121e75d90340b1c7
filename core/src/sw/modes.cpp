/*
 * Builds the default list of spherical-mode labels for a maximum degree, and sorts the modes of a
 * basis into groups keyed by their position index. The default list is generated degree by degree,
 * order by order, two polarizations each. Grouping needs no validation and never fails.
 */
#include "sw/modes.hpp"

#include "basis.hpp"

namespace quorix_core::sw {

Result<std::vector<Mode>> modes(std::uint32_t lmax) {
  if (lmax < 1 || lmax > basis::max_degree) return Error::invalid(lmax_text);
  std::vector<Mode> list;
  // The reserve is the exact final size: each degree l adds 2 (2l + 1) labels, and summing over l
  // from 1 to lmax gives 2 lmax (lmax + 2). For lmax = 2 that is 6 + 10 = 16.
  list.reserve(2 * static_cast<std::size_t>(lmax) * (lmax + 2));
  for (std::uint32_t l = 1; l <= lmax; ++l) {
    const auto degree = static_cast<std::int32_t>(l);
    for (std::int32_t m = -degree; m <= degree; ++m) {
      list.push_back(Mode{0, l, m, 1});
      list.push_back(Mode{0, l, m, 0});
    }
  }
  return list;
}

PositionGroups groups(const basis::SwBasis& basis) {
  PositionGroups result;
  for (std::size_t i = 0; i < basis.modes.size(); ++i) {
    const Mode& mode = basis.modes[i];
    // operator[] creates a group the first time its position index appears. Modes are scanned in
    // basis order, so each group's indices come out ascending.
    PositionGroup& group = result[mode.index];
    group.indices.push_back(i);
    group.modes.push_back(label(mode));
  }
  return result;
}

}  // namespace quorix_core::sw
