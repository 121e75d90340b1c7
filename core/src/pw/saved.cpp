/*
 * Turns the residual records of plane-wave fields, phases, multipole expansions and axis
 * permutations into byte states and back. Each save_state sizes the state with state_size or
 * StateSize, reserves it, writes fixed-width header fields and then the arrays in a fixed order.
 * Each from_state reads the header, recomputes the size those counts imply and refuses any state
 * whose length differs before it reads an array. The shared readers copy and test elements block
 * by block, and the writers append raw memory on little-endian hosts, so the two sides use one
 * layout.
 */
#include "pw/saved.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <span>
#include <type_traits>

#include "numerics/finite.hpp"
#include "numerics/memory.hpp"
#include "pw/expand.hpp"
#include "pw/field.hpp"
#include "pw/permute.hpp"

namespace quorix_core::pw::saved {

namespace codec = quorix_core::saved;
using codec::Bytes;
using codec::invalid;

namespace {

// Element descriptor for the codec's sequence reader: one saved position, refused as invalid when
// any of its coordinates is not finite.
struct FinitePoint {
  using value_type = Position;
  // read_block compares this with sizeof(Position) to choose the raw-copy path and uses it to size
  // the raw span.
  static constexpr std::uint64_t bytes = codec::position_bytes;
  static Result<Position> read(Reader& r) {
    Result<Position> p = codec::read_position(r);
    if (!p.ok()) return p;
    for (double x : *p)
      if (!numerics::is_finite(x)) return invalid();
    return p;
  }
};

// Element descriptor for a wavevector: three saved complex numbers read in x, y, z order.
struct FiniteVector {
  using value_type = Vector;
  static constexpr std::uint64_t bytes = vector_bytes;
  static Result<Vector> read(Reader& r) {
    Vector v;
    for (Complex& c : v) {
      // The first failed read ends the vector with that read's error.
      Result<Complex> z = codec::read_complex(r);
      if (!z.ok()) return std::move(z).error();
      c = *z;
    }
    return v;
  }
};

// Element descriptor for a polarization label: one byte, refused when above 1.
struct PolarizationByte {
  using value_type = std::uint8_t;
  static constexpr std::uint64_t bytes = 1;
  static Result<std::uint8_t> read(Reader& r) {
    Result<std::uint8_t> b = r.byte();
    if (!b.ok()) return b;
    if (*b > 1) return invalid();
    return b;
  }
};

// Elements copied and tested per block of this many, while the block is in cache.
constexpr std::size_t read_block_elements = 512;

}  // namespace

// On little-endian hosts the elements are copied block by block and each
// block is tested before the next, which refuses the same states as reading
// them one by one.
template <class E, class Check>
Result<std::vector<typename E::value_type>> read_block(Reader& reader, std::uint64_t n, Check&& valid) {
  using T = typename E::value_type;
  // The raw-copy path needs the saved layout to match memory: a little-endian host, an element
  // exactly E::bytes wide and trivially copyable, so plain bytes can become a T.
  if constexpr (std::endian::native == std::endian::little && sizeof(T) == E::bytes &&
                std::is_trivially_copyable_v<T>) {
    // Dividing the remaining length avoids overflow in n * E::bytes and refuses a corrupt count
    // before reserving. For example, 100 remaining bytes at 48 per element hold 2 elements, so n =
    // 3 is refused.
    if (n > reader.remaining() / E::bytes) return invalid();
    std::vector<T> out;
    // A failed reservation is returned as its own error, not as invalid.
    if (Status room = numerics::memory::try_reserve(out, n); !room.ok()) return std::move(room).error();
    // All n elements' bytes are taken in one step, which moves the reader past them.
    Result<std::span<const std::uint8_t>> raw = reader.raw(n * E::bytes);
    if (!raw.ok()) return std::move(raw).error();
    const std::uint8_t* bytes = raw->data();
    // For n = 1300 the blocks hold 512, 512 and 276 elements. For n = 0 the loop never runs, so
    // the predicates never see an empty span.
    for (std::size_t first = 0; first < n; first += read_block_elements) {
      const std::size_t count = std::min<std::size_t>(read_block_elements, n - first);
      // Within the reserved capacity: no reallocation; the zeros of the
      // block are overwritten while it is in cache.
      out.resize(first + count);
      std::memcpy(static_cast<void*>(out.data() + first), bytes + first * sizeof(T), count * sizeof(T));
      // The predicate sees only the block just copied. One bad element fails the whole read.
      if (!valid(std::span<const T>(out.data() + first, count))) return invalid();
    }
    return out;
  } else {
    // Otherwise E::read decodes and tests each element in turn.
    return codec::read_sequence<E>(reader, n);
  }
}

Result<std::vector<Position>> read_points(Reader& reader, std::uint64_t n) {
  // Views the block as 3 * size contiguous doubles, which relies on the three coordinates of a
  // Position lying next to each other. front() is safe because every block holds at least one
  // element.
  return read_block<FinitePoint>(reader, n, [](std::span<const Position> v) {
    return numerics::all_finite(std::span<const double>(v.front().data(), 3 * v.size()));
  });
}

// Each Vector is viewed as three contiguous complex numbers, so a block of size s is tested as 3 *
// s values.
Result<std::vector<Vector>> read_vectors(Reader& reader, std::uint64_t n) {
  return read_block<FiniteVector>(reader, n, [](std::span<const Vector> v) {
    return numerics::all_finite(std::span<const Complex>(v.front().data(), 3 * v.size()));
  });
}

Result<std::vector<std::uint8_t>> read_polarizations(Reader& reader, std::uint64_t n) {
  // OR-ing the bytes tests every label in one pass. For the labels 1, 0, 2 the OR is 3, so the
  // block is refused.
  return read_block<PolarizationByte>(reader, n, [](std::span<const std::uint8_t> v) {
    std::uint8_t high = 0;
    for (std::uint8_t q : v) high |= q;
    return high <= 1;
  });
}

// Weights reuse the codec's finite-complex descriptor, and the predicate tests every weight in the
// block.
Result<std::vector<Complex>> read_weights(Reader& reader, std::uint64_t n) {
  return read_block<codec::element::FiniteComplex>(
      reader, n, [](std::span<const Complex> v) { return numerics::all_finite(v); });
}

// On little-endian hosts the memory is appended as it lies, which is exactly what read_block
// copies back. Other hosts go through the codec one position at a time.
void write_points(Bytes& out, std::span<const Position> points) {
  if constexpr (std::endian::native == std::endian::little) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(points.data());
    out.insert(out.end(), bytes, bytes + points.size_bytes());
  } else {
    for (const Position& p : points) codec::write_position(out, p);
  }
}

