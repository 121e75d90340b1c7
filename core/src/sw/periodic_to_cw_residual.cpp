// Derivatives and saved state of the periodic spherical-to-cylindrical conversion.
#include "sw/periodic_to_cw.hpp"

#include <array>
#include <cmath>
#include <ranges>

#include "numerics/finite.hpp"
#include "numerics/parallel.hpp"

namespace quorix_core::sw::periodic_to_cw {

namespace {

namespace parallel = numerics::parallel;

// Convert basis modes to the label types that periodic_entry takes, dropping the position index.
CylindricalLabel cylindrical_label(const cw::Mode& mode) { return {mode.kz, mode.m, mode.polarization}; }
SphericalLabel spherical_label(const sw::Mode& mode) { return {mode.l, mode.m, mode.polarization}; }

// The jet of entry (i, j) of the record's matrix.
Result<EntryJet> record_entry(const basis::CwBasis& destination, const basis::SwBasis& source, const Wavenumbers& ks,
                              bool helicity, double period, std::size_t i, std::size_t j) {
  // Jets are not stored. Each derivative pass recomputes them from the saved bases, ks, helicity
  // and period, with the same k choice and displacement as the value column.
  const cw::Mode& row = destination.modes[i];
  const sw::Mode& column = source.modes[j];
  const Position& r = destination.positions[row.index];
  const Position& s = source.positions[column.index];
  const Position d{r[0] - s[0], r[1] - s[1], r[2] - s[2]};
  return periodic_entry<EntryJet>(cylindrical_label(row), spherical_label(column), d, helicity,
                                  ks[column.polarization], period);
}

}  // namespace

// ---------------------------------------------------------------- gradient

PeriodicToCwGradient PeriodicToCwGradient::zeros(std::size_t destination_positions, std::size_t source_positions,
                                                 std::size_t axial_count) {
  // axial_count is the number of cylindrical modes, one kz cotangent each.
  return PeriodicToCwGradient{basis::ExpansionGradient::zeros(destination_positions, source_positions),
                              std::vector<double>(axial_count, 0.0), 0.0};
}

void PeriodicToCwGradient::add(const PeriodicToCwGradient& other) {
  expansion.add(other.expansion);
  // The loop runs over this gradient's own sizes, so other must have at least as many axial
  // entries.
  for (std::size_t i = 0; i < axial.size(); ++i) axial[i] += other.axial[i];
  period += other.period;
}

// ---------------------------------------------------------------- derivatives

Result<Matrix> PeriodicToCwResidual::pushforward(std::span<const Position> destination,
                                                 std::span<const Position> source, const Wavenumbers& dks,
                                                 std::span<const double> dkz, double dperiod) const {
  // Position tangents are checked against both bases' position counts, together with dks.
  if (Status valid = basis::validate_expansion_tangent(destination, source, dks, destination_.positions.size(),
                                                       source_.positions.size());
      !valid.ok()) {
    return std::move(valid).error();
  }
  const std::size_t rows = destination_.modes.size();
  // dkz has one tangent per cylindrical mode (row), so that each row's kz can move independently.
  if (dkz.size() != rows || !numerics::all_finite(dkz) || !std::isfinite(dperiod))
    return Error::invalid(axial_tangent_text);
  Result<Matrix> tangent = numerics::memory::zeros(rows, source_.modes.size());
  if (!tangent.ok()) return std::move(tangent).error();
  // Every entry is proportional to 1/a: its period tangent is -E da/a.
  const double relative_period = dperiod / period_;
  Status filled = parallel::try_fill_chunks(
      std::span<Complex>(tangent->data(), tangent->size()), rows, true,
      [&](std::size_t j, std::span<Complex> out) -> Status {
        const sw::Mode& column = source_.modes[j];
        for (std::size_t i = 0; i < rows; ++i) {
          Result<EntryJet> entry = record_entry(destination_, source_, ks_, helicity_, period_, i, j);
          if (!entry.ok()) return std::move(entry).error();
          const std::array<Complex, 3> gradient{entry->tangents[entry_dx], entry->tangents[entry_dx + 1],
                                                entry->tangents[entry_dx + 2]};
          // pair_tangent receives the row's position index, the column's position index and
          // polarization, the three displacement slopes and the k slope. It combines them with the
          // position tangents and dks.
          Complex t = basis::pair_tangent(destination, source, dks,
                                          basis::PositionPair{destination_.modes[i].index, column.index,
                                                              column.polarization},
                                          gradient, entry->tangents[entry_dk]);
          // Each row's kz tangent scales only that row's kz slope.
          t = t + entry->tangents[entry_dkz] * dkz[i];
          t = t - entry->value * relative_period;
          out[i] = t;
        }
        return {};
      });
  if (!filled.ok()) return std::move(filled).error();
  return tangent;
}

Result<PeriodicToCwGradient> PeriodicToCwResidual::pullback(ConstMatrixView cotangent) const {
  const std::size_t rows = destination_.modes.size();
  const std::size_t cols = source_.modes.size();
  if (cotangent.rows != rows || cotangent.cols != cols || !numerics::all_finite(cotangent))
    return Error::invalid(cotangent_text);
  const std::size_t destination_count = destination_.positions.size();
  const std::size_t source_count = source_.positions.size();
  // Groups of ceil(n_sw / 64) columns, each with its own gradient, added in
  // group order.
  return parallel::try_fold_ordered(
      std::views::iota(std::size_t{0}, cols), true,
      [&] { return PeriodicToCwGradient::zeros(destination_count, source_count, rows); },
      [&](PeriodicToCwGradient& acc, std::size_t j, std::size_t) -> Status {
        const sw::Mode& column = source_.modes[j];
        for (std::size_t i = 0; i < rows; ++i) {
          const Complex c = cotangent(i, j);
          // A zero cotangent contributes nothing, so its jet is not computed, and an entry that
          // would fail is never evaluated.
          if (numerics::is_zero(c)) continue;
          Result<EntryJet> entry = record_entry(destination_, source_, ks_, helicity_, period_, i, j);
          if (!entry.ok()) return std::move(entry).error();
          const std::uint64_t row_position = destination_.modes[i].index;
          // ks are complex, so their cotangent accumulates conj(dE/dk) c without taking a real
          // part.
          acc.expansion.ks[column.polarization] += conj(entry->tangents[entry_dk]) * c;
          for (std::size_t axis = 0; axis < 3; ++axis) {
            const Complex slope = entry->tangents[entry_dx + axis];
            // Re(conj(slope) c)
            const double r = slope.re * c.re + slope.im * c.im;
            // d = r - s, so the same real part is added to the row's position and subtracted from
            // the column's position.
            acc.expansion.destination[row_position][axis] += r;
            acc.expansion.source[column.index][axis] -= r;
          }
          const Complex axial = entry->tangents[entry_dkz];
          // Each row's kz is real, so only Re(conj(dE/dkz) c) is kept.
          acc.axial[i] += axial.re * c.re + axial.im * c.im;
          const Complex value = entry->value;
          // dE/da = -E/a, so the period receives -Re(conj(E) c) / a.
          acc.period -= (value.re * c.re + value.im * c.im) / period_;
        }
        return {};
      },
      [](PeriodicToCwGradient& acc, PeriodicToCwGradient&& part) -> Status {
        // Partial gradients all have the sizes set by the zeros factory, so they can be added
        // entry by entry.
        acc.add(part);
        return {};
      });
}

// ---------------------------------------------------------------- state

Result<std::uint64_t> PeriodicToCwResidual::state_size(std::uint64_t cw_modes, std::uint64_t cw_positions,
                                                       std::uint64_t sw_modes, std::uint64_t sw_positions) {
  // Two basis bodies, four f64 wavenumber parts, the period and the helicity byte.
  constexpr std::uint64_t tail_bytes = 2 * saved::complex_bytes + saved::real_bytes + 1;
  // With two f64 per wavenumber, the tail is 2 * 16 + 8 + 1 = 41 bytes, matching the formula in
  // the header.
  return saved::StateSize()
      .add_basis(saved::cw_mode_bytes, cw_modes, cw_positions)
      .add_basis(saved::sw_mode_bytes, sw_modes, sw_positions)
      .add(tail_bytes)
      .total();
}

Result<saved::Bytes> PeriodicToCwResidual::save_state() const {
  // The size is computed first so that the buffer is reserved once; an overflowing size ends the
  // call.
  Result<std::uint64_t> size = state_size(destination_.modes.size(), destination_.positions.size(),
                                          source_.modes.size(), source_.positions.size());
  if (!size.ok()) return std::move(size).error();
  Result<saved::Bytes> out = saved::reserve_state(*size);
  if (!out.ok()) return out;
  // The write order (cylindrical basis, spherical basis, ks[0], ks[1], period, helicity byte) must
  // match the read order in from_state.
  saved::write_cw_basis(*out, destination_);
  saved::write_sw_basis(*out, source_);
  saved::write_complex(*out, ks_[0]);
  saved::write_complex(*out, ks_[1]);
  saved::write_f64(*out, period_);
  saved::write_byte(*out, helicity_ ? 1 : 0);
  return out;
}

Result<PeriodicToCwResidual> PeriodicToCwResidual::from_state(std::span<const std::uint8_t> state) {
  // The total length is checked against state_size before anything is read.
  if (Status framed = saved::check_basis_pair_length(state, saved::cw_mode_bytes, saved::sw_mode_bytes, &state_size);
      !framed.ok())
    return std::move(framed).error();

  saved::Reader reader(state);
  Result<basis::CwBasis> destination = saved::read_cw_basis(reader);
  if (!destination.ok()) return std::move(destination).error();
  Result<basis::SwBasis> source = saved::read_sw_basis(reader);
  if (!source.ok()) return std::move(source).error();
  Result<Wavenumbers> ks = saved::read_wavenumbers(reader);
  if (!ks.ok()) return std::move(ks).error();
  Result<double> period = reader.f64();
  if (!period.ok()) return std::move(period).error();
  Result<std::uint8_t> helicity = reader.byte();
  if (!helicity.ok()) return std::move(helicity).error();
  // Only 0 and 1 are valid helicity bytes.
  if (*helicity > 1) return saved::invalid();
  if (Status done = reader.finish(); !done.ok()) return std::move(done).error();
  // The wavenumbers are validated against the stored helicity, with the same rules as
  // periodic_to_cw_matrix, and so is the period below.
  if (Status valid = basis::validate_wavenumbers(*ks, *helicity == 1, false); !valid.ok())
    return std::move(valid).error();
  if (!(std::isfinite(*period) && *period > 0.0)) return saved::invalid();
  return PeriodicToCwResidual(std::move(*destination), std::move(*source), *ks, *period, *helicity == 1);
}

}  // namespace quorix_core::sw::periodic_to_cw
