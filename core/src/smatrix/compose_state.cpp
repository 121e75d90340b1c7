// Saved state of an AddResidual: n (u64), L1, L3, U0, U2 (n x n each), Y
// (n x 2n), then the junction solve's state with n rows and 2n columns.
#include <utility>

#include "saved.hpp"
#include "smatrix/compose.hpp"

namespace quorix_core::smatrix::compose {

namespace codec = quorix_core::saved;

// Rejecting n of 2^63 or more keeps 2 * n, the junction's column count, from wrapping. After 8
// bytes for n, the 96 bytes per n^2 cover the four n x n blocks and the n x 2n Y, six n^2 entries
// in all; the junction's own size is added last.
Result<std::uint64_t> AddResidual::state_size(std::uint64_t n) {
  if (n >= (std::uint64_t{1} << 63)) return codec::invalid();
  std::uint64_t square = 0;
  if (__builtin_mul_overflow(n, n, &square)) return codec::invalid();
  Result<std::uint64_t> junction = solve::InternalSolve::state_size(n, 2 * n);
  if (!junction) return junction;
  return codec::StateSize().add(8).add(square, 96).add(*junction).total();
}

// Writes n, L1, L3, U0, U2, Y and then the junction in exactly the order from_state reads them
// back, into a buffer reserved at the size state_size computes.
Result<std::vector<std::uint8_t>> AddResidual::save_state() const {
  Result<std::uint64_t> size = state_size(n());
  if (!size) return std::move(size).error();
  Result<codec::Bytes> out = codec::reserve_state(*size);
  if (!out) return std::move(out).error();
  codec::write_usize(*out, n());
  for (const Matrix* m : {&lower01_, &lower11_, &upper00_, &upper10_, &downward_}) codec::write_matrix(*out, *m);
  solve_.write_state(*out);
  return out;
}

// The whole length is compared with state_size before any matrix is read, so truncated or padded
// input fails before any block is parsed.
Result<AddResidual> AddResidual::from_state(std::span<const std::uint8_t> state) {
  codec::Reader reader(state);
  Result<std::uint64_t> n = reader.usize();
  if (!n) return codec::invalid();
  Result<std::uint64_t> size = state_size(*n);
  if (!size) return std::move(size).error();
  if (*size != state.size()) return codec::invalid();

  // Filled in saved order: L1, L3, U0, U2.
  Matrix blocks[4];
  for (Matrix& block : blocks) {
    Result<Matrix> m = codec::read_matrix(reader, *n, *n);
    if (!m) return std::move(m).error();
    block = std::move(*m);
  }
  Result<Matrix> downward = codec::read_matrix(reader, *n, 2 * *n);
  if (!downward) return std::move(downward).error();
  // state_size(*n) already succeeded above, and its total includes this junction size, so
  // dereferencing it here holds a value.
  Result<std::span<const std::uint8_t>> junction_bytes = reader.raw(*solve::InternalSolve::state_size(*n, 2 * *n));
  if (!junction_bytes) return std::move(junction_bytes).error();
  Result<solve::InternalSolve> junction = solve::InternalSolve::from_state(*junction_bytes);
  if (!junction) return std::move(junction).error();
  // The junction state carries its own shape, so it is checked against n rows and 2n columns.
  if (junction->solution().rows() != *n || junction->solution().cols() != 2 * *n) return codec::invalid();
  if (Status done = reader.finish(); !done) return std::move(done).error();
  return AddResidual(std::move(blocks[0]), std::move(blocks[1]), std::move(blocks[2]), std::move(blocks[3]),
                     std::move(*junction), std::move(*downward));
}

}  // namespace quorix_core::smatrix::compose
