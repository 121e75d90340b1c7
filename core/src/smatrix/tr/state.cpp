// Saved state of a TrResidual, in order: n, c, groups, axis, direction (u64),
// helicity, fixed_q (u8), the transmission and reflection blocks, incident
// (n x c), ks (4), zs (2), q (2 f64 per group), the plane modes (group u64,
// polarization u8), powers (2 x c), incident_power (c), transmitted and
// reflected (n x c each), then the port-field tables (32 complex per group).
#include <cmath>
#include <utility>

#include "saved.hpp"
#include "smatrix/saved.hpp"
#include "smatrix/tr/powers.hpp"

namespace quorix_core::smatrix::tr {

namespace codec = quorix_core::saved;

namespace {

// The fixed header is five u64 fields and two u8 flags, 5 * 8 + 2 = 42 bytes. from_state checks
// this length before reading the header.
constexpr std::uint64_t header_bytes = 42;
// Each plane mode is stored as one u64 group index and one u8 polarization, 8 + 1 = 9 bytes.
constexpr std::uint64_t plane_mode_bytes = 9;

// Reads N complexes in stored order and returns the first reader error. from_state uses N = 4 for
// ks and N = 2 for zs.
template <std::size_t N>
Result<std::array<Complex, N>> read_finite_complexes(codec::Reader& reader) {
  std::array<Complex, N> out{};
  for (Complex& z : out) {
    Result<Complex> v = codec::read_complex(reader);
    if (!v) return std::move(v).error();
    z = *v;
  }
  return out;
}

// count reals; each finite, and positive when `positive`.
Result<std::vector<double>> read_reals(codec::Reader& reader, std::uint64_t count, bool positive) {
  // A value of NaN or infinity fails both modes. With `positive` set, 0.0 and negative values also
  // fail, because `!(v > 0.0)` is true for them. from_state sets `positive` only for
  // incident_power.
  Result<std::vector<double>> values = codec::read_sequence<codec::element::RawReal>(reader, count);
  if (!values) return values;
  for (double v : *values)
    if (!std::isfinite(v) || (positive && !(v > 0.0))) return codec::invalid();
  return values;
}

}  // namespace

// The size grows with the fields in save_state's write order. 9 per n is one plane mode, and 24
// per c is two powers and one incident power as f64. 528 per group is the two f64 of q plus 32
// complexes of its port-field table. For n = 2, c = 1, groups = 1 the total is 140 + 128 + 48 +
// 528 + 18 + 24 = 886.
Result<std::uint64_t> TrResidual::state_size(std::uint64_t n, std::uint64_t c, std::uint64_t groups) {
  if (n == 0 || c == 0 || groups == 0) return codec::invalid();  // no record has an empty size
  std::uint64_t square = 0, amplitudes = 0;
  // Only the two products are checked here. The scaled sums are left to StateSize, whose total()
  // reports an error instead of wrapping.
  if (__builtin_mul_overflow(n, n, &square) || __builtin_mul_overflow(n, c, &amplitudes)) return codec::invalid();
  Result<std::uint64_t> size =
      codec::StateSize().add(140).add(square, 32).add(amplitudes, 48).add(groups, 528).add(n, 9).add(c, 24).total();
  if (!size) return size;
  if (*size == 0) return codec::invalid();
  return size;
}

// from_state reads the fields by position only, so this write order must match its read order
// field for field.
Result<std::vector<std::uint8_t>> TrResidual::save_state() const {
  Result<std::uint64_t> size = state_size(n(), c(), groups());
  if (!size) return std::move(size).error();
  Result<codec::Bytes> out = codec::reserve_state(*size);
  if (!out) return std::move(out).error();
  codec::write_usize(*out, n());
  codec::write_usize(*out, c());
  codec::write_usize(*out, groups());
  codec::write_usize(*out, ports_.axis);
  codec::write_usize(*out, ports_.direction);
  codec::write_byte(*out, ports_.helicity ? 1 : 0);
  codec::write_byte(*out, fixed_q_ ? 1 : 0);
  saved::write_stored(*out, transmission_);
  saved::write_stored(*out, reflection_);
  codec::write_matrix(*out, incident_);
  // ks is written row by row, as [0][0], [0][1], [1][0], [1][1]. from_state rebuilds the 2 x 2
  // array in this same order.
  for (const auto& medium : ports_.ks)
    for (Complex k : medium) codec::write_complex(*out, k);
  for (Complex z : ports_.zs) codec::write_complex(*out, z);
  for (const Transverse& q : ports_.q) {
    codec::write_f64(*out, q[0]);
    codec::write_f64(*out, q[1]);
  }
  for (const PlaneMode& mode : ports_.modes) {
    codec::write_usize(*out, mode.group);
    codec::write_byte(*out, mode.polarization);
  }
  for (double p : powers_) codec::write_f64(*out, p);
  for (double p : incident_power_) codec::write_f64(*out, p);
  codec::write_matrix(*out, transmitted_);
  codec::write_matrix(*out, reflected_);
  // Each group's table is written as its 32 complexes, which is the 32 * groups sequence that
  // from_state splits back per group.
  for (const PortFields<Complex>& table : port_fields_) codec::write_complexes(*out, table);
  return out;
}

Result<TrResidual> TrResidual::from_state(std::span<const std::uint8_t> state) {
  // This length check comes first so the header reads below have bytes behind them before their
  // results are dereferenced without checks.
  if (state.size() < header_bytes) return codec::invalid();
  codec::Reader reader(state);
  const std::uint64_t n = *reader.usize(), c = *reader.usize(), groups = *reader.usize();
  const std::uint64_t axis = *reader.usize(), direction = *reader.usize();
  const std::uint8_t helicity = *reader.byte(), fixed_q = *reader.byte();
  // The header is refused unless every count is nonzero, axis is 0..2, direction is 0 or 1, and
  // both flags are 0 or 1.
  if (n == 0 || c == 0 || groups == 0 || axis > 2 || direction > 1 || helicity > 1 || fixed_q > 1) {
    return codec::invalid();
  }
  Result<std::uint64_t> size = state_size(n, c, groups);
  if (!size) return std::move(size).error();
  // The whole buffer must be exactly the size derived from the header. A shorter or padded state
  // is refused before any body field is read.
  if (*size != state.size()) return codec::invalid();

  Result<StoredBlock> transmission = saved::read_stored(reader, n);
  if (!transmission) return std::move(transmission).error();
  Result<StoredBlock> reflection = saved::read_stored(reader, n);
  if (!reflection) return std::move(reflection).error();
  Result<Matrix> incident = codec::read_matrix(reader, n, c);
  if (!incident) return std::move(incident).error();

  TrPorts ports;
  ports.axis = axis;
  ports.direction = direction;
  ports.helicity = helicity == 1;
  Result<std::array<Complex, 4>> ks = read_finite_complexes<4>(reader);
  if (!ks) return std::move(ks).error();
  // The four stored values become ks[0] = {k0, k1} and ks[1] = {k2, k3}.
  ports.ks = {{{(*ks)[0], (*ks)[1]}, {(*ks)[2], (*ks)[3]}}};
  Result<std::array<Complex, 2>> zs = read_finite_complexes<2>(reader);
  if (!zs) return std::move(zs).error();
  ports.zs = *zs;
  Result<std::vector<double>> q = read_reals(reader, 2 * groups, false);
  if (!q) return std::move(q).error();
  ports.q.resize(groups);
  for (std::size_t g = 0; g < groups; ++g) ports.q[g] = {(*q)[2 * g], (*q)[2 * g + 1]};
  // The division avoids overflowing n * 9. The check comes before resize and the unchecked mode
  // reads that follow it.
  if (n > reader.remaining() / plane_mode_bytes) return codec::invalid();
  ports.modes.resize(n);
  for (PlaneMode& mode : ports.modes) {
    mode.group = *reader.usize();
    mode.polarization = *reader.byte();
  }
  // The ports are checked as a whole only after the modes are filled in, and before the forward
  // results are read.
  if (Status st = ports.validate(); !st) return std::move(st).error();

  TrForward forward;
  // Powers may have any finite sign. Incident power must also be positive, because it is the
  // divisor of both powers.
  Result<std::vector<double>> powers = read_reals(reader, 2 * c, false);
  if (!powers) return std::move(powers).error();
  forward.powers = std::move(*powers);
  Result<std::vector<double>> incident_power = read_reals(reader, c, true);
  if (!incident_power) return std::move(incident_power).error();
  forward.incident_power = std::move(*incident_power);
  Result<Matrix> transmitted = codec::read_matrix(reader, n, c);
  if (!transmitted) return std::move(transmitted).error();
  forward.transmitted = std::move(*transmitted);
  Result<Matrix> reflected = codec::read_matrix(reader, n, c);
  if (!reflected) return std::move(reflected).error();
  forward.reflected = std::move(*reflected);
  Result<std::vector<Complex>> tables = codec::read_sequence<codec::element::FiniteComplex>(reader, 32 * groups);
  if (!tables) return std::move(tables).error();
  forward.port_fields.resize(groups);
  for (std::size_t g = 0; g < groups; ++g)
    for (std::size_t k = 0; k < 32; ++k) forward.port_fields[g][k] = (*tables)[32 * g + k];
  // finish() refuses the state if bytes are left over after the last table.
  if (Status done = reader.finish(); !done) return std::move(done).error();
  return TrResidual(std::move(*transmission), std::move(*reflection), std::move(*incident), std::move(ports),
                    std::move(forward), fixed_q == 1);
}

}  // namespace quorix_core::smatrix::tr
