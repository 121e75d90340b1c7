// Saved state of an IlluminateResidual: n and m (u64), the eight stored blocks
// L0..L3, U0..U3, then u, v and b (n x m each) and the junction solve's state
// with n rows and m columns.
#include <utility>

#include "saved.hpp"
#include "smatrix/illuminate.hpp"
#include "smatrix/saved.hpp"

namespace quorix_core::smatrix::illuminate {

namespace codec = quorix_core::saved;

// The bound on n is checked first, then n * n and n * m for overflow. After 16 bytes for n and m,
// 128 bytes per n^2 cover the eight n x n stored blocks and 48 bytes per n * m cover u, v and b,
// three n x m matrices.
Result<std::uint64_t> IlluminateResidual::state_size(std::uint64_t n, std::uint64_t m) {
  if (n >= (std::uint64_t{1} << 57)) return codec::invalid();
  std::uint64_t square = 0, inputs = 0;
  if (__builtin_mul_overflow(n, n, &square) || __builtin_mul_overflow(n, m, &inputs)) return codec::invalid();
  Result<std::uint64_t> junction = solve::InternalSolve::state_size(n, m);
  if (!junction) return junction;
  return codec::StateSize().add(16).add(8).add(square, 128).add(inputs, 48).add(*junction).total();
}

// The write order n, m, L0 to L3, U0 to U3, u, v, b and then the junction is the order from_state
// reads back.
Result<std::vector<std::uint8_t>> IlluminateResidual::save_state() const {
  Result<std::uint64_t> size = state_size(n(), m());
  if (!size) return std::move(size).error();
  Result<codec::Bytes> out = codec::reserve_state(*size);
  if (!out) return std::move(out).error();
  codec::write_usize(*out, n());
  codec::write_usize(*out, m());
  for (const StoredBlock& block : lower_) saved::write_stored(*out, block);
  for (const StoredBlock& block : upper_) saved::write_stored(*out, block);
  for (const Matrix* x : {&up_, &down_, &downward_}) codec::write_matrix(*out, *x);
  solve_.write_state(*out);
  return out;
}

namespace {

// Reads four n x n stored blocks in order and returns the first error.
Result<std::array<StoredBlock, 4>> read_four(codec::Reader& reader, std::uint64_t n) {
  Result<StoredBlock> b0 = saved::read_stored(reader, n);
  if (!b0) return std::move(b0).error();
  Result<StoredBlock> b1 = saved::read_stored(reader, n);
  if (!b1) return std::move(b1).error();
  Result<StoredBlock> b2 = saved::read_stored(reader, n);
  if (!b2) return std::move(b2).error();
  Result<StoredBlock> b3 = saved::read_stored(reader, n);
  if (!b3) return std::move(b3).error();
  return std::array<StoredBlock, 4>{std::move(*b0), std::move(*b1), std::move(*b2), std::move(*b3)};
}

}  // namespace

Result<IlluminateResidual> IlluminateResidual::from_state(std::span<const std::uint8_t> state) {
  // At least 16 bytes guarantee that both usize reads below succeed, which is why their results
  // are dereferenced unchecked.
  if (state.size() < 16) return codec::invalid();
  codec::Reader reader(state);
  const std::uint64_t n = *reader.usize();
  const std::uint64_t m = *reader.usize();
  // Comparing the full length with state_size(n, m) rejects truncated or padded input before any
  // block is read.
  Result<std::uint64_t> size = state_size(n, m);
  if (!size) return std::move(size).error();
  if (*size != state.size()) return codec::invalid();

  Result<std::array<StoredBlock, 4>> lower = read_four(reader, n);
  if (!lower) return std::move(lower).error();
  Result<std::array<StoredBlock, 4>> upper = read_four(reader, n);
  if (!upper) return std::move(upper).error();
  // Read in saved order: u, v, then b, which goes into the downward slot.
  Matrix inputs[3];
  for (Matrix& x : inputs) {
    Result<Matrix> read = codec::read_matrix(reader, n, m);
    if (!read) return std::move(read).error();
    x = std::move(*read);
  }
  // state_size(n, m) succeeded above and its total includes this junction size, so the dereference
  // holds a value.
  Result<std::span<const std::uint8_t>> junction_bytes = reader.raw(*solve::InternalSolve::state_size(n, m));
  if (!junction_bytes) return std::move(junction_bytes).error();
  Result<solve::InternalSolve> junction = solve::InternalSolve::from_state(*junction_bytes);
  if (!junction) return std::move(junction).error();
  // The junction's own saved shape must match n rows and m columns.
  if (junction->solution().rows() != n || junction->solution().cols() != m) return codec::invalid();
  if (Status done = reader.finish(); !done) return std::move(done).error();
  return IlluminateResidual(std::move(*lower), std::move(*upper), std::move(inputs[0]), std::move(inputs[1]),
                            std::move(junction).value(), std::move(inputs[2]));
}

}  // namespace quorix_core::smatrix::illuminate
