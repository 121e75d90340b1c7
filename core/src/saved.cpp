/*
 * Encodes and decodes the fields of saved states through the Reader cursor and Bytes buffers
 * declared in saved.hpp. Readers reject non-finite reals, flag bytes above 1 and unknown basis
 * kinds with the shared invalid() error. Before allocating anything, they compare each count with
 * the bytes that remain. Writers emit fields in the same order the readers take them: write_basis
 * gives a kind byte, mode count, modes and positions, which read_basis consumes. basis_size and
 * reserve_state let a caller compute a state's length and get a buffer of that capacity before
 * writing.
 */
#include "saved.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace quorix_core::saved {

// Every framing fault in the codec shares this one message, so callers cannot tell which field
// failed.
Error invalid() { return Error::invalid("invalid native derivative state"); }

Result<double> read_f64(Reader& reader) {
  auto v = reader.f64();
  // A short read passes through with its own error, because v is returned unchanged. Only a value
  // that was read and is NaN or infinite becomes invalid().
  if (v && !std::isfinite(*v)) return invalid();
  return v;
}

Result<Complex> read_complex(Reader& reader) {
  auto z = reader.complex();
  if (z && !numerics::is_finite(*z)) return invalid();
  return z;
}

Result<bool> read_flag(Reader& reader) {
  auto b = reader.byte();
  if (!b) return b.error();
  // Any byte other than 0 or 1 is rejected rather than taken as true; for example, 2 is rejected.
  if (*b > 1) return invalid();
  return *b == 1;
}

// The radial kind is stored as a plain flag byte, so it follows the same 0/1 rule.
Result<bool> read_radial(Reader& reader) { return read_flag(reader); }

namespace {

// Chooses at compile time between the bulk-copy paths and the element-by-element paths below.
constexpr bool little_endian = std::endian::native == std::endian::little;

// count finite complex numbers into out. On little-endian hosts the bytes are
// the numbers: one copy, then one finiteness pass over them.
Status read_finite_block(Reader& reader, Complex* out, std::uint64_t count) {
  if constexpr (little_endian) {
    // read_matrix has already bounded count by remaining/16, so this product cannot overflow.
    auto raw = reader.raw(count * complex_bytes);
    if (!raw) return raw.error();
    if (count != 0) std::memcpy(out, raw->data(), raw->size());
    // The whole block is copied before the single finiteness pass. On failure the reader has
    // already moved past the block.
    if (!numerics::all_finite(std::span<const Complex>(out, static_cast<std::size_t>(count)))) return invalid();
  } else {
    // Each element is converted by load and checked by read_complex, so the read stops at the
    // first non-finite element.
    for (std::uint64_t i = 0; i < count; ++i) {
      auto z = read_complex(reader);
      if (!z) return z.error();
      out[i] = *z;
    }
  }
  return {};
}

}  // namespace

Result<Matrix> read_matrix(Reader& reader, std::uint64_t rows, std::uint64_t cols) {
  std::uint64_t count = 0;
  // For example, rows = cols = 2^32 overflows 64 bits and is rejected below instead of wrapping.
  const bool overflow = __builtin_mul_overflow(rows, cols, &count);
  // An empty shape reads no bytes, so rows = 10^9 with cols = 0 succeeds even on an empty reader.
  if (!overflow && count == 0) return numerics::memory::zeros(rows, cols);
  // The elements must be there before the matrix is allocated, so that a
  // forged size cannot ask for more memory than the state could fill.
  if (overflow || count > reader.remaining() / complex_bytes) return invalid();
  // Every element is read into it before it is returned.
  auto matrix = numerics::memory::uninitialized(rows, cols);
  // An allocation failure is returned as the allocator's own error.
  if (!matrix) return matrix;
  if (Status read = read_finite_block(reader, matrix->data(), count); !read) return std::move(read).error();
  return matrix;
}

Result<Position> read_position(Reader& reader) {
  Position p;
  // Each coordinate is taken in order as raw bits. Unlike read_f64, NaN is accepted here.
  for (double& coordinate : p) {
    auto v = reader.f64();
    if (!v) return v.error();
    coordinate = *v;
  }
  return p;
}

