// The per-coupling kernels of the cylindrical expansion: one translation per
// distinct coupling, on the calling thread below 64 couplings or 2 planned
// threads, else on the worker pool; each item writes only its own slot.
#include "cw/expansion.hpp"
#include "numerics/broadcast.hpp"

namespace quorix_core::cw::expansion {

Result<std::vector<Complex>> ExpansionResidual::coupling_values() const {
  const std::vector<Coupling>& entries = couplings_.entries();
  return numerics::broadcast::map(entries.size(), parallel_couplings, 1, [&](std::size_t h) -> Result<Complex> {
    Result<CartesianTranslation> jet = translation(entries[h].row, entries[h].column);
    if (!jet.ok()) return std::move(jet).error();
    return jet->value;
  });
}

Result<std::vector<std::optional<CartesianTranslation>>> ExpansionResidual::coupling_jets(
    std::span<const SlotPair> weights) const {
  const std::vector<Coupling>& entries = couplings_.entries();
  return numerics::broadcast::map(
      entries.size(), parallel_couplings, 1, [&](std::size_t h) -> Result<std::optional<CartesianTranslation>> {
        const SlotPair& w = weights[h];
        if (is_zero(w[0]) && is_zero(w[1])) return std::optional<CartesianTranslation>{};
        Result<CartesianTranslation> jet = translation(entries[h].row, entries[h].column);
        if (!jet.ok()) return std::move(jet).error();
        return std::optional<CartesianTranslation>(*jet);
      });
}

}  // namespace quorix_core::cw::expansion
