#include "smatrix/layers/propagate.hpp"

#include <cstddef>
#include <utility>

namespace quorix_core::smatrix::layers {

namespace {

constexpr std::size_t two = 2;

// A 2 x 2 block with entry (i, j) = f(i, j).
template <class F>
Result<Matrix> build(F&& f) {
  Result<Matrix> out = numerics::memory::zeros(two, two);
  if (!out) return out;
  for (std::size_t j = 0; j < two; ++j)
    for (std::size_t i = 0; i < two; ++i) (*out)(i, j) = f(i, j);
  return out;
}

// diag(p) as a full 2 x 2 block.
Result<Matrix> diagonal(const Pair& p) {
  return build([&](std::size_t i, std::size_t j) { return i == j ? p[i] : Complex{}; });
}

// X Y of 2 x 2 blocks, each sum in index order.
Result<Matrix> product(const Matrix& x, const Matrix& y) {
  return build([&](std::size_t i, std::size_t j) { return x(i, 0) * y(0, j) + x(i, 1) * y(1, j); });
}

}  // namespace

Result<Propagated> propagate(SMatrixBlocks s, const Pair& phase) {
  Result<Matrix> p = diagonal(phase);
  if (!p) return std::move(p).error();
  Result<Matrix> s00 = product(*p, s[0]);
  if (!s00) return std::move(s00).error();
  Result<Matrix> s01_p = product(s[1], *p);
  if (!s01_p) return std::move(s01_p).error();
  Result<Matrix> s01 = product(*p, *s01_p);
  if (!s01) return std::move(s01).error();
  Result<Matrix> s11 = product(s[3], *p);
  if (!s11) return std::move(s11).error();

  Propagated out;
  out.s[0] = std::move(*s00);
  out.s[1] = std::move(*s01);
  out.s[2] = std::move(s[2]);
  out.s[3] = std::move(*s11);
  out.below = {std::move(s[0]), std::move(s[1]), std::move(s[3])};
  return out;
}

Result<Matrix> phase_rows_tangent(const Pair& a, const Matrix& m, const Pair& b, const Matrix& n) {
  return build([&](std::size_t i, std::size_t j) { return a[i] * m(i, j) + b[i] * n(i, j); });
}

Result<Matrix> phase_sandwich_tangent(const Pair& a, const Pair& b, const Matrix& m, const Matrix& n) {
  return build([&](std::size_t i, std::size_t j) {
    return a[j] * (b[i] * m(i, j)) + (b[j] * (a[i] * m(i, j)) + b[j] * (b[i] * n(i, j)));
  });
}

Result<Matrix> phase_columns_tangent(const Matrix& m, const Pair& a, const Matrix& n, const Pair& b) {
  return build([&](std::size_t i, std::size_t j) { return a[j] * m(i, j) + n(i, j) * b[j]; });
}

Result<Matrix> phase_rows(const Pair& d, const Matrix& m) {
  return build([&](std::size_t i, std::size_t j) { return d[i] * m(i, j); });
}

Result<Matrix> phase_sandwich(const Pair& d, const Matrix& m) {
  return build([&](std::size_t i, std::size_t j) { return d[j] * (d[i] * m(i, j)); });
}

Result<Matrix> phase_columns(const Matrix& m, const Pair& d) {
  return build([&](std::size_t i, std::size_t j) { return m(i, j) * d[j]; });
}

}  // namespace quorix_core::smatrix::layers
