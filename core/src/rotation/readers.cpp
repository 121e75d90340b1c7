/*
 * Reads saved lists of orders, plain integers and index pairs through one shared loop. The loop
 * reads each element, tests it with a predicate and appends it. Any failed read or rejected
 * element ends the loop and returns that failure. table_dimension maps a saved table degree to the
 * side length of its table.
 */
#include "rotation/readers.hpp"

#include <cstdlib>
#include <utility>

namespace quorix_core::rotation {

namespace {

constexpr std::int32_t max_saved_order = 128;
constexpr std::int32_t max_table_degree = 128;
// Room made at the first element; the list doubles from there as it grows.
constexpr std::size_t first_room = 4;

// count elements from read(reader) (a Result<T>), each accepted by keep.
template <class T, class Read, class Keep>
Result<std::vector<T>> read_list(saved::Reader& reader, std::uint64_t count, Read read, Keep keep) {
  // An empty count returns an empty list with nothing reserved.
  std::vector<T> out;
  for (std::uint64_t i = 0; i < count; ++i) {
    auto element = read(reader);
    if (!element) return std::move(element).error();
    if (!keep(*element)) return saved::invalid();
    // Room is reserved only once the first element has been read, so memory grows with the
    // elements that actually arrive, never with the count taken from the stream.
    if (out.empty()) out.reserve(first_room);
    out.push_back(*element);
  }
  return out;
}

}  // namespace

Result<std::vector<std::int32_t>> read_orders(saved::Reader& reader, std::uint64_t count) {
  // Orders outside -128..128 are rejected while they are read, not afterwards.
  return read_list<std::int32_t>(
      reader, count, [](saved::Reader& r) { return r.i32(); },
      [](std::int32_t m) { return m >= -max_saved_order && m <= max_saved_order; });
}

Result<std::vector<std::int32_t>> read_i32s(saved::Reader& reader, std::uint64_t count) {
  return read_list<std::int32_t>(
      reader, count, [](saved::Reader& r) { return r.i32(); }, [](std::int32_t) { return true; });
}

Result<std::vector<IndexPair>> read_index_pairs(saved::Reader& reader, std::uint64_t count, std::uint64_t rows,
                                                std::uint64_t columns) {
  const auto read_pair = [](saved::Reader& r) -> Result<IndexPair> {
    auto row = r.usize();
    if (!row) return std::move(row).error();
    auto column = r.usize();
    if (!column) return std::move(column).error();
    return IndexPair{*row, *column};
  };
  // Each pair is checked against the matrix shape, so later lookups into the orders and the matrix
  // stay in range.
  return read_list<IndexPair>(reader, count, read_pair,
                              [&](const IndexPair& p) { return p.row < rows && p.column < columns; });
}

Result<std::uint64_t> table_dimension(std::int32_t l) {
  // Degree 0 and negative degrees are rejected here, as well as degrees above 128.
  if (l < 1 || l > max_table_degree) return saved::invalid();
  // The side length is computed in 64 bits; e.g. l = 3 gives 7.
  return 2 * static_cast<std::uint64_t>(l) + 1;
}

}  // namespace quorix_core::rotation
