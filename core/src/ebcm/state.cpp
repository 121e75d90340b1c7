// Saved state of the Q-matrix record (layout in qmat.hpp).
#include "ebcm/qmat.hpp"

namespace quorix_core::ebcm {

namespace {

// Counts and flags ahead of the modes, and the complex values at the end.
constexpr std::uint64_t header_bytes = 3 * 8 + 2;
// Four wavenumbers followed by two impedances, stored last.
constexpr std::uint64_t complex_values = 4 + 2;
// l (u32), m (i32), polarization (u8).
constexpr std::uint64_t mode_bytes = 9;
// Four sample columns of one f64 each.
constexpr std::uint64_t sample_bytes = 4 * saved::real_bytes;

// Each mode takes 9 bytes, matching mode_bytes. The mode's index is not written, and read_modes
// restores it as 0.
void write_modes(saved::Bytes& buffer, std::span<const ModeTriple> modes) {
  for (const ModeTriple& mode : modes) {
    saved::write_u32(buffer, mode.l);
    saved::write_i32(buffer, mode.m);
    saved::write_byte(buffer, mode.polarization);
  }
}

void write_column(saved::Bytes& buffer, const std::vector<double>& column) {
  for (double v : column) saved::write_f64(buffer, v);
}

// The count is checked against the bytes left before the vector is allocated. With 20 bytes
// remaining at most 2 modes fit, so a count of 3 is rejected at once. Otherwise a corrupt count
// could request a huge allocation.
Result<std::vector<ModeTriple>> read_modes(saved::Reader& reader, std::uint64_t count) {
  if (count > reader.remaining() / mode_bytes) return saved::invalid();
  std::vector<ModeTriple> modes(static_cast<std::size_t>(count));
  for (ModeTriple& mode : modes) {
    auto l = reader.u32();
    if (!l) return std::move(l).error();
    auto m = reader.i32();
    if (!m) return std::move(m).error();
    auto polarization = reader.byte();
    if (!polarization) return std::move(polarization).error();
    mode = {0, *l, *m, *polarization};
  }
  return modes;
}

}  // namespace

// Zero counts are rejected because validate would reject such a record anyway. Traced with n = a =
// b = 1: 26 + 9 + 9 + 32 + 6 complex values gives 122 + 32 + 18 = 172 bytes.
Result<std::uint64_t> QmatResidual::state_size(std::uint64_t samples, std::uint64_t destinations,
                                               std::uint64_t sources) {
  if (samples == 0 || destinations == 0 || sources == 0) return saved::invalid();
  return saved::StateSize()
      .add(header_bytes)
      .add(destinations, mode_bytes)
      .add(sources, mode_bytes)
      .add(samples, sample_bytes)
      .add(complex_values, saved::complex_bytes)
      .total();
}

// The buffer is reserved at the exact computed size. The writes must follow the order from_state
// reads back: counts, flags, destination modes, source modes, the four sample columns, ks, zs.
Result<saved::Bytes> QmatResidual::save_state() const {
  const std::uint64_t n = sample_count();
  auto size = state_size(n, destination.size(), source.size());
  if (!size) return std::move(size).error();
  auto buffer = saved::reserve_state(*size);
  if (!buffer) return buffer;
  saved::Bytes& out = *buffer;
  saved::write_usize(out, n);
  saved::write_usize(out, destination.size());
  saved::write_usize(out, source.size());
  saved::write_byte(out, singular ? 1 : 0);
  saved::write_byte(out, radial_area_factor ? 1 : 0);
  write_modes(out, destination);
  write_modes(out, source);
  write_column(out, samples.polar_angles);
  write_column(out, samples.weights);
  write_column(out, samples.radii);
  write_column(out, samples.slopes);
  saved::write_complexes(out, ks);
  saved::write_complexes(out, zs);
  return buffer;
}

Result<QmatResidual> QmatResidual::from_state(std::span<const std::uint8_t> state) {
  saved::Reader reader(state);
  // The three u64 counts must be present before anything else is read.
  if (state.size() < 3 * 8) return saved::invalid();
  auto n = reader.usize();
  if (!n) return std::move(n).error();
  auto a = reader.usize();
  if (!a) return std::move(a).error();
  auto b = reader.usize();
  if (!b) return std::move(b).error();
  auto size = state_size(*n, *a, *b);
  if (!size) return std::move(size).error();
  // The buffer length must match the size implied by the counts exactly, so truncated or padded
  // input is rejected before any mode or sample vector is allocated.
  if (*size != state.size()) return saved::invalid();

  QmatResidual record;
  auto singular = saved::read_flag(reader);
  if (!singular) return std::move(singular).error();
  auto radial_area_factor = saved::read_flag(reader);
  if (!radial_area_factor) return std::move(radial_area_factor).error();
  record.singular = *singular;
  record.radial_area_factor = *radial_area_factor;
  auto destination = read_modes(reader, *a);
  if (!destination) return std::move(destination).error();
  auto source = read_modes(reader, *b);
  if (!source) return std::move(source).error();
  record.destination = std::move(*destination);
  record.source = std::move(*source);
  // The columns are read in the order save_state writes them, n f64 values each.
  for (std::vector<double>* column : {&record.samples.polar_angles, &record.samples.weights, &record.samples.radii,
                                      &record.samples.slopes}) {
    auto values = saved::read_sequence<saved::element::RawReal>(reader, *n);
    if (!values) return std::move(values).error();
    *column = std::move(*values);
  }
  for (Complex& k : record.ks) {
    auto value = reader.complex();
    if (!value) return std::move(value).error();
    k = *value;
  }
  for (Complex& z : record.zs) {
    auto value = reader.complex();
    if (!value) return std::move(value).error();
    z = *value;
  }
  if (auto status = reader.finish(); !status) return std::move(status).error();
  // The decoded record goes through the same checks qmat applies before computing. Angle ranges,
  // positive radii and valid modes therefore hold for any record this returns.
  if (auto status = record.validate(); !status) return std::move(status).error();
  return record;
}

}  // namespace quorix_core::ebcm