void write_vectors(Bytes& out, std::span<const Vector> vectors) {
  if constexpr (std::endian::native == std::endian::little) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(vectors.data());
    out.insert(out.end(), bytes, bytes + vectors.size_bytes());
  } else {
    for (const Vector& v : vectors)
      for (const Complex& c : v) codec::write_complex(out, c);
  }
}

// Same layout rule as write_points, for a flat run of complex numbers.
void write_complexes(Bytes& out, std::span<const Complex> values) {
  if constexpr (std::endian::native == std::endian::little) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(values.data());
    out.insert(out.end(), bytes, bytes + values.size_bytes());
  } else {
    codec::write_complexes(out, values);
  }
}

}  // namespace quorix_core::pw::saved

// ------------------------------------------------------------------ field

namespace quorix_core::pw::field {

using namespace quorix_core::pw::saved;
namespace codec = quorix_core::saved;

// The header is 19 bytes: two 8-byte counts plus three flag bytes. Weighted states add one complex
// number per wave.
Result<std::uint64_t> FieldResidual::state_size(std::uint64_t points, std::uint64_t waves, bool weighted) {
  if (points >= max_points) return codec::invalid();
  return codec::StateSize()
      .add(points, codec::position_bytes)
      .add(19)
      .add(waves, weighted ? wave_bytes + codec::complex_bytes : wave_bytes)
      .total();
}

// Writes the counts, then the weighted, helicity and fixed-vector flags, then points, vectors,
// labels and weights. from_state reads them back in this order.
Result<std::vector<std::uint8_t>> FieldResidual::save_state() const {
  Result<std::uint64_t> size = state_size(point_count(), wave_count(), weighted());
  if (!size.ok()) return std::move(size).error();
  Result<codec::Bytes> out = codec::reserve_state(*size);
  if (!out.ok()) return out;
  codec::write_usize(*out, point_count());
  codec::write_usize(*out, wave_count());
  codec::write_byte(*out, weighted() ? 1 : 0);
  codec::write_byte(*out, helicity_ ? 1 : 0);
  codec::write_byte(*out, fixed_vectors_ ? 1 : 0);
  write_points(*out, points_);
  write_vectors(*out, vectors_);
  out->insert(out->end(), polarizations_.begin(), polarizations_.end());
  // Weights are written only when coefficients are present, matching the weighted flag written
  // above.
  if (coefficients_) saved::write_complexes(*out, *coefficients_);
  return out;
}

Result<FieldResidual> FieldResidual::from_state(std::span<const std::uint8_t> state) {
  // This length test guarantees that the five header reads below succeed, which is why their
  // results are dereferenced unchecked.
  if (state.size() < 19) return codec::invalid();
  codec::Reader header(state);
  const std::uint64_t points = *header.usize();
  const std::uint64_t waves = *header.usize();
  const std::uint8_t weighted = *header.byte(), helicity = *header.byte(), fixed = *header.byte();
  // A zero point count passes here; a zero wave count does not. Each flag must be 0 or 1.
  if (waves == 0 || weighted > 1 || helicity > 1 || fixed > 1) return codec::invalid();
  Result<std::uint64_t> size = state_size(points, waves, weighted == 1);
  if (!size.ok()) return std::move(size).error();
  // The length must match exactly, so a truncated or padded state is refused before any array is
  // read.
  if (*size != state.size()) return codec::invalid();
  // The copy continues right after the 19 header bytes.
  codec::Reader reader = header;
  Result<std::vector<Position>> p = read_points(reader, points);
  if (!p.ok()) return std::move(p).error();
  Result<std::vector<Vector>> v = read_vectors(reader, waves);
  if (!v.ok()) return std::move(v).error();
  Result<std::vector<std::uint8_t>> q = read_polarizations(reader, waves);
  if (!q.ok()) return std::move(q).error();
  std::optional<std::vector<Complex>> weights;
  if (weighted == 1) {
    Result<std::vector<Complex>> w = read_weights(reader, waves);
    if (!w.ok()) return std::move(w).error();
    weights = std::move(*w);
  }
  if (Status end = reader.finish(); !end.ok()) return std::move(end).error();
  // The constructor takes vectors, labels, points and weights in that order, which is not the
  // saved order.
  return FieldResidual(std::move(*v), std::move(*q), std::move(*p), std::move(weights), helicity == 1, fixed == 1);
}

// The header holds only the point and wave counts (16 bytes). No labels or flags are saved.
Result<std::vector<std::uint8_t>> PhasesResidual::save_state() const {
  Result<std::uint64_t> size =
      codec::StateSize().add(16).add(point_count(), codec::position_bytes).add(wave_count(), vector_bytes).total();
  if (!size.ok()) return std::move(size).error();
  Result<codec::Bytes> out = codec::reserve_state(*size);
  if (!out.ok()) return out;
  codec::write_usize(*out, point_count());
  codec::write_usize(*out, wave_count());
  write_points(*out, points_);
  write_vectors(*out, vectors_);
  return out;
}

Result<PhasesResidual> PhasesResidual::from_state(std::span<const std::uint8_t> state) {
  if (state.size() < 16) return codec::invalid();
  codec::Reader reader(state);
  const std::uint64_t points = *reader.usize();
  const std::uint64_t waves = *reader.usize();
  // No state_size is shared here, so the point bound is tested directly.
  if (waves == 0 || points >= max_points) return codec::invalid();
  Result<std::uint64_t> size =
      codec::StateSize().add(16).add(points, codec::position_bytes).add(waves, vector_bytes).total();
  // A size that could not be totalled and a length mismatch both count as invalid.
  if (!size.ok() || *size != state.size()) return codec::invalid();
  Result<std::vector<Position>> p = read_points(reader, points);
  if (!p.ok()) return std::move(p).error();
  Result<std::vector<Vector>> v = read_vectors(reader, waves);
  if (!v.ok()) return std::move(v).error();
  if (Status end = reader.finish(); !end.ok()) return std::move(end).error();
  return PhasesResidual(std::move(*p), std::move(*v));
}

}  // namespace quorix_core::pw::field

