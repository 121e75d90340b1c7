/*
 * Builds S-matrix blocks from a square response R (d×d) and four channel matrices (d×b each).
 * First X[k] = R C[k] for k = 0, 1; then block 2o+k = C[2+o]^T X[k], with one added to the
 * diagonals of blocks 0 and 3. The returned residual keeps R, the channels and the X products.
 * pushforward maps input tangents to block tangents with the product rule, and pullback maps block
 * cotangents back to gradients of R and each channel.
 */
#include "smatrix/array.hpp"

#include <span>
#include <utility>

#include "linalg/products.hpp"
#include "numerics/finite.hpp"

namespace quorix_core::smatrix::array {

namespace {

using linalg::Conjugation;
using linalg::product_views;
using numerics::ConstMatrixView;

bool finite(const Matrix& m) { return numerics::all_finite(std::span<const Complex>(m.data(), m.size())); }

// Shape and finiteness are checked together, so a tangent or channel of the wrong size fails with
// the same message as a non-finite one.
bool finite_of_shape(const Matrix& m, std::uint64_t rows, std::uint64_t cols) {
  return m.rows() == rows && m.cols() == cols && finite(m);
}

ConstMatrixView transpose(const Matrix& m) { return m.view().transposed(); }

// c += d, both of one shape.
void add_into(Matrix& c, const Matrix& d) {
  // Elements are added in storage order, so both matrices must share shape and layout.
  for (std::size_t k = 0; k < c.size(); ++k) c.data()[k] += d.data()[k];
}

// a^T b + c^T d.
Result<Matrix> transposed_pair(const Matrix& a, const Matrix& b, const Matrix& c, const Matrix& d) {
  // pushforward uses this helper for the product rule of a transposed product: dC^T X + C^T dX.
  Result<Matrix> out = product_views(transpose(a), b);
  if (!out) return out;
  Result<Matrix> second = product_views(transpose(c), d);
  if (!second) return std::move(second).error();
  add_into(*out, *second);
  return out;
}

}  // namespace

Result<FromArray> from_array(Matrix response, Channels channels) {
  const std::uint64_t d = response.rows();
  const std::uint64_t b = channels[0].cols();
  // b comes from the first channel; the loop below then requires every channel, including that
  // one, to be d×b and finite.
  if (d == 0 || b == 0 || response.cols() != d || !finite(response)) return Error::invalid(inputs_text);
  for (const Matrix& c : channels)
    if (!finite_of_shape(c, d, b)) return Error::invalid(inputs_text);

  std::array<Matrix, 2> x;
  for (std::size_t k = 0; k < 2; ++k) {
    Result<Matrix> xk = product_views(response, channels[k]);
    if (!xk) return std::move(xk).error();
    x[k] = std::move(*xk);
  }
  SMatrixBlocks s;
  for (std::size_t o = 0; o < 2; ++o)
    for (std::size_t k = 0; k < 2; ++k) {
      // The block index is 2o+k. For example, o = 1, k = 0 gives s[2] = C[3]^T X[0], a b×b block.
      Result<Matrix> block = product_views(transpose(channels[2 + o]), x[k]);
      if (!block) return std::move(block).error();
      s[2 * o + k] = std::move(*block);
    }
  // The directly transmitted plane waves.
  for (const std::size_t diagonal : {0, 3})
    for (std::size_t i = 0; i < b; ++i) s[diagonal](i, i).re += 1.0;
  // A failed dimension check of the finished blocks is reported as a non-finite result, not as
  // invalid input.
  if (!dimension(s)) return Error::non_finite(non_finite_text);
  // R, the channels and X are moved into the residual because both derivative methods reuse them.
  return FromArray{std::move(s), FromArrayResidual(std::move(response), std::move(channels), std::move(x))};
}

Result<SMatrixBlocks> FromArrayResidual::pushforward(const Matrix& response_tangent,
                                                     const Channels& channel_tangents) const {
  const std::uint64_t d = multipoles(), b = modes();
  if (!finite_of_shape(response_tangent, d, d)) return Error::invalid(tangent_text);
  for (const Matrix& c : channel_tangents)
    if (!finite_of_shape(c, d, b)) return Error::invalid(tangent_text);

  // dX[k] = dR C[0][k] + R dC[0][k].
  std::array<Matrix, 2> dx;
  for (std::size_t k = 0; k < 2; ++k) {
    Result<Matrix> first = product_views(response_tangent, channels_[k]);
    if (!first) return std::move(first).error();
    Result<Matrix> second = product_views(response_, channel_tangents[k]);
    if (!second) return std::move(second).error();
    add_into(*first, *second);
    dx[k] = std::move(*first);
  }
  SMatrixBlocks ds;
  for (std::size_t o = 0; o < 2; ++o)
    for (std::size_t k = 0; k < 2; ++k) {
      // dS[2o+k] = dC[2+o]^T X[k] + C[2+o]^T dX[k].
      Result<Matrix> block = transposed_pair(channel_tangents[2 + o], responses_[k], channels_[2 + o], dx[k]);
      if (!block) return std::move(block).error();
      ds[2 * o + k] = std::move(*block);
    }
  return ds;
}

Result<FromArrayGradient> FromArrayResidual::pullback(const SMatrixBlocks& cotangent) const {
  Result<std::uint64_t> size = dimension(cotangent);
  if (!size) return std::move(size).error();
  // The cotangent blocks must have the same dimension b as the blocks that from_array produced.
  if (*size != modes()) return Error::invalid(cotangent_text);

  FromArrayGradient gradient;
  // The response gradient collects a term for each k, so it starts as a d×d zero matrix.
  Result<Matrix> gr = numerics::memory::zeros(multipoles(), multipoles());
  if (!gr) return std::move(gr).error();
  gradient.response = std::move(*gr);
  for (std::size_t k = 0; k < 2; ++k) {
    // gX[k] = conj(C[1][0]) G[0][k] + conj(C[1][1]) G[1][k].
    Result<Matrix> gx = product_views(channels_[2], cotangent[k], Conjugation::Left);
    if (!gx) return std::move(gx).error();
    Result<Matrix> lower = product_views(channels_[3], cotangent[2 + k], Conjugation::Left);
    if (!lower) return std::move(lower).error();
    add_into(*gx, *lower);
    // Adds gX[k] times the transpose of the conjugated C[k] to the response gradient.
    Result<Matrix> gr_k = product_views(*gx, transpose(channels_[k]), Conjugation::Right);
    if (!gr_k) return std::move(gr_k).error();
    add_into(gradient.response, *gr_k);
    // The gradient of C[k] is conj(R)^T gX[k].
    Result<Matrix> gc = product_views(transpose(response_), *gx, Conjugation::Left);
    if (!gc) return std::move(gc).error();
    gradient.channels[k] = std::move(*gc);
  }
  for (std::size_t o = 0; o < 2; ++o) {
    // gC[1][o] = conj(X[0]) G[o][0]^T + conj(X[1]) G[o][1]^T.
    Result<Matrix> gc = product_views(responses_[0], transpose(cotangent[2 * o]), Conjugation::Left);
    if (!gc) return std::move(gc).error();
    Result<Matrix> second = product_views(responses_[1], transpose(cotangent[2 * o + 1]), Conjugation::Left);
    if (!second) return std::move(second).error();
    add_into(*gc, *second);
    gradient.channels[2 + o] = std::move(*gc);
  }
  return gradient;
}

}  // namespace quorix_core::smatrix::array
