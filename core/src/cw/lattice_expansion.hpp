// The periodic expansion matrix between two cylindrical bases: every source
// wave repeated over a one- or two-dimensional Bloch lattice in the xy plane
// and re-expanded in the destination waves, with its derivative record and
// saved state.
//
// Entry (i, j) of a matching pair (equal kz and polarization, as in
// cw/expansion.hpp) is the value of the pair's coupling
//   V = F S,  F = e^(i kz (z_d - z_s)),
// S the whole Ewald sum of the outgoing cylindrical wave of order
// n = m_j - m_i at wavenumber k_rho = sqrt(k^2 - kz^2) (Im k_rho >= 0),
// k = ks[p_j], shifted by (x_s - x_d, y_s - y_d, 0):
//   S = sum_R H_n(k_rho |r + R|) e^(i n phi(-r - R)) e^(i kpar . R),  r = s - d.
// Every distinct coupling costs one lattice sum (or one derivative record of
// it); its work always runs inside the worker pool, one item per coupling,
// and results are folded in coupling order.
//
// Saved state, little-endian: the destination basis body, the source basis
// body, ks[0], ks[1] and eta (raw f64 pairs), then the lattice record of
// lattice/saved.hpp.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "basis.hpp"
#include "cw/expansion.hpp"
#include "error.hpp"
#include "lattice/cell/bloch_lattice.hpp"
#include "lattice/sum_tangent.hpp"
#include "numerics/complex.hpp"
#include "numerics/memory.hpp"
#include "numerics/view.hpp"
#include "saved.hpp"

namespace quorix_core::cw::expansion {

inline constexpr const char* periodic_cotangent_text = "invalid periodic expansion cotangent";
inline constexpr const char* shared_axial_tangent_text = "axial tangent must be finite and match the shared wavenumbers";

namespace lattice_state {

// (16 + 21 nd + 24 pd) + (16 + 21 ns + 24 ps) + 522: the two basis bodies,
// three complex numbers and the 474-byte lattice record; Invalid "invalid
// native derivative state" on overflow.
Result<std::uint64_t> state_size(std::uint64_t destination_modes, std::uint64_t destination_positions,
                                 std::uint64_t source_modes, std::uint64_t source_positions);

}  // namespace lattice_state

// What the lattice sum of one coupling is taken at.
struct CouplingGeometry {
  Complex k;                    // ks[polarization key]
  Complex k_rho;                // sqrt(k^2 - kz^2), Im k_rho >= 0
  std::array<double, 3> shift;  // source position minus destination position
  Complex phase;                // F = exp(-i kz shift_z)
};

// One coupling's share of the reverse derivative, for the weights (w0, w1)
// gathered on its two slots.
struct CouplingCotangent {
  SlotPair ks{};                    // w_p conj(dV/dk)
  std::array<double, 3> shift{};    // Re(conj(dV/ds) (w0 + w1)) for s = source - destination
  std::array<double, 3> bloch{};    // the same for the Bloch vector
  std::array<std::array<double, 3>, 3> lattice{};  // and for the lattice entries, row i along a_i
  double axial = 0.0;               // along the coupling's kz (axial variant only)
};

// Cotangents of pullback_axial: the lattice expansion's, then one real per
// axial group.
struct LatticeAxialGradient {
  basis::LatticeExpansionGradient gradient;
  std::vector<double> axial;
};

// The record of one lattice expansion: its inputs, owned and never changed,
// and the couplings rebuilt from them.
class LatticeExpansionResidual {
 public:
  // Validates the bases (destination, then source) and ks (finite, nonzero)
  // and builds the couplings; evaluates nothing. The lattice is copied.
  static Result<LatticeExpansionResidual> prepare(basis::CwBasis destination, basis::CwBasis source,
                                                  Wavenumbers ks, const lattice::cell::BlochLattice& lattice,
                                                  Complex eta);

