/*
 * Turns a CylinderResidual into a little-endian byte state and back. state_size gives the exact
 * byte count, with every product and sum checked for overflow. save_state recovers mmax from the
 * blocks per kz, then writes the header and, for each block, its kz index, its mirrored flag and
 * the body of its record. from_state checks the header against that exact size before it allocates
 * anything.
 */
#include "tmatrix/cylinder/saved.hpp"

#include "coeffs/mie_cyl/saved.hpp"

namespace quorix_core::tmatrix::cylinder {

namespace codec = quorix_core::saved;
namespace body = coeffs::mie_cyl::saved;

// The size is blocks times (interface bytes per layer plus 121), plus 24. For example, 2 kzs, mmax
// 1 and 1 layer give 6 blocks of 121 + 1304 bytes each, so 8550 + 24 = 8574.
Result<std::uint64_t> CylinderResidual::state_size(std::uint64_t kz_count, std::uint64_t mmax,
                                                  std::uint64_t layers) {
  std::uint64_t blocks = 0;
  if (kz_count == 0 || mmax > max_order || __builtin_mul_overflow(kz_count, 2 * mmax + 1, &blocks))
    return codec::invalid();
  std::uint64_t interfaces = 0;
  if (layers == 0 || __builtin_mul_overflow(layers, body::interface_bytes, &interfaces)) return body::invalid();
  std::uint64_t per_block = 0, total = 0;
  if (__builtin_add_overflow(interfaces, saved::block_fixed_bytes, &per_block) ||
      __builtin_mul_overflow(blocks, per_block, &total) || __builtin_add_overflow(total, saved::header_bytes, &total))
    return codec::invalid();
  return total;
}

Result<codec::Bytes> CylinderResidual::save_state() const {
  if (kz_count == 0 || blocks.size() % kz_count != 0) return codec::invalid();
  const std::uint64_t per_kz = blocks.size() / kz_count;
  // Each kz contributes 2 mmax + 1 blocks, so an even count per kz cannot come from this layout.
  if (per_kz % 2 == 0) return codec::invalid();
  auto size = state_size(kz_count, (per_kz - 1) / 2, layer_count);
  if (!size) return std::move(size).error();
  auto buffer = codec::reserve_state(*size);
  if (!buffer) return std::move(buffer).error();
  codec::write_usize(*buffer, kz_count);
  codec::write_usize(*buffer, layer_count);
  codec::write_usize(*buffer, blocks.size());
  for (const Block& b : blocks) {
    codec::write_usize(*buffer, b.kz_index);
    codec::write_byte(*buffer, b.mirrored ? 1 : 0);
    // A mirrored block points at its partner's record, so that body is written a second time.
    records[b.record].write_state(*buffer);
  }
  return buffer;
}

Result<CylinderResidual> CylinderResidual::from_state(std::span<const std::uint8_t> state) {
  if (state.size() < saved::header_bytes) return codec::invalid();
  codec::Reader reader(state);
  // The size check above ensures the 24 header bytes are present, so these three reads succeed.
  const std::uint64_t kz_count = *reader.usize();
  const std::uint64_t layers = *reader.usize();
  const std::uint64_t count = *reader.usize();
  if (kz_count == 0 || count == 0 || count % kz_count != 0 || (count / kz_count) % 2 == 0) return codec::invalid();
  auto size = state_size(kz_count, (count / kz_count - 1) / 2, layers);
  if (!size) return std::move(size).error();
  // The exact size match bounds count before the reservations below.
  if (*size != state.size()) return codec::invalid();

  // The exact size bounds the counts: count blocks of more than 1304 bytes fit.
  CylinderResidual residual;
  if (auto st = numerics::memory::try_reserve(residual.blocks, count); !st) return std::move(st).error();
  if (auto st = numerics::memory::try_reserve(residual.records, count); !st) return std::move(st).error();
  for (std::uint64_t b = 0; b < count; ++b) {
    auto kz_index = reader.usize();
    if (!kz_index) return std::move(kz_index).error();
    auto flag = reader.byte();
    if (!flag) return std::move(flag).error();
    if (*kz_index >= kz_count || *flag > 1) return codec::invalid();
    auto record = MieCylResidual::read_state(reader);
    if (!record) return std::move(record).error();
    if (record->radii.size() != layers) return codec::invalid();
    // The record index is b, so after a restore each block owns its record and records.size()
    // equals blocks.size().
    residual.blocks.push_back({*kz_index, b, *flag == 1});
    residual.records.push_back(std::move(*record));
  }
  if (auto done = reader.finish(); !done) return std::move(done).error();
  residual.kz_count = kz_count;
  residual.layer_count = layers;
  return residual;
}

}  // namespace quorix_core::tmatrix::cylinder
