// Saved states of channel records: the basis record, the channel body and a
// final flags byte ((fixed_q << 1) | helicity for spheres, fixed_q for cylinders).
#include "channels/arrays.hpp"
#include "channels/kinds.hpp"
#include "saved.hpp"

namespace quorix_core::channels {

namespace {

// Bytes of one channel triple and of the body around the triples (ks, C,
// measure) plus the flags byte.
constexpr std::uint64_t triple_bytes = 17;
// With the bytes above, a body of c channels takes 17 c + 49 bytes including the flags byte; for c
// = 3 that is 51 + 49 = 100.
constexpr std::uint64_t body_frame_bytes = 32 + 8 + 8 + 1;

// Total saved size as the Result of StateSize: a fixed 16 bytes, `modes` entries of `mode_bytes`,
// the positions, the body frame and one 17-byte triple per channel. The two state_size overloads
// of each residual differ only in where these counts come from.
Result<std::uint64_t> size_of(std::uint64_t mode_bytes, std::uint64_t modes, std::uint64_t positions,
                              std::uint64_t channels) {
  return saved::StateSize()
      .add(16)
      .add(modes, mode_bytes)
      .add(positions, saved::position_bytes)
      .add(body_frame_bytes)
      .add(channels, triple_bytes)
      .total();
}

}  // namespace

// Writes the body in exactly the order read_channel_state reads it: both wavenumbers, the channel
// count, one (q0, q1, polarization) triple per channel, then the measure. The flags byte is left
// to the caller. polarizations is indexed by q's positions, so it needs at least q.size() entries.
void write_channel_state(saved::Bytes& buffer, const Wavenumbers& ks, std::span<const Transverse> q,
                         std::span<const std::uint8_t> polarizations, double measure) {
  saved::write_complex(buffer, ks[0]);
  saved::write_complex(buffer, ks[1]);
  saved::write_usize(buffer, q.size());
  for (std::size_t j = 0; j < q.size(); ++j) {
    saved::write_f64(buffer, q[j][0]);
    saved::write_f64(buffer, q[j][1]);
    saved::write_byte(buffer, polarizations[j]);
  }
  saved::write_f64(buffer, measure);
}

Result<ChannelBody> read_channel_state(saved::Reader& reader) {
  // Remaining bytes before the wavenumbers are read, so the length check below covers the whole
  // body and the trailing flags byte.
  const std::size_t before = reader.remaining();
  ChannelBody body;
  for (Complex& k : body.ks) {
    auto v = reader.complex();
    if (!v) return std::move(v).error();
    k = *v;
  }
  auto count = reader.count(triple_bytes);
  if (!count) return std::move(count).error();
  // The check below needs exactly 17 c + 49 bytes left from `before`; for c = 2 that is 83, so a
  // short state or any extra trailing byte is rejected before anything is allocated.
  const std::uint64_t c = *count;
  // c <= remaining / 17 keeps 17 c + 49 from overflowing.
  if (before != triple_bytes * c + body_frame_bytes) return saved::invalid();
  // Both vectors are allocated only after the length check, from a count the state's length
  // already bears out; a failed allocation returns an error.
  auto q = numerics::memory::try_vector<Transverse>(c);
  if (!q) return std::move(q).error();
  auto pol = numerics::memory::try_vector<std::uint8_t>(c);
  if (!pol) return std::move(pol).error();
  for (std::uint64_t j = 0; j < c; ++j) {
    auto q0 = reader.f64();
    if (!q0) return std::move(q0).error();
    auto q1 = reader.f64();
    if (!q1) return std::move(q1).error();
    auto p = reader.byte();
    if (!p) return std::move(p).error();
    (*q)[j] = {*q0, *q1};
    (*pol)[j] = *p;
  }
  auto measure = reader.f64();
  if (!measure) return std::move(measure).error();
  // body takes the vectors only after every read has succeeded; any earlier return drops the
  // partly filled vectors.
  body.q = std::move(*q);
  body.polarizations = std::move(*pol);
  body.measure = *measure;
  return body;
}

namespace {

// The flags byte, which must be the last byte and at most `max_flags`.
Result<std::uint8_t> read_flags(saved::Reader& reader, std::uint8_t max_flags) {
  auto flags = reader.byte();
  if (!flags) return std::move(flags).error();
  // finish runs before the range check, so a state with bytes after the flags reports finish's
  // error even when the flags value is also out of range.
  if (Status s = reader.finish(); !s) return std::move(s).error();
  if (*flags > max_flags) return saved::invalid();
  return *flags;
}

}  // namespace

Result<std::uint64_t> SphericalChannelsResidual::state_size() const {
  return size_of(saved::sw_mode_bytes, basis.modes.size(), basis.positions.size(), q.size());
}

// Same formula as the member overload, from counts given before a record exists.
Result<std::uint64_t> SphericalChannelsResidual::state_size(std::uint64_t multipoles, std::uint64_t positions,
                                                            std::uint64_t channels) {
  return size_of(saved::sw_mode_bytes, multipoles, positions, channels);
}

Result<saved::Bytes> SphericalChannelsResidual::save_state() const {
  auto size = state_size();
  if (!size) return std::move(size).error();
  // The buffer is reserved at the computed size, so the writes below match state_size byte for
  // byte.
  auto buffer = saved::reserve_state(*size);
  if (!buffer) return buffer;
  saved::write_sw_basis(*buffer, basis);
  write_channel_state(*buffer, ks, q, polarizations, measure);
  // Bit 1 holds fixed_q and bit 0 holds helicity, e.g. fixed_q with no helicity gives 2;
  // from_state accepts values up to 3.
  saved::write_byte(*buffer, std::uint8_t((fixed_q ? 2 : 0) + (helicity ? 1 : 0)));
  return buffer;
}

Result<SphericalChannelsResidual> SphericalChannelsResidual::from_state(std::span<const std::uint8_t> state) {
  saved::Reader reader(state);
  auto b = saved::read_sw_basis(reader);
  if (!b) return std::move(b).error();
  auto body = read_channel_state(reader);
  if (!body) return std::move(body).error();
  // Reads must follow the save order: basis, body, then flags.
  auto flags = read_flags(reader, 3);
  if (!flags) return std::move(flags).error();
  const bool helicity = (*flags & 1) != 0;
  // Only the helicity bit is passed to validation; the fixed_q bit is simply read back.
  if (Status s = validate_channels(body->ks, body->q, body->polarizations, helicity, body->measure); !s)
    return std::move(s).error();
  return SphericalChannelsResidual{std::move(*b),  std::move(body->q), std::move(body->polarizations),
                                   body->ks,       body->measure,      helicity,
                                   (*flags & 2) != 0};
}

Result<std::uint64_t> CylindricalChannelsResidual::state_size() const {
  return size_of(saved::cw_mode_bytes, basis.modes.size(), basis.positions.size(), q.size());
}

Result<std::uint64_t> CylindricalChannelsResidual::state_size(std::uint64_t multipoles, std::uint64_t positions,
                                                              std::uint64_t channels) {
  return size_of(saved::cw_mode_bytes, multipoles, positions, channels);
}

Result<saved::Bytes> CylindricalChannelsResidual::save_state() const {
  auto size = state_size();
  if (!size) return std::move(size).error();
  auto buffer = saved::reserve_state(*size);
  if (!buffer) return buffer;
  saved::write_cw_basis(*buffer, basis);
  write_channel_state(*buffer, ks, q, polarizations, measure);
  // A single 0/1 flag here; from_state reads it with a maximum of 1, so 2 or 3 are rejected.
  saved::write_byte(*buffer, std::uint8_t(fixed_q ? 1 : 0));
  return buffer;
}

Result<CylindricalChannelsResidual> CylindricalChannelsResidual::from_state(std::span<const std::uint8_t> state) {
  saved::Reader reader(state);
  auto b = saved::read_cw_basis(reader);
  if (!b) return std::move(b).error();
  auto body = read_channel_state(reader);
  if (!body) return std::move(body).error();
  auto flags = read_flags(reader, 1);
  if (!flags) return std::move(flags).error();
  // The cylinder check takes no helicity, and any nonzero flag becomes fixed_q.
  if (Status s = detail::validate_cylinder_data(body->ks, body->q, body->polarizations, body->measure); !s)
    return std::move(s).error();
  return CylindricalChannelsResidual{std::move(*b), std::move(body->q), std::move(body->polarizations),
                                     body->ks,      body->measure,      *flags != 0};
}

}  // namespace quorix_core::channels