Result<std::vector<Position>> read_positions(Reader& reader) {
  // count rejects a position count whose 24-byte records would overrun the remaining bytes, before
  // read_sequence reserves anything.
  auto count = reader.count(position_bytes);
  if (!count) return count.error();
  return read_sequence<element::PositionRecord>(reader, *count);
}

Result<sw::Mode> read_sw_mode(Reader& reader) {
  // One up-front check covers all four reads (8 + 4 + 4 + 1 = 17 bytes), which is why the Results
  // below are dereferenced without tests.
  if (reader.remaining() < sw_mode_bytes) return invalid();
  sw::Mode mode;
  mode.index = *reader.usize();
  mode.l = *reader.u32();
  mode.m = *reader.i32();
  mode.polarization = *reader.byte();
  return mode;
}

Result<cw::Mode> read_cw_mode(Reader& reader) {
  // Here the check covers 8 + 8 + 4 + 1 = 21 bytes. kz is stored as raw bits and is not checked
  // for finiteness.
  if (reader.remaining() < cw_mode_bytes) return invalid();
  cw::Mode mode;
  mode.index = *reader.usize();
  mode.kz = *reader.f64();
  mode.m = *reader.i32();
  mode.polarization = *reader.byte();
  return mode;
}

namespace {

template <class E>
Result<basis::Basis<typename E::value_type>> read_basis_body(Reader& reader) {
  // The mode count is bounded by the remaining bytes divided by E::bytes before read_sequence
  // allocates.
  auto mode_count = reader.count(E::bytes);
  if (!mode_count) return mode_count.error();
  auto modes = read_sequence<E>(reader, *mode_count);
  if (!modes) return std::move(modes).error();
  auto positions = read_positions(reader);
  if (!positions) return std::move(positions).error();
  basis::Basis<typename E::value_type> b{std::move(*modes), std::move(*positions)};
  // Validation runs only after both sequences are fully read, so a framing error is reported
  // before any basis error.
  if (auto status = b.validate(); !status) return std::move(status).error();
  return b;
}

template <class Mode, class WriteMode>
void write_basis_body(Bytes& buffer, const basis::Basis<Mode>& b, WriteMode write_mode) {
  // The field order mirrors read_basis_body: count, mode records, then write_positions with its
  // own count.
  write_usize(buffer, b.modes.size());
  for (const Mode& mode : b.modes) write_mode(buffer, mode);
  write_positions(buffer, b.positions);
}

}  // namespace

Result<basis::SwBasis> read_sw_basis(Reader& reader) { return read_basis_body<element::SwModeRecord>(reader); }

Result<basis::CwBasis> read_cw_basis(Reader& reader) { return read_basis_body<element::CwModeRecord>(reader); }

Result<basis::MultipoleBasis> read_basis(Reader& reader) {
  auto kind = reader.byte();
  if (!kind) return kind.error();
  // The kind byte is cast without a range check. A value matching no case, such as 2, falls out of
  // the switch to invalid().
  switch (static_cast<basis::BasisKind>(*kind)) {
    case basis::BasisKind::Spherical: {
      auto b = read_sw_basis(reader);
      if (!b) return std::move(b).error();
      return basis::MultipoleBasis(std::move(*b));
    }
    case basis::BasisKind::Cylindrical: {
      auto b = read_cw_basis(reader);
      if (!b) return std::move(b).error();
      return basis::MultipoleBasis(std::move(*b));
    }
  }
  return invalid();
}

Result<basis::Wavenumbers> read_wavenumbers(Reader& reader) {
  basis::Wavenumbers ks{};
  for (Complex& k : ks) {
    // The number of wavenumbers is fixed by the array type, not read from the state. Values are
    // taken raw, unlike read_complex.
    Result<Complex> value = reader.complex();
    if (!value) return std::move(value).error();
    k = *value;
  }
  return ks;
}

Result<BasisCounts> read_basis_counts(Reader& reader, std::uint64_t mode_size) {
  auto modes = reader.usize();
  if (!modes) return modes.error();
  // A zero mode size admits only zero modes. Otherwise dividing avoids overflowing modes *
  // mode_size; for example, with 100 bytes left and mode size 17, at most 5 modes fit.
  const bool fits = mode_size == 0 ? *modes == 0 : *modes <= reader.remaining() / mode_size;
  if (!fits) return invalid();
  // The mode bytes are skipped, not decoded. The fits check guarantees the product cannot
  // overflow.
  if (auto skipped = reader.raw(*modes * mode_size); !skipped) return skipped.error();
  auto positions = reader.count(position_bytes);
  if (!positions) return positions.error();
  if (auto skipped = reader.raw(*positions * position_bytes); !skipped) return skipped.error();
  return BasisCounts{*modes, *positions};
}

