// The cylindrical-to-spherical conversion matrix, its derivatives and state.
#include "cw/to_sw_matrix.hpp"

#include <ranges>

#include "cw/to_sw.hpp"
#include "numerics/finite.hpp"
#include "numerics/parallel.hpp"

namespace quorix_core::cw::to_sw {

namespace {

namespace parallel = numerics::parallel;

// The mode's index, its position, is not part of the label; callers pass it separately to
// Column::entry.
SphericalLabel spherical_label(const sw::Mode& mode) { return {mode.l, mode.m, mode.polarization}; }
CylindricalLabel cylindrical_label(const Mode& mode) { return {mode.kz, mode.m, mode.polarization}; }

// The evaluator of column j.
template <class Entry>
Column<Entry> column_of(const basis::SwBasis& destination, const basis::CwBasis& source, const Wavenumbers& ks,
                        bool helicity, std::size_t j) {
  const Mode& mode = source.modes[j];
  // Each column uses the wavenumber of its own polarization, ks[p_j], and the position of its own
  // source. The Column keeps a span over destination.positions, so destination must outlive it.
  return Column<Entry>(destination.positions, cylindrical_label(mode), ks[mode.polarization],
                       source.positions[mode.index], helicity);
}

// Column j of the value.
Status value_column(const basis::SwBasis& destination, const basis::CwBasis& source, const Wavenumbers& ks,
                    bool helicity, std::size_t j, std::span<Complex> out) {
  // A fresh Column is built for each column j, so its caches are never shared between columns or
  // worker threads.
  Column<Complex> column = column_of<Complex>(destination, source, ks, helicity, j);
  for (std::size_t i = 0; i < destination.modes.size(); ++i) {
    const sw::Mode& row = destination.modes[i];
    Result<Complex> entry = column.entry(row.index, spherical_label(row));
    if (!entry.ok()) return std::move(entry).error();
    out[i] = *entry;
  }
  return {};
}

}  // namespace

Result<ToSwMatrix> to_sw_matrix(basis::SwBasis destination, basis::CwBasis source, Wavenumbers ks, bool helicity) {
  // Validation order fixes which error is reported: destination basis, then source basis, then ks
  // with zero disallowed.
  if (Status valid = destination.validate(); !valid.ok()) return std::move(valid).error();
  if (Status valid = source.validate(); !valid.ok()) return std::move(valid).error();
  if (Status valid = basis::validate_wavenumbers(ks, helicity, false); !valid.ok()) return std::move(valid).error();
  const std::size_t rows = destination.modes.size();
  Result<Matrix> value = numerics::memory::zeros(rows, source.modes.size());
  if (!value.ok()) return std::move(value).error();
  // The buffer is handed out in chunks of rows elements, one per column j. This makes the matrix
  // column-major, with column j starting at offset j * rows.
  Status filled = parallel::try_fill_chunks(
      std::span<Complex>(value->data(), value->size()), rows, true,
      [&](std::size_t j, std::span<Complex> column) -> Status {
        return value_column(destination, source, ks, helicity, j, column);
      });
  if (!filled.ok()) return std::move(filled).error();
  // The bases are moved into the record only after filling, because the fill lambda reads them by
  // reference.
  return ToSwMatrix{std::move(*value), ToSwResidual(std::move(destination), std::move(source), ks, helicity)};
}

Result<Matrix> ToSwResidual::pushforward(std::span<const Position> destination, std::span<const Position> source,
                                         const Wavenumbers& dks) const {
  // The tangent spans must match the position counts of the recorded bases before any column is
  // evaluated.
  if (Status valid = basis::validate_expansion_tangent(destination, source, dks, destination_.positions.size(),
                                                       source_.positions.size());
      !valid.ok()) {
    return std::move(valid).error();
  }
  const std::size_t rows = destination_.modes.size();
  Result<Matrix> tangent = numerics::memory::zeros(rows, source_.modes.size());
  if (!tangent.ok()) return std::move(tangent).error();
  Status filled = parallel::try_fill_chunks(
      std::span<Complex>(tangent->data(), tangent->size()), rows, true,
      [&](std::size_t j, std::span<Complex> out) -> Status {
        const Mode& mode = source_.modes[j];
        Column<EntryJet> column = column_of<EntryJet>(destination_, source_, ks_, helicity_, j);
        for (std::size_t i = 0; i < rows; ++i) {
          const sw::Mode& row = destination_.modes[i];
          Result<EntryJet> entry = column.entry(row.index, spherical_label(row));
          if (!entry.ok()) return std::move(entry).error();
          const std::array<Complex, 3> gradient{entry->tangents[entry_dx], entry->tangents[entry_dx + 1],
                                                entry->tangents[entry_dx + 2]};
          // pair_tangent receives the row's and column's position indices, the column
          // polarization, and the entry's x, y, z and k derivatives. It combines them with the
          // position and wavenumber tangents into one output element.
          out[i] = basis::pair_tangent(destination, source, dks,
                                       basis::PositionPair{row.index, mode.index, mode.polarization}, gradient,
                                       entry->tangents[entry_dk]);
        }
        return {};
      });
  if (!filled.ok()) return std::move(filled).error();
  return tangent;
}

Result<basis::ExpansionGradient> ToSwResidual::pullback(ConstMatrixView cotangent) const {
  const std::size_t rows = destination_.modes.size();
  const std::size_t cols = source_.modes.size();
  // The shape must be exactly n_sw x n_cw and every element finite before any work starts.
  if (cotangent.rows != rows || cotangent.cols != cols || !numerics::all_finite(cotangent)) {
    return Error::invalid(cotangent_text);
  }
  const std::size_t dst_count = destination_.positions.size();
  const std::size_t src_count = source_.positions.size();
  // Chunks of ceil(n_cw / 64) columns, each with its own gradient, added in
  // chunk order.
  return parallel::try_fold_ordered(
      std::views::iota(std::size_t{0}, cols), true,
      [&] { return basis::ExpansionGradient::zeros(dst_count, src_count); },
      [&](basis::ExpansionGradient& acc, std::size_t j, std::size_t) -> Status {
        const Mode& mode = source_.modes[j];
        Column<EntryJet> column = column_of<EntryJet>(destination_, source_, ks_, helicity_, j);
        for (std::size_t i = 0; i < rows; ++i) {
          const Complex c = cotangent(i, j);
          // A zero cotangent contributes nothing, so its entry is never computed, and any error
          // that entry would raise does not surface.
          if (numerics::is_zero(c)) continue;
          const sw::Mode& row = destination_.modes[i];
          Result<EntryJet> entry = column.entry(row.index, spherical_label(row));
          if (!entry.ok()) return std::move(entry).error();
          // The wavenumber gradient of each column accumulates only into ks[p_j], the wavenumber
          // that column was evaluated with.
          acc.ks[mode.polarization] += conj(entry->tangents[entry_dk]) * c;
          for (std::size_t a = 0; a < 3; ++a) {
            const Complex d = entry->tangents[entry_dx + a];
            // Re(conj(d) c)
            const double g = d.re * c.re + d.im * c.im;
            // The entry depends on d = r_i - s_j, so dE/dr_i = dE/dd and dE/ds_j = -dE/dd. The
            // same real number is added to the destination position and subtracted from the source
            // position.
            acc.destination[row.index][a] += g;
            acc.source[mode.index][a] -= g;
          }
        }
        return {};
      },
      [](basis::ExpansionGradient& acc, basis::ExpansionGradient&& part) -> Status {
        // Adding the chunk gradients in a fixed order keeps the rounding of the total independent
        // of which thread finishes first.
        acc.add(part);
        return {};
      });
}

// ---------------------------------------------------------------- state

Result<std::uint64_t> ToSwResidual::state_size(std::uint64_t sw_modes, std::uint64_t sw_positions,
                                               std::uint64_t cw_modes, std::uint64_t cw_positions) {
  // Two basis bodies, four f64 wavenumber parts and the helicity byte.
  constexpr std::uint64_t tail_bytes = 2 * saved::complex_bytes + 1;
  // The total is the two basis sizes plus the 33-byte tail; overflow of the count surfaces as the
  // error of total().
  return saved::StateSize()
      .add_basis(saved::sw_mode_bytes, sw_modes, sw_positions)
      .add_basis(saved::cw_mode_bytes, cw_modes, cw_positions)
      .add(tail_bytes)
      .total();
}

Result<saved::Bytes> ToSwResidual::save_state() const {
  Result<std::uint64_t> size = state_size(destination_.modes.size(), destination_.positions.size(),
                                          source_.modes.size(), source_.positions.size());
  if (!size.ok()) return std::move(size).error();
  Result<saved::Bytes> out = saved::reserve_state(*size);
  if (!out.ok()) return out;
  // The write order here must match the read order in from_state exactly: sw basis, cw basis,
  // ks[0], ks[1], helicity.
  saved::write_sw_basis(*out, destination_);
  saved::write_cw_basis(*out, source_);
  saved::write_complex(*out, ks_[0]);
  saved::write_complex(*out, ks_[1]);
  saved::write_byte(*out, helicity_ ? 1 : 0);
  return out;
}

Result<ToSwResidual> ToSwResidual::from_state(std::span<const std::uint8_t> state) {
  // The total length is checked against state_size for the counts found in the state before any
  // field is decoded.
  if (Status framed = saved::check_basis_pair_length(state, saved::sw_mode_bytes, saved::cw_mode_bytes, &state_size);
      !framed.ok())
    return std::move(framed).error();

  saved::Reader reader(state);
  Result<basis::SwBasis> destination = saved::read_sw_basis(reader);
  if (!destination.ok()) return std::move(destination).error();
  Result<basis::CwBasis> source = saved::read_cw_basis(reader);
  if (!source.ok()) return std::move(source).error();
  Result<Wavenumbers> ks = saved::read_wavenumbers(reader);
  if (!ks.ok()) return std::move(ks).error();
  Result<std::uint8_t> helicity = reader.byte();
  if (!helicity.ok()) return std::move(helicity).error();
  // Any helicity byte other than 0 or 1 is rejected rather than read as true.
  if (*helicity > 1) return saved::invalid();
  if (Status done = reader.finish(); !done.ok()) return std::move(done).error();
  // The wavenumbers are checked with the decoded helicity flag and zero disallowed, the same rule
  // as to_sw_matrix.
  if (Status valid = basis::validate_wavenumbers(*ks, *helicity == 1, false); !valid.ok())
    return std::move(valid).error();
  return ToSwResidual(std::move(*destination), std::move(*source), *ks, *helicity == 1);
}

}  // namespace quorix_core::cw::to_sw
