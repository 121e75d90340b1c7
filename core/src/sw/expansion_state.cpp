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
      .add(16)
      .add(destination_modes, saved::sw_mode_bytes)
      .add(destination_positions, saved::position_bytes)
      .add(16)
      .add(source_modes, saved::sw_mode_bytes)
      .add(source_positions, saved::position_bytes)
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
  saved::Reader scan(state);
  Result<saved::BasisCounts> destination_counts = saved::read_basis_counts(scan, saved::sw_mode_bytes);
  if (!destination_counts) return std::move(destination_counts).error();
  Result<saved::BasisCounts> source_counts = saved::read_basis_counts(scan, saved::sw_mode_bytes);
  if (!source_counts) return std::move(source_counts).error();
  Result<std::uint64_t> size = state_size(destination_counts->modes, destination_counts->positions,
                                          source_counts->modes, source_counts->positions);
  if (!size) return std::move(size).error();
  if (*size != state.size()) return saved::invalid();

  saved::Reader reader(state);
  Result<SwBasis> destination = saved::read_sw_basis(reader);
  if (!destination) return std::move(destination).error();
  Result<SwBasis> source = saved::read_sw_basis(reader);
  if (!source) return std::move(source).error();
  Result<Complex> k0 = reader.complex();
  if (!k0) return std::move(k0).error();
  Result<Complex> k1 = reader.complex();
  if (!k1) return std::move(k1).error();
  Result<bool> singular = saved::read_radial(reader);
  if (!singular) return std::move(singular).error();
  Result<bool> helicity = saved::read_flag(reader);
  if (!helicity) return std::move(helicity).error();
  if (Status end = reader.finish(); !end) return std::move(end).error();
  return prepare(std::move(*destination), std::move(*source), Wavenumbers{*k0, *k1}, *helicity, *singular);
}

}  // namespace quorix_core::sw::expansion
