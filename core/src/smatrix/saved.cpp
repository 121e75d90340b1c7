/*
 * Writes and reads the saved forms of stored S-matrix blocks, flag lists and complex value lists
 * through the shared byte codec.
 */
#include "smatrix/saved.hpp"

#include <utility>

namespace quorix_core::smatrix::saved {

namespace codec = quorix_core::saved;

void write_stored(std::vector<std::uint8_t>& buffer, const StoredBlock& block) {
  // The flag byte is 1 for a transposed block and 0 otherwise; read_stored reads the flag and then
  // the n x n entries, in the same order.
  codec::write_byte(buffer, block.transposed() ? 1 : 0);
  codec::write_matrix(buffer, block.data());
}

Result<StoredBlock> read_stored(codec::Reader& reader, std::uint64_t n) {
  Result<bool> transposed = codec::read_flag(reader);
  if (!transposed) return std::move(transposed).error();
  Result<Matrix> data = codec::read_matrix(reader, n, n);
  if (!data) return std::move(data).error();
  return StoredBlock(std::move(*data), *transposed);
}

Result<std::vector<bool>> read_flags(codec::Reader& reader, std::uint64_t count) {
  // Each flag takes one byte, so a count larger than the remaining bytes is rejected before it can
  // size the reservation.
  if (count > reader.remaining()) return codec::invalid();
  std::vector<bool> out;
  out.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    Result<bool> flag = codec::read_flag(reader);
    if (!flag) return std::move(flag).error();
    out.push_back(*flag);
  }
  return out;
}

Result<std::vector<Complex>> read_complex_values(codec::Reader& reader, std::uint64_t count) {
  return codec::read_sequence<codec::element::FiniteComplex>(reader, count);
}

}  // namespace quorix_core::smatrix::saved
