// Saved state of an expansion record: the destination and source basis records
// (without kind byte), ks[0], ks[1], the radial-kind byte and the helicity byte.
// The blocks and plans are rebuilt from these on restore.
#include <utility>

#include "sw/expansion.hpp"

namespace quorix_core::sw::expansion {

namespace {

// ks[0], ks[1], the radial kind and helicity bytes.
constexpr std::uint64_t trailer_bytes = 2 * saved::complex_bytes + 2;

}  // namespace

Result<std::uint64_t> ExpansionResidual::state_size(std::uint64_t destination_modes,
                                                    std::uint64_t destination_positions, std::uint64_t source_modes,
                                                    std::uint64_t source_positions) {
  return saved::StateSize()
      .add_basis(saved::sw_mode_bytes, destination_modes, destination_positions)
      .add_basis(saved::sw_mode_bytes, source_modes, source_positions)
      .add(trailer_bytes)
      .total();
}

void ExpansionResidual::write_state(saved::Bytes& buffer) const {
  saved::write_sw_basis(buffer, destination_);
  saved::write_sw_basis(buffer, source_);
  saved::write_complex(buffer, ks_[0]);
  saved::write_complex(buffer, ks_[1]);
  saved::write_byte(buffer, singular_ ? 1 : 0);
  saved::write_byte(buffer, helicity_ ? 1 : 0);
}

Result<saved::Bytes> ExpansionResidual::save_state() const {
  Result<std::uint64_t> size = state_size(destination_.modes.size(), destination_.positions.size(),
                                          source_.modes.size(), source_.positions.size());
  if (!size) return std::move(size).error();
  Result<saved::Bytes> out = saved::reserve_state(*size);
  if (!out) return out;
  write_state(*out);
  return out;
}

Result<ExpansionResidual> ExpansionResidual::from_state(std::span<const std::uint8_t> state) {
  // The framing first: both counts fit the bytes and the length is exact.
  if (Status framed = saved::check_basis_pair_length(state, saved::sw_mode_bytes, saved::sw_mode_bytes, &state_size);
      !framed)
    return std::move(framed).error();

  saved::Reader reader(state);
  Result<SwBasis> destination = saved::read_sw_basis(reader);
  if (!destination) return std::move(destination).error();
  Result<SwBasis> source = saved::read_sw_basis(reader);
  if (!source) return std::move(source).error();
  Result<Wavenumbers> ks = saved::read_wavenumbers(reader);
  if (!ks) return std::move(ks).error();
  Result<bool> singular = saved::read_radial(reader);
  if (!singular) return std::move(singular).error();
  Result<bool> helicity = saved::read_flag(reader);
  if (!helicity) return std::move(helicity).error();
  if (Status end = reader.finish(); !end) return std::move(end).error();
  return prepare(std::move(*destination), std::move(*source), *ks, *helicity, *singular);
}

}  // namespace quorix_core::sw::expansion