// ------------------------------------------------------------------ expansion

namespace quorix_core::pw::expand {

using namespace quorix_core::pw::saved;
namespace codec = quorix_core::saved;

// The per-mode width depends on whether the basis is cylindrical or spherical.
Result<std::uint64_t> ExpansionResidual::state_size(std::uint64_t modes, std::uint64_t positions,
                                                    std::uint64_t waves, bool cylindrical) {
  return codec::StateSize()
      .add(modes, cylindrical ? codec::cw_mode_bytes : codec::sw_mode_bytes)
      .add(positions, codec::position_bytes)
      .add(16)
      .add(11)
      .add(waves, wave_bytes)
      .total();
}

// Writes the wave count, the helicity and fixed flags, then the basis, vectors and labels.
// from_state decodes them in this order.
Result<std::vector<std::uint8_t>> ExpansionResidual::save_state() const {
  Result<std::uint64_t> size =
      state_size(basis_.mode_count(), basis_.positions().size(), wave_count(), !basis_.is_spherical());
  if (!size.ok()) return std::move(size).error();
  Result<codec::Bytes> out = codec::reserve_state(*size);
  if (!out.ok()) return out;
  codec::write_usize(*out, wave_count());
  codec::write_byte(*out, helicity_ ? 1 : 0);
  codec::write_byte(*out, fixed_vectors_ ? 1 : 0);
  codec::write_basis(*out, basis_);
  write_vectors(*out, vectors_);
  out->insert(out->end(), polarizations_.begin(), polarizations_.end());
  return out;
}

Result<ExpansionResidual> ExpansionResidual::from_state(std::span<const std::uint8_t> state) {
  // The wave count alone needs 8 bytes before it can be read.
  if (state.size() < 8) return codec::invalid();
  codec::Reader reader(state);
  const std::uint64_t waves = *reader.usize();
  // The waves must fit before the basis is decoded.
  if ((state.size() - 8) / wave_bytes < waves || state.size() < 10) return codec::invalid();
  const std::uint8_t helicity = *reader.byte(), fixed = *reader.byte();
  if (helicity > 1 || fixed > 1) return codec::invalid();
  // Decoding the basis moves the reader to the first wavevector.
  Result<basis::MultipoleBasis> basis = codec::read_basis(reader);
  if (!basis.ok()) return std::move(basis).error();
  const bool cylindrical = !basis->is_spherical();
  Result<std::uint64_t> size = state_size(basis->mode_count(), basis->positions().size(), waves, cylindrical);
  // A zero wave count is refused only here, once the basis has given the full expected size.
  if (waves == 0 || !size.ok() || *size != state.size()) return codec::invalid();
  Result<std::vector<Vector>> v = read_vectors(reader, waves);
  if (!v.ok()) return std::move(v).error();
  // A cylindrical basis accepts only wavevectors whose z component has an imaginary part of
  // exactly 0.
  if (cylindrical) {
    for (const Vector& k : *v)
      if (k[2].im != 0.0) return codec::invalid();
  }
  Result<std::vector<std::uint8_t>> q = read_polarizations(reader, waves);
  if (!q.ok()) return std::move(q).error();
  if (Status end = reader.finish(); !end.ok()) return std::move(end).error();
  return ExpansionResidual(std::move(*basis), std::move(*v), std::move(*q), helicity == 1, fixed == 1);
}

}  // namespace quorix_core::pw::expand

