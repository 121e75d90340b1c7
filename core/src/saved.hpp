// Byte codec of saved derivative states.
//
// A state is a flat little-endian byte string with no header, tag or version:
// counts and indices are u64, reals f64, complex numbers two f64 (real part
// first), degrees u32, orders i32, flags and kinds single bytes, matrices
// column-major. Its length is exactly the record's state_size; every framing
// fault is Invalid "invalid native derivative state".
//
// Reading never allocates more than the remaining bytes can fill: every count
// is compared with the bytes that remain before anything is allocated for it.
#pragma once

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <vector>

#include "basis.hpp"
#include "error.hpp"
#include "numerics/complex.hpp"
#include "numerics/memory.hpp"

namespace quorix_core::saved {

using numerics::Complex;
using numerics::memory::Matrix;
using basis::Position;
using Bytes = std::vector<std::uint8_t>;

// Encoded sizes in bytes.
inline constexpr std::uint64_t real_bytes = 8;
inline constexpr std::uint64_t complex_bytes = 16;
inline constexpr std::uint64_t position_bytes = 24;
inline constexpr std::uint64_t sw_mode_bytes = 17;  // index u64, l u32, m i32, polarization u8
inline constexpr std::uint64_t cw_mode_bytes = 21;  // index u64, kz f64, m i32, polarization u8

// Invalid "invalid native derivative state".
Error invalid();

namespace detail {

template <std::unsigned_integral U>
constexpr U to_little_endian(U v) {
  if constexpr (std::endian::native == std::endian::big && sizeof(U) > 1) {
    U out = 0;
    for (std::size_t i = 0; i < sizeof(U); ++i) {
      out = static_cast<U>((out << 8) | ((v >> (8 * i)) & 0xff));
    }
    return out;
  } else {
    return v;
  }
}

template <std::unsigned_integral U>
U load(const std::uint8_t* p) {
  U v;
  std::memcpy(&v, p, sizeof v);
  return to_little_endian(v);
}

template <std::unsigned_integral U>
void store(Bytes& buffer, U v) {
  v = to_little_endian(v);
  std::uint8_t bytes[sizeof v];
  std::memcpy(bytes, &v, sizeof v);
  buffer.insert(buffer.end(), bytes, bytes + sizeof v);
}

}  // namespace detail

// Cursor over the unread remainder of a state. It borrows the bytes. Every read
// takes bytes from the front, or fails with invalid() when too few remain.
// Copy a reader to look ahead without moving the original.
class Reader {
 public:
  Reader() = default;
  explicit Reader(std::span<const std::uint8_t> state) : data_(state.data()), remaining_(state.size()) {}

  // The unread bytes.
  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t remaining() const noexcept { return remaining_; }

  Result<std::uint64_t> usize() { return scalar<std::uint64_t>(); }
  // Any bit pattern, NaN and infinities included.
  Result<double> f64() {
    auto bits = scalar<std::uint64_t>();
    if (!bits) return bits.error();
    return std::bit_cast<double>(*bits);
  }
  Result<std::uint32_t> u32() { return scalar<std::uint32_t>(); }
  Result<std::int32_t> i32() {
    auto bits = scalar<std::uint32_t>();
    if (!bits) return bits.error();
    return std::bit_cast<std::int32_t>(*bits);
  }
  Result<std::uint8_t> byte() { return scalar<std::uint8_t>(); }
  // The next n bytes, borrowed from the state.
  Result<std::span<const std::uint8_t>> raw(std::uint64_t n) {
    if (n > remaining_) return invalid();
    std::span<const std::uint8_t> out(data_, static_cast<std::size_t>(n));
    advance(static_cast<std::size_t>(n));
    return out;
  }
  // Real part, then imaginary part; not checked for finiteness.
  Result<Complex> complex() {
    if (remaining_ < complex_bytes) return invalid();
    const Complex z{std::bit_cast<double>(detail::load<std::uint64_t>(data_)),
                    std::bit_cast<double>(detail::load<std::uint64_t>(data_ + real_bytes))};
    advance(complex_bytes);
    return z;
  }
  // A u64 element count c, accepted when element_size > 0 and c elements of
  // element_size bytes fit into the bytes that remain after the count.
  Result<std::uint64_t> count(std::uint64_t element_size) {
    auto c = usize();
    if (!c) return c;
    if (element_size == 0 || *c > remaining_ / element_size) return invalid();
    return c;
  }
  // Ok when no byte remains.
  Status finish() const {
    if (remaining_ != 0) return invalid();
    return {};
  }

 private:
  template <std::unsigned_integral U>
  Result<U> scalar() {
    if (remaining_ < sizeof(U)) return invalid();
    const U v = detail::load<U>(data_);
    advance(sizeof(U));
    return v;
  }
  void advance(std::size_t n) {
    data_ += n;
    remaining_ -= n;
  }

