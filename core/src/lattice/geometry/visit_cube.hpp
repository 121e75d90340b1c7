// Visit of the integer points of the cube [-n, n]^d, or of its boundary (the
// shell of points with max |n_i| = n), in lexicographic order: the first
// coordinate varies slowest and every coordinate ascends. For d = 2, n = 1 on
// the boundary: (-1, -1), (-1, 0), (-1, 1), (0, -1), (0, 1), (1, -1), (1, 0),
// (1, 1). For n = 0 both modes visit the origin once.
//
// Each point goes to a consumer, a callable Status(const Point&) that must not
// keep the point (it is overwritten for the next one); its first error ends the
// visit and is returned unchanged. Nothing is allocated: one point array, the
// recursion at most three deep, the consumer called in place.
//
//   Point point{};
//   auto status = visit_cube::append(point, d, 0, n, true, false, [&](const Point& p) -> Status {
//     ...
//   });
#pragma once

#include <array>
#include <cassert>
#include <concepts>
#include <cstdint>
#include <type_traits>

#include "error.hpp"

namespace quorix_core::lattice::geometry {

// Integer lattice coordinates; components >= d stay 0.
using Point = std::array<std::int64_t, 3>;

namespace visit_cube {

template <class Consumer>
concept PointConsumer = requires(Consumer& consumer, const Point& point) {
  { consumer(point) } -> std::convertible_to<Status>;
};

// Visits every point whose coordinates from depth on are still free. The outer
// call passes depth 0, on_edge false, d in 1 to 3, n >= 0, and a point the caller
// set to (0, 0, 0). on_edge: an earlier coordinate is already at +-n.
template <class Consumer>
  requires PointConsumer<std::remove_reference_t<Consumer>>
Status append(Point& point, std::uint64_t d, std::uint64_t depth, std::int64_t n, bool edge, bool on_edge,
              Consumer&& consumer) {
  assert(d >= 1 && d <= 3 && depth <= d && n >= 0);
  if (d > 3 || depth > d || n < 0) return {};
  if (depth == d) return consumer(static_cast<const Point&>(point));

  std::int64_t& coordinate = point[static_cast<std::size_t>(depth)];
  if (edge && !on_edge && depth + 1 == d && n != 0) {
    // Last coordinate with none at the boundary yet: only its two ends.
    coordinate = -n;
    if (Status s = append(point, d, depth + 1, n, edge, true, consumer); !s) return s;
    coordinate = n;
    return append(point, d, depth + 1, n, edge, true, consumer);
  }
  // i runs from -n to n; the exit test sits before the increment, so that
  // n = 2^63 - 1 does not overflow.
  for (std::int64_t i = -n;; ++i) {
    coordinate = i;
    if (Status s = append(point, d, depth + 1, n, edge, on_edge || i == -n || i == n, consumer); !s) return s;
    if (i == n) break;
  }
  return {};
}

}  // namespace visit_cube

}  // namespace quorix_core::lattice::geometry
