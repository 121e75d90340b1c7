// The layout of the waves for the column fill of the Q matrix and of its
// tangent: per order group, sample-major, so that a column streams through
// one contiguous block.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ebcm/qmat.hpp"
#include "numerics/memory.hpp"

namespace quorix_core::ebcm::detail {

// The waves of the column fill laid out for it: the destination values of
// each order group sample by sample (row t of the group at sample s in slot
// (s k + t) fields + f, k the group's size) and the source values column by
// column (column j at sample s in slot (j n + s) fields + f). With fields = 2
// a value and its tangent sit side by side. Every sample writes only its own
// slots, so the samples may be filled in parallel.
class WaveBlocks {
 public:
  static Result<WaveBlocks> create(const OrderGroups& groups, std::span<const ModeTriple> destination,
                                   std::size_t columns, std::size_t samples, std::size_t fields) {
    WaveBlocks blocks;
    blocks.samples_ = samples;
    blocks.fields_ = fields;
    try {
      blocks.position_.resize(destination.size());
      blocks.blocks_.resize(2 * basis::max_degree + 1);
      for (std::size_t i = 0; i < destination.size(); ++i) {
        const std::span<const std::size_t> rows = groups.rows(destination[i].m);
        if (rows.front() == i) {
          auto block = numerics::memory::try_vector<WaveValue>(std::uint64_t{samples} * rows.size() * fields);
          if (!block) return std::move(block).error();
          blocks.blocks_[slot(destination[i].m)] = std::move(*block);
        }
        blocks.position_[i] = static_cast<std::size_t>(std::find(rows.begin(), rows.end(), i) - rows.begin());
      }
    } catch (const std::bad_alloc&) {
      return Error::out_of_memory(destination.size(), sizeof(std::vector<WaveValue>));
    }
    auto source = numerics::memory::try_vector<WaveValue>(std::uint64_t{columns} * samples * fields);
    if (!source) return std::move(source).error();
    blocks.source_ = std::move(*source);
    return blocks;
  }

  // Destination row i (order m) at sample s.
  WaveValue* destination(std::int32_t m, std::size_t i, std::size_t s) {
    std::vector<WaveValue>& block = blocks_[slot(m)];
    const std::size_t k = block.size() / (samples_ * fields_);
    return block.data() + (s * k + position_[i]) * fields_;
  }
  // The values of the k rows of order m at sample s, row after row.
  const WaveValue* group_at(std::int32_t m, std::size_t s, std::size_t k) const {
    return blocks_[slot(m)].data() + s * k * fields_;
  }
  WaveValue* source(std::size_t j, std::size_t s) { return source_.data() + (j * samples_ + s) * fields_; }
  const WaveValue* source(std::size_t j, std::size_t s) const {
    return source_.data() + (j * samples_ + s) * fields_;
  }

 private:
  static std::size_t slot(std::int32_t m) { return static_cast<std::size_t>(m + std::int32_t{basis::max_degree}); }

  std::size_t samples_ = 0;
  std::size_t fields_ = 1;
  std::vector<std::size_t> position_;
  std::vector<std::vector<WaveValue>> blocks_;
  std::vector<WaveValue> source_;
};

// The columns in order of their order m (then of their index): columns that
// read the same destination block follow each other in the fill.
inline std::vector<std::size_t> columns_by_order(std::span<const ModeTriple> source) {
  std::vector<std::size_t> columns(source.size());
  for (std::size_t j = 0; j < columns.size(); ++j) columns[j] = j;
  std::stable_sort(columns.begin(), columns.end(),
                   [&](std::size_t a, std::size_t b) { return source[a].m < source[b].m; });
  return columns;
}

}  // namespace quorix_core::ebcm::detail
