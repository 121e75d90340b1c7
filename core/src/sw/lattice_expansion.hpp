// Periodic expansion matrices between two spherical bases: every source wave
// repeated over the points R of a Bloch lattice with the phase e^(i kpar . R)
// and re-expanded in the destination modes,
//
//   M = sum over R of e^(i kpar . R) x (singular expansion with the sources at s + R),
//
// the coinciding term (destination = source + R) left out. Each block is the
// translation plan of its two label lists on a table of lattice sums S(l, q)
// at the shift source position minus destination position, divided by the
// harmonic normalisation N(l, q).
//
// The same matrix is also built from sums the caller tabulated, S itself per
// pair of positions and per channel; it is linear in the table, and its record
// differentiates with respect to the table alone.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "basis.hpp"
#include "error.hpp"
#include "lattice/cell/bloch_lattice.hpp"
#include "numerics/complex.hpp"
#include "numerics/memory.hpp"
#include "numerics/view.hpp"
#include "saved.hpp"
#include "sw/expansion.hpp"

namespace quorix_core::sw::expansion {

using basis::LatticeExpansionGradient;
using lattice::cell::BlochLattice;

inline constexpr const char* periodic_cotangent_text = "invalid periodic expansion cotangent";
inline constexpr const char* table_channels_text = "lattice table needs one or two channels; parity needs one";
inline constexpr const char* table_values_text = "lattice table requires matching finite harmonic values";
inline constexpr const char* table_overflow_text = "lattice table sum overflows";
inline constexpr const char* table_tangent_text = "lattice table tangent must be finite and match the table";
inline constexpr const char* table_cotangent_text = "invalid lattice table cotangent";

namespace lattice_state {

// Bytes after the two basis records: ks, eta, helicity and the lattice record.
inline constexpr std::uint64_t lattice_tail = 523;
// Bytes after the two basis records of a table record: helicity and four u64.
inline constexpr std::uint64_t table_tail = 33;

// (16 + 17 N_d + 24 P_d) + (16 + 17 N_s + 24 P_s) + tail, or Invalid
// "invalid native derivative state" when it overflows 64 bits.
Result<std::uint64_t> basis_pair_size(std::uint64_t destination_modes, std::uint64_t destination_positions,
                                      std::uint64_t source_modes, std::uint64_t source_positions,
                                      std::uint64_t tail);

}  // namespace lattice_state

// The record of one lattice expansion, immutable once built.
class LatticeExpansionResidual {
 public:
  // Basis checks (destination first), then the wavenumbers: finite, and
  // equal unless `helicity`; then the block list. Nothing is evaluated; the
  // lattice and eta are checked by the lattice sums.
  static Result<LatticeExpansionResidual> prepare(SwBasis destination, SwBasis source, const Wavenumbers& ks,
                                                  bool helicity, BlochLattice lattice, Complex eta);

  const BlochLattice& lattice() const noexcept { return lattice_; }
  const SwBasis& destination() const noexcept { return destination_; }
  const SwBasis& source() const noexcept { return source_; }
  std::span<const Block> blocks() const noexcept { return blocks_; }
  const Wavenumbers& ks() const noexcept { return ks_; }
  Complex eta() const noexcept { return eta_; }
  bool helicity() const noexcept { return helicity_; }

  // The periodic expansion matrix; blocks in parallel, the degree runs of each
  // block in parallel within its share of the threads.
  Result<Matrix> value(std::uint64_t batch_entries = max_batch_entries) const;

  // Tangent along the positions, the wavenumbers, the Bloch vector (d reals)
  // and the lattice vectors (d rows of d reals).
  Result<Matrix> pushforward(std::span<const Position> destination, std::span<const Position> source,
                             const Wavenumbers& dks, std::span<const double> bloch,
                             std::span<const std::vector<double>> lattice,
                             std::uint64_t batch_entries = max_batch_entries) const;
  // Cotangents of the positions, the wavenumbers, the Bloch vector and the
  // lattice for a cotangent of the matrix.
  Result<LatticeExpansionGradient> pullback(ConstMatrixView cotangent,
                                            std::uint64_t batch_entries = max_batch_entries) const;

  // Both bases (no kind byte), ks, eta, the helicity byte, the lattice record.
  Result<saved::Bytes> save_state() const;
  static Result<LatticeExpansionResidual> from_state(std::span<const std::uint8_t> state);