  const std::uint8_t* data_ = nullptr;
  std::size_t remaining_ = 0;
};

// ---- Field readers -------------------------------------------------------

// A real that must be finite.
Result<double> read_f64(Reader& reader);
// A complex number whose two parts must be finite.
Result<Complex> read_complex(Reader& reader);
// A medium's two wavenumbers as stored (no finiteness check).
Result<basis::Wavenumbers> read_wavenumbers(Reader& reader);
// The radial-kind byte: false for 0 (regular waves), true for 1 (outgoing waves).
Result<bool> read_radial(Reader& reader);
// A flag byte, 0 or 1.
Result<bool> read_flag(Reader& reader);
// rows x cols finite complex numbers in column-major order. The element bytes
// must remain in the reader before the matrix is allocated; with rows x cols = 0
// nothing is read. A failed allocation is the OutOfMemory error of zeros.
Result<Matrix> read_matrix(Reader& reader, std::uint64_t rows, std::uint64_t cols);
// One position, three reals without a finiteness check.
Result<Position> read_position(Reader& reader);
// A u64 position count, then that many positions (not checked for finiteness).
Result<std::vector<Position>> read_positions(Reader& reader);
// One mode record, decoded but not checked.
Result<sw::Mode> read_sw_mode(Reader& reader);
Result<cw::Mode> read_cw_mode(Reader& reader);
// A basis record without kind byte: u64 mode count, the mode records, the
// positions; then Basis::validate, whose message is returned unchanged.
Result<basis::SwBasis> read_sw_basis(Reader& reader);
Result<basis::CwBasis> read_cw_basis(Reader& reader);
// A kind byte (0 spherical, 1 cylindrical), then that kind's basis record.
Result<basis::MultipoleBasis> read_basis(Reader& reader);

struct BasisCounts {
  std::uint64_t modes = 0;
  std::uint64_t positions = 0;
  bool operator==(const BasisCounts&) const = default;
};
// Skips one basis record body whose mode records have mode_size bytes and
// returns its mode and position counts; nothing is decoded or validated.
// Call it on a copy of a reader to learn a record's dimensions ahead.
Result<BasisCounts> read_basis_counts(Reader& reader, std::uint64_t mode_size);

// The framing of a state that opens with two basis records (destination, then
// source; mode records of the given sizes): both counts read ahead, nothing
// decoded, and the state's length compared with what size(destination modes,
// destination positions, source modes, source positions) gives. invalid()
// unless it is exact; size's own error unchanged.
template <class Size>
Status check_basis_pair_length(std::span<const std::uint8_t> state, std::uint64_t destination_mode_size,
                               std::uint64_t source_mode_size, Size size) {
  Reader ahead(state);
  Result<BasisCounts> destination = read_basis_counts(ahead, destination_mode_size);
  if (!destination) return std::move(destination).error();
  Result<BasisCounts> source = read_basis_counts(ahead, source_mode_size);
  if (!source) return std::move(source).error();
  Result<std::uint64_t> length = size(destination->modes, destination->positions, source->modes, source->positions);
  if (!length) return std::move(length).error();
  if (*length != state.size()) return invalid();
  return {};
}

// ---- Sequences of like elements ------------------------------------------

// Element readers for read_sequence: the decoded type, the encoded size and
// the read itself.
namespace element {

struct RawReal {
  using value_type = double;
  static constexpr std::uint64_t bytes = real_bytes;
  static Result<double> read(Reader& r) { return r.f64(); }
};
struct FiniteComplex {
  using value_type = Complex;
  static constexpr std::uint64_t bytes = complex_bytes;
  static Result<Complex> read(Reader& r) { return read_complex(r); }
};
struct RawComplex {
  using value_type = Complex;
  static constexpr std::uint64_t bytes = complex_bytes;
  static Result<Complex> read(Reader& r) { return r.complex(); }
};
struct PositionRecord {
  using value_type = Position;
  static constexpr std::uint64_t bytes = position_bytes;
  static Result<Position> read(Reader& r) { return read_position(r); }
};
struct SwModeRecord {
  using value_type = sw::Mode;
  static constexpr std::uint64_t bytes = sw_mode_bytes;
  static Result<sw::Mode> read(Reader& r) { return read_sw_mode(r); }
};
struct CwModeRecord {
  using value_type = cw::Mode;
  static constexpr std::uint64_t bytes = cw_mode_bytes;
  static Result<cw::Mode> read(Reader& r) { return read_cw_mode(r); }
};

}  // namespace element

template <class E>
concept ElementReader = requires(Reader& r) {
  typename E::value_type;
  { E::bytes } -> std::convertible_to<std::uint64_t>;
  { E::read(r) } -> std::same_as<Result<typename E::value_type>>;
};

// count elements read one after the other into a new vector. The count must
// fit into the remaining bytes (else invalid(), before anything is allocated);
// the first failing element ends the read with its error.
template <ElementReader E>
Result<std::vector<typename E::value_type>> read_sequence(Reader& reader, std::uint64_t count) {
  using T = typename E::value_type;
  static_assert(E::bytes > 0);
  if (count > reader.remaining() / E::bytes) return invalid();
  std::vector<T> out;
  try {
    out.reserve(static_cast<std::size_t>(count));
  } catch (const std::bad_alloc&) {
    return Error::out_of_memory(count, sizeof(T));
  }
  for (std::uint64_t i = 0; i < count; ++i) {
    auto value = E::read(reader);
    if (!value) return std::move(value).error();
    out.push_back(*value);
  }
  return out;
}

// ---- Writers: append to a caller-owned buffer -----------------------------

inline void write_usize(Bytes& buffer, std::uint64_t v) { detail::store(buffer, v); }
inline void write_f64(Bytes& buffer, double v) { detail::store(buffer, std::bit_cast<std::uint64_t>(v)); }
inline void write_u32(Bytes& buffer, std::uint32_t v) { detail::store(buffer, v); }
inline void write_i32(Bytes& buffer, std::int32_t v) { detail::store(buffer, std::bit_cast<std::uint32_t>(v)); }
inline void write_byte(Bytes& buffer, std::uint8_t v) { buffer.push_back(v); }
inline void write_complex(Bytes& buffer, Complex z) {
  write_f64(buffer, z.re);
  write_f64(buffer, z.im);
}
// Each complex number in order; no count.
void write_complexes(Bytes& buffer, std::span<const Complex> values);
// The elements of a matrix (or any view) in column-major order; no dimensions.
void write_matrix(Bytes& buffer, ConstMatrixView matrix);
void write_position(Bytes& buffer, const Position& p);
// u64 P, then x, y, z of each position.
void write_positions(Bytes& buffer, std::span<const Position> positions);
void write_sw_mode(Bytes& buffer, const sw::Mode& mode);
void write_cw_mode(Bytes& buffer, const cw::Mode& mode);
// The basis record without kind byte.
void write_sw_basis(Bytes& buffer, const basis::SwBasis& basis);
void write_cw_basis(Bytes& buffer, const basis::CwBasis& basis);
// The kind byte, then the basis record: what read_basis reads.
void write_basis(Bytes& buffer, const basis::MultipoleBasis& basis);

// ---- State sizes ------------------------------------------------------------

// Overflow-checked sum of a state's field sizes:
//   StateSize().add(16).add(n, 17).add(p, 24).total()
class StateSize {
 public:
  StateSize& add(std::uint64_t bytes) {
    overflow_ = overflow_ || __builtin_add_overflow(total_, bytes, &total_);
    return *this;
  }
  StateSize& add(std::uint64_t count, std::uint64_t element_bytes) {
    std::uint64_t bytes = 0;
    overflow_ = overflow_ || __builtin_mul_overflow(count, element_bytes, &bytes);
    return add(bytes);
  }
  // A basis record body: 16 + mode_size modes + 24 positions.
  StateSize& add_basis(std::uint64_t mode_size, std::uint64_t modes, std::uint64_t positions) {
    return add(16).add(modes, mode_size).add(positions, position_bytes);
  }
  // The total, or invalid() when it overflows 64 bits.
  Result<std::uint64_t> total() const {
    if (overflow_) return invalid();
    return total_;
  }

 private:
  std::uint64_t total_ = 0;
  bool overflow_ = false;
};

// Length of a basis record body: 16 + mode_size N + 24 P.
Result<std::uint64_t> basis_size(std::uint64_t mode_size, std::uint64_t modes, std::uint64_t positions);
inline Result<std::uint64_t> basis_size(const basis::SwBasis& b) {
  return basis_size(sw_mode_bytes, b.modes.size(), b.positions.size());
}
inline Result<std::uint64_t> basis_size(const basis::CwBasis& b) {
  return basis_size(cw_mode_bytes, b.modes.size(), b.positions.size());
}

// An empty buffer with room for exactly size bytes, or OutOfMemory.
Result<Bytes> reserve_state(std::uint64_t size);

// ---- The protocol of saveable records ---------------------------------------

// save_state writes the record as bytes (length: the record's state_size);
// from_state rebuilds a record from a whole state, consuming every byte.
template <class R>
concept SavedState = requires(const R& record, std::span<const std::uint8_t> state) {
  { record.save_state() } -> std::same_as<Result<Bytes>>;
  { R::from_state(state) } -> std::same_as<Result<R>>;
};

}  // namespace quorix_core::saved