void write_complexes(Bytes& buffer, std::span<const Complex> values) {
  for (const Complex& z : values) write_complex(buffer, z);
}

void write_matrix(Bytes& buffer, ConstMatrixView matrix) {
  // When each column's elements are adjacent (row stride 1) on a little-endian host, whole columns
  // are appended as their raw bytes.
  if (little_endian && matrix.row_stride == 1) {
    // Contiguous columns: their bytes are the encoding.
    for (std::size_t j = 0; j < matrix.cols && matrix.rows != 0; ++j) {
      const auto* column = reinterpret_cast<const std::uint8_t*>(&matrix(0, j));
      buffer.insert(buffer.end(), column, column + matrix.rows * sizeof(Complex));
    }
    return;
  }
  // The general path handles any strides and big-endian hosts, one element at a time in
  // column-major order.
  for (std::size_t j = 0; j < matrix.cols; ++j) {
    for (std::size_t i = 0; i < matrix.rows; ++i) write_complex(buffer, matrix(i, j));
  }
}

void write_position(Bytes& buffer, const Position& p) {
  for (double coordinate : p) write_f64(buffer, coordinate);
}

void write_positions(Bytes& buffer, std::span<const Position> positions) {
  write_usize(buffer, positions.size());
  for (const Position& p : positions) write_position(buffer, p);
}

void write_sw_mode(Bytes& buffer, const sw::Mode& mode) {
  write_usize(buffer, mode.index);
  write_u32(buffer, mode.l);
  write_i32(buffer, mode.m);
  write_byte(buffer, mode.polarization);
}

void write_cw_mode(Bytes& buffer, const cw::Mode& mode) {
  write_usize(buffer, mode.index);
  write_f64(buffer, mode.kz);
  write_i32(buffer, mode.m);
  write_byte(buffer, mode.polarization);
}

void write_sw_basis(Bytes& buffer, const basis::SwBasis& b) { write_basis_body(buffer, b, write_sw_mode); }

void write_cw_basis(Bytes& buffer, const basis::CwBasis& b) { write_basis_body(buffer, b, write_cw_mode); }

void write_basis(Bytes& buffer, const basis::MultipoleBasis& b) {
  // The kind byte comes first; a basis without a spherical part is written as cylindrical.
  write_byte(buffer, static_cast<std::uint8_t>(b.kind()));
  if (const auto* sw = b.spherical()) {
    write_sw_basis(buffer, *sw);
  } else {
    write_cw_basis(buffer, *b.cylindrical());
  }
}

// For example, a spherical basis with 2 modes and 1 position gives 16 + 2·17 + 24 = 74 bytes. An
// overflow returns invalid().
Result<std::uint64_t> basis_size(std::uint64_t mode_size, std::uint64_t modes, std::uint64_t positions) {
  // Mode count and position count (8 bytes each), the modes, the positions.
  return StateSize().add(2 * 8).add(modes, mode_size).add(positions, position_bytes).total();
}

Result<Bytes> reserve_state(std::uint64_t size) {
  // Sizes above PTRDIFF_MAX are refused before any conversion to size_t or allocation.
  if (size > static_cast<std::uint64_t>(PTRDIFF_MAX)) return Error::out_of_memory(size, 1);
  // A state and a record restored from it (about as many bytes) live
  // together: keep blocks of twice the state warm, so that repeated saves and
  // restores reuse heap pages instead of faulting in fresh mappings.
  numerics::memory::keep_heap_warm(static_cast<std::size_t>(2 * size));
  Bytes buffer;
  try {
    // Only capacity is reserved; the buffer stays empty. Allocation exceptions become OutOfMemory
    // for size bytes.
    buffer.reserve(static_cast<std::size_t>(size));
  } catch (const std::bad_alloc&) {
    return Error::out_of_memory(size, 1);
  } catch (const std::length_error&) {
    return Error::out_of_memory(size, 1);
  }
  return buffer;
}

}  // namespace quorix_core::saved
