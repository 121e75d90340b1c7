// Forward and reverse derivatives of the cylindrical lattice expansion record.
#include <bit>

#include "cw/lattice_expansion.hpp"
#include "lattice/sum_gradient.hpp"
#include "numerics/finite.hpp"

namespace quorix_core::cw::expansion {

// Gets the tangent matrix in four steps: it checks the position and wavenumber tangents against
// the two bases' position counts, builds the lattice-sum tangent from the Bloch and lattice
// tangents at the lattice's dimension, checks any axial tangents, and then scatters the
// per-coupling tangent pairs into a destination x source matrix with couplings_.matrix.
Result<Matrix> LatticeExpansionResidual::pushforward_impl(std::span<const Position> destination,
                                                          std::span<const Position> source, const Wavenumbers& dks,
                                                          std::span<const double> bloch,
                                                          std::span<const std::vector<double>> lattice,
                                                          std::optional<std::span<const double>> axial) const {
  if (Status valid = basis::validate_expansion_tangent(destination, source, dks, destination_.positions.size(),
                                                       source_.positions.size());
      !valid.ok()) {
    return std::move(valid).error();
  }
  Result<lattice::SumTangent> lattice_tangent = lattice::SumTangent::with_lattice(bloch, lattice, lattice_.dim);
  if (!lattice_tangent.ok()) return std::move(lattice_tangent).error();
  // With no axial tangents, groups and axial_tangents stay empty, and coupling_tangents then uses
  // dkz = 0 for every coupling.
  std::vector<double> groups;
  std::span<const double> axial_tangents;
  if (axial) {
    groups = axial_groups(destination_.modes, source_.modes);
    // There must be exactly one finite axial tangent per axial group, or the call fails with the
    // shared axial tangent text.
    if (axial->size() != groups.size() || !numerics::all_finite(*axial))
      return Error::invalid(shared_axial_tangent_text);
    axial_tangents = *axial;
  }
  Result<std::vector<SlotPair>> slots =
      coupling_tangents(destination, source, dks, *lattice_tangent, axial_tangents, groups);
  if (!slots.ok()) return std::move(slots).error();
  return couplings_.matrix(destination_.modes, source_.modes, *slots);
}

// Checks the cotangent's shape and finiteness before gathering weights, so a mismatched or
// non-finite cotangent never reaches the lattice sums. Every coupling is evaluated even when its
// weights are zero, so a failing sum still fails here.
Result<LatticeAxialGradient> LatticeExpansionResidual::reverse(ConstMatrixView cotangent, bool axial) const {
  if (cotangent.rows != destination_.modes.size() || cotangent.cols != source_.modes.size() ||
      !numerics::all_finite(cotangent)) {
    return Error::invalid(periodic_cotangent_text);
  }
  const UnclearedList<SlotPair> weights = couplings_.gather(destination_.modes, source_.modes, cotangent);
  Result<std::vector<CouplingCotangent>> shares = coupling_cotangents(weights, axial);
  if (!shares.ok()) return std::move(shares).error();

  LatticeAxialGradient out;
  // Starts from zeros sized by the position counts and the lattice dimension; each coupling's
  // share is then added in coupling order.
  out.gradient = basis::LatticeExpansionGradient::zeros(destination_.positions.size(), source_.positions.size(),
                                                        lattice_.dim);
  std::vector<double> groups;
  if (axial) {
    groups = axial_groups(destination_.modes, source_.modes);
    // One accumulator per axial group, in the order axial_groups returns them.
    out.axial.assign(groups.size(), 0.0);
  }
  const auto& entries = couplings_.entries();
  // In coupling order. The shift is source - destination: its cotangent is
  // added at the source and subtracted at the destination.
  for (std::size_t h = 0; h < entries.size(); ++h) {
    const CouplingKey& key = entries[h].key;
    const CouplingCotangent& share = (*shares)[h];
    // A coupling's wavenumber shares are summed into both ks slots, so couplings with the same
    // wavenumbers add up.
    for (std::size_t p = 0; p < 2; ++p) out.gradient.ks[p] += share.ks[p];
    for (std::size_t a = 0; a < 3; ++a) {
      out.gradient.destination[key.destination][a] -= share.shift[a];
      out.gradient.source[key.source][a] += share.shift[a];
    }
    lattice::SumGradient lattice_share;
    lattice_share.bloch = share.bloch;
    lattice_share.lattice = share.lattice;
    out.gradient.add_lattice(lattice_share);
    // The coupling's kz is rebuilt from its stored bits and mapped to its group slot.
    if (axial) out.axial[axial_group(groups, std::bit_cast<double>(key.kz_bits))] += share.axial;
  }
  return out;
}

// The axial field is built empty and then dropped, so only the basis gradient is returned.
Result<basis::LatticeExpansionGradient> LatticeExpansionResidual::pullback(ConstMatrixView cotangent) const {
  Result<LatticeAxialGradient> out = reverse(cotangent, false);
  if (!out.ok()) return std::move(out).error();
  return std::move(out->gradient);
}

Result<LatticeAxialGradient> LatticeExpansionResidual::pullback_axial(ConstMatrixView cotangent) const {
  return reverse(cotangent, true);
}

}  // namespace quorix_core::cw::expansion
