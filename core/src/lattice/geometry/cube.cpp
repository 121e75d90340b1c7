/*
 * Counts the points of the full cube or of its shell with overflow-checked arithmetic and reserves
 * exactly that many coordinates. It then fills the list through visit_cube::append, so the output
 * either comes back complete or is refused before any point is written.
 */
#include "lattice/geometry/cube.hpp"

#include <cstddef>
#include <new>
#include <optional>
#include <stdexcept>

#include "lattice/geometry/visit_cube.hpp"
#include "numerics/memory.hpp"

namespace quorix_core::lattice::geometry {

namespace {

// base^d in 64 bits, or nullopt on overflow.
std::optional<std::uint64_t> power(std::uint64_t base, std::uint64_t d) {
  // With d = 0 this gives 1, but cube rejects d = 0 before calling it.
  std::uint64_t out = 1;
  for (std::uint64_t k = 0; k < d; ++k) {
    if (__builtin_mul_overflow(out, base, &out)) return std::nullopt;
  }
  return out;
}

Error output_overflow() { return Error::invalid("cube output size overflows"); }

}  // namespace

Result<std::vector<std::int64_t>> cube(std::uint64_t d, std::int64_t n, bool edge) {
  if (d == 0 || d > 3 || n < 0) return Error::invalid("cube requires dimension 1, 2 or 3 and nonnegative size");
  // 2n + 1 <= 2^64 - 1 for n <= 2^63 - 1: it fits unsigned, not signed.
  const std::uint64_t side = 2 * static_cast<std::uint64_t>(n) + 1;
  auto count = power(side, d);
  if (!count) return output_overflow();
  // For d = 2, n = 1: 3^2 - 1^2 = 8 boundary points; for n = 0 the single origin is kept.
  if (edge && n != 0) {
    // (2n - 1)^d < (2n + 1)^d, so neither overflows.
    *count -= *power(side - 2, d);
  }
  std::uint64_t entries = 0;
  // entries counts coordinates, not points: d per point.
  if (__builtin_mul_overflow(*count, d, &entries)) return output_overflow();

  std::vector<std::int64_t> points;
  const auto refused = [&] { return Error::out_of_memory(entries, sizeof(std::int64_t)); };
  // Refused before trying to reserve, so an oversized request never reaches the allocator.
  if (entries >= numerics::memory::max_elements) return refused();
  try {
    points.reserve(static_cast<std::size_t>(entries));
  } catch (const std::bad_alloc&) {
    return refused();
  } catch (const std::length_error&) {
    return refused();
  }

  Point point{};
  const Status visited = visit_cube::append(point, d, 0, n, edge, false, [&](const Point& p) -> Status {
    // The list was reserved to its exact final size, so these inserts never reallocate, and the
    // consumer never fails.
    points.insert(points.end(), p.begin(), p.begin() + static_cast<std::ptrdiff_t>(d));
    return {};
  });
  assert(visited.ok() && points.size() == entries);
  (void)visited;
  return points;
}

}  // namespace quorix_core::lattice::geometry
