// Forward and reverse derivatives of the cylindrical expansion record.
#include <bit>

#include "cw/expansion.hpp"
#include "numerics/broadcast.hpp"
#include "numerics/finite.hpp"

namespace quorix_core::cw::expansion {

namespace {

double kz_of(const CouplingKey& key) { return std::bit_cast<double>(key.kz_bits); }

}  // namespace

Result<Matrix> ExpansionResidual::pushforward_impl(std::span<const Position> destination,
                                                   std::span<const Position> source, const Wavenumbers& dks,
                                                   std::optional<std::span<const double>> axial) const {
  if (Status valid = basis::validate_expansion_tangent(destination, source, dks, destination_.positions.size(),
                                                       source_.positions.size());
      !valid.ok()) {
    return std::move(valid).error();
  }
  std::vector<double> groups;
  if (axial) {
    groups = axial_groups(destination_.modes, source_.modes);
    if (axial->size() != groups.size() || !numerics::all_finite(*axial)) return Error::invalid(axial_tangent_text);
  }
  const std::vector<Coupling>& entries = couplings_.entries();
  Result<std::vector<std::optional<CartesianTranslation>>> jets =
      numerics::memory::try_large_vector<std::optional<CartesianTranslation>>(entries.size());
  if (!jets.ok()) return std::move(jets).error();
  if (Status evaluated = evaluate({}, {}, *jets); !evaluated.ok()) return std::move(evaluated).error();
  // Per coupling and slot s: dV/dk dk_s + grad V . (dr - ds) [+ dV/dkz dkz].
  Result<std::vector<SlotPair>> slots = numerics::broadcast::map(
      entries.size(), parallel_couplings, 1, [&](std::size_t h) -> Result<SlotPair> {
        const Coupling& coupling = entries[h];
        const std::optional<CartesianTranslation>& jet = (*jets)[h];
        const std::array<Complex, 3> gradient{jet->tangents[0], jet->tangents[1], jet->tangents[2]};
        SlotPair out;
        for (std::uint8_t s = 0; s < 2; ++s) {
          const basis::PositionPair pair{coupling.key.destination, coupling.key.source, s};
          out[s] = basis::pair_tangent(destination, source, dks, pair, gradient, jet->tangents[3]);
        }
        if (axial) {
          const double dkz = (*axial)[axial_group(groups, kz_of(coupling.key))];
          const Complex axial_change = jet->tangents[4] * dkz;
          out[0] += axial_change;
          out[1] += axial_change;
        }
        return out;
      });
  if (!slots.ok()) return std::move(slots).error();
  return couplings_.matrix(destination_.modes, source_.modes, *slots);
}

Result<AxialGradient> ExpansionResidual::reverse(ConstMatrixView cotangent, bool axial) const {
  if (cotangent.rows != destination_.modes.size() || cotangent.cols != source_.modes.size() ||
      !numerics::all_finite(cotangent)) {
    return Error::invalid(cotangent_text);
  }
  const std::vector<SlotPair> weights = couplings_.gather(destination_.modes, source_.modes, cotangent);
  Result<std::vector<std::optional<CartesianTranslation>>> jets = coupling_jets(weights);
  if (!jets.ok()) return std::move(jets).error();

  AxialGradient out;
  out.gradient = basis::ExpansionGradient::zeros(destination_.positions.size(), source_.positions.size());
  std::vector<double> groups;
  if (axial) {
    groups = axial_groups(destination_.modes, source_.modes);
    out.axial.assign(groups.size(), 0.0);
  }
  const std::vector<Coupling>& entries = couplings_.entries();
  // In coupling order, with c = c_0 + c_1: ks[s] += conj(dV/dk) c_s, and
  // Re(conj(dV/da) c) for every real input a.
  for (std::size_t h = 0; h < entries.size(); ++h) {
    const std::optional<CartesianTranslation>& jet = (*jets)[h];
    if (!jet) continue;
    const CouplingKey& key = entries[h].key;
    const SlotPair& w = weights[h];
    const Complex c = w[0] + w[1];
    for (std::size_t s = 0; s < 2; ++s) out.gradient.ks[s] += conj(jet->tangents[3]) * w[s];
    for (std::size_t a = 0; a < 3; ++a) {
      const Complex d = jet->tangents[a];
      const double q = d.re * c.re + d.im * c.im;
      out.gradient.destination[key.destination][a] += q;
      out.gradient.source[key.source][a] -= q;
    }
    if (axial) {
      const Complex d = jet->tangents[4];
      out.axial[axial_group(groups, kz_of(key))] += d.re * c.re + d.im * c.im;
    }
  }
  return out;
}

Result<basis::ExpansionGradient> ExpansionResidual::pullback(ConstMatrixView cotangent) const {
  Result<AxialGradient> out = reverse(cotangent, false);
  if (!out.ok()) return std::move(out).error();
  return std::move(out->gradient);
}

Result<AxialGradient> ExpansionResidual::pullback_axial(ConstMatrixView cotangent) const {
  return reverse(cotangent, true);
}

}  // namespace quorix_core::cw::expansion
