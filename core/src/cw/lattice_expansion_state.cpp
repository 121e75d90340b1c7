// Saved state of the cylindrical lattice expansion record: the two basis
// bodies, ks[0], ks[1] and eta, then the lattice record. The couplings are
// rebuilt, never stored.
#include "cw/lattice_expansion.hpp"
#include "lattice/saved.hpp"
#include "numerics/finite.hpp"

namespace quorix_core::cw::expansion {

static_assert(saved::SavedState<LatticeExpansionResidual>);

Result<std::uint64_t> lattice_state::state_size(std::uint64_t destination_modes, std::uint64_t destination_positions,
                                                std::uint64_t source_modes, std::uint64_t source_positions) {
  // ks[0], ks[1] and eta, then the lattice record.
  constexpr std::uint64_t tail_bytes = 3 * saved::complex_bytes + lattice::saved::record_bytes;
  return saved::StateSize()
      .add_basis(saved::cw_mode_bytes, destination_modes, destination_positions)
      .add_basis(saved::cw_mode_bytes, source_modes, source_positions)
      .add(tail_bytes)
      .total();
}

Result<saved::Bytes> LatticeExpansionResidual::save_state() const {
  Result<std::uint64_t> size = lattice_state::state_size(destination_.modes.size(), destination_.positions.size(),
                                                         source_.modes.size(), source_.positions.size());
  if (!size.ok()) return std::move(size).error();
  Result<saved::Bytes> out = saved::reserve_state(*size);
  if (!out.ok()) return out;
  saved::write_cw_basis(*out, destination_);
  saved::write_cw_basis(*out, source_);
  saved::write_complex(*out, ks_[0]);
  saved::write_complex(*out, ks_[1]);
  saved::write_complex(*out, eta_);
  lattice_.write_state(*out);
  return out;
}

Result<LatticeExpansionResidual> LatticeExpansionResidual::from_state(std::span<const std::uint8_t> state) {
  // The length is settled from the counts before anything is decoded.
  if (Status framed =
          saved::check_basis_pair_length(state, saved::cw_mode_bytes, saved::cw_mode_bytes, &lattice_state::state_size);
      !framed.ok())
    return std::move(framed).error();

  saved::Reader reader(state);
  Result<basis::CwBasis> destination = saved::read_cw_basis(reader);
  if (!destination.ok()) return std::move(destination).error();
  Result<basis::CwBasis> source = saved::read_cw_basis(reader);
  if (!source.ok()) return std::move(source).error();
  Result<Wavenumbers> ks = saved::read_wavenumbers(reader);
  if (!ks.ok()) return std::move(ks).error();
  Result<Complex> eta = reader.complex();
  if (!eta.ok()) return std::move(eta).error();
  Result<lattice::cell::BlochLattice> lattice = lattice::cell::BlochLattice::read_state(reader);
  if (!lattice.ok()) return std::move(lattice).error();
  if (Status done = reader.finish(); !done.ok()) return std::move(done).error();

  Result<LatticeExpansionResidual> record =
      prepare(std::move(*destination), std::move(*source), *ks, *lattice, *eta);
  if (!record.ok()) return record;
  // The sums need a finite split and a lattice of dimension 1 or 2. A record
  // without couplings evaluates no sum, and lattice_expansion accepts any
  // split and lattice for it: its own state must restore.
  const bool summable = numerics::is_finite(*eta) && lattice->dim <= 2;
  if (!summable && record->couplings().size() != 0) return saved::invalid();
  return record;
}

}  // namespace quorix_core::cw::expansion
