// Every planning decision of the dense linear algebra, in one place: how many
// threads a factorisation or a solve takes, and how products, solves and
// eliminations are cut into pieces. Each is a pure function of the problem's
// dimensions (and, for thread counts, of the thread budget,
// threads::current_num_threads() at the call), so the pieces, and with them
// every result, never depend on the number of threads. A thread count below 2
// means the calling thread alone; products take theirs from threads::dense.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorix_core::linalg {

// ---- Thread counts ----------------------------------------------------------------

// Factorisations and solves below this order run on the calling thread: their
// blocks are too small to pay for handing them to other threads.
inline constexpr std::size_t parallel_min_order = 64;
// A solve with fewer right-hand sides than this runs on the calling thread:
// narrower column pieces cost more in claims than they gain.
inline constexpr std::size_t parallel_min_columns = 32;
// ... unless the order is small but the right-hand sides exceed this many,
// which is enough column work to share on its own.
inline constexpr std::size_t parallel_many_columns = 64;
// Each thread gets at least this many columns of work (of the factors, or of
// the right-hand sides).
inline constexpr std::size_t columns_per_thread = 16;
// Up to this many threads the budget is taken as it is; beyond it the shared
// memory bandwidth of the trailing updates, not the arithmetic, limits the
// gain, and larger budgets are capped by the order:
inline constexpr std::size_t uncapped_threads = 4;
// one thread per this much order, up to uncapped_threads, ...
inline constexpr std::size_t order_per_thread = 512;
// ... and one per this much order beyond them.
inline constexpr std::size_t order_per_extra_thread = 2048;

// From this order on the LU's blocks are block_max wide, and its trailing
// updates, products of depth block_max, are limited by the arithmetic rather
// than by memory traffic: a factorisation takes one thread per
// order_per_wide_thread of order, whatever the budget, rather than the cap above.
inline constexpr std::size_t wide_block_order = 2048;
inline constexpr std::size_t order_per_wide_thread = 256;

// LU factorisation of an n x n matrix.
std::size_t plan_factor_threads(std::size_t n, std::size_t budget) noexcept;
// Solves of an n x n system for k right-hand sides.
std::size_t plan_solve_threads(std::size_t n, std::size_t k, std::size_t budget) noexcept;

// ---- Pieces -------------------------------------------------------------------------

// The number of pieces of `width` that cover [0, extent) (the last may be shorter).
inline std::size_t piece_count(std::size_t extent, std::size_t width) { return (extent + width - 1) / width; }

// Products: below threads::dense_work_per_thread multiply-adds, or with one
// row or column, a product is one kernel call on the calling thread.
bool product_is_small(std::uint64_t rows, std::uint64_t cols, std::uint64_t inner);

// Larger products are cut into a grid of at most grid_max_cuts x grid_max_cuts
// blocks of C, each at least grid_min_side on a side where the side allows:
// every block packs only its own share of the operands (a 128-wide block keeps
// the packed panels in cache), and the grid depends on the shape only.
inline constexpr std::size_t grid_max_cuts = 4;
inline constexpr std::size_t grid_min_side = 128;

struct ProductGrid {
  std::size_t row_cuts, col_cuts, height, width;

  ProductGrid(std::size_t rows, std::size_t cols);
  std::size_t pieces() const { return row_cuts * col_cuts; }
};

// Solves: the right-hand sides are cut into at most column_max_pieces pieces
// of at least column_min_piece columns (enough for one efficient triangular
// solve each); the cut depends on their count only.
inline constexpr std::size_t column_max_pieces = 16;
inline constexpr std::size_t column_min_piece = 32;
// From column_min_piece to rows_split_max_columns right-hand sides there are
// at most three column pieces, too few to keep four threads busy: from order
// rows_split_min_order on, where the row blocks are worth sharing (measured by
// the LU benchmark), their triangular solves are split by rows instead.
inline constexpr std::size_t rows_split_max_columns = 3 * column_min_piece;
inline constexpr std::size_t rows_split_min_order = 512;

// The width of the column pieces of k right-hand sides.
std::size_t column_piece_width(std::size_t k);
// Whether the solve of n x n for k right-hand sides is split by rows.
bool split_solve_by_rows(std::size_t n, std::size_t k);

// Block width of the LU: n / blocks_target rounded to a multiple of block_quantum,
// between block_quantum and block_max. Wider blocks make the products deeper
// (fewer passes over the trailing matrix, whose memory traffic limits several
// threads); narrower ones keep the panels, each finished by one thread, from
// holding up the others; some 16 blocks keep four threads busy.
inline constexpr std::size_t block_quantum = 32;
inline constexpr std::size_t block_max = 128;
inline constexpr std::size_t blocks_target = 16;
// The triangular solves use blocks of at least solve_block_min rows: their
// tasks (a product of one block by another) are short, and narrower ones
// would cost more in claims than they gain in parallel work.
inline constexpr std::size_t solve_block_min = 64;

std::size_t elimination_block_width(std::size_t n);
std::size_t solve_block_width(std::size_t n);

}  // namespace quorix_core::linalg