// ------------------------------------------------------------------ permutation

namespace quorix_core::pw::permute {

using namespace quorix_core::pw::saved;
namespace codec = quorix_core::saved;

// The header is 17 bytes: the wave count, the turns as an 8-byte number, and the helicity byte.
Result<std::uint64_t> PermutationResidual::state_size(std::uint64_t waves) {
  if (waves >= max_permutation_waves) return codec::invalid();
  return codec::StateSize().add(17).add(waves, wave_bytes).total();
}

Result<std::vector<std::uint8_t>> PermutationResidual::save_state() const {
  Result<std::uint64_t> size = state_size(wave_count());
  if (!size.ok()) return std::move(size).error();
  Result<codec::Bytes> out = codec::reserve_state(*size);
  if (!out.ok()) return out;
  codec::write_usize(*out, wave_count());
  codec::write_usize(*out, turns_);
  codec::write_byte(*out, helicity_ ? 1 : 0);
  write_vectors(*out, vectors_);
  out->insert(out->end(), polarizations_.begin(), polarizations_.end());
  return out;
}

Result<PermutationResidual> PermutationResidual::from_state(std::span<const std::uint8_t> state) {
  if (state.size() < 17) return codec::invalid();
  codec::Reader reader(state);
  const std::uint64_t waves = *reader.usize();
  const std::uint64_t turns = *reader.usize();
  const std::uint8_t helicity = *reader.byte();
  // Enforces the constructor's invariants before any array is read: at least one wave, turns below
  // 3 and a helicity flag of 0 or 1.
  if (helicity > 1 || waves == 0 || turns >= 3 || waves >= max_permutation_waves) return codec::invalid();
  Result<std::uint64_t> size = state_size(waves);
  if (!size.ok() || *size != state.size()) return codec::invalid();
  Result<std::vector<Vector>> v = read_vectors(reader, waves);
  if (!v.ok()) return std::move(v).error();
  Result<std::vector<std::uint8_t>> q = read_polarizations(reader, waves);
  if (!q.ok()) return std::move(q).error();
  if (Status end = reader.finish(); !end.ok()) return std::move(end).error();
  // turns is kept as read, already below 3, with no further reduction modulo 3.
  return PermutationResidual(std::move(*v), std::move(*q), turns, helicity == 1);
}

}  // namespace quorix_core::pw::permute