  const lattice::cell::BlochLattice& lattice() const noexcept { return lattice_; }
  const basis::CwBasis& destination() const noexcept { return destination_; }
  const basis::CwBasis& source() const noexcept { return source_; }
  const Couplings& couplings() const noexcept { return couplings_; }
  const Wavenumbers& ks() const noexcept { return ks_; }
  Complex eta() const noexcept { return eta_; }

  CouplingGeometry geometry(const CouplingKey& key) const;

  // The value of every coupling in coupling order, or the error of the
  // lowest failing one.
  Result<std::vector<Complex>> coupling_values() const;
  // The cotangent share of every coupling for its weight pair (zero weights
  // included: every coupling is evaluated); `axial` fills the axial field.
  Result<std::vector<CouplingCotangent>> coupling_cotangents(std::span<const SlotPair> weights, bool axial) const;
  // The tangents (source polarization 0, 1) of every coupling; the lattice
  // tangent carries only Bloch-vector and lattice entries. With axial
  // tangents (one per entry of the sorted `groups`) kz moves too.
  Result<std::vector<SlotPair>> coupling_tangents(std::span<const Position> destination,
                                                  std::span<const Position> source, const Wavenumbers& dks,
                                                  const lattice::SumTangent& lattice_tangent,
                                                  std::span<const double> axial,
                                                  std::span<const double> groups) const;

  // The tangent matrix for position tangents (three reals per position),
  // wavenumber tangents, a Bloch-vector tangent (d reals), a lattice tangent
  // (d rows of d reals, row i along a_i) and, optionally, one axial tangent
  // per axial group.
  Result<Matrix> pushforward_impl(std::span<const Position> destination, std::span<const Position> source,
                                  const Wavenumbers& dks, std::span<const double> bloch,
                                  std::span<const std::vector<double>> lattice,
                                  std::optional<std::span<const double>> axial = std::nullopt) const;

  // The cotangents for a destination x source cotangent (any strides).
  Result<basis::LatticeExpansionGradient> pullback(ConstMatrixView cotangent) const;
  // The same with the cotangents of the axial groups.
  Result<LatticeAxialGradient> pullback_axial(ConstMatrixView cotangent) const;

  // lattice_state::state_size.
  static Result<std::uint64_t> state_size(std::uint64_t destination_modes, std::uint64_t destination_positions,
                                          std::uint64_t source_modes, std::uint64_t source_positions) {
    return lattice_state::state_size(destination_modes, destination_positions, source_modes, source_positions);
  }
  Result<saved::Bytes> save_state() const;
  static Result<LatticeExpansionResidual> from_state(std::span<const std::uint8_t> state);

 private:
  LatticeExpansionResidual(lattice::cell::BlochLattice lattice, basis::CwBasis destination, basis::CwBasis source,
                           Couplings couplings, Wavenumbers ks, Complex eta)
      : lattice_(std::move(lattice)),
        destination_(std::move(destination)),
        source_(std::move(source)),
        couplings_(std::move(couplings)),
        ks_(ks),
        eta_(eta) {}

  // Both reverse derivatives; axial gradients when `axial` is set.
  Result<LatticeAxialGradient> reverse(ConstMatrixView cotangent, bool axial) const;

  lattice::cell::BlochLattice lattice_;
  basis::CwBasis destination_;
  basis::CwBasis source_;
  Couplings couplings_;
  Wavenumbers ks_;
  Complex eta_;
};

struct LatticeExpansion {
  Matrix value;
  LatticeExpansionResidual residual;
};

// The destination x source lattice expansion matrix with its record. Errors
// in check order: basis texts, wavenumbers, couplings, then the lattice-sum
// error of the lowest failing coupling. Bases without a matching pair give a
// zero matrix without any sum.
Result<LatticeExpansion> lattice_expansion(basis::CwBasis destination, basis::CwBasis source, Wavenumbers ks,
                                           const lattice::cell::BlochLattice& lattice, Complex eta);

}  // namespace quorix_core::cw::expansion
