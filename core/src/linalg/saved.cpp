#include "linalg/saved.hpp"

#include <algorithm>
#include <cmath>

#include "linalg/svd.hpp"
#include "numerics/memory.hpp"

namespace quorix_core::linalg {

namespace codec = quorix_core::saved;
using codec::StateSize;
using numerics::memory::try_vector;

namespace {

// Products of dimensions reach at most this many elements.
constexpr std::uint64_t max_elements = std::uint64_t{1} << 60;

// a b, or nothing when it overflows or reaches 2^60.
bool element_count(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  return !__builtin_mul_overflow(a, b, &out) && out < max_elements;
}

// The byte length of a whole state must be exactly its computed size.
Status expect_length(const Result<std::uint64_t>& size, std::size_t length) {
  if (!size) return size.error();
  if (*size != length) return codec::invalid();
  return {};
}

}  // namespace

namespace saved {

void write_matrix(Bytes& buffer, ConstMatrixView matrix) {
  for (std::size_t j = 0; j < matrix.cols; ++j) {
    for (std::size_t i = 0; i < matrix.rows; ++i) codec::write_complex(buffer, matrix(i, j));
  }
}

Result<DenseMatrix> read_dense(Reader& reader, std::uint64_t rows, std::uint64_t cols) {
  std::uint64_t count = 0;
  const bool overflow = __builtin_mul_overflow(rows, cols, &count);
  if (!overflow && count == 0) return dense_zeros(rows, cols);
  if (overflow || count > reader.remaining() / codec::complex_bytes) return codec::invalid();
  auto matrix = dense_zeros(rows, cols);
  if (!matrix) return matrix;
  for (std::uint64_t j = 0; j < cols; ++j) {
    for (std::uint64_t i = 0; i < rows; ++i) {
      auto z = codec::read_complex(reader);
      if (!z) return z.error();
      (*matrix)(static_cast<std::size_t>(i), static_cast<std::size_t>(j)) = *z;
    }
  }
  return matrix;
}

}  // namespace saved

// ---------------------------------------------------------------------------
// SvdvalsResidual: u64 rows, u64 cols, U, V, σ.

Result<std::uint64_t> SvdvalsResidual::state_size(std::uint64_t rows, std::uint64_t cols) {
  const std::uint64_t k = std::min(rows, cols);
  std::uint64_t rows_k = 0, cols_k = 0;
  if (k == 0 || !element_count(rows, k, rows_k) || !element_count(cols, k, cols_k) ||
      k >= (std::uint64_t{1} << 61)) {
    return codec::invalid();
  }
  return StateSize()
      .add(2 * 8)
      .add(rows_k, codec::complex_bytes)
      .add(cols_k, codec::complex_bytes)
      .add(k, codec::real_bytes)
      .total();
}

Result<codec::Bytes> SvdvalsResidual::save_state() const {
  auto size = state_size(rows(), cols());
  if (!size) return size.error();
  auto buffer = codec::reserve_state(*size);
  if (!buffer) return buffer;
  codec::write_usize(*buffer, rows());
  codec::write_usize(*buffer, cols());
  saved::write_matrix(*buffer, view(u_));
  saved::write_matrix(*buffer, view(v_));
  for (double value : values_) codec::write_f64(*buffer, value);
  return buffer;
}

Result<SvdvalsResidual> SvdvalsResidual::from_state(std::span<const std::uint8_t> state) {
  codec::Reader reader(state);
  if (reader.remaining() < 2 * 8) return codec::invalid();
  const std::uint64_t rows = *reader.usize(), cols = *reader.usize();
  if (Status length = expect_length(state_size(rows, cols), state.size()); !length) return std::move(length).error();
  const std::uint64_t k = std::min(rows, cols);
  auto u = saved::read_dense(reader, rows, k);
  if (!u) return std::move(u).error();
  auto v = saved::read_dense(reader, cols, k);
  if (!v) return std::move(v).error();
  auto values = try_vector<double>(k, 0.0);
  if (!values) return std::move(values).error();
  for (double& value : *values) {
    auto x = reader.f64();
    if (!x) return x.error();
    // -0.0 passes; the order is not checked.
    if (!std::isfinite(*x) || !(*x >= 0.0)) return codec::invalid();
    value = *x;
  }
  if (Status done = reader.finish(); !done) return std::move(done).error();
  return SvdvalsResidual(std::move(*values), std::move(*u), std::move(*v));
}

static_assert(codec::SavedState<SvdvalsResidual>);

}  // namespace quorix_core::linalg