 private:
  LatticeExpansionResidual(BlochLattice lattice, SwBasis destination, SwBasis source, std::vector<Block> blocks,
                           const Wavenumbers& ks, Complex eta, bool helicity);

  BlochLattice lattice_;
  SwBasis destination_;
  SwBasis source_;
  std::vector<Block> blocks_;
  Wavenumbers ks_{};
  Complex eta_;
  bool helicity_ = false;
};

struct LatticeExpansionValue {
  Matrix value;
  LatticeExpansionResidual residual;
};

// The periodic expansion matrix of the source basis into the destination
// basis over `lattice` with the Ewald split eta (0: automatic), with its record.
Result<LatticeExpansionValue> lattice_expansion(SwBasis destination, SwBasis source, const Wavenumbers& ks,
                                                bool helicity, BlochLattice lattice, Complex eta);

// The record of a lattice expansion from tabulated sums: the geometry only.
// A table holds P_d x P_s x C x H values; the value of destination position
// i, source position j, channel c and slot s = l(l + 1) + q is at
// ((i P_s + j) C + c) H + s, with H = (L_d + L_s + 1)^2 from the highest
// degrees of the two bases. Channel c serves the source modes of
// polarization c when C = 2, every source mode when C = 1.
class LatticeExpansionFromTableResidual {
 public:
  // Basis checks, then the channel count (1 or 2, 1 in the parity basis);
  // the block list with plans divided by N(l, q).
  static Result<LatticeExpansionFromTableResidual> prepare(const SwBasis& destination, const SwBasis& source,
                                                           bool helicity, std::uint64_t channels);
  // The checks of prepare alone.
  static Status check(const SwBasis& destination, const SwBasis& source, bool helicity, std::uint64_t channels);

  const SwBasis& destination() const noexcept { return destination_; }
  const SwBasis& source() const noexcept { return source_; }
  std::span<const Block> blocks() const noexcept { return blocks_; }
  std::uint64_t destination_positions() const noexcept { return destination_positions_; }
  std::uint64_t source_positions() const noexcept { return source_positions_; }
  std::uint64_t channels() const noexcept { return channels_; }
  std::uint64_t harmonics() const noexcept { return harmonics_; }
  bool helicity() const noexcept { return helicity_; }
  // P_d P_s C H, or nothing when the product overflows.
  std::optional<std::uint64_t> table_length() const noexcept;

  // The matrix of a table of the record's shape, on the calling thread;
  // NonFinite "lattice table sum overflows" when an entry is not finite.
  Result<Matrix> apply_table(std::span<const Complex> table) const;
  Result<Matrix> pushforward(std::span<const Complex> tangent) const;
  // The table cotangent: the adjoint of apply_table.
  Result<std::vector<Complex>> pullback(ConstMatrixView cotangent) const;

  // Both bases (no kind byte), the helicity byte, P_d, P_s, C and H.
  Result<saved::Bytes> save_state() const;
  static Result<LatticeExpansionFromTableResidual> from_state(std::span<const std::uint8_t> state);

 private:
  LatticeExpansionFromTableResidual(SwBasis destination, SwBasis source, std::vector<Block> blocks,
                                    std::uint64_t channels, std::uint64_t harmonics, bool helicity);

  // Whether a table of the record's shape has this length.
  bool fits(std::size_t length) const noexcept;

  SwBasis destination_;
  SwBasis source_;
  std::vector<Block> blocks_;
  std::uint64_t destination_positions_ = 0;
  std::uint64_t source_positions_ = 0;
  std::uint64_t channels_ = 0;
  std::uint64_t harmonics_ = 0;
  std::uint64_t destination_modes_ = 0;
  std::uint64_t source_modes_ = 0;
  bool helicity_ = false;
};

struct LatticeExpansionFromTableValue {
  Matrix value;
  LatticeExpansionFromTableResidual residual;
};

// The periodic expansion matrix from a table of lattice sums (see the record).
Result<LatticeExpansionFromTableValue> lattice_expansion_from_table(const SwBasis& destination, const SwBasis& source,
                                                                    bool helicity, std::uint64_t channels,
                                                                    std::span<const Complex> table);

// H = (L_d + L_s + 1)^2 of two nonempty bases.
std::uint64_t table_harmonics(const SwBasis& destination, const SwBasis& source) noexcept;

}  // namespace quorix_core::sw::expansion
