/*
 * Holds the block-diagonal local matrix as its list of square blocks and applies it without
 * storing the zeros between blocks. The factories check that every block is finite, square and
 * nonempty, and the private constructor sums the block sizes into the dimension. apply,
 * apply_blocks_into and block_gradients walk the blocks with a running row offset, so block k only
 * ever touches its own rows. all_entries_finite spreads large finiteness checks over worker
 * threads.
 */
#include "cluster/interaction/local_matrix.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

#include "linalg/products.hpp"
#include "numerics/finite.hpp"
#include "numerics/parallel.hpp"

namespace quorix_core::cluster::interaction {

using linalg::Conjugation;
using linalg::product_into;
using linalg::product_views;

bool all_entries_finite(ConstMatrixView m) {
  // Entries per chunk: below two chunks the check stays on the calling thread.
  constexpr std::size_t chunk_entries = std::size_t{1} << 18;
  // Views under 2 × 2^18 = 524288 entries are checked on the calling thread; rows == 0 also avoids
  // the division below.
  if (m.rows == 0 || m.rows * m.cols < 2 * chunk_entries) return numerics::all_finite(m);
  // Columns per chunk; for 1000 rows that is 262144 / 1000 = 262, and at least 1 when rows exceed
  // 2^18.
  const numerics::parallel::Chunks columns(m.cols, std::max<std::size_t>(1, chunk_entries / m.rows));
  // A chunk skips its scan once another has found a non-finite entry; the result is read only
  // after run_chunks returns, and the lambda never fails.
  std::atomic<bool> finite{true};
  (void)numerics::parallel::run_chunks(columns, true, numerics::parallel::Guard::none, [&](std::size_t c) -> Status {
    if (finite.load(std::memory_order_relaxed) &&
        !numerics::all_finite(m.block(0, columns.begin(c), m.rows, columns.end(c) - columns.begin(c)))) {
      finite.store(false, std::memory_order_relaxed);
    }
    return {};
  });
  return finite.load(std::memory_order_relaxed);
}

namespace {

bool finite_nonempty_square(const Matrix& m) {
  return m.rows() >= 1 && m.rows() == m.cols() && all_entries_finite(view(m));
}

}  // namespace

LocalMatrix::LocalMatrix(std::vector<Matrix> blocks) : blocks_(std::move(blocks)) {
  // Each block is square, so its row count is also its width, and the sum is n.
  for (const Matrix& b : blocks_) dimension_ += b.rows();
}

Result<LocalMatrix> LocalMatrix::from_dense(Matrix matrix) {
  if (!finite_nonempty_square(matrix)) return Error::invalid("local matrix must be finite, square and nonempty");
  std::vector<Matrix> blocks;
  if (Status room = numerics::memory::try_reserve(blocks, 1); !room) return std::move(room).error();
  blocks.push_back(std::move(matrix));
  return LocalMatrix(std::move(blocks));
}

Result<LocalMatrix> LocalMatrix::from_blocks(std::vector<Matrix> blocks) {
  const auto bad = [] { return Error::invalid("local blocks must be finite nonempty square matrices"); };
  // An empty list is rejected before the loop, which would otherwise accept it.
  if (blocks.empty()) return bad();
  for (const Matrix& b : blocks) {
    if (!finite_nonempty_square(b)) return bad();
  }
  return LocalMatrix(std::move(blocks));
}

Result<Matrix> LocalMatrix::apply(ConstMatrixView x, bool adjoint) const {
  // Every row of out belongs to one block, whose product overwrites it.
  auto out = numerics::memory::uninitialized(dimension_, x.cols);
  if (!out) return out;
  apply_blocks_into(view(*out), x, adjoint);
  return out;
}

void LocalMatrix::apply_blocks_into(std::span<const Matrix> blocks, MatrixView out, ConstMatrixView x, bool adjoint) {
  // With no columns nothing is written.
  if (x.cols == 0) return;
  std::size_t offset = 0;
  for (const Matrix& block : blocks) {
    const std::size_t size = block.rows();
    // Block k reads and writes rows offset .. offset + size − 1, so out and x need n rows.
    const MatrixView rows_out = out.block(offset, 0, size, out.cols);
    const ConstMatrixView rows_in = x.block(offset, 0, size, x.cols);
    if (adjoint) {
      // T_k^H: the block read transposed and conjugated.
      product_into(rows_out, view(block).transposed(), rows_in, Conjugation::Left);
    } else {
      product_into(rows_out, view(block), rows_in, Conjugation::None);
    }
    offset += size;
  }
}

Result<std::vector<Matrix>> LocalMatrix::block_gradients(ConstMatrixView a, ConstMatrixView b) const {
  std::vector<Matrix> out;
  if (Status room = numerics::memory::try_reserve(out, blocks_.size()); !room) return std::move(room).error();
  std::size_t offset = 0;
  for (const Matrix& block : blocks_) {
    const std::size_t size = block.rows();
    // A_k B_k^H: B_k read transposed and conjugated.
    auto g = product_views(a.block(offset, 0, size, a.cols), b.block(offset, 0, size, b.cols).transposed(),
                           Conjugation::Right);
    if (!g) return std::move(g).error();
    out.push_back(std::move(*g));
    offset += size;
  }
  return out;
}

}  // namespace quorix_core::cluster::interaction
