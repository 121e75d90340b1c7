// Lattice point enumeration: the listed cases and order, counts, a brute-force
// lexicographic listing, overflow and allocation errors, early stop.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "lattice/geometry/cube.hpp"
#include "lattice/geometry/visit_cube.hpp"

namespace quorix_core::lattice::geometry {
namespace {

using Points = std::vector<std::int64_t>;

std::uint64_t power(std::uint64_t base, std::uint64_t d) {
  std::uint64_t out = 1;
  for (std::uint64_t k = 0; k < d; ++k) out *= base;
  return out;
}

// Every point of [-n, n]^d (or its boundary) by nested loops, first
// coordinate slowest.
Points brute_force(std::uint64_t d, std::int64_t n, bool edge) {
  Points out;
  const std::int64_t lo[3] = {-n, d > 1 ? -n : 0, d > 2 ? -n : 0};
  const std::int64_t hi[3] = {n, d > 1 ? n : 0, d > 2 ? n : 0};
  for (std::int64_t a = lo[0]; a <= hi[0]; ++a) {
    for (std::int64_t b = lo[1]; b <= hi[1]; ++b) {
      for (std::int64_t c = lo[2]; c <= hi[2]; ++c) {
        const std::int64_t p[3] = {a, b, c};
        if (edge && std::max({std::llabs(a), std::llabs(b), std::llabs(c)}) != n) continue;
        out.insert(out.end(), p, p + d);
      }
    }
  }
  return out;
}

TEST(Cube, ListedCases) {
  struct Case {
    std::uint64_t d;
    std::int64_t n;
    bool edge;
    Points expected;
  };
  const Case cases[] = {
      {1, 2, false, {-2, -1, 0, 1, 2}},
      {1, 2, true, {-2, 2}},
      {3, 0, true, {0, 0, 0}},
      {3, 0, false, {0, 0, 0}},
      {2, 1, true, {-1, -1, -1, 0, -1, 1, 0, -1, 0, 1, 1, -1, 1, 0, 1, 1}},
  };
  for (const auto& c : cases) {
    auto points = cube(c.d, c.n, c.edge);
    ASSERT_TRUE(points);
    EXPECT_EQ(*points, c.expected) << c.d << " " << c.n << " " << c.edge;
  }
  auto shell = cube(3, 1, true);
  ASSERT_TRUE(shell);
  EXPECT_EQ(shell->size(), 26u * 3);
}

TEST(Cube, MatchesBruteForceListingAndCounts) {
  for (std::uint64_t d = 1; d <= 3; ++d) {
    for (std::int64_t n = 0; n <= 4; ++n) {
      for (bool edge : {false, true}) {
        auto points = cube(d, n, edge);
        ASSERT_TRUE(points);
        EXPECT_EQ(*points, brute_force(d, n, edge)) << d << " " << n << " " << edge;
        const auto side = static_cast<std::uint64_t>(2 * n + 1);
        const std::uint64_t count = power(side, d) - (edge && n > 0 ? power(side - 2, d) : 0);
        EXPECT_EQ(points->size(), count * d);
        EXPECT_EQ(points->capacity(), points->size());
      }
    }
  }
}

TEST(Cube, ErrorsCarryTheirTexts) {
  const Error bad = Error::invalid("cube requires dimension 1, 2 or 3 and nonnegative size");
  const Error overflow = Error::invalid("cube output size overflows");
  struct Case {
    std::uint64_t d;
    std::int64_t n;
    bool edge;
    Error expected;
  };
  const std::int64_t max = INT64_MAX;
  const Case cases[] = {
      {0, 1, false, bad},
      {4, 1, false, bad},
      {2, -1, true, bad},
      {3, std::int64_t{1} << 62, false, overflow},
      // 2n + 1 = 2^64 - 1 still fits 64 bits; its square does not.
      {2, max, true, overflow},
      // 2400001^3 fits 64 bits, three entries per point do not.
      {3, 1200000, false, overflow},
      // One coordinate: 2^61 + 1 entries, beyond any 64-bit byte count.
      {1, std::int64_t{1} << 60, false, Error::out_of_memory_overflow()},
      // 2^60 + 1 entries, refused before anything is allocated.
      {1, std::int64_t{1} << 59, false, Error::out_of_memory_message("cannot allocate 9223372036854775816 bytes")},
  };
  for (const auto& c : cases) {
    auto points = cube(c.d, c.n, c.edge);
    ASSERT_FALSE(points) << c.d << " " << c.n;
    EXPECT_EQ(points.error(), c.expected) << c.d << " " << c.n;
  }
  EXPECT_EQ(Error::out_of_memory_overflow().text(), "cannot allocate more than 18446744073709551615 bytes");
}

TEST(VisitCube, FirstConsumerErrorEndsTheVisit) {
  for (bool edge : {false, true}) {
    int calls = 0;
    Point seen{};
    Point point{};
    const Status status = visit_cube::append(point, 3, 0, 2, edge, false, [&](const Point& p) -> Status {
      if (++calls == 3) {
        seen = p;
        return Error::invalid("stop");
      }
      return {};
    });
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), Error::invalid("stop"));
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(seen, (Point{-2, -2, 0}));
  }
}

TEST(VisitCube, HugeSizeVisitsWithoutOverflow) {
  // n = 2^63 - 1 on the boundary of one dimension: the two ends only.
  Points seen;
  Point point{};
  const std::int64_t max = INT64_MAX;
  const Status status = visit_cube::append(point, 1, 0, max, true, false, [&](const Point& p) -> Status {
    seen.push_back(p[0]);
    return {};
  });
  ASSERT_TRUE(status);
  EXPECT_EQ(seen, (Points{-max, max}));
  // The last point of a full row ends at n without stepping past it.
  Points row;
  point = {};
  int calls = 0;
  const Status stopped = visit_cube::append(point, 2, 0, max, false, false, [&](const Point& p) -> Status {
    row.push_back(p[1]);
    return ++calls == 2 ? Error::invalid("stop") : Status{};
  });
  EXPECT_FALSE(stopped);
  EXPECT_EQ(row, (Points{-max, -max + 1}));
}

}  // namespace
}  // namespace quorix_core::lattice::geometry
