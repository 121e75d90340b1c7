// Saved state of a FromArrayResidual: d and b (u64 each), R (d x d), the four
// channel matrices and X[0], X[1] (d x b each), all entries finite.
#include <utility>

#include "saved.hpp"
#include "smatrix/array.hpp"

namespace quorix_core::smatrix::array {

namespace codec = quorix_core::saved;

namespace {

// Multipole counts from 2^60 on are refused before any arithmetic: no record
// of that size can exist, and the guard keeps 16 d within 64 bits.
constexpr std::uint64_t multipole_limit = std::uint64_t{1} << 60;

// codec::read_matrix refuses non-finite entries.
Result<Matrix> read_finite(codec::Reader& reader, std::uint64_t rows, std::uint64_t cols) {
  return codec::read_matrix(reader, rows, cols);
}

}  // namespace

Result<std::uint64_t> FromArrayResidual::state_size(std::uint64_t multipoles, std::uint64_t modes) {
  if (multipoles == 0 || modes == 0 || multipoles >= multipole_limit) return codec::invalid();
  std::uint64_t square = 0, cross = 0;
  if (__builtin_mul_overflow(multipoles, multipoles, &square) || __builtin_mul_overflow(multipoles, modes, &cross))
    return codec::invalid();
  return codec::StateSize().add(16).add(square, 16).add(cross, 96).total();
}

Result<std::vector<std::uint8_t>> FromArrayResidual::save_state() const {
  Result<std::uint64_t> size = state_size(multipoles(), modes());
  if (!size) return std::move(size).error();
  Result<codec::Bytes> out = codec::reserve_state(*size);
  if (!out) return std::move(out).error();
  codec::write_usize(*out, multipoles());
  codec::write_usize(*out, modes());
  codec::write_matrix(*out, response_);
  for (const Matrix& c : channels_) codec::write_matrix(*out, c);
  for (const Matrix& x : responses_) codec::write_matrix(*out, x);
  return out;
}

Result<FromArrayResidual> FromArrayResidual::from_state(std::span<const std::uint8_t> state) {
  codec::Reader reader(state);
  Result<std::uint64_t> d = reader.usize();
  if (!d) return codec::invalid();
  Result<std::uint64_t> b = reader.usize();
  if (!b) return codec::invalid();
  Result<std::uint64_t> size = state_size(*d, *b);
  if (!size) return std::move(size).error();
  if (*size != state.size()) return codec::invalid();

  Result<Matrix> response = read_finite(reader, *d, *d);
  if (!response) return std::move(response).error();
  Channels channels;
  for (Matrix& c : channels) {
    Result<Matrix> m = read_finite(reader, *d, *b);
    if (!m) return std::move(m).error();
    c = std::move(*m);
  }
  std::array<Matrix, 2> responses;
  for (Matrix& x : responses) {
    Result<Matrix> m = read_finite(reader, *d, *b);
    if (!m) return std::move(m).error();
    x = std::move(*m);
  }
  if (Status done = reader.finish(); !done) return std::move(done).error();
  return FromArrayResidual(std::move(*response), std::move(channels), std::move(responses));
}

}  // namespace quorix_core::smatrix::array
