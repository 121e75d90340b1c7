#include "linalg/planning.hpp"

#include <algorithm>
#include <limits>

#include "threads.hpp"

namespace quorix_core::linalg {

namespace {

// The shared tail of the thread planners: a budget above uncapped_threads is
// capped by the order and by the columns of work.
std::size_t capped_threads(std::size_t t, std::size_t n, std::size_t columns_cap) {
  if (t > uncapped_threads) {
    const std::size_t by_order = std::max(std::min(n / order_per_thread, uncapped_threads), n / order_per_extra_thread);
    const std::size_t l = std::min(by_order, columns_cap);
    if (l == 0) return 1;
    t = std::min(t, l);
  }
  return t < 2 ? 1 : t;
}

std::uint64_t saturating_work(std::uint64_t rows, std::uint64_t cols, std::uint64_t inner) {
  std::uint64_t rc = 0, work = 0;
  if (__builtin_mul_overflow(rows, cols, &rc) || __builtin_mul_overflow(rc, inner, &work)) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return work;
}

}  // namespace

std::size_t plan_factor_threads(std::size_t n, std::size_t budget) noexcept {
  if (n < parallel_min_order) return 1;
  if (n >= wide_block_order) {
    const std::size_t t = std::min(budget, n / order_per_wide_thread);
    return t < 2 ? 1 : t;
  }
  return capped_threads(budget, n, n / columns_per_thread);
}

std::size_t plan_solve_threads(std::size_t n, std::size_t k, std::size_t budget) noexcept {
  if (!((n >= parallel_min_order || k > parallel_many_columns) && k >= parallel_min_columns)) return 1;
  if (split_solve_by_rows(n, k)) return capped_threads(budget, n, k / columns_per_thread);
  // Column pieces are independent solves, each streaming the factors once
  // for a whole piece: arithmetic, not memory traffic, limits them, and every
  // piece may have its own thread.
  const std::size_t t = std::min(budget, piece_count(k, column_piece_width(k)));
  return t < 2 ? 1 : t;
}

bool product_is_small(std::uint64_t rows, std::uint64_t cols, std::uint64_t inner) {
  return saturating_work(rows, cols, inner) < threads::dense_work_per_thread || rows == 1 || cols == 1;
}

ProductGrid::ProductGrid(std::size_t rows, std::size_t cols) {
  row_cuts = std::clamp<std::size_t>(rows / grid_min_side, 1, grid_max_cuts);
  col_cuts = std::clamp<std::size_t>(cols / grid_min_side, 1, grid_max_cuts);
  height = piece_count(rows, row_cuts);
  width = piece_count(cols, col_cuts);
  row_cuts = piece_count(rows, height);
  col_cuts = piece_count(cols, width);
}

std::size_t column_piece_width(std::size_t k) { return std::max(column_min_piece, piece_count(k, column_max_pieces)); }

bool split_solve_by_rows(std::size_t n, std::size_t k) {
  return n >= rows_split_min_order && k >= column_min_piece && k <= rows_split_max_columns;
}

std::size_t elimination_block_width(std::size_t n) {
  // n / blocks_target to the nearest multiple of block_quantum.
  const std::size_t width = (n / blocks_target + block_quantum / 2) / block_quantum * block_quantum;
  return std::clamp(width, block_quantum, block_max);
}

std::size_t solve_block_width(std::size_t n) { return std::max(elimination_block_width(n), solve_block_min); }

}  // namespace quorix_core::linalg
