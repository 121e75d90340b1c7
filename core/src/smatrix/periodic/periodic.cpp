/*
 * Builds the 2n x 2n transfer matrix T of one period from the four n x n S-matrix blocks, and
 * keeps what its derivatives need. periodic() forms M = [S00 | S01] and P = [-S10 S00 | I - S10
 * S01], solves S11 X = P, and stacks M over X. The PeriodicResidual it returns holds M, S10 and
 * the solve record. pushforward carries block tangents through the same steps to dT, and pullback
 * runs them backwards from a cotangent of T to four block gradients.
 */
#include "smatrix/periodic/periodic.hpp"

#include <utility>

#include "linalg/products.hpp"
#include "numerics/finite.hpp"

namespace quorix_core::smatrix::periodic {

namespace {

using linalg::Conjugation;
using linalg::product_views;
using numerics::memory::zeros;

// [a | b] of two n x n blocks.
Result<Matrix> side_by_side(const Matrix& a, const Matrix& b) {
  // Both blocks must be n x n, because only a's row count is read.
  const std::size_t n = a.rows();
  Result<Matrix> out = zeros(n, 2 * n);
  if (!out) return out;
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t i = 0; i < n; ++i) {
      (*out)(i, j) = a(i, j);
      (*out)(i, n + j) = b(i, j);
    }
  return out;
}

// [top over bottom] of two n x 2n matrices.
Result<Matrix> stacked(const Matrix& top, const Matrix& bottom) {
  const std::size_t n = top.rows();
  Result<Matrix> out = zeros(2 * n, top.cols());
  if (!out) return out;
  for (std::size_t j = 0; j < top.cols(); ++j)
    for (std::size_t i = 0; i < n; ++i) {
      (*out)(i, j) = top(i, j);
      (*out)(n + i, j) = bottom(i, j);
    }
  return out;
}

// Rows [first, first + count) of m.
Result<Matrix> rows_of(const Matrix& m, std::size_t first, std::size_t count) {
  Result<Matrix> out = zeros(count, m.cols());
  if (!out) return out;
  for (std::size_t j = 0; j < m.cols(); ++j)
    for (std::size_t i = 0; i < count; ++i) (*out)(i, j) = m(first + i, j);
  return out;
}

// Columns [first, first + count) of m.
Result<Matrix> columns_of(const Matrix& m, std::size_t first, std::size_t count) {
  Result<Matrix> out = zeros(m.rows(), count);
  if (!out) return out;
  for (std::size_t j = 0; j < count; ++j)
    for (std::size_t i = 0; i < m.rows(); ++i) (*out)(i, j) = m(i, first + j);
  return out;
}

void negate(Matrix& m) {
  Complex* d = m.data();
  for (std::size_t e = 0; e < m.size(); ++e) d[e] = -d[e];
}

// This only transposes the view, which borrows m; each caller asks product_views for the
// conjugation that completes the adjoint.
ConstMatrixView adjoint(const Matrix& m) { return m.view().transposed(); }

}  // namespace

Result<Periodic> periodic(SMatrixBlocks smats) {
  Result<std::uint64_t> n = dimension(smats);
  if (!n) return std::move(n).error();
  Result<Matrix> top = side_by_side(smats[0], smats[1]);
  if (!top) return std::move(top).error();
  // P starts as S10 M, an n x 2n matrix.
  Result<Matrix> p = product_views(smats[2], *top);
  if (!p) return std::move(p).error();
  negate(*p);
  for (std::size_t i = 0; i < *n; ++i) (*p)(i, *n + i).re += 1.0;
  // S11 and P are moved into the solve, so smats[3] is spent here; the record keeps X = S11^-1 P
  // for the derivatives.
  Result<linalg::SolveResidual> solve = linalg::solve_owned(std::move(smats[3]), std::move(*p));
  if (!solve) return std::move(solve).error();
  // top is copied into T here before it is moved into the residual below, and smats[2] is moved
  // only after P has used it.
  Result<Matrix> transfer = stacked(*top, solve->x());
  if (!transfer) return std::move(transfer).error();
  return Periodic{std::move(*transfer), PeriodicResidual(std::move(*top), std::move(smats[2]), std::move(*solve))};
}

Result<Matrix> PeriodicResidual::pushforward(const SMatrixBlocks& tangent) const {
  Result<std::uint64_t> size = dimension(tangent);
  if (!size) return std::move(size).error();
  if (*size != n()) return Error::invalid(transfer_tangent_text);
  Result<Matrix> dm = side_by_side(tangent[0], tangent[1]);
  if (!dm) return std::move(dm).error();
  Result<Matrix> moved = product_views(tangent[2], top_rows_);
  if (!moved) return std::move(moved).error();
  Result<Matrix> carried = product_views(s10_, *dm);
  if (!carried) return std::move(carried).error();
  Complex* dp = moved->data();
  const Complex* c = carried->data();
  // Forms dP = -(dS10 M) - S10 dM in place; both products are n x 2n, so the flat loop pairs equal
  // entries.
  for (std::size_t e = 0; e < moved->size(); ++e) dp[e] = -dp[e] - c[e];
  // The solve's pushforward gives dX = S11^-1 (dP - dS11 X).
  Result<Matrix> dx = solve_.pushforward(tangent[3], std::move(*moved));
  if (!dx) return std::move(dx).error();
  return stacked(*dm, *dx);
}

Result<SMatrixBlocks> PeriodicResidual::pullback(Matrix cotangent) const {
  const std::size_t size = n();
  if (cotangent.rows() != 2 * size || cotangent.cols() != 2 * size || !numerics::all_finite(cotangent))
    return Error::invalid(transfer_cotangent_text);
  // The top rows of G are the gradient of M directly, and the bottom rows are the gradient of X.
  Result<Matrix> g_top = rows_of(cotangent, 0, size);
  if (!g_top) return std::move(g_top).error();
  Result<Matrix> g_bottom = rows_of(cotangent, size, size);
  if (!g_bottom) return std::move(g_bottom).error();
  // cotangent is replaced by an empty matrix because both halves are now copies and it is not read
  // again.
  cotangent = Matrix();
  Result<std::pair<Matrix, Matrix>> solved = solve_.pullback(std::move(*g_bottom));
  if (!solved) return std::move(solved).error();
  auto& [g_s11, g_p] = *solved;
  // Since P = -S10 M + [0 | I], the S10 gradient is -G_P M^H; Conjugation::Right on the transposed
  // M supplies the conjugate.
  Result<Matrix> g_s10 = product_views(g_p, adjoint(top_rows_), Conjugation::Right);
  if (!g_s10) return std::move(g_s10).error();
  negate(*g_s10);
  // M also reaches T through P, so S10^H G_P is subtracted from the direct gradient to give G_M.
  Result<Matrix> back = product_views(adjoint(s10_), g_p, Conjugation::Left);
  if (!back) return std::move(back).error();
  Complex* g = g_top->data();
  const Complex* b = back->data();
  for (std::size_t e = 0; e < g_top->size(); ++e) g[e] = g[e] - b[e];
  SMatrixBlocks out;
  // The left and right n columns of G_M are the S00 and S01 gradients.
  Result<Matrix> g_s00 = columns_of(*g_top, 0, size);
  if (!g_s00) return std::move(g_s00).error();
  Result<Matrix> g_s01 = columns_of(*g_top, size, size);
  if (!g_s01) return std::move(g_s01).error();
  out[0] = std::move(*g_s00);
  out[1] = std::move(*g_s01);
  out[2] = std::move(*g_s10);
  out[3] = std::move(g_s11);
  return out;
}

}  // namespace quorix_core::smatrix::periodic
