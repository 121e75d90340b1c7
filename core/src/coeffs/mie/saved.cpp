/*
 * Writes and restores a MieResidual in the fixed byte layout given in saved.hpp. save_state sizes
 * a buffer from the interface count and writes the count, the size parameters, the materials, each
 * interface, then A^-1 and T. read_state reads them back in the same order after checking that the
 * count is non-zero and that the remaining bytes cover the whole body. The later reads are
 * therefore dereferenced without further checks. from_state also requires the reader to be
 * exhausted afterwards.
 */
#include "coeffs/mie/saved.hpp"

#include "numerics/memory.hpp"

namespace quorix_core::coeffs::mie::saved {

namespace codec = quorix_core::saved;

Error invalid() { return Error::invalid(invalid_text); }

Result<std::uint64_t> state_size(std::uint64_t n) {
  // A body with no interfaces is rejected, matching read_state.
  if (n == 0) return invalid();
  // For n = 1 the total is 184 + 1048 = 1232 bytes.
  auto total = codec::StateSize().add(fixed_bytes).add(n, interface_bytes).total();
  if (!total) return invalid();
  return total;
}

namespace {

void write_riccati(Bytes& buffer, const Riccati& r) {
  codec::write_complexes(buffer, r.regular);
  codec::write_complexes(buffer, r.outgoing);
  codec::write_complexes(buffer, r.d_regular);
  codec::write_complexes(buffer, r.d_outgoing);
}

// n complex values as stored; the caller has checked the length.
template <std::size_t N>
void read_complexes(Reader& reader, std::array<Complex, N>& out) {
  for (Complex& z : out) z = *reader.complex();
}

Riccati read_riccati(Reader& reader) {
  Riccati r;
  read_complexes(reader, r.regular);
  read_complexes(reader, r.outgoing);
  read_complexes(reader, r.d_regular);
  read_complexes(reader, r.d_outgoing);
  return r;
}

}  // namespace

void write_state(const MieResidual& residual, Bytes& buffer) {
  // Only n is stored; the reader derives the n size parameters and the n + 1 materials from it.
  codec::write_usize(buffer, residual.interfaces.size());
  for (double x : residual.sizes) codec::write_f64(buffer, x);
  for (const Material& m : residual.materials) material::write_material(buffer, m);
  for (const Interface& face : residual.interfaces) {
    codec::write_complexes(buffer, face.arguments);
    codec::write_complexes(buffer, face.impedances);
    // The four records in Interface order, each written as j, j~, h, h~, j', j~', h', h~'.
    for (const Riccati& r : face.riccati) write_riccati(buffer, r);
    codec::write_complexes(buffer, face.transfer);
    codec::write_complexes(buffer, face.amplitudes);
  }
  codec::write_complexes(buffer, residual.inverse);
  codec::write_complexes(buffer, residual.coefficients);
}

Result<MieResidual> read_state(Reader& reader) {
  auto count = reader.usize();
  if (!count) return std::move(count).error();
  const std::uint64_t n = *count;
  // The whole body must fit before anything is allocated or read:
  // 1048 n + 176 bytes after the count.
  std::uint64_t body = 0;
  // The 8-byte count is already consumed, hence fixed_bytes - 8; for n = 1 at least 1048 + 176 =
  // 1224 bytes must remain.
  if (n == 0 || __builtin_mul_overflow(n, interface_bytes, &body) ||
      __builtin_add_overflow(body, fixed_bytes - 8, &body) || body > reader.remaining())
    return invalid();

  MieResidual residual;
  // Reserving only after the length check ties allocation size to bytes actually present, so a
  // corrupt large count cannot force a huge allocation.
  if (auto st = numerics::memory::try_reserve(residual.sizes, n); !st) return std::move(st).error();
  if (auto st = numerics::memory::try_reserve(residual.materials, n + 1); !st) return std::move(st).error();
  if (auto st = numerics::memory::try_reserve(residual.interfaces, n); !st) return std::move(st).error();
  for (std::uint64_t i = 0; i < n; ++i) residual.sizes.push_back(*reader.f64());
  // Inclusive bound: n + 1 materials, core first.
  for (std::uint64_t i = 0; i <= n; ++i) residual.materials.push_back(*material::read_material(reader));
  for (std::uint64_t i = 0; i < n; ++i) {
    Interface& face = residual.interfaces.emplace_back();
    read_complexes(reader, face.arguments);
    read_complexes(reader, face.impedances);
    for (Riccati& r : face.riccati) r = read_riccati(reader);
    read_complexes(reader, face.transfer);
    read_complexes(reader, face.amplitudes);
  }
  read_complexes(reader, residual.inverse);
  read_complexes(reader, residual.coefficients);
  return residual;
}

Result<Bytes> save_state(const MieResidual& residual) {
  auto size = state_size(residual.interfaces.size());
  if (!size) return std::move(size).error();
  // The buffer is reserved at the exact body size before write_state appends to it.
  auto buffer = codec::reserve_state(*size);
  if (!buffer) return std::move(buffer).error();
  write_state(residual, *buffer);
  return buffer;
}

Result<MieResidual> from_state(std::span<const std::uint8_t> state) {
  Reader reader(state);
  auto residual = read_state(reader);
  // A read error is returned before the trailing-byte check.
  if (!residual) return residual;
  if (auto done = reader.finish(); !done) return std::move(done).error();
  return residual;
}

}  // namespace quorix_core::coeffs::mie::saved

namespace quorix_core::coeffs::mie {

// Both members forward to the free functions in the saved namespace.
Result<quorix_core::saved::Bytes> MieResidual::save_state() const { return saved::save_state(*this); }
Result<MieResidual> MieResidual::from_state(std::span<const std::uint8_t> state) { return saved::from_state(state); }

}  // namespace quorix_core::coeffs::mie
