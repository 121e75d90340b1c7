// Saved states of the chirality records.
//   density:  n, n ks, n normal, z0, z1                          32 n + 24 bytes
//   oriented: n, axis, n pairs (t0, t1), n normal, n bytes, z0, z1  33 n + 32 bytes
#include <utility>

#include "../saved.hpp"  // the byte codec; a plain "saved.hpp" here is smatrix/saved.hpp
#include "smatrix/chirality.hpp"

namespace quorix_core::smatrix::chirality {

namespace {

namespace codec = quorix_core::saved;

// Bytes per mode and of the fixed fields.
constexpr std::uint64_t density_mode_bytes = 2 * codec::complex_bytes;
// Eight bytes for the mode count and two reals for z0 and z1; with 32 bytes per mode (two complex
// numbers), a state of n = 3 modes is 3 * 32 + 24 = 120 bytes.
constexpr std::uint64_t density_fixed_bytes = 8 + 2 * codec::real_bytes;
// Per mode: the two reals of the transverse pair, the complex normal component and one
// polarization byte, 33 bytes. The fixed part adds the axis to the count and the interval, so n =
// 2 gives 66 + 32 = 98 bytes.
constexpr std::uint64_t oriented_mode_bytes = 2 * codec::real_bytes + codec::complex_bytes + 1;
constexpr std::uint64_t oriented_fixed_bytes = 8 + 8 + 2 * codec::real_bytes;

// Reads z0 then z1, the order write_interval uses, and returns the first failing read's error
// unchanged.
Result<Interval> read_interval(codec::Reader& reader) {
  Interval interval{};
  for (double& end : interval) {
    Result<double> v = codec::read_f64(reader);
    if (!v.ok()) return std::move(v).error();
    end = *v;
  }
  return interval;
}

void write_interval(codec::Bytes& out, const Interval& interval) {
  codec::write_f64(out, interval[0]);
  codec::write_f64(out, interval[1]);
}

// The leading mode count n >= 1 of a state whose whole length must be size(n).
Result<std::uint64_t> mode_count(std::span<const std::uint8_t> state, codec::Reader& reader,
                                 Result<std::uint64_t> (*size)(std::uint64_t)) {
  // The count comes first, and the whole state length is compared with size(n) before any element
  // is read. A truncated or padded state, a zero count, or a count whose size overflows all give
  // the same invalid error.
  Result<std::uint64_t> n = reader.usize();
  if (!n.ok() || *n == 0) return codec::invalid();
  Result<std::uint64_t> length = size(*n);
  if (!length.ok() || *length != state.size()) return codec::invalid();
  return n;
}

}  // namespace

// ---- ChiralityDensityResidual ------------------------------------------------------------

Result<std::uint64_t> ChiralityDensityResidual::state_size(std::uint64_t n) {
  // A record with no modes has no state, so zero is refused here and, through mode_count, when
  // reading.
  if (n == 0) return codec::invalid();
  return codec::StateSize().add(n, density_mode_bytes).add(density_fixed_bytes).total();
}

Result<std::vector<std::uint8_t>> ChiralityDensityResidual::save_state() const {
  Result<std::uint64_t> size = state_size(ks_.size());
  // Both vectors must have one entry per mode, since the layout stores only a single count.
  if (!size.ok() || normal_.size() != ks_.size()) return codec::invalid();
  Result<codec::Bytes> out = codec::reserve_state(*size);
  if (!out.ok()) return std::move(out).error();
  codec::write_usize(*out, ks_.size());
  codec::write_complexes(*out, ks_);
  codec::write_complexes(*out, normal_);
  write_interval(*out, interval_);
  return out;
}

Result<ChiralityDensityResidual> ChiralityDensityResidual::from_state(std::span<const std::uint8_t> state) {
  codec::Reader reader(state);
  // Passing this class's own size function ties the length check to the density layout.
  Result<std::uint64_t> n = mode_count(state, reader, &state_size);
  if (!n.ok()) return std::move(n).error();
  // Fields are read in the order save_state writes them: ks, normal, then the interval; each
  // complex element must be finite.
  Result<std::vector<Complex>> ks = codec::read_sequence<codec::element::FiniteComplex>(reader, *n);
  if (!ks.ok()) return std::move(ks).error();
  Result<std::vector<Complex>> normal = codec::read_sequence<codec::element::FiniteComplex>(reader, *n);
  if (!normal.ok()) return std::move(normal).error();
  Result<Interval> interval = read_interval(reader);
  if (!interval.ok()) return std::move(interval).error();
  // Any bytes left unread make the state invalid.
  if (Status done = reader.finish(); !done.ok()) return std::move(done).error();
  return ChiralityDensityResidual(std::move(*ks), std::move(*normal), *interval);
}

// ---- OrientedChiralityResidual ---------------------------------------------------------

Result<std::uint64_t> OrientedChiralityResidual::state_size(std::uint64_t n) {
  if (n == 0) return codec::invalid();
  return codec::StateSize().add(n, oriented_mode_bytes).add(oriented_fixed_bytes).total();
}

Result<std::vector<std::uint8_t>> OrientedChiralityResidual::save_state() const {
  // The count is taken from normal_, and the transverse and polarization vectors must match it.
  const std::size_t n = normal_.size();
  Result<std::uint64_t> size = state_size(n);
  if (!size.ok() || transverse_.size() != n || polarizations_.size() != n) return codec::invalid();
  Result<codec::Bytes> out = codec::reserve_state(*size);
  if (!out.ok()) return std::move(out).error();
  codec::write_usize(*out, n);
  codec::write_usize(*out, axis_);
  for (const TransversePair& t : transverse_) {
    codec::write_f64(*out, t[0]);
    codec::write_f64(*out, t[1]);
  }
  codec::write_complexes(*out, normal_);
  // Polarizations go in as raw bytes, one per mode, after all the normal components.
  out->insert(out->end(), polarizations_.begin(), polarizations_.end());
  write_interval(*out, interval_);
  return out;
}

Result<OrientedChiralityResidual> OrientedChiralityResidual::from_state(std::span<const std::uint8_t> state) {
  codec::Reader reader(state);
  Result<std::uint64_t> n = mode_count(state, reader, &state_size);
  if (!n.ok()) return std::move(n).error();
  Result<std::uint64_t> axis = reader.usize();
  // The axis is an index 0, 1 or 2; anything larger is refused before the modes are read.
  if (!axis.ok() || *axis > 2) return codec::invalid();
  // Pairs of finite reals, read as complex numbers of the same 16 bytes.
  Result<std::vector<Complex>> pairs = codec::read_sequence<codec::element::FiniteComplex>(reader, *n);
  if (!pairs.ok()) return std::move(pairs).error();
  Result<std::vector<Complex>> normal = codec::read_sequence<codec::element::FiniteComplex>(reader, *n);
  if (!normal.ok()) return std::move(normal).error();
  Result<std::span<const std::uint8_t>> labels = reader.raw(*n);
  if (!labels.ok()) return std::move(labels).error();
  // Each polarization label must be 0 or 1; any other byte refuses the whole state.
  for (std::uint8_t p : *labels)
    if (p > 1) return codec::invalid();
  Result<Interval> interval = read_interval(reader);
  if (!interval.ok()) return std::move(interval).error();
  if (Status done = reader.finish(); !done.ok()) return std::move(done).error();

  // Each pair was read as a complex number, its real part becoming t0 and its imaginary part t1.
  std::vector<TransversePair> transverse(*n);
  for (std::size_t i = 0; i < *n; ++i) transverse[i] = {(*pairs)[i].re, (*pairs)[i].im};
  return OrientedChiralityResidual(std::move(transverse), std::move(*normal),
                                   std::vector<std::uint8_t>(labels->begin(), labels->end()), *axis, *interval);
}

}  // namespace quorix_core::smatrix::chirality
