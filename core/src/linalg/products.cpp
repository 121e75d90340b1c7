/*
 * Computes C = op(A) op(B) for strided complex views. product_into handles empty and zero-depth
 * products itself and sends tiny ones to plain loops. It then pins BLAS to one thread and makes
 * either one product_block call or, for large products, cuts C into a ProductGrid whose pieces are
 * claimed by the threads that threads::dense grants. Each piece reads only its rows of A and
 * columns of B and writes its own block of C. product_block prefers one zgemm call, on C's
 * transpose if need be, and otherwise uses plain loops.
 */
#include "linalg/products.hpp"

#include <algorithm>
#include <limits>

#include "linalg/planning.hpp"
#include "linalg/schedule.hpp"
#include "threads.hpp"

namespace quorix_core::linalg {

using lapack::complex_one;
using lapack::complex_zero;
using lapack::lapack_int;
using lapack::max_lapack_int;
using lapack::to_int;

// A view qualifies when both dimensions fit lapack_int, its rows are contiguous (unless it has at
// most one row), and its column stride is at least max(rows, 1), which also rejects negative
// strides. With at most one column the stride is never read: a 3 x 1 view gets ld 3 whatever its
// col_stride.
bool blas_column_major(ConstMatrixView v, lapack_int& ld) {
  if (v.rows > static_cast<std::size_t>(max_lapack_int) || v.cols > static_cast<std::size_t>(max_lapack_int)) {
    return false;
  }
  const std::size_t min_ld = std::max<std::size_t>(v.rows, 1);
  if (v.rows > 1 && v.row_stride != 1) return false;
  if (v.cols <= 1) {
    ld = to_int(min_ld);
    return true;
  }
  if (v.col_stride < static_cast<std::ptrdiff_t>(min_ld) || v.col_stride > max_lapack_int) return false;
  ld = static_cast<lapack_int>(v.col_stride);
  return true;
}

namespace {

struct BlasOperand {
  char op = 'N';
  lapack_int ld = 1;
};

// op(x) as a BLAS operand: x itself ('N'), or the transpose ('T') or adjoint
// ('C') of the column-major storage of x's transpose.
bool blas_operand(const ConstMatrixView& x, bool conjugate, BlasOperand& out) {
  // zgemm has no conjugate-without-transpose operation, so a conjugated operand can only be passed
  // as the adjoint ('C') of its transpose's storage.
  if (!conjugate && blas_column_major(x, out.ld)) {
    out.op = 'N';
    return true;
  }
  if (blas_column_major(x.transposed(), out.ld)) {
    out.op = conjugate ? 'C' : 'T';
    return true;
  }
  return false;
}

Complex conj_if(Complex v, bool conjugate) { return conjugate ? conj(v) : v; }

// Any strides: the plain sum over the inner index, in order.
void product_loops(MatrixView c, ConstMatrixView a, ConstMatrixView b, Conjugation conj) {
  const bool conj_a = conj == Conjugation::Left;
  const bool conj_b = conj == Conjugation::Right;
  for (std::size_t j = 0; j < c.cols; ++j) {
    for (std::size_t i = 0; i < c.rows; ++i) {
      Complex sum = complex_zero;
      for (std::size_t l = 0; l < a.cols; ++l) sum += conj_if(a(i, l), conj_a) * conj_if(b(l, j), conj_b);
      c(i, j) = sum;
    }
  }
}

}  // namespace

// Checking each dimension first keeps the triple product from overflowing. For example, 4 x 4 x 4
// = 64 is tiny, but 4 x 4 x 5 = 80 is not.
bool product_is_tiny(std::size_t rows, std::size_t cols, std::size_t inner) {
  // Below this many multiply-adds a BLAS call costs more than the loops.
  constexpr std::size_t tiny_product_work = 64;
  if (rows > tiny_product_work || cols > tiny_product_work || inner > tiny_product_work) return false;
  return rows * cols * inner <= tiny_product_work;
}

namespace {

// Transposing C = op(A) op(B) swaps the operands, so the conjugation moves to the other side.
Conjugation swapped(Conjugation conj) {
  if (conj == Conjugation::Left) return Conjugation::Right;
  if (conj == Conjugation::Right) return Conjugation::Left;
  return Conjugation::None;
}

// One BLAS call where the views allow it; inner dimension at least 1.
void product_block(MatrixView c, ConstMatrixView a, ConstMatrixView b, Conjugation conj) {
  lapack_int ldc = 1;
  // The recursive call receives C^T, which passed the column-major test, so it recurses at most
  // once.
  if (!blas_column_major(c, ldc)) {
    lapack_int ldct = 1;
    if (blas_column_major(MatrixView(c).transposed(), ldct)) {
      // C^T = op(B)^T op(A)^T.
      product_block(c.transposed(), b.transposed(), a.transposed(), swapped(conj));
    } else {
      product_loops(c, a, b, conj);
    }
    return;
  }
  BlasOperand oa, ob;
  // m and n already fit lapack_int through the test on C; the inner dimension k is checked here.
  if (a.cols > static_cast<std::size_t>(max_lapack_int) || !blas_operand(a, conj == Conjugation::Left, oa) ||
      !blas_operand(b, conj == Conjugation::Right, ob)) {
    product_loops(c, a, b, conj);
    return;
  }
  const lapack_int m = to_int(c.rows), n = to_int(c.cols), k = to_int(a.cols);
  lapack::scipy_zgemm_(&oa.op, &ob.op, &m, &n, &k, &complex_one, a.data, &oa.ld, b.data, &ob.ld, &complex_zero,
                       c.data, &ldc, 1, 1);
}

}  // namespace

void product_into(MatrixView c, ConstMatrixView a, ConstMatrixView b, Conjugation conj) {
  const std::size_t m = c.rows, n = c.cols, k = a.cols;
  // An inner dimension of zero gives an empty sum, so C becomes zero; product_block requires k of
  // at least 1.
  if (m == 0 || n == 0) return;
  if (k == 0) {
    for (std::size_t j = 0; j < n; ++j) {
      for (std::size_t i = 0; i < m; ++i) c(i, j) = complex_zero;
    }
    return;
  }
  if (product_is_tiny(m, n, k)) {
    product_loops(c, a, b, conj);
    return;
  }
  // Parallel work comes only from the worker pool, so the pieces and their sums do not depend on
  // BLAS threading.
  lapack::use_single_threaded_blas();
  if (product_is_small(m, n, k)) {
    product_block(c, a, b, conj);
    return;
  }
  threads::dense(m, n, k, [&](threads::Parallelism parallelism) {
    const ProductGrid grid(m, n);
    claim_pieces(parallelism.thread_count(), grid.pieces(), [&](std::size_t p) {
      // Pieces run down the rows first. With m = n = 300: 300 / 128 gives 2 cuts, so pieces are
      // 150 high and wide; piece 3 starts at (150, 150).
      const std::size_t i0 = (p % grid.row_cuts) * grid.height, j0 = (p / grid.row_cuts) * grid.width;
      const std::size_t nr = std::min(grid.height, m - i0), nc = std::min(grid.width, n - j0);
      product_block(c.block(i0, j0, nr, nc), a.block(i0, 0, nr, k), b.block(0, j0, k, nc), conj);
    });
  });
}

Result<Matrix> product_views(ConstMatrixView a, ConstMatrixView b, Conjugation conj) {
  // Uninitialized storage is enough because product_into writes every element of C, including the
  // zeros when k is 0.
  auto c = numerics::memory::uninitialized(a.rows, b.cols);
  if (!c) return c;
  product_into(view(*c), a, b, conj);
  return c;
}

Result<Matrix> product_adjoint_right(const Matrix& a, const Matrix& b) {
  // B's transposed view with Conjugation::Right gives A B^H.
  return product_views(view(a), view(b).transposed(), Conjugation::Right);
}

void product_adjoint_right_into(Matrix& c, const Matrix& a, const Matrix& b) {
  product_into(view(c), view(a), view(b).transposed(), Conjugation::Right);
}

}  // namespace quorix_core::linalg
