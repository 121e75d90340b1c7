/*
 * Serialises a MieCylResidual into the fixed layout of saved.hpp and reads it back. save_state
 * sizes the buffer from the interface count through state_size and then calls write_state;
 * read_state mirrors that write order field for field. read_state checks the count, the whole body
 * length and the order before it allocates, so most of its later reads are unchecked dereferences.
 * from_state runs read_state on a complete byte span and then calls finish on the reader.
 */
#include "coeffs/mie_cyl/saved.hpp"

#include "numerics/memory.hpp"

namespace quorix_core::coeffs::mie_cyl {

namespace codec = quorix_core::saved;

namespace saved {

Error invalid() { return Error::invalid(invalid_text); }

// For example, n = 2 gives 112 + 2608 = 2720 bytes; an overflowing total is rejected rather than
// wrapped.
Result<std::uint64_t> state_size(std::uint64_t n) {
  if (n == 0) return invalid();
  auto total = codec::StateSize().add(fixed_bytes).add(n, interface_bytes).total();
  if (!total) return invalid();
  return total;
}

}  // namespace saved

namespace {

// Complex values as stored; the caller has checked the length.
template <std::size_t N>
void read_complexes(codec::Reader& reader, std::array<Complex, N>& out) {
  // Each read result is dereferenced unchecked, which relies on the caller's length test.
  for (Complex& z : out) z = *reader.complex();
}

}  // namespace

void MieCylResidual::write_state(codec::Bytes& buffer) const {
  codec::write_usize(buffer, interfaces.size());
  // Widening to 64 bits before adding 128 keeps the value non-negative: m = -3 is stored as 125,
  // and m = 128 as 256.
  codec::write_usize(buffer, static_cast<std::uint64_t>(static_cast<std::int64_t>(m) + max_order));
  codec::write_f64(buffer, kz);
  codec::write_f64(buffer, k0);
  // The order here is radii, then all n + 1 materials, then the interfaces, and read_state reads
  // back in exactly this order.
  for (double r : radii) codec::write_f64(buffer, r);
  for (const Material& mat : materials) material::write_material(buffer, mat);
  for (const Interface& face : interfaces) {
    face.inner.write_state(buffer);
    face.outer.write_state(buffer);
    codec::write_complexes(buffer, face.outer_inverse);
    codec::write_complexes(buffer, face.transfer);
    codec::write_complexes(buffer, face.amplitudes);
  }
  codec::write_complexes(buffer, inverse);
  codec::write_complexes(buffer, coefficients);
}

Result<MieCylResidual> MieCylResidual::read_state(codec::Reader& reader) {
  auto count = reader.usize();
  if (!count) return std::move(count).error();
  const std::uint64_t n = *count;
  // The whole body must fit before anything is allocated: 1304 n + 104 bytes
  // after the count.
  std::uint64_t body = 0;
  // fixed_bytes includes the 8-byte count that has just been read, hence the 8 subtracted. For
  // example, n = 1 needs 1304 + 104 = 1408 more bytes. A zero count, or a count whose size
  // overflows, is rejected before any allocation.
  if (n == 0 || __builtin_mul_overflow(n, saved::interface_bytes, &body) ||
      __builtin_add_overflow(body, saved::fixed_bytes - 8, &body) || body > reader.remaining())
    return saved::invalid();
  // The length test above covers this read, so its result is dereferenced directly.
  const std::uint64_t order = *reader.usize();
  if (order > saved::max_stored_order) return saved::invalid();

  MieCylResidual residual;
  // This undoes the +128 offset: a stored 125 gives m = -3, and the bound above keeps m within
  // -128..128.
  residual.m = static_cast<std::int32_t>(static_cast<std::int64_t>(order) - max_order);
  residual.kz = *reader.f64();
  residual.k0 = *reader.f64();
  if (auto st = numerics::memory::try_reserve(residual.radii, n); !st) return std::move(st).error();
  if (auto st = numerics::memory::try_reserve(residual.materials, n + 1); !st) return std::move(st).error();
  if (auto st = numerics::memory::try_reserve(residual.interfaces, n); !st) return std::move(st).error();
  for (std::uint64_t i = 0; i < n; ++i) residual.radii.push_back(*reader.f64());
  for (std::uint64_t i = 0; i <= n; ++i) residual.materials.push_back(*material::read_material(reader));
  for (std::uint64_t i = 0; i < n; ++i) {
    Interface face;
    // Only the first interface's inner side is a core side, which matches how the evaluation
    // creates sides.
    auto inner = Side::read_state(reader, i == 0);
    if (!inner) return std::move(inner).error();
    auto outer = Side::read_state(reader, false);
    if (!outer) return std::move(outer).error();
    face.inner = std::move(*inner);
    face.outer = std::move(*outer);
    // 40 complexes: 16 for M_out^-1, 16 for T_i and 8 for C_i.
    if (reader.remaining() < 40 * codec::complex_bytes) return codec::invalid();
    read_complexes(reader, face.outer_inverse);
    read_complexes(reader, face.transfer);
    read_complexes(reader, face.amplitudes);
    residual.interfaces.push_back(std::move(face));
  }
  // 8 complexes: the 2 x 2 blocks A^-1 and T.
  if (reader.remaining() < 8 * codec::complex_bytes) return codec::invalid();
  read_complexes(reader, residual.inverse);
  read_complexes(reader, residual.coefficients);
  return residual;
}

Result<codec::Bytes> MieCylResidual::save_state() const {
  auto size = saved::state_size(interfaces.size());
  if (!size) return std::move(size).error();
  auto buffer = codec::reserve_state(*size);
  if (!buffer) return std::move(buffer).error();
  write_state(*buffer);
  return buffer;
}

Result<MieCylResidual> MieCylResidual::from_state(std::span<const std::uint8_t> state) {
  codec::Reader reader(state);
  auto residual = read_state(reader);
  if (!residual) return residual;
  // A residual that parsed successfully is still discarded if finish fails.
  if (auto done = reader.finish(); !done) return std::move(done).error();
  return residual;
}

}  // namespace quorix_core::coeffs::mie_cyl
