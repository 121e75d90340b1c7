#include "cluster/interaction/local_matrix.hpp"

#include <utility>

#include "linalg/products.hpp"
#include "numerics/finite.hpp"

namespace quorix_core::cluster::interaction {

using linalg::Conjugation;
using linalg::product_into;
using linalg::product_views;

namespace {

bool finite_nonempty_square(const Matrix& m) {
  return m.rows() >= 1 && m.rows() == m.cols() && numerics::all_finite(view(m));
}

}  // namespace

LocalMatrix::LocalMatrix(std::vector<Matrix> blocks) : blocks_(std::move(blocks)) {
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
  if (blocks.empty()) return bad();
  for (const Matrix& b : blocks) {
    if (!finite_nonempty_square(b)) return bad();
  }
  return LocalMatrix(std::move(blocks));
}

Result<Matrix> LocalMatrix::apply(ConstMatrixView x, bool adjoint) const {
  auto out = numerics::memory::zeros(dimension_, x.cols);
  if (!out) return out;
  apply_blocks_into(view(*out), x, adjoint);
  return out;
}

void LocalMatrix::apply_blocks_into(std::span<const Matrix> blocks, MatrixView out, ConstMatrixView x, bool adjoint) {
  if (x.cols == 0) return;
  std::size_t offset = 0;
  for (const Matrix& block : blocks) {
    const std::size_t size = block.rows();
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
