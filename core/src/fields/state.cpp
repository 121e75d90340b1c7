// The sampled-field state: P (u64), the basis record (kind byte, modes,
// positions), ks (four f64), helicity byte, radial byte, P points; the field
// record appends its M coefficients.
#include <limits>

#include "fields/field.hpp"
#include "numerics/finite.hpp"

namespace quorix_core::fields {

namespace {

// P, kind byte, mode count, position count, ks, helicity byte, radial byte.
constexpr std::uint64_t fixed_bytes = 8 + 1 + 8 + 8 + 32 + 1 + 1;
// A field record holds fewer than 2^60 coefficients.
constexpr std::uint64_t coefficient_limit = std::uint64_t{1} << 60;

// Chooses the width of one saved mode from the basis kind. The same width sizes the record and
// locates the flag bytes in read_sampled_state.
std::uint64_t mode_bytes(bool cylindrical) { return cylindrical ? saved::cw_mode_bytes : saved::sw_mode_bytes; }

// A field record is the operator record followed by one complex per mode. A mode count at or above
// coefficient_limit is rejected before any sizing is attempted.
Result<std::uint64_t> field_state_size(std::uint64_t modes, std::uint64_t positions, std::uint64_t points,
                                       bool cylindrical) {
  if (modes >= coefficient_limit) return saved::invalid();
  auto size = OperatorResidual::state_size(modes, positions, points, cylindrical);
  if (!size) return size;
  return saved::StateSize().add(*size).add(modes, saved::complex_bytes).total();
}

// Takes the counts from a live WaveSet so that saving reserves exactly the size that reading will
// later demand. The flag adds the coefficient block.
Result<std::uint64_t> record_size(const WaveSet& waves, std::size_t points, bool coefficients) {
  const bool cylindrical = !waves.basis().is_spherical();
  const std::uint64_t modes = waves.mode_count();
  const std::uint64_t positions = waves.basis().positions().size();
  return coefficients ? field_state_size(modes, positions, points, cylindrical)
                      : OperatorResidual::state_size(modes, positions, points, cylindrical);
}

}  // namespace

// Sums the fixed header, each mode, each basis position and each sample point. A sample point
// takes position_bytes, the same as a basis position. An error from StateSize::total is passed on
// unchanged.
Result<std::uint64_t> OperatorResidual::state_size(std::uint64_t modes, std::uint64_t positions, std::uint64_t points,
                                                   bool cylindrical) {
  return saved::StateSize()
      .add(fixed_bytes)
      .add(modes, mode_bytes(cylindrical))
      .add(positions, saved::position_bytes)
      .add(points, saved::position_bytes)
      .total();
}

// The write order is the read order of read_sampled_state: point count, basis, the four ks,
// helicity byte, radial byte, points. Changing one side without the other breaks both the size
// checks and the flag offset.
Status write_sampled_state(saved::Bytes& out, const WaveSet& waves, std::span<const Position> points) {
  saved::write_usize(out, points.size());
  saved::write_basis(out, waves.basis());
  for (const Complex& k : waves.ks()) saved::write_complex(out, k);
  saved::write_byte(out, waves.helicity() ? 1 : 0);
  saved::write_byte(out, waves.singular() ? 1 : 0);
  for (const Position& p : points) saved::write_position(out, p);
  return {};
}

Result<SampledState> read_sampled_state(std::span<const std::uint8_t> state, bool coefficients) {
  // Nine bytes are the 8-byte point count plus the kind byte, enough to read both before the
  // length is known.
  if (state.size() < 9) return saved::invalid();
  saved::Reader reader(state);
  auto points = reader.usize();
  if (!points) return std::move(points).error();
  // A copy of the reader peeks at the kind and counts, so `reader` still stands at the start of
  // the basis for read_basis.
  saved::Reader ahead = reader;
  auto kind = ahead.byte();
  if (!kind) return std::move(kind).error();
  if (*kind > 1) return saved::invalid();
  const bool cylindrical = *kind == 1;
  auto counts = saved::read_basis_counts(ahead, mode_bytes(cylindrical));
  if (!counts) return std::move(counts).error();
  // The expected total comes from the header counts alone, and the state must match it exactly.
  // Every later read therefore has its bytes.
  auto expected = coefficients ? field_state_size(counts->modes, counts->positions, *points, cylindrical)
                               : OperatorResidual::state_size(counts->modes, counts->positions, *points, cylindrical);
  if (!expected) return std::move(expected).error();
  if (state.size() != *expected) return saved::invalid();
  // The two flag bytes after the basis and ks are framing too: checked before the basis.
  const std::uint64_t flags = fixed_bytes - 2 + counts->modes * mode_bytes(cylindrical) +
                              counts->positions * saved::position_bytes;
  // The offset skips P, kind, both counts and ks (fixed_bytes - 2), then the modes and positions.
  // For a spherical basis with 3 modes and 2 positions it is 57 + 3 * sw_mode_bytes + 2 *
  // position_bytes. Both bytes lie before the points, so they are in range.
  if (state[flags] > 1 || state[flags + 1] > 1) return saved::invalid();

  // Resumes right after P, reading the basis that `ahead` only counted.
  auto basis = saved::read_basis(reader);
  if (!basis) return std::move(basis).error();
  Wavenumbers ks{};
  for (Complex& k : ks) {
    auto value = reader.complex();
    if (!value) return std::move(value).error();
    k = *value;
  }
  auto helicity = saved::read_flag(reader);
  if (!helicity) return std::move(helicity).error();
  auto singular = saved::read_radial(reader);
  if (!singular) return std::move(singular).error();
  // The ks and flags are checked by WaveSet::create together with the basis.
  auto waves = WaveSet::create(std::move(*basis), ks, *helicity, *singular);
  if (!waves) return std::move(waves).error();
  // The exact length above guarantees the points' bytes.
  auto at = numerics::memory::try_vector<Position>(*points);
  if (!at) return std::move(at).error();
  for (Position& p : *at) {
    auto value = saved::read_position(reader);
    if (!value) return std::move(value).error();
    p = *value;
  }
  if (auto status = validate_points(*at); !status) return std::move(status).error();
  // `rest` holds the bytes after the points: the coefficients of a field record, empty for an
  // operator record.
  return SampledState{std::move(*waves), std::move(*at), std::span<const std::uint8_t>(reader.data(), reader.remaining())};
}

Result<saved::Bytes> OperatorResidual::save_state() const {
  auto size = record_size(waves_, points_.size(), false);
  if (!size) return std::move(size).error();
  auto out = saved::reserve_state(*size);
  if (!out) return out;
  if (auto status = write_sampled_state(*out, waves_, points_); !status) return std::move(status).error();
  return out;
}

Result<OperatorResidual> OperatorResidual::from_state(std::span<const std::uint8_t> state) {
  auto read = read_sampled_state(state, false);
  if (!read) return std::move(read).error();
  // An operator record may carry nothing after its points.
  if (!read->rest.empty()) return saved::invalid();
  return OperatorResidual(std::move(read->waves), std::move(read->points));
}

Result<saved::Bytes> FieldResidual::save_state() const {
  auto size = record_size(waves_, points_.size(), true);
  if (!size) return std::move(size).error();
  auto out = saved::reserve_state(*size);
  if (!out) return out;
  if (auto status = write_sampled_state(*out, waves_, points_); !status) return std::move(status).error();
  // The coefficients come after the sampled state, one complex per mode in mode order.
  saved::write_complexes(*out, coefficients_);
  return out;
}

Result<FieldResidual> FieldResidual::from_state(std::span<const std::uint8_t> state) {
  auto read = read_sampled_state(state, true);
  if (!read) return std::move(read).error();
  saved::Reader reader(read->rest);
  const std::size_t modes = read->waves.mode_count();
  // Checks that enough bytes remain for every coefficient before allocating storage for them.
  if (modes > reader.remaining() / saved::complex_bytes) return saved::invalid();
  auto coefficients = numerics::memory::try_vector<Complex>(modes);
  if (!coefficients) return std::move(coefficients).error();
  for (Complex& c : *coefficients) {
    auto value = reader.complex();
    if (!value) return std::move(value).error();
    c = *value;
  }
  if (auto status = reader.finish(); !status) return std::move(status).error();
  // Finiteness is checked only after every coefficient has been read. A single NaN or infinity
  // rejects the whole record.
  for (const Complex& c : *coefficients)
    if (!numerics::is_finite(c)) return Error::invalid(coefficients_text);
  return FieldResidual(std::move(read->waves), std::move(read->points), std::move(*coefficients));
}

}  // namespace quorix_core::fields
