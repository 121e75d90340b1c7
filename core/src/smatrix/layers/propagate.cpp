/*
 * Applies the layer phases P to a channel's blocks, S00 on its rows, S01 on both sides and S11 on
 * its columns, with S10 left as it is. propagate does this on heap Matrix blocks and keeps copies
 * of the inputs, and propagate_in_place does it on inline Blocks. The builders make elementwise 2
 * x 2 blocks for the tangents and adjoints of these maps: they allocate a zeroed block through
 * numerics::memory::zeros, fill it from a lambda and pass any allocation failure on, while the
 * in-place forms rewrite an existing block through rewrite.
 */
#include "smatrix/layers/propagate.hpp"

#include <cstddef>
#include <utility>

namespace quorix_core::smatrix::layers {

namespace {

constexpr std::size_t two = 2;

// A 2 x 2 block with entry (i, j) = f(i, j).
template <class F>
Result<Matrix> build(F&& f) {
  // An allocation failure from zeros is returned unchanged.
  Result<Matrix> out = numerics::memory::zeros(two, two);
  if (!out) return out;
  for (std::size_t j = 0; j < two; ++j)
    for (std::size_t i = 0; i < two; ++i) (*out)(i, j) = f(i, j);
  return out;
}

// The entries of a 2 x 2 block, column-major.
Block copy_block(const Matrix& m) {
  Block out;
  // Reads the first four entries of the matrix storage as column-major (0,0), (1,0), (0,1), (1,1),
  // which assumes a contiguous 2 x 2 block.
  for (std::size_t k = 0; k < 4; ++k) out.entries[k] = m.data()[k];
  return out;
}

// m(i, j) = f(i, j, m(i, j)) for every entry.
template <class F>
void rewrite(Matrix& m, F&& f) {
  for (std::size_t j = 0; j < two; ++j)
    for (std::size_t i = 0; i < two; ++i) m(i, j) = f(i, j, m(i, j));
}

}  // namespace

Propagated propagate(SMatrixBlocks s, const Pair& phase) {
  Propagated out;
  // Copied before the rewrites below, because those overwrite the same blocks.
  out.below = {copy_block(s[0]), copy_block(s[1]), copy_block(s[3])};
  rewrite(s[0], [&](std::size_t i, std::size_t, Complex v) { return phase[i] * v; });
  // With phase (p0, p1), entry (0, 1) becomes p0 (S01(0,1) p1).
  rewrite(s[1], [&](std::size_t i, std::size_t j, Complex v) { return phase[i] * (v * phase[j]); });
  rewrite(s[3], [&](std::size_t, std::size_t j, Complex v) { return v * phase[j]; });
  out.s = std::move(s);
  return out;
}

void propagate_in_place(std::array<Block, 4>& s, const Pair& phase) {
  for (std::size_t j = 0; j < two; ++j)
    for (std::size_t i = 0; i < two; ++i) {
      // Each entry is read and written only at its own (i, j), so updating in place needs no
      // scratch space; s[2] (S10) is left alone.
      s[0](i, j) = phase[i] * s[0](i, j);
      s[1](i, j) = phase[i] * (s[1](i, j) * phase[j]);
      s[3](i, j) = s[3](i, j) * phase[j];
    }
}

Result<Matrix> phase_rows_tangent(const Pair& a, ConstMatrixView m, const Pair& b, ConstMatrixView n) {
  return build([&](std::size_t i, std::size_t j) { return a[i] * m(i, j) + b[i] * n(i, j); });
}

Result<Matrix> phase_sandwich_tangent(const Pair& a, const Pair& b, ConstMatrixView m, ConstMatrixView n) {
  return build([&](std::size_t i, std::size_t j) {
    // The product rule for p_i m p_j with a = dp, b = p, m = S01 and n = dS01; the parentheses fix
    // the order in which the terms are summed.
    return a[j] * (b[i] * m(i, j)) + (b[j] * (a[i] * m(i, j)) + b[j] * (b[i] * n(i, j)));
  });
}

Result<Matrix> phase_columns_tangent(ConstMatrixView m, const Pair& a, ConstMatrixView n, const Pair& b) {
  return build([&](std::size_t i, std::size_t j) { return a[j] * m(i, j) + n(i, j) * b[j]; });
}

Result<Matrix> phase_rows(const Pair& d, ConstMatrixView m) {
  return build([&](std::size_t i, std::size_t j) { return d[i] * m(i, j); });
}

Result<Matrix> phase_sandwich(const Pair& d, ConstMatrixView m) {
  return build([&](std::size_t i, std::size_t j) { return d[j] * (d[i] * m(i, j)); });
}

Result<Matrix> phase_columns(ConstMatrixView m, const Pair& d) {
  return build([&](std::size_t i, std::size_t j) { return m(i, j) * d[j]; });
}

}  // namespace quorix_core::smatrix::layers

namespace quorix_core::smatrix::layers {

void phase_rows_in_place(const Pair& d, Matrix& m) {
  rewrite(m, [&](std::size_t i, std::size_t, Complex v) { return d[i] * v; });
}

void phase_sandwich_in_place(const Pair& d, Matrix& m) {
  rewrite(m, [&](std::size_t i, std::size_t j, Complex v) { return d[j] * (d[i] * v); });
}

void phase_columns_in_place(Matrix& m, const Pair& d) {
  rewrite(m, [&](std::size_t, std::size_t j, Complex v) { return v * d[j]; });
}

}  // namespace quorix_core::smatrix::layers
