// Saved states of the lattice expansion records. Both open with the
// destination and the source basis records (no kind byte); the lattice record
// follows with ks[0], ks[1], eta, the helicity byte and the 474-byte lattice,
// the table record with the helicity byte and P_d, P_s, C, H. Blocks and plans
// are rebuilt on restore.
#include <utility>

#include "lattice/saved.hpp"
#include "sw/lattice_expansion.hpp"

namespace quorix_core::sw::expansion {

namespace {

// Ties lattice_tail to its parts: three complex values (ks[0], ks[1], eta), the helicity byte and
// the lattice record. Changing any of them without updating the constant fails the build.
static_assert(lattice_state::lattice_tail == 3 * saved::complex_bytes + 1 + lattice::saved::record_bytes);
// The helicity byte and four 8-byte integers: P_d, P_s, C and H.
static_assert(lattice_state::table_tail == 1 + 4 * 8);

// The framing of a state with two basis records and `tail` bytes after them.
Status check_length(std::span<const std::uint8_t> state, std::uint64_t tail) {
  // The lambda binds `tail`, so the framing check can size a state from only the four counts it
  // reads.
  const auto size = [tail](std::uint64_t dm, std::uint64_t dp, std::uint64_t sm, std::uint64_t sp) {
    return lattice_state::basis_pair_size(dm, dp, sm, sp, tail);
  };
  return saved::check_basis_pair_length(state, saved::sw_mode_bytes, saved::sw_mode_bytes, size);
}

}  // namespace

Result<std::uint64_t> lattice_state::basis_pair_size(std::uint64_t destination_modes,
                                                     std::uint64_t destination_positions, std::uint64_t source_modes,
                                                     std::uint64_t source_positions, std::uint64_t tail) {
  // StateSize sums two basis records and the tail, and returns an error when the total overflows
  // 64 bits.
  return saved::StateSize()
      .add_basis(saved::sw_mode_bytes, destination_modes, destination_positions)
      .add_basis(saved::sw_mode_bytes, source_modes, source_positions)
      .add(tail)
      .total();
}

Result<saved::Bytes> LatticeExpansionResidual::save_state() const {
  // The same size function as check_length at restore, so a saved state matches its own framing
  // exactly.
  Result<std::uint64_t> size =
      lattice_state::basis_pair_size(destination_.modes.size(), destination_.positions.size(), source_.modes.size(),
                                     source_.positions.size(), lattice_state::lattice_tail);
  if (!size) return std::move(size).error();
  Result<saved::Bytes> out = saved::reserve_state(*size);
  if (!out) return out;
  // The write order here must match the read order in from_state field for field.
  saved::write_sw_basis(*out, destination_);
  saved::write_sw_basis(*out, source_);
  saved::write_complex(*out, ks_[0]);
  saved::write_complex(*out, ks_[1]);
  saved::write_complex(*out, eta_);
  saved::write_byte(*out, helicity_ ? 1 : 0);
  lattice_.write_state(*out);
  return out;
}

Result<LatticeExpansionResidual> LatticeExpansionResidual::from_state(std::span<const std::uint8_t> state) {
  // The framing is checked first, so the reads below work on a buffer whose length already matches
  // its counts.
  if (Status framed = check_length(state, lattice_state::lattice_tail); !framed) return std::move(framed).error();
  saved::Reader reader(state);
  Result<SwBasis> destination = saved::read_sw_basis(reader);
  if (!destination) return std::move(destination).error();
  Result<SwBasis> source = saved::read_sw_basis(reader);
  if (!source) return std::move(source).error();
  // ks and eta as stored: checked below, in the order of the value call.
  Result<Wavenumbers> ks = saved::read_wavenumbers(reader);
  if (!ks) return std::move(ks).error();
  Result<Complex> eta = reader.complex();
  if (!eta) return std::move(eta).error();
  Result<bool> helicity = saved::read_flag(reader);
  if (!helicity) return std::move(helicity).error();
  Result<BlochLattice> lattice = BlochLattice::read_state(reader);
  if (!lattice) return std::move(lattice).error();
  // Rejects any bytes left after the lattice record.
  if (Status end = reader.finish(); !end) return std::move(end).error();
  // prepare repeats this check, but running it here reports basis and wavenumber errors before any
  // eta error.
  if (Status status = validate_expansion(*destination, *source, *ks, *helicity); !status)
    return std::move(status).error();
  // A non-finite eta is rejected as a saved-state error instead of reaching the lattice sums.
  if (!is_finite(*eta)) return saved::invalid();
  return prepare(std::move(*destination), std::move(*source), *ks, *helicity, std::move(*lattice), *eta);
}

Result<saved::Bytes> LatticeExpansionFromTableResidual::save_state() const {
  Result<std::uint64_t> size =
      lattice_state::basis_pair_size(destination_.modes.size(), destination_.positions.size(), source_.modes.size(),
                                     source_.positions.size(), lattice_state::table_tail);
  if (!size) return std::move(size).error();
  Result<saved::Bytes> out = saved::reserve_state(*size);
  if (!out) return out;
  saved::write_sw_basis(*out, destination_);
  saved::write_sw_basis(*out, source_);
  saved::write_byte(*out, helicity_ ? 1 : 0);
  saved::write_usize(*out, destination_positions_);
  saved::write_usize(*out, source_positions_);
  saved::write_usize(*out, channels_);
  saved::write_usize(*out, harmonics_);
  return out;
}

Result<LatticeExpansionFromTableResidual> LatticeExpansionFromTableResidual::from_state(
    std::span<const std::uint8_t> state) {
  if (Status framed = check_length(state, lattice_state::table_tail); !framed) return std::move(framed).error();
  saved::Reader reader(state);
  Result<SwBasis> destination = saved::read_sw_basis(reader);
  if (!destination) return std::move(destination).error();
  Result<SwBasis> source = saved::read_sw_basis(reader);
  if (!source) return std::move(source).error();
  Result<bool> helicity = saved::read_flag(reader);
  if (!helicity) return std::move(helicity).error();
  std::array<std::uint64_t, 4> shape{};
  // Read in stored order: P_d, P_s, C, H.
  for (std::uint64_t& v : shape) {
    Result<std::uint64_t> read = reader.usize();
    if (!read) return std::move(read).error();
    v = *read;
  }
  if (Status end = reader.finish(); !end) return std::move(end).error();
  const auto [pd, ps, channels, harmonics] = shape;
  // Two channels are accepted only in the helicity basis.
  const bool channels_fit = channels == 1 || (channels == 2 && *helicity);
  // The stored shape must agree with what the bases imply. H is recomputed from the bases' highest
  // degrees, and any mismatch makes the state invalid.
  if (pd != destination->positions.size() || ps != source->positions.size() || !channels_fit ||
      harmonics != table_harmonics(*destination, *source))
    return saved::invalid();
  // Only the channel count is passed on; prepare takes positions and harmonics from the bases
  // again and rebuilds the blocks.
  return prepare(*destination, *source, *helicity, channels);
}

}  // namespace quorix_core::sw::expansion
