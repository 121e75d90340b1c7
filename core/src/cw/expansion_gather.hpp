// The gather of a cotangent into the couplings' weight pairs, split into its
// set-up and its classes, so that the classes can run in parts. Columns of
// unlike source positions or kz bits share no coupling: each class of columns
// is summed on its own, its columns in order, so every weight adds its pairs
// in pair order on any number of threads. A block's couplings share its
// source position and kz bits, so each block lies in one class, which clears
// their weights before adding to them. Internal to the cylindrical expansion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "cw/expansion.hpp"
#include "cw/expansion_plan.hpp"

namespace quorix_core::cw::expansion::detail {

class CotangentGather {
 public:
  // `weights` holds one pair per coupling, of any contents; the cotangent has
  // the lists' shape. Checking, a class stops at a non-finite column.
  CotangentGather(const Couplings& couplings, std::span<const Mode> destination, std::span<const Mode> source,
                  ConstMatrixView cotangent, bool check, std::span<SlotPair> weights);

  std::size_t classes() const noexcept { return class_starts_.size() - 1; }
  // The pairs and checked entries of class c, and of all classes.
  std::uint64_t work(std::size_t c) const noexcept { return class_work_[c]; }
  std::uint64_t total_work() const noexcept { return total_work_; }
  // The blocks grouped by class, classes ascending: those of class c at
  // [block_start(c), block_start(c + 1)).
  std::span<const std::size_t> blocks() const noexcept { return class_blocks_; }
  std::size_t block_start(std::size_t c) const noexcept { return class_block_starts_[c]; }

  // Gathers class c; false at a non-finite column when checking.
  bool gather(std::size_t c) const;

 private:
  const Couplings& couplings_;
  std::span<const Mode> source_;
  ConstMatrixView cotangent_;
  bool check_;
  std::span<SlotPair> weights_;
  MatchingRows matching_rows_;
  std::vector<std::size_t> column_start_;  // pairs before each column
  std::vector<std::size_t> class_starts_, class_columns_;
  std::vector<std::size_t> class_block_starts_, class_blocks_;
  std::vector<std::uint64_t> class_work_;
  std::uint64_t total_work_ = 0;
};

}  // namespace quorix_core::cw::expansion::detail
