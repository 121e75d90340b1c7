// Saved state of the cylindrical expansion record: the two basis bodies, the
// two wavenumbers and the radial byte. The couplings are rebuilt, never stored.
#include "cw/expansion.hpp"

namespace quorix_core::cw::expansion {

// Checks at compile time that the record meets the saved-state concept.
static_assert(saved::SavedState<ExpansionResidual>);

Result<std::uint64_t> ExpansionResidual::state_size(std::uint64_t destination_modes,
                                                    std::uint64_t destination_positions,
                                                    std::uint64_t source_modes, std::uint64_t source_positions) {
  // Four f64 wavenumber parts and the radial byte.
  constexpr std::uint64_t tail_bytes = 2 * saved::complex_bytes + 1;
  // The size is the two basis bodies, each priced per mode and per position, plus the tail,
  // returned as a Result that save_state checks before reserving.
  return saved::StateSize()
      .add_basis(saved::cw_mode_bytes, destination_modes, destination_positions)
      .add_basis(saved::cw_mode_bytes, source_modes, source_positions)
      .add(tail_bytes)
      .total();
}

// The order of writes is the layout from_state reads back: destination basis, source basis, k[0],
// k[1], then the radial byte.
void ExpansionResidual::write_state(saved::Bytes& buffer) const {
  saved::write_cw_basis(buffer, destination_);
  saved::write_cw_basis(buffer, source_);
  saved::write_complex(buffer, ks_[0]);
  saved::write_complex(buffer, ks_[1]);
  // 1 for a singular expansion, 0 otherwise.
  saved::write_byte(buffer, singular_ ? 1 : 0);
}

Result<saved::Bytes> ExpansionResidual::save_state() const {
  Result<std::uint64_t> size = state_size(destination_.modes.size(), destination_.positions.size(),
                                          source_.modes.size(), source_.positions.size());
  if (!size.ok()) return std::move(size).error();
  // The buffer is reserved once at the computed size; a failed reservation is returned as it
  // stands.
  Result<saved::Bytes> out = saved::reserve_state(*size);
  if (!out.ok()) return out;
  write_state(*out);
  return out;
}

Result<ExpansionResidual> ExpansionResidual::from_state(std::span<const std::uint8_t> state) {
  // The length is settled from the counts before anything is decoded.
  if (Status framed = saved::check_basis_pair_length(state, saved::cw_mode_bytes, saved::cw_mode_bytes, &state_size);
      !framed.ok())
    return std::move(framed).error();

  saved::Reader reader(state);
  Result<basis::CwBasis> destination = saved::read_cw_basis(reader);
  if (!destination.ok()) return std::move(destination).error();
  Result<basis::CwBasis> source = saved::read_cw_basis(reader);
  if (!source.ok()) return std::move(source).error();
  Result<Wavenumbers> ks = saved::read_wavenumbers(reader);
  if (!ks.ok()) return std::move(ks).error();
  // The radial byte is decoded into the singular flag.
  Result<bool> singular = saved::read_radial(reader);
  if (!singular.ok()) return std::move(singular).error();
  // finish decides last whether the reads succeeded; its error replaces the record.
  if (Status done = reader.finish(); !done.ok()) return std::move(done).error();
  // prepare rebuilds the couplings from the decoded bases and wavenumbers, since they are not
  // stored.
  return prepare(std::move(*destination), std::move(*source), *ks, *singular);
}

}  // namespace quorix_core::cw::expansion
